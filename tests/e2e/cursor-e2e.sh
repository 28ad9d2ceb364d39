#!/usr/bin/env bash
# The cursor that X shows over the real program's window (Xvfb), read from outside with XFixes
# by x-cursor-shape. Two peers accept a request and hold it until told to close it: one on
# 127.0.0.1:5995 for the start-up probe, one on an ephemeral port typed into the host edit for
# СТАТУС. Checks: the busy cursor while the probe hangs, the arrow once it failed; the wait
# cursor while the Status request hangs, the arrow again while the error box is shown and after
# it is closed. Once with the system's cursor theme, once with none (Qt then takes the core
# cursor font's glyphs). Screenshots with the cursor drawn in: <build>/e2e-cursor-*.png. The
# edit and the button are found by their accessible names (AT-SPI), as a screen reader does.
# Exit 77 (skipped) when the port is taken or a tool is missing.
#   cursor-e2e.sh <velmora> <x-cursor-shape, or "none"> <build folder>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/lib/sim.sh
. "$here/../../scripts/lib/sim.sh"

if [[ "${1:-}" == "--inside-x" ]]; then
    # Second stage, inside the X session that xvfb-run opened.
    velmora=$2 shape_tool=$3 work=$4 build=$5
    step() { echo "cursor: $*"; }
    fail() {
        echo "cursor: FAILED: $*" >&2
        if command -v import >/dev/null; then
            import -display "$DISPLAY" -window root "$build/e2e-cursor-failed.png" &&
                echo "cursor: the screen then: $build/e2e-cursor-failed.png" >&2
        fi
        [[ -s "$work/velmora.log" ]] && sed 's/^/  velmora: /' "$work/velmora.log" >&2
        exit 1
    }
    shape() { "$shape_tool" "$@"; }
    # await_shape WHAT SECONDS: waits until the shapes under the pointer include WHAT.
    await_shape() {
        local what=$1 tries=$(($2 * 5))
        for _ in $(seq "$tries"); do
            last=$(shape) || fail "x-cursor-shape failed"
            [[ ",${last%% *}," == *",$what,"* ]] && return 0
            sleep 0.2
        done
        return 1
    }
    # await_lines FILE COUNT: waits up to 20 s until FILE has COUNT lines.
    await_lines() {
        for _ in $(seq 100); do
            (($(wc -l <"$1" 2>/dev/null || echo 0) >= $2)) && return 0
            kill -0 "$pid" 2>/dev/null || fail "velmora ended"
            sleep 0.2
        done
        return 1
    }
    # screenshot NAME: the screen with the cursor drawn where X shows it (import leaves it out).
    screenshot() {
        local out="$build/e2e-cursor-$1.png" line x y xhot yhot
        command -v import >/dev/null && command -v convert >/dev/null || return 0
        line=$(shape --pam "$work/cursor.pam") || return 0
        read -r x y <<<"$(sed -E 's/.* at ([0-9]+),([0-9]+)$/\1 \2/' <<<"$line")"
        read -r xhot yhot <<<"$(sed -E 's/.* hot ([0-9]+),([0-9]+) .*/\1 \2/' <<<"$line")"
        import -display "$DISPLAY" -window root "$work/screen.png" &&
            convert "$work/screen.png" "$work/cursor.pam" \
                -geometry "+$((x - xhot))+$((y - yhot))" -composite "$out" &&
            step "screenshot: $out"
    }
    point_at() { xdotool mousemove "$1" "$2"; }
    # find_points: the middles of the host edit and of СТАТУС on the screen, and an empty spot
    # of the form, where the form's own cursor shows and no error box covers it: below the
    # settings group, halfway to the form's bottom edge.
    find_points() {
        local places group form
        places=$(velmora_controls --pid "$pid" "Хост ЛМ" СТАТУС) ||
            fail "the host edit or СТАТУС is not found by name"
        { read -r -a host_edit && read -r -a status_button; } <<<"$places"
        places=$(velmora_controls --pid "$pid" --extents "Настройки ЛМ" Велмора) ||
            fail "the settings group or the form is not found by name"
        { read -r -a group && read -r -a form; } <<<"$places"
        empty_spot=($((group[0] + group[2] / 2))
            $(((group[1] + group[3] + form[1] + form[3]) / 2)))
        step "found by name: the host edit at ${host_edit[0]},${host_edit[1]}, СТАТУС at" \
            "${status_button[0]},${status_button[1]}; the empty spot:" \
            "${empty_spot[0]},${empty_spot[1]}"
    }
    # visible_windows: the program's visible top-level windows (its form and any box).
    # (By process: a box with no title of its own carries the name only in _NET_WM_NAME.)
    visible_windows() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l; }

    rm -f "$build/e2e-cursor-failed.png"
    probe_port=$(cat "$work/probe.port") status_port=$(cat "$work/status.port")
    mkdir -p "$work/no-cursor-themes"
    # Each case: a name, then the environment the program and x-cursor-shape run with.
    cases=(
        "theme|"
        "core-font|XCURSOR_PATH=$work/no-cursor-themes"
    )
    for entry in "${cases[@]}"; do
        name=${entry%%|*} setting=${entry#*|}
        if [[ -n "$setting" ]]; then export "${setting?}"; else unset XCURSOR_PATH; fi
        step "== $name${setting:+ ($setting)} =="
        probes=$(($(wc -l <"$work/probe.seen") + 1))
        statuses=$(($(wc -l <"$work/status.seen") + 1))

        QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
            "$velmora" >"$work/velmora.log" 2>&1 &
        pid=$!
        echo "$pid" >"$work/velmora.pid"
        wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Велмора$') ||
            fail "no visible window named Велмора within 30 s"
        wid=${wid%%$'\n'*}
        await_lines "$work/probe.seen" "$probes" ||
            fail "the start-up probe reached no peer on 127.0.0.1:$probe_port"
        find_points
        point_at "${empty_spot[@]}"
        await_shape busy 10 || fail "while the start-up probe hangs the cursor is: $last"
        step "while the start-up probe hangs: $last"
        screenshot "$name-probe"

        kill -USR1 "$(cat "$work/probe.pid")"
        await_shape arrow 20 || fail "after the start-up probe failed the cursor is: $last"
        step "after the start-up probe failed: $last"

        point_at "${host_edit[@]}"
        xdotool click 1
        xdotool key --clearmodifiers ctrl+a BackSpace
        xdotool type --delay 10 "http://127.0.0.1:$status_port"
        point_at "${status_button[@]}"
        xdotool click 1
        await_lines "$work/status.seen" "$statuses" ||
            fail "СТАТУС sent no request to the peer on 127.0.0.1:$status_port"
        point_at "${empty_spot[@]}"
        await_shape wait 10 || fail "while the Status request hangs the cursor is: $last"
        step "while the Status request hangs: $last"
        screenshot "$name-status"

        kill -USR1 "$(cat "$work/status.pid")"
        for _ in $(seq 100); do
            (($(visible_windows) >= 2)) && break
            sleep 0.2
        done
        (($(visible_windows) >= 2)) || fail "no error box after the peer closed the connection"
        await_shape arrow 10 || fail "while the error box is shown the cursor is: $last"
        step "the error box is shown, the cursor: $last"
        box=$(xdotool search --onlyvisible --pid "$pid" | grep -vx "$wid" | head -1)
        xdotool windowfocus --sync "$box" key --clearmodifiers Return
        for _ in $(seq 50); do
            (($(visible_windows) == 1)) && break
            sleep 0.2
        done
        (($(visible_windows) == 1)) || fail "Return did not close the error box"
        point_at "${empty_spot[@]}"
        await_shape arrow 10 || fail "after the error box was closed the cursor is: $last"
        step "the error box closed, the cursor: $last"

        xdotool windowfocus --sync "$wid" key --clearmodifiers Escape
        code=0
        await_exit "$pid" 20 || code=$?
        kill -0 "$pid" 2>/dev/null && fail "the program still runs 20 s after Esc"
        rm -f "$work/velmora.pid"
        ((code == 0)) || fail "the program ended with exit code $code"
    done
    exit 0
fi

velmora=$1 shape_tool=$2 build=$3
skip() { echo "cursor: SKIPPED: $*"; exit 77; }
[[ -x "$shape_tool" ]] ||
    skip "x-cursor-shape was not built: libxfixes-dev and libxcursor-dev were missing at configure time (scripts/deps.sh test installs them)"
if ! absent=$(missing_tools xvfb-run xauth xdotool perl) || ! absent=$(missing_atspi); then
    skip "missing: $absent (scripts/deps.sh test installs them)"
fi

work=$(mktemp -d)
peers=()
cleanup() {
    if [[ -s "$work/velmora.pid" ]]; then kill -KILL "$(cat "$work/velmora.pid")" 2>/dev/null || true; fi
    for peer in "${peers[@]}"; do
        kill "$peer" 2>/dev/null || true
        wait "$peer" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# start_peer NAME PORT: a hanging peer (hanging_peer_start) with its files in the work folder.
start_peer() {
    local code=0
    hanging_peer_start "$work" "$@" || code=$?
    peers+=("$HANGING_PEER_PID")
    return $code
}

code=0
start_peer probe 5995 || code=$?
if ((code == 3)); then
    skip "127.0.0.1:5995 is taken by another program, cannot play the hanging peer"
elif ((code)); then
    echo "cursor: FAILED: the peer on 127.0.0.1:5995 did not start ($code)" >&2
    exit 1
fi
start_peer status 0 || { echo "cursor: FAILED: the peer on a free port did not start" >&2; exit 1; }

set +e
velmora_xvfb dbus-run-session -- bash "$0" --inside-x "$velmora" "$shape_tool" "$work" "$build"
code=$?
set -e
echo "cursor: requests the peers saw:"
sed 's/^/  probe peer: /' "$work/probe.seen"
sed 's/^/  status peer: /' "$work/status.seen"
exit $code
