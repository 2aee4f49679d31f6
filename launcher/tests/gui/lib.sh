# Shared by the window tests: an X server with a light window manager, the launcher's
# window, and TAP-like checks. Source it; the caller owns `pids` (killed on exit) and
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

# Xvfb on a free-looking display number plus openbox, which places, focuses, iconifies
# and moves windows as a desktop would. Extra arguments go to Xvfb; X_SCREEN (WxHxDepth)
# sets the screen size.
start_x() {
  export DISPLAY=":$((200 + RANDOM % 300))"
  Xvfb "$DISPLAY" -screen 0 "${X_SCREEN:-1600x900x24}" -nolisten tcp "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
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

# Waits up to SECONDS for PATTERN (fixed text) to appear in FILE.
wait_for_line() { # FILE PATTERN SECONDS
  local i
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Prints what OCR reads in a region of a screenshot (window coordinates), on one line.
# The screen's texts are light gold on brown and dark art; they differ most in the blue
# channel, which is enlarged and inverted into dark text on light for tesseract.
read_text() { # PNG X Y W H
  convert "$1" -crop "$4x$5+$2+$3" +repage -channel B -separate -resize 400% -negate \
    -normalize png:- 2>/dev/null |
    tesseract stdin stdout --psm 7 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

# Whether TEXT contains EXPECTED, ignoring white space: OCR often merges or splits words at
# small sizes, which never turns one text into another.
contains() { # TEXT EXPECTED
  [[ "$(tr -d ' ' <<<"$1")" == *"$(tr -d ' ' <<<"$2")"* ]]
}
