#!/usr/bin/env bash
# Remakes the program's pictures from the drawings below and app/icons/tarnix.svg:
#   app/res/      the pictures of the information pages (header, check marks,
#                 colour pixels) and the tray menu images, built into the program
#   app/icons/    the program icon as installable hicolor PNGs
# Needs rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick). The results
# are committed; run this only after changing a drawing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
res="$root/app/res"
icons="$root/app/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$res"

# Every output is written with -strip (no time stamps or comments), so a remake
# of an unchanged drawing gives the same bytes.

# --- the program icon ------------------------------------------------------
# Large sizes from the scalable drawing; 16 and 22 from a drawing on the pixel
# grid, so the tray shows a crisp letter rather than a blur.
cat >"$work/icon-small.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <defs>
    <linearGradient id="s" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3f86e8"/>
      <stop offset="1" stop-color="#1a4a96"/>
    </linearGradient>
  </defs>
  <path d="M8 0.5 L15.5 2.8 V7.5 C15.5 11.6 12.4 14.2 8 15.6 C3.6 14.2 0.5 11.6 0.5 7.5 V2.8 Z"
        fill="url(#s)" stroke="#12336a" stroke-width="1"/>
  <rect x="3" y="5" width="10" height="7" fill="#ffffff" shape-rendering="crispEdges"/>
  <path d="M3 5 H4 V6 H5 V7 H6 V8 H7 V9 H9 V8 H10 V7 H11 V6 H12 V5 H13 V6 H12 V7 H11 V8 H10 V9
           H9 V10 H7 V9 H6 V8 H5 V7 H4 V6 H3 Z" fill="#1a4a96" shape-rendering="crispEdges"/>
</svg>
EOF
cat >"$work/icon-22.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">
  <defs>
    <linearGradient id="s" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3f86e8"/>
      <stop offset="1" stop-color="#1a4a96"/>
    </linearGradient>
  </defs>
  <path d="M11 0.5 L20.5 3.5 V10 C20.5 15.5 16.5 19.3 11 21.5 C5.5 19.3 1.5 15.5 1.5 10 V3.5 Z"
        fill="url(#s)" stroke="#12336a" stroke-width="1"/>
  <rect x="5" y="7" width="12" height="9" fill="#ffffff" shape-rendering="crispEdges"/>
  <path d="M5 7 H6 V8 H7 V9 H8 V10 H9 V11 H10 V12 H12 V11 H13 V10 H14 V9 H15 V8 H16 V7 H17
           V8 H16 V9 H15 V10 H14 V11 H13 V12 H12 V13 H10 V12 H9 V11 H8 V10 H7 V9 H6 V8 H5 Z"
        fill="#1a4a96" shape-rendering="crispEdges"/>
</svg>
EOF
for size in 16 22 32 48 64 128 256; do
  dir="$icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  case $size in
    16) rsvg-convert "$work/icon-small.svg" -o "$work/icon.png" ;;
    22) rsvg-convert "$work/icon-22.svg" -o "$work/icon.png" ;;
    *) rsvg-convert -w "$size" -h "$size" "$icons/tarnix.svg" -o "$work/icon.png" ;;
  esac
  convert "$work/icon.png" -strip "PNG32:$dir/tarnix.png"
done

# --- tray menu images, 16 x 16 on the pixel grid ------------------------------
cat >"$work/folderscan.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <path d="M0.5 3.5 H5.5 L7 5 H13.5 V13.5 H0.5 Z" fill="#f2c14e" stroke="#a87812"
        shape-rendering="crispEdges"/>
  <path d="M1 6.5 H13" stroke="#fbe3a1" shape-rendering="crispEdges"/>
  <circle cx="10" cy="9.5" r="3.2" fill="#dff0ff" fill-opacity="0.9" stroke="#2b3a4f" stroke-width="1.4"/>
  <path d="M12.3 11.8 L15 14.5" stroke="#2b3a4f" stroke-width="2.2" stroke-linecap="round"/>
</svg>
EOF
cat >"$work/settings.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <g transform="translate(8 8)" fill="#5d6b7e" stroke="#37414f" stroke-width="0.8">
    <path d="M-1.3 -7.3 H1.3 L1.6 -5.2 A5.3 5.3 0 0 1 3 -4.6 L4.7 -5.9 L5.9 -4.7 L4.6 -3
             A5.3 5.3 0 0 1 5.2 -1.6 L7.3 -1.3 V1.3 L5.2 1.6 A5.3 5.3 0 0 1 4.6 3 L5.9 4.7
             L4.7 5.9 L3 4.6 A5.3 5.3 0 0 1 1.6 5.2 L1.3 7.3 H-1.3 L-1.6 5.2 A5.3 5.3 0 0 1 -3 4.6
             L-4.7 5.9 L-5.9 4.7 L-4.6 3 A5.3 5.3 0 0 1 -5.2 1.6 L-7.3 1.3 V-1.3 L-5.2 -1.6
             A5.3 5.3 0 0 1 -4.6 -3 L-5.9 -4.7 L-4.7 -5.9 L-3 -4.6 A5.3 5.3 0 0 1 -1.6 -5.2 Z"/>
    <circle r="2.2" fill="#ffffff"/>
  </g>
</svg>
EOF
cat >"$work/teaching.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <path d="M3.5 7.5 V11.5 C3.5 13 12.5 13 12.5 11.5 V7.5" fill="#2a3f66" stroke="#16233b"/>
  <path d="M8 2 L15.5 5.5 L8 9 L0.5 5.5 Z" fill="#3a5a94" stroke="#16233b" stroke-linejoin="round"/>
  <path d="M8 5.5 L13.5 7 V11.5" fill="none" stroke="#e0a526" stroke-width="1"/>
  <rect x="12.8" y="11" width="1.6" height="3" fill="#e0a526"/>
</svg>
EOF
for name in folderscan settings teaching; do
  rsvg-convert "$work/$name.svg" -o "$work/$name.png"
  convert "$work/$name.png" -strip "PNG32:$res/$name.png"
done

# --- pictures of the information pages ---------------------------------------
# Header: the mark, the name and a line of what it does, on white.
cat >"$work/header.svg" <<'EOF'
<svg xmlns="http://www.w3.org/2000/svg" width="310" height="54" viewBox="0 0 310 54">
  <defs>
    <linearGradient id="rule" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#1a4a96"/>
      <stop offset="0.6" stop-color="#3f86e8"/>
      <stop offset="1" stop-color="#ffffff"/>
    </linearGradient>
  </defs>
  <rect width="310" height="54" fill="#ffffff"/>
  <g transform="translate(10 5) scale(0.66)">
    ICON
  </g>
  <text x="60" y="30" font-family="DejaVu Sans" font-weight="bold" font-size="25"
        letter-spacing="3" fill="#163b78">TARNIX</text>
  <text x="61" y="44" font-family="DejaVu Sans" font-size="10.5" fill="#5b6b82">spam filter for your desktop mail</text>
  <rect x="0" y="51" width="310" height="3" fill="url(#rule)"/>
</svg>
EOF
# The mark itself, taken from the scalable icon (its drawing without the svg
# element), with its gradient renamed so the two cannot clash.
mark=$(sed -n '/<defs>/,/<\/svg>/p' "$icons/tarnix.svg" | sed '$d')
mark=${mark//\#shield/#hshield}
mark=${mark//id=\"shield\"/id=\"hshield\"}
header=$(cat "$work/header.svg")
printf '%s\n' "${header/ICON/$mark}" >"$work/header.svg"
rsvg-convert "$work/header.svg" -o "$work/header.png"
convert "$work/header.png" -background white -alpha remove -alpha off -strip \
   -sampling-factor 1x1 -quality 95 "$res/FEJLEC_JPG.jpg"

# Check marks, 13 x 13, drawn like a check box.
box='<rect x="0.5" y="0.5" width="12" height="12" fill="#ffffff" stroke="#6d7c92"/>
     <rect x="1.5" y="1.5" width="10" height="10" fill="none" stroke="#e6ebf2"/>'
cat >"$work/checked.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="13" height="13" viewBox="0 0 13 13">
  $box
  <path d="M3 6.5 L5.4 9 L10 3.8" fill="none" stroke="#1f7a36" stroke-width="2"
        stroke-linecap="square" stroke-linejoin="miter"/>
</svg>
EOF
cat >"$work/notchecked.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="13" height="13" viewBox="0 0 13 13">
  $box
</svg>
EOF
for name in checked notchecked; do
  upper=$(echo "$name" | tr a-z A-Z)
  rsvg-convert "$work/$name.svg" -o "$work/$name.png"
  convert "$work/$name.png" -background white -alpha remove -alpha off -strip "GIF:$res/${upper}_GIF.gif"
done

# One pixel in each of the four colours, for bars and keys in the templates.
convert -size 1x1 xc:'#2f6fd6' -strip "GIF:$res/SMALLBLUE_GIF.gif"
convert -size 1x1 xc:'#2e9e4f' -strip "GIF:$res/SMALLGREEN_GIF.gif"
convert -size 1x1 xc:'#f0901e' -strip "GIF:$res/SMALLORANGE_GIF.gif"
convert -size 1x1 xc:'#d63b3b' -strip "GIF:$res/SMALLRED_GIF.gif"

echo "pictures made in $res and $icons/hicolor"
