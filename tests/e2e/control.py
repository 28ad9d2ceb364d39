"""Finds the controls of a running Велмора by the names a screen reader hears (AT-SPI) and
prints where they are on the screen, so that the end-to-end scripts click where a user would
without a copy of the window's layout.
    control.py [--pid PID] [--extents] NAME...
One line per NAME, in screen pixels: its middle "X Y", or with --extents "LEFT TOP WIDTH
HEIGHT". A label is never the answer: it carries the name of its edit, which takes the click.
Exit 1, saying why, when a name is not there within 30 s or names more than one control.
Runs in the program's D-Bus session; the program needs QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
The a11y scripts import it for the same look-up."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP_NAME = "Велмора"


def find_app(pid=None, seconds=30):
    """The application on the bus: the one of process pid, else the one named Велмора."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            try:
                if child is None:
                    continue
                if pid is not None and child.get_process_id() == pid:
                    return child
                if pid is None and child.get_name() == APP_NAME:
                    return child
            except GLib.Error:
                pass  # an application that has just left the bus
        time.sleep(0.3)
    return None


def controls_named(node, name, depth=0):
    """Every object under node (node itself excluded) named name, labels left out."""
    found = []
    if node is None or depth > 12:
        return found
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_name() == name and child.get_role_name() != "label":
            found.append(child)
        found.extend(controls_named(child, name, depth + 1))
    return found


def find_control(app, name, seconds=30):
    """The one control named name; the tree fills in after the window shows, hence the wait.
    Raises LookupError when there is none or more than one."""
    deadline = time.time() + seconds
    while True:
        found = controls_named(app, name)
        if len(found) > 1:
            roles = ", ".join(c.get_role_name() for c in found)
            raise LookupError(f"{len(found)} controls are named {name!r} ({roles})")
        if found:
            return found[0]
        if time.time() >= deadline:
            raise LookupError(f"no control is named {name!r}")
        time.sleep(0.3)


def extents(control):
    """LEFT, TOP, WIDTH, HEIGHT on the screen."""
    box = Atspi.Component.get_extents(control, Atspi.CoordType.SCREEN)
    return box.x, box.y, box.width, box.height


def middle(control):
    left, top, width, height = extents(control)
    return left + width // 2, top + height // 2


def main(argv):
    pid, want_extents, names = None, False, []
    args = iter(argv)
    for arg in args:
        if arg == "--pid":
            pid = int(next(args))
        elif arg == "--extents":
            want_extents = True
        else:
            names.append(arg)
    if not names:
        print(__doc__, file=sys.stderr)
        return 2
    app = find_app(pid)
    if app is None:
        whose = f"of process {pid}" if pid is not None else f"named {APP_NAME}"
        print(f"control: no application {whose} on the accessibility bus", file=sys.stderr)
        return 1
    lines = []
    for name in names:
        try:
            control = find_control(app, name)
        except LookupError as e:
            print(f"control: {e}", file=sys.stderr)
            return 1
        left, top, width, height = extents(control)
        if width <= 0 or height <= 0:
            print(f"control: {name!r} takes no room on the screen", file=sys.stderr)
            return 1
        place = (left, top, width, height) if want_extents else middle(control)
        lines.append(" ".join(str(v) for v in place))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
