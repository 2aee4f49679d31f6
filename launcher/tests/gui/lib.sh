# Shared by the window tests: an X server with a light window manager, the launcher's
# window (also run as a separate player user), screenshots, reading their text with
# tesseract, and TAP-like checks. Source it; the caller owns `pids` (killed on exit) and
# prints the closing "N passed, N failed" line.

failures=0
passes=0
pids=()

check() { # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then
    echo "ok - $name"; passes=$((passes + 1))
  else
    echo "FAIL - $name"; failures=$((failures + 1))
  fi
}

# Xvfb on a display number it finds free itself (tests run side by side), plus openbox,
# which places, focuses, iconifies and moves windows as a desktop would. Extra arguments go
# to Xvfb; X_SCREEN (WxHxDepth) sets the screen size. Needs `work`.
start_x() {
  local display_file="$work/x-display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 "${X_SCREEN:-1600x900x24}" -nolisten tcp "$@" \
    3>"$display_file" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do [[ -s $display_file ]] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$display_file")"
  for _ in $(seq 300); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  start_window_manager
}

# openbox, started again should it end before it manages the screen; what it printed goes
# to $work/openbox.log, shown if it never manages the screen.
start_window_manager() {
  local wm= tries=0 i
  for i in $(seq 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    if [[ -z $wm ]] || ! kill -0 "$wm" 2>/dev/null; then
      ((tries++ < 3)) || break
      openbox --sm-disable >>"$work/openbox.log" 2>&1 &
      wm=$!
      pids+=($wm)
    fi
    sleep 0.1
  done
  echo "# no window manager on $DISPLAY after $((i / 10)) s and $tries starts; openbox said:"
  sed 's/^/#   /' "$work/openbox.log"
}

# Sets `window` to the launcher's window id (empty if it does not appear within 10 s).
find_window() {
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --name '^Vexara Launcher$' 2>/dev/null | head -n 1)
    [[ -n "$window" ]] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to SECONDS for PID to end and sets `status` to its exit status (empty if not).
wait_exit() { # PID SECONDS
  status=
  for _ in $(seq $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"; status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to SECONDS for FILE to contain the fixed text PATTERN.
wait_for_line() { # FILE PATTERN SECONDS
  local i
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# --- a test's folder and processes ------------------------------------------------------

# Makes `work`, a folder every user may enter (the player's launcher runs from it), sends
# screenshots to $GUI_SHOTS/NAME, and stops everything the test started when it exits.
begin_test() { # NAME
  work=$(mktemp -d)
  chmod 755 "$work"
  init_shots "$1" "$work/shots"
  trap end_test EXIT
}

# Newest first: the launcher goes before the servers it talks to. The player's key store is
# cleared only by a test that ran the launcher as the player: tests that run side by side
# share it, and those that hold it one at a time (the "player" resource lock) clear it.
end_test() {
  [[ -z ${player_used:-} ]] || forget_player_session
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

# Starts the fake back end on a free port, with RECORD and ARGS as fake_backend.py takes
# them, and sets `origin` to its address: the test build of the launcher (vxr-launcher-e2e)
# sends every request there when started with VXR_TEST_ORIGIN="$origin".
start_backend() { # RECORD [ARGS...]
  python3 "$(dirname "${BASH_SOURCE[0]}")/fake_backend.py" 0 "$@" >"$work/backend.log" 2>&1 &
  pids+=($!)
  require_listening "$work/backend.log" "listening on 127.0.0.1:"
  origin="http://127.0.0.1:$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/backend.log")"
}

# Waits for the server whose output goes to LOG to print LINE, which says it listens;
# otherwise ends the test as failed with the server's output.
require_listening() { # LOG LINE
  wait_for_line "$1" "$2" 10 && return 0
  echo "a server of this test cannot listen (another test may hold its port):"
  cat "$1"
  echo "0 passed, 1 failed"
  exit 1
}

# Installs LAUNCHER as $work/install/vxr-launcher, with any FILEs beside it, all of $work
# owned by the player; sets `install_dir`.
install_for_player() { # LAUNCHER [FILE...]
  player_used=yes
  install_dir="$work/install"
  mkdir -p "$install_dir"
  cp "$1" "$install_dir/vxr-launcher"
  shift
  (($#)) && cp "$@" "$install_dir/"
  chown -R $player_uid:$player_uid "$work"
}

# Starts the X server, installs LAUNCHER for the player and starts it, with any NAME=VALUE
# in its environment; checks that its window appears and that its update check ends
# offline, as it does with no release behind its update address.
start_offline_launcher() { # LAUNCHER [NAME=VALUE...]
  start_x -ac # the player's user must reach the display too
  install_for_player "$1"
  shift
  start_launcher_as_player "$install_dir" "$work" "$@"
  check "window found" test -n "$window"
  check "the update ends: the progress caption reads 'Ready to play (offline)'" \
    wait_reads start 200x18+317+641 "Ready to play (offline)" 20
}

# Prints the closing line, after the named logs of $work when a check failed; its status
# is the test's.
finish_test() { # LOG...
  if ((failures)); then
    local log
    for log in "$@"; do
      echo "--- $log"
      cat "$work/$log"
    done
  fi
  echo "$passes passed, $failures failed"
  ((failures == 0))
}


# Tests that sign in run the launcher as the otherwise unused user "nobody" in a session
# keyring of its own, so a stored refresh token never lands in the tester's keyring. A test
# given another unused uid (VXR_TEST_PLAYER_UID) has a key store of its own, and so runs
# beside those that hold "nobody"'s.
player_uid=${VXR_TEST_PLAYER_UID:-65534}
as_player() { setpriv --reuid=$player_uid --regid=$player_uid --clear-groups "$@"; }

# Starts INSTALL_DIR/vxr-launcher as the player with HOME=HOME_DIR and sets `launcher_pid`
# and `window`. Extra NAME=VALUE arguments go to its environment; its output goes to
# HOME_DIR/stdout.log and HOME_DIR/stderr.log. The X server must accept the player
# (start_x -ac) and the player must own INSTALL_DIR and HOME_DIR.
start_launcher_as_player() { # INSTALL_DIR HOME_DIR [NAME=VALUE...]
  local install=$1 home=$2; shift 2
  player_used=yes
  as_player env HOME="$home" "$@" keyctl session - "$install/vxr-launcher" \
    >"$home/stdout.log" 2>"$home/stderr.log" &
  launcher_pid=$!
  pids+=("$launcher_pid")
  find_window
}

# Deletes the refresh token the player's launcher may have stored.
forget_player_session() {
  as_player keyctl session - sh -c \
    'id=$(keyctl search "$(keyctl get_persistent @s)" user vxr-launcher:refresh_token 2>/dev/null) && keyctl invalidate "$id"' \
    >/dev/null 2>&1
}

# Screenshots go to $GUI_SHOTS/TEST when the environment names a directory (the build
# tree does, so a person can look at them after a run), else to DEFAULT.
init_shots() { # TEST DEFAULT
  if [[ -n "${GUI_SHOTS:-}" ]]; then shots="$GUI_SHOTS/$1"; else shots=$2; fi
  rm -rf "$shots"
  mkdir -p "$shots"
}

# Saves a screenshot of the launcher's window as $shots/NAME.png.
shot() { # NAME
  import -window "$window" "$shots/$1.png" 2>/dev/null
}

# --- reading text off screenshots ---------------------------------------------------------
# Screenshots are taken at the window's size, so a window point is one screenshot pixel and
# regions are ImageMagick geometries in window coordinates: WxH+X+Y.

# Prints what tesseract reads in REGION of PNG, on one line with single spaces. The crop
# is turned grey, made dark on light, scaled up and stretched in contrast, since tesseract
# reads dark glyphs of 20 pixels or more on a plain ground best. The launcher draws light
# text on dark art and dark text on the news parchment and the dim PLAY plate; text covers
# less of a tight crop than its ground, so the mean lies nearer the ground's shade and the
# crop is inverted when that is the darker end. MODE is a tesseract page segmentation mode:
# 7 for one line (the default), 6 for a block; LANGUAGES a tesseract list such as eng+pol.
ocr() { # REGION PNG [MODE] [LANGUAGES]
  # Dark text on a light ground is the news parchment, whose texture the contrast stretch
  # brings out as specks that read as letters: those crops are cut to black and white at
  # the middle grey (darker cuts thin the strokes of Greek and Chinese letters too far).
  local adjust=(-threshold 50%)
  if [[ $(convert "$2" -crop "$1" +repage -colorspace Gray \
    -format '%[fx:mean-minima < maxima-mean]' info:) == 1 ]]; then
    adjust=(-negate)
  fi
  convert "$2" -crop "$1" +repage -colorspace Gray -resize 400% -normalize "${adjust[@]}" \
    -bordercolor white -border 20 png:- 2>/dev/null |
    tesseract stdin stdout --psm "${3:-7}" -l "${4:-eng}" 2>/dev/null |
    tr -s '[:space:]' ' ' | sed 's/^ //; s/ $//'
}

# Succeeds when the text read in REGION of PNG contains EXPECTED as whole words: the match
# starts and ends at a space or at the ends of the text. Only whitespace is normalised, so
# a misspelt, truncated or differently cased text fails. On failure it says what it read.
reads() { # REGION PNG EXPECTED [MODE] [LANGUAGES]
  local text expected
  text=$(ocr "$1" "$2" "${4:-7}" "${5:-eng}")
  expected=$(tr -s '[:space:]' ' ' <<<"$3" | sed 's/^ //; s/ $//')
  if [[ " $text " == *" $expected "* ]]; then
    return 0
  fi
  echo "# read in $1 of ${2##*/}: '$text' (expected '$expected')" >&2
  return 1
}

# Takes screenshots as $shots/NAME.png until REGION reads EXPECTED (as `reads` matches),
# for up to SECONDS; on time-out it says what it read last. MODE and LANGUAGES as for `ocr`.
wait_reads() { # NAME REGION EXPECTED SECONDS [MODE] [LANGUAGES]
  local end=$((SECONDS + $4)) text
  while :; do
    # The window may not be drawn yet; a failed screenshot reads as nothing.
    text=
    shot "$1" && text=$(ocr "$2" "$shots/$1.png" "${5:-7}" "${6:-eng}")
    [[ " $text " == *" $3 "* ]] && return 0
    ((SECONDS < end)) || break
    sleep 0.2
  done
  echo "# read in $2 of $1.png: '$text' (waited for '$3')" >&2
  return 1
}

# Prints "R G B" of the pixel at window point X Y of PNG.
pixel_of() { # PNG X Y
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:
}
