#!/usr/bin/env bash
# One installation, one launcher. A second start on an installation whose launcher runs
# brings that launcher's window to the front, minimised or covered, and ends at once with
# status 0 without writing a file or touching the key store (strace shows every call); when
# the holder has no window (vxr-update, here flock(1) on the installation's lock file), it
# says that the installation is in use and ends with status 1. A start that finds a launcher swap cut short finishes it and starts the new
# launcher.
# Usage: second_launcher_test.sh /path/to/vxr-launcher
set -uo pipefail

launcher_bin=$1
source "$(dirname "$0")/lib.sh"
begin_test second_launcher
start_x

install_dir="$work/install"
out="$work/out" # what the second starts say and do, outside what is compared
mkdir -p "$install_dir" "$work/home" "$work/state" "$out"
cp "$launcher_bin" "$install_dir/vxr-launcher"
shown="[LAUNCHER] Vexara Launcher is already running for this installation; showing its window"
in_use="[LAUNCHER] The installation is in use by another program (vxr-update, or a launcher without a window); not starting"

# Runs the launcher as a player's menu would, with its home and log folder in the test's.
launcher_env() { env HOME="$work/home" XDG_STATE_HOME="$work/state" VXR_DEV=1 "$@"; }

# Every file under the test's folder with its size and time of change.
files_now() {
  find "$work" \( -path "$shots" -o -path "$out" \) -prune -o -printf '%p %i %s %C@ %T@\n' | sort
}
unchanged() { # BEFORE
  diff <(echo "$1") <(files_now)
}

wm_state() { xprop -id "$window" WM_STATE 2>/dev/null | awk '/window state:/ { print $3 }'; }
wait_state() { # STATE
  for _ in $(seq 50); do [[ "$(wm_state)" == "$1" ]] && return 0; sleep 0.1; done
  return 1
}
wait_active() { # WINDOW
  for _ in $(seq 50); do [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]] && return 0; sleep 0.1; done
  return 1
}

# Starts a second launcher under strace and waits for it, 20 s at most (status 124 then);
# sets `status` and `took_ms`.
second_start() { # NAME
  local began=$(date +%s%N)
  launcher_env timeout -k 2 20 strace -f -qq -o "$out/$1.trace" -e trace=%file,keyctl,add_key,request_key \
    "$install_dir/vxr-launcher" >/dev/null 2>"$out/$1.err"
  status=$?
  took_ms=$((($(date +%s%N) - began) / 1000000))
}

# What the trace must not show: a key-store call, or a file opened to write, made, removed,
# renamed or changed. The one open for writing allowed is the installation's lock file, which
# the lock is taken on (the first launcher made it; "no file changed" shows it stays as it was).
wrote_nothing() { # NAME
  ! grep -v -E '^[0-9]+ +openat\([0-9]+, "vxr-install\.lock", O_RDWR\|O_CREAT\|' "$out/$1.trace" |
    grep -E '^[0-9]+ +((keyctl|add_key|request_key|unlink|rename|mkdir|rmdir|link|symlink|truncate|ftruncate|chmod|fchmod|chown|fchown|utime|utimes|utimensat|creat)[a-z0-9]*\(|open.*O_(WRONLY|RDWR|CREAT|TRUNC))'
}

launcher_env "$install_dir/vxr-launcher" >"$work/first.out" 2>"$work/first.err" &
first_pid=$!
pids+=("$first_pid")
find_window
check "the first launcher's window appears" test -n "$window"
first_window=$window
# The first launcher's update check ends offline (nothing serves 8470): it writes nothing
# more of its own while the second starts come and go.
check "the first launcher's update check ends" \
  wait_for_line "$work/first.err" "Manifest not available from http://127.0.0.1:8470/update-fallback/" 20
check "its ticket server listens" wait_for_line "$work/first.err" "[LAUNCHER-IPC] Ticket server listening" 20

# --- minimised -----------------------------------------------------------------------------
# The window manager iconifies only a window it manages: wait until it shows it.
check "the first window is shown" wait_state Normal
minimised() { xdotool windowminimize "$window"; wait_state Iconic; }
check "the first window is minimised" minimised
before=$(files_now)
second_start minimised
check "a second start ends with status 0 (got $status)" test "$status" = 0
check "within 5 s (took $took_ms ms)" test "$took_ms" -lt 5000
check "it says it showed the running launcher" test "$(cat "$out/minimised.err")" = "$shown"
check "the first window is restored" wait_state Normal
check "and has the focus" wait_active "$first_window"
check "no file changed" unchanged "$before"
check "the second start wrote no file and made no key-store call" wrote_nothing minimised
check "the second start opened no window" \
  test "$(xdotool search --name '^Vexara Launcher$' | wc -l)" = 1
check "the first launcher still runs" kill -0 "$first_pid"
shot restored

# --- covered by another window ------------------------------------------------------------
xmessage -geometry 1600x900+0+0 "another program" &
pids+=($!)
cover=
for _ in $(seq 50); do
  cover=$(xdotool search --name '^xmessage$' 2>/dev/null | head -n 1)
  [[ -n $cover ]] && break
  sleep 0.1
done
xdotool windowactivate --sync "$cover" >/dev/null 2>&1
check "another window has the focus" wait_active "$cover"
second_start covered
check "a second start ends with status 0 (got $status)" test "$status" = 0
check "the launcher's window has the focus again" wait_active "$first_window"
check "the second start wrote no file and made no key-store call" wrote_nothing covered
shot raised

xdotool mousemove --window "$first_window" 1196 55 click 1
wait_exit "$first_pid" 15
check "the close button ends the first launcher (got '$status')" test "$status" = 0

# --- held by a program without a window -------------------------------------------------------
# -o: the lock stays with flock itself, so ending flock lets it go.
flock -o "$install_dir/vxr-install.lock" sh -c "echo held >'$work/held'; exec sleep 60" &
holder=$!
pids+=("$holder")
wait_for_line "$work/held" held 10
before=$(files_now)
second_start held
check "with the installation held elsewhere a start ends with status 1 (got $status)" test "$status" = 1
check "within 5 s (took $took_ms ms)" test "$took_ms" -lt 5000
check "it says that the installation is in use" test "$(cat "$out/held.err")" = "$in_use"
check "no file changed" unchanged "$before"
check "it wrote no file and made no key-store call" wrote_nothing held
check "no window appeared" test -z "$(xdotool search --name '^Vexara Launcher$')"
kill "$holder"
wait "$holder" 2>/dev/null

# --- a swap cut short ------------------------------------------------------------------------
cp "$launcher_bin" "$work/new-launcher"
printf '\nnew build %s\n' "$RANDOM" >>"$work/new-launcher"
cp "$work/new-launcher" "$install_dir/vxr-launcher.update"
printf '#!/bin/sh\n' >"$install_dir/update_launcher.sh"
# No display: the new launcher, once started, ends with status 1 before opening a window.
launcher_env DISPLAY= WAYLAND_DISPLAY= "$install_dir/vxr-launcher" >/dev/null 2>"$work/swap.err"
check "the start finishes the swap" \
  grep -qxF "[LAUNCHER] Finished the interrupted launcher update; starting it" "$work/swap.err"
check "the new launcher is in place" cmp -s "$work/new-launcher" "$install_dir/vxr-launcher"
check "and executable" test -x "$install_dir/vxr-launcher"
check "nothing is left staged, no script" \
  test ! -e "$install_dir/vxr-launcher.update" -a ! -e "$install_dir/update_launcher.sh"
check "the new launcher ran and removed the old one" test ! -e "$install_dir/vxr-launcher.old"
check "the new launcher ran: it found no display" grep -q '^Error: ' "$work/swap.err"

finish_test first.err out/minimised.err out/covered.err out/held.err swap.err
