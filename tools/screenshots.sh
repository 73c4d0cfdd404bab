#!/usr/bin/env bash
# Screenshots of the program's windows under a virtual X display: the
# settings window on every node of its tree, the Results page with a real
# message, the add item dialog, and the tray menu. For looking at the
# windows while working on them; not part of the tests.
#
# usage: tools/screenshots.sh [BUILD_DIR] [OUT_DIR]   (default: build, screenshots)
#
# Needs Xvfb, a window manager (openbox), a tray (trayer), xdotool, xwininfo
# and ImageMagick's import:
#   apt-get install -y --no-install-recommends xvfb xauth openbox trayer \
#       xdotool x11-utils imagemagick fonts-dejavu-core
# Everything runs in a temporary home, data folder, settings and mail store.
# The tree's nodes are clicked where they are drawn: rows of 14 pixels from
# 46 pixels below the top of the window, with the DejaVu fonts.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-screenshots}" && cd "${2:-screenshots}" && pwd)
for tool in Xvfb openbox trayer xdotool xwininfo import; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (see the comment at the top)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    [ "$BASHPID" = "$$" ] || return 0 # the script's own shell only, never a subshell
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TARNIX_REGISTRY_DIR="$work/registry" MAILDIR="$work/Maildir"
export LC_ALL=C
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TARNIX_REGISTRY_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The one-time white list offer is not part of the pictures.
printf '[Software\\Vantor\\Filtrum]\nwhitelistbuilt=1\n' >"$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini"

bin="$build/bin"
printf 'From: Deals <deals@spam.example>\nSubject: Cheap pills\n\nBuy cheap pills now, best offer.\n' >"$work/spam.eml"
printf 'From: Anna <anna@friends.example>\nSubject: lunch\n\nSee you at noon by the river?\n' >"$work/good.eml"
"$bin/tarnix" learn spam "$work/spam.eml" >/dev/null
"$bin/tarnix" learn good "$work/good.eml" "$source_dir/tests/data/sample.eml" >/dev/null

display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
sleep 1
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge bottom --align right --widthtype pixel --width 120 --height 28 \
    --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1
"$bin/filtrum" 2>"$work/filtrum.err" &
pids+=($!)
sleep 2
"$bin/tarnix" store deliver "$source_dir/tests/data/sample.eml" >/dev/null
sleep 0.5

"$bin/tarnix" send settings
sleep 1
read -r left top < <(xwininfo -name "Vantor TARNIX - Settings" |
    awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
shoot_window() { # NAME: the settings window with its frame
    sleep 0.5
    import -window root -crop "524x452+$((left - 10))+$((top - 30))" "$out/$1.png"
}
click() { xdotool mousemove "$((left + $1))" "$((top + $2))" click 1; }
nodes=(Preferences General Message Addresses White-list Black-list Signitures Spam Not-spam About
       Statistics Developer)
for i in "${!nodes[@]}"; do
    click 78 $((46 + 14 * i))
    shoot_window "settings-$((i + 1))-${nodes[i]}"
done

# The Results page of the message just classified.
click 78 $((46 + 14 * 2))
click 311 135
shoot_window "settings-message-results"

# The add item dialog, from the white list page.
click 78 $((46 + 14 * 4))
click 434 153 # its Add button
sleep 0.7
import -window root "$work/screen.png"
read -r dleft dtop dwidth dheight < <(xwininfo -name "Vantor - Add item" |
    awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
         /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
import -window root -crop "$((dwidth + 20))x$((dheight + 40))+$((dleft - 10))+$((dtop - 30))" \
    "$out/add-item.png"
xdotool key Escape
sleep 0.3
xdotool mousemove "$((left + 450))" "$((top + 383))" click 1 # Ok hides the window

# The tray menu, opened with a left click on the icon at the right of the tray.
xdotool mousemove 1012 754 click 1
sleep 0.7
import -window root -crop 300x220+724+548 "$out/tray-menu.png"
xdotool key Escape

echo "screenshots in $out:"
ls "$out"
