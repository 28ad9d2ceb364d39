#!/usr/bin/python3
"""velmora-cli serve under bad requests: each gets its 4xx or 503, or is timed out, and a
legitimate probe of a simulated module still succeeds meanwhile.

No target, a file:// target, a 100 KB target, twenty target parameters, a client that sends
its request a byte at a time, 1,000 idle connections at once, 1,000 probes at once. Then two
floods for a bounded time against an exporter whose --targets are silent modules: GET
/metrics, and /probe of a silent module past the connection cap. Within one probe time-out
of each flood's end the queue is empty, the resident memory is back near where it was, and a
healthy probe succeeds.

Usage: exporter-abuse.py CLI SIM
"""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
OTHER = "127.0.0.2"  # the legitimate scraper's address; the floods come from HOST


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def exchange(port, request, timeout=15):
    """Sends the request bytes, returns the status code (0: closed without an answer)."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return 0
            data += chunk
    return int(data.split(b" ", 2)[1])


def get(port, target_query):
    return exchange(port, f"GET {target_query} HTTP/1.1\r\nHost: {HOST}\r\n"
                          "Connection: close\r\n\r\n".encode())


def legitimate(port, module, source=OTHER):
    """A probe from another loopback address than the floods' (the per-address share)."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(f"GET /probe?target={urllib.parse.quote(module, safe='')} HTTP/1.1\r\n"
                  f"Host: {HOST}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    took = time.monotonic() - start
    assert data.startswith(b"HTTP/1.1 200") and b"\nvelmora_lm_up 1\n" in data, data[:300]
    return took


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def waiting(port):
    """velmora_exporter_probes_waiting, from a /metrics whose own round ends at once."""
    with socket.create_connection((HOST, port), timeout=10, source_address=(OTHER, 0)) as s:
        s.sendall(f"GET /metrics HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
                  "X-Prometheus-Scrape-Timeout-Seconds: 0.1\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    for line in data.split(b"\n"):
        if line.startswith(b"velmora_exporter_probes_waiting "):
            return int(float(line.split()[1]))
    raise AssertionError(data[:300])


def flood(port, request, seconds, workers=64):
    """Sends the request on fresh connections from HOST for a bounded time; each client waits
    up to half a second for its answer, then leaves. Returns how many were sent."""
    end = time.monotonic() + seconds
    sent = [0]
    lock = threading.Lock()

    def client():
        while time.monotonic() < end:
            try:
                with socket.create_connection((HOST, port), timeout=0.5) as s:
                    s.sendall(request)
                    s.recv(100)
            except OSError:
                pass
            with lock:
                sent[0] += 1

    threads = [threading.Thread(target=client) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sent[0]


def floods(cli, sim, module, tmp, processes):
    """Both floods against an exporter whose targets are 200 silent modules."""
    hosts = os.path.join(tmp, "silent-hosts")
    sim_out = os.path.join(tmp, "silent.out")
    processes.append(subprocess.Popen([sim, "--listen", f"{HOST}:0", "--fleet", "200",
                                       "--fleet-silent", "100", "--fleet-base", "127.3.0.1",
                                       "--fleet-hosts", hosts],
                                      stdout=open(sim_out, "w"), stderr=subprocess.DEVNULL))
    for _ in range(100):
        if "listening on" in open(sim_out).read():
            break
        time.sleep(0.1)
    silent = open(hosts).read().split()[0]
    port = free_port()
    timeout = 2  # the probe time-out: the bound on the recovery
    exporter = subprocess.Popen([cli, "serve", "--listen", f"{HOST}:{port}", "--targets", hosts,
                                 "--timeout", str(timeout), "--max-probes", "16"],
                                stderr=subprocess.DEVNULL)
    processes.append(exporter)
    for _ in range(100):
        try:
            legitimate(port, module)
            break
        except OSError:
            time.sleep(0.1)
    base = rss_kb(exporter.pid)
    runs = [
        ("/metrics with 200 silent targets",
         f"GET /metrics HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(), 64),
        ("/probe of a silent module past the connection cap",
         f"GET /probe?target={urllib.parse.quote(silent, safe='')} HTTP/1.1\r\n"
         f"Host: {HOST}\r\n\r\n".encode(), 600),
    ]
    for name, request, workers in runs:
        peak = [base]
        sampling = [True]

        def sample():
            while sampling[0]:
                peak[0] = max(peak[0], rss_kb(exporter.pid))
                time.sleep(0.2)

        sampler = threading.Thread(target=sample)
        sampler.start()
        sent = flood(port, request, 6, workers)
        ended = time.monotonic()
        took = legitimate(port, module)
        assert took < timeout, f"{name}: a healthy probe took {took:.1f} s after the flood"
        left = None
        while time.monotonic() < ended + timeout + 1:
            left = waiting(port)
            if left == 0:
                break
            time.sleep(0.2)
        recovered = time.monotonic() - ended
        sampling[0] = False
        sampler.join()
        after = rss_kb(exporter.pid)
        print(f"{name}: {sent} requests in 6 s; RSS {base // 1024} MB before, "
              f"{peak[0] // 1024} MB at most, {after // 1024} MB after; queue empty "
              f"{recovered:.1f} s after the end; a healthy probe in {took * 1000:.0f} ms")
        assert left == 0, f"{name}: {left} probes still wait {recovered:.1f} s after the flood"
        # AddressSanitizer keeps freed memory in its quarantine (256 MB): the bound on what
        # stays after a flood is the Release build's; the sanitizer build checks the rest.
        if not os.environ.get("VELMORA_SANITIZED"):
            assert after < base + 64 * 1024, f"{name}: RSS {after} kB after, {base} kB before"
        assert exporter.poll() is None, "the exporter ended"


def main():
    cli, sim = sys.argv[1:3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard >= 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    tmp = tempfile.mkdtemp(prefix="velmora-abuse-")
    hosts = os.path.join(tmp, "hosts")
    sim_out = os.path.join(tmp, "sim.out")
    processes = [subprocess.Popen([sim, "--listen", f"{HOST}:0", "--fleet", "1", "--state",
                                   "ready", "--fleet-hosts", hosts],
                                  stdout=open(sim_out, "w"), stderr=subprocess.DEVNULL)]
    port = free_port()
    try:
        for _ in range(100):
            if "listening on" in open(sim_out).read():
                break
            time.sleep(0.1)
        module = open(hosts).read().split()[0]
        # 2130706433 is 127.0.0.1: the warning goes by the address bound, not the spelling.
        cli_err = os.path.join(tmp, "cli.err")
        processes.append(subprocess.Popen([cli, "serve", "--listen", f"2130706433:{port}"],
                                          stderr=open(cli_err, "w")))
        for _ in range(100):
            try:
                legitimate(port, module)
                break
            except OSError:
                time.sleep(0.1)

        started = open(cli_err, encoding="utf-8").read()
        assert "слушает" in started and "внимание" not in started, started

        cases = [
            ("no target", "/probe", 400),
            ("file://", "/probe?target=file:///etc/passwd", 400),
            ("100 KB target", "/probe?target=http://" + "a" * 100 * 1024, None),
            ("twenty targets", "/probe?" + "&".join(["target=" + module] * 20), 400),
        ]
        for name, query, expected in cases:
            status = get(port, query)
            ok = status == expected if expected else 400 <= status < 500 or status == 0
            assert ok, f"{name}: {status}"
            print(f"{name}: {status or 'closed'}; a legitimate probe: "
                  f"{legitimate(port, module) * 1000:.0f} ms")

        # A byte at a time for 3 s, then nothing: the library closes a connection idle for
        # 10 s; probes from another address go on meanwhile.
        slow = socket.create_connection((HOST, port), timeout=30)
        request = f"GET /probe?target={module} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
        started = time.monotonic()
        legit_meanwhile = []
        for i, byte in enumerate(request[:8]):
            slow.send(bytes([byte]))
            legit_meanwhile.append(legitimate(port, module))
            time.sleep(0.4)
        slow.settimeout(15)
        try:
            answer = slow.recv(100)
        except OSError:
            answer = b""
        closed_after = time.monotonic() - started
        assert answer == b"", answer[:100]
        slow.close()
        assert closed_after < 15, closed_after
        print(f"byte by byte: closed after {closed_after:.1f} s; legitimate probes meanwhile: "
              f"at most {max(legit_meanwhile) * 1000:.0f} ms")

        # 1,000 connections that send nothing from one address: it holds its share (384 of
        # 512), the library closes the rest at once, and another address is served.
        idle = [socket.create_connection((HOST, port), timeout=10) for _ in range(1000)]
        took = legitimate(port, module)
        for s in idle:
            s.close()
        print(f"1,000 idle connections: a legitimate probe in {took * 1000:.0f} ms")

        # 1,000 probes at once from one address: each an answer (200, or 503 for one that
        # waited too long), or closed past the address's share; the legitimate probe from
        # another address meanwhile and after them succeeds.
        results = []
        lock = threading.Lock()

        def one():
            try:
                status = get(port, f"/probe?target={module}")
            except OSError:
                status = 0
            with lock:
                results.append(status)

        threads = [threading.Thread(target=one) for _ in range(1000)]
        for t in threads:
            t.start()
        took = legitimate(port, module)
        for t in threads:
            t.join()
        counts = {s: results.count(s) for s in sorted(set(results))}
        assert set(counts) <= {0, 200, 503}, counts
        assert counts.get(200, 0) > 0, counts
        print(f"1,000 probes at once: {counts} (0: closed past the share); a legitimate probe "
              f"meanwhile in {took * 1000:.0f} ms, after them in "
              f"{legitimate(port, module) * 1000:.0f} ms")
        assert processes[1].poll() is None, "the exporter ended"
        floods(cli, sim, module, tmp, processes)
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        for p in reversed(processes):
            p.send_signal(signal.SIGTERM)
            p.wait(10)


if __name__ == "__main__":
    sys.exit(main())
