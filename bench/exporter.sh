#!/usr/bin/env bash
# Exporter benchmark: velmora-cli serve against healthy simulated modules (a fleet of
# velmora-lm-sim in the same run, sharing the cores), all on loopback, bounded in time.
#   /probe with 64 concurrent scrapers (wrk, 15 s, the targets in turn over 100 modules):
#     probes per second, p50 and p99; beside it, the same load on one module's own
#     /api/v2/status, the ratio between them
#   peak RSS, and RSS after 10,000 and after 100,000 probes (ab, 64 at a time, keep-alive)
#   /metrics with --targets of 1,000 modules: wall time of 5 scrapes (median), beside
#     velmora-cli status --hosts over the same list with as many requests at once
#   the same /probe load on Debian's prometheus-blackbox-exporter (its http module against
#     /api/v2/status with a body match): probes per second, p99 and CPU per probe, both
#   RSS every half second during a 10 s flood of /metrics (256 connections, each leaving
#     after 1 s) with --targets of 500 silent modules, and for 10 s after it, with the queue
#   /probe over TLS with basic auth (--web.config.file; a certificate made here), 64 kept
#     connections for 10 s, beside plain HTTP for 10 s in the same run (Linux)
# Figures are printed, never judged.
#   bench/exporter.sh [BUILD]      BUILD defaults to build-bench (the preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh

build=${1:-build-bench}
if [[ ! -x $build/velmora-cli || ! -x $build/velmora-lm-sim ]]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target velmora-cli velmora-lm-sim
fi
if ! missing=$(missing_tools wrk ab curl prometheus-blackbox-exporter openssl htpasswd); then
    echo "exporter.sh: missing $missing (scripts/deps.sh test)" >&2
    exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{v[NR] = $1} END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
# The process's CPU time (user and system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

# fleet NAME COUNT BASE [OPTION...]: a fleet of ready modules; its URLs in $work/NAME.hosts.
fleet() {
    "$build/velmora-lm-sim" --fleet "$2" --fleet-base "$3" --state ready --listen 127.0.0.1:0 \
        --fleet-hosts "$work/$1.hosts" "${@:4}" >"$work/$1.out" 2>/dev/null &
    pids+=($!)
    await_start $! grep -q 'listening on' "$work/$1.out" ||
        { echo "exporter.sh: the fleet $1 did not start" >&2; exit 1; }
}

# serve NAME OPTION...: velmora-cli serve on a free port; its address in $served.
serve() {
    local name=$1
    shift
    "$build/velmora-cli" serve --listen 127.0.0.1:0 "$@" 2>"$work/$name.err" &
    pids+=($!)
    served_pid=$!
    await_start $! grep -q 'слушает' "$work/$name.err" ||
        { echo "exporter.sh: velmora-cli serve did not start: $(cat "$work/$name.err")" >&2; exit 1; }
    served=$(sed -n 's|.*слушает http://\([^ ]*\) .*|\1|p' "$work/$name.err" | head -n1)
}

# wrk_figures OUTPUT: "requests/s p50_ms p99_ms non2xx"
wrk_figures() {
    awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /Requests\/sec:/ { rps = $2 }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.2f %.2f %d\n", rps, p50, p99, bad }' "$1"
}

echo "Machine: $(nproc) cores, $(uname -r); $(date -u +%Y-%m-%d)"

# --- /probe under 64 scrapers -------------------------------------------------------------------
fleet healthy 100 127.1.0.1
serve probe --max-probes 64
mapfile -t urls <"$work/healthy.hosts"
{
    echo 'local targets = {'
    printf '"%s",\n' "${urls[@]}"
    echo '}'
    cat <<'LUA'
local i = 0
request = function()
    i = i % #targets + 1
    return wrk.format("GET", "/probe?target=" .. targets[i])
end
LUA
} >"$work/probe.lua"
curl -fsS "http://$served/probe?target=${urls[0]}" | grep -q '^velmora_lm_up 1$' ||
    { echo "exporter.sh: the exporter does not probe the fleet" >&2; exit 1; }

cpu_before=$(cpu_ticks "$served_pid")
wrk -t2 -c64 -d15s --latency -s "$work/probe.lua" "http://$served" >"$work/wrk-probe.txt"
probe_cpu=$(($(cpu_ticks "$served_pid") - cpu_before))
read -r probe_rps probe_p50 probe_p99 probe_bad < <(wrk_figures "$work/wrk-probe.txt")
wrk -t2 -c64 -d15s --latency "${urls[0]}/api/v2/status" >"$work/wrk-direct.txt"
read -r direct_rps direct_p50 direct_p99 direct_bad < <(wrk_figures "$work/wrk-direct.txt")

# --- the same load on blackbox_exporter --------------------------------------------------------
cat >"$work/blackbox.yml" <<'YAML'
modules:
  velmora:
    prober: http
    timeout: 10s
    http:
      method: GET
      valid_status_codes: [200]
      fail_if_body_not_matches_regexp: ['"status" *: *"ready"']
YAML
bb_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address="127.0.0.1:$bb_port" 2>"$work/blackbox.err" &
pids+=($!)
bb_pid=$!
await_start $! curl -fsS -o /dev/null "http://127.0.0.1:$bb_port/metrics" ||
    { echo "exporter.sh: blackbox_exporter did not start" >&2; exit 1; }
sed 's|"/probe?target=" .. targets\[i\]|"/probe?module=velmora\&target=" .. targets[i] .. "/api/v2/status"|' \
    "$work/probe.lua" >"$work/blackbox.lua"
curl -fsS "http://127.0.0.1:$bb_port/probe?module=velmora&target=${urls[0]}/api/v2/status" |
    grep -q '^probe_success 1$' || { echo "exporter.sh: blackbox_exporter does not probe the fleet" >&2; exit 1; }
cpu_before=$(cpu_ticks "$bb_pid")
wrk -t2 -c64 -d15s --latency -s "$work/blackbox.lua" "http://127.0.0.1:$bb_port" >"$work/wrk-blackbox.txt"
bb_cpu=$(($(cpu_ticks "$bb_pid") - cpu_before))
read -r bb_rps bb_p50 bb_p99 bb_bad < <(wrk_figures "$work/wrk-blackbox.txt")
kill -TERM "$bb_pid"
# CPU per probe in milliseconds: ticks over the probes of the 15 s.
per_probe() { awk -v t="$1" -v r="$2" -v hz="$ticks" 'BEGIN { printf "%.3f", (r > 0) ? t * 1000 / hz / (r * 15) : 0 }'; }
probe_cpu_ms=$(per_probe "$probe_cpu" "$probe_rps")
bb_cpu_ms=$(per_probe "$bb_cpu" "$bb_rps")

# --- memory over 100,000 probes ------------------------------------------------------------------
ab -q -k -c 64 -n 10000 "http://$served/probe?target=${urls[1]}" >"$work/ab-warm.txt"
rss_10k=$(rss_kb "$served_pid" VmRSS)
ab -q -k -c 64 -n 90000 "http://$served/probe?target=${urls[2]}" >"$work/ab-long.txt"
rss_100k=$(rss_kb "$served_pid" VmRSS)
peak=$(rss_kb "$served_pid" VmHWM)
# ab counts an answer whose length differs from the first as failed; the duration's digits
# vary, so only connections, reads and other codes count here.
failed=$(awk '/^Non-2xx responses:/ {a += $3}
    /^ +\(Connect:/ { gsub(/[(),]/, " "); a += $2 + $4 + $8 }
    END {print a + 0}' "$work/ab-warm.txt" "$work/ab-long.txt")
read -r total unanswered < <(curl -fsS "http://$served/metrics" | awk '
    /^velmora_exporter_probes_total/ { n += $2; if ($1 !~ /success/) u += $2 }
    END { print n, u + 0 }')

# --- /metrics with 1,000 targets -----------------------------------------------------------------
fleet thousand 1000 127.2.0.1
serve metrics --targets "$work/thousand.hosts" --max-probes 64
scrape_times=()
for _ in 1 2 3 4 5; do
    scrape_times+=("$(curl -fsS -o "$work/metrics.txt" -w '%{time_total}' "http://$served/metrics")")
done
modules_up=$(grep -c '^velmora_lm_up{target=.*} 1$' "$work/metrics.txt" || true)
scrape=$(printf '%s\n' "${scrape_times[@]}" | median)
status_times=()
for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$build/velmora-cli" status --json --jobs 64 --hosts "$work/thousand.hosts" >/dev/null || true
    status_times+=("$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN {printf "%.3f", (b - a) / 1e9}')")
done
status=$(printf '%s\n' "${status_times[@]}" | median)

# --- RSS during and after a /metrics flood --------------------------------------------------------
fleet silent 500 127.3.0.1 --fleet-silent 100
serve flood --targets "$work/silent.hosts" --timeout 2 --max-probes 64
waiting_now() {
    curl -fsS -H 'X-Prometheus-Scrape-Timeout-Seconds: 0.1' "http://$served/metrics" |
        awk '/^velmora_exporter_probes_waiting / {print $2}'
}
wrk -t2 -c256 -d10s --timeout 1s "http://$served/metrics" >"$work/wrk-flood.txt" 2>&1 &
flood_pid=$!
curve=()
for i in $(seq 0 39); do
    phase=flood
    ((i >= 20)) && phase=after
    curve+=("| $(awk -v i="$i" 'BEGIN {printf "%.1f", i / 2}') | $phase | $(($(rss_kb "$served_pid" VmRSS) / 1024)) MB | $(waiting_now) |")
    sleep 0.5
done
wait "$flood_pid" || true
flood_requests=$(awk '/requests in/ {print $1}' "$work/wrk-flood.txt")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0) ? a / b : 0 }'; }
cat <<EOF

| /probe, 64 concurrent scrapers, 15 s | exporter | the module alone | ratio |
| --- | --- | --- | --- |
| requests per second | $probe_rps | $direct_rps | $(ratio "$probe_rps" "$direct_rps") |
| p50 latency | $probe_p50 ms | $direct_p50 ms | $(ratio "$probe_p50" "$direct_p50") |
| p99 latency | $probe_p99 ms | $direct_p99 ms | $(ratio "$probe_p99" "$direct_p99") |
| answers other than 200 | $probe_bad | $direct_bad | |

| exporter memory | |
| --- | --- |
| RSS after 10,000 probes | $((rss_10k / 1024)) MB |
| RSS after 100,000 probes | $((rss_100k / 1024)) MB |
| peak RSS | $((peak / 1024)) MB |
| probes answered by the exporter (not success: $unanswered) / failed in ab | $total / $failed |

| 1,000 modules, median of 5 | wall |
| --- | --- |
| GET /metrics with --targets ($modules_up modules up) | ${scrape} s |
| velmora-cli status --json --jobs 64 --hosts, the same list | ${status} s ($(ratio "$scrape" "$status")) |

| /probe, 64 concurrent scrapers, 15 s | velmora-cli serve | blackbox_exporter | ratio |
| --- | --- | --- | --- |
| probes per second | $probe_rps | $bb_rps | $(ratio "$probe_rps" "$bb_rps") |
| p99 latency | $probe_p99 ms | $bb_p99 ms | $(ratio "$probe_p99" "$bb_p99") |
| CPU per probe | $probe_cpu_ms ms | $bb_cpu_ms ms | $(ratio "$probe_cpu_ms" "$bb_cpu_ms") |
| answers other than 200 | $probe_bad | $bb_bad | |

/metrics flood, 500 silent targets, --timeout 2: $flood_requests requests in 10 s

| time (s) | | RSS | probes waiting |
| --- | --- | --- | --- |
$(printf '%s\n' "${curve[@]}")
EOF

# --- /probe over TLS with basic auth, against plain HTTP --------------------------------------------
# The same 100 modules, both exporters started alike; wrk keeps its 64 connections, so this is
# the steady cost of a scrape (encryption, a remembered credential), not of handshakes.
tls_bench() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$work/bench.key" -out "$work/bench.crt" 2>/dev/null
    local password hash
    password=$(head -c 18 /dev/urandom | base64)
    hash=$(printf '%s\n' "$password" | htpasswd -niBC 10 bench | cut -d: -f2-)
    (umask 077 && printf 'tls_server_config:\n  cert_file: bench.crt\n  key_file: bench.key\nbasic_auth_users:\n  bench: "%s"\n' \
        "$hash" >"$work/web.yml")
    # The credentials go in the script wrk reads, not on its command line.
    (umask 077 && {
        printf 'wrk.headers["Authorization"] = "Basic %s"\n' "$(printf 'bench:%s' "$password" | base64 -w0)"
        cat "$work/probe.lua"
    } >"$work/probe-auth.lua")
    serve plain-again --max-probes 64
    local plain=$served
    "$build/velmora-cli" serve --listen 127.0.0.1:0 --max-probes 64 \
        --web.config.file "$work/web.yml" 2>"$work/tls.err" &
    pids+=($!)
    await_start $! grep -q 'слушает' "$work/tls.err" ||
        { echo "exporter.sh: serve with TLS did not start: $(cat "$work/tls.err")" >&2; exit 1; }
    local secured
    secured=$(sed -n 's|.*слушает https://\([^ ]*\) .*|\1|p' "$work/tls.err" | head -n1)
    curl -fsS --cacert "$work/bench.crt" -K - "https://$secured/probe?target=${urls[0]}" \
        <<<"user = \"bench:$password\"" | grep -q '^velmora_lm_up 1$' ||
        { echo "exporter.sh: the TLS exporter does not probe the fleet" >&2; exit 1; }
    wrk -t2 -c64 -d10s --latency -s "$work/probe.lua" "http://$plain" >"$work/wrk-plain.txt"
    read -r plain_rps _ plain_p99 plain_bad < <(wrk_figures "$work/wrk-plain.txt")
    wrk -t2 -c64 -d10s --latency -s "$work/probe-auth.lua" "https://$secured" >"$work/wrk-tls.txt"
    read -r tls_rps _ tls_p99 tls_bad < <(wrk_figures "$work/wrk-tls.txt")
    cat <<EOT

| /probe, 64 kept connections, 10 s | TLS with basic auth | plain HTTP | ratio |
| --- | --- | --- | --- |
| probes per second | $tls_rps | $plain_rps | $(ratio "$tls_rps" "$plain_rps") |
| p99 latency | $tls_p99 ms | $plain_p99 ms | $(ratio "$tls_p99" "$plain_p99") |
| answers other than 200 | $tls_bad | $plain_bad | |
EOT
}
tls_bench
