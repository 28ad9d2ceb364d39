#!/usr/bin/env bash
# The real program against a Local Module on 127.0.0.1:5995 that accepts the status request
# and never answers: closing the window must end the process within 2 s, with exit code 0.
# ЗАКРЫТЬ is found by its accessible name (AT-SPI) and clicked there.
#   check-probe-exit.sh [velmora]    default: $VELMORA, else build/velmora
# VELMORA_EXIT_LIMIT_MS widens the 2 s, for a sanitizer build's leak check at exit.
# Exit 77 (CTest: skipped) when the port is taken or a tool is missing.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
. scripts/lib/sim.sh

limit_ms=${VELMORA_EXIT_LIMIT_MS:-2000}

if [[ "${1:-}" != "--inside-xvfb" ]]; then
    velmora=$(realpath -m "${1:-${VELMORA:-build/velmora}}")
    [[ -x "$velmora" ]] || { echo "FAIL: $velmora is missing; build it first" >&2; exit 1; }
    if ! absent=$(missing_tools xvfb-run xauth xdotool perl) || ! absent=$(missing_atspi); then
        echo "skipped: missing: $absent (scripts/deps.sh test installs them)"
        exit 77
    fi
    work=$(mktemp -d)
    peer=
    trap 'if [[ -n "$peer" ]]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi; rm -rf "$work"; true' EXIT

    code=0
    hanging_peer_start "$work" peer 5995 || code=$?
    peer=$HANGING_PEER_PID
    if ((code == 3)); then
        peer=
        echo "skipped: 127.0.0.1:5995 is taken by another program, cannot play the hanging peer"
        exit 77
    elif ((code)); then
        [[ $code -ne 124 ]] && peer=
        echo "FAIL: the hanging peer did not start ($code)" >&2
        exit 1
    fi

    VELMORA="$velmora" WORK="$work" velmora_xvfb dbus-run-session -- "$self" --inside-xvfb
    exit $?
fi

# Inside Xvfb from here on.
velmora=$VELMORA
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$velmora" &
app=$!
for _ in $(seq 200); do
    [[ -s "$WORK/peer.seen" ]] && break
    kill -0 "$app" 2>/dev/null || { echo "FAIL: velmora ended before it asked the peer" >&2; exit 1; }
    sleep 0.1
done
if ! grep -q '^GET /api/v2/status ' "$WORK/peer.seen" 2>/dev/null; then
    echo "FAIL: no status request reached the peer" >&2
    kill "$app"
    exit 1
fi

window=$(timeout 20 xdotool search --sync --onlyvisible --name 'Велмора' | head -1)
[[ -n "$window" ]] || { echo "FAIL: the window did not appear" >&2; kill "$app"; exit 1; }
# The window answers the accessibility bus while the probe hangs: the probe has a thread.
if ! close_button=$(velmora_controls --pid "$app" ЗАКРЫТЬ); then
    echo "FAIL: the close button ЗАКРЫТЬ is not found by name" >&2
    kill "$app"
    exit 1
fi
read -r x y <<<"$close_button"
xdotool mousemove --sync "$x" "$y"
start=$(date +%s%N)
xdotool click 1

# Waits twice the limit, so that a slow exit is told from one that never comes.
ended=0
while (($(date +%s%N) - start < 2 * limit_ms * 1000000)); do
    if ! kill -0 "$app" 2>/dev/null; then
        ended=1
        break
    fi
    sleep 0.02
done
if ((!ended)); then
    echo "FAIL: velmora still runs $((2 * limit_ms)) ms after its window was closed while the peer hangs" >&2
    kill -9 "$app"
    exit 1
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
set +e
wait "$app"
code=$?
set -e
if ((code != 0)); then
    echo "FAIL: velmora exited with code $code" >&2
    exit 1
fi
if ((elapsed_ms > limit_ms)); then
    echo "FAIL: velmora took ${elapsed_ms} ms to exit after its window was closed (limit ${limit_ms} ms)" >&2
    exit 1
fi
echo "ok: velmora exited with code 0, ${elapsed_ms} ms after its window was closed while the peer hangs"
