#!/usr/bin/env bash
# velmora-cli.exe under Wine against the Linux simulator: --version; status of a small fleet
# (one module silent) as JSON Lines; check of a module in each of three states; init with
# secret files, with a settings file, and refused without --yes. Standard output is a pipe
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
trap 'sim_stop; rm -rf "$work"' EXIT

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
