#!/usr/bin/env bash
# velmora-cli.exe under Wine against the Linux simulator: --version; status of a small fleet
# (one module silent) as JSON Lines; check of a module in each of three states; init with
# secret files, with a settings file, and refused without --yes; serve, the exporter on
# Windows' sockets, scraped by the build machine's curl (and promtool, where it is installed)
# with 200 scrapers at once and a bad request among them. Standard output is a pipe
# here, so the program writes UTF-8 (a console gets UTF-16; only a real Windows shows that).
#   scripts/windows-cli.sh <velmora-cli.exe> <velmora-lm-sim>
# VELMORA_WINE: the Wine launcher (default: the cache's wine-run, which puts the cached Qt's
# DLLs on the search path).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/sim.sh
source "$here/lib/sim.sh"
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
wine=${VELMORA_WINE:-$cache/bin/wine-run}
exe=$1
sim=$2
say() { printf '[windows] %s\n' "$*"; }
die() {
    say "FAILED: velmora-cli.exe: $*" >&2
    exit 1
}
work=$(mktemp -d)
serve_pid=
serve_stop() {
    if [[ -n $serve_pid ]]; then
        kill -TERM "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
        serve_pid=
    fi
}
trap 'serve_stop; sim_stop; rm -rf "$work"' EXIT

# cli ARGUMENT...: runs velmora-cli.exe; sets out, err and code.
cli() {
    code=0
    "$wine" "$exe" "$@" </dev/null >"$work/out" 2>"$work/err" || code=$?
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
}

version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
cli --version
[[ $code == 0 && $out == "velmora-cli $version" ]] || die "--version printed: $out ($code)"

# status: a fleet of five, one of them silent, and a refused port.
sim_start "$sim" "$work/sim.out" "$work/sim.log" --fleet 5 --fleet-silent 20 \
    --fleet-base 127.64.0.1 --listen 127.0.0.1:0 --fleet-hosts "$work/hosts" \
    --fleet-manifest "$work/fleet.jsonl" --init-seconds 3600 ||
    die "the simulator's fleet did not start"
cli status --json --timeout 2 --hosts "$work/hosts"
((code == 2)) || die "status of a fleet with a silent module ended with $code: $err"
python3 - "$work/fleet.jsonl" "$out" <<'EOF' || die "status --json is not the fleet's: $out"
import json, sys
fleet = [json.loads(line) for line in open(sys.argv[1])]
got = [json.loads(line) for line in sys.argv[2].splitlines()]
assert len(got) == len(fleet), (len(got), len(fleet))
for module, item in zip(fleet, got):
    assert item["host"] == module["url"], (item, module)
    if module["silent"]:
        assert not item["ok"] and "не прислал ответ вовремя" in item["error"], item
    else:
        assert item["ok"] and item["status"] == module["state"], (item, module)
        assert item["inn"] == module["inn"] and item["lastSync"] == module["lastSync"], item
EOF
say "status --json: the fleet's states, the silent module's time-out in Russian"

# Redirected in a console (a pseudo-terminal gives Wine's programs one, code page 866): the
# table and the messages in the console's code page, as cmd's type and PowerShell read them;
# --json in UTF-8, JSON's own rule.
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
printf '@echo off\r\n"%s" status --timeout 2 --hosts "%s" > "%s"\r\n"%s" status --json --timeout 2 --hosts "%s" > "%s"\r\n' \
    "$(winpath "$exe")" "$(winpath "$work/hosts")" "$(winpath "$work/table.txt")" \
    "$(winpath "$exe")" "$(winpath "$work/hosts")" "$(winpath "$work/json.txt")" >"$work/redirect.bat"
script -qec "$wine cmd /c '$(winpath "$work/redirect.bat")'" /dev/null </dev/null >/dev/null 2>&1 || true
python3 - "$work/table.txt" "$work/json.txt" "$work/fleet.jsonl" <<'EOF' || die "redirected output in a console"
import json, sys
table = open(sys.argv[1], "rb").read()
text = table.decode("cp866")
# Code page 866 has no guillemets or dashes: plain ones stand in, never "?".
assert "не прислал ответ вовремя" in text and "?" not in text, text
try:
    table.decode("utf-8")
    raise AssertionError("the table is UTF-8, not code page 866")
except UnicodeDecodeError:
    pass
lines = [json.loads(line) for line in open(sys.argv[2], encoding="utf-8")]
assert len(lines) == sum(1 for _ in open(sys.argv[3])), lines
assert any("не прислал ответ вовремя" in (item.get("error") or "") for item in lines), lines
EOF
say "redirected in a console: the table in code page 866, --json in UTF-8"
sim_stop

# check and init against one module in a state.
single() {
    sim_stop
    sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:0 --state "$1" \
        --profile wine-profile --password wine-password --init-seconds 3600 ||
        die "the simulator did not start"
    url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/sim.out")
}
for pair in ready:0 sync_error:1 failure:2; do
    single "${pair%:*}"
    cli check -H "$url"
    [[ $code == "${pair#*:}" && $out == "LM "*" - ${pair%:*}, версия "*" | "*time=* ]] ||
        die "check of ${pair%:*}: $out ($code)"
done
say "check: OK, WARNING, CRITICAL with their exit codes"

printf 'wine-token\r\n' >"$work/token.txt"
printf 'wine-password\n' >"$work/password.txt"
single ready
cli init --host "$url" --profile wine-profile --token-file "$work/token.txt" \
    --password-file "$work/password.txt"
[[ $code == 1 && $err == *"--yes"* ]] || die "init without --yes on a ready module: $err ($code)"
grep -q 'POST /api/v2/init' "$work/sim.log" && die "init without --yes sent the initialisation"
cli init --host "$url" --profile wine-profile --token-file "$work/token.txt" \
    --password-file "$work/password.txt" --yes
[[ $code == 0 && $out == "Процесс инициализации Локального Модуля запущен."* ]] ||
    die "init --yes: $out $err ($code)"
grep -q 'POST /api/v2/init 200' "$work/sim.log" || die "the simulator did not accept the init"

# A settings file with the values in the clear, as ЗАГРУЗИТЬ takes them (Windows-1251, CR LF).
single not_configured
printf 'edLMHost\xa4%s\r\nedToken\xa4wine-token\r\nedProfile\xa4wine-profile\r\nedPassword\xa4wine-password\r\n' \
    "$url" >"$work/settings.txt"
cli init --settings "$work/settings.txt"
[[ $code == 0 ]] || die "init --settings: $out $err ($code)"
say "init: refused without --yes, started with it and with a settings file"

# serve: a fleet of four (one silent) in --targets, and a module in failure probed alone.
sim_stop
sim_start "$sim" "$work/sim.out" "$work/sim.log" --fleet 4 --fleet-silent 25 \
    --fleet-base 127.65.0.1 --listen 127.0.0.1:0 --fleet-hosts "$work/hosts" \
    --fleet-manifest "$work/fleet.jsonl" --init-seconds 3600 ||
    die "the simulator's fleet did not start"
fleet_sim=$SIM_PID
SIM_PID=
single failure
"$wine" "$exe" serve --listen 127.0.0.1:0 --targets "$work/hosts" --timeout 2 --verbose \
    </dev/null >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
await_line "$work/serve.err" "слушает http://" 60 ||
    die "serve did not start: $(tr -d '\r' <"$work/serve.err")"
exporter=$(tr -d '\r' <"$work/serve.err" | sed -n 's/.*слушает \(http:[^ ]*\) .*/\1/p')
[[ $exporter == http://127.0.0.1:* ]] || die "serve named no address: $(cat "$work/serve.err")"
probe=$(curl -sS --max-time 10 -G --data-urlencode "target=$url" "$exporter/probe") ||
    die "/probe of the module in failure did not answer"
grep -qx 'velmora_lm_up 1' <<<"$probe" &&
    grep -qx 'velmora_lm_status{status="failure"} 1' <<<"$probe" ||
    die "/probe of the module in failure: $probe"
bad=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$exporter/probe?target=file:///c:/x")
[[ $bad == 400 ]] || die "/probe of a file:// target answered $bad"
curl -sS --max-time 20 "$exporter/metrics" >"$work/metrics" || die "/metrics did not answer"
python3 - "$work/fleet.jsonl" "$work/metrics" <<'PYEOF' || die "/metrics is not the fleet's"
import json, sys
fleet = [json.loads(line) for line in open(sys.argv[1])]
metrics = open(sys.argv[2]).read().splitlines()
for module in fleet:
    up = 'velmora_lm_up{target="%s"} %d' % (module["url"], 0 if module["silent"] else 1)
    assert up in metrics, up
    if not module["silent"]:
        line = 'velmora_lm_status{target="%s",status="%s"} 1' % (module["url"], module["state"])
        assert line in metrics, line
PYEOF
if command -v promtool >/dev/null; then
    promtool check metrics <"$work/metrics" || die "promtool refused /metrics"
    promtool check metrics <<<"$probe" || die "promtool refused /probe"
fi
python3 - "$exporter" "$url" <<'PYEOF' || die "200 scrapers at once"
import concurrent.futures, sys, urllib.parse, urllib.request
exporter, module = sys.argv[1], sys.argv[2]
def scrape(i):
    query = urllib.parse.urlencode({"target": module if i % 50 else "ftp://x"})
    try:
        with urllib.request.urlopen(exporter + "/probe?" + query, timeout=30) as answer:
            return answer.status, b'velmora_lm_status{status="failure"} 1' in answer.read()
    except urllib.error.HTTPError as e:
        return e.code, False
with concurrent.futures.ThreadPoolExecutor(200) as pool:
    results = list(pool.map(scrape, range(1000)))
bad = [r for i, r in enumerate(results) if r != ((400, False) if i % 50 == 0 else (200, True))]
assert not bad, bad[:5]
PYEOF
grep -q "$url" "$work/serve.err" || die "serve --verbose logged no probe"
serve_stop
kill -TERM "$fleet_sim" 2>/dev/null || true
wait "$fleet_sim" 2>/dev/null || true
say "serve: /probe, /metrics of a fleet with a silent module, 1,000 probes by 200 scrapers, a 400"
