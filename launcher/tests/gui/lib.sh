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
