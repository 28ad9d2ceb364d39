#!/usr/bin/python3
"""velmora-cli serve with --web.config.file: TLS and basic auth, as a real Prometheus meets them.

The test makes a CA, a server certificate for 127.0.0.1 and a client CA with openssl in a
temporary folder, takes share/monitoring/web-config.yml (promtool check web-config accepts it
as shipped, beside the files it names) and puts its own user's bcrypt hash in, made by
htpasswd with the password on standard input. Then:
- Debian's Prometheus scrapes the exporter's /metrics and a simulated module through /probe
  over TLS with basic_auth and a tls_config that trusts the test's CA: up == 1 and
  velmora_lm_up == 1;
- no credentials, a wrong password and an unknown user all get the same 401; a plain-HTTP
  client on the TLS port gets no HTTP answer;
- with RequireAndVerifyClientCert, a client without a certificate or with one from another CA
  is refused, one with a certificate from client_ca_file is served.

Usage: web-config-e2e.py CLI SIM SOURCE_DIR
Exit 77 (skipped) when prometheus, promtool, openssl or htpasswd is missing.
"""
import base64
import importlib.util
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

import yaml

found = importlib.util.spec_from_file_location(
    "prometheus_e2e", os.path.join(os.path.dirname(os.path.abspath(__file__)), "prometheus-e2e.py"))
e2e = importlib.util.module_from_spec(found)
found.loader.exec_module(e2e)


def openssl(tmp, *args):
    subprocess.run(["openssl", *args], cwd=tmp, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)


def make_ca(tmp, name):
    openssl(tmp, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN={name}")


def make_cert(tmp, ca, name, extension):
    openssl(tmp, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
    with open(os.path.join(tmp, f"{name}.ext"), "w") as f:
        f.write(extension + "\n")
    openssl(tmp, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def bcrypt(user, password):
    out = subprocess.run(["htpasswd", "-niBC", "5", user], input=password + "\n", text=True,
                         capture_output=True, check=True, timeout=30).stdout
    return out.strip().split(":", 1)[1]


def request(port, context, user=None, password=None, path="/metrics"):
    """(status, WWW-Authenticate, body) of a GET over TLS; raises on a refused handshake."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
            if user is not None:
                token = base64.b64encode(f"{user}:{password}".encode()).decode()
                head += f"Authorization: Basic {token}\r\n"
            s.sendall((head + "\r\n").encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1."):
        raise AssertionError(f"no HTTP answer: {data[:80]!r}")
    challenge = next((l.split(":", 1)[1].strip() for l in lines[1:]
                      if l.lower().startswith("www-authenticate:")), None)
    return int(lines[0].split()[1]), challenge, body.decode()


def plain_http_answer(port):
    """What a plain-HTTP client gets on the TLS port: the bytes before the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        try:
            while len(data) < 65536 and (chunk := s.recv(4096)):
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    return data


def start_serve(run, cli, name, config):
    port = e2e.free_port()
    p = run.start(name, [cli, "serve", "--web.listen-address", f"127.0.0.1:{port}",
                         "--web.config.file", config, "--timeout", "5"])
    e2e.wait_for(name + " listening", lambda: "слушает https://" in run.log(name) or
                 p.poll() is not None, 10)
    assert p.poll() is None, run.log(name)
    return port


def main():
    cli, sim, source = sys.argv[1:4]
    for tool in ("prometheus", "promtool", "openssl", "htpasswd"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is missing (scripts/deps.sh test)")
            return 77
    tmp = tempfile.mkdtemp(prefix="velmora-webconfig-")
    run = e2e.Run(tmp)
    try:
        shipped = os.path.join(source, "share/monitoring/web-config.yml")
        with open(shipped) as f:
            example = yaml.safe_load(f)
        tls = example["tls_server_config"]
        make_ca(tmp, "ca")
        make_cert(tmp, "ca", "server", "subjectAltName=IP:127.0.0.1")
        os.rename(os.path.join(tmp, "server.crt"), os.path.join(tmp, tls["cert_file"]))
        os.rename(os.path.join(tmp, "server.key"), os.path.join(tmp, tls["key_file"]))
        shutil.copy(shipped, os.path.join(tmp, "shipped.yml"))
        checked = subprocess.run(["promtool", "check", "web-config", "shipped.yml"], cwd=tmp,
                                 capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, checked.stdout + checked.stderr

        password = base64.b64encode(os.urandom(18)).decode()
        example["basic_auth_users"] = {"prometheus": bcrypt("prometheus", password)}
        config = os.path.join(tmp, "web-config.yml")
        with open(config, "w") as f:
            yaml.safe_dump(example, f)
        port = start_serve(run, cli, "serve", config)

        trusting = ssl.create_default_context(cafile=os.path.join(tmp, "ca.crt"))
        refusals = [request(port, trusting),
                    request(port, trusting, "prometheus", password + "x"),
                    request(port, trusting, "prometheus", ""),
                    request(port, trusting, "nobody", password)]
        for status, challenge, body in refusals:
            assert status == 401 and challenge and challenge.startswith("Basic "), (status, challenge)
        assert len({body for _, _, body in refusals}) == 1, "the 401s differ"
        status, _, body = request(port, trusting, "prometheus", password)
        assert status == 200 and "velmora_exporter_" in body, (status, body[:200])
        assert not plain_http_answer(port).startswith(b"HTTP/"), "plain HTTP was answered"
        try:
            request(port, ssl.create_default_context(), "prometheus", password)
            raise AssertionError("a client that does not trust the test's CA got through")
        except ssl.SSLCertVerificationError:
            pass

        # Prometheus: the exporter's own /metrics and one module through /probe.
        module = e2e.start_fleet(run, sim, "fleet", "--fleet", "1", "--state", "ready")[0]["url"]
        password_file = os.path.join(tmp, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(password)
        secured = {"scheme": "https",
                   "basic_auth": {"username": "prometheus", "password_file": password_file},
                   "tls_config": {"ca_file": os.path.join(tmp, "ca.crt")},
                   "static_configs": [{"targets": [f"127.0.0.1:{port}"]}]}
        prometheus_yml = os.path.join(tmp, "prometheus.yml")
        with open(prometheus_yml, "w") as f:
            yaml.safe_dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
                            "scrape_configs": [
                                dict(secured, job_name="velmora_exporter"),
                                dict(secured, job_name="velmora_lm", metrics_path="/probe",
                                     params={"target": [module]})]}, f)
        prometheus = f"127.0.0.1:{e2e.free_port()}"
        run.start("prometheus", ["prometheus", f"--config.file={prometheus_yml}",
                                 f"--storage.tsdb.path={os.path.join(tmp, 'data')}",
                                 f"--web.listen-address={prometheus}"])
        e2e.wait_for("prometheus ready", lambda: "Ready" in e2e.get(f"http://{prometheus}/-/ready"),
                     30)
        try:
            e2e.wait_for("up == 1 for both jobs over TLS with basic auth",
                         lambda: e2e.query(prometheus, 'up{job="velmora_exporter"} == 1') and
                         e2e.query(prometheus, 'up{job="velmora_lm"} == 1') and
                         e2e.query(prometheus, "velmora_lm_up == 1"), 30)
        except AssertionError:
            print(e2e.get(f"http://{prometheus}/api/v1/targets"))
            raise

        # Mutual TLS: only a certificate from client_ca_file gets in.
        make_ca(tmp, "clients")
        make_ca(tmp, "stranger")
        make_cert(tmp, "clients", "scraper", "extendedKeyUsage=clientAuth")
        make_cert(tmp, "stranger", "intruder", "extendedKeyUsage=clientAuth")
        mutual = dict(example)
        mutual["tls_server_config"] = dict(tls, client_ca_file="clients.crt",
                                           client_auth_type="RequireAndVerifyClientCert")
        mutual_config = os.path.join(tmp, "mutual.yml")
        with open(mutual_config, "w") as f:
            yaml.safe_dump(mutual, f)
        mutual_port = start_serve(run, cli, "serve-mutual", mutual_config)

        def with_cert(name):
            context = ssl.create_default_context(cafile=os.path.join(tmp, "ca.crt"))
            if name:
                context.load_cert_chain(os.path.join(tmp, f"{name}.crt"),
                                        os.path.join(tmp, f"{name}.key"))
            return context

        for name in (None, "intruder"):
            try:
                status, _, _ = request(mutual_port, with_cert(name), "prometheus", password)
            except (ssl.SSLError, ConnectionResetError, AssertionError):
                continue
            assert status == 403, (name, status)
        status, _, _ = request(mutual_port, with_cert("scraper"), "prometheus", password)
        assert status == 200, status
        for name in ("serve", "serve-mutual"):
            log = run.log(name)
            assert password not in log, f"{name} logged the password"
        print("TLS with basic auth: Prometheus up == 1; 401 x4 alike; plain HTTP refused; "
              "mutual TLS: only client_ca_file's certificate served")
        return 0
    finally:
        run.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
