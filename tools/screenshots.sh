#!/usr/bin/env bash
# Screenshots of the program's windows under a virtual X display: the
# settings window on every node of its tree, the Results page with a real
# message, the add item dialog, the tray menu, the web windows (API
# preferences with and without its balloon, the IP report, the update offer),
# the mail reader tarnix-mail with its Tarnix toolbar, and the working windows
# (teaching, folder scan, white list builder, message browser) idle, at work
# and finished. For looking at the windows while working on them; not part
# of the tests.
#
# usage: tools/screenshots.sh [BUILD_DIR] [OUT_DIR]   (default: build, screenshots)
# With CORPUS set to a folder of message files (../shared/corpus/ham, say),
# the folder scan and the message browser are also shown at work on them.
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
# The settings window's client area (the window manager may place it anew
# each time it shows).
settings_origin() {
    read -r left top < <(xwininfo -name "Vantor TARNIX - Settings" |
        awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
}
settings_origin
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
settings_origin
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
settings_origin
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
