#!/usr/bin/python3
"""One Prometheus scrape round through one exporter at chain size.

A fleet of simulated modules (velmora-lm-sim, 2,000 by default, 5 % silent, the states mixed),
one velmora-cli serve with its defaults, and Debian's Prometheus with the shipped
prometheus.yml and velmora-alerts.yml as they are (1 min interval, 10 s scrape time-out), the
modules from a file_sd list; all on loopback, sharing the machine's cores. After the first
round, one whole interval is measured: how many targets were scraped within it, how long the
scrapes took (against the time-out and the interval: the baseline of this run), how many
modules answered, and the exporter's CPU time and memory. Figures are printed, never judged.

Usage: bench/prometheus-round.py [BUILD] [--modules N] [--silent PERCENT]
BUILD defaults to build (the preset default).
"""
import argparse
import importlib.util
import os
import resource
import shutil
import sys
import tempfile
import time

import yaml

# The test script is loaded as a module: no compiled copy of it beside the sources.
sys.dont_write_bytecode = True

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
found = importlib.util.spec_from_file_location(
    "e2e", os.path.join(source, "tests/monitoring/prometheus-e2e.py"))
e2e = importlib.util.module_from_spec(found)
found.loader.exec_module(e2e)


def exporter_metric(exporter, name):
    for line in e2e.get(f"http://{exporter}/metrics").splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"{name} missing from the exporter's /metrics")


def scalar(prometheus, expr, at=None):
    """The value of a one-number expression, now or at that time."""
    query = {"query": expr, **({"time": f"{at:.3f}"} if at else {})}
    answer = e2e.json.loads(e2e.get(f"http://{prometheus}/api/v1/query?" +
                                    e2e.urllib.parse.urlencode(query)))
    assert answer["status"] == "success", answer
    result = answer["data"]["result"]
    return float(result[0]["value"][1]) if result else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(source, "build"))
    parser.add_argument("--modules", type=int, default=2000)
    parser.add_argument("--silent", type=float, default=5)
    args = parser.parse_args()
    cli = os.path.join(args.build, "velmora-cli")
    sim = os.path.join(args.build, "velmora-lm-sim")
    if not shutil.which("prometheus"):
        print("prometheus-round.py: prometheus is missing (scripts/deps.sh test)", file=sys.stderr)
        return 1
    # A listening socket per module, and the probes' connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    tmp = tempfile.mkdtemp(prefix="velmora-round-")
    run = e2e.Run(tmp)
    try:
        fleet = e2e.start_fleet(run, sim, "fleet", "--fleet", str(args.modules), "--fleet-base",
                                "127.4.0.1", "--fleet-silent", str(args.silent))
        silent = sum(m["silent"] for m in fleet)
        exporter = f"127.0.0.1:{e2e.free_port()}"
        serve = run.start("serve", [cli, "serve", "--listen", exporter])
        e2e.wait_for("the exporter", lambda: "velmora_exporter_build_info" in e2e.get(
            f"http://{exporter}/metrics"), 10)

        config = yaml.safe_load(open(os.path.join(source, "share/monitoring/prometheus.yml")))
        interval = float(config["global"]["scrape_interval"].rstrip("m")) * 60
        config.pop("alerting")
        config["rule_files"] = [os.path.join(source, "share/monitoring/velmora-alerts.yml")]
        for job in config["scrape_configs"]:
            if job["job_name"] == "velmora_lm":
                timeout = float(job["scrape_timeout"].rstrip("s"))
                job.pop("static_configs")
                job["file_sd_configs"][0]["files"] = [os.path.join(tmp, "modules.yml")]
                for rule in job["relabel_configs"]:
                    if rule.get("target_label") == "__address__":
                        rule["replacement"] = exporter
            else:
                job["static_configs"] = [{"targets": [exporter]}]
        with open(os.path.join(tmp, "modules.yml"), "w") as f:
            yaml.safe_dump([{"targets": [m["url"] for m in fleet]}], f)
        with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
            yaml.safe_dump(config, f)
        prometheus = f"127.0.0.1:{e2e.free_port()}"
        run.start("prometheus", ["prometheus", f"--config.file={tmp}/prometheus.yml",
                                 f"--storage.tsdb.path={tmp}/data",
                                 f"--web.listen-address={prometheus}"])
        e2e.wait_for("prometheus ready",
                     lambda: "Ready" in e2e.get(f"http://{prometheus}/-/ready"), 30)

        # The first round: Prometheus spreads the targets over the interval.
        e2e.wait_for("every module scraped once", lambda: scalar(
            prometheus, 'count(up{job="velmora_lm"})') == args.modules, interval + 30)
        cpu_before = exporter_metric(exporter, "process_cpu_seconds_total")
        begun = time.time()
        # A sample carries the time its scrape began and lands when the scrape ends: the
        # measured interval ends a time-out and a margin before the queries.
        time.sleep(interval + timeout + 5)
        cpu = exporter_metric(exporter, "process_cpu_seconds_total") - cpu_before
        rss = exporter_metric(exporter, "process_resident_memory_bytes")
        at = begun + interval
        window = f"{int(interval)}s"
        lm = 'job="velmora_lm"'

        def measure(expr):
            return scalar(prometheus, expr, at)

        within = measure(f"count(count_over_time(up{{{lm}}}[{window}]))")
        twice = measure(f"count(count_over_time(up{{{lm}}}[{window}]) > 1)")
        failed = measure(f"count(min_over_time(up{{{lm}}}[{window}]) == 0)")
        answered = measure(f"count(max_over_time(velmora_lm_up[{window}]) == 1)")
        timeouts = measure(f'count(max_over_time(velmora_probe_failure_info{{cause="timeout"}}'
                           f"[{window}]))")
        durations = {q: measure(f"quantile({q}, max_over_time(scrape_duration_seconds{{{lm}}}"
                                f"[{window}]))") for q in (0.5, 0.99, 1)}
        answering = measure(f"quantile(0.99, max_over_time(scrape_duration_seconds{{{lm}}}"
                            f"[{window}]) and on(instance) max_over_time(velmora_lm_up[{window}])"
                            " == 1)")
        assert serve.poll() is None, run.log("serve")

        print(f"{args.modules} modules, {silent} silent ({args.silent:g} %), one exporter, "
              f"scrape interval {interval:g} s, scrape time-out {timeout:g} s")
        print(f"targets scraped within the interval: {within:.0f} of {args.modules} "
              f"({twice:.0f} twice); scrapes that failed (up 0): {failed:.0f}")
        print(f"modules that answered (velmora_lm_up 1): {answered:.0f}; cause timeout: "
              f"{timeouts:.0f}")
        for q, d in durations.items():
            print(f"scrape duration, {'max' if q == 1 else f'p{q * 100:g}':>4}: {d:7.3f} s = "
                  f"{d / timeout:.3f} x the time-out, {d / interval:.3f} x the interval")
        print(f"scrape duration, p99 of the answering modules: {answering:.3f} s = "
              f"{answering / timeout:.4f} x the time-out")
        print(f"exporter CPU over the interval and the time-out: {cpu:.2f} s ({cpu / (interval + timeout + 5) * 100:.1f} % of a "
              f"core, {cpu / (args.modules * (interval + timeout + 5) / interval) * 1000:.2f} ms a probe); RSS {rss / 1e6:.0f} MB")
        return 0
    except AssertionError as error:
        print(f"prometheus-round.py: {error}", file=sys.stderr)
        for name, _ in run.processes:
            print(f"--- {name} ---\n{run.log(name)[-2000:]}", file=sys.stderr)
        return 1
    finally:
        run.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
