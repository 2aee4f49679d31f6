#!/usr/bin/env bash
# The window at a content scale of 2: Xvfb with "Xft.dpi: 192" in its resources, which
# GLFW reads as the monitor's content scale. The window must be 1280 x 720 points, that
# is 2560 x 1440 pixels, with text where the layout puts it in points, times two, and
# the window controls answering at their scaled places.
# Usage: hidpi_test.sh /path/to/vxr-launcher
set -uo pipefail

launcher_bin=$1
source "$(dirname "$0")/lib.sh"
begin_test hidpi

readonly scale=2

# Without -noreset the server drops its resources when the last client (xrdb) leaves.
X_SCREEN=3000x1800x24 start_x -noreset
echo 'Xft.dpi: 192' | xrdb -merge
dpi=$(xrdb -query | awk '/^Xft.dpi:/ { print $2 }')
check "X resources carry Xft.dpi 192 (got '$dpi')" test "$dpi" = "192"

install_dir="$work/install"
mkdir -p "$install_dir"
cp "$launcher_bin" "$install_dir/vxr-launcher"
VXR_DEV=1 "$install_dir/vxr-launcher" >"$work/stdout.log" 2>"$work/stderr.log" &
launcher_pid=$!
pids+=("$launcher_pid")
find_window
check "window found" test -n "$window"

geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')
check "window is 2560x1440 pixels (got $geometry)" test "$geometry" = "2560x1440"

# Reads the words in a layout rectangle given in points (X0 Y0 X1 Y1) off a fresh
# screenshot: the crop is taken at twice the coordinates. The art is dark with light
# text, so the crop is negated and made grey for the recogniser.
ocr_points() { # X0 Y0 X1 Y1
  local x=$(($1 * scale)) y=$(($2 * scale)) w=$((($3 - $1) * scale)) h=$((($4 - $2) * scale))
  import -window "$window" "$work/shot.png" 2>/dev/null || return 1
  convert "$work/shot.png" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray -negate \
    -bordercolor white -border 20 "$work/crop.png" 2>/dev/null || return 1
  tesseract "$work/crop.png" - --psm 7 2>/dev/null | tr -d '\f' | tr -s '[:space:]' ' '
}

# Waits (up to 15 s) until OCR reads WORD in the rectangle; sets `read_text`.
wait_for_word() { # WORD X0 Y0 X1 Y1
  read_text=
  for _ in $(seq 30); do
    read_text=$(ocr_points "$2" "$3" "$4" "$5")
    [[ "$read_text" == *"$1"* ]] && return 0
    sleep 0.5
  done
  return 1
}

# Layout rectangles in points (app/layout.cpp), with a few points of margin.
wait_for_word News 277 144 392 176
check "'News' read in news_label at twice its point position (read '$read_text')" test $? -eq 0
wait_for_word Account 328 468 443 496
check "'Account' read in login_label at twice its point position (read '$read_text')" test $? -eq 0
wait_for_word Server 914 486 1034 514
check "'Server' read in server_label at twice its point position (read '$read_text')" test $? -eq 0
# At the unscaled place there is art, not the heading: text drawn at half size would be.
unscaled=$(ocr_points 138 72 196 88)
check "no 'News' at the unscaled position (read '$unscaled')" test "${unscaled/News/}" = "$unscaled"

# Dragging: the window follows the pointer pixel for pixel, though the frame works in points.
window_pos() {
  xdotool getwindowgeometry "$window" | awk '/Position:/ { split($2, p, ","); print p[1], p[2] }'
}
read -r x0 y0 <<<"$(window_pos)"
xdotool mousemove --window "$window" $((640 * scale)) $((20 * scale))
sleep 0.3
xdotool mousedown 1
sleep 0.3
for _ in 1 2 3 4 5; do
  xdotool mousemove_relative -- 12 8
  sleep 0.1
done
sleep 0.3
xdotool mouseup 1
sleep 0.5
read -r x1 y1 <<<"$(window_pos)"
check "drag on the title art moves the window by the pointer's 60x40 pixels ($x0,$y0 -> $x1,$y1)" \
  test "$((x1 - x0))" -eq 60 -a "$((y1 - y0))" -eq 40

# The close button, layout rect "close" (1183,42)-(1210,69), clicked at its scaled centre.
xdotool mousemove --window "$window" $((1196 * scale)) $((55 * scale)) click 1
wait_exit "$launcher_pid" 5
check "click on the scaled close button ends the launcher with status 0 (got '$status')" \
  test "$status" = "0"

echo "$passes passed, $failures failed"
((failures == 0))
