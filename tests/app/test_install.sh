#!/usr/bin/env bash
# The installed program, run from a temporary prefix with its own home,
# settings and mail store: it loads the store library installed beside it,
# puts the installed templates in its data folder, filters a spam message,
# and ends with status 0 on SIGTERM. The desktop's entries name it.
set -euo pipefail
build=$1
work=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ ! -f "$work/filtrum.err" ] || cat "$work/filtrum.err" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for file in bin/filtrum bin/tarnix lib/libstorvane.so share/tarnix/Resources/stats.htm \
            share/applications/filtrum.desktop etc/xdg/autostart/filtrum.desktop \
            share/systemd/user/filtrum.service share/icons/hicolor/48x48/apps/tarnix.png; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
grep -qx "ExecStart=$prefix/bin/filtrum" "$prefix/share/systemd/user/filtrum.service" ||
    fail "the unit does not start the installed program"
grep -qx "Exec=$prefix/bin/filtrum" "$prefix/share/applications/filtrum.desktop" ||
    fail "the menu entry does not start the installed program"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TARNIX_REGISTRY_DIR="$work/registry" MAILDIR="$work/Maildir"
export QT_QPA_PLATFORM=offscreen LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'From: Deals <deals@spam.example>\nSubject: pills\n\nBuy now.\n' >"$work/spam.eml"
"$prefix/bin/tarnix" learn spam "$work/spam.eml" >/dev/null

"$prefix/bin/filtrum" 2>"$work/filtrum.err" &
pid=$!
for _ in $(seq 200); do
    grep -q '^whitelistbuilt=1' "$TARNIX_REGISTRY_DIR/HKEY_CURRENT_USER.ini" 2>/dev/null && break
    sleep 0.1
done
grep -q "^$prefix/lib/libstorvane.so\$" <(awk '{ print $6 }' "/proc/$pid/maps") ||
    fail "the installed store library is not the one loaded"
cmp -s "$prefix/share/tarnix/Resources/stats.htm" "$XDG_DATA_HOME/tarnix/Resources/stats.htm" ||
    fail "the installed templates are not in the data folder"
cp "$work/spam.eml" "$MAILDIR/tmp/spam" && mv "$MAILDIR/tmp/spam" "$MAILDIR/new/spam"
for _ in $(seq 100); do
    [ -z "$(ls "$MAILDIR/.Spam (filtered)/new")" ] || break
    sleep 0.1
done
[ -n "$(ls "$MAILDIR/.Spam (filtered)/new")" ] || fail "the spam was not filtered"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "filtrum ended with status $status"
echo "the installed program ran from $prefix"
