#!/usr/bin/env python3
"""A Save killed before each of its system calls in turn (strace's fault injection, SIGKILL):
after every kill the settings folder holds exactly what it held before, or that plus the whole
new file (an existing file: the old one or the whole new one, and at most the documented
.<name>.velmora-save), and the key folder no key or a whole one.
    save-killed.py SAVE_ONCE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

save_once = sys.argv[1]
if not shutil.which("strace"):
    print("save-killed: SKIPPED: strace is not installed")
    sys.exit(77)


def fail(message):
    print(f"save-killed: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def snapshot(folder):
    """Every file under folder, by its path relative to it, with its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def run(state, target, strace_options, trace=None):
    env = dict(os.environ, HOME=os.path.join(state, "home"),
               XDG_CONFIG_HOME=os.path.join(state, "config"))
    command = ["strace", "-qq", "-o", trace or os.devnull] + strace_options + [
        save_once, os.path.join(state, "settings", target)]
    return subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60)


def save_calls(trace):
    """(name, its count so far in the whole trace) of each system call between the markers."""
    counts, calls, inside = {}, [], False
    with open(trace) as f:
        for line in f:
            match = re.match(r"(\w+)\(", line)
            if not match:
                continue
            name = match.group(1)
            counts[name] = counts.get(name, 0) + 1
            if "/velmora-save-end" in line:
                break
            if inside:
                calls.append((name, counts[name]))
            if "/velmora-save-begin" in line:
                inside = True
    return calls


def scenario(name, template, target):
    work = tempfile.mkdtemp(prefix="save-killed-")
    try:
        baseline = os.path.join(work, "baseline")
        shutil.copytree(template, baseline)
        trace = os.path.join(work, "trace")
        done = run(baseline, target, [], trace)
        if done.returncode != 0:
            fail(f"{name}: Save did not succeed untouched: {done.stderr.decode()!r}")
        calls = save_calls(trace)
        if not calls:
            fail(f"{name}: the trace shows no system call between the markers")
        whole = snapshot(os.path.join(baseline, "settings"))[target]
        before = snapshot(os.path.join(template, "settings"))
        key_before = snapshot(os.path.join(template, "config"))
        killed = 0
        for i, (call, count) in enumerate(calls):
            state = os.path.join(work, f"run{i}")
            shutil.copytree(template, state)
            result = run(state, target, ["-e", f"trace={call}",
                                         "-e", f"inject={call}:signal=SIGKILL:when={count}"])
            killed += result.returncode == -9
            where = f"{name}: killed at {call} #{count} (system call {i + 1} of {len(calls)})"
            after = snapshot(os.path.join(state, "settings"))
            extra = {k: v for k, v in after.items() if before.get(k) != v}
            gone = [k for k in before if k not in after]
            leftover = f".{target}.velmora-save"
            if gone:
                fail(f"{where}: {gone} gone")
            for path, content in extra.items():
                if path == target and len(content) == len(whole) and \
                        content.split(b"\r\n")[0::2] == whole.split(b"\r\n")[0::2]:
                    continue  # the whole new file (the protected values differ per Save)
                if path == leftover and target in before:
                    continue  # the documented copy of a replacement, removed by the next Save
                fail(f"{where}: the folder holds {path} ({len(content)} bytes) that is "
                     f"neither what it held before nor the whole new file")
            keys = snapshot(os.path.join(state, "config"))
            if keys != key_before and not (
                    list(keys) == ["velmora/protection.key"] and
                    len(keys["velmora/protection.key"]) == 32):
                fail(f"{where}: the key folder holds {sorted(keys)}")
            shutil.rmtree(state)
        # A trace that shifted between runs would make later kills miss their call.
        if killed < len(calls):
            fail(f"{name}: only {killed} of {len(calls)} runs were killed")
        print(f"save-killed: {name}: killed at each of {len(calls)} system calls, "
              "nothing left behind")
    finally:
        shutil.rmtree(work)


with tempfile.TemporaryDirectory() as templates:
    def template(name):
        folder = os.path.join(templates, name)
        for part in ("home", "config", "settings"):
            os.makedirs(os.path.join(folder, part))
        return folder

    first = template("first")
    scenario("a user's first Save", first, "u.ini")

    known = template("known")
    if run(known, "other.ini", []).returncode != 0:
        fail("the Save that makes a key failed")
    scenario("a Save to a new name", known, "new.ini")
    scenario("a Save over an existing file", known, "other.ini")
