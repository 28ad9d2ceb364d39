#!/usr/bin/env python3
"""velmora-cli init at a terminal (a pseudo-terminal of this test): the password typed on
standard input is not echoed, the window's question is asked there, and the answer decides.
    terminal.py VELMORA_CLI VELMORA_LM_SIM
"""
import os
import re
import resource
import select
import subprocess
import sys
import signal
import tempfile
import termios
import time

cli, sim = sys.argv[1], sys.argv[2]


def fail(message):
    print(f"terminal: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def read_until(fd, pattern, seen, seconds=20):
    """Reads the terminal until the text so far matches pattern; returns all of it."""
    deadline = time.monotonic() + seconds
    while not re.search(pattern, seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            fail(f"waited for {pattern!r}; the terminal shows {seen!r}")
        try:
            seen += os.read(fd, 4096).decode("utf-8", "replace")
        except OSError:
            fail(f"the terminal closed before {pattern!r}; it showed {seen!r}")
    return seen


def run(url, answer, folder):
    token = os.path.join(folder, "token")
    with open(token, "w") as f:
        f.write("terminal-token\n")
    os.chmod(token, 0o600)
    master, slave = os.openpty()
    process = subprocess.Popen(
        [cli, "init", "--host", url, "--profile", "sim-profile", "--token-file", token,
         "--password-file", "-"],
        stdin=slave, stdout=subprocess.PIPE, stderr=slave, start_new_session=True)
    os.close(slave)
    seen = read_until(master, r"Введите пароль \(он не будет показан\): $", "")
    os.write(master, b"sim-password\n")
    seen = read_until(master, r"Да или нет\? \[д/Н\] $", seen)
    if "sim-password" in seen:
        fail("the password was echoed on the terminal")
    if "Желаете инициализировать ЛМ повторно?" not in seen:
        fail(f"the window's question is not on the terminal: {seen!r}")
    os.write(master, answer.encode() + b"\n")
    out = process.stdout.read().decode()
    code = process.wait(20)
    try:
        while select.select([master], [], [], 0.2)[0]:
            seen += os.read(master, 4096).decode("utf-8", "replace")
    except OSError:
        pass
    os.close(master)
    return code, out, seen


def interrupted(how, folder):
    """The secret prompt ended by a signal or by the terminal going away: the terminal's modes
    are what they were before, and a signal ends the process as that signal."""
    token = os.path.join(folder, "token")
    with open(token, "w") as f:
        f.write("terminal-token\n")
    os.chmod(token, 0o600)
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    # Port 9 on loopback: nothing is sent before the password is read.
    process = subprocess.Popen(
        [cli, "init", "--host", "http://127.0.0.1:9", "--profile", "p", "--token-file", token,
         "--password-file", "-"],
        stdin=slave, stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True,
        # SIGQUIT would leave a core file.
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    try:
        read_until(master, r"Введите пароль \(он не будет показан\): $", "")
        if termios.tcgetattr(slave)[3] & termios.ECHO:
            fail(f"{how}: echo is on at the secret prompt")
        if how == "closed terminal":
            os.close(master)
            master = None
        else:
            os.kill(process.pid, getattr(signal, how))
        code = process.wait(20)
        after = termios.tcgetattr(slave) if master is not None else None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(slave)
        if master is not None:
            os.close(master)
    if how == "closed terminal":
        if code == 0:
            fail(f"{how}: init ended in success")
    else:
        if after != before:
            fail(f"{how}: the terminal's modes are {after}, not {before} as before the prompt")
        if code != -getattr(signal, how):
            fail(f"{how}: ended with {code}, not by the signal")


with tempfile.TemporaryDirectory() as folder:
    for how in ("SIGINT", "SIGQUIT", "SIGTERM", "SIGHUP", "closed terminal"):
        interrupted(how, folder)

with tempfile.TemporaryDirectory() as folder:
    log = open(os.path.join(folder, "sim.log"), "w+")
    simulator = subprocess.Popen(
        [sim, "--listen", "127.0.0.1:0", "--state", "ready", "--profile", "sim-profile",
         "--password", "sim-password", "--init-seconds", "3600"],
        stdout=subprocess.PIPE, stderr=log)
    try:
        first = simulator.stdout.readline().decode()
        match = re.search(r"listening on (http://\S+)", first)
        if not match:
            fail(f"the simulator did not start: {first!r}")
        url = match.group(1)

        code, out, seen = run(url, "н", folder)
        if code != 1 or "Инициализация ЛМ не запущена." not in seen or out:
            fail(f"answered No: exit {code}, {out!r}, {seen!r}")
        code, out, seen = run(url, "д", folder)
        if code != 0 or not out.startswith("Процесс инициализации Локального Модуля запущен."):
            fail(f"answered Yes: exit {code}, {out!r}, {seen!r}")
        log.seek(0)
        posts = log.read().count("POST /api/v2/init 200")
        if posts != 1:
            fail(f"{posts} initialisations reached the simulator, not 1")
    finally:
        simulator.terminate()
        simulator.wait(10)
print("terminal: the password unechoed, the question asked and its answer obeyed; the "
      "terminal given back after Ctrl+C, Ctrl+\\, SIGTERM, SIGHUP and when it closes")
