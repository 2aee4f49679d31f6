#!/usr/bin/env bash
# What a player gets from the .deb, on this machine, against the development stack: installs
# the package with apt, starts the desktop entry's command as an ordinary user under Xvfb,
# and checks that the launcher lands in that user's data folder, installs the game there,
# updates itself from a release carrying a newer launcher, logs to its log file exactly what
# it writes to standard error, and that removing the package leaves the player's copy alone.
#
# It changes the system (installs and removes the package, adds the user "vxrplayer"), so
# it is not part of the test suite. Run it as root from the repository root after
# `scripts/demo` has built build-demo (whose launcher trusts the development key):
#
#   packaging/tests/system_install_check.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=$repo/build-demo
key=$build/devstack/dev-signing.pem
port=8470 # the demo build's addresses point here
user=vxrplayer

source "$repo/launcher/tests/gui/lib.sh"
work=$(mktemp -d)
chmod 755 "$work"
init_shots system_install "$work/shots"
stack_dir=$work/stack
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  pkill -u "$user" -f vxr-launcher 2>/dev/null
  wait 2>/dev/null
  devstack/stack stop "$stack_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $build/launcher/vxr-launcher && -f $key ]] || { echo "run scripts/demo first"; exit 1; }
port_free $port || { echo "port $port is taken"; exit 1; }

# The package, made from the demo build.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >/dev/null || exit 1
deb=$(ls "$work"/pkg/vexara-launcher_*_amd64.deb)
echo "package: $deb"

# A release that carries a newer launcher: the packaged one with a stamp appended.
cp "$build/launcher/vxr-launcher" "$work/new-launcher"
printf '\nrelease deb-check %s\n' "$RANDOM$RANDOM" >>"$work/new-launcher"
VXR_RELEASE_VERSION=deb-check VXR_RELEASE_LAUNCHER=$work/new-launcher \
  devstack/publish.sh "$build/tools/vxr-manifest/vxr-manifest" "$build/tools/vxr-client/vxr-client" \
  "$key" "$work/release" >/dev/null || exit 1
devstack/stack start "$stack_dir" --port $port --release "$work/release" >"$work/stack.log" 2>&1 ||
  { cat "$work/stack.log"; exit 1; }

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1
check "apt-get installs the package" \
  bash -c "dpkg-query -W -f='\${Status}' vexara-launcher | grep -qx 'install ok installed'"
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
uid=$(id -u "$user")
rm -rf "$home/.local/share/vexara" "$home/.local/state/vexara"
data=$home/.local/share/vexara
state=$home/.local/state/vexara

start_x -ac
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/vexara-launcher.desktop)
echo "desktop entry command: $exec_line"
run_entry() { # STDERR_FILE
  setpriv --reuid="$uid" --regid="$uid" --init-groups env -i HOME="$home" USER="$user" \
    PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" keyctl session - sh -c "exec $exec_line" \
    >/dev/null 2>"$1" &
  pids+=($!)
}

run_entry "$work/run1.err"
check "the launcher lands in the player's data folder" \
  wait_for_line "$work/run1.err" "Install dir: $data" 20
check "it updates itself from the stack" \
  wait_for_line "$work/run1.err" "[LAUNCHER] Auto-applying launcher update" 60
for _ in $(seq 100); do cmp -s "$work/new-launcher" "$data/vxr-launcher" && break; sleep 0.1; done
check "the player's launcher is the new one" cmp -s "$work/new-launcher" "$data/vxr-launcher"
find_window
check "the new launcher's window appears" test -n "$window"
check "the new launcher reads 'Ready to play!'" wait_reads updated 590x18+120+640 "Ready to play!" 30
check "the game is in the player's data folder" test -x "$data/vxr-client" -a -f "$data/version.json"
check "the old launcher is gone" test ! -e "$data/vxr-launcher.old"
check "everything there belongs to the player" \
  test -z "$(find "$data" "$state" ! -user "$user" -print -quit)"
check "the log file holds the new launcher's run" grep -qF "Install dir: $data" "$state/launcher.log"
check "the previous run's log (before the restart) is launcher.log.1" \
  grep -qF "[LAUNCHER] Auto-applying launcher update" "$state/launcher.log.1"
# Both runs wrote the same standard error, one after the other.
check "launcher.log.1 and launcher.log hold what standard error got" bash -c \
  "grep -v '^Joined session keyring: ' '$work/run1.err' | cmp - <(cat '$state/launcher.log.1' '$state/launcher.log')"
xdotool mousemove --window "$window" 1196 55 click 1
for _ in $(seq 100); do pgrep -u "$user" -f vxr-launcher >/dev/null || break; sleep 0.1; done

# The next start from the menu keeps the player's newer copy.
run_entry "$work/run2.err"
find_window
check "the next start shows the window" test -n "$window"
check "the next start reads 'Ready to play!'" wait_reads next 590x18+120+640 "Ready to play!" 30
check "the bootstrap kept the self-updated launcher" cmp -s "$work/new-launcher" "$data/vxr-launcher"
xdotool mousemove --window "$window" 1196 55 click 1
for _ in $(seq 100); do pgrep -u "$user" -f vxr-launcher >/dev/null || break; sleep 0.1; done

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vexara-launcher >>"$work/apt.log" 2>&1
check "apt-get removes the package" bash -c "! test -e /usr/bin/vexara-launcher"
check "the player's launcher stays" cmp -s "$work/new-launcher" "$data/vxr-launcher"
check "the player's game stays" test -x "$data/vxr-client" -a -f "$data/version.json"
cp -r "$shots" "$repo/build-demo/system-install-shots" 2>/dev/null
echo "screenshots: $repo/build-demo/system-install-shots"
echo "$passes passed, $failures failed"
((failures == 0))
