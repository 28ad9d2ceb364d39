#!/usr/bin/python3
"""The Zabbix agent with the README's UserParameter lines, and the shipped template.

The agent's own test mode (zabbix_agentd -c CONF -t KEY, Debian's zabbix-agent) runs
velmora-cli status --json for simulated modules in every state, one that never answers and
one that refuses connections, and a whole hosts file at once; the answers are the JSON
the template reads. The template (share/monitoring/zabbix-velmora-lm.yaml) parses as YAML,
asks the agent only for keys the UserParameter lines provide, and reads only fields the
answers have.

Usage: zabbix-agent.py CLI SIM SOURCE_DIR. Exit 77 (skipped) without zabbix_agentd.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import yaml

AGENT = shutil.which("zabbix_agentd") or "/usr/sbin/zabbix_agentd"


def readme_user_parameters(source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        lines = [l.strip() for l in f if l.strip().startswith("UserParameter=velmora.")]
    assert lines, "README.md has no UserParameter=velmora.… line"
    return lines


def agent_value(conf, key):
    out = subprocess.run([AGENT, "-c", conf, "-t", key], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, (key, out.stdout, out.stderr)
    m = re.match(r"^\S+\s+\[t\|(.*)\]\s*$", out.stdout, re.S)
    assert m, (key, out.stdout)
    return m.group(1)


def start_fleet(tmp, sim, name, *options):
    hosts = os.path.join(tmp, name + ".hosts")
    manifest = os.path.join(tmp, name + ".jsonl")
    out = os.path.join(tmp, name + ".out")
    p = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--fleet-hosts", hosts,
                          "--fleet-manifest", manifest, *options],
                         stdout=open(out, "w"), stderr=subprocess.DEVNULL)
    for _ in range(100):
        if "listening on" in open(out).read():
            break
        assert p.poll() is None, f"{name} did not start"
        time.sleep(0.1)
    with open(manifest) as f:
        return p, [json.loads(line) for line in f]


def check_template(source, provided, answer):
    path = os.path.join(source, "share/monitoring/zabbix-velmora-lm.yaml")
    with open(path, encoding="utf-8") as f:
        export = yaml.safe_load(f)["zabbix_export"]
    assert export["version"] == "6.0", export["version"]
    template = export["templates"][0]
    name = template["template"]
    agent_keys, items = set(), {}
    rules = template.get("discovery_rules", [])
    for owner in [template] + rules:
        for item in owner.get("items", []) + owner.get("item_prototypes", []):
            items[item["key"]] = item
    for item in list(items.values()) + rules:
        if item.get("type", "ZABBIX_PASSIVE") in ("ZABBIX_PASSIVE", "ZABBIX_ACTIVE"):
            agent_keys.add(item["key"].split("[")[0])
        if item.get("type") == "DEPENDENT":
            assert item["master_item"]["key"] in items, item["key"]
    assert agent_keys and agent_keys <= provided, (agent_keys, provided)

    # Triggers name only this template's items.
    for rule in rules:
        for trigger in rule.get("trigger_prototypes", []):
            for host, key in re.findall(r"/([^/]+)/([^,)]+\])", trigger["expression"]):
                assert host == name and key in items, (trigger["name"], host, key)

    # What the master item's script reads is in the answers: the fields of velmora-cli
    # status --json.
    text = yaml.safe_dump(template, allow_unicode=True)
    fields = set(re.findall(r"\bo\.(\w+)", text))
    missing = fields - set(answer)
    assert fields and not missing, f"the template reads fields the answers lack: {missing}"
    return len(items), len(rules)


def main():
    cli, sim, source = sys.argv[1:4]
    if not os.access(AGENT, os.X_OK):
        print("SKIP: zabbix_agentd is missing (scripts/deps.sh test)")
        return 77
    tmp = tempfile.mkdtemp(prefix="velmora-zabbix-")
    fleets = []
    try:
        parameters = readme_user_parameters(source)
        conf = os.path.join(tmp, "zabbix_agentd.conf")
        with open(conf, "w") as f:
            f.write(f"LogType=console\nPidFile={tmp}/agentd.pid\nHostname=velmora-test\n"
                    "Server=127.0.0.1\nTimeout=10\n")
            for line in parameters:
                # The README's line as written, with this build's program for velmora-cli.
                f.write(re.sub(r"(?<=,)(/usr/bin/)?velmora-cli(?= )", cli, line) + "\n")
        provided = {l.split("=", 1)[1].split("[")[0] for l in parameters}

        p, fleet = start_fleet(tmp, sim, "fleet", "--fleet", "5", "--init-seconds", "600")
        fleets.append(p)
        p, silent = start_fleet(tmp, sim, "silent", "--fleet", "1", "--fleet-base", "127.2.0.1",
                                "--fleet-silent", "100")
        fleets.append(p)
        with socket.socket() as s:  # a port that listened a moment ago
            s.bind(("127.0.0.1", 0))
            refused = f"http://127.0.0.1:{s.getsockname()[1]}"
        for module in fleet:
            answer = json.loads(agent_value(conf, f"velmora.status[{module['url']}]"))
            assert answer["ok"] is True and answer["status"] == module["state"], (module, answer)
            assert answer["version"] == module["version"] and answer["lastSync"] == module[
                "lastSync"], (module, answer)
        for url in (silent[0]["url"], refused):
            answer = json.loads(agent_value(conf, f"velmora.status[{url}]"))
            assert answer["ok"] is False and answer["error"], answer

        hosts = os.path.join(tmp, "modules.txt")
        with open(hosts, "w") as f:
            f.write("# the chain's modules\n")
            f.writelines(m["url"] + "\n" for m in fleet)
        lines = agent_value(conf, f"velmora.modules[{hosts}]").splitlines()
        found = [json.loads(l)["host"] for l in lines if l.strip()]
        assert found == [m["url"] for m in fleet], found

        items, rules = check_template(source, provided, answer)
        print(f"zabbix_agentd -t: {len(fleet) + 2} modules and one hosts file of {len(found)}; "
              f"the template: {items} item prototypes in {rules} discovery rule(s), keys "
              f"{sorted(provided)}")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        for p in fleets:
            p.send_signal(signal.SIGTERM)
            p.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
