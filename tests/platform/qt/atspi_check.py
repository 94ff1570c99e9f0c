#!/usr/bin/python3
"""Walks the accessibility tree of a running program over AT-SPI, finds a node by the semantic
id its action runs, presses it and waits for the effect.

usage: atspi_check.py APP_NAME ID EXPECT_NAME [TIMEOUT]
Finds the application named APP_NAME, the first node whose default action is described by ID,
does that action, and waits until some node of the application is named EXPECT_NAME. ID and
EXPECT_NAME are shell-style patterns. Prints what it found; exits 0 on success, 1 otherwise."""
import fnmatch
import sys
import time

import pyatspi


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


def fresh(app):
    # Ask the program again rather than a cached copy: its tree changes with its state.
    pyatspi.Accessible.clear_cache(app)
    return app


def main():
    name, wanted, expect = sys.argv[1], sys.argv[2], sys.argv[3]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    deadline = time.time() + timeout
    app = find_app(name, deadline)
    if app is None:
        print(f"no application named {name!r} on the accessibility bus")
        return 1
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
                return 0
        time.sleep(0.2)
    print(f"after pressing, no node named {expect!r}")
    for node, depth in walk(fresh(app)):
        print("  " * depth + f"{node.getRoleName()} {node.name!r}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
