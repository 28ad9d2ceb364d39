#!/usr/bin/python3
"""velmora-cli serve under bad requests: each gets its 4xx or 503, or is timed out, and a
legitimate probe of a simulated module still succeeds meanwhile.

No target, a file:// target, a 100 KB target, twenty target parameters, a client that sends
its request a byte at a time, 1,000 idle connections at once, 1,000 probes at once.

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


def legitimate(port, module):
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=10) as s:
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
        processes.append(subprocess.Popen([cli, "serve", "--listen", f"{HOST}:{port}"],
                                          stderr=subprocess.DEVNULL))
        for _ in range(100):
            try:
                legitimate(port, module)
                break
            except OSError:
                time.sleep(0.1)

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

        # A byte at a time: the server closes it when the whole request has not come in 10 s.
        slow = socket.create_connection((HOST, port), timeout=30)
        request = f"GET /probe?target={module} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
        started = time.monotonic()
        closed_after = None
        legit_meanwhile = []
        for i, byte in enumerate(request):
            try:
                slow.send(bytes([byte]))
            except OSError:
                closed_after = time.monotonic() - started
                break
            if i % 10 == 0:
                legit_meanwhile.append(legitimate(port, module))
            time.sleep(0.4)
        if closed_after is None:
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

        # 1,000 connections that send nothing: the oldest make room for new ones.
        idle = [socket.create_connection((HOST, port), timeout=10) for _ in range(1000)]
        took = legitimate(port, module)
        for s in idle:
            s.close()
        print(f"1,000 idle connections: a legitimate probe in {took * 1000:.0f} ms")

        # 1,000 probes at once: each an answer (200, or 503 for one that waited too long, or
        # closed to make room); the legitimate probe after them succeeds.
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
        print(f"1,000 probes at once: {counts} (0: closed to make room); a legitimate probe "
              f"meanwhile in {took * 1000:.0f} ms, after them in "
              f"{legitimate(port, module) * 1000:.0f} ms")
        assert processes[1].poll() is None, "the exporter ended"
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
