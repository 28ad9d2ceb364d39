#!/usr/bin/env bash
# The README's lines for the monitoring systems, run as those systems run them, against a
# simulated fleet: the Zabbix agent's own test mode (zabbix_agentd -t) with the README's
# UserParameter, and the shipped Nagios command line (the README names that file) with its
# macros substituted. The lines are taken from the README and the shipped file themselves, so
# neither can drift from this test. The daemons themselves run the shipped Nagios and Icinga 2
# definitions in tests/monitoring.
#   monitoring.sh VELMORA_CLI VELMORA_LM_SIM README
# Exit 77 (CTest: skipped) when the agent is missing or the fleet's addresses are taken.
set -euo pipefail
cli=$(realpath "$1")
sim=$2
readme=$3
. "$(dirname "$(realpath "$0")")/../../scripts/lib/sim.sh"

fail() { echo "monitoring: FAILED: $*" >&2; exit 1; }
if ! absent=$(missing_tools zabbix_agentd python3); then
    echo "monitoring: skipped: missing: $absent (scripts/deps.sh test installs zabbix-agent)"
    exit 77
fi
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

# A fleet of one module per state, at addresses of their own on the port the README's lines
# name (5995): the Nagios line writes it after $HOSTADDRESS$.
code=0
sim_start "$sim" "$work/sim.out" "$work/sim.err" --fleet 5 --fleet-base 127.63.0.1 \
    --listen 127.0.0.1:5995 --fleet-seed 2 --init-seconds 3600 \
    --fleet-manifest "$work/fleet.jsonl" --fleet-hosts "$work/hosts" || code=$?
if ((code == 3)); then
    echo "monitoring: skipped: 127.63.0.1-5:5995 are taken"
    exit 77
fi
((code == 0)) || { cat "$work/sim.err" >&2; fail "the simulator did not start"; }

# The README's code blocks as they are, the program's path made this build's.
readme_lines() {
    python3 - "$readme" "$1" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M)
hits = [line for block in blocks for line in block.splitlines()
        if re.match(sys.argv[2], line.strip())]
print("\n".join(line.strip() for line in hits))
EOF
}
userparameter=$(readme_lines '^UserParameter=velmora\.status\[')
[[ $(wc -l <<<"$userparameter") == 1 && -n $userparameter ]] ||
    fail "the README holds no single UserParameter=velmora.status[...] line"
nagios_cfg=$(dirname "$(realpath "$readme")")/share/monitoring/nagios-velmora-lm.cfg
grep -qF "${nagios_cfg#"$(dirname "$(realpath "$readme")")/"}" "$readme" ||
    fail "the README does not name the shipped Nagios commands"
command_line=$(awk '/command_name[[:space:]]+check_velmora_lm$/ { found = 1; next }
    found && /command_line/ { sub(/^[[:space:]]*command_line[[:space:]]+/, ""); print; exit }' \
    "$nagios_cfg")
[[ -n $command_line ]] || fail "$nagios_cfg holds no command_line for check_velmora_lm"
echo "README: $userparameter"
echo "shipped: command_line $command_line"

# What each module answers, from the fleet's manifest: URL -> state.
declare -A state
while read -r url module_state; do
    state[$url]=$module_state
done < <(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    m = json.loads(line)
    print(m["url"], m["state"])' "$work/fleet.jsonl")
((${#state[@]} == 5)) || fail "the fleet's manifest names ${#state[@]} modules, not 5"

# Zabbix: the agent's test mode runs the UserParameter's command and prints the item's value,
# "velmora.status[URL]   [t|VALUE]", VALUE the program's JSON line.
cat >"$work/agent.conf" <<EOF
LogType=console
PidFile=$work/agent.pid
AllowRoot=1
Timeout=5
${userparameter//\/usr\/bin\/velmora-cli/$cli}
EOF
for url in "${!state[@]}"; do
    out=$(zabbix_agentd -c "$work/agent.conf" -t "velmora.status[$url]" 2>&1) ||
        fail "zabbix_agentd -t failed: $out"
    echo "$out" | tee -a "$work/zabbix.out"
    printf '%s\t%s\n' "$url" "${state[$url]}" >>"$work/expected"
done
python3 - "$work/zabbix.out" "$work/expected" <<'EOF' || fail "Zabbix's values are not the modules'"
import json, re, sys
values = {}
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"velmora\.status\[(.*?)\]\s+\[t\|(.*)\]\s*$", line)
    assert m, line
    values[m.group(1)] = json.loads(m.group(2))
for line in open(sys.argv[2]):
    url, state = line.split()
    item = values[url]
    assert item["host"] == url and item["ok"] is True, item
    assert item["status"] == state, (item["status"], state)
EOF

# Nagios: the command line as shipped, its macros as Nagios fills them in, run
# by a shell as Nagios runs it; one line of plugin output and the state's exit code.
declare -A expected=([ready]=0 [initialization]=1 [sync_error]=1 [not_configured]=2 [failure]=2)
while read -r url; do
    address=${url#http://}
    address=${address%:*}
    line=${command_line//\/usr\/bin\/velmora-cli/$cli}
    line=${line//\$HOSTADDRESS\$/$address}
    # Thresholds beyond the fleet's last synchronisations (up to 48 h back): the state decides.
    line=${line//\$ARG1\$/30d}
    line=${line//\$ARG2\$/60d}
    [[ $line != *'$'* ]] || fail "a macro is left in: $line"
    module_state=${state[$url]}
    code=0
    out=$(sh -c "$line") || code=$?
    echo "$module_state: $out (exit $code)"
    [[ $(wc -l <<<"$out") == 1 && $out == "LM "*" - $module_state, "*" | "*time=* ]] ||
        fail "the plugin's output for $url: $out"
    ((code == ${expected[$module_state]})) ||
        fail "exit code $code for $module_state, expected ${expected[$module_state]}"
done <"$work/hosts"
echo "monitoring: the README's Zabbix and Nagios lines work"
