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

# A layout rectangle in points as a screenshot region at the scaled place.
scaled_region() { # X0 Y0 X1 Y1
  echo "$((($3 - $1) * scale))x$((($4 - $2) * scale))+$(($1 * scale))+$(($2 * scale))"
}

# Layout rectangles in points (app/layout.hpp), with a few points of margin.
check "'News' read in layout::kNewsLabel at twice its point position" \
  wait_reads news "$(scaled_region 277 144 392 176)" News 15
check "'Account' read in layout::kLoginLabel at twice its point position" \
  wait_reads account "$(scaled_region 328 468 443 496)" Account 15
check "'Server' read in layout::kServerLabel at twice its point position" \
  wait_reads server "$(scaled_region 914 486 1034 514)" Server 15
# At the unscaled place there is art, not the heading: text drawn at half size would be.
unscaled=$(ocr "$(scaled_region 138 72 196 88)" "$shots/server.png")
check "no 'News' at the unscaled position (read '$unscaled')" test "${unscaled/News/}" = "$unscaled"

# The gear's panel at twice the density: its text inside its frames, and its cross closes it.
xdotool mousemove --window "$window" $((761 * scale)) $((650 * scale)) click 1
check "the gear opens the panel: 'Download speed limit' in layout::update_panel::kLimitLabel" \
  wait_reads panel "$(scaled_region 490 361 790 383)" "Download speed limit" 15
check "the panel's figures read at twice their point position" \
  reads "$(scaled_region 420 227 860 249)" "$shots/panel.png" "No update running"
check "the pause button's caption reads inside the button" \
  reads "$(scaled_region 500 290 780 340)" "$shots/panel.png" "Pause"
check "the repair button's caption reads inside the button" \
  reads "$(scaled_region 460 452 820 502)" "$shots/panel.png" "Verify and repair files"
xdotool mousemove --window "$window" $((844 * scale)) $((170 * scale)) click 1
check "the panel's cross closes it" wait_reads panel-closed "$(scaled_region 277 144 392 176)" News 10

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

# The close button, layout::kClose (1183,42)-(1210,69), clicked at its scaled centre.
xdotool mousemove --window "$window" $((1196 * scale)) $((55 * scale)) click 1
wait_exit "$launcher_pid" 5
check "click on the scaled close button ends the launcher with status 0 (got '$status')" \
  test "$status" = "0"

echo "$passes passed, $failures failed"
((failures == 0))
