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
email=demo@vexara.local
password=vexara-$RANDOM$RANDOM # the stack is told this one; it must never reach a log

source "$(dirname "$0")/lib.sh"
begin_test play

require_port_8470

# The stack serves a release signed with a key this launcher does not trust, so the update
# ends offline while news, sign-in and tickets work.
"$publish" "$manifest_bin" "$client_bin" "$work/key.pem" "$work/release" >/dev/null
"$devstack_bin" --port 8470 --release "$work/release" --password "$password" \
  >"$work/devstack.log" 2>&1 &
pids+=($!)
require_listening "$work/devstack.log" "listening on http://127.0.0.1:8470"

start_x -ac # the player's user must reach the display too

install_for_player "$launcher_bin" "$client_bin"

start_launcher_as_player "$install_dir" "$work" VXR_CLIENT_PLAY_SECONDS=1
check "window found" test -n "$window"
check "the update ends (offline: the release's key is not trusted)" \
  wait_for_line "$work/stderr.log" "Manifest verification error" 20

# Where the account row, its sign button, PLAY and the progress caption draw their text,
# cropped tight so the plates' edges do not read as letters. The sign-up prompt takes two
# lines inside the account field, the link "HERE" ending the second.
account_prompt=215x18+192+517
account_link=100x20+192+532
account_name=200x26+190+524
sign_caption=84x24+612+526
play_caption=110x34+925+622
progress_caption=200x18+317+641

# PLAY's caption is drawn in (220,195,145) when enabled and in (70,60,45) at alpha 200 when
# not; neither plate has that light gold. Counts the caption's pixels close to it.
lit_play_pixels() { # PNG
  convert "$1" -crop "$play_caption" +repage \
    -fx '(abs(r-220/255)<0.05 && abs(g-195/255)<0.05 && abs(b-145/255)<0.05) ? 1 : 0' \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}

# Succeeds when the pixel at (950,640), inside the stem of the caption's P, is dark: the
# disabled colour over the grey plate. The enabled colour there would be (220,195,145).
play_stem_is_dark() { # PNG
  local r g b
  read -r r g b <<<"$(pixel_of "$1" 950 640)"
  ((r < 130 && g < 130 && b < 130))
}

check "the progress caption reads 'Ready to play (offline)'" \
  wait_reads before "$progress_caption" "Ready to play (offline)" 10
check "signed out: the account row reads the sign-up prompt" \
  reads "$account_prompt" "$shots/before.png" "Signed out — need an account?"
check "signed out: the prompt ends in the link 'HERE'" reads "$account_link" "$shots/before.png" "Click HERE"
check "signed out: the sign button reads 'Sign In'" reads "$sign_caption" "$shots/before.png" "Sign In"
lit=$(lit_play_pixels "$shots/before.png")
check "signed out: no PLAY pixel in the enabled colour (got $lit)" test "$lit" -lt 20
check "signed out: PLAY's caption is dark ($(pixel_of "$shots/before.png" 950 640))" \
  play_stem_is_dark "$shots/before.png"

xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
xdotool type --delay 50 "$email"
xdotool key Return
xdotool type --delay 50 "$password"
xdotool key Return
check "signed in through the dialog" wait_for_line "$work/stderr.log" "[AUTH] Authenticated event" 15
check "signed in: the account row reads the name from the back end" \
  wait_reads signed_in "$account_name" "Wanderer" 10
check "signed in: the sign button reads 'Sign Out'" reads "$sign_caption" "$shots/signed_in.png" "Sign Out"
check "signed in: PLAY reads 'PLAY'" reads "$play_caption" "$shots/signed_in.png" "PLAY"
lit=$(lit_play_pixels "$shots/signed_in.png")
check "signed in and ready: PLAY's caption is in the enabled colour ($lit pixels)" test "$lit" -ge 150
check "signed in and ready: the stem of its P is lit ($(pixel_of "$shots/signed_in.png" 950 640))" \
  test "$(pixel_of "$shots/signed_in.png" 950 640)" = "220 195 145"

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

finish_test stderr.log stdout.log devstack.log
