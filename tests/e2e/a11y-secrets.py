"""Listens on the accessibility bus (AT-SPI) while the token and password fields of the
running Велмора are typed into, pasted into, cleared and filled by Load, as a screen reader
would. What these masked fields send must never hold their clear text: their change events
carry mask characters only, and no event of any object carries a secret.
    a11y-secrets.py <settings file to load> <token in it> <password in it>
Exit 0 when nothing leaked, 1 with the leaking events listed (their text only by length).
Prints the masked fields' events."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

import control  # noqa: E402

settings_file, loaded_token, loaded_password = sys.argv[1:4]
TYPED_TOKEN = "tok-SECRET-1"
TYPED_PASSWORD = "pw-SECRET-2"
PASTED = "PASTE-SECRET-3"
SECRETS = [TYPED_TOKEN, TYPED_PASSWORD, loaded_token, loaded_password]
events = []  # (type, role, name, text)


def on_event(event):
    try:
        role = event.source.get_role_name()
        name = event.source.get_name()
    except GLib.Error:
        role, name = "?", "?"
    text = event.any_data if isinstance(event.any_data, str) else ""
    events.append((event.type, role, name, text))


def pump(seconds):
    """Lets the listener receive what the bus holds for that long."""
    context = GLib.MainContext.default()
    end = time.time() + seconds
    while time.time() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)
    pump(0.3)


def masked_fields(node, depth=0):
    """The password text objects under node, by name."""
    found = {}
    if node is None or depth > 12:
        return found
    if node.get_role_name() == "password text":
        found[node.get_name()] = node
    for i in range(node.get_child_count()):
        found.update(masked_fields(node.get_child_at_index(i), depth + 1))
    return found


app = control.find_app()
if app is None:
    print("a11y-secrets: no application named Велмора on the accessibility bus", file=sys.stderr)
    sys.exit(1)
# The window is on the screen before anything is clicked.
subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Велмора$"],
               check=True, capture_output=True, text=True, timeout=30)

listener = Atspi.EventListener.new(on_event)
for kind in ("object:text-changed", "object:property-change", "object:text-selection-changed",
             "object:text-caret-moved", "object:visible-data-changed"):
    listener.register(kind)
# The start-up probe (nothing listens on 127.0.0.1:5995) gives the settings group back when
# it ends.
token_field = masked_fields(app).get("ТОКЕН")
deadline = time.time() + 30
while token_field is not None and time.time() < deadline and \
        not token_field.get_state_set().contains(Atspi.StateType.ENABLED):
    pump(0.2)
pump(0.5)
# Where the controls are, by the names a screen reader hears.
AT = {name: control.middle(control.find_control(app, name))
      for name in ("Хост ЛМ", "ТОКЕН", "ПАРОЛЬ", "ЗАГРУЗИТЬ")}


def click(name):
    x, y = AT[name]
    xdo("mousemove", str(x), str(y), "click", "1")


# Typing, character by character.
click("ТОКЕН")
xdo("type", "--delay", "30", TYPED_TOKEN)
click("ПАРОЛЬ")
xdo("type", "--delay", "30", TYPED_PASSWORD)
# Paste over the whole token: the text comes from the host edit's clipboard copy.
click("Хост ЛМ")
xdo("key", "ctrl+a")
xdo("type", "--delay", "10", PASTED)
xdo("key", "ctrl+a", "ctrl+c")
click("ТОКЕН")
xdo("key", "ctrl+a", "ctrl+v")
# Clearing: select all, then delete.
click("ПАРОЛЬ")
xdo("key", "ctrl+a", "BackSpace")
# Load: the file dialog opens with its name field focused.
click("ЗАГРУЗИТЬ")
subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Загрузить настройки"],
               check=True, capture_output=True, timeout=20)
pump(1)
xdo("type", "--delay", "10", settings_file)
xdo("key", "Return")
pump(2)

# Load went through: the fields hold as many characters as the file's values.
fields = masked_fields(app)
counts = {name: Atspi.Text.get_character_count(field) for name, field in fields.items()}
if counts != {"ТОКЕН": len(loaded_token), "ПАРОЛЬ": len(loaded_password)}:
    print(f"a11y-secrets: after Load the masked fields hold {counts} characters", file=sys.stderr)
    sys.exit(1)

def clear(event):
    """True when the event's text holds a secret, or (from a masked field) any character
    that is not a mask character."""
    masked_field = event[1] == "password text"
    return any(s in event[3] for s in SECRETS) or (
        masked_field and any(ch.isalnum() or ch == "-" for ch in event[3]))


def shown(event):
    """The event for the log; clear text of a secret is never printed, only its length."""
    text = f"<{len(event[3])} characters in clear>" if clear(event) else repr(event[3])
    return f"{event[0]} [{event[1]}: {event[2]}] {text}"


masked = [e for e in events if e[1] == "password text"]
changes = [e for e in masked if e[0].startswith("object:text-changed")]
leaks = [e for e in events if clear(e)]
for e in masked:
    print(shown(e))
if len(changes) < 4:
    print(f"a11y-secrets: only {len(changes)} change events from the masked fields: the "
          "listener heard too little to tell", file=sys.stderr)
    sys.exit(1)
if leaks:
    print("a11y-secrets: clear text of a masked field went out on the bus:", file=sys.stderr)
    for e in leaks:
        print(f"  {shown(e)}", file=sys.stderr)
    sys.exit(1)
print(f"a11y-secrets: {len(changes)} change events from the masked fields, none with their text")
