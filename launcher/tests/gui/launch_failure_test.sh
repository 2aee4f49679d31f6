#!/usr/bin/env bash
# A game client that cannot start, through the real window: with the client missing, not
# executable or corrupt, PLAY leaves the window up, the caption says why, the player stays
# signed in, and the repair run that follows fetches the client again from the update
# server, so the next PLAY starts it.
#
# The launcher is the build that trusts this test's signing key; the development stack
# serves a release signed with it on the launcher's default addresses (port 8470). It runs
# as the unprivileged user "nobody" so its stored session never touches the tester's.
# Usage: launch_failure_test.sh VXR_LAUNCHER_TESTKEY VXR_DEVSTACK VXR_CLIENT VXR_MANIFEST
#          PUBLISH_SCRIPT SIGNING_KEY
set -uo pipefail

launcher_bin=$1 devstack_bin=$2 client_bin=$3 manifest_bin=$4 publish=$5 key=$6
email=demo@vexara.local
password=vexara-$RANDOM$RANDOM

source "$(dirname "$0")/lib.sh"
begin_test launch_failure

require_port_8470

cp "$key" "$work/key.pem"
"$publish" "$manifest_bin" "$client_bin" "$work/key.pem" "$work/release" >/dev/null
"$devstack_bin" --port 8470 --release "$work/release" --password "$password" \
  >"$work/devstack.log" 2>&1 &
pids+=($!)
require_listening "$work/devstack.log" "listening on http://127.0.0.1:8470"

start_x -ac

install_for_player "$launcher_bin"

# From a directory without a client, so only the installation's own can be found.
cd "$work" || exit 1
start_launcher_as_player "$install_dir" "$work" VXR_CLIENT_PLAY_SECONDS=8
check "window found" test -n "$window"
check "the fresh installation is downloaded, client included" \
  wait_for_line "$work/stderr.log" "saving version.json" 30
check "the installed client is the published one" cmp -s "$client_bin" "$install_dir/vxr-client"

caption=590x18+120+640  # the progress caption, inside the bar
account=220x38+190+518  # the account field

xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
sleep 0.8
xdotool type --delay 50 "$email"
xdotool key Return
sleep 0.3
xdotool type --delay 50 "$password"
xdotool key Return
check "signed in through the dialog" wait_for_line "$work/stderr.log" "[AUTH] Authenticated event" 15
sleep 1

viewable() { xwininfo -id "$window" | grep -q "Map State: IsViewable"; }
ready_runs() { grep -c "saving version.json" "$work/stderr.log"; }

# case | how the client is broken | what the caption must say
cases=(
  "missing|rm -f '$install_dir/vxr-client'|Game client not found"
  "not executable|chmod 0644 '$install_dir/vxr-client'|Failed to start the game client: Permission denied"
  "corrupt|printf 'not a program' >'$install_dir/vxr-client'|Failed to start the game client: Exec format error"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name breakage expected <<<"$entry"
  runs_before=$(ready_runs)
  eval "$breakage"
  xdotool mousemove --window "$window" 980 639 click 1 # PLAY
  sleep 1.5
  shot "failed-${name// /-}"
  check "$name: the caption reads '$expected'" reads $caption "$shots/failed-${name// /-}.png" "$expected"
  check "$name: the window stays up" viewable
  check "$name: the log says the same" grep -qF -- "${expected#Failed to start the game client: }" "$work/stderr.log"
  check "$name: still signed in" reads $account "$shots/failed-${name// /-}.png" "Wanderer"
  for _ in $(seq 150); do (($(ready_runs) > runs_before)) && break; sleep 0.1; done
  check "$name: the repair run ends with the installation saved" test "$(ready_runs)" -gt "$runs_before"
  check "$name: the client is back, executable" \
    bash -c "cmp -s '$client_bin' '$install_dir/vxr-client' && test -x '$install_dir/vxr-client'"
  # The failure stays readable for a while after the repair, then the status returns.
  check "$name: then the caption reads 'Ready to play!'" \
    wait_reads "repaired-${name// /-}" $caption "Ready to play!" 15
done

xdotool mousemove --window "$window" 980 639 click 1 # PLAY, client in place
check "the next PLAY starts the client" \
  wait_for_line "$work/stdout.log" "vxr-client: connected to global.vexara.local:7777" 15
sleep 1
check "the launcher minimised itself for the game" bash -c "! xwininfo -id '$window' | grep -q IsViewable"
# Restored while the game runs, the window shows its screen again, not a black rectangle.
xdotool windowactivate "$window" 2>/dev/null || xdotool windowmap "$window"
sleep 1.5
shot restored-while-playing
check "restored while the game runs, it is painted" \
  reads $account "$shots/restored-while-playing.png" "Wanderer"
check "the launcher exits with the client" wait_for_line "$work/stderr.log" "[LAUNCHER] Client exited; closing launcher." 15
check "no password in any log" bash -c "! grep -qF -- '$password' '$work/stderr.log' '$work/stdout.log'"

finish_test stderr.log stdout.log devstack.log
