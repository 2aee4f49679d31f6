#!/usr/bin/env bash
# A game client that cannot start, through the real window: with the client missing, not
# executable or corrupt, PLAY leaves the window up, the caption says why, the player stays
# signed in, and the repair run that follows fetches the client again from the update
# server, so the next PLAY starts it.
#
# The launcher is the end-to-end build (it trusts this test's signing key and follows the
# development stack to the port this test picks); the stack serves a release signed with
# that key. It runs as the unprivileged user "nobody" so its stored session never touches
# the tester's. The programs come as E2E_* variables, as for the end-to-end tests.
set -uo pipefail

e2e_dir=$(cd "$(dirname "$0")/../e2e" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e launch_failure
client_bin=$E2E_CLIENT
password=vexara-$RANDOM$RANDOM # the stack is told this one; it must never reach a log

publish_release
VXR_DEMO_PASSWORD=$password start_stack
start_x -ac
install_player

# From a directory without a client, so only the installation's own can be found.
cd "$work" || exit 1
start_e2e_launcher "$install_dir" "$home" VXR_CLIENT_PLAY_SECONDS=8
check "window found" test -n "$window"
check "the fresh installation is downloaded, client included" \
  wait_for_line "$home/stderr.log" "saving version.json" 30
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
check "signed in through the dialog" wait_for_line "$home/stderr.log" "[AUTH] Authenticated event" 15
sleep 1

viewable() { xwininfo -id "$window" | grep -q "Map State: IsViewable"; }
ready_runs() { grep -c "saving version.json" "$home/stderr.log"; }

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
  check "$name: the log says the same" grep -qF -- "${expected#Failed to start the game client: }" "$home/stderr.log"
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
  wait_for_line "$home/stdout.log" "vxr-client: connected to global.vexara.local:7777" 15
sleep 1
check "the launcher minimised itself for the game" bash -c "! xwininfo -id '$window' | grep -q IsViewable"
# Restored while the game runs, the window shows its screen again, not a black rectangle.
xdotool windowactivate "$window" 2>/dev/null || xdotool windowmap "$window"
sleep 1.5
shot restored-while-playing
check "restored while the game runs, it is painted" \
  reads $account "$shots/restored-while-playing.png" "Wanderer"
check "the launcher exits with the client" wait_for_line "$home/stderr.log" "[LAUNCHER] Client exited; closing launcher." 15
check "no password in any log" bash -c "! grep -rqF -- '$password' '$home/stderr.log' '$home/stdout.log' '$stack_dir/logs'"

finish_test home/stderr.log home/stdout.log stack/logs/backend.log
