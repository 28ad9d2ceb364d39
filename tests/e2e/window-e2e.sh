#!/usr/bin/env bash
# End-to-end: the simulator on 127.0.0.1:5995, the real program under Xvfb. Checks from
# outside the process that the window "Велмора" appears with its icon, that the start-up
# probe's GET reaches the simulator, takes a screenshot, and that Esc ends the program with
# exit code 0. Exit 77 (skipped) when the port is taken or a tool is missing.
#   window-e2e.sh <velmora> <velmora-lm-sim> <build folder>
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../../scripts/lib/sim.sh"

if [[ "${1:-}" == "--inside-x" ]]; then
    # Second stage, inside the X session that xvfb-run opened.
    velmora=$2 work=$3 shot=$4
    step() { echo "e2e: $*"; }
    fail() { echo "e2e: FAILED: $*" >&2; exit 1; }

    QT_QPA_PLATFORM=xcb "$velmora" >"$work/velmora.log" 2>&1 &
    pid=$!
    echo "$pid" >"$work/velmora.pid"

    wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Велмора$') ||
        fail "no visible window named Велмора within 30 s; program output: $(cat "$work/velmora.log")"
    wid=${wid%%$'\n'*}
    step "window $wid is there"
    info=$(xwininfo -id "$wid")
    grep -q 'Map State: IsViewable' <<<"$info" || fail "the window is not mapped: $info"
    grep -q 'Width: 753' <<<"$info" && grep -q 'Height: 431' <<<"$info" ||
        fail "the window is not 753 x 431: $info"
    name=$(xprop -id "$wid" _NET_WM_NAME)
    grep -qF '"Велмора"' <<<"$name" || fail "the caption is not Велмора: $name"
    icon=$(xprop -id "$wid" _NET_WM_ICON)
    grep -q 'Icon (16 x 16)' <<<"$icon" || fail "the window carries no icon: ${icon:0:200}"
    step "mapped, 753 x 431, caption Велмора, with an icon"

    await_line "$work/sim.log" ' GET /api/v2/status 200 ' 20 ||
        fail "the simulator got no status request within 20 s"
    step "the simulator answered the start-up probe"

    sleep 1  # lets the report be painted
    import -display "$DISPLAY" -window root "$shot" || fail "no screenshot"
    step "screenshot: $shot"

    xdotool windowfocus --sync "$wid"
    xdotool key --clearmodifiers Escape
    code=0
    await_exit "$pid" 15 || code=$?
    if ((code == 124)) && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "the program still runs 15 s after Esc"
    fi
    [[ $code -eq 0 ]] || fail "the program ended with exit code $code: $(cat "$work/velmora.log")"
    step "Esc closed the window and the program ended with exit code 0"

    # Large fonts on a small screen: at 144 dpi the window is wider than the 1024 x 768
    # screen; it must not start off its left or top edge.
    QT_FONT_DPI=144 QT_QPA_PLATFORM=xcb "$velmora" >"$work/velmora.log" 2>&1 &
    pid=$!
    echo "$pid" >"$work/velmora.pid"
    wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Велмора$') ||
        fail "no window at 144 dpi within 30 s; program output: $(cat "$work/velmora.log")"
    info=$(xwininfo -id "${wid%%$'\n'*}")
    x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    width=$(sed -n 's/.*Width: *//p' <<<"$info")
    kill "$pid"
    ((width > 1024)) || fail "at 144 dpi the window is only $width wide: the case is not shown"
    ((x >= 0 && y >= 0)) || fail "at 144 dpi the window starts at $x,$y, off the screen"
    step "at 144 dpi the $width px wide window starts at $x,$y, on the screen"
    exit 0
fi

velmora=$1 sim=$2 build=$3
skip() { echo "e2e: SKIPPED: $*"; exit 77; }
if ! absent=$(missing_tools xvfb-run xauth xdotool xwininfo xprop import); then
    skip "missing: $absent (scripts/deps.sh test installs them)"
fi

work=$(mktemp -d)
cleanup() {
    if [[ -s "$work/velmora.pid" ]]; then kill -KILL "$(cat "$work/velmora.pid")" 2>/dev/null || true; fi
    sim_stop
    rm -rf "$work"
}
trap cleanup EXIT

code=0
sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 --profile e2e || code=$?
if ((code == 3)); then
    skip "127.0.0.1:5995 is taken: $(cat "$work/sim.log")"
elif ((code)); then
    echo "e2e: FAILED: the simulator did not start ($code): $(cat "$work/sim.log")" >&2
    exit 1
fi
echo "e2e: simulator listens on 127.0.0.1:5995"

set +e
velmora_xvfb bash "$0" --inside-x "$velmora" "$work" "$build/e2e-window.png"
code=$?
set -e
echo "e2e: simulator log:"
sed 's/^/  /' "$work/sim.log"
exit $code
