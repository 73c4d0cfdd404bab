#!/usr/bin/env bash
# Benchmarks of the running program `filtrum`, each printed as "name value unit":
#   - delivery of a spam message into the Inbox until it is in "Spam (filtered)"
#     (median, 90th percentile and largest of 50);
#   - start until the end of the deferred initialisation with a table of
#     1,000,000 tokens (median of 5 starts);
#   - memory of the idle program with that table (VmRSS, VmHWM);
#   - CPU used while idle for 30 seconds.
#
# usage: tools/bench-program.sh [BUILD_DIR]   (default: build)
# Everything runs in a temporary home, data folder, settings and mail store,
# without a display.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
for program in filtrum tarnix bench-delivery bench-engine; do
    [ -x "$bin/$program" ] || { echo "bench-program: build $program first" >&2; exit 2; }
done

work=$(mktemp -d)
pid=
cleanup() {
    [ "$BASHPID" = "$$" ] || return 0 # the script's own shell only, never a subshell
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TARNIX_REGISTRY_DIR="$work/registry" MAILDIR="$work/Maildir"
export QT_QPA_PLATFORM=offscreen LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
data="$XDG_DATA_HOME/tarnix"
settings="$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Starts filtrum; with the start-up log on, it says when its deferred
# initialisation is done. The one-time white list offer, made due again
# before every start, is the last step of the start.
start_filtrum() {
    sed -i 's/^whitelistbuilt=.*/whitelistbuilt=0/' "$settings" 2>/dev/null || true
    QT_LOGGING_RULES="tarnix.startup.info=true" "$bin/filtrum" 2>"$work/filtrum.err" &
    pid=$!
}
wait_for() { # PATTERN FILE
    local deadline=$(( $(now_ms) + 60000 ))
    until grep -q "$1" "$2" 2>/dev/null; do
        [ "$(now_ms)" -lt "$deadline" ] || { echo "bench-program: filtrum did not get ready" >&2; cat "$work/filtrum.err" >&2; exit 1; }
        sleep 0.005
    done
}
stop_filtrum() { kill -TERM "$pid"; wait "$pid" || true; pid=; }

# --- delivery to "Spam (filtered)" ------------------------------------------
# The sender is on the black list: every copy is spam.
printf 'From: Deals <deals@spam.example>\nSubject: Cheap pills\n\nBuy cheap pills now.\n' >"$work/spam.eml"
"$bin/tarnix" learn spam "$work/spam.eml" >/dev/null
start_filtrum
wait_for "deferred initialisation done" "$work/filtrum.err"
wait_for "whitelistbuilt=1" "$settings"
"$bin/bench-delivery" "$MAILDIR" "$work/spam.eml" 50
stop_filtrum

# --- start with a table of a million tokens ----------------------------------
"$bin/bench-engine" --write-table 1000000 "$data/tokenlist.txt"
starts=()
for run in 1 2 3 4 5; do
    began=$(now_ms)
    start_filtrum
    wait_for "deferred initialisation done" "$work/filtrum.err"
    starts+=($(( $(now_ms) - began )))
    [ "$run" = 5 ] || stop_filtrum
done
grep -o 'done: [0-9]* tokens' "$work/filtrum.err" | sed 's/done: /table_tokens /'
echo "start_to_initialised_median $(printf '%s\n' "${starts[@]}" | median) ms"

# --- the idle program ---------------------------------------------------------
wait_for "whitelistbuilt=1" "$settings"
sleep 3
echo "idle_rss $(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' /proc/$pid/status) MiB"
echo "idle_peak_rss $(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' /proc/$pid/status) MiB"
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep 30
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle_cpu_30s $(awk -v t=$(( after - before )) -v hz="$hz" 'BEGIN { printf "%.2f", 1000 * t / hz }') ms"
stop_filtrum
