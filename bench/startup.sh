#!/usr/bin/env bash
# Start-up benchmark. Builds Велмора in Release (its own folder) and, with the same compiler
# and flags, a minimal Qt Widgets program that opens one empty window; then, under one Xvfb,
# runs them in turns, N times each, with the simulator on 127.0.0.1:5995 (where the
# program's start-up probe goes). Prints medians of: start to the window being mapped (the
# X server's MapNotify, seen by bench/mapwait.c), start to the probe's request reaching the
# simulator (its log's time stamp), and peak RSS; and the ratios velmora/minimal.
# Figures are printed, never judged.
#   bench/startup.sh [N]            N defaults to 15
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh

median() { sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [[ "${1:-}" == "--inside-x" ]]; then
    build=$2 n=$3 work=$4
    export QT_QPA_PLATFORM=xcb LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
    trap sim_stop EXIT
    sim_start "$build/velmora-lm-sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 ||
        { echo "startup.sh: the simulator did not start: $(cat "$work/sim.log")" >&2; exit 1; }

    run() {  # run <name> <program>: one start, appends its figures to $work/<name>
        local before line start probe=nan
        before=$(wc -l <"$work/sim.log")
        line=$("$build/mapwait" -s 1000 "$2" 2>>"$work/$1.err") ||
            { echo "startup.sh: $2 did not map a window" >&2; cat "$work/$1.err" >&2; exit 1; }
        start=$(sed 's/.*start_realtime_ns=\([0-9]*\).*/\1/' <<<"$line")
        stamp=$(tail -n +"$((before + 1))" "$work/sim.log" | awk '/ GET \/api\/v2\/status / {print $1; exit}')
        if [[ -n "$stamp" ]]; then
            probe=$(awk -v a="$(date -d "$stamp" +%s%N)" -v b="$start" 'BEGIN {printf "%.2f", (a - b) / 1e6}')
        fi
        sed -n 's/.*map_ms=\([0-9.]*\) maxrss_kb=\([0-9]*\) exit=\([0-9]*\).*/\1 \2 \3/p' <<<"$line" |
            awk -v p="$probe" '{print $1, $2, $3, p}' >>"$work/$1"
    }
    # One start of each first, not counted: the page cache then holds both, as in daily use.
    run warmup "$build/minimal-qt"
    run warmup "$build/velmora"
    for i in $(seq "$n"); do
        run minimal "$build/minimal-qt"
        run velmora "$build/velmora"
        printf '\r  run %d of %d' "$i" "$n" >&2
    done
    echo >&2
    cat "$work/minimal" "$work/velmora" | awk '$3 != 0 {bad = 1} END {exit bad}' ||
        echo "startup.sh: note: a run ended with a non-zero exit code" >&2

    map_min=$(cut -d' ' -f1 "$work/minimal" | median)
    map_vel=$(cut -d' ' -f1 "$work/velmora" | median)
    rss_min=$(cut -d' ' -f2 "$work/minimal" | median)
    rss_vel=$(cut -d' ' -f2 "$work/velmora" | median)
    rss_min_max=$(cut -d' ' -f2 "$work/minimal" | sort -n | tail -1)
    rss_vel_max=$(cut -d' ' -f2 "$work/velmora" | sort -n | tail -1)
    probes=$(cut -d' ' -f4 "$work/velmora" | grep -vc nan || true)
    probe_vel=$(cut -d' ' -f4 "$work/velmora" | grep -v nan | median)
    awk -v n="$n" -v mm="$map_min" -v mv="$map_vel" -v rm="$rss_min" -v rv="$rss_vel" \
        -v rmx="$rss_min_max" -v rvx="$rss_vel_max" -v pv="$probe_vel" -v pc="$probes" 'BEGIN {
        printf "%-40s %12s %12s %8s\n", "median of " n " runs", "minimal Qt", "velmora", "ratio"
        printf "%-40s %9.1f ms %9.1f ms %7.2fx\n", "start to window mapped", mm, mv, mv / mm
        printf "%-40s %9.1f MB %9.1f MB %7.2fx\n", "peak RSS", rm / 1024, rv / 1024, rv / rm
        printf "%-40s %9.1f MB %9.1f MB\n", "peak RSS, highest run", rmx / 1024, rvx / 1024
        printf "%-40s %12s %9.1f ms   (%d of %d runs)\n", "start to probe request at simulator", "-", pv, pc, n
    }'
    exit 0
fi

n=${1:-15}
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/startup.sh [N]" >&2; exit 2; }
build=build-bench
for tool in cmake ninja xvfb-run xauth; do
    command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing (scripts/deps.sh test)" >&2; exit 1; }
done
if port_open 127.0.0.1 5995; then
    echo "startup.sh: something listens on 127.0.0.1:5995; the program's probe would go there." >&2
    exit 1
fi

echo "== building in Release: $build (the preset bench) =="
# Without Debian's hardening flags, which the minimal program does not get either: both are
# built with the project's one configuration.
cmake --preset bench >/dev/null
cmake --build --preset bench --target velmora velmora-lm-sim minimal-qt mapwait
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1);" \
     "$("$compiler" --version | head -1); Qt $(pkg-config --modversion Qt6Core 2>/dev/null || echo '?')"
echo "== $n runs each, in turns, under Xvfb 1024x768x24; each window closed 1 s after it maps =="
velmora_xvfb bash "$0" --inside-x "$build" "$n" "$work"
