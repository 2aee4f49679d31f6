#!/usr/bin/env bash
# Drives the real launcher window under Xvfb with a light window manager: finds the window,
# checks the screenshot at known coordinates, and exercises close, minimise and dragging.
# Usage: window_test.sh /path/to/vxr-launcher
set -uo pipefail

launcher_bin=$1
source "$(dirname "$0")/lib.sh"
begin_test window

start_x

# The launcher runs from its own installation directory; development mode keeps the
# update check from downloading anything.
install_dir="$work/install"
mkdir -p "$install_dir"
cp "$launcher_bin" "$install_dir/vxr-launcher"

launcher_pid=
start_launcher() {
  VXR_DEV=1 "$install_dir/vxr-launcher" >"$work/stdout.log" 2>"$work/stderr.log" &
  launcher_pid=$!
  pids+=("$launcher_pid")
  find_window
  sleep 1.5 # first frames
}

window_pos() { # prints "X Y" of the window's top-left corner
  xdotool getwindowgeometry "$window" | awk '/Position:/ { split($2, p, ","); print p[1], p[2] }'
}

# pixel X Y (window coordinates) -> "R G B" from the latest screenshot
pixel() {
  convert "$work/shot.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:
}

# Count of pixels in the region whose red and green exceed the thresholds (light gold).
bright_count() { # X Y W H
  convert "$work/shot.png" -crop "$3x$4+$1+$2" +repage -fx '(r>0.75 && g>0.6) ? 1 : 0' \
    -format '%[fx:int(mean*w*h+0.5)]' info:
}

screenshot() {
  import -window "$window" "$work/shot.png" 2>/dev/null
}

is_light() { # R G B >= threshold on red and green
  read -r r g b <<<"$(pixel "$1" "$2")"
  ((r >= $3 && g >= $4))
}

is_dark() {
  read -r r g b <<<"$(pixel "$1" "$2")"
  ((r < $3 && g < $3 && b < $3))
}

# --- start-up -----------------------------------------------------------------------
start_launcher
check "window found" test -n "$window"
geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')
check "window is 1280x720 (got $geometry)" test "$geometry" = "1280x720"
extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | awk -F' = ' '{ print $2 }')
check "no decorations (frame extents '$extents')" test "$extents" = "0, 0, 0, 0"

screenshot
check "screenshot taken" test -s "$work/shot.png"
# Background art: the parchment of the news panel is light, the frame around it is not black.
check "background art: parchment at (300,420)" is_light 300 420 150 120
check "background art: window border region is painted at (20,300)" \
  bash -c "! [[ \"$(pixel 20 300)\" == '0 0 0' ]]"
# The two title words are drawn in light gold inside their dark plaques.
left=$(bright_count 267 45 200 40)
right=$(bright_count 797 45 200 40)
check "title word drawn in layout::kTitleLeft ($left light pixels)" test "$left" -gt 80
check "title word drawn in layout::kTitleRight ($right light pixels)" test "$right" -gt 80
# The minimise bar and the close cross, where app/layout.hpp puts them.
check "minimise glyph at (1163,56)" is_light 1163 56 180 160
check "close glyph on its diagonal at (1196,55)" is_light 1196 55 180 160
check "close glyph on its other diagonal at (1197,56)" is_light 1197 56 180 160
check "no glyph between the buttons at (1180,50)" is_dark 1180 50 120

# --- a click between the two buttons does nothing ----------------------------------------
xdotool mousemove --window "$window" 1180 50 click 1
sleep 0.6
check "click at (1180,50) leaves the launcher running" kill -0 "$launcher_pid"

# --- dragging -----------------------------------------------------------------------
drag() { # drag FROM_X FROM_Y DX DY (window coordinates)
  xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.3
  xdotool mousedown 1
  sleep 0.3
  local steps=5 i
  for i in $(seq $steps); do
    xdotool mousemove_relative -- $(($3 / steps)) $(($4 / steps))
    sleep 0.1
  done
  sleep 0.3
  xdotool mouseup 1
  sleep 0.5
}
read -r x0 y0 <<<"$(window_pos)"
drag 640 20 60 40
read -r x1 y1 <<<"$(window_pos)"
check "drag on the title art moves the window by the pointer's movement ($x0,$y0 -> $x1,$y1)" \
  test "$((x1 - x0))" -eq 60 -a "$((y1 - y0))" -eq 40
drag 300 300 60 40
read -r x2 y2 <<<"$(window_pos)"
check "drag inside layout::kNewsPanel does not move the window ($x1,$y1 -> $x2,$y2)" \
  test "$x2" -eq "$x1" -a "$y2" -eq "$y1"

# --- minimise -----------------------------------------------------------------------
xdotool mousemove --window "$window" 1163 56 click 1
sleep 1
state=$(xprop -id "$window" WM_STATE 2>/dev/null | awk '/window state:/ { print $3 }')
check "click on minimise iconifies the window (state $state)" test "$state" = "Iconic"
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowmap "$window"
sleep 1

# --- close at the top-left corner of the close button --------------------------------------
xdotool mousemove --window "$window" 1183 42 click 1
wait_exit "$launcher_pid" 5
check "click at (1183,42) closes the launcher with status 0 (got '$status')" test "$status" = "0"

# --- no display: the window cannot be created ------------------------------------------
DISPLAY= WAYLAND_DISPLAY= "$install_dir/vxr-launcher" >/dev/null 2>"$work/nodisplay.log"
status=$?
check "without a display the launcher exits with status 1 (got $status)" test "$status" -eq 1
check "without a display it writes 'Error: ...'" grep -q '^Error: ' "$work/nodisplay.log"

echo "$passes passed, $failures failed"
((failures == 0))
