#!/usr/bin/env bash
# Benchmarks of the working windows, each printed as "name value unit":
#   - teaching the corpus (ham/ as the good folder, spam/ as the spam folder,
#     copied into two Maildir folders of a temporary store) through the
#     teaching window in the program, beside `tarnix teach` on the same two
#     folders: the medians of RUNS runs (default 3), their ratio, the longest
#     gap between the ticks of a 10 ms timer on the GUI thread meanwhile, and
#     whether both wrote the same knowledge files byte for byte;
#   - the folder scan of a folder holding the whole corpus, with knowledge
#     taught from every other message of it: messages per second and the
#     same gap figure (medians of RUNS runs; each run on a fresh copy).
#
# usage: tools/bench-windows.sh [BUILD_DIR] [CORPUS_DIR]
#        (defaults: build, ../shared/corpus)
# Everything runs in a temporary home, data folder, settings and mail store,
# without a display (the offscreen platform). Figures taken while other work
# runs on the machine are noisy: compare medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
corpus=${2:-../shared/corpus}
runs=${RUNS:-3}
[ -d "$corpus/ham" ] && [ -d "$corpus/spam" ] ||
    { echo "bench-windows: no corpus at $corpus (needs ham/ and spam/)" >&2; exit 1; }
corpus=$(cd "$corpus" && pwd)
bin="$build/bin"
for program in bench-windows tarnix; do
    [ -x "$bin/$program" ] || { echo "bench-windows: build $program first" >&2; exit 2; }
done

work=$(mktemp -d)
cleanup() {
    [ "$BASHPID" = "$$" ] || return 0 # the script's own shell only, never a subshell
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TARNIX_REGISTRY_DIR="$work/registry" MAILDIR="$work/Maildir"
export QT_QPA_PLATFORM=offscreen LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TARNIX_REGISTRY_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The one-time white list offer would walk the sent items meanwhile.
printf '[Software\\Vantor\\Filtrum]\nwhitelistbuilt=1\n' >"$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
figure() { awk -v name="$1" '$1 == name { print $2 }' "$2"; } # NAME FILE

# A fresh store with the files of the given folders in one store folder
# each, in name order (the order of arrival).
# Usage: make_store NAME FILES-FOLDER [NAME FILES-FOLDER]...
make_store() {
    rm -rf "$MAILDIR"
    mkdir -p "$MAILDIR"/{cur,new,tmp}
    while [ $# -gt 0 ]; do
        local dir="$MAILDIR/.$1"
        mkdir -p "$dir"/{cur,new,tmp}
        find "$2" -maxdepth 1 -type f | sort | xargs cp -t "$dir/new/"
        shift 2
    done
}
# A fresh knowledge folder with the page templates the settings window reads.
fresh_knowledge() {
    rm -rf "$1" && mkdir -p "$1" && cp -r Resources "$1/"
}

find "$corpus/ham" -maxdepth 1 -type f | sort >"$work/ham.list"
find "$corpus/spam" -maxdepth 1 -type f | sort >"$work/spam.list"
awk 'NR % 2 == 1' "$work/ham.list" >"$work/ham.odd"
awk 'NR % 2 == 1' "$work/spam.list" >"$work/spam.odd"
# The whole corpus in one folder: the two classes share file names, so each
# copy is named after its class too (00001-ham.eml, 00001-spam.eml, ...).
mkdir -p "$work/all"
for class in ham spam; do
    while read -r file; do
        base=$(basename "$file")
        cp "$file" "$work/all/${base%.*}-$class.${base##*.}"
    done <"$work/$class.list"
done

# --- teaching ------------------------------------------------------------------
make_store Good "$corpus/ham" Junk "$corpus/spam"
front=() window=() gaps=()
for run in $(seq "$runs"); do
    fresh_knowledge "$work/front"
    began=$(now_ms)
    "$bin/tarnix" -C "$work/front" teach "$MAILDIR/.Good" "$MAILDIR/.Junk" 2>/dev/null
    front+=($(( $(now_ms) - began )))

    fresh_knowledge "$work/window"
    (cd "$work/window" && "$bin/bench-windows" teach Good Junk >"$work/teach.out" 2>"$work/teach.err") ||
        { cat "$work/teach.err" >&2; exit 1; }
    seconds=$(figure teach_seconds "$work/teach.out")
    saving=$(figure teach_save_seconds "$work/teach.out")
    window+=($(awk -v a="$seconds" -v b="$saving" 'BEGIN { printf "%d", (a + b) * 1000 }'))
    gaps+=($(figure teach_longest_gui_gap "$work/teach.out"))
done
same=yes
for file in spamsig.txt notspamsig.txt tokenlist.txt tokenlist.txt.lst.txt blacklist.txt whitelist.txt; do
    cmp -s "$work/front/$file" "$work/window/$file" || same=no
done
front_median=$(printf '%s\n' "${front[@]}" | median)
window_median=$(printf '%s\n' "${window[@]}" | median)
echo "teach_messages $(figure teach_messages "$work/teach.out")"
echo "teach_tarnix_median $front_median ms"
echo "teach_window_median $window_median ms"
echo "teach_window_to_tarnix $(awk -v w="$window_median" -v f="$front_median" 'BEGIN { printf "%.2f", w / f }')"
echo "teach_longest_gui_gap_median $(printf '%s\n' "${gaps[@]}" | median) ms"
echo "teach_longest_gui_gap_max $(printf '%s\n' "${gaps[@]}" | sort -n | tail -1) ms"
echo "teach_knowledge_identical $same"

# --- folder scan ---------------------------------------------------------------
fresh_knowledge "$work/scan"
"$bin/tarnix" -C "$work/scan" learn good $(cat "$work/ham.odd") >/dev/null 2>&1
"$bin/tarnix" -C "$work/scan" learn spam $(cat "$work/spam.odd") >/dev/null 2>&1
rates=() gaps=()
for run in $(seq "$runs"); do
    make_store Scan "$work/all"
    (cd "$work/scan" && "$bin/bench-windows" scan Scan >"$work/scan.out" 2>"$work/scan.err") ||
        { cat "$work/scan.err" >&2; exit 1; }
    rates+=($(figure scan_rate "$work/scan.out"))
    gaps+=($(figure scan_longest_gui_gap "$work/scan.out"))
done
echo "scan_messages $(figure scan_messages "$work/scan.out")"
echo "scan_spam_found $(figure scan_spam_found "$work/scan.out")"
echo "scan_rate_median $(printf '%s\n' "${rates[@]}" | median) messages/s"
echo "scan_longest_gui_gap_median $(printf '%s\n' "${gaps[@]}" | median) ms"
echo "scan_longest_gui_gap_max $(printf '%s\n' "${gaps[@]}" | sort -n | tail -1) ms"
