#!/usr/bin/env bash
# What a screen reader hears of the real program: under Xvfb and a private D-Bus session with
# the accessibility bus, the program is heard through AT-SPI from outside the process.
#   a11y-e2e.sh <velmora> names: the application and its window must be announced as
#     "Велмора" (the window as a frame, not a filler), the report area as "Состояние ЛМ", the
#     settings group as "Настройки ЛМ" without its padding; an error box's text without
#     padding and word joiners, and X shows the box with an empty title.
#   a11y-e2e.sh <velmora> secrets: the masked fields' clear text never goes out on the bus,
#     while they are typed into, pasted into, cleared and loaded (a11y-secrets.py).
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/lib/sim.sh
source "$here/../../scripts/lib/sim.sh"

if [[ "${1:-}" == "--inside" ]]; then
    velmora=$2 work=$3 mode=$4
    # Qt's file dialog would keep its state in the user's configuration: a folder of its own.
    XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        "$velmora" >"$work/velmora.log" 2>&1 &
    pid=$!
    code=0
    # -B: importing control.py leaves no compiled copy in the source tree.
    if [[ "$mode" == names ]]; then
        /usr/bin/python3 -B "$here/a11y-walk.py" >"$work/tree.txt" 2>"$work/walk.err" || code=$?
    else
        /usr/bin/python3 -B "$here/a11y-secrets.py" "$work/secrets.txt" LOAD-SECRET-4 LOAD-SECRET-5 \
            >"$work/tree.txt" 2>"$work/walk.err" || code=$?
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    cat "$work/walk.err" >&2
    exit $code
fi

velmora=$1 mode=${2:-names}
if ! missing=$(missing_tools xvfb-run xdotool xprop) || ! missing=$(missing_atspi); then
    echo "a11y: SKIPPED: missing $missing (scripts/deps.sh test installs them)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A settings file with both secrets in the clear, as Load accepts it (0xA4 the separator).
printf 'edToken\xa4LOAD-SECRET-4\r\nedPassword\xa4LOAD-SECRET-5\r\n' >"$work/secrets.txt"

code=0
velmora_xvfb dbus-run-session -- bash "$0" --inside "$velmora" "$work" "$mode" || code=$?
if [[ "$mode" == secrets ]]; then
    echo "a11y: what the listener heard:"
    sed 's/^/  /' "$work/tree.txt"
    exit $code
fi
((code == 0)) || exit $code
echo "a11y: the tree a screen reader walks:"
sed 's/^/  /' "$work/tree.txt"

fail() { echo "a11y: FAILED: $*" >&2; exit 1; }
grep -qx 'application: Велмора' "$work/tree.txt" || fail "the application is not announced as Велмора"
grep -qx '  frame: Велмора' "$work/tree.txt" || fail "the window is not a frame named Велмора"
grep -q '^ *text: Состояние ЛМ$' "$work/tree.txt" || fail "the report area is not named Состояние ЛМ"
grep -q '^ *push button: СТАТУС$' "$work/tree.txt" || fail "the СТАТУС button lost its name"
grep -qx '    panel: Настройки ЛМ' "$work/tree.txt" ||
    fail "the settings group is not named Настройки ЛМ (without padding)"
box=$(sed -n '/^box:$/,$p' "$work/tree.txt")
grep -q '^ *alert: Не удалось подключиться к ЛМ по адресу http://127.0.0.1:' <<<"$box" ||
    fail "the error box is not read as its message"
grep -q '⟦2060⟧' <<<"$box" && fail "the error box gives a screen reader word joiners"
grep -Eq ' (⏎|$)' <<<"$(grep -E '^ *(alert|label):' <<<"$box")" &&
    fail "the error box gives a screen reader padding blanks"
grep -qx 'box-title: _NET_WM_NAME(UTF8_STRING) =' "$work/tree.txt" ||
    fail "the error box's title is not empty: $(grep box-title "$work/tree.txt")"
echo "a11y: the application, its window, the report area, the settings group and an error box"
echo "a11y: are named for a screen reader without padding; the box's title is empty"
