#!/usr/bin/env bash
# Browser sign-in: the dialog's browser button makes the launcher open the provider's
# authorization page with xdg-open, which hands it to the browser registered for web
# addresses in the player's desktop, here headless Chromium driven through the provider's
# own login and consent pages. The provider redirects to the launcher's loopback listener,
# the launcher exchanges the code and shows the player's name.
set -uo pipefail
e2e_dir=$(cd "$(dirname "$0")" && pwd)
source "$e2e_dir/lib.sh"
begin_e2e e2e_browser

publish_release
start_stack
start_player_launcher
check "the update ends: 'Ready to play!'" wait_reads ready "$progress_caption" "Ready to play!" 60

sign_in_with_browser
check "signed in with a refresh token" \
  wait_for_line "$home/stderr.log" "[AUTH] Authenticated event — refresh_token present: true" 20
check "the account row reads the player's name" wait_reads signed_in "$account_name" "Wanderer" 10
check "the sign button reads 'Sign Out'" reads "$sign_caption" "$shots/signed_in.png" "Sign Out"
check "the refresh token is in the player's key store" test -n "$(stored_token_id)"

logs=$stack_dir/logs
check "the provider's login page took the player's credentials" \
  grep -qF "[provider] login ok for $email" "$logs/provider.log"
check "the provider issued a refresh token for offline access" \
  grep -qF "[provider] authorization_code grant: refresh_token issued" "$logs/provider.log"
check "the browser came through nginx to the authorization endpoint" \
  grep -qE '"GET /oidc/authorize\?response_type=code&client_id=vxr-launcher&' "$logs/nginx-access.log"
check "the launcher exchanged the code at the token endpoint" \
  grep -qE '"POST /oidc/token HTTP/[0-9.]+" 200 .*VXRLauncher/0\.2\.0' "$logs/nginx-access.log"
check "the back end accepted the provider's access token for the name" \
  grep -qF "[backend] me/characters for" "$logs/backend.log"

finish_test home/stderr.log home/browser.log stack/logs/provider.log stack/logs/backend.log
