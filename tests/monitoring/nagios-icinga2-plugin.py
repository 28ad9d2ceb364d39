#!/usr/bin/python3
"""The shipped plugin definitions run by the real engines: Icinga 2 or Nagios 4.

The engine (Debian's daemon, run as the current user with its configuration, state and
logs in a temporary folder) loads the shipped file as a user includes it, only the program's
path made this build's, and checks hosts every second or two:

- a simulated module in each of the five states, a silent one and one address where nothing
  listens, all on the default port (5995) at loopback addresses of their own;
- a module on [::1] on an ephemeral port, the host's address written as a bare IPv6 address;
- the ready module again with thresholds in the forms admins write (1m30s, 100D), which the
  performance data must carry;
- Icinga 2 only: a host without an address, one whose address macro is misspelt and a
  user's own CheckCommand without "required" on a host without an address: each UNKNOWN,
  never a check of another module (what a monitor must never do);
- Nagios only: a service that forgot its thresholds: UNKNOWN with the reason.

Icinga 2's states are read through its REST API (the api feature on a loopback port, an API
user that logs in with a client certificate of the test's own CA); Nagios's from status.dat.

Usage: nagios-icinga2-plugin.py icinga2|nagios CLI SIM SOURCE_DIR
Exit 77 (skipped) when the engine is missing or the fleet's addresses are taken.
"""
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

ENGINE_TIME = 90  # seconds for every check to have a result
OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds):
    end = time.monotonic() + seconds
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except OSError as e:
            last = e
        time.sleep(0.5)
    raise AssertionError(f"{what}: not within {seconds} s (last: {last!r})")


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.processes = []

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, name, argv, env=None):
        out = open(self.path(name + ".out"), "wb")
        err = open(self.path(name + ".err"), "wb")
        p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        self.processes.append((name, p))
        return p

    def text(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    def stop(self):
        # Each process leads a group of its own: an engine's workers and the checks it
        # started go with it.
        for name, p in reversed(self.processes):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            try:
                os.killpg(p.pid, signal.SIGKILL)  # what stayed behind in the group
            except ProcessLookupError:
                pass


class Skip(Exception):
    pass


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def start_sim(run, sim, name, *options):
    p = run.start(name, [sim, "--profile", "p", "--password", "sim-password",
                         "--init-seconds", "3600", *options])
    url = wait_for(name + " listening",
                   lambda: p.poll() is not None or re.search(
                       r"listening on (?:\d+ addresses, )?(http://\S+?),?\s",
                       run.text(name + ".out")), 10)
    if p.poll() is not None:
        if p.returncode == 3:
            raise Skip(f"{name}: its address is taken: {run.text(name + '.err')}")
        raise AssertionError(f"{name} did not start: {run.text(name + '.err')}")
    return url.group(1)


class Host:
    """A host as both engines get it, a service on it, and what the service must end as."""

    def __init__(self, name, address, expected, output, vars=None):
        self.name = name
        self.address = address  # None: no address
        self.expected = expected
        self.output = output  # a regular expression the plugin's output must match
        self.vars = vars or {}  # velmora_* of Icinga's service, the thresholds and port too


def scenario(run, sim):
    base = {"icinga2": "127.65.0", "nagios": "127.66.0"}[run.engine]
    start_sim(run, sim, "fleet", "--fleet", "6", "--fleet-base", base + ".1",
              "--listen", "127.0.0.1:5995", "--fleet-silent", "17", "--fleet-seed", "4",
              "--fleet-manifest", run.path("fleet.jsonl"),
              "--fleet-hosts", run.path("fleet.hosts"))
    v6_port = None
    if has_ipv6_loopback():
        v6_url = start_sim(run, sim, "v6", "--state", "ready", "--listen", "[::1]:0")
        v6_port = v6_url.rsplit(":", 1)[1].rstrip("/")
    else:
        print("no IPv6 loopback here: the hosts on [::1] are left out")
    with open(run.path("fleet.jsonl")) as f:
        modules = [json.loads(line) for line in f]
    by_state = {"ready": OK, "initialization": WARNING, "sync_error": WARNING,
                "not_configured": CRITICAL, "failure": CRITICAL}
    hosts = []
    silent = [m for m in modules if m["silent"]]
    assert len(silent) == 1 and {m["state"] for m in modules} == set(by_state), modules
    for i, m in enumerate(modules):
        address = m["url"].removeprefix("http://").rsplit(":", 1)[0]
        if m["silent"]:
            hosts.append(Host(f"shop-silent", address, CRITICAL,
                              r"^LM CRITICAL - ЛМ по адресу http://%s:5995 не прислал ответ "
                              r"вовремя\." % re.escape(address), {"timeout": "2"}))
        else:
            hosts.append(Host(f"shop-{i}-{m['state']}", address, by_state[m["state"]],
                              r"^LM \w+ - %s, версия 1\.0\.0-sim" % m["state"]))
    ready = next(m for m in modules if m["state"] == "ready" and not m["silent"])
    ready_address = ready["url"].removeprefix("http://").rsplit(":", 1)[0]
    hosts.append(Host("shop-ready-thresholds", ready_address,
                      WARNING if ready["lastSync"] else OK,
                      r"^LM \w+ - ready, .*\| last_sync_age=\d+s;90;8640000;0; time="
                      if ready["lastSync"] else r"^LM OK - ready",
                      {"warning": "1m30s", "critical": "100D"}))
    refused = base.rsplit(".", 1)[0] + ".1.1"
    hosts.append(Host("shop-refusing", refused, CRITICAL,
                      r"^LM CRITICAL - Не удалось подключиться к ЛМ по адресу "
                      r"http://%s:5995\." % re.escape(refused)))
    if v6_port:
        hosts.append(Host("shop-ipv6", "::1", OK,
                          r"^LM OK - ready, версия 1\.0\.0-sim", {"port": v6_port}))
    return hosts


# -------------------------------------------------------------------------------------------
# Icinga 2

def make_ca(run):
    """A CA of the test's own, the daemon's certificate and the API user's client one."""
    ca = run.path("pki")
    os.makedirs(ca, mode=0o700)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=ca)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=velmora-test-ca")
    for cn in ("velmora-test", "velmora-test-client"):
        openssl("req", *ec, "-keyout", cn + ".key", "-out", cn + ".csr", "-subj", "/CN=" + cn)
        openssl("x509", "-req", "-in", cn + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", cn + ".crt", "-days", "2")
    return ca


def icinga_string(text):
    return json.dumps(text)  # Icinga's DSL reads JSON's string escapes


def run_icinga2(run, cli, source, hosts):
    icinga2 = shutil.which("icinga2")
    if not icinga2:
        raise Skip("icinga2 is missing (scripts/deps.sh test installs icinga2)")
    ca = make_ca(run)
    data = run.path("data")
    os.makedirs(os.path.join(data, "certs"))
    for name in ("velmora-test.crt", "velmora-test.key", "ca.crt"):
        shutil.copy(os.path.join(ca, name), os.path.join(data, "certs", name))
    with open(os.path.join(source, "share/monitoring/icinga2-velmora-lm.conf")) as f:
        shipped = f.read()
    assert shipped.count('"/usr/bin/velmora-cli"') == 1, "the command's path"
    with open(run.path("icinga2-velmora-lm.conf"), "w") as f:
        f.write(shipped.replace('"/usr/bin/velmora-cli"', icinga_string(cli)))

    api_port = free_port()
    lines = [
        'const NodeName = "velmora-test"',
        'const ZoneName = "velmora-test"',
        'const PluginDir = "/usr/lib/nagios/plugins"',  # as Debian's constants.conf has it
        "object Endpoint NodeName { }",
        "object Zone ZoneName { endpoints = [ NodeName ] }",
        "include <itl>",
        "include <plugins>",
        "include %s" % icinga_string(run.path("icinga2-velmora-lm.conf")),
        'object ApiListener "api" { bind_host = "127.0.0.1"; bind_port = %d }' % api_port,
        'object ApiUser "velmora-test" { client_cn = "velmora-test-client"; '
        'permissions = [ "objects/query/*" ] }',
        'object CheckerComponent "checker" { }',
        # A user's own first try, nothing required and one macro misspelt: Icinga drops -H.
        'object CheckCommand "velmora-lm-own" { command = [ %s, "check" ]; '
        'arguments = { "-H" = "$velmora_adress$" }; vars.velmora_address = "$address$" }'
        % icinga_string(cli),
        'template Service "velmora-test" { check_interval = 2s; retry_interval = 1s; '
        "max_check_attempts = 1 }",
    ]

    def service(host_name, command="velmora-lm", **vars):
        body = ['import "velmora-test"', f"host_name = {icinga_string(host_name)}",
                f"check_command = {icinga_string(command)}"]
        body += [f"vars.velmora_{k} = {icinga_string(v)}" for k, v in vars.items()]
        return f'object Service "lm" {{ {"; ".join(body)} }}'

    every = list(hosts)
    if hosts[-1].name == "shop-ipv6":
        every.append(Host("shop-v6-in-address6", None, OK, r"^LM OK - ready",
                          {"port": hosts[-1].vars["port"]}))
    every += [
        # Icinga hands the plugin an empty -H, which it refuses.
        Host("shop-without-address", None, UNKNOWN, r"^LM UNKNOWN - -H: адрес ЛМ пуст\."),
        Host("shop-misspelt-macro", "127.0.0.1", UNKNOWN,
             r"Non-optional macro 'adress' used in argument '-H' is missing",
             {"address": "$adress$"}),
        # Were there a default module, this would be the state of 127.0.0.1:5995.
        Host("shop-own-command", "127.0.0.1", UNKNOWN,
             r"^LM UNKNOWN - не указан ЛМ: ключ -H .* обязателен, запрос не отправлен\."),
    ]
    for host in every:
        attrs = ['check_command = "dummy"']
        if host.name == "shop-v6-in-address6":
            attrs.append('address6 = "::1"')
        elif host.address:
            attrs.append(f"address = {icinga_string(host.address)}")
        lines.append(f"object Host {icinga_string(host.name)} {{ {'; '.join(attrs)} }}")
        vars = dict(host.vars)
        command = "velmora-lm-own" if host.name == "shop-own-command" else "velmora-lm"
        if "thresholds" not in host.name and host.name not in ("shop-silent",):
            vars.setdefault("warning", "30d")
            vars.setdefault("critical", "60d")
        lines.append(service(host.name, command, **vars))
    config = run.path("icinga2.conf")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")

    env = dict(os.environ, ICINGA2_USER=_user(), ICINGA2_GROUP=_group())
    defines = [f"-D{name}={run.path(folder)}" for name, folder in
               (("DataDir", "data"), ("LogDir", "log"), ("CacheDir", "cache"),
                ("SpoolDir", "spool"), ("InitRunDir", "run"))]
    defines.append(f"-DPidPath={run.path('run/icinga2.pid')}")
    for folder in ("log", "cache", "spool", "run"):
        os.makedirs(run.path(folder), exist_ok=True)
    check = subprocess.run([icinga2, "daemon", "-C", "-c", config, *defines], env=env,
                           capture_output=True, text=True, timeout=120)
    if check.returncode != 0:
        raise AssertionError("icinga2 refused the configuration:\n" + check.stdout + check.stderr)
    daemon = run.start("icinga2", [icinga2, "daemon", "-c", config, *defines], env=env)

    context = ssl.create_default_context(cafile=os.path.join(ca, "ca.crt"))
    context.check_hostname = False  # the daemon's certificate names its node, not 127.0.0.1
    context.load_cert_chain(os.path.join(ca, "velmora-test-client.crt"),
                            os.path.join(ca, "velmora-test-client.key"))

    def services():
        if daemon.poll() is not None:
            raise AssertionError("icinga2 ended: " + run.text("icinga2.out")[-3000:])
        request = urllib.request.Request(
            f"https://127.0.0.1:{api_port}/v1/objects/services?attrs=host_name"
            "&attrs=last_check_result", headers={"Accept": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=5) as answer:
            results = json.load(answer)["results"]
        if len(results) != len(every) or any(not r["attrs"]["last_check_result"]
                                              for r in results):
            return None
        return {r["attrs"]["host_name"]: r["attrs"]["last_check_result"] for r in results}

    results = wait_for("a check result for every service", services, ENGINE_TIME)
    failures = []
    for host in every:
        result = results[host.name]
        state, output = int(result["state"]), result["output"]
        perfdata = result.get("performance_data") or []
        line = output + (" | " + " ".join(perfdata) if perfdata else "")
        print(f"{host.name}: state {state}: {line}")
        if state != host.expected or not re.search(host.output, line):
            failures.append(f"{host.name}: state {state}, expected {host.expected}: {line}")
        command = result.get("command") or []
        if host.address and host.expected != UNKNOWN:
            # The module the host names, and no other.
            if command[command.index("-H") + 1] != host.address:
                failures.append(f"{host.name}: ran {command}")
    return failures


def _user():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


def _group():
    import grp
    return grp.getgrgid(os.getgid()).gr_name


# -------------------------------------------------------------------------------------------
# Nagios 4

def run_nagios(run, cli, source, hosts):
    nagios = shutil.which("nagios4") or (os.access("/usr/sbin/nagios4", os.X_OK)
                                         and "/usr/sbin/nagios4")
    if not nagios:
        raise Skip("nagios4 is missing (scripts/deps.sh test installs nagios4-core)")
    with open(os.path.join(source, "share/monitoring/nagios-velmora-lm.cfg")) as f:
        shipped = f.read()
    assert shipped.count("/usr/bin/velmora-cli ") == 2, "the commands' path"
    with open(run.path("nagios-velmora-lm.cfg"), "w") as f:
        f.write(shipped.replace("/usr/bin/velmora-cli ", cli + " "))

    every = list(hosts) + [Host("shop-without-thresholds", hosts[0].address, UNKNOWN,
                                r"^LM UNKNOWN - -w: «-c» — не возраст")]
    objects = [
        "define timeperiod {\n timeperiod_name always\n alias always\n"
        " sunday 00:00-24:00\n monday 00:00-24:00\n tuesday 00:00-24:00\n"
        " wednesday 00:00-24:00\n thursday 00:00-24:00\n friday 00:00-24:00\n"
        " saturday 00:00-24:00\n}",
        "define command {\n command_name velmora_test_nothing\n command_line /bin/true\n}",
        "define contact {\n contact_name velmora-test\n host_notification_period always\n"
        " service_notification_period always\n host_notification_options n\n"
        " service_notification_options n\n host_notification_commands velmora_test_nothing\n"
        " service_notification_commands velmora_test_nothing\n}",
    ]
    for host in every:
        objects.append(
            f"define host {{\n host_name {host.name}\n address {host.address}\n"
            " max_check_attempts 1\n check_period always\n contacts velmora-test\n"
            " notification_period always\n notifications_enabled 0\n}")
        if host.name == "shop-without-thresholds":
            command = "check_velmora_lm"
        elif "port" in host.vars:
            command = f"check_velmora_lm_port!{host.vars['port']}!24h!72h"
        elif "warning" in host.vars:
            command = f"check_velmora_lm!{host.vars['warning']}!{host.vars['critical']}"
        else:
            command = "check_velmora_lm!30d!60d"
        objects.append(
            f"define service {{\n host_name {host.name}\n service_description lm\n"
            f" check_command {command}\n max_check_attempts 1\n check_interval 2\n"
            " retry_interval 1\n check_period always\n notification_period always\n"
            " contacts velmora-test\n notifications_enabled 0\n}")
    with open(run.path("objects.cfg"), "w") as f:
        f.write("\n".join(objects) + "\n")
    status = run.path("status.dat")
    os.makedirs(run.path("checkresults"))
    settings = {
        "log_file": run.path("nagios.log"),
        "cfg_file": [run.path("nagios-velmora-lm.cfg"), run.path("objects.cfg")],
        "object_cache_file": run.path("objects.cache"),
        "precached_object_file": run.path("objects.precache"),
        "status_file": status,
        "status_update_interval": 1,
        "nagios_user": _user(),
        "nagios_group": _group(),
        "check_external_commands": 0,
        "command_file": run.path("nagios.cmd"),
        "lock_file": run.path("nagios.lock"),
        "temp_file": run.path("nagios.tmp"),
        "temp_path": run.tmp,
        "check_result_path": run.path("checkresults"),
        "retain_state_information": 0,
        "state_retention_file": run.path("retention.dat"),
        "use_syslog": 0,
        "log_rotation_method": "n",
        "interval_length": 1,  # check_interval 2 is two seconds
        "service_inter_check_delay_method": "n",  # every check at once at the start
        "host_inter_check_delay_method": "n",
        "max_service_check_spread": 1,
        "check_result_reaper_frequency": 1,
        "execute_host_checks": 0,
        "enable_notifications": 0,
        "enable_event_handlers": 0,
        "enable_flap_detection": 0,
        "process_performance_data": 0,
        "service_check_timeout": 30,
        "enable_environment_macros": 0,
        "illegal_macro_output_chars": "`~$&|'\"<>",
    }
    with open(run.path("nagios.cfg"), "w") as f:
        for key, value in settings.items():
            for v in value if isinstance(value, list) else [value]:
                f.write(f"{key}={v}\n")
    verify = subprocess.run([nagios, "-v", run.path("nagios.cfg")], capture_output=True,
                            text=True, timeout=60)
    if verify.returncode != 0:
        raise AssertionError("nagios4 refused the configuration:\n" + verify.stdout)
    daemon = run.start("nagios", [nagios, run.path("nagios.cfg")])

    def states():
        if daemon.poll() is not None:
            raise AssertionError("nagios4 ended: " + run.text("nagios.out")[-3000:]
                                 + run.text("nagios.log")[-3000:] if os.path.exists(
                                     run.path("nagios.log")) else "")
        if not os.path.exists(status):
            return None
        found = {}
        with open(status, errors="replace") as f:
            for block in re.findall(r"^servicestatus \{\n(.*?)^\s*\}", f.read(), re.S | re.M):
                fields = dict(line.strip().split("=", 1) for line in block.splitlines()
                              if "=" in line)
                if fields.get("has_been_checked") == "1":
                    found[fields["host_name"]] = fields
        return found if len(found) == len(every) else None

    results = wait_for("a check result for every service", states, ENGINE_TIME)
    failures = []
    for host in every:
        fields = results[host.name]
        state = int(fields["current_state"])
        line = fields["plugin_output"]
        if fields.get("performance_data"):
            line += " | " + fields["performance_data"]
        print(f"{host.name}: state {state}: {line}")
        if state != host.expected or not re.search(host.output, line):
            failures.append(f"{host.name}: state {state}, expected {host.expected}: {line}")
    return failures


def main():
    engine, cli, sim, source = sys.argv[1:5]
    cli, sim = os.path.realpath(cli), os.path.realpath(sim)
    run = Run(tempfile.mkdtemp(prefix=f"velmora-{engine}-"))
    run.engine = engine
    started = time.monotonic()
    try:
        hosts = scenario(run, sim)
        failures = (run_icinga2 if engine == "icinga2" else run_nagios)(run, cli, source, hosts)
    except Skip as e:
        print(f"{engine}: skipped: {e}")
        return 77
    finally:
        run.stop()
    if failures:
        print(f"{engine}: FAILED:\n  " + "\n  ".join(failures), file=sys.stderr)
        print(f"(the run's files are kept in {run.tmp})", file=sys.stderr)
        return 1
    shutil.rmtree(run.tmp, ignore_errors=True)
    print(f"{engine}: every service as expected, in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
