#!/usr/bin/env bash
# End-to-end: the simulator on 127.0.0.1:5995, the real program under Xvfb. Checks from
# outside the process that the window "Велмора" appears with its icon, that the start-up
# probe's GET reaches the simulator, takes a screenshot, and that Esc ends the program with
# exit code 0. Exit 77 (skipped) when the port is taken or a tool is missing.
#   window-e2e.sh <velmora> <velmora-lm-sim> <build folder>
set -euo pipefail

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

    for _ in $(seq 100); do
        grep -q ' GET /api/v2/status 200 ' "$work/sim.log" && break
        sleep 0.2
    done
    grep -q ' GET /api/v2/status 200 ' "$work/sim.log" ||
        fail "the simulator got no status request within 20 s"
    step "the simulator answered the start-up probe"

    sleep 1  # lets the report be painted
    import -display "$DISPLAY" -window root "$shot" || fail "no screenshot"
    step "screenshot: $shot"

    xdotool windowfocus --sync "$wid"
    xdotool key --clearmodifiers Escape
    for _ in $(seq 75); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "the program still runs 15 s after Esc"
    fi
    set +e
    wait "$pid"
    code=$?
    set -e
    [[ $code -eq 0 ]] || fail "the program ended with exit code $code: $(cat "$work/velmora.log")"
    step "Esc closed the window and the program ended with exit code 0"
    exit 0
fi

velmora=$1 sim=$2 build=$3
skip() { echo "e2e: SKIPPED: $*"; exit 77; }
for tool in xvfb-run xauth xdotool xwininfo xprop import; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh test installs it)"
done

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [[ -s "$work/velmora.pid" ]]; then kill -KILL "$(cat "$work/velmora.pid")" 2>/dev/null || true; fi
    if [[ -n "$sim_pid" ]]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$sim" --listen 127.0.0.1:5995 --profile e2e >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q 'listening on' "$work/sim.out" && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        set +e
        wait "$sim_pid"
        code=$?
        set -e
        sim_pid=
        # 3: the simulator could not bind the address.
        [[ $code -eq 3 ]] && skip "127.0.0.1:5995 is taken: $(cat "$work/sim.log")"
        echo "e2e: FAILED: the simulator ended with $code: $(cat "$work/sim.log")" >&2
        exit 1
    fi
    sleep 0.1
done
grep -q 'listening on' "$work/sim.out" || { echo "e2e: FAILED: the simulator did not start" >&2; exit 1; }
echo "e2e: simulator listens on 127.0.0.1:5995"

set +e
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    bash "$0" --inside-x "$velmora" "$work" "$build/e2e-window.png"
code=$?
set -e
echo "e2e: simulator log:"
sed 's/^/  /' "$work/sim.log"
exit $code
