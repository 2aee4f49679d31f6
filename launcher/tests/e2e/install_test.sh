#!/usr/bin/env bash
# A fresh installation from nginx: the launcher, in an empty installation directory,
# fetches the news and the signed manifest from the development stack and downloads the
# release; the player reads "Ready to play!" and the news, and nginx saw every request.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_install

publish_release
start_stack
start_player_launcher
check "the progress caption reads 'Ready to play!'" \
  wait_reads ready "$progress_caption" "Ready to play!" 60
# News lines start at y = 233 and are 17 points apart (see the window's text test).
check "the news from the release is shown" \
  reads 486x16+104+242 "$shots/ready.png" "This news comes from nginx on your own machine."
check "the update was saved" grep -qF "saving version.json" "$home/stderr.log"
check "the client is installed, byte for byte, executable" \
  bash -c "cmp -s '$E2E_CLIENT' '$install_dir/vxr-client' && test -x '$install_dir/vxr-client'"
check "the game data is installed byte for byte" \
  cmp -s "$repo/devstack/release-src/game/packed/world.dat" "$install_dir/packed/world.dat"
check "version.json records the release" grep -qF '"version": "e2e-1"' "$install_dir/version.json"

access=$stack_dir/logs/nginx-access.log
for path in /update/news.txt /update/manifest.json /update/files/vxr-client /update/files/world.dat \
  /update/files/data/readme.txt; do
  check "nginx served $path to the launcher with 200" \
    grep -qE "\"GET $path HTTP/[0-9.]+\" 200 .*VXRLauncher/0\.2\.0" "$access"
done

finish_test home/stderr.log stack/logs/nginx-access.log stack/logs/nginx-error.log
