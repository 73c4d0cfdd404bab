#!/usr/bin/env bash
# Renders the information pages to PNGs under Xvfb (see render-pages.cpp).
#   tools/render-pages.sh BUILD_DIR OUT_DIR [--size WxH]...
# Needs xvfb and xauth. Runs with a throwaway home and settings, so nothing of
# the user's is read or written.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR [--size WxH]..." >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target render-pages >/dev/null

scratch=$(mktemp -d)
mkdir -m 0700 "$scratch/run"
display=$((100 + RANDOM % 800))
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

env -i PATH="$PATH" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" XDG_DATA_HOME="$scratch/.local/share" \
  XDG_RUNTIME_DIR="$scratch/run" TARNIX_REGISTRY_DIR="$scratch/registry" MAILDIR="$scratch/Maildir" \
  "$build/bin/render-pages" --root "$root" --out "$out" "$@"
