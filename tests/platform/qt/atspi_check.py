#!/usr/bin/python3
"""Walks the accessibility tree of a running program over AT-SPI, finds a node by the semantic
id its action runs, presses it and waits for the effect.

usage: atspi_check.py APP_NAME ID EXPECT_NAME [TIMEOUT] [--type FIELD_ID TEXT]
Finds the application named APP_NAME, the first node whose default action is described by ID,
does that action, and waits until some node of the application is named EXPECT_NAME. ID and
EXPECT_NAME are shell-style patterns.

With --type, the field whose action is FIELD_ID is then focused through that action and TEXT
is typed on the keyboard (xdotool, into the program's window). The check then wants: the
field's Text interface reads TEXT with the caret after it; a listener saw the field take the focus and one
text-changed:insert event per typed character; the structure change of pressing ID reached the
listener as children-changed events; and the accessibility library rejected no event signal of
the program as malformed.

Prints what it found; exits 0 on success, 1 otherwise."""
import fnmatch
import os
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib


def walk(node, depth=0):
    yield node, depth
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def action_ids(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getDescription(i) for i in range(action.nActions)]


def find_app(name, deadline):
    desktop = pyatspi.Registry.getDesktop(0)
    while time.time() < deadline:
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def pump(seconds):
    # Events reach listeners only while the main context runs.
    end = time.time() + seconds
    context = GLib.MainContext.default()
    while time.time() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


class Heard:
    """What a listener registered with pyatspi hears from one application."""

    KINDS = ["focus:", "object:state-changed:focused", "object:text-changed", "object:children-changed"]

    def __init__(self, app_name):
        self.app_name = app_name
        self.events = []
        pyatspi.Registry.registerEventListener(self.on_event, *self.KINDS)

    def on_event(self, event):
        try:
            if event.host_application is None or event.host_application.name != self.app_name:
                return
            source = event.source.name if event.source is not None else None
        except Exception:
            source = None
        self.events.append((event.type, source, event.detail1, event.any_data))

    def of(self, prefix, source=None):
        return [e for e in self.events if e[0].startswith(prefix) and (source is None or e[1] == source)]


def find_action(app, wanted):
    for node, _ in walk(fresh(app)):
        if any(fnmatch.fnmatchcase(i, wanted) for i in action_ids(node)):
            return node
    return None


def text_of(node):
    try:
        return node.queryText().getText(0, -1) if node is not None else None
    except NotImplementedError:
        return None


def type_into(app, heard, field_id, text, deadline):
    field = find_action(app, field_id)
    if field is None:
        print(f"no field runs {field_id!r}")
        return 1
    name = field.name
    field.queryAction().doAction(0)
    pump(0.3)
    # Keys go to the window that has the X input focus; there is no window manager to give it.
    subprocess.run(["xdotool", "search", "--sync", "--limit", "1", "--name", f"^{app.name}$",
                    "windowfocus", "--sync"], check=True, timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True, timeout=30)
    value = None
    while time.time() < deadline:
        pump(0.2)
        value = text_of(find_action(app, field_id))
        if value == text and "".join(e[3] for e in heard.of("object:text-changed:insert", name)) == text:
            break
    print(f"field {name!r} reads {value!r} through its Text interface")
    for kind in Heard.KINDS:
        print(f"heard {len(heard.of(kind))} {kind} events")
    failures = []
    if value != text:
        failures.append(f"the Text interface reads {value!r}, not {text!r}")
    else:
        caret = find_action(app, field_id).queryText().caretOffset
        if caret != len(text):
            failures.append(f"the caret is at {caret}, not after the typed text ({len(text)})")
    if not heard.of("focus:", name) and not [e for e in heard.of("object:state-changed:focused", name) if e[2] == 1]:
        failures.append(f"no focus event for {name!r}")
    inserted = [e[3] for e in heard.of("object:text-changed:insert", name)]
    if "".join(inserted) != text or len(inserted) != len(text):
        failures.append(f"text-changed:insert events carried {inserted!r}, not one per character of {text!r}")
    if not heard.of("object:children-changed"):
        failures.append("no children-changed event arrived")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def fresh(app):
    # Ask the program again rather than a cached copy: its tree changes with its state.
    pyatspi.Accessible.clear_cache(app)
    return app


def main():
    args = sys.argv[1:]
    typing = None
    if "--type" in args:
        at = args.index("--type")
        typing = args[at + 1], args[at + 2]
        del args[at:at + 3]
    name, wanted, expect = args[0], args[1], args[2]
    timeout = float(args[3]) if len(args) > 3 else 20
    deadline = time.time() + timeout
    app = find_app(name, deadline)
    if app is None:
        print(f"no application named {name!r} on the accessibility bus")
        return 1
    heard = Heard(name) if typing else None
    target = None
    while target is None and time.time() < deadline:
        for node, depth in walk(fresh(app)):
            print("  " * depth + f"{node.getRoleName()} {node.name!r} {action_ids(node)}")
            if any(fnmatch.fnmatchcase(i, wanted) for i in action_ids(node)):
                target = node
                break
        if target is None:
            time.sleep(0.3)
    if target is None:
        print(f"no node runs {wanted!r}")
        return 1
    extents = target.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print(f"found {wanted!r}: {target.getRoleName()} {target.name!r} at {extents.x},{extents.y} {extents.width}x{extents.height}")
    target.queryAction().doAction(0)
    while time.time() < deadline:
        for node, _ in walk(fresh(app)):
            if fnmatch.fnmatchcase(node.name or "", expect):
                print(f"after pressing: {node.getRoleName()} {node.name!r}")
                return type_into(app, heard, typing[0], typing[1], deadline) if typing else 0
        pump(0.2)
    print(f"after pressing, no node named {expect!r}")
    for node, depth in walk(fresh(app)):
        print("  " * depth + f"{node.getRoleName()} {node.name!r}")
    return 1


def checked_for_malformed_signals():
    """Runs the check with the process's error output kept aside: the accessibility library
    reports there each event signal it drops as malformed."""
    kept = os.dup(2)
    with tempfile.TemporaryFile(mode="w+") as errors:
        os.dup2(errors.fileno(), 2)
        try:
            code = main()
        finally:
            sys.stderr.flush()
            os.dup2(kept, 2)
        errors.seek(0)
        text = errors.read()
    sys.stderr.write(text)
    dropped = [line for line in text.splitlines() if "invalid signature" in line.lower()]
    if dropped:
        print(f"{len(dropped)} event signals were dropped as malformed, the first: {dropped[0]}")
        return 1
    return code


if __name__ == "__main__":
    sys.exit(checked_for_malformed_signals())
