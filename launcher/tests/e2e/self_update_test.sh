#!/usr/bin/env bash
# Self-update from nginx: the player's launcher finds a new launcher in the release,
# downloads it beside itself, restarts into it through its update script, and the new
# launcher removes the old executable at start-up and finds itself up to date.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_self_update

# The new launcher: the same program with a build stamp appended, so its bytes and digest
# differ from the installed one (the loader ignores bytes past the ELF's segments).
cp "$E2E_LAUNCHER" "$work/new-launcher"
printf '\nrelease e2e-2 %s\n' "$RANDOM$RANDOM" >>"$work/new-launcher"
VXR_RELEASE_LAUNCHER=$work/new-launcher publish_release e2e-2
start_stack
logs=$stack_dir/logs

start_player_launcher
first_pid=$launcher_pid
check "the new launcher is downloaded and staged" \
  wait_for_line "$home/stderr.log" "[LAUNCHER] Auto-applying launcher update" 60
check "nginx served the new launcher" \
  grep -qE '"GET /update/files/vxr-launcher HTTP/[0-9.]+" 200 .*VXRLauncher/0\.2\.0' "$logs/nginx-access.log"
wait_exit "$first_pid" 15
check "the old launcher exits with status 0 to be replaced (got '$status')" test "$status" = "0"

# The update script starts the new launcher in the background; its output goes where the
# old launcher's went.
new_pid=
for _ in $(seq 150); do
  new_pid=$(pgrep -u $player_uid -f -x "$install_dir/vxr-launcher" | head -n 1)
  [[ -n $new_pid ]] && break
  sleep 0.1
done
check "the update script started the new launcher" test -n "$new_pid"
[[ -n $new_pid ]] && pids+=("$new_pid")
check "the installed launcher is the new one, byte for byte" cmp -s "$work/new-launcher" "$install_dir/vxr-launcher"
check "the installed launcher is executable" test -x "$install_dir/vxr-launcher"
find_window
check "the new launcher's window appears" test -n "$window"
check "the new launcher finds itself up to date: 'Ready to play!'" \
  wait_reads restarted "$progress_caption" "Ready to play!" 30
check "it removed the previous launcher, vxr-launcher.old" test ! -e "$install_dir/vxr-launcher.old"
check "the update script removed itself" test ! -e "$install_dir/update_launcher.sh"
check "nothing is left staged" test ! -e "$install_dir/vxr-launcher.update"
check "the new launcher was downloaded once" \
  test "$(grep -c 'GET /update/files/vxr-launcher ' "$logs/nginx-access.log")" -eq 1

# The old executable is gone within moments of the switch, so prove the start-up removal
# on one that stays behind, as when the window was closed before the new one started.
# (Not this shell's child, so only its end can be seen, not its status.)
launcher_pid=$new_pid
check "the close button ends the new launcher" close_launcher
cp "$E2E_LAUNCHER" "$install_dir/vxr-launcher.old"
chown $player_uid:$player_uid "$install_dir/vxr-launcher.old"
start_e2e_launcher "$install_dir" "$home"
check "the next start's window appears" test -n "$window"
check "the next start removes vxr-launcher.old" test ! -e "$install_dir/vxr-launcher.old"
check "and finds itself up to date" wait_reads next_start "$progress_caption" "Ready to play!" 30

finish_test home/stderr.log stack/logs/nginx-access.log
