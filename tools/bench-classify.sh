#!/usr/bin/env bash
# One process per message, as a mail delivery agent runs a filter for every
# arriving message: the CPU time (user + system) of `tarnix classify FILE`
# beside that of `bogofilter -I FILE` on the same messages, each filter with
# its own knowledge taught from the same messages.
#
#   tools/bench-classify.sh [BUILD_DIR] [CORPUS_DIR]
#
# BUILD_DIR defaults to build, CORPUS_DIR to ../shared/corpus (ham/ and
# spam/, one message per file). The odd-numbered files of each class are
# taught (tarnix learn good / spam; bogofilter -n / -s -B), and MESSAGES
# (default 40) of the even-numbered ones, spread over both classes, are
# classified one process at a time: hyperfine runs each command RUNS times
# (default 20, after 3 warm-up runs) and gives its mean user and system
# time; the figure is the median over the messages. Twice: without the
# program, and with `filtrum` running on the same knowledge (tarnix then has
# the program judge the message; the program's own CPU time per request,
# from /proc, is shown beside). Everything runs on one core, in a temporary
# home, data folder, runtime folder and settings, without a display.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
corpus=${2:-$here/../../shared/corpus}
messages=${MESSAGES:-40}
runs=${RUNS:-20}

[ -d "$corpus/ham" ] && [ -d "$corpus/spam" ] ||
    { echo "bench-classify.sh: no corpus at $corpus (needs ham/ and spam/)" >&2; exit 1; }
corpus=$(cd "$corpus" && pwd)
missing=()
for tool in bogofilter hyperfine; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake --build "$build" --target tarnix filtrum storvane -j2 >/dev/null
tarnix="$build/bin/tarnix"

work=$(mktemp -d)
pid=
cleanup() {
    [ "$BASHPID" = "$$" ] || return 0 # the script's own shell only
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TARNIX_REGISTRY_DIR="$work/registry" MAILDIR="$work/Maildir"
export QT_QPA_PLATFORM=offscreen LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

for class in ham spam; do
    find "$corpus/$class" -maxdepth 1 -type f | sort >"$work/$class.all"
    awk 'NR % 2 == 1' "$work/$class.all" >"$work/$class.train"
    awk 'NR % 2 == 0' "$work/$class.all" >"$work/$class.test"
done
# The messages classified: evenly spread over both classes' test halves.
cat "$work/ham.test" "$work/spam.test" >"$work/test"
awk -v n="$messages" -v total="$(wc -l <"$work/test")" \
    'NR % int(total / n) == 1 && taken < n { print; taken++ }' "$work/test" >"$work/sample"

# The knowledge: tarnix's in the program's data folder, bogofilter's beside it.
xargs -a "$work/ham.train" "$tarnix" learn good
xargs -a "$work/spam.train" "$tarnix" learn spam
mkdir "$work/bogofilter"
xargs -a "$work/ham.train" bogofilter -d "$work/bogofilter" -n -B
xargs -a "$work/spam.train" bogofilter -d "$work/bogofilter" -s -B
# The token index is made by the first classification: once, beforehand.
"$tarnix" classify "$(head -1 "$work/sample")" >/dev/null || true

# cpu NAME COMMAND...: the mean user + system seconds of one run, per message.
cpu() {
    local name=$1
    shift
    local n=0
    while read -r message; do
        n=$((n + 1))
        "${pin[@]}" hyperfine -N -i --style none --warmup 3 --runs "$runs" \
            --export-json "$work/run.json" "$* $message" >/dev/null 2>&1
        python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["user"] + r["system"])' "$work/run.json" >>"$work/cpu-$name"
    done <"$work/sample"
}
median_ms() { sort -g "$work/cpu-$1" | awk '{ v[NR] = $1 } END { printf "%.3f", 1000 * v[int((NR + 1) / 2)] }'; }

cpu tarnix-alone "$tarnix" classify
cpu bogofilter bogofilter -d "$work/bogofilter" -I

# With the program running on the same knowledge.
settings="$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini"
"$build/bin/filtrum" 2>"$work/filtrum.err" &
pid=$!
for _ in $(seq 300); do
    grep -q '^whitelistbuilt=1' "$settings" 2>/dev/null && break
    sleep 0.1
done
grep -q '^whitelistbuilt=1' "$settings" || { echo "filtrum did not start" >&2; exit 1; }
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
cpu tarnix-program "$tarnix" classify
after=$(ticks)
requests=$((messages * (runs + 3)))
hz=$(getconf CLK_TCK)

echo "one process per message: $messages messages, $runs runs each (hyperfine), one core"
echo "median over the messages of the mean CPU time (user + system) of one process:"
printf '  %-34s %8s ms\n' "tarnix classify FILE, alone" "$(median_ms tarnix-alone)"
printf '  %-34s %8s ms\n' "tarnix classify FILE, filtrum runs" "$(median_ms tarnix-program)"
printf '  %-34s %8s ms\n' "bogofilter -I FILE" "$(median_ms bogofilter)"
awk -v a="$(median_ms tarnix-alone)" -v p="$(median_ms tarnix-program)" \
    -v b="$(median_ms bogofilter)" 'BEGIN {
    printf "tarnix / bogofilter: alone %.2f, with the program %.2f\n", a / b, p / b
}'
awk -v t="$((after - before))" -v n="$requests" -v hz="$hz" 'BEGIN {
    printf "filtrum CPU time per request while it answered them: %.3f ms\n", 1000 * t / hz / n
}'
