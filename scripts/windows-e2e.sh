#!/usr/bin/env bash
# velmora.exe under Wine and Xvfb against the Linux simulator on 127.0.0.1:5995: the start-up
# probe's request must reach the simulator and the window "Велмора" must show; a screenshot
# is kept; Esc ends the program, with exit code 0.
#   scripts/windows-e2e.sh <velmora.exe> <velmora-lm-sim> <screenshot.png>
# VELMORA_WINE: the Wine launcher (default: the cache's wine-run, which puts the cached Qt's
# DLLs on the search path; an installed program is run with plain wine64 instead).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/sim.sh
source "$here/lib/sim.sh"
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
wine=${VELMORA_WINE:-$cache/bin/wine-run}
# Under Wine, Qt's GDI font engine draws no text in line edits (the host, the profile); Qt's
# own FreeType engine does, so the screenshot shows what the window holds. Real Windows keeps
# the default engine.
export WINEQT_QPA_PLATFORM=${WINEQT_QPA_PLATFORM:-windows:fontengine=freetype}

if [[ "${1:-}" == "--inside-x" ]]; then
    exe=$2 work=$3 shot=$4
    "$wine" "$exe" >"$work/velmora.log" 2>&1 &
    pid=$!
    await_line "$work/sim.log" ' GET /api/v2/status 200 ' 60 || {
        echo "[windows] FAILED: the start-up probe did not reach the simulator within 60 s" >&2
        cat "$work/velmora.log" >&2
        exit 1
    }
    wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Велмора$' | head -1) || true
    [[ -n $wid ]] || { echo "[windows] FAILED: no window named Велмора" >&2; exit 1; }
    sleep 3  # lets the report be painted
    import -display "$DISPLAY" -window root "$shot"
    xdotool windowfocus --sync "$wid" key --clearmodifiers Escape || true
    for _ in $(seq 60); do
        xdotool search --onlyvisible --name '^Велмора$' >/dev/null 2>&1 || break
        sleep 0.5
    done
    if xdotool search --onlyvisible --name '^Велмора$' >/dev/null 2>&1; then
        echo "[windows] FAILED: the window is still there 30 s after Esc" >&2
        exit 1
    fi
    # The process itself must end too, not linger without a window.
    code=0
    await_exit "$pid" 10 || code=$?
    if kill -0 "$pid" 2>/dev/null; then
        echo "[windows] FAILED: velmora.exe still runs 10 s after its window closed" >&2
        exit 1
    fi
    ((code == 0)) || { echo "[windows] FAILED: velmora.exe ended with exit code $code" >&2; exit 1; }
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    exit 0
fi

exe=$1 sim=$2 shot=$3
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT
code=0
sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 --profile e2e || code=$?
((code == 0)) || { echo "[windows] FAILED: the simulator did not start on 127.0.0.1:5995 ($code)" >&2; exit 1; }
velmora_xvfb bash "$0" --inside-x "$exe" "$work" "$(realpath -m "$shot")"
echo "[windows] velmora.exe asked the simulator for its status and showed its window; screenshot: $shot"
