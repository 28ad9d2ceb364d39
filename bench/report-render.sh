#!/usr/bin/env bash
# Render benchmark: the largest status answer under the body cap (a 1 MiB "version"),
# fetched from a loopback peer, parsed and rendered into a report area set up like the
# window's. Prints the median time of each step; the figures are printed, never judged.
#   bench/report-render.sh [RUNS]       under Xvfb when xvfb-run is there, else offscreen
# Built by the preset bench in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target report-render-bench
bench=build-bench/report-render-bench
if command -v xvfb-run >/dev/null; then
    QT_QPA_PLATFORM=xcb LANG=C.UTF-8 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
        "$bench" "$@"
else
    QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$bench" "$@"
fi
