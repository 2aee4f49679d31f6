# Shared by the end-to-end tests: the window tests' helpers (X server, player user, OCR,
# checks) plus the development stack of real peers on a port picked at run time, a signed
# release on it, and the player's desktop: a browser registered for web addresses and a
# keyring session that lasts the whole test. Source it after setting `e2e_dir`; the caller
# passes the built programs as E2E_* variables (see e2e.cmake).

source "$e2e_dir/../gui/lib.sh"

repo=$(cd "$e2e_dir/../../.." && pwd)
stack_cmd=$repo/devstack/stack
publish=$repo/devstack/publish.sh
email=demo@vexara.local
password=vexara # the demo player of the development stack
stack_dir=

# Where the account row, its sign button, PLAY and the progress caption draw their text
# (window points), cropped tight so the plates' edges do not read as letters.
account_prompt=215x18+192+517
account_name=200x26+190+524
sign_caption=84x24+612+526
play_caption=110x34+925+622
progress_caption=590x18+120+640

# PLAY's caption is drawn in (220,195,145) when enabled and in (70,60,45) at alpha 200 when
# not; neither plate has that light gold. Counts the caption's pixels close to it.
lit_play_pixels() { # PNG
  convert "$1" -crop "$play_caption" +repage \
    -fx '(abs(r-220/255)<0.05 && abs(g-195/255)<0.05 && abs(b-145/255)<0.05) ? 1 : 0' \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}

# A port nothing listens on now, for the stack's nginx.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Like begin_test, and the stack (when one was started) is stopped after the launcher and
# the X server.
begin_e2e() { # NAME
  begin_test "$1"
  trap end_e2e EXIT
  player_used=yes
  forget_player_session
  session=vxr-e2e-$$-$RANDOM
  # Holds the player's named session keyring for the whole test, so that every launcher
  # started by the test joins the same session, as one desktop login would. setpriv and
  # keyctl exec, so the pid kept is the sleep's own (a function run in the background
  # would leave the sleep behind when its subshell is killed).
  setpriv --reuid=$player_uid --regid=$player_uid --clear-groups \
    keyctl session "$session" sleep infinity >/dev/null 2>&1 &
  pids+=($!)
}

end_e2e() {
  forget_player_session
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  [[ -n $stack_dir ]] && "$stack_cmd" stop "$stack_dir" >/dev/null 2>&1
  rm -rf "$work"
}

# Publishes the demo release signed with the test key into $work/release (VERSION names
# it); the stand-in client is part of it.
publish_release() { # [VERSION]
  cp "$E2E_KEY" "$work/key.pem"
  VXR_RELEASE_VERSION=${1:-e2e-1} "$publish" "$E2E_MANIFEST" "$E2E_CLIENT" "$work/key.pem" \
    "$work/release" >/dev/null
}

# Starts the stack on a free port serving $work/release; sets `port` and `origin`. Extra
# arguments go to `devstack/stack start` (--policy strict). Ends the test when it cannot.
start_stack() { # [ARG...]
  stack_dir=$work/stack
  port=$(free_port)
  origin=http://127.0.0.1:$port
  if ! "$stack_cmd" start "$stack_dir" --port "$port" --release "$work/release" "$@" \
    >"$work/stack-start.log" 2>&1; then
    echo "the development stack did not start:"
    cat "$work/stack-start.log"
    echo "0 passed, 1 failed"
    exit 1
  fi
}

# The browser driver and what it loads, copied into the test's folder: the player's session
# runs it, and the player cannot reach a checkout in a private folder (a clone in root's
# home). Were it out of reach, xdg-open would fall back to a visible browser and the test
# would wait for nothing, so an unreachable copy ends the test at once, naming the path.
# Sets `browser_driver`.
install_browser_driver() { # DIR
  local dir=$1 devstack=$repo/devstack
  mkdir -p "$dir/node_modules"
  cp "$devstack/browser-sign-in" "$devstack/package.json" "$dir/"
  cp -R "$devstack/lib" "$dir/lib"
  cp -R "$devstack/node_modules/playwright-core" "$dir/node_modules/"
  chmod -R a+rX "$dir"
  browser_driver=$dir/browser-sign-in
  if ! as_player test -x "$browser_driver" -a -r "$dir/lib/browser-sign-in.js"; then
    echo "the player (uid $player_uid) cannot run $browser_driver: $dir and every folder" \
      "above it must be open to all users (a TMPDIR in a private folder is not)"
    echo "0 passed, 1 failed"
    exit 1
  fi
}

# The player's home: a desktop entry for the browser driver registered as the handler of
# web addresses, which is where xdg-open looks first on a desktop without its own tools.
make_player_home() { # DIR
  local home=$1
  mkdir -p "$home/.config" "$home/.local/share/applications"
  install_browser_driver "$work/browser"
  cat >"$home/.local/share/applications/vexara-e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Headless browser of the end-to-end tests
Exec=$browser_driver %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
  cat >"$home/.config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=vexara-e2e-browser.desktop
x-scheme-handler/https=vexara-e2e-browser.desktop
EOF
}

# Starts INSTALL_DIR/vxr-launcher as the player in the test's keyring session, pointed at
# the stack; output to HOME_DIR/stdout.log and HOME_DIR/stderr.log (each start replaces
# them). Sets `launcher_pid` and `window`. Extra NAME=VALUE go to its environment.
start_e2e_launcher() { # INSTALL_DIR HOME_DIR [NAME=VALUE...]
  local install=$1 home=$2; shift 2
  as_player env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_DATA_DIRS=/usr/share VXR_TEST_ORIGIN="$origin" \
    VXR_CLIENT_TICKET_CHECK_URL="$origin/backend/game/session" \
    VXR_BROWSER_LOG="$home/browser.log" "$@" \
    keyctl session "$session" "$install/vxr-launcher" >"$home/stdout.log" 2>"$home/stderr.log" &
  launcher_pid=$!
  pids+=("$launcher_pid")
  find_window
}

# Installs the end-to-end launcher for the player with a home prepared for it; sets
# `install_dir` and `home`.
install_player() {
  install_for_player "$E2E_LAUNCHER"
  home=$work/home
  make_player_home "$home"
  chown -R $player_uid:$player_uid "$work"
}

# The stored refresh token's key id in the player's keyrings, empty when none is stored.
stored_token_id() {
  as_player keyctl session "$session" sh -c \
    'keyctl search "$(keyctl get_persistent @s)" user vxr-launcher:refresh_token 2>/dev/null' || true
}

# Counts the lines of FILE that contain the fixed TEXT.
count_lines() { # FILE TEXT
  grep -cF -- "$2" "$1" 2>/dev/null || true
}

# Succeeds when FILE has at least N lines containing the fixed TEXT; waits up to SECONDS.
wait_for_count() { # FILE TEXT N SECONDS
  local end=$((SECONDS + $4))
  while (($(count_lines "$1" "$2") < $3)); do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# Clicks the window's close button and waits for the launcher to end; sets `status`.
close_launcher() {
  xdotool mousemove --window "$window" 1196 55 click 1
  wait_exit "$launcher_pid" 15
}

# Starts the browser sign-in from the dialog, as a player would, and waits for the browser
# driver to reach the launcher's answer page.
sign_in_with_browser() {
  xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
  check "the sign-in dialog opens" wait_reads dialog 120x30+580+210 "Sign In" 10
  xdotool mousemove --window "$window" 640 495 click 1 # the dialog's browser button
  check "the browser reached the launcher's page" \
    wait_for_line "$home/browser.log" "You can close this tab." 60
}

# The X server, the player's installation and the first start of its launcher, which must
# show its window. Extra NAME=VALUE go to the launcher's environment.
start_player_launcher() { # [NAME=VALUE...]
  start_x -ac
  install_player
  start_e2e_launcher "$install_dir" "$home" "$@"
  check "window found" test -n "$window"
}

# Signs in through the dialog with the demo player's e-mail and password.
sign_in_with_password() {
  xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
  xdotool type --delay 50 "$email"
  xdotool key Return
  xdotool type --delay 50 "$password"
  xdotool key Return
}
