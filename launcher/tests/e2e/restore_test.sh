#!/usr/bin/env bash
# The session survives restarts: after an e-mail sign-in, the next start in the same
# keyring session shows the player signed in with no input, and the provider rotated the
# refresh token; so does the start after it. Once the provider no longer knows the token
# (restarted, it has forgotten every grant), the start clears the store and is signed out.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_restore

publish_release
start_stack
logs=$stack_dir/logs
rotated="[provider] refresh_token grant: rotated"

start_player_launcher
check "the update ends: 'Ready to play!'" wait_reads ready "$progress_caption" "Ready to play!" 60
sign_in_with_password
check "signed in through the dialog" wait_reads signed_in "$account_name" "Wanderer" 20
first_key=$(stored_token_id)
check "the refresh token is stored" test -n "$first_key"
close_launcher
check "the close button ends the launcher with status 0 (got '$status')" test "$status" = "0"

for start in 2 3; do
  before=$(count_lines "$logs/provider.log" "$rotated")
  start_e2e_launcher "$install_dir" "$home"
  check "start $start: signed in with no input" wait_reads "restored_$start" "$account_name" "Wanderer" 20
  check "start $start: the sign button reads 'Sign Out'" \
    reads "$sign_caption" "$shots/restored_$start.png" "Sign Out"
  check "start $start: the provider rotated the refresh token once" \
    test "$(count_lines "$logs/provider.log" "$rotated")" -eq $((before + 1))
  check "start $start: the rotated token is stored" \
    wait_for_line "$home/stderr.log" "[KEYRING] save OK" 10
  check "start $start: no new sign-in at the back end" \
    test "$(count_lines "$logs/backend.log" "[backend] launcher-login ok")" -eq 1
  close_launcher
  check "start $start: the launcher ends with status 0 (got '$status')" test "$status" = "0"
done

"$stack_cmd" restart-provider "$stack_dir" >>"$work/stack-start.log" 2>&1
check "the provider restarted, forgetting every grant" test $? -eq 0
start_e2e_launcher "$install_dir" "$home"
check "the unknown token clears the store" wait_for_line "$home/stderr.log" "[KEYRING] cleared" 20
check "the provider refused the token" \
  grep -qF "[provider] refresh_token grant: rejected" "$logs/provider.log"
check "the start is signed out" \
  wait_reads signed_out "$account_prompt" "Signed out — need an account?" 10
check "the sign button reads 'Sign In'" reads "$sign_caption" "$shots/signed_out.png" "Sign In"
check "no refresh token is left in the key store" test -z "$(stored_token_id)"

finish_test home/stderr.log stack/logs/provider.log stack/logs/backend.log stack/logs/nginx-access.log
