#!/usr/bin/env bash
# Screenshots of the program's windows under a virtual X display: the
# settings window on every node of its tree, the Results page with a real
# message, the add item dialog, the tray menu, and the working windows
# (teaching, folder scan, white list builder, message browser) idle, at work
# and finished. For looking at the windows while working on them; not part
# of the tests.
#
# usage: tools/screenshots.sh [BUILD_DIR] [OUT_DIR]   (default: build, screenshots)
# With CORPUS set to a folder of message files (../shared/corpus/ham, say),
# the folder scan and the message browser are also shown at work on them.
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

# --- the working windows ----------------------------------------------------
# Their folders: mail to teach (with one message the engine cannot read, whose
# box shows the teaching at work), a folder to scan, sent mail, a folder to browse.
message() { # FILE FROM TO SUBJECT BODY
    printf 'From: %s\nTo: %s\nSubject: %s\nDate: Mon, 4 Mar 2024 09:%02d:00 +0100\n\n%s\n' \
        "$2" "$3" "$4" "$((RANDOM % 60))" "$5" >"$1"
}
deliver() { "$bin/tarnix" store deliver "$1" "$2" >/dev/null; } # FILE FOLDER
for folder in Good Junk Scanned Box; do "$bin/tarnix" store mkdir "$folder" >/dev/null; done
for i in 1 2 3; do
    message "$work/g$i.eml" "Anna <anna@friends.example>" "me@home.example" "Walk $i" "Shall we walk by the river on day $i?"
    message "$work/s$i.eml" "Deals <deals@spam.example>" "me@home.example" "Offer $i" "Cheap pills, offer $i, buy now."
    deliver "$work/g$i.eml" Good
    deliver "$work/s$i.eml" Junk
    deliver "$work/g$i.eml" Scanned
    deliver "$work/s$i.eml" Scanned
done
printf 'From: x@y.example\nSubject: broken\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhello\n--b\nContent-Type: text/plain\n\nbegin 644 bad.bin\n#86)c\nend\n--b--\n' >"$work/broken.eml"
deliver "$work/broken.eml" Good
for who in "Carol <carol@work.example>" "Dave <dave@club.example>; Erin <erin@club.example>"; do
    message "$work/sent.eml" "Me <me@home.example>" "$who" "Hello" "Hello there."
    deliver "$work/sent.eml" "Sent Items"
done
deliver "$work/good.eml" Box
deliver "$work/spam.eml" Box
deliver "$source_dir/tests/data/sample.eml" Box
if [ -n "${CORPUS:-}" ] && [ -d "$CORPUS" ]; then
    mkdir -p "$MAILDIR/.Big"/{cur,new,tmp}
    find "$CORPUS" -maxdepth 1 -type f | sort | xargs cp -t "$MAILDIR/.Big/new/"
fi

visible() { xdotool search --onlyvisible --name "$1" | head -1; } # CAPTION (a pattern)
shoot_id() { # NAME WINDOW-ID [EXTRA-RIGHT EXTRA-BOTTOM]: with its frame, and room for a balloon
    sleep "${DELAY:-0.7}"
    read -r x y w h < <(xwininfo -id "$2" |
        awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
             /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
    import -window root -crop "$((w + 20 + ${3:-0}))x$((h + 40 + ${4:-0}))+$((x - 10))+$((y - 30))" \
        "$out/$1.png"
}
retype() { xdotool key ctrl+a; xdotool type --delay 20 "$1"; } # TEXT: into the focused box
click_in() { # WINDOW-ID X Y: a click at a point of the window's client area
    read -r cx cy < <(xwininfo -id "$1" |
        awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
    xdotool mousemove "$((cx + $2))" "$((cy + $3))" click 1
}

# Teaching: idle, the two folders chosen, at work (the box of the broken
# message), finished with its balloon.
"$bin/tarnix" send teach
sleep 1
teach=$(visible '^Vantor TARNIX$')
shoot_id teach-1-idle "$teach"
retype Good
xdotool key Tab
retype Junk
shoot_id teach-2-chosen "$teach"
xdotool key Tab space # Start
sleep 1.5
import -window root "$out/teach-3-running.png"
xdotool key Return # the box
sleep 1.5
shoot_id teach-4-finished "$teach" 330 120
xdotool key Escape

# Folder scan: idle, at work on the corpus (when given), finished.
"$bin/tarnix" send scan
sleep 1
scan=$(visible '^Vantor TARNIX$')
shoot_id scan-1-idle "$scan"
if [ -d "$MAILDIR/.Big" ]; then
    retype Big
    xdotool key alt+s
    DELAY=0.2 shoot_id scan-2-running "$scan"
    for _ in $(seq 60); do [ "$(visible '^Vantor TARNIX$')" ] || break; sleep 0.5; done
    "$bin/tarnix" send scan
    sleep 1
fi
retype Scanned
xdotool key alt+s
sleep 1.5
shoot_id scan-3-finished "$scan" 330 140
xdotool key Escape

# White list builder, from the settings window's white list page.
"$bin/tarnix" send settings
sleep 1
click 78 $((46 + 14 * 4))
click 437 87 # Build white list
sleep 1
builder=$(visible '^Vantor TARNIX$')
shoot_id whitelist-1-idle "$builder"
xdotool key alt+s
sleep 1.5
shoot_id whitelist-2-finished "$builder" 330 120
xdotool key Escape

# Message browser, from the settings window's message page: idle, a folder
# listed with its balloon, the corpus at work (when given), and the analysis
# of a listed message on the settings window.
click 78 $((46 + 14 * 2))
click 411 94 # Browse for message ...
sleep 1
browser=$(visible 'Message Browser$')
shoot_id browser-1-idle "$browser"
# Open and Ok share their access key: Open is clicked.
retype Box
click_in "$browser" 587 90 # Open
sleep 1.5
shoot_id browser-2-listed "$browser" 240 60
if [ -d "$MAILDIR/.Big" ]; then
    click_in "$browser" 300 90
    retype Big
    click_in "$browser" 587 90
    DELAY=0.3 shoot_id browser-3-loading "$browser"
    sleep 8
    click_in "$browser" 300 90
    retype Box
    click_in "$browser" 587 90
    sleep 1.5
fi
click_in "$browser" 60 136 # the first row
xdotool key alt+a # Analyze
sleep 1.5
shoot_window "browser-4-analysed"

echo "screenshots in $out:"
ls "$out"
