#!/usr/bin/env bash
# The README's recipes for procmail and maildrop, taken from the README as
# they stand and run by the real programs: each delivers a spam message into
# the Maildir folder .Spam and good mail into the Inbox, with the status
# header added, and a message that could not be judged (the knowledge cannot
# be read) into the Inbox as it came.
#
#   test_delivery_recipes.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The fenced block after the marker "<!-- recipe: NAME -->".
recipe() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        found && inside { print }' "$source/README.md"
}

home="$work/home"
knowledge="$home/.local/share/tarnix"
spam="$work/spam.eml"
good="$work/good.eml"
cp "$source/tests/data/engine/analyze-bayes.eml" "$spam"
printf 'From: Friend@Good.Example\nSubject: lunch\n\nsee you at noon\n' >"$good"

# The message files in a Maildir folder.
messages() { find "$1/new" "$1/cur" -type f 2>/dev/null | sort; }

# deliver AGENT RCFILE MESSAGE: as the mail system runs the agent for the
# user. Both agents take HOME and PATH from the password file: procmail is
# given them on its command line; for maildrop, the recipe's $HOME and
# tarnix are written out.
deliver() {
    local agent=$1 rc=$2 message=$3
    case $agent in
    procmail)
        env -i LC_ALL=C procmail -m HOME="$home" PATH="$build/bin:/usr/bin:/bin" "$rc" \
            <"$message" ;;
    maildrop) env -i HOME="$home" LC_ALL=C maildrop "$rc" <"$message" ;;
    esac
}

for agent in procmail maildrop; do
    rm -rf "$home"
    mkdir -p "$home/Maildir"/{cur,new,tmp} "$home/Maildir/.Spam"/{cur,new,tmp} "$knowledge"
    cp "$source/tests/data/engine/knowledge/"* "$knowledge/"
    rc="$work/$agent.rc"
    if [ "$agent" = maildrop ]; then
        recipe "$agent" | sed -e "s|\$HOME|$home|g" \
            -e "s|tarnix classify|$build/bin/tarnix -C $knowledge classify|" >"$rc"
    else
        recipe "$agent" >"$rc"
    fi
    [ -s "$rc" ] || fail "no $agent recipe in the README"
    chmod 600 "$rc"

    deliver "$agent" "$rc" "$spam" 2>"$work/err" || fail "$agent: $(cat "$work/err")"
    deliver "$agent" "$rc" "$good" 2>"$work/err" || fail "$agent: $(cat "$work/err")"
    [ "$(messages "$home/Maildir/.Spam" | wc -l)" = 1 ] || fail "$agent: the spam is not in .Spam"
    [ "$(messages "$home/Maildir" | wc -l)" = 1 ] || fail "$agent: the good mail is not in the Inbox"
    grep -qx 'X-Tarnix-Status: spam (0.972973 = SPAM probability)' \
        "$(messages "$home/Maildir/.Spam")" || fail "$agent: the spam has no status header"
    grep -qx 'X-Tarnix-Status: good (Not spam, based on white list)' \
        "$(messages "$home/Maildir")" || fail "$agent: the good mail has no status header"

    # A knowledge file that cannot be read: the message is kept as it came.
    rm "$knowledge/whitelist.txt"
    mkdir "$knowledge/whitelist.txt"
    rm -f "$home/Maildir/new/"*
    deliver "$agent" "$rc" "$spam" 2>"$work/err" || fail "$agent: $(cat "$work/err")"
    kept=$(messages "$home/Maildir")
    [ -n "$kept" ] || fail "$agent: the message was lost on an error"
    # procmail ends a message with an empty line; nothing else may change.
    cmp -s <(sed -e '$ { /^$/ d }' "$kept") "$spam" || fail "$agent: the kept message was changed"
    [ "$(messages "$home/Maildir/.Spam" | wc -l)" = 1 ] || fail "$agent: an unjudged message went to .Spam"
    echo "$agent: spam filed in .Spam, good mail and an error's message in the Inbox"
done
