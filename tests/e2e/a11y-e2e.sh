#!/usr/bin/env bash
# What a screen reader hears of the real program: under Xvfb and a private D-Bus session with
# the accessibility bus, the program is walked through AT-SPI from outside the process. The
# application and its window must be announced as "Велмора" (the window as a frame, not a
# filler) and the report area as "Состояние ЛМ". Exit 77 (skipped) when a tool is missing.
#   a11y-e2e.sh <velmora>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/lib/sim.sh
source "$here/../../scripts/lib/sim.sh"

if [[ "${1:-}" == "--inside" ]]; then
    velmora=$2 work=$3
    QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$velmora" >"$work/velmora.log" 2>&1 &
    pid=$!
    code=0
    /usr/bin/python3 "$here/a11y-walk.py" >"$work/tree.txt" 2>"$work/walk.err" || code=$?
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    cat "$work/walk.err" >&2
    exit $code
fi

velmora=$1
if ! missing=$(missing_tools xvfb-run dbus-run-session /usr/bin/python3); then
    echo "a11y: SKIPPED: missing $missing (scripts/deps.sh test installs them)"
    exit 77
fi
if ! /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null; then
    echo "a11y: SKIPPED: AT-SPI's Python binding is missing (gir1.2-atspi-2.0, python3-gi)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

velmora_xvfb dbus-run-session -- bash "$0" --inside "$velmora" "$work"
echo "a11y: the tree a screen reader walks:"
sed 's/^/  /' "$work/tree.txt"

fail() { echo "a11y: FAILED: $*" >&2; exit 1; }
grep -qx 'application: Велмора' "$work/tree.txt" || fail "the application is not announced as Велмора"
grep -qx '  frame: Велмора' "$work/tree.txt" || fail "the window is not a frame named Велмора"
grep -q '^ *text: Состояние ЛМ$' "$work/tree.txt" || fail "the report area is not named Состояние ЛМ"
grep -q '^ *push button: СТАТУС$' "$work/tree.txt" || fail "the СТАТУС button lost its name"
echo "a11y: the application, its window and the report area are named for a screen reader"
