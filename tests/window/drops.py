#!/usr/bin/python3
"""Folders and files dragged from another program onto the real window's New job screen, run by
drops.sh inside a desktop session (Xvfb, a session bus, an unlocked keyring).

The photographer signed in earlier (through --serve, against the Plumeris stand-in), so the window
opens on the New job screen. A small GTK window offers the files, and the X server's XTest
extension moves the pointer from it to the middle of an area of the page and lets go. Where each
area lies, and what it says afterwards, is read as a screen reader reads it, through the page's
accessibility tree on the desktop's AT-SPI bus: the window under test tells nothing of itself.

Usage: drops.py <tarnwick executable> <plumeris-standin executable> <window scale>...
"""
import faulthandler
import json
import os
import subprocess
import sys
import time
import urllib.request

from gi.repository import Gio, GLib

exe, standin_exe, scales = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
began = time.monotonic()
# A hang says where it hangs, before drops.sh's bound ends everything without a word.
faulthandler.dump_traceback_later(120, exit=True)
here = os.path.dirname(os.path.abspath(__file__))
home = os.environ["HOME"]
PASSWORD = "harbour-light-42"
# Where the file manager's window sits: off the Tarnwick window (at the screen's top left) at
# either scale.
SOURCE_PLACE = (2400, 1760)

# AT-SPI's role of a landmark, and its coordinates from the window's top left.
LANDMARK = 110
WINDOW_COORDS = 1

SOURCE_CUE = "Drop to use this folder"
BACKUP_CUE = "Drop to back up to this folder"
NOT_A_FOLDER = {"Source": "Drop a folder or a card, not single files.",
                "Backups": "Drop a folder to back up to, not a single file."}

started = []
window_err = os.path.join(home, "window.err")


def say(text):
    print(f"[{time.monotonic() - began:5.1f} s] {text}", flush=True)


def fail(why):
    say(f"FAIL: {why}")
    if os.path.exists(window_err):
        say("--- the window's standard error, last lines:")
        with open(window_err, errors="replace") as f:
            print("".join(f.readlines()[-30:]), flush=True)
    sys.exit(1)


def line_of(child, starts, what, seconds=90):
    """The first line of child's output that starts with `starts`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = child.stdout.readline()
        if not line:
            fail(f"{what} ended early")
        if line.startswith(starts):
            return line.strip()
    fail(f"{what} said no \"{starts}\" in {seconds} s")


def stop(child):
    if child.poll() is None:
        child.terminate()
        child.wait(timeout=30)


def sign_in_earlier(server):
    """Signs in through the loopback door, as the photographer did in a browser before."""
    serve = subprocess.Popen([exe, "--serve"], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "TARNWICK_SERVER": server})
    started.append(serve)
    address = line_of(serve, "Tarnwick is serving ", "tarnwick --serve").split(" ")[-1]
    origin, token = address.split("/#token=")
    request = urllib.request.Request(
        f"{origin}/ipc/sign_in",
        data=json.dumps({"email": "demo@plumeris.test", "password": PASSWORD, "workspaceId": None}).encode(),
        headers={"X-Tarnwick-Token": token, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        signed = json.load(answer)
    if not signed.get("account"):
        fail(f"the sign-in gave no account: {signed}")
    stop(serve)


# ---- The page as AT-SPI shows it, asked over the accessibility bus itself: libatspi's client can
# deadlock when the page's events arrive during a call.

def a11y_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000).unpack()[0]
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)


bus = None


def ask(node, interface, method, args=None):
    return bus.call_sync(node[0], node[1], f"org.a11y.atspi.{interface}", method, args, None,
                         Gio.DBusCallFlags.NONE, 5000).unpack()


def prop(node, interface, name):
    return bus.call_sync(node[0], node[1], "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (f"org.a11y.atspi.{interface}", name)), None,
                         Gio.DBusCallFlags.NONE, 5000).unpack()[0]


def children(node):
    # One by one: a whole list leaves out the page, which the view embeds from the web process.
    count = prop(node, "Accessible", "ChildCount")
    return [tuple(ask(node, "Accessible", "GetChildAtIndex", GLib.Variant("(i)", (i,)))[0]) for i in range(count)]


def tarnwick_app(pid):
    """The window's process on the desktop's accessibility bus (an earlier one may linger there)."""
    for app in children(("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")):
        owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (app[0],)), None,
                              Gio.DBusCallFlags.NONE, 5000).unpack()[0]
        if owner == pid:
            return app
    return None


def text_of(node):
    """Everything a screen reader would say inside node, names and text."""
    parts = [prop(node, "Accessible", "Name")]
    if "org.a11y.atspi.Text" in ask(node, "Accessible", "GetInterfaces")[0]:
        parts.append(ask(node, "Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0])
    parts += [text_of(child) for child in children(node)]
    return " ".join(p for p in parts if p)


def regions(pid):
    """The page's landmarks Source and Backups: {name: (x, y, width, height, text)}, the box in
    the page's pixels from the window's top left."""
    found = {}

    def walk(node, depth):
        if depth > 12 or len(found) == 2:
            return
        name = prop(node, "Accessible", "Name")
        if name in ("Source", "Backups") and ask(node, "Accessible", "GetRole")[0] == LANDMARK:
            x, y, w, h = ask(node, "Component", "GetExtents", GLib.Variant("(u)", (WINDOW_COORDS,)))[0]
            found[name] = (x, y, w, h, text_of(node))
            return
        for child in children(node):
            walk(child, depth + 1)

    try:
        app = tarnwick_app(pid)
        if app is not None:
            walk(app, 0)
    except GLib.Error:
        return {}  # the page changed, or is not there yet: ask again
    return found


def until(pid, what, condition, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        seen = regions(pid)
        if len(seen) == 2 and condition(seen):
            return seen
        if time.monotonic() > deadline:
            fail(f"{what}; the page showed {json.dumps({k: v[4] for k, v in seen.items()})}")
        time.sleep(0.1)


# ---- The drags.

def start_source():
    env = {k: v for k, v in os.environ.items() if k != "GDK_SCALE"}
    source = subprocess.Popen([os.path.join(here, "drag_source.py"), *map(str, SOURCE_PLACE)], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started.append(source)
    line_of(source, "ready", "the drag source")
    return source


def drag_over(source, at, paths):
    uris = " ".join("file://" + urllib.request.pathname2url(p) for p in paths)
    source.stdin.write(f"drag {at[0]} {at[1]} {uris}\n")
    source.stdin.flush()
    line_of(source, "over", "the drag source")


def let_go(source):
    source.stdin.write("drop\n")
    source.stdin.flush()
    said = line_of(source, "", "the drag source")
    if said != "dropped":
        fail(f"the window did not take the drop: {said}")


def run_window(scale, source, server, cases):
    env = {**os.environ, "TARNWICK_SERVER": server, "GDK_SCALE": str(scale)}
    with open(window_err, "w") as err:
        window = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=err)
    started.append(window)
    seen = until(window.pid, f"scale {scale}: the New job screen did not show", lambda s: True, seconds=90)
    place = subprocess.run([os.path.join(here, "x_window.py"), "place", "Tarnwick"], capture_output=True, text=True,
                           check=True).stdout.split()
    left, top = int(place[0]), int(place[1])

    def point(name):
        # The middle of the area, in the screen's pixels: the page's pixels times the scale.
        x, y, w, h, _ = seen[name]
        return (left + (x + w // 2) * scale, top + (y + min(h // 2, 120)) * scale)

    for where, path, expect in cases:
        other = "Backups" if where == "Source" else "Source"
        label = f"scale {scale}: {os.path.basename(path)} on {where}"
        drag_over(source, point(where), [path])
        # While the pointer is over an area, that area alone says what a drop there does.
        cue, other_cue = (BACKUP_CUE, SOURCE_CUE) if where == "Backups" else (SOURCE_CUE, BACKUP_CUE)
        over = until(window.pid, f"{label}: no cue while dragged over", lambda s: cue in s[where][4])
        if other_cue in over[other][4]:
            fail(f"{label}: {other} showed its cue too")
        let_go(source)
        seen = until(window.pid, f"{label}: the page did not show \"{expect}\" in {where}", lambda s: expect in s[where][4])
        if expect in seen[other][4]:
            fail(f"{label}: \"{expect}\" shows in {other} too")
        say(f"ok: {label}: {expect}")
    stop(window)


bus = a11y_bus()
standin = subprocess.Popen([standin_exe, "--port", "0", "--password", PASSWORD], stdout=subprocess.PIPE, text=True)
started.append(standin)
try:
    server = line_of(standin, "Plumeris stand-in at ", "plumeris-standin").split(" ")[3]
    sign_in_earlier(server)
    source = start_source()
    photo = os.path.join(home, "Shoot", "IMG_0001.CR3")
    os.makedirs(os.path.dirname(photo))
    open(photo, "wb").close()
    for scale in scales:
        ssd = os.path.join(home, f"SSD {scale}", "Weddings")
        os.makedirs(ssd)
        run_window(scale, source, server, [
            ("Source", photo, NOT_A_FOLDER["Source"]),
            ("Backups", photo, NOT_A_FOLDER["Backups"]),
            ("Backups", ssd, ssd),
            ("Source", os.path.dirname(photo), os.path.dirname(photo)),
        ])
finally:
    for child in reversed(started):
        if child.poll() is None:
            child.kill()
            child.wait()
say("folders went where they were dropped, and a single file was refused where it fell")
