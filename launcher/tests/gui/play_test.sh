#!/usr/bin/env bash
# End to end through the real window: the launcher, built with its default service
# addresses, runs against the development stack on 127.0.0.1:8470. The player signs in
# through the dialog, presses PLAY, the stand-in client renews its ticket through the
# ticket-refresh server and exits, and the launcher exits with it.
#
# The launcher runs as the unprivileged user "nobody" so the refresh token it stores lands
# in that user's persistent keyring, never in the entry of the user running the tests.
# Usage: play_test.sh VXR_LAUNCHER VXR_DEVSTACK VXR_CLIENT VXR_MANIFEST PUBLISH_SCRIPT
set -uo pipefail

launcher_bin=$1 devstack_bin=$2 client_bin=$3 manifest_bin=$4 publish=$5
test_uid=65534
email=demo@vexara.local
password=vexara-$RANDOM$RANDOM # the stack is told this one; it must never reach a log

work=$(mktemp -d)
chmod 755 "$work"
source "$(dirname "$0")/lib.sh"

as_player() { setpriv --reuid=$test_uid --regid=$test_uid --clear-groups "$@"; }

cleanup() {
  # Forget the test player's stored session.
  as_player keyctl session - sh -c \
    'id=$(keyctl search "$(keyctl get_persistent @s)" user vxr-launcher:refresh_token 2>/dev/null) && keyctl invalidate "$id"' \
    >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ss -ltn 'sport = :8470' | grep -q LISTEN; then
  echo "port 8470 is taken: the launcher's default service addresses point there"
  echo "0 passed, 1 failed"
  exit 1
fi

# The stack serves a release signed with a key this launcher does not trust, so the update
# ends offline while news, sign-in and tickets work.
"$publish" "$manifest_bin" "$client_bin" "$work/key.pem" "$work/release" >/dev/null
"$devstack_bin" --port 8470 --release "$work/release" --password "$password" \
  >"$work/devstack.log" 2>&1 &
pids+=($!)
wait_for_line "$work/devstack.log" "listening on http://127.0.0.1:8470" 10

start_x -ac # the player's user must reach the display too

install_dir="$work/install"
mkdir -p "$install_dir"
cp "$launcher_bin" "$install_dir/vxr-launcher"
cp "$client_bin" "$install_dir/vxr-client"
chown -R $test_uid:$test_uid "$work"

as_player env HOME="$work" VXR_CLIENT_PLAY_SECONDS=1 keyctl session - "$install_dir/vxr-launcher" \
  >"$work/stdout.log" 2>"$work/stderr.log" &
launcher_pid=$!
pids+=("$launcher_pid")
find_window
check "window found" test -n "$window"
check "the update ends (offline: the release's key is not trusted)" \
  wait_for_line "$work/stderr.log" "Manifest verification error" 20
sleep 1

shot() { import -window "$window" "$work/$1.png" 2>/dev/null; }
region_digest() { convert "$work/$1.png" -crop "$2" +repage rgba:- | sha256sum | cut -c1-16; }

shot before
xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
sleep 0.8
xdotool type --delay 20 "$email"
xdotool key Return
sleep 0.5
xdotool type --delay 20 "$password"
xdotool key Return
check "signed in through the dialog" wait_for_line "$work/stderr.log" "[AUTH] Authenticated event" 15
sleep 1
shot signed_in
check "the account row shows the name from the back end" \
  test "$(region_digest before 230x41+182+516)" != "$(region_digest signed_in 230x41+182+516)"
check "PLAY lights up once signed in and ready" \
  test "$(region_digest before 280x90+840+594)" != "$(region_digest signed_in 280x90+840+594)"

xdotool mousemove --window "$window" 980 639 click 1 # PLAY
check "PLAY starts the client with a ticket for the Global server" \
  wait_for_line "$work/stdout.log" "vxr-client: connected to global.vexara.local:7777 with a ticket of" 15
wait_exit "$launcher_pid" 15
check "the launcher exits with status 0 when the client ends (got '$status')" test "$status" = "0"
check "the client renewed its ticket through the ticket-refresh server" \
  grep -qF "[LAUNCHER-IPC] /refresh request received" "$work/stderr.log"
check "the renewal was served" grep -q "200" "$work/stdout.log"
check "the waiter's line" grep -qF "[LAUNCHER] Client exited; closing launcher." "$work/stderr.log"
check "the refresh token was stored" grep -qF "[KEYRING] save OK" "$work/stderr.log"
check "no password in any log" bash -c "! grep -qF -- '$password' '$work/stderr.log' '$work/stdout.log' '$work/devstack.log'"

if ((failures)); then
  echo "--- launcher stderr"; cat "$work/stderr.log"
  echo "--- launcher stdout"; cat "$work/stdout.log"
fi
echo "$passes passed, $failures failed"
((failures == 0))
