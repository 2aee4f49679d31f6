#!/usr/bin/env bash
# Text beyond Latin-1 on screen: news lines in Polish, Greek, Russian and Chinese, and a
# display name with Polish letters, must read as written. A fake back end on a free port,
# where the test build of the launcher is pointed, serves the news and the name.
#
# Two kinds of check, each on what the player sees:
# - tesseract, with the language pack of each line, reads the line exactly as written;
# - no line shows the glyph the toolkit draws for a character its fonts lack. That glyph
#   is taken from the window itself: the last news line is a lone U+FFFD, and every other
#   line is searched for its picture. A plain ASCII line shows that the search does not
#   find it where it is not.
#
# Usage: text_test.sh VXR_LAUNCHER_E2E
set -uo pipefail

launcher_bin=$1
here=$(dirname "$0")

source "$here/lib.sh"
begin_test text

# News lines, top to bottom: tesseract language, text. Lines are plain (13 points, no
# "===" or "---" heading) so they all share one line height. The Chinese line has no
# punctuation, whose full-width forms tesseract reads as ASCII.
news_table=(
  "eng|Plain ASCII line for comparison"
  "pol|Łukasz gra dziś w Łodzi: nowa wersja gry."
  "ell|Καλημέρα κόσμε: νέα έκδοση του παιχνιδιού."
  "rus|Привет, мир: новая версия игры."
  "chi_sim|你好世界 游戏新版本已发布"
)
display_name="Łukasz Żółć"
for row in "${news_table[@]}"; do printf '%s\n' "${row#*|}"; done >"$work/news.txt"
printf '\xef\xbf\xbd\n' >>"$work/news.txt" # U+FFFD, the reference glyph's line

record="$work/submissions.jsonl"
start_backend "$record" --news "$work/news.txt" --display-name "$display_name"

start_offline_launcher "$launcher_bin" VXR_TEST_ORIGIN="$origin"

# News line I (from 0) is 17 points high, the first centred at y = 233, from x = 110.
news_line() { # I -> region
  echo "486x16+104+$((233 + 17 * $1 - 8))"
}

# --- the news, read line by line ------------------------------------------------------------
check "the news shows the served first line" \
  wait_reads news "$(news_line 0)" "Plain ASCII line for comparison" 10
i=0
for row in "${news_table[@]}"; do
  lang=${row%%|*} text=${row#*|}
  check "news line $i reads '$text' ($lang)" reads "$(news_line $i)" "$shots/news.png" "$text" 7 "$lang"
  i=$((i + 1))
done

# --- no replacement glyph ------------------------------------------------------------------
# The reference: the lone U+FFFD line, cut to the glyph's own pixels.
reference="$work/replacement.png"
convert "$shots/news.png" -crop "$(news_line ${#news_table[@]})" +repage -fuzz 25% -trim +repage \
  "$reference"
ref_size=$(identify -format '%wx%h' "$reference")
check "the launcher draws something for U+FFFD (reference $ref_size)" \
  bash -c "[[ '$ref_size' != 1x1 ]]"

# Succeeds when the best match of the reference glyph in REGION of PNG is poor: a
# normalised RMSE above 0.1. The same glyph elsewhere on the parchment matches near 0.01;
# the best match in a line of plain ASCII letters is near 0.2.
no_replacement_glyph() { # REGION PNG
  local score
  convert "$2" -crop "$1" +repage "$work/line.png"
  score=$(compare -metric RMSE -subimage-search "$work/line.png" "$reference" null: 2>&1 |
    sed -n 's/.*(\([0-9.e+-]*\)).*/\1/p' | head -n 1)
  if awk -v s="${score:-0}" 'BEGIN { exit !(s > 0.1) }'; then
    return 0
  fi
  echo "# ${2##*/} $1: the replacement glyph matches with RMSE ${score:-?}" >&2
  return 1
}
i=0
for row in "${news_table[@]}"; do
  check "news line $i shows no replacement glyph" no_replacement_glyph "$(news_line $i)" "$shots/news.png"
  i=$((i + 1))
done

# --- the display name ----------------------------------------------------------------------
xdotool mousemove --window "$window" 653 537 click 1 # Sign In on the account row
xdotool type --delay 50 "reader@vexara.test"
xdotool key --delay 50 Return type --delay 50 "Reader2pass"
xdotool key --delay 50 Return
check "signed in through the dialog" wait_for_line "$work/stderr.log" "[AUTH] Authenticated event" 15
check "the account row reads '$display_name' (pol)" \
  wait_reads signed_in 200x26+190+524 "$display_name" 10 7 pol

finish_test stderr.log
