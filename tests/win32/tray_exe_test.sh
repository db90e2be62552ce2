#!/usr/bin/env bash
# dockhand.exe's tray icon on a screen: the icon in Wine's notification area,
# its tooltip on hover, the menu on either mouse button, "Quit" stopping the
# service in order, and the end of the session taking the same road.
# Screenshots of each step go to the artifacts folder named in the output.
#
#   tray_exe_test.sh <path of dockhand.exe> <artifacts folder>
set -euo pipefail
# shellcheck source=tests/win32/exe_harness.sh
source "$(dirname "$0")/exe_harness.sh"

exe_display "$2"
exe_setup "$1"

# Windows of a program (as Wine names the X window's class) that are on the
# screen, one "id x y width height" a line.
shown_windows() {
  local id
  for id in $(xwininfo -root -children | awk -v program="(\"$1\"" 'index($0, program) { print $1 }'); do
    xwininfo -id "$id" | awk -v id="$id" '
      /Absolute upper-left X:/ { x = $4 }
      /Absolute upper-left Y:/ { y = $4 }
      /Width:/ { w = $2 }
      /Height:/ { h = $2 }
      /Map State: IsViewable/ { shown = 1 }
      END { if (shown) print id, x, y, w, h }'
  done
}

# The first window of the program on the screen other than the one given.
shown_window() { shown_windows "$1" | awk -v except="${2:-}" '$1 != except' | head -n1 | grep .; }
no_shown_window() { ! shown_window "$@" >/dev/null; }

# What is drawn inside a rectangle of the screen, on the rectangle's commonest
# colour: "x0 y0 x1 y1 colours" (bounding box, distinct colours), or nothing.
ink() {
  xwd -root -silent | xwdtopnm 2>/dev/null >"$exe_work/screen.ppm"
  python3 "$(dirname "$0")/screen_ink.py" box "$exe_work/screen.ppm" "$@"
}

# Whether a window (x y width height) shows one line of text inside its frame
# of `inset` pixels, of at least `shapes` letters or letter groups, whatever
# the font the host gives Wine and its smoothing; sets `text_found` to what
# was seen there.
shows_text() {
  xwd -root -silent | xwdtopnm 2>/dev/null >"$exe_work/screen.ppm"
  text_found=$(python3 "$(dirname "$0")/screen_ink.py" text "$exe_work/screen.ppm" "$@")
}

# The icon in the tray window, once drawn: sets tray (the window), icon_x and
# icon_y (the icon's centre).
find_icon() {
  local tx ty tw th box
  exe_until 60 shown_window explorer.exe >/dev/null || exe_fail "no notification area on the screen"
  tray=$(xwininfo -root -children | awk '/"Wine System Tray"/ { print $1 }')
  [ -n "$tray" ] || exe_fail "no 'Wine System Tray' window: $(xwininfo -root -children)"
  read -r _ tx ty tw th < <(shown_windows explorer.exe | awk -v id="$tray" '$1 == id') || true
  [ -n "${th:-}" ] || exe_fail "the 'Wine System Tray' window is not shown"
  icon_drawn() { box=$(ink "$tx" "$ty" "$tw" "$th") && [ -n "$box" ]; }
  exe_until 60 icon_drawn || exe_fail "no icon in the tray window ${tw}x${th}+${tx}+${ty}"
  local x0 y0 x1 y1 colours
  read -r x0 y0 x1 y1 colours <<<"$box"
  # An image of the small icon size, not a blank or one-colour slot.
  (((x1 - x0) >= 8 && (x1 - x0) < 24 && (y1 - y0) >= 8 && (y1 - y0) < 24 && colours >= 4)) \
    || exe_fail "what the tray shows is no icon image: $box"
  icon_x=$(((x0 + x1) / 2))
  icon_y=$(((y0 + y1) / 2))
  echo "ok: the icon is in the tray at $x0,$y0-$x1,$y1 with $colours colours"
}

# Every report of the tray service on the standard error stream.
tray_reports() { grep '^systray:' "$exe_log" || true; }

exe_start -autoupdate=false -autostart=false
find_icon
no_shown_window dockhand.exe || exe_fail "the tray's hidden window is on the screen: $(shown_windows dockhand.exe)"
exe_screenshot icon

# Wine shows the tooltip after the pointer has rested on the icon.
xdotool mousemove "$((icon_x - 1))" "$icon_y" mousemove "$icon_x" "$icon_y"
exe_until 20 shown_window explorer.exe "$tray" >/dev/null || exe_fail "hovering over the icon showed no tooltip"
read -r _ x y w h < <(shown_window explorer.exe "$tray")
# A small window with one word in it ("Vantorel": eight letters, some of
# which may touch), inside a frame of a pixel or two.
text_found=
((w >= 30 && w <= 120 && h >= 10 && h <= 30)) && shows_text "$x" "$y" "$w" "$h" 2 4 \
  || exe_fail "the tooltip is no line of text: ${w}x${h}, ${text_found:-not looked into}"
exe_screenshot tooltip
echo "ok: hovering shows a tooltip of ${w}x${h}, $text_found (see tooltip.png)"

# Either button's release opens the menu. The first is closed again by a click
# away from it (Escape does not reach the menu on a screen without a window
# manager), so the second opens it once more; opening it twice for one click
# would fail the second TrackPopupMenu, which the tray reports.
for button in "left 1" "right 3"; do
  read -r name number <<<"$button"
  xdotool mousemove "$icon_x" "$icon_y" click "$number"
  exe_until 20 shown_window dockhand.exe >/dev/null || exe_fail "the $name button opened no menu"
  read -r menu x y w h < <(shown_window dockhand.exe)
  # A single entry of text ("Quit") inside the menu's frame.
  text_found=
  ((h <= 40)) && shows_text "$x" "$y" "$w" "$h" 2 2 \
    || exe_fail "the menu is no single entry: ${w}x${h}, ${text_found:-not looked into}"
  exe_screenshot "menu-$name"
  echo "ok: the $name button opens a menu of one entry, $text_found (see menu-$name.png)"
  [ "$name" = right ] && break
  xdotool mousemove 500 500 click 1
  exe_until 20 no_shown_window dockhand.exe || exe_fail "a click away left the menu open"
done
[ -z "$(tray_reports)" ] || exe_fail "the tray reported failures: $(tray_reports)"

xdotool mousemove "$((x + w / 2))" "$((y + h / 2))" click 1
exe_until 60 eval '! kill -0 "$exe_pid" 2>/dev/null' || exe_fail "'Quit' did not stop the service"
exe_stopped
[ -z "$(tray_reports)" ] || exe_fail "the tray reported failures: $(tray_reports)"
curl -s -o /dev/null "http://127.0.0.1:$exe_port/" && exe_fail "the service still answers after 'Quit'"
cp "$exe_log" "$exe_artifacts/quit.log"
echo "ok: 'Quit' stops both servers, logs 'app stopped' and exits 0"

# The end of the Windows session: WM_QUERYENDSESSION, then WM_ENDSESSION.
exe_start -autoupdate=false -autostart=false
find_icon
wine wineboot -e >/dev/null 2>&1 || exe_fail "wineboot -e failed"
exe_stopped
cp "$exe_log" "$exe_artifacts/end-of-session.log"
echo "ok: the end of the session stops both servers, logs 'app stopped' and exits 0"
