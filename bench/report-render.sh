#!/usr/bin/env bash
# Render benchmark: the largest status answer under the body cap (a 1 MiB "version"),
# fetched from a loopback peer, parsed and rendered into a report area set up like the
# window's. Prints the median time of each step; the figures are printed, never judged.
#   bench/report-render.sh [RUNS]       under Xvfb when xvfb-run is there, else offscreen
#   VELMORA_LIMITS_BUILD=<folder>       the build folder (default build-limits)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMORA_LIMITS_BUILD:-build-limits}
cmake -S bench/limits -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target report-render-bench -j 2
if command -v xvfb-run >/dev/null; then
    QT_QPA_PLATFORM=xcb LANG=C.UTF-8 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
        "$build/report-render-bench" "$@"
else
    QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$build/report-render-bench" "$@"
fi
