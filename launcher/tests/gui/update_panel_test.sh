#!/usr/bin/env bash
# The player in control of the update, through the gear's panel, at a person's speed, against
# a fake back end on a free port that serves a release signed with this test's key, resumes
# from "Range" as nginx does, and logs every piece of a file it sends with the time:
# - a malformed settings file means the defaults and one log line;
# - the gear opens the panel and its cross closes it; the speed limit is set with its
#   buttons and kept in the settings file for the next start;
# - Escape closes the sign-in dialog and keeps a field's edit; Tab reaches the browser
#   button and Enter starts the browser sign-in;
# - at the next start the limit holds: the server's rate over 10 s is within 10 % of it;
# - with the keyboard alone in the panel: Pause stops the transfers (the caption reads
#   "Paused" and the server sends nothing for 5 s), a faster limit takes effect once resumed,
#   and the update ends with every file right and no byte fetched twice beyond the one
#   transfer the pause cut.
# Usage: update_panel_test.sh VXR_LAUNCHER_E2E VXR_MANIFEST SIGNING_KEY
set -uo pipefail

launcher_bin=$1 manifest_bin=$2 key=$3
here=$(dirname "$0")

source "$here/lib.sh"
begin_test update_panel

mib=1048576
settings="$work/.config/vexara/settings.json"
bytes_log="$work/bytes.log"
caption=200x18+317+641       # the progress caption, on the bar
first_figures=440x22+420+227 # the panel's first line of figures
limit_value=140x26+570+397   # the limit between its two buttons
panel_label=300x22+490+361   # "Download speed limit", in the panel only
news_title=200x16+104+225    # the news panel's first line: readable unless something covers it

# Publishes the game folder as the release the back end serves, version VERSION.
publish() { # VERSION
  mkdir -p "$work/release/files"
  cp -r "$work/game/." "$work/release/files/"
  "$manifest_bin" build "$work/game" --version "$1" >"$work/unsigned.json"
  "$manifest_bin" sign "$key" "$work/unsigned.json" "$work/release/manifest.json"
}

# Bytes the server sent of PATH from (monotonic) time FROM to TO.
sent_between() { # PATH FROM TO
  awk -v p="$1" -v a="$2" -v b="$3" '$2 == p && $1 >= a && $1 < b { n += $4 } END { print n + 0 }' \
    "$bytes_log"
}
now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }

# Succeeds when the server's rate for PATH over SECONDS from now lies between LOW and HIGH
# bytes a second; says what it measured.
rate_between() { # PATH SECONDS LOW HIGH
  local from to sent
  from=$(now)
  sleep "$2" # the measuring window itself, not a wait for something to happen
  to=$(now)
  sent=$(sent_between "$1" "$from" "$to")
  echo "# $1: $sent bytes in $(awk -v a="$from" -v b="$to" 'BEGIN { print b - a }') s (wanted $3 to $4 B/s)" >&2
  awk -v s="$sent" -v a="$from" -v b="$to" -v lo="$3" -v hi="$4" 'BEGIN { x = s / (b - a); exit !(x >= lo && x <= hi) }'
}

# Waits until the server has sent nothing for half a second; succeeds within SECONDS.
wait_quiet() { # SECONDS
  local end=$((SECONDS + $1)) size
  while ((SECONDS < end)); do
    size=$(stat -c %s "$bytes_log")
    sleep 0.5
    [[ $(stat -c %s "$bytes_log") == "$size" ]] && return 0
  done
  return 1
}

# Waits until the server sends world.pak from a place after its start.
wait_resumed() { # SECONDS
  local end=$((SECONDS + $1))
  until awk -v p="$world" '$2 == p && $3 > 0 { found = 1 } END { exit !found }' "$bytes_log"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

key() { xdotool key --delay 150 "$@"; sleep 0.15; } # a person's pace, to the focused window
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.15; }

# --- the first start: a malformed settings file, the panel, the dialog's keyboard ------------

mkdir -p "$work/game/data" "$(dirname "$settings")"
head -c 1000000 /dev/urandom >"$work/game/data/small.pak"
publish panel-1
printf '{"download_limit_mb_per_s": ' >"$settings"

# The browser the launcher opens, registered as the handler of web addresses, where xdg-open
# looks first: it only notes the address it was given.
cat >"$work/browser.sh" <<'BROWSER'
#!/bin/sh
printf '%s\n' "$1" >"$(dirname "$0")/opened-url"
BROWSER
chmod 755 "$work/browser.sh"
mkdir -p "$work/.local/share/applications"
cat >"$work/.local/share/applications/vexara-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Address recorder of the window tests
Exec=$work/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$work/.config/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=vexara-test-browser.desktop
x-scheme-handler/https=vexara-test-browser.desktop
MIME

start_backend "$work/submissions.jsonl" --release "$work/release" --bytes-log "$bytes_log" --refuse
start_x -ac
install_for_player "$launcher_bin"
cd "$work" || exit 1
start_launcher_as_player "$install_dir" "$work" VXR_TEST_ORIGIN="$origin" XDG_CONFIG_HOME= XDG_DATA_HOME=
check "window found" test -n "$window"
xdotool windowactivate --sync "$window" >/dev/null 2>&1
check "the first update ends: the caption reads 'Ready to play!'" \
  wait_reads first-ready "$caption" "Ready to play!" 30
check "a malformed settings file is said once and the defaults used" \
  test "$(grep -c "^\[LAUNCHER\] Settings in $settings ignored (not JSON); using defaults$" "$work/stderr.log")" -eq 1

click 761 650 # the gear
check "the gear opens the panel" wait_reads panel-open "$panel_label" "Download speed limit" 10
check "with no update running the panel says so" reads "$first_figures" "$shots/panel-open.png" "No update running"
check "the limit starts off" reads "$limit_value" "$shots/panel-open.png" "Off"
for _ in 1 2 3 4 5; do click 550 410; done # slower: 50, 20, 10, 5, 2 MB/s
check "five steps slower the limit reads 2 MB/s" wait_reads panel-2mb "$limit_value" "2 MB/s" 5
# The settings are written on a thread of their own: the file may follow the screen a little.
settings_kept() { # LIMIT
  local _
  for _ in $(seq 50); do
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != {"download_limit_mb_per_s": float(sys.argv[2])})' \
      "$settings" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
check "the limit is kept in the settings file" settings_kept 2
check "the settings file is the player's alone" test "$(stat -c %a "$settings")" = 600
click 844 170 # the cross
check "the cross closes the panel" wait_reads panel-closed "$news_title" "Welcome to Vexara!" 10

# Sign In on the account row: the dialog opens with the e-mail field focused, and what is
# typed at once waits for that focus (app/input_queue.hpp), as for a person who types at once.
click 653 537
xdotool type --delay 80 "kept@vexara.local"
key Escape
check "Escape closes the dialog" wait_reads dialog-escaped "$news_title" "Welcome to Vexara!" 10
click 653 537
key Tab # on to the password, so that no caret stands in the e-mail field as it is read
check "the e-mail typed before Escape is kept" wait_reads dialog-again 320x36+480+300 "kept@vexara.local" 10
key Tab Tab # from the password field: Sign In, the browser button
shot dialog-browser-focused
key Return
check "Tab reaches the browser button and Enter starts the browser sign-in" \
  wait_for_line "$work/opened-url" "code_challenge=" 10
key Escape

xdotool mousemove --window "$window" 1196 55 click 1 # the window's close button
check "the launcher ends" wait_exit "$launcher_pid" 10
kill "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null # should it not have
mv "$work/stderr.log" "$work/first-stderr.log"

# --- the second start: the limit holds, pause and resume with the keyboard ----------------

head -c $((80 * mib)) /dev/urandom >"$work/game/data/world.pak"
publish panel-2
: >"$bytes_log"
start_launcher_as_player "$install_dir" "$work" VXR_TEST_ORIGIN="$origin" XDG_CONFIG_HOME= XDG_DATA_HOME=
check "window found again" test -n "$window"
xdotool windowactivate --sync "$window" >/dev/null 2>&1
world=/update/files/data/world.pak
wait_for_line "$bytes_log" "$world" 20
sleep 1 # past the first quarter second the gate may run ahead
check "the kept limit holds: the server's rate is within 10 % of 2 MB/s over 10 s" \
  rate_between "$world" 10 $((2 * mib * 9 / 10)) $((2 * mib * 11 / 10))

click 761 650
check "the panel opens again" wait_reads panel-running "$panel_label" "Download speed limit" 10
check "the limit kept from the first start reads 2 MB/s" reads "$limit_value" "$shots/panel-running.png" "2 MB/s"
check "the panel shows what is downloaded of what" \
  wait_reads panel-figures "$first_figures" "MB downloaded" 5
key Tab Return # the first control is Pause
check "the panel says the update is paused" wait_reads panel-paused 440x22+420+253 "Paused" 5
key Escape
check "Escape closes the panel" wait_reads panel-escaped "$news_title" "Welcome to Vexara!" 10
check "while paused the progress caption reads 'Paused'" wait_reads caption-paused "$caption" "Paused" 5
check "the transfer stops" wait_quiet 10
quiet_from=$(now)
sleep 5 # the silence the pause must keep
check "the server sends nothing for 5 s" test "$(sent_between "$world" "$quiet_from" "$(now)")" -eq 0

click 761 650
check "the panel opens for the resume" wait_reads panel-resume "$panel_label" "Download speed limit" 10
key Tab Tab Tab Return # Pause, slower, faster: 5 MB/s
check "the limit reads 5 MB/s" wait_reads panel-5mb "$limit_value" "5 MB/s" 5
key shift+Tab shift+Tab Return # back to Resume
check "the update resumes from where it stopped" wait_resumed 10
sleep 1 # the window starts past the quarter second the gate may run ahead
# The new limit took effect: the rate is well above the old one and not above the new one. A
# lower bound near the new limit would measure how busy the machine is, not the limit.
check "the faster limit takes effect: over 4 s above 2.5 MB/s and within 5.5 MB/s" \
  rate_between "$world" 4 $((5 * mib / 2)) $((5 * mib * 11 / 10))
key Escape
check "the update ends: the caption reads 'Ready to play!'" wait_reads second-ready "$caption" "Ready to play!" 60
check "every file is right" cmp -s "$work/game/data/world.pak" "$install_dir/data/world.pak"
resumed_at=$(awk -v p="$world" '$2 == p && $3 > 0 { print $3; exit }' "$bytes_log")
check "the resumed request asks for the rest only" test -n "$resumed_at"
sent=$(awk -v p="$world" '$2 == p { n += $4 } END { print n + 0 }' "$bytes_log")
echo "# sent $sent bytes of world.pak ($((80 * mib)) in the file), resumed at ${resumed_at:-none}"
# What the server had put in flight when the pause cut the transfer is all it sends twice.
check "no byte fetched twice beyond what was in flight at the pause" \
  test "$sent" -le $((80 * mib + 8 * mib))
check "the limit is still kept" settings_kept 5

finish_test first-stderr.log stderr.log backend.log
