#!/usr/bin/env bash
# A provider with its strict default policy drops offline_access unless the player is asked
# for consent again, so no refresh token comes: the browser sign-in still works, the
# launcher says that no refresh token came, the player stays signed in for this run, and
# the next start is signed out.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_strict

publish_release
start_stack --policy strict
logs=$stack_dir/logs

start_player_launcher
check "the update ends: 'Ready to play!'" wait_reads ready "$progress_caption" "Ready to play!" 60
sign_in_with_browser
check "the launcher says no refresh token came" \
  wait_for_line "$home/stderr.log" "[AUTH] No refresh_token in response — reconnect won't work this session" 20
check "the provider issued none" \
  grep -qF "[provider] authorization_code grant: no refresh_token issued" "$logs/provider.log"
check "signed in for this run: the account row reads the player's name" \
  wait_reads signed_in "$account_name" "Wanderer" 10
check "the sign button reads 'Sign Out'" reads "$sign_caption" "$shots/signed_in.png" "Sign Out"
check "nothing is stored" test -z "$(stored_token_id)"
lit=$(lit_play_pixels "$shots/signed_in.png")
check "PLAY is lit for this run ($lit pixels of its enabled colour)" test "$lit" -ge 150
close_launcher
check "the launcher ends with status 0 (got '$status')" test "$status" = "0"

start_e2e_launcher "$install_dir" "$home"
check "the next start finds no stored token" \
  wait_for_line "$home/stderr.log" "[KEYRING] load returned no entry" 20
check "the next start ends its update: 'Ready to play!'" \
  wait_reads next_start "$progress_caption" "Ready to play!" 30
check "the next start is signed out" \
  reads "$account_prompt" "$shots/next_start.png" "Signed out — need an account?"
check "the next start asked the provider nothing" \
  test "$(grep -c 'POST /oidc/token' "$logs/nginx-access.log")" -eq 1

finish_test home/stderr.log home/browser.log stack/logs/provider.log stack/logs/nginx-access.log
