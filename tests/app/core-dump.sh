#!/usr/bin/env bash
# A crash of the program writes no core file: the token and password it holds would be in it.
# The program runs offscreen in a folder of its own with core files allowed and is ended by
# SIGABRT (whose default action dumps core, and which the sanitizers leave alone); a shell ended the
# same way first shows that this system writes core files there at all.
#   core-dump.sh <velmora>
set -euo pipefail
velmora=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 77; }

pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || echo '?')
[[ $pattern == /* || $pattern == '|'* || $pattern == '?' ]] &&
    skip "core files go elsewhere on this system (core_pattern '$pattern')"
ulimit -c unlimited 2>/dev/null || skip "core files cannot be allowed here (ulimit -c)"

mkdir "$work/control" "$work/program"
(cd "$work/control" && sh -c 'kill -ABRT $$') || true
[[ -n $(ls "$work/control") ]] || skip "this system wrote no core file for a plain shell either"

cd "$work/program"
env HOME="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$velmora" &
pid=$!
# Long enough for the window to exist and its probe to run.
sleep 2
kill -ABRT "$pid"
code=0
wait "$pid" || code=$?
((code == 128 + 6)) || { echo "FAILED: the program ended with $code, not by SIGABRT"; exit 1; }
if [[ -n $(ls "$work/program") ]]; then
    echo "FAILED: a crash of the program left $(ls "$work/program") ($(du -sh "$work/program" | cut -f1))"
    exit 1
fi
echo "ok: no core file (a shell's crash wrote one: $(ls "$work/control"))"
