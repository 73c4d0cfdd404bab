#!/usr/bin/env bash
# Screenshots of the program's windows under a virtual X display: the
# settings window on every node of its tree, the Results page with a real
# message, the add item dialog, the tray menu, the web windows (API
# preferences with and without its balloon, the IP report, the update offer)
# and the mail reader tarnix-mail with its Tarnix toolbar. For looking at the
# windows while working on them; not part of the tests.
#
# usage: tools/screenshots.sh [BUILD_DIR] [OUT_DIR]   (default: build, screenshots)
#
# Needs Xvfb, a window manager (openbox), a tray (trayer), xdotool, xwininfo,
# xclip and ImageMagick's import:
#   apt-get install -y --no-install-recommends xvfb xauth openbox trayer \
#       xdotool x11-utils xclip imagemagick fonts-dejavu-core
# Everything runs in a temporary home, data folder, settings and mail store.
# The tree's nodes are clicked where they are drawn: rows of 14 pixels from
# 46 pixels below the top of the window, with the DejaVu fonts.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-screenshots}" && cd "${2:-screenshots}" && pwd)
for tool in Xvfb openbox trayer xdotool xwininfo xclip import; do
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
# The one-time white list offer is not part of the pictures; the API button is
# enabled, so the reader's toolbar shows all six buttons.
printf '[Software\\Vantor\\Filtrum]\nwhitelistbuilt=1\ncbEnableAPI=1\nbuttons=6\nbutton7Caption=Vantor\n' \
    >"$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini"

bin="$build/bin"
printf 'From: Deals <deals@spam.example>\nSubject: Cheap pills\n\nBuy cheap pills now, best offer.\n' >"$work/spam.eml"
printf 'From: Anna <anna@friends.example>\nSubject: lunch\n\nSee you at noon by the river?\n' >"$work/good.eml"
"$bin/tarnix" learn spam "$work/spam.eml" >/dev/null
"$bin/tarnix" learn good "$work/good.eml" "$source_dir/tests/data/sample.eml" >/dev/null
# Mail for the reader, there before the program watches the Inbox.
"$bin/tarnix" store deliver "$source_dir/tests/data/reader/1-plain.eml" >/dev/null
"$bin/tarnix" store deliver "$source_dir/tests/data/reader/2-html.eml" >/dev/null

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
sleep 0.3

# geometry CAPTION: "left top width height" of the window's client area.
geometry() {
    xwininfo -name "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                               /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
# shoot_named CAPTION NAME: that window with its frame, once it shows.
shoot_named() {
    for _ in $(seq 50); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 && break
        sleep 0.1
    done
    sleep 0.7
    local wl wt ww wh
    read -r wl wt ww wh < <(geometry "$1")
    import -window root -crop "$((ww + 20))x$((wh + 40))+$((wl - 10))+$((wt - 30))" "$out/$2.png"
}

# The API preferences, from the settings window's Edit menu; then with the
# balloon its check box shows when it takes the focus.
"$bin/tarnix" send settings
sleep 1
xdotool key alt+e
sleep 0.5
xdotool key a
shoot_named "API preferences" web-preferences
read -r pleft ptop _ _ < <(geometry "API preferences")
xdotool mousemove "$((pleft + 30))" "$((ptop + 222))" click 1 click 1 # focused, as checked as before
sleep 0.7
import -window root "$out/web-preferences-balloon.png"
xdotool mousemove "$((pleft + 445))" "$((ptop + 223))" click 1 # Cancel
sleep 0.3
# The balloon outlives the window; a click puts it away (not while the modal
# window is open, which takes every click).
xdotool mousemove "$((pleft + 468))" "$((ptop + 280))" click 1
sleep 0.3
xdotool mousemove "$((left + 450))" "$((top + 383))" click 1 # Ok hides the settings window

# The IP report, offered for the header text on the clipboard.
printf 'Received: from mail.sender.example (mail.sender.example [203.0.113.7])\r\n\tby mx.example.org with ESMTP id 4F2A1\r\nFrom: Deals <deals@spam.example>\r\n' |
    xclip -selection clipboard -i
"$bin/tarnix" send ip
shoot_named "IP cím kitíltás" web-ipreport
read -r ileft itop _ _ < <(geometry "IP cím kitíltás")
xdotool mousemove "$((ileft + 418))" "$((itop + 171))" click 1 # Mégse

# The update offer: the program asks five minutes into a run at the soonest,
# so a helper shows the window with a sample address.
"$bin/tarnix-web-screens" update 2>>"$work/web-screens.err" &
pids+=($!)
shoot_named "Vantor TARNIX - Update" web-update
kill "${pids[-1]}" 2>/dev/null || true

# The mail reader with its Tarnix toolbar, a message selected.
"$bin/tarnix-mail" 2>"$work/tarnix-mail.err" &
pids+=($!)
shoot_named "Inbox - Tarnix Mail" reader-empty-preview
read -r rleft rtop _ _ < <(geometry "Inbox - Tarnix Mail")
xdotool mousemove "$((rleft + 500))" "$((rtop + 100))" click 1
sleep 0.5
shoot_named "Inbox - Tarnix Mail" reader

echo "screenshots in $out:"
ls "$out"
