#!/usr/bin/env bash
# Fleet benchmark. Builds velmora-cli and the simulator in Release (build-bench/) and, against
# a simulated fleet on loopback addresses, measures side by side in one run:
#  - velmora-cli status --hosts against what an admin scripts today, xargs -P 32 with one
#    curl -s --max-time per module, over the same list: wall time and peak RSS (velmora-cli:
#    its one process; xargs: the sum of every process of the pipeline, sampled) for 1,000 and
#    10,000 answering modules and for 1,000 of which 10 % never answer;
#  - one velmora-cli check against one simulated module beside the Monitoring Plugins'
#    check_http -u /api/v2/status (Debian's monitoring-plugins-basic): CPU time from start to
#    exit (user + system, median of N runs), the ratio, and where velmora-cli's start-up goes.
# Figures are printed, never judged. Needs python3, curl, xargs, check_http (deps.sh test).
#   bench/fleet.sh [N]        N: runs of each check (default 21)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh
n=${1:-21}
build=build-bench
timeout=5  # seconds: --timeout of velmora-cli, --max-time of curl, for the silent fleet

if ! absent=$(missing_tools python3 curl xargs /usr/lib/nagios/plugins/check_http); then
    echo "fleet.sh: missing: $absent (scripts/deps.sh test installs them)" >&2
    exit 1
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target velmora-cli velmora-lm-sim >/dev/null
cli=$build/velmora-cli
sim=$build/velmora-lm-sim
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

# measure INPUT CMD...: runs CMD with INPUT as its standard input and its output to a file;
# prints "wall_s peak_rss_mb". The peak is the largest sum of the resident sets of CMD's
# process tree, sampled every 10 ms, and never less than the largest single process's own
# peak (wait4).
measure() {
    python3 - "$work/out" "$@" <<'EOF'
import os, resource, subprocess, sys, time
def tree_rss(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except OSError:
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "rb") as given:
    start = time.monotonic()
    p = subprocess.Popen(sys.argv[3:], stdin=given, stdout=out, stderr=subprocess.DEVNULL)
    peak = 0
    while p.poll() is None:
        peak = max(peak, tree_rss(p.pid))
        time.sleep(0.01)
    wall = time.monotonic() - start
    own = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"{wall:.2f} {max(peak, own) / 1024:.1f}")
EOF
}

# fleet COUNT SILENT_PERCENT: a fleet of COUNT modules (states spread over the five), its URLs
# in $work/hosts.
fleet() {
    sim_stop
    rm -f "$work/hosts"
    sim_start "$sim" "$work/sim.out" /dev/null --fleet "$1" --fleet-silent "$2" \
        --fleet-base 127.90.0.1 --listen 127.0.0.1:0 --init-seconds 3600 \
        --fleet-hosts "$work/hosts" ||
        { echo "fleet.sh: the simulator did not start" >&2; exit 1; }
}

row() {  # row NAME CMD...: one line of the table; CMD reads the fleet's hosts file
    local figures
    figures=$(measure "$work/hosts" "${@:2}")
    printf '| %-44s | %8s s | %8s MB | %6s |\n' "$1" ${figures} "$(grep -c . "$work/out" || true)"
}

echo "fleet.sh: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo
echo "| run | wall | peak RSS | lines out |"
echo "| --- | --- | --- | --- |"
for count in 1000 10000; do
    fleet "$count" 0
    row "velmora-cli status, $count modules" "$cli" status --json --hosts "$work/hosts"
    row "xargs -P 32 curl, $count modules" \
        xargs -P 32 -I{} curl -s --max-time "$timeout" -w '\n' {}/api/v2/status
done
fleet 1000 10
row "velmora-cli status, 1000, 10 % silent" "$cli" status --json --timeout "$timeout" \
    --hosts "$work/hosts"
row "velmora-cli status --jobs 128, 1000, 10 % silent" "$cli" status --json --jobs 128 \
    --timeout "$timeout" --hosts "$work/hosts"
for jobs in 32 128; do
    row "xargs -P $jobs curl, 1000, 10 % silent" \
        xargs -P "$jobs" -I{} curl -s --max-time "$timeout" -w '\n' {}/api/v2/status
done
echo "(time-out $timeout s; 10 % of 1000 is 100 silent modules, each holding a request for the"
echo " whole time-out: with 32 at a time that is at least 4 rounds of it)"

# One module for the checks.
sim_stop
sim_start "$sim" "$work/sim.out" /dev/null --listen 127.0.0.1:0 --state ready ||
    { echo "fleet.sh: the simulator did not start" >&2; exit 1; }
url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/sim.out")
port=${url##*:}

# cpu CMD...: the median CPU time (user + system, ms) of N runs of CMD.
cpu() {
    python3 - "$n" "$@" <<'EOF'
import os, statistics, subprocess, sys
times = []
for _ in range(int(sys.argv[1])):
    p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    times.append((usage.ru_utime + usage.ru_stime) * 1000)
print(f"{statistics.median(times):.1f}")
EOF
}
echo
echo "CPU time from start to exit, median of $n runs:"
true_ms=$(cpu /bin/true)
version_ms=$(cpu "$cli" --version)
check_ms=$(cpu "$cli" check -H "$url")
http_ms=$(cpu /usr/lib/nagios/plugins/check_http -H 127.0.0.1 -p "$port" -u /api/v2/status)
echo "| program | CPU | shared libraries |"
echo "| --- | --- | --- |"
echo "| /bin/true (a process's start and end) | $true_ms ms | $(ldd /bin/true | grep -c '=>' || true) |"
echo "| check_http -u /api/v2/status | $http_ms ms | $(ldd /usr/lib/nagios/plugins/check_http | grep -c '=>') |"
echo "| velmora-cli --version (loaded and started, no request) | $version_ms ms | $(ldd "$cli" | grep -c '=>') |"
echo "| velmora-cli check | $check_ms ms | |"
awk -v a="$check_ms" -v b="$http_ms" 'BEGIN { printf "ratio velmora-cli check / check_http: %.1fx\n", a / b }'
# Where the start-up goes: the dynamic loader's own count, for one start.
LD_DEBUG=statistics "$cli" --version 2>&1 >/dev/null |
    sed -n 's/.*total startup time in dynamic loader: \([0-9]*\) cycles.*/dynamic loader: \1 cycles (loading and relocating)/p;
            s/.*number of relocations: \([0-9]*\)$/relocations: \1/p' | head -2
