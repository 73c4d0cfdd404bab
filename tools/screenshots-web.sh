#!/usr/bin/env bash
# Screenshots of the web windows (update offer, API preferences with and
# without its balloon, IP report) under a private Xvfb display.
#   tools/screenshots-web.sh [BUILD_DIR] [OUT_DIR]
# Needs: xvfb xauth x11-apps imagemagick xdotool fonts-dejavu-core.
set -euo pipefail
build=${1:-build}
out=${2:-screenshots}
program="$build/bin/tarnix-web-screens"
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
for tool in Xvfb import xdotool; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
mkdir -p "$out"

scratch=$(mktemp -d)
mkdir -m 0700 "$scratch/run"
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/run" TARNIX_REGISTRY_DIR="$scratch/registry" MAILDIR="$scratch/Maildir"
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

display=":$((100 + RANDOM % 800))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# shot NAME CAPTION [whole]: the window with that caption, or the whole screen.
shot() {
    local name=$1 caption=$2 whole=${3:-}
    "$program" "$name" &
    local pid=$!
    local id=""
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null | head -1 || true)
        [ -n "$id" ] && break
        sleep 0.1
    done
    sleep 1.5
    if [ -z "$id" ]; then
        echo "no window \"$caption\"" >&2
    elif [ -n "$whole" ]; then
        import -window root "$out/web-$name.png"
    else
        import -window "$id" "$out/web-$name.png"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

shot update "Vantor TARNIX - Update"
shot preferences "API preferences"
shot balloon "API preferences" whole
shot ipreport "IP cím kitíltás"
ls -1 "$out"/web-*.png
