"""Walks the accessibility tree that a screen reader sees (AT-SPI) and prints what it finds
of Велмора: the application's name, its window's role and name, and its controls' names.
Then it points the host at a closed loopback port, presses СТАТУС and prints what the error
box gives a screen reader, and the title X shows for it ("box-title: ..."). Names are
printed with a visible mark for characters a reader should never get (⟦2060⟧)."""
import socket
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import control  # noqa: E402


def shown(text):
    return text.replace("\u2060", "⟦2060⟧").replace("\n", "⏎")


def walk(node, depth=0, found=None):
    found = [] if found is None else found
    if node is None or depth > 12:
        return found
    try:
        found.append((depth, node.get_role_name(), node.get_name()))
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1, found)
    except gi.repository.GLib.Error:
        pass
    return found


app = control.find_app()
if app is None:
    print("a11y: no application named Велмора on the accessibility bus", file=sys.stderr)
    sys.exit(1)

for depth, role, name in walk(app):
    print(f"{'  ' * depth}{role}: {shown(name)}")

# The error box of a network failure: the message carries word joiners in its address.
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    closed_port = s.getsockname()[1]
window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Велмора$"],
                        check=True, capture_output=True, text=True, timeout=30).stdout.split()[0]


def find(node, role, name, depth=0):
    if node is None or depth > 12:
        return None
    if node.get_role_name() == role and node.get_name() == name:
        return node
    for i in range(node.get_child_count()):
        found = find(node.get_child_at_index(i), role, name, depth + 1)
        if found is not None:
            return found
    return None


# The start-up probe (nothing listens on 127.0.0.1:5995) gives the controls back when it ends.
status = find(app, "push button", "СТАТУС")
deadline = time.time() + 30
while not status.get_state_set().contains(Atspi.StateType.ENABLED) and time.time() < deadline:
    time.sleep(0.2)


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)
    time.sleep(0.3)


def click(node):
    x, y = control.middle(node)
    xdo("mousemove", str(x), str(y), "click", "1")


click(control.find_control(app, "Хост ЛМ"))
xdo("key", "ctrl+a")
xdo("type", f"http://127.0.0.1:{closed_port}")
click(status)
box = None
deadline = time.time() + 20
while box is None and time.time() < deadline:
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if child is not None and child.get_role_name() == "alert":
            box = child
    time.sleep(0.3)
if box is None:
    print("a11y: no error box after СТАТУС", file=sys.stderr)
    sys.exit(1)
print("box:")
for depth, role, name in walk(box):
    print(f"{'  ' * (depth + 1)}{role}: {shown(name)}")
pid = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout
for w in subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", pid.strip()],
                        capture_output=True, text=True).stdout.split():
    if w != window:
        title = subprocess.run(["xprop", "-id", w, "_NET_WM_NAME"], capture_output=True,
                               text=True).stdout.strip()
        print(f"box-title: {title}")
