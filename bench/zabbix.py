#!/usr/bin/python3
"""Zabbix benchmark: the shipped templates at chain size, figures printed, never judged.

Against a simulated fleet (default 2,000 modules, 5 % silent) on loopback addresses:
 1. the agent template's one collection interval: the shipped UserParameter line run by the
    agent's own test mode (zabbix_agentd -t, the agent's Timeout as the README asks), its
    wall time against that Timeout, beside the line it replaces (the same command at the
    default --jobs 32, which the discovery used);
 2. the HTTP template in a running Zabbix server (as tests/monitoring/zabbix-server.py starts
    it): one host per module, and what the server reports: new values per second processed
    (zabbix[wcache,values]) against those its configuration requires
    (zabbix[requiredperformance]), how busy its HTTP pollers are, and how many modules got a
    value in the last two intervals.

Usage: bench/zabbix.py CLI SIM SOURCE_DIR [MODULES [SILENT_PERCENT [HTTP_POLLERS]]]
       (bench/zabbix.sh builds the Release programs and runs it)
"""
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time
import shutil

here = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location(
    "zabbix_server", os.path.join(here, "../tests/monitoring/zabbix-server.py"))
zs = importlib.util.module_from_spec(found)
found.loader.exec_module(zs)

INTERVAL = 10     # seconds between two asks of one module by the HTTP template
TIMEOUT = 2       # seconds an answer may take (the template's macro)
MEASURE = 60      # seconds of steady state read from the server


def agent_interval(run, cli, source, hosts):
    line = zs.agent_line(source)
    agent_timeout = 10
    conf = os.path.join(run.tmp, "agent.conf")
    baseline = "UserParameter=velmora.old[*],velmora-cli status --json --timeout 2 --hosts \"$1\""
    with open(conf, "w") as f:
        f.write(f"LogType=console\nPidFile={run.tmp}/a.pid\nHostname=bench\nServer=127.0.0.1\n"
                f"Timeout={agent_timeout}\nAllowRoot=1\n")
        for l in (line, baseline):
            f.write(re.sub(r"(?<=,)(/usr/bin/)?velmora-cli(?= )", cli, l) + "\n")
    for key, what in (("velmora.modules", "README line (--jobs 512)"),
                      ("velmora.old", "former discovery line (--jobs 32)")):
        start = time.monotonic()
        out = subprocess.run([zs.AGENT, "-c", conf, "-t", f"{key}[{hosts}]"],
                             capture_output=True, text=True, timeout=120)
        wall = time.monotonic() - start
        rows = out.stdout.count('{"host"')
        verdict = "ZBX_NOTSUPPORTED" if "ZBX_NOTSUPPORTED" in out.stdout else f"{rows} modules"
        print(f"agent interval, {what}: {wall:.2f} s of the agent's Timeout {agent_timeout} s "
              f"({wall / agent_timeout:.0%}); {verdict}", flush=True)


def http_template(run, source, modules, pollers):
    started = time.monotonic()
    db_port = zs.start_postgres(run)
    server_port = zs.start_server(run, db_port, StartHTTPPollers=pollers, StartPreprocessors=4,
                                  StartDBSyncers=2, CacheSize="64M", HistoryCacheSize="64M",
                                  ValueCacheSize="64M", CacheUpdateFrequency=5)
    api = zs.Api(zs.start_frontend(run, db_port, server_port), timeout=900)
    zs.wait_for("the frontend", lambda: zs._answers(api), 60)
    api.auth = api("user.login", {"username": "Admin", "password": "zabbix"})
    rules = {k: {"createMissing": True, "updateExisting": True} for k in
             ("templates", "items", "triggers", "valueMaps")}
    rules["groups"] = {"createMissing": True}
    with open(os.path.join(source, "share/monitoring/zabbix-velmora-lm-http.yaml")) as f:
        api("configuration.import", {"format": "yaml", "rules": rules, "source": f.read()})
    template = api("template.get", {"output": ["templateid"],
                                    "filter": {"host": [zs.HTTP_TEMPLATE]}})[0]["templateid"]
    group = api("hostgroup.create", {"name": "Velmora bench"})["groupids"][0]
    macros = [{"macro": "{$VELMORA.INTERVAL}", "value": f"{INTERVAL}s"},
              {"macro": "{$VELMORA.TIMEOUT}", "value": f"{TIMEOUT}s"}]
    hosts = []
    for n, m in enumerate(modules, 1):
        address, port = re.match(r"http://([\d.]+):(\d+)$", m["url"]).groups()
        hosts.append({"host": f"shop-{n}", "groups": [{"groupid": group}],
                      "interfaces": [{"type": 1, "main": 1, "useip": 1, "ip": address, "dns": "",
                                      "port": "10050"}],
                      "templates": [{"templateid": template}],
                      "macros": macros + [{"macro": "{$VELMORA.PORT}", "value": port}]})
    for i in range(0, len(hosts), 100):
        api("host.create", hosts[i:i + 100])
    print(f"server set up with {len(hosts)} hosts in {time.monotonic() - started:.0f} s",
          flush=True)
    # The server's own figures, on a host of their own (Debian's "Zabbix server" host has
    # some of these keys through a template, at a slower interval).
    server = api("host.create", {"host": "velmora-bench-server", "groups": [{"groupid": group}]})
    server = [{"hostid": server["hostids"][0]}]
    keys = ["zabbix[wcache,values]", "zabbix[requiredperformance]",
            "zabbix[process,http poller,avg,busy]", "zabbix[queue]"]
    for key in keys:
        api("item.create", {"name": key, "key_": key, "hostid": server[0]["hostid"], "type": 5,
                            "value_type": 0, "delay": "5s",
                            "preprocessing": [{"type": 10, "params": "",
                                               "error_handler": 0, "error_handler_params": ""}]
                            if key == "zabbix[wcache,values]" else []})
    time.sleep(3 * INTERVAL)  # every host asked at least twice
    end = time.time() + MEASURE
    time.sleep(MEASURE)
    items = api("item.get", {"output": ["key_", "itemid"], "hostids": [server[0]["hostid"]],
                             "filter": {"key_": keys}})
    figures = {}
    for i in items:
        history = api("history.get", {"itemids": [i["itemid"]], "history": 0,
                                      "time_from": int(end - MEASURE), "output": ["value"]})
        values = [float(h["value"]) for h in history]
        figures[i["key_"]] = sum(values) / len(values) if values else float("nan")
    masters = api("item.get", {"output": ["lastclock"], "groupids": [group],
                               "filter": {"key_": "velmora.lm.get"}})
    fresh = sum(1 for m in masters if int(m["lastclock"]) >= end - 2 * INTERVAL)
    silent = sum(1 for m in modules if m.get("silent"))
    print(f"HTTP template, {len(hosts)} hosts ({silent} silent), every {INTERVAL} s, time-out "
          f"{TIMEOUT} s, {pollers} HTTP pollers, over {MEASURE} s:")
    print(f"  values/s processed {figures.get('zabbix[wcache,values]', 0):.0f}, required "
          f"{figures.get('zabbix[requiredperformance]', 0):.0f} "
          f"(ratio {figures.get('zabbix[wcache,values]', 0) / max(1e-9, figures.get('zabbix[requiredperformance]', 0)):.2f})")
    print(f"  HTTP pollers busy {figures.get('zabbix[process,http poller,avg,busy]', 0):.0f} %, "
          f"queue {figures.get('zabbix[queue]', 0):.0f} items late; modules with a value in "
          f"the last {2 * INTERVAL} s: {fresh} of {len(hosts) - silent} answering")


def main():
    cli, sim, source = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    silent = sys.argv[5] if len(sys.argv) > 5 else "5"
    pollers = int(sys.argv[6]) if len(sys.argv) > 6 else 25
    tmp = tempfile.mkdtemp(prefix="velmora-zabbix-bench-")
    run = zs.Run(tmp)
    try:
        modules = zs.start_fleet(run, sim, "fleet", "--fleet", str(count), "--fleet-silent",
                                 silent)
        hosts = os.path.join(tmp, "fleet.hosts")
        os.chmod(tmp, 0o755)
        if not os.environ.get("HTTP_ONLY"):  # the second figure alone
            agent_interval(run, cli, source, hosts)
        if not os.environ.get("AGENT_ONLY"):  # the first figure alone
            http_template(run, source, modules, pollers)
        return 0
    finally:
        run.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
