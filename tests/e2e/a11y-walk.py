"""Walks the accessibility tree that a screen reader sees (AT-SPI) and prints what it finds
of Велмора: the application's name, its window's role and name, and the report area's."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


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


deadline = time.time() + 30
app = None
while time.time() < deadline and app is None:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        if child is not None and child.get_name() == "Велмора":
            app = child
    if app is None:
        time.sleep(0.5)
if app is None:
    print("a11y: no application named Велмора on the accessibility bus", file=sys.stderr)
    names = [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]
    print(f"a11y: applications seen: {names}", file=sys.stderr)
    sys.exit(1)

for depth, role, name in walk(app):
    print(f"{'  ' * depth}{role}: {name}")
