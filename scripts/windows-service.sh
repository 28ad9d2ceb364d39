#!/usr/bin/env bash
# The exporter as a Windows service under Wine, from the installed copy in Program Files:
# velmora-cli.exe service install (a refused command line creates nothing; the list of
# modules given by a relative path in a folder with blanks and Cyrillic), the registry entry
# (LocalService, delayed automatic start; the restart after failure Wine does not keep), sc start and sc query,
# scrapes of the running service, sc stop while a probe of a silent module is under way, the
# log, the setup refusing while the service runs, and service uninstall.
#   scripts/windows-service.sh <installed velmora-cli.exe> <velmora-lm-sim> <velmora-setup-….exe>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/sim.sh
source "$here/lib/sim.sh"
# shellcheck source=lib/wine.sh
source "$here/lib/wine.sh"
exe=$1 sim=$2 setup=$3
prefix=${WINEPREFIX:?}
wine=/usr/lib/wine/wine64
name=VelmoraExporter
service_key="HKLM\\System\\CurrentControlSet\\Services\\$name"
logs="$prefix/drive_c/ProgramData/Velmora/logs"
say() { printf '[windows] %s\n' "$*"; }
fail() {
    say "FAILED: the service: $*" >&2
    exit 1
}
work=$(mktemp -d)
wine_session_keep "$wine" "$work"
trap 'wine_session_release; sim_stop; rm -rf "$work"' EXIT

# cli ARGUMENT...: runs the installed velmora-cli.exe; sets out, err and code.
cli() {
    code=0
    "$wine" "$exe" "$@" </dev/null >"$work/out" 2>"$work/err" || code=$?
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
}
# state: the service's state as sc query names it (STOPPED, RUNNING, …), or "absent".
state() {
    local text
    text=$("$wine" sc query "$name" 2>/dev/null | tr -d '\r') || true
    sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$text" | grep . || echo absent
}
# await_state STATE SECONDS
await_state() {
    local i
    for ((i = 0; i < $2 * 5; i++)); do
        [[ $(state) == "$1" ]] && return 0
        sleep 0.2
    done
    [[ $(state) == "$1" ]]
}

# A cached prefix may hold a service from a run that failed half-way.
if [[ $(state) != absent ]]; then
    "$wine" sc stop "$name" >/dev/null 2>&1 || true
    await_state STOPPED 30 || true
    "$wine" sc delete "$name" >/dev/null 2>&1 || true
    await_state absent 30 || true
fi
rm -rf "$prefix/drive_c/ProgramData/Velmora"

sim_start "$sim" "$work/sim.out" "$work/sim.log" --fleet 4 --fleet-silent 25 \
    --fleet-base 127.66.0.1 --listen 127.0.0.1:0 --fleet-hosts "$work/hosts" \
    --fleet-manifest "$work/fleet.jsonl" --init-seconds 3600 ||
    fail "the simulator's fleet did not start"
shops="$prefix/drive_c/Магазины сети"
rm -rf "$shops"
mkdir -p "$shops"
cp "$work/hosts" "$shops/список ЛМ.txt"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# A command line serve would refuse creates nothing.
cli service install --timeout 0
[[ $code == 3 && $err == *"--timeout"* ]] || fail "install --timeout 0 ended with $code: $err"
[[ $(state) == absent ]] || fail "a refused install created the service"
# serve --service from a console is not the service: it says so.
cli serve --service
[[ $code == 3 && $err == *"service install"* ]] || fail "serve --service in a console: $err ($code)"

# Installed from the folder of the list, by its relative name: the service, started in
# another folder, reads the same file.
code=0
(cd "$shops" && "$wine" "$exe" service install --targets "список ЛМ.txt" \
    --listen "127.0.0.1:$port" --timeout 2 --verbose </dev/null >"$work/out" 2>"$work/err") ||
    code=$?
out=$(tr -d '\r' <"$work/out")
[[ $code == 0 && $out == *"Служба $name установлена"* ]] ||
    fail "service install ended with $code: $out $(cat "$work/err")"
[[ $(state) == STOPPED ]] || fail "the new service is $(state), not STOPPED"
"$wine" reg query "$service_key" >"$work/entry" 2>/dev/null || fail "no $service_key"
entry=$(tr -d '\r' <"$work/entry")
expect() {
    grep -Eq "^ +$1 +[A-Z_]+ +$2\$" <<<"$entry" || fail "the service's $1 is not $2: $entry"
}
expect ObjectName 'NT AUTHORITY\\LocalService'
expect Start 0x2
expect DelayedAutostart 0x1
expect Type 0x10
# reg.exe prints in the console's code page: the command line's Cyrillic is checked in the export.
"$wine" reg export "$service_key" "Z:${work//\//\\}\\service.reg" /y >/dev/null 2>&1 ||
    fail "could not export $service_key"
image=$(iconv -f UTF-16 -t UTF-8 "$work/service.reg" | tr -d '\r' | grep -i '^"ImagePath"') ||
    fail "no ImagePath"
[[ $image == *'velmora-cli.exe\" serve --service --log-folder C:\\ProgramData\\Velmora\\logs'* &&
    $image == *'--targets \"C:\\Магазины сети\\список ЛМ.txt\"'* ]] ||
    fail "the service's command line: $image"
say "service install: LocalService, delayed automatic start; a bad command line creates nothing"

"$wine" sc start "$name" >/dev/null 2>&1 || fail "sc start failed"
await_state RUNNING 30 || fail "the service is $(state) after sc start: $(cat "$logs"/*.log 2>/dev/null)"
exporter=http://127.0.0.1:$port
curl -sS --max-time 20 "$exporter/metrics" >"$work/metrics" || fail "/metrics of the service did not answer"
python3 - "$work/fleet.jsonl" "$work/metrics" <<'PYEOF' || fail "/metrics is not the fleet's"
import json, sys
fleet = [json.loads(line) for line in open(sys.argv[1])]
metrics = open(sys.argv[2]).read().splitlines()
for module in fleet:
    up = 'velmora_lm_up{target="%s"} %d' % (module["url"], 0 if module["silent"] else 1)
    assert up in metrics, up
PYEOF
say "sc start: RUNNING, /metrics of the fleet from the service"

# The setup refuses while the service runs, and changes nothing.
before=$(md5sum "$exe")
code=0
"$wine" "$setup" /S || code=$?
((code == 4)) || fail "the setup while the service runs ended with $code, not 4"
[[ $(md5sum "$exe") == "$before" && $(state) == RUNNING ]] || fail "the refused setup changed something"
say "while the service runs the setup refuses (exit code 4)"

# sc stop while a probe of the silent module waits for its answer: the probe is cut short,
# the service stops within seconds and gives its port back.
silent=$(python3 -c 'import json, sys; print(next(m["url"] for m in map(json.loads, open(sys.argv[1])) if m["silent"]))' "$work/fleet.jsonl")
curl -sS --max-time 30 -G --data-urlencode "target=$silent" "$exporter/probe" \
    >"$work/probe" 2>&1 &
probe_pid=$!
sleep 0.5
started=$(date +%s%N)
"$wine" sc stop "$name" >/dev/null 2>&1 || fail "sc stop failed"
await_state STOPPED 20 || fail "the service is $(state) 20 s after sc stop"
stopped_ms=$((($(date +%s%N) - started) / 1000000))
wait "$probe_pid" 2>/dev/null || true
if port_open 127.0.0.1 "$port"; then fail "the stopped service still listens on $port"; fi
say "sc stop during a probe: STOPPED after $stopped_ms ms, the port free"

log="$logs/velmora-exporter.log"
[[ -f $log ]] || fail "no log $log: $(ls -R "$prefix/drive_c/ProgramData/Velmora" 2>&1)"
head -c 3 "$log" | cmp -s - <(printf '\xef\xbb\xbf') || fail "the log has no UTF-8 byte-order mark"
text=$(tr -d '\r' <"$log")
for line in "служба $name запускается" "экспортёр Prometheus слушает http://127.0.0.1:$port" \
    "${silent#http://}" "получена команда остановки" "служба остановлена"; do
    grep -qF -- "$line" <<<"$text" || fail "the log lacks «$line»: $text"
done
grep -Eq '^20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}' <<<"$text" || fail "the log's lines carry no time: $text"
say "the log: UTF-8 with its mark, each line with its time, from the start to the stop"

# Started again, then removed while it runs: stopped first, then gone.
"$wine" sc start "$name" >/dev/null 2>&1 || fail "the second sc start failed"
await_state RUNNING 30 || fail "the service is $(state) after the second sc start"
cli service uninstall
[[ $code == 0 && $out == "Служба $name остановлена и удалена"* ]] || fail "service uninstall: $out $err ($code)"
await_state absent 10 || fail "the service is still there 10 s after its removal: $(state)"
if port_open 127.0.0.1 "$port"; then fail "the removed service still listens on $port"; fi
cli service uninstall
[[ $code == 0 && $out == *"удалять нечего"* ]] || fail "a second uninstall: $out $err ($code)"
say "service uninstall: stopped and removed; a second one has nothing to do"

# Installed once more and left: the program's uninstaller must take it along.
cli service install --listen "127.0.0.1:$port"
[[ $code == 0 ]] || fail "service install for the uninstaller: $out $err ($code)"
rm -rf "$shops"
