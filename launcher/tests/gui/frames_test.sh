#!/usr/bin/env bash
# Long texts stay inside their frames, and slow answers show on screen. Against a fake
# back end on a free port, where the test build of the launcher is pointed, that serves a
# release signed with this test's key, slowly, and answers slowly:
# - the update caption "Downloading: {a very long file name}" stays inside the progress bar;
# - a long international display name stays inside the account field;
# - a long ticket error stays within the sign-in dialog's width;
# - while a ticket is requested the caption reads "Starting…", and the status comes back;
# - while a sign-in runs the dialog's fields take no keys.
# "Inside" is checked on the pixels just outside each frame: they must be exactly those of
# a screenshot of the same screen without the long text.
# Usage: frames_test.sh VXR_LAUNCHER_E2E VXR_MANIFEST SIGNING_KEY
set -uo pipefail

launcher_bin=$1 manifest_bin=$2 key=$3
here=$(dirname "$0")

source "$here/lib.sh"
begin_test frames

# A release with one file whose name is far wider than the progress bar.
long_file=northern_reaches_of_the_ashveil_mountains_ultra_detail_terrain_textures_and_heightmaps_second_edition.pak
mkdir -p "$work/game/data" "$work/release/files/data"
head -c 1500000 /dev/urandom >"$work/game/data/$long_file"
cp "$work/game/data/$long_file" "$work/release/files/data/"
"$manifest_bin" build "$work/game" --version frames-1 >"$work/unsigned.json"
"$manifest_bin" sign "$key" "$work/unsigned.json" "$work/release/manifest.json"

display_name="Łukasz Żółć-Wierzbicki von Hohenzollern-Sigmaringen"
ticket_error="The game service is down for scheduled maintenance of the northern realm; please try again in a few minutes"
start_backend "$work/submissions.jsonl" --release "$work/release" \
  --file-rate 150000 --display-name "$display_name" --refuse-first 1 --login-delay 3 \
  --ticket-delay 5 --ticket-error "$ticket_error"

start_x -ac

install_for_player "$launcher_bin"
cd "$work" || exit 1
start_launcher_as_player "$install_dir" "$work" VXR_TEST_ORIGIN="$origin"
check "window found" test -n "$window"

caption=590x18+120+640       # the progress caption, inside the bar
bar_left=56x26+58+636        # the bar's frame and art left of the caption's room
bar_right=80x26+722+636      # the bar's right frame and the gear
beside_field=180x41+417+516  # between the account field and the sign button
beside_dialog_left=40x90+368+570
beside_dialog_right=40x90+872+570

# Succeeds when REGION is pixel for pixel the same in both screenshots.
same_pixels() { # REGION A.png B.png
  local differ
  convert "$2" -crop "$1" +repage "$work/a.png"
  convert "$3" -crop "$1" +repage "$work/b.png"
  differ=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1)
  [[ $differ == 0 ]] && return 0
  echo "# $differ pixels differ in $1 between ${2##*/} and ${3##*/}" >&2
  return 1
}

# Takes screenshots as NAME.png until the text read in REGION matches the shell pattern
# PATTERN, for up to SECONDS. For texts whose punctuation OCR reads loosely ("…" as "...").
wait_matches() { # NAME REGION PATTERN SECONDS
  local end=$((SECONDS + $4)) text
  while :; do
    text=
    shot "$1" && text=$(ocr "$2" "$shots/$1.png")
    # shellcheck disable=SC2053 # the pattern is meant to match
    [[ $text == $3 ]] && return 0
    ((SECONDS < end)) || break
    sleep 0.2
  done
  echo "# read in $2 of $1.png: '$text' (waited for $3)" >&2
  return 1
}

# --- a long file name while it downloads ------------------------------------------------
# The fill covers the caption's start, which OCR reads poorly; the shortened middle and the
# name's end lie on the dark trough ("…" reads as "...", the final "k" often as "l").
check "the caption shows the long name shortened in its middle while it arrives" \
  wait_matches downloading $caption "*reaches*...*second*edition.pa?" 15
check "the update finishes" wait_reads ready $caption "Ready to play!" 30
for region in $bar_left $bar_right; do
  check "the long caption stays inside the bar ($region)" \
    same_pixels $region "$shots/downloading.png" "$shots/ready.png"
done

# --- fields take no keys while a sign-in runs ------------------------------------------
xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
sleep 0.8
shot dialog
xdotool type --delay 50 "reader@vexara.test"
xdotool key --delay 50 Return
xdotool type --delay 50 "Reader2pass"
xdotool key --delay 50 Return
sleep 0.5 # the back end holds its answer for 3 s, then refuses
xdotool type --delay 50 "zz"
xdotool key --delay 50 BackSpace BackSpace BackSpace Tab
xdotool type --delay 50 "yy"
check "the first attempt is refused" wait_reads refused 440x20+420+575 "use Discord button below" 10
sleep 0.5
xdotool mousemove --window "$window" 640 441 click 1 # the dialog's Sign In button, again
check "signed in through the dialog" wait_for_line "$work/stderr.log" "[AUTH] Authenticated event" 15
# The second submission sends the fields as they are: nothing typed during the first
# request may have reached them.
pair='{"email": "reader@vexara.test", "password": "Reader2pass"}'
check "the keys typed while busy changed nothing" \
  test "$(cat "$work/submissions.jsonl")" = "$pair"$'\n'"$pair"

# --- a long international name ----------------------------------------------------------
sleep 1
shot signed_in
check "the account row begins with the name" reads 190x40+190+517 "$shots/signed_in.png" "Łukasz" 7 pol
check "the long name stays inside the account field" \
  same_pixels $beside_field "$shots/ready.png" "$shots/signed_in.png"

# --- PLAY with a slow, refused ticket ---------------------------------------------------
xdotool mousemove --window "$window" 980 639 click 1 # PLAY
sleep 0.5
check "while the ticket is requested the caption reads 'Starting…'" \
  wait_matches starting $caption "Starting*" 3
check "the status comes back when the request ends" wait_reads after_ticket $caption "Ready to play!" 15
xdotool mousemove --window "$window" 653 537 click 1 # Sign In: the dialog shows the error
sleep 1
shot dialog_error
check "the error is shown under the dialog" reads 440x20+420+575 "$shots/dialog_error.png" "Game ticket failed:"
for region in $beside_dialog_left $beside_dialog_right; do
  check "the long error stays within the dialog's width ($region)" \
    same_pixels $region "$shots/dialog.png" "$shots/dialog_error.png"
done

finish_test stderr.log backend.log
