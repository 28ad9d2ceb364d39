#!/usr/bin/python3
"""The shipped Zabbix templates inside a running Zabbix: server, frontend API, agent.

Debian's zabbix-server-pgsql on a PostgreSQL cluster of its own (initdb in a temporary folder,
loopback, a free port), the frontend's API (zabbix-frontend-php, a copy served by php -S on
loopback with its database settings pointing at that cluster) and zabbix-agent (its own
configuration with the shipped UserParameter line). Every template is imported through
configuration.import; the agent template is linked to the agent's host with a hosts file of
simulated modules in every state, one silent and one refusing connections, and the HTTP
template to one host per module. Read through the API: every item has a value (the silent
and refused modules only their "answers" item), no value is the text null, and the triggers
in PROBLEM are exactly those of the silent, refused, not-ready and out-of-sync modules.

Usage: zabbix-server.py CLI SIM SOURCE_DIR. Exit 77 (skipped) without the packages.
"""
import ctypes
import ctypes.util
import glob
import gzip
import itertools
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVER = "/usr/sbin/zabbix_server"
AGENT = "/usr/sbin/zabbix_agentd"
FRONTEND = "/usr/share/zabbix"
SCHEMA = "/usr/share/zabbix-server-pgsql"
PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1:] or [""]
PG_BIN = PG_BIN[0]
AGENT_TEMPLATE = "Velmora Local Modules by Zabbix agent"
HTTP_TEMPLATE = "Velmora LM by HTTP"
# Short times for a test; the templates' macros carry them.
MACROS = {"{$VELMORA.INTERVAL}": "1s", "{$VELMORA.NODATA.TIME}": "3s",
          "{$VELMORA.NOTREADY.TIME}": "3s", "{$VELMORA.TIMEOUT}": "2s"}
DEADLINE = 150  # seconds from the server's start to the expected state


def free_port(zabbix=False):
    """A free loopback port; Zabbix' daemons take only 1024-32767."""
    for _ in range(200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", random.randint(20000, 32767) if zabbix else 0))
            except OSError:  # taken: another
                continue
            return s.getsockname()[1]
    raise AssertionError("no free port")


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.pg_data = None
        self.as_postgres = None

    def log(self, name):
        return open(os.path.join(self.tmp, name + ".log"), "w")

    def start(self, name, argv, **kw):
        p = subprocess.Popen(argv, stdout=self.log(name), stderr=subprocess.STDOUT, **kw)
        self.procs.append((name, p))
        return p

    def tail(self, name, n=30):
        try:
            with open(os.path.join(self.tmp, name + ".log"), errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def stop(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in reversed(self.procs):
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        if self.pg_data:
            subprocess.run(self.pg(["pg_ctl", "-D", self.pg_data, "-m", "immediate", "stop"]),
                           capture_output=True, timeout=60)

    def pg(self, argv):
        argv = [os.path.join(PG_BIN, argv[0])] + argv[1:]
        # PostgreSQL refuses to run as root: as root, its programs run as its system user.
        return ["runuser", "-u", "postgres", "--"] + argv if self.as_postgres else argv


def wait_for(what, check, seconds, step=0.5):
    end = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def start_postgres(run):
    run.as_postgres = os.geteuid() == 0
    data = os.path.join(run.tmp, "pg")
    os.mkdir(data, 0o700)
    if run.as_postgres:
        os.chmod(run.tmp, 0o755)
        pw = pwd.getpwnam("postgres")
        os.chown(data, pw.pw_uid, pw.pw_gid)
    out = subprocess.run(run.pg(["initdb", "-D", data, "-A", "trust", "-U", "zabbix", "-E",
                                 "UTF8", "--locale=C.UTF-8", "--no-sync"]),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    run.pg_data = data
    port = free_port()
    # A throw-away cluster: durability costs time and buys nothing here.
    with open(os.path.join(data, "postgresql.conf"), "a") as f:
        f.write(f"listen_addresses = '127.0.0.1'\nport = {port}\n"
                f"unix_socket_directories = '{data}'\nfsync = off\nsynchronous_commit = off\n"
                "full_page_writes = off\nshared_buffers = 64MB\nmax_connections = 60\n")
    out = subprocess.run(run.pg(["pg_ctl", "-D", data, "-l", os.path.join(data, "server.log"),
                                 "-w", "-t", "60", "start"]),
                         capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stdout + out.stderr + open(
        os.path.join(data, "server.log")).read()[-2000:]
    psql = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(port),
            "-U", "zabbix"]
    subprocess.run(psql + ["-d", "postgres", "-c", "CREATE DATABASE zabbix"], check=True,
                   capture_output=True, timeout=60)
    load_sql(port)
    return port


def sql_batches():
    """Debian's schema, images and data as a few large queries: psql would send the data's
    130,000 INSERTs one at a time and wait for each, which a busy machine turns into many
    minutes. The data is cut only between two INSERTs that begin a line."""
    for name in ("schema", "images"):
        yield gzip.open(os.path.join(SCHEMA, name + ".sql.gz")).read()
    data = gzip.open(os.path.join(SCHEMA, "data.sql.gz")).read()
    separator = b";\nINSERT INTO "
    parts = data.split(separator)
    for first in range(0, len(parts), 5000):
        last = min(first + 5000, len(parts))
        yield ((separator[2:] if first else b"") + separator.join(parts[first:last]) +
               (b";" if last < len(parts) else b""))


def load_sql(port):
    pq = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
    pq.PQconnectdb.restype = ctypes.c_void_p
    pq.PQconnectdb.argtypes = [ctypes.c_char_p]
    pq.PQstatus.argtypes = [ctypes.c_void_p]
    pq.PQerrorMessage.restype = ctypes.c_char_p
    pq.PQerrorMessage.argtypes = [ctypes.c_void_p]
    pq.PQexec.restype = ctypes.c_void_p
    pq.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    pq.PQresultStatus.argtypes = [ctypes.c_void_p]
    pq.PQresultErrorMessage.restype = ctypes.c_char_p
    pq.PQresultErrorMessage.argtypes = [ctypes.c_void_p]
    pq.PQclear.argtypes = [ctypes.c_void_p]
    pq.PQfinish.argtypes = [ctypes.c_void_p]
    conn = pq.PQconnectdb(f"host=127.0.0.1 port={port} user=zabbix dbname=zabbix".encode())
    try:
        assert pq.PQstatus(conn) == 0, pq.PQerrorMessage(conn).decode(errors="replace")
        # The foreign keys' triggers off while Debian's data goes in.
        for query in itertools.chain([b"SET session_replication_role = replica"],
                                     sql_batches()):
            result = pq.PQexec(conn, query)
            ok = pq.PQresultStatus(result) in (1, 2)  # PGRES_COMMAND_OK, PGRES_TUPLES_OK
            error = pq.PQresultErrorMessage(result) or b""
            pq.PQclear(result)
            assert ok, error.decode(errors="replace")[:2000]
    finally:
        pq.PQfinish(conn)


def start_server(run, db_port, **overrides):
    port = free_port(zabbix=True)
    conf = os.path.join(run.tmp, "zabbix_server.conf")
    # Few processes of each kind: the machine is shared, the test's hosts few.
    settings = dict(
        LogType="console", PidFile=f"{run.tmp}/server.pid", SocketDir=run.tmp,
        ListenIP="127.0.0.1", ListenPort=port, DBHost="127.0.0.1", DBPort=db_port,
        DBName="zabbix", DBUser="zabbix", AllowRoot=1, Timeout=10, CacheUpdateFrequency=1,
        HousekeepingFrequency=0, StartPollers=2, StartPollersUnreachable=1, StartHTTPPollers=1,
        StartPreprocessors=2, StartLLDProcessors=1, StartDBSyncers=1, StartTrappers=1,
        StartPingers=0, StartDiscoverers=0, StartAlerters=1, StartEscalators=1, StartTimers=1,
        StartHistoryPollers=1, StartReportWriters=0, UnreachablePeriod=3600)
    settings.update(overrides)
    with open(conf, "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in settings.items())
    run.start("server", [SERVER, "-f", "-c", conf])
    return port


def agent_line(source):
    """The shipped agent configuration's line, which the README shows as it is."""
    with open(os.path.join(source, "share/monitoring/zabbix-velmora-agent.conf")) as f:
        line = next(l.strip() for l in f if l.startswith("UserParameter=velmora.modules["))
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        assert line in f.read(), "README.md does not show the shipped UserParameter line"
    return line


def start_agent(run, cli, source):
    line = agent_line(source)
    port = free_port(zabbix=True)
    conf = os.path.join(run.tmp, "zabbix_agentd.conf")
    with open(conf, "w") as f:
        f.write(f"LogType=console\nPidFile={run.tmp}/agentd.pid\nHostname=velmora-agent\n"
                f"Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort={port}\nStartAgents=2\n"
                "Timeout=10\nAllowRoot=1\n")
        # The shipped line as written, with this build's program for velmora-cli.
        f.write(re.sub(r"(?<=,)(/usr/bin/)?velmora-cli(?= )", cli, line) + "\n")
    run.start("agent", [AGENT, "-f", "-c", conf])
    return port


def start_frontend(run, db_port, server_port):
    ui = os.path.join(run.tmp, "ui")
    shutil.copytree(FRONTEND, ui, symlinks=True)
    conf = os.path.join(run.tmp, "zabbix.conf.php")
    # Debian's frontend reads its settings from one fixed path in /etc; this copy from ours.
    core = os.path.join(ui, "include/classes/core/CConfigFile.php")
    text = open(core).read()
    assert "'/etc/zabbix/zabbix.conf.php'" in text, core
    with open(core, "w") as f:
        f.write(text.replace("'/etc/zabbix/zabbix.conf.php'", repr(conf)))
    with open(conf, "w") as f:
        f.write(f"""<?php
$DB['TYPE'] = ZBX_DB_POSTGRESQL;
$DB['SERVER'] = '127.0.0.1';
$DB['PORT'] = '{db_port}';
$DB['DATABASE'] = 'zabbix';
$DB['USER'] = 'zabbix';
$DB['PASSWORD'] = '';
$DB['SCHEMA'] = '';
$ZBX_SERVER = '127.0.0.1';
$ZBX_SERVER_PORT = '{server_port}';
$ZBX_SERVER_NAME = 'velmora-test';
$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
""")
    port = free_port()
    run.start("php", ["php", "-n", "-d", "extension=pgsql", "-d", "extension=mbstring",
                      "-d", "extension=bcmath", "-d", "extension=gd", "-d", "extension=xml",
                      "-d", "memory_limit=512M", "-d", "post_max_size=64M",
                      "-d", "max_execution_time=300",
                      "-S", f"127.0.0.1:{port}", "-t", ui])
    return f"http://127.0.0.1:{port}/api_jsonrpc.php"


class Api:
    def __init__(self, url, timeout=120):
        self.url = url
        self.timeout = timeout
        self.auth = None
        self.id = 0

    def __call__(self, method, params):
        self.id += 1
        body = {"jsonrpc": "2.0", "method": method, "params": params, "id": self.id}
        if self.auth:
            body["auth"] = self.auth
        req = urllib.request.Request(self.url, json.dumps(body).encode(),
                                     {"Content-Type": "application/json-rpc"})
        with urllib.request.urlopen(req, timeout=self.timeout) as r:
            answer = json.loads(r.read())
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]


def start_fleet(run, sim, name, *options):
    hosts = os.path.join(run.tmp, name + ".hosts")
    manifest = os.path.join(run.tmp, name + ".jsonl")
    p = run.start(name, [sim, "--listen", "127.0.0.1:0", "--fleet-hosts", hosts,
                         "--fleet-manifest", manifest, *options])
    wait_for(f"{name} to listen", lambda: p.poll() is None and "listening on" in run.tail(name)
             or (p.poll() is not None and sys.exit(f"{name} did not start")), 10, 0.1)
    with open(manifest) as f:
        return [json.loads(line) for line in f]


def expected_problems(modules, sync_max, now_ms):
    """The triggers that must be PROBLEM: (module URL, kind)."""
    want = set()
    for m in modules:
        if m.get("silent") or m.get("refused"):
            want.add((m["url"], "not_answering"))
            continue
        if m["state"] != "ready":
            want.add((m["url"], "not_ready"))
        if m["lastSync"] is not None and (now_ms - m["lastSync"]) / 1000 > sync_max:
            want.add((m["url"], "sync_old"))
    return want


KINDS = [("не отвечает", "not_answering"), ("не в состоянии ready", "not_ready"),
         ("давно не синхронизировался", "sync_old")]


def kind_of(description):
    for text, kind in KINDS:
        if description.endswith(text):
            return kind
    return description


def main():
    cli, sim, source = sys.argv[1:4]
    needed = [SERVER, AGENT, os.path.join(FRONTEND, "api_jsonrpc.php"),
              os.path.join(SCHEMA, "schema.sql.gz"), os.path.join(PG_BIN, "initdb"),
              shutil.which("php") or "/nonexistent"]
    missing = [p for p in needed if not os.path.exists(p)]
    if missing:
        print(f"SKIP: missing {missing} (scripts/deps.sh test)")
        return 77
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="velmora-zabbix-server-")
    run = Run(tmp)
    try:
        db_port = start_postgres(run)
        t_db = time.monotonic() - started
        print(f"database ready after {t_db:.1f} s", flush=True)
        server_port = start_server(run, db_port)
        api = Api(start_frontend(run, db_port, server_port))

        fleet = start_fleet(run, sim, "fleet", "--fleet", "5", "--init-seconds", "600")
        silent = start_fleet(run, sim, "silent", "--fleet", "1", "--fleet-base", "127.2.0.1",
                             "--fleet-silent", "100")
        refused = {"url": f"http://127.0.0.1:{free_port()}", "refused": True}
        modules = fleet + silent + [refused]
        hosts = os.path.join(tmp, "modules.txt")
        with open(hosts, "w") as f:
            f.write("# the chain's modules\n")
            f.writelines(m["url"] + "\n" for m in modules)
        os.chmod(tmp, 0o755)
        agent_port = start_agent(run, cli, source)

        wait_for("the frontend", lambda: _answers(api), 30)
        api.auth = api("user.login", {"username": "Admin", "password": "zabbix"})

        rules = {k: {"createMissing": True, "updateExisting": True} for k in
                 ("templates", "items", "discoveryRules", "triggers", "valueMaps")}
        rules["groups"] = {"createMissing": True}
        templates = sorted(glob.glob(os.path.join(source, "share/monitoring/zabbix-*.yaml")))
        assert len(templates) >= 2, templates
        for path in templates:
            with open(path, encoding="utf-8") as f:
                api("configuration.import", {"format": "yaml", "rules": rules,
                                             "source": f.read()})
        ids = {t["host"]: t["templateid"] for t in api("template.get", {
            "output": ["host"], "filter": {"host": [AGENT_TEMPLATE, HTTP_TEMPLATE]}})}
        assert len(ids) == 2, ids
        group = api("hostgroup.create", {"name": "Velmora test"})["groupids"][0]

        def macros(extra):
            return [{"macro": k, "value": v} for k, v in {**MACROS, **extra}.items()]

        api("host.create", {
            "host": "velmora-agent", "groups": [{"groupid": group}],
            "interfaces": [{"type": 1, "main": 1, "useip": 1, "ip": "127.0.0.1", "dns": "",
                            "port": str(agent_port)}],
            "templates": [{"templateid": ids[AGENT_TEMPLATE]}],
            "macros": macros({"{$VELMORA.HOSTS}": hosts})})
        shop_of = {}
        for n, m in enumerate(modules, 1):
            address, port = re.match(r"http://([\d.]+):(\d+)$", m["url"]).groups()
            name = f"shop-{n}"
            shop_of[name] = m["url"]
            api("host.create", {
                "host": name, "groups": [{"groupid": group}],
                "interfaces": [{"type": 1, "main": 1, "useip": 1, "ip": address, "dns": "",
                                "port": "10050"}],
                "templates": [{"templateid": ids[HTTP_TEMPLATE]}],
                "macros": macros({"{$VELMORA.PORT}": port})})
        t_setup = time.monotonic() - started

        urls = [m["url"] for m in modules]
        silent_urls = {m["url"] for m in modules if m.get("silent") or m.get("refused")}

        def state():
            items = api("item.get", {"output": ["key_", "lastvalue", "lastclock", "value_type",
                                                "state", "error", "hostid"],
                                     "groupids": [group], "selectHosts": ["host"],
                                     "templated": False})
            triggers = api("trigger.get", {"output": ["description", "value"],
                                           "groupids": [group], "expandDescription": True,
                                           "selectHosts": ["host"], "templated": False})
            return items, triggers

        now_ms = time.time() * 1000
        want = expected_problems(modules, 86400, now_ms)
        last = {}

        def settled():
            items, triggers = state()
            got = {"agent": set(), "http": set()}
            for t in triggers:
                if t["value"] != "1":
                    continue
                host = t["hosts"][0]["host"]
                if host == "velmora-agent":
                    m = re.match(r"ЛМ (\S+) ", t["description"])
                    got["agent"].add((m.group(1) if m else t["description"],
                                      kind_of(t["description"])))
                else:
                    got["http"].add((shop_of.get(host, host), kind_of(t["description"])))
            have = {}
            for i in items:
                if i["lastclock"] != "0":
                    have.setdefault(i["hosts"][0]["host"], set()).add(i["key_"])
            agent_keys = have.get("velmora-agent", set())
            discovered = all(f"velmora.lm.ok[{u}]" in agent_keys for u in urls)
            answered = all(f"velmora.lm.{k}[{u}]" in agent_keys for u in urls
                           if u not in silent_urls for k in ("status", "ready", "version",
                                                              "inn"))
            shops = all("velmora.lm.status" in have.get(h, ()) for h, u in shop_of.items()
                        if u not in silent_urls)
            last.update(items=items, triggers=triggers, got=got)
            return discovered and answered and shops and got == {"agent": want, "http": want}

        try:
            wait_for("the expected values and problems", settled, DEADLINE, 1)
        except AssertionError:
            print("expected PROBLEM:", sorted(want), file=sys.stderr)
            for template, problems in last.get("got", {}).items():
                print(f"got PROBLEM ({template}):", sorted(problems), file=sys.stderr)
            for i in last.get("items", []):
                print(" ", i["hosts"][0]["host"], i["key_"], repr(i["lastvalue"])[:80],
                      i["error"][:120], file=sys.stderr)
            raise
        t_settled = time.monotonic() - started

        items, triggers = last["items"], last["triggers"]
        # No value anywhere is the text null, in the latest values nor in the history.
        for i in items:
            assert i["lastvalue"].strip().lower() != "null", (i["hosts"], i["key_"])
        for value_type in ("1", "4"):
            history = api("history.get", {"output": ["itemid", "value"], "history": int(value_type),
                                          "hostids": list({i["hostid"] for i in items}),
                                          "limit": 100000})
            nulls = [h for h in history if h["value"].strip().lower() == "null"]
            assert not nulls, nulls[:5]
        # The silent and refused modules' state items hold nothing; their ok item says 0.
        for i in items:
            host, key = i["hosts"][0]["host"], i["key_"]
            for u in silent_urls:
                if host == "velmora-agent" and key.endswith(f"[{u}]"):
                    kind = key.split("[")[0]
                    if kind == "velmora.lm.ok":
                        assert i["lastvalue"] == "0", (key, i["lastvalue"])
                    elif kind != "velmora.lm.error":
                        assert i["lastclock"] == "0", (key, i["lastvalue"])
                    else:
                        assert i["lastvalue"], key
        # What the answering modules' items hold is what they answered.
        by_key = {(i["hosts"][0]["host"], i["key_"]): i["lastvalue"] for i in items}
        for n, m in enumerate(modules, 1):
            if m["url"] in silent_urls:
                continue
            for host, suffix in (("velmora-agent", f"[{m['url']}]"), (f"shop-{n}", "")):
                assert by_key[(host, "velmora.lm.status" + suffix)] == m["state"], (host, m)
                assert by_key[(host, "velmora.lm.version" + suffix)] == m["version"], (host, m)
                assert by_key[(host, "velmora.lm.inn" + suffix)] == m["inn"], (host, m)
                assert by_key[(host, "velmora.lm.ready" + suffix)] == str(
                    int(m["state"] == "ready")), (host, m)
        print(f"Zabbix {len(templates)} templates imported; {len(modules)} modules "
              f"({len(silent_urls)} without an answer) through the agent template and "
              f"{len(shop_of)} HTTP hosts; {len(items)} items, PROBLEM as expected: "
              f"{len(want)} per template; times: database {t_db:.1f} s, set up "
              f"{t_setup:.1f} s, settled {t_settled:.1f} s")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for name in ("server", "agent", "php"):
            print(f"--- {name} (last lines)\n{run.tail(name, 15)}", file=sys.stderr)
        return 1
    finally:
        run.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def _answers(api):
    try:
        return api("apiinfo.version", {})
    except Exception:
        return None


if __name__ == "__main__":
    sys.exit(main())
