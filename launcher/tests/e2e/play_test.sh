#!/usr/bin/env bash
# E-mail sign-in through the dialog, then PLAY: the back end obtains the player's tokens
# from the identity provider, the launcher shows the name the back end knows, PLAY starts
# the stand-in client with a ticket the back end accepts, the client renews it through the
# launcher's ticket-refresh endpoint (a refresh grant at the provider, a new ticket from
# the back end), exits, and the launcher exits 0 with it.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_play

publish_release
password=vexara-$RANDOM$RANDOM # the stack is told this one; it must never reach a log
VXR_DEMO_PASSWORD=$password start_stack
start_player_launcher VXR_CLIENT_PLAY_SECONDS=1
check "the update ends: 'Ready to play!'" wait_reads ready "$progress_caption" "Ready to play!" 60
check "signed out: the account row reads the sign-up prompt" \
  reads "$account_prompt" "$shots/ready.png" "Signed out — need an account?"
check "signed out: the prompt ends in the link 'HERE'" reads 100x20+192+532 "$shots/ready.png" "Click HERE"
check "signed out: the sign button reads 'Sign In'" reads "$sign_caption" "$shots/ready.png" "Sign In"
lit=$(lit_play_pixels "$shots/ready.png")
check "signed out: no PLAY pixel in the enabled colour (got $lit)" test "$lit" -lt 20

sign_in_with_password
check "signed in through the dialog, with a refresh token" \
  wait_for_line "$home/stderr.log" "[AUTH] Authenticated event — refresh_token present: true" 20
check "the account row reads the name from the back end" \
  wait_reads signed_in "$account_name" "Wanderer" 10
check "the sign button reads 'Sign Out'" reads "$sign_caption" "$shots/signed_in.png" "Sign Out"
check "PLAY reads 'PLAY'" reads "$play_caption" "$shots/signed_in.png" "PLAY"
lit=$(lit_play_pixels "$shots/signed_in.png")
check "signed in and ready: PLAY's caption is in the enabled colour ($lit pixels)" test "$lit" -ge 150
check "the refresh token is in the player's key store" test -n "$(stored_token_id)"

logs=$stack_dir/logs
check "the back end signed the player in at the provider" \
  grep -qF "[backend] launcher-login ok for $email" "$logs/backend.log"
check "the provider saw the player's login" grep -qF "[provider] login ok for $email" "$logs/provider.log"
check "the provider issued a refresh token" \
  grep -qF "[provider] authorization_code grant: refresh_token issued" "$logs/provider.log"
check "the back end accepted the provider's access token for the name" \
  grep -qF "[backend] me/characters for" "$logs/backend.log"

xdotool mousemove --window "$window" 980 639 click 1 # PLAY
check "PLAY starts the client with a ticket for the Global server" \
  wait_for_line "$home/stdout.log" "vxr-client: connected to global.vexara.local:7777 with a ticket of" 20
check "the back end accepts the client's ticket" \
  wait_for_line "$home/stdout.log" "vxr-client: the back end accepted the first ticket" 10
check "the ticket-refresh endpoint answers 200" \
  wait_for_line "$home/stdout.log" "vxr-client: ticket refresh answered 200" 30
check "the back end accepts the renewed ticket" \
  wait_for_line "$home/stdout.log" "vxr-client: the back end accepted the renewed ticket" 10
wait_exit "$launcher_pid" 20
check "the launcher exits with status 0 when the client ends (got '$status')" test "$status" = "0"
check "the renewal exchanged the stored refresh token at the provider" \
  grep -qF "[LAUNCHER-IPC] exchange OK — got new refresh_token: true" "$home/stderr.log"
check "the provider rotated the refresh token" \
  grep -qF "[provider] refresh_token grant: rotated" "$logs/provider.log"
check "the back end issued two tickets and accepted both" \
  test "$(count_lines "$logs/backend.log" "[backend] game ticket issued for")" -eq 2 -a \
  "$(count_lines "$logs/backend.log" "[backend] ticket accepted for")" -eq 2
check "the waiter's line" grep -qF "[LAUNCHER] Client exited; closing launcher." "$home/stderr.log"
# keyctl, which starts the launcher in the session, says so on the same standard error.
check "the log file holds exactly what standard error got from the launcher" bash -c \
  "grep -v '^Joined session keyring: ' '$home/stderr.log' | cmp - '$home/.local/state/vexara/launcher.log'"
check "no password in any log" bash -c "! grep -rqF -- '$password' '$home' '$logs'"
check "no ticket was refused" bash -c "! grep -qF 'ticket rejected' '$logs/backend.log'"

finish_test home/stderr.log home/stdout.log stack/logs/provider.log stack/logs/backend.log
