#!/usr/bin/python3
"""A real Prometheus and Alertmanager with the shipped configuration, rules and inhibition.

Simulated modules in each of the five states (a fleet of velmora-lm-sim), one on a version of
its own, one that never answers and one that refuses connections, the last two with a shop's
name from the modules file; Prometheus and Alertmanager (Debian's, on loopback ports, their
storage in a temporary folder, a 1 s scrape interval) with share/monitoring/prometheus.yml,
velmora-alerts.yml and alertmanager.yml, and a webhook receiver in this script. The test reads
back what Prometheus stored (each module's state, up, the age of its last sync, why a probe
failed) and what reached the receiver:
- the modules that do not answer, with their shop's name and the cause of the failure;
- VelmoraModuleVersionDiffers for the odd module keeps its activeAt while the module changes
  state (through the simulator's /sim/state);
- with the exporter killed, VelmoraExporterDown and no module's not-answering alert, although
  Prometheus has one pending or firing for every module.

The shipped files are used as they are but for what a test must change: the addresses, the
intervals, and the alerts' "for" durations (minutes in production) cut to seconds, the
exporter's kept shorter than the modules' as shipped.

Usage: prometheus-e2e.py CLI SIM SOURCE_DIR [--screenshot PNG] [--graph PNG]
Exit 77 (skipped) when prometheus is missing.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import yaml


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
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
        time.sleep(0.25)
    raise AssertionError(f"{what}: not within {seconds} s (last: {last!r})")


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.processes = []

    def start(self, name, argv, **kw):
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        err = open(os.path.join(self.tmp, name + ".err"), "wb")
        p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
        self.processes.append((name, p))
        return p

    def log(self, name):
        with open(os.path.join(self.tmp, name + ".err"), errors="replace") as f:
            return f.read()

    def stop(self):
        for name, p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_fleet(run, sim, name, *options):
    hosts = os.path.join(run.tmp, name + ".hosts")
    manifest = os.path.join(run.tmp, name + ".jsonl")
    p = run.start(name, [sim, "--listen", "127.0.0.1:0", "--fleet-hosts", hosts,
                         "--fleet-manifest", manifest, *options])
    wait_for(name + " listening",
             lambda: p.poll() is None and "listening on" in open(
                 os.path.join(run.tmp, name + ".out")).read() or p.poll() is not None, 10)
    if p.poll() is not None:
        raise AssertionError(f"{name} did not start: {run.log(name)}")
    with open(manifest) as f:
        return [json.loads(line) for line in f]


# The alerts' "for" in the test: seconds, the exporter's shorter than the modules', as shipped.
TEST_FOR = {"VelmoraExporterDown": "1s"}
MODULE_FOR = "3s"


def shipped(source, name):
    with open(os.path.join(source, "share/monitoring", name)) as f:
        return yaml.safe_load(f)


def prometheus_config(source, exporter, alertmanager, static, from_file, tmp, interval):
    """The shipped files with the test's addresses and times. `from_file`: (url, shop)."""
    config = shipped(source, "prometheus.yml")
    config["global"]["scrape_interval"] = interval
    config["global"]["evaluation_interval"] = interval
    config["rule_files"] = [os.path.join(tmp, "velmora-alerts.yml")]
    config["alerting"]["alertmanagers"][0]["static_configs"] = [{"targets": [alertmanager]}]
    for job in config["scrape_configs"]:
        job["scrape_timeout"] = interval
        if job["job_name"] == "velmora_lm":
            job["static_configs"] = [{"targets": static}]
            job["file_sd_configs"][0]["files"] = [os.path.join(tmp, "velmora-modules.yml")]
            for rule in job["relabel_configs"]:
                if rule.get("target_label") == "__address__":
                    rule["replacement"] = exporter
        else:
            job["static_configs"] = [{"targets": [exporter]}]
    # The shipped module list's form: a group per shop, its name in `shop`.
    modules = shipped(source, "velmora-modules.yml")
    assert all("shop" in group["labels"] for group in modules), modules
    with open(os.path.join(tmp, "velmora-modules.yml"), "w") as f:
        yaml.safe_dump([{"targets": [url], "labels": {**modules[0]["labels"], "shop": shop}}
                        for url, shop in from_file], f, allow_unicode=True)
    rules = shipped(source, "velmora-alerts.yml")
    for group in rules["groups"]:
        for rule in group["rules"]:
            rule["for"] = TEST_FOR.get(rule["alert"], MODULE_FOR)
    with open(os.path.join(tmp, "velmora-alerts.yml"), "w") as f:
        yaml.safe_dump(rules, f, allow_unicode=True)
    path = os.path.join(tmp, "prometheus.yml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


def alertmanager_config(source, receiver, tmp):
    config = shipped(source, "alertmanager.yml")
    assert config["inhibit_rules"], "the shipped inhibition"
    config["route"].update(group_wait="1s", group_interval="1s", repeat_interval="1h")
    for r in config["receivers"]:
        for hook in r.get("webhook_configs", []):
            hook["url"] = receiver
    path = os.path.join(tmp, "alertmanager.yml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


class Receiver:
    """Alertmanager's webhook: every notification's alerts, in arrival order."""

    def __init__(self):
        self.alerts = []  # (arrival, alert)
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = min(int(self.headers.get("Content-Length", 0)), 16 << 20)
                body = json.loads(self.rfile.read(length))
                with owner.lock:
                    owner.alerts += [(time.monotonic(), a) for a in body["alerts"]]
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/alerts"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def firing(self, name, since=0.0):
        """The alerts named so that arrived firing after `since`, by instance (or exporter)."""
        with self.lock:
            return {a["labels"].get("instance", a["labels"].get("exporter")): a
                    for t, a in self.alerts
                    if t >= since and a["labels"]["alertname"] == name
                    and a["status"] == "firing"}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def query(prometheus, expr):
    url = f"http://{prometheus}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    answer = json.loads(get(url))
    assert answer["status"] == "success", answer
    return {r["metric"].get("instance"): r for r in answer["data"]["result"]}


def rule_alerts(prometheus, name):
    """Prometheus' own alerts of that name (pending or firing), by instance or exporter."""
    answer = json.loads(get(f"http://{prometheus}/api/v1/alerts"))
    return {a["labels"].get("instance", a["labels"].get("exporter")): a
            for a in answer["data"]["alerts"] if a["labels"]["alertname"] == name}


def set_state(module_url, state):
    request = urllib.request.Request(module_url + "/sim/state", data=state.encode(),
                                     method="POST")
    with urllib.request.urlopen(request, timeout=5) as answer:
        assert answer.status == 200, answer.status


def screenshot(url, png, tmp, size, script=None):
    """Headless Chromium, driven over its DevTools pipe: loads the page, runs `script` in it
    (a click that opens an alert's details), then saves the PNG."""
    chromium = shutil.which("chromium")
    if not chromium:
        raise AssertionError("chromium is missing (apt-get install chromium)")
    profile = tempfile.mkdtemp(dir=tmp)
    to_browser_read, to_browser = os.pipe()
    from_browser, from_browser_write = os.pipe()
    width, height = size.split(",")

    def pipe_as_3_and_4():  # where --remote-debugging-pipe looks, open across exec
        read, write = os.dup(to_browser_read), os.dup(from_browser_write)
        os.dup2(read, 3)
        os.dup2(write, 4)

    browser = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", f"--user-data-dir={profile}", "--hide-scrollbars",
         f"--window-size={size}", "--remote-debugging-pipe", "about:blank"],
        preexec_fn=pipe_as_3_and_4, close_fds=False, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(to_browser_read)
    os.close(from_browser_write)
    pending = b""
    counter = 0

    def call(method, session=None, **params):
        nonlocal pending, counter
        counter += 1
        message = {"id": counter, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in pending:
                chunk = os.read(from_browser, 1 << 20)
                if not chunk:
                    raise AssertionError("chromium closed its pipe")
                pending += chunk
            raw, pending = pending.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == counter:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]

    try:
        target = call("Target.createTarget", url="about:blank")["targetId"]
        session = call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        call("Emulation.setDeviceMetricsOverride", session, width=int(width),
             height=int(height), deviceScaleFactor=1, mobile=False)
        call("Page.navigate", session, url=url)
        wait_for("the page", lambda: call("Runtime.evaluate", session,
                                          expression="document.readyState")["result"][
            "value"] == "complete", 20)
        time.sleep(1)
        if script:
            call("Runtime.evaluate", session, expression=script)
            time.sleep(1)
        data = call("Page.captureScreenshot", session, format="png")["data"]
        with open(png, "wb") as f:
            f.write(base64.b64decode(data))
    finally:
        os.close(to_browser)
        os.close(from_browser)
        browser.terminate()
        browser.wait(20)
    print(f"screenshot: {png}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("sim")
    parser.add_argument("source")
    parser.add_argument("--screenshot")
    parser.add_argument("--graph")
    args = parser.parse_args()
    if not shutil.which("prometheus") or not shutil.which("prometheus-alertmanager"):
        print("SKIP: prometheus or prometheus-alertmanager is missing (scripts/deps.sh test)")
        return 77

    tmp = tempfile.mkdtemp(prefix="velmora-prometheus-")
    run = Run(tmp)
    receiver = Receiver()
    try:
        # One module in each of the five states, one on a version of its own, one that takes
        # connections and never answers, and a port where nothing listens.
        fleet = start_fleet(run, args.sim, "fleet", "--fleet", "5", "--fleet-base", "127.1.0.1",
                            "--init-seconds", "600")
        odd = start_fleet(run, args.sim, "odd", "--fleet", "1", "--fleet-base", "127.3.0.1",
                          "--state", "ready", "--module-version", "0.9.0-odd")[0]["url"]
        silent = start_fleet(run, args.sim, "silent", "--fleet", "1", "--fleet-base",
                             "127.2.0.1", "--fleet-silent", "100")[0]["url"]
        refused = f"http://127.0.0.1:{free_port()}"
        states = {m["url"]: m for m in fleet}
        assert sorted(m["state"] for m in fleet) == sorted(
            ["not_configured", "initialization", "ready", "sync_error", "failure"]), fleet
        shops = {silent: "Магазин 7, Садовая 1", refused: "Магазин 8, Мира 2"}

        exporter = f"127.0.0.1:{free_port()}"
        serve = run.start("serve", [args.cli, "serve", "--listen", exporter, "--timeout", "5",
                                    "--verbose"])
        wait_for("the exporter", lambda: "velmora_exporter_build_info" in get(
            f"http://{exporter}/metrics"), 10)

        alertmanager = f"127.0.0.1:{free_port()}"
        run.start("alertmanager", [
            "prometheus-alertmanager",
            f"--config.file={alertmanager_config(args.source, receiver.url, tmp)}",
            f"--storage.path={os.path.join(tmp, 'alertmanager')}",
            f"--web.listen-address={alertmanager}", "--cluster.listen-address="])
        wait_for("alertmanager ready",
                 lambda: urllib.request.urlopen(f"http://{alertmanager}/-/ready").status == 200,
                 30)

        prometheus = f"127.0.0.1:{free_port()}"
        config = prometheus_config(args.source, exporter, alertmanager, list(states) + [odd],
                                   list(shops.items()), tmp, "1s")
        run.start("prometheus", ["prometheus", f"--config.file={config}",
                                 f"--storage.tsdb.path={os.path.join(tmp, 'data')}",
                                 f"--web.listen-address={prometheus}",
                                 "--rules.alert.resend-delay=1s",
                                 "--web.console.templates=/etc/prometheus/consoles",
                                 "--web.console.libraries=/etc/prometheus/console_libraries"])
        wait_for("prometheus ready", lambda: "Ready" in get(f"http://{prometheus}/-/ready"), 30)

        everyone = list(states) + [odd, silent, refused]
        up = wait_for("every module's velmora_lm_up",
                      lambda: (r := query(prometheus, "velmora_lm_up")) and
                      all(u in r for u in everyone) and r, 30)
        for url in everyone:
            expected = "0" if url in shops else "1"
            assert up[url]["value"][1] == expected, (url, up[url])
        scraped = query(prometheus, 'up{job="velmora_lm"}')
        assert all(scraped[u]["value"][1] == "1" for u in everyone), scraped

        current = query(prometheus, "velmora_lm_status == 1")
        for url, module in states.items():
            assert current[url]["metric"]["status"] == module["state"], (url, current.get(url))
        assert silent not in current and refused not in current

        expected = {silent: "timeout", refused: "refused"}
        wait_for("why the two failed", lambda: {
            u: r["metric"]["cause"]
            for u, r in query(prometheus, "velmora_probe_failure_info").items()} == expected, 10)

        ages = query(prometheus, "time() - velmora_lm_last_sync_timestamp_seconds")
        now = time.time()
        for url, module in states.items():
            if module["lastSync"] is None:
                assert url not in ages, (url, ages.get(url))
                continue
            expected = now - module["lastSync"] / 1000
            got = float(ages[url]["value"][1])
            assert abs(got - expected) < 60, (url, got, expected)

        failure = next(u for u, m in states.items() if m["state"] == "failure")
        wait_for("VelmoraModuleNotReady firing for the module in failure",
                 lambda: failure in query(
                     prometheus, 'ALERTS{alertname="VelmoraModuleNotReady",alertstate="firing"}'),
                 30)
        ready = next(u for u, m in states.items() if m["state"] == "ready")
        alerts = query(prometheus, 'ALERTS{alertname="VelmoraModuleNotReady"}')
        assert ready not in alerts and odd not in alerts, alerts

        # At the receiver: the two that do not answer, by their shop's name and cause.
        down = wait_for("VelmoraModuleNotAnswering at the receiver for the silent and refused",
                        lambda: (r := receiver.firing("VelmoraModuleNotAnswering")) and
                        set(r) == set(shops) and r, 30)
        for url, cause in ((silent, "timeout"), (refused, "refused")):
            annotations = down[url]["annotations"]
            assert down[url]["labels"]["shop"] == shops[url], down[url]
            assert f"«{shops[url]}» ({url})" in annotations["summary"], annotations
            assert f"причина {cause}." in annotations["description"], annotations

        # The odd version keeps its alert, and when it began, across a change of state.
        differs = wait_for("VelmoraModuleVersionDiffers at the receiver for the odd module",
                           lambda: (r := receiver.firing("VelmoraModuleVersionDiffers")) and
                           set(r) == {odd} and r, 30)
        assert "0.9.0-odd" in differs[odd]["annotations"]["description"], differs
        began = rule_alerts(prometheus, "VelmoraModuleVersionDiffers")[odd]
        assert began["state"] == "firing", began
        set_state(odd, "sync_error")
        wait_for("the odd module's new state in Prometheus",
                 lambda: query(prometheus, "velmora_lm_info")[odd]["metric"]["status_raw"] ==
                 "sync_error", 15)
        time.sleep(2)  # a few evaluations with the new state
        after = rule_alerts(prometheus, "VelmoraModuleVersionDiffers")
        assert odd in after and after[odd]["state"] == "firing", after
        assert after[odd]["activeAt"] == began["activeAt"], (began, after[odd])
        with receiver.lock:
            assert not [a for _, a in receiver.alerts
                        if a["labels"]["alertname"] == "VelmoraModuleVersionDiffers"
                        and a["status"] == "resolved"], "resolved on a change of state"

        # Debian's Prometheus has the classic web UI only, under /classic/.
        ui = "" if urllib.request.urlopen(f"http://{prometheus}/-/ready").status == 200 and \
            "classic" not in urllib.request.urlopen(f"http://{prometheus}/").url else "/classic"
        if args.screenshot:
            # The firing rule opened, its annotations shown, the rules at rest hidden.
            screenshot(f"http://{prometheus}{ui}/alerts", args.screenshot, tmp, "1280,940",
                       "$('#inactiveAlerts').click();"
                       "$('.alert_header:contains(VelmoraModuleNotReady)').click();"
                       "$('div.show-annotations').click();")
        if args.graph:
            expr = urllib.parse.quote("velmora_lm_status == 1")
            screenshot(f"http://{prometheus}{ui}/graph?g0.expr={expr}&g0.tab=0"
                       "&g0.range_input=1m", args.graph, tmp, "1280,800")
        assert serve.poll() is None, run.log("serve")

        # The exporter dies: one alert for it, none for the modules behind it.
        serve.kill()
        serve.wait()
        killed = time.monotonic()
        wait_for("VelmoraExporterDown at the receiver",
                 lambda: exporter in receiver.firing("VelmoraExporterDown", killed), 30)
        # Prometheus holds every module not answering past its "for"...
        wait_for("VelmoraModuleNotAnswering firing in Prometheus for every module",
                 lambda: all(rule_alerts(prometheus, "VelmoraModuleNotAnswering")
                             .get(u, {}).get("state") == "firing" for u in everyone), 30)
        # ...and Alertmanager holds them back: they wait, inhibited, and reach no one.
        held = wait_for("every module alert inhibited in Alertmanager", lambda: (r := [
            a for a in json.loads(get(f"http://{alertmanager}/api/v2/alerts"))
            if a["labels"]["alertname"] == "VelmoraModuleNotAnswering"]) and len(r) == len(
            everyone) and all(a["status"]["inhibitedBy"] for a in r) and r, 15)
        assert held
        time.sleep(3)  # Alertmanager's group wait and interval, with a margin
        leaked = receiver.firing("VelmoraModuleNotAnswering", killed)
        assert not leaked, f"not-answering alerts with the exporter down: {sorted(leaked)}"
        exporter_alerts = receiver.firing("VelmoraExporterDown")
        assert set(exporter_alerts) == {exporter}, exporter_alerts

        print("modules:", ", ".join(f"{u} {m['state']}" for u, m in states.items()),
              f"{odd} 0.9.0-odd, {silent} silent, {refused} refused")
        print("Prometheus stored every state, up, sync age and failure cause; the receiver got "
              "the not-answering modules by shop and cause, a version alert that outlived a "
              "change of state, and for the killed exporter VelmoraExporterDown alone")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for name, _ in run.processes:
            print(f"--- {name} (standard error, the end) ---\n{run.log(name)[-3000:]}",
                  file=sys.stderr)
        with receiver.lock:
            print(f"--- the receiver ---\n{json.dumps([a for _, a in receiver.alerts])[-3000:]}",
                  file=sys.stderr)
        return 1
    finally:
        run.stop()
        receiver.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
