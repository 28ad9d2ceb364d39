#!/usr/bin/python3
"""A real Prometheus scrapes velmora-cli serve with the shipped configuration.

Simulated modules in each of the five states (a fleet of velmora-lm-sim), one that never
answers and one that refuses connections; Prometheus (Debian's, on a loopback port, its
storage in a temporary folder, a 1 s scrape interval) scrapes them through the exporter with
share/monitoring/prometheus.yml and velmora-alerts.yml. The test reads back through
/api/v1/query what Prometheus stored: each module's state, up, the age of its last sync, and
the alert VelmoraModuleNotReady firing for the module in failure.

The shipped files are used as they are but for what a test must change: the addresses, the
intervals, and the alerts' "for" durations (minutes in production) cut to seconds.

Usage: prometheus-e2e.py CLI SIM SOURCE_DIR [--screenshot PNG] [--graph PNG]
Exit 77 (skipped) when prometheus is missing.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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


def prometheus_config(source, exporter, static, from_file, tmp, interval):
    with open(os.path.join(source, "share/monitoring/prometheus.yml")) as f:
        config = yaml.safe_load(f)
    config["global"]["scrape_interval"] = interval
    config["global"]["evaluation_interval"] = interval
    config["rule_files"] = [os.path.join(tmp, "velmora-alerts.yml")]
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
    with open(os.path.join(tmp, "velmora-modules.yml"), "w") as f:
        yaml.safe_dump([{"targets": from_file}], f)
    with open(os.path.join(source, "share/monitoring/velmora-alerts.yml")) as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        for rule in group["rules"]:
            rule["for"] = "3s"
    with open(os.path.join(tmp, "velmora-alerts.yml"), "w") as f:
        yaml.safe_dump(rules, f, allow_unicode=True)
    path = os.path.join(tmp, "prometheus.yml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


def query(prometheus, expr):
    url = f"http://{prometheus}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    answer = json.loads(get(url))
    assert answer["status"] == "success", answer
    return {r["metric"].get("instance"): r for r in answer["data"]["result"]}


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
    if not shutil.which("prometheus"):
        print("SKIP: prometheus is missing (scripts/deps.sh test)")
        return 77

    tmp = tempfile.mkdtemp(prefix="velmora-prometheus-")
    run = Run(tmp)
    try:
        # One module in each of the five states, one that takes connections and never
        # answers, and a port where nothing listens.
        fleet = start_fleet(run, args.sim, "fleet", "--fleet", "5", "--fleet-base", "127.1.0.1",
                            "--init-seconds", "600")
        silent = start_fleet(run, args.sim, "silent", "--fleet", "1", "--fleet-base",
                             "127.2.0.1", "--fleet-silent", "100")
        refused = f"http://127.0.0.1:{free_port()}"
        states = {m["url"]: m for m in fleet}
        assert sorted(m["state"] for m in fleet) == sorted(
            ["not_configured", "initialization", "ready", "sync_error", "failure"]), fleet

        exporter = f"127.0.0.1:{free_port()}"
        serve = run.start("serve", [args.cli, "serve", "--listen", exporter, "--timeout", "5",
                                    "--verbose"])
        wait_for("the exporter", lambda: "velmora_exporter_build_info" in get(
            f"http://{exporter}/metrics"), 10)

        prometheus = f"127.0.0.1:{free_port()}"
        config = prometheus_config(args.source, exporter, list(states),
                                   [silent[0]["url"], refused], tmp, "1s")
        run.start("prometheus", ["prometheus", f"--config.file={config}",
                                 f"--storage.tsdb.path={os.path.join(tmp, 'data')}",
                                 f"--web.listen-address={prometheus}",
                                 "--web.console.templates=/etc/prometheus/consoles",
                                 "--web.console.libraries=/etc/prometheus/console_libraries"])
        wait_for("prometheus ready", lambda: "Ready" in get(f"http://{prometheus}/-/ready"), 30)

        everyone = list(states) + [silent[0]["url"], refused]
        up = wait_for("every module's velmora_lm_up",
                      lambda: (r := query(prometheus, "velmora_lm_up")) and
                      all(u in r for u in everyone) and r, 30)
        for url in everyone:
            expected = "1" if url in states else "0"
            assert up[url]["value"][1] == expected, (url, up[url])
        scraped = query(prometheus, 'up{job="velmora_lm"}')
        assert all(scraped[u]["value"][1] == "1" for u in everyone), scraped

        current = query(prometheus, "velmora_lm_status == 1")
        for url, module in states.items():
            assert current[url]["metric"]["status"] == module["state"], (url, current.get(url))
        assert silent[0]["url"] not in current and refused not in current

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
        firing = wait_for("VelmoraModuleNotReady firing for the module in failure",
                          lambda: failure in query(
                              prometheus,
                              'ALERTS{alertname="VelmoraModuleNotReady",alertstate="firing"}'),
                          30)
        assert firing
        down = wait_for("VelmoraModuleNotAnswering firing for the silent and refused modules",
                        lambda: (r := query(prometheus, 'ALERTS{alertname="VelmoraModuleNotAnswering",'
                                            'alertstate="firing"}')) and
                        set(r) == {silent[0]["url"], refused} and r, 30)
        assert down
        ready = next(u for u, m in states.items() if m["state"] == "ready")
        alerts = query(prometheus, 'ALERTS{alertname="VelmoraModuleNotReady"}')
        assert ready not in alerts, alerts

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
        print("modules:", ", ".join(f"{u} {m['state']}" for u, m in states.items()))
        print(f"Prometheus stored every state, up and sync age; {failure} (failure) fires "
              "VelmoraModuleNotReady")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for name, _ in run.processes:
            print(f"--- {name} (standard error, the end) ---\n{run.log(name)[-3000:]}",
                  file=sys.stderr)
        return 1
    finally:
        run.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
