#!/usr/bin/python3
"""A file manager's side of a drag of files, for the window tests: a small GTK window that offers
text/uri-list, and a hand on the pointer that the X server's XTest extension moves.

  drag_source.py X Y   maps the window at (X, Y) of the screen, prints "ready" and then takes one
                       command a line on standard input:
    drag TX TY URI...  presses the first button over the window and moves the pointer in steps
                       to (TX, TY) of the screen, offering the URIs; prints "over" once it rests
                       there
    drop               lets go; prints "dropped" when the target took the drop, else
                       "failed <why>"
"""
import ctypes
import ctypes.util
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

SIZE = 120
STEPS = 24
STEP_MS = 25

# The pointer's own connection: events sent through it reach the X server as a person's would,
# and every program (this one too) sees them only from there.
hand = x11.XOpenDisplay(None)
if not hand:
    sys.exit("drag_source.py: no X display")


def move(x, y):
    xtst.XTestFakeMotionEvent(hand, -1, int(x), int(y), 0)
    x11.XFlush(hand)


def button(down):
    xtst.XTestFakeButtonEvent(hand, 1, 1 if down else 0, 0)
    x11.XFlush(hand)


def say(text):
    print(text, flush=True)


left, top = int(sys.argv[1]), int(sys.argv[2])
offered = []

window = Gtk.Window(type=Gtk.WindowType.POPUP)
window.set_default_size(SIZE, SIZE)
window.move(left, top)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(offered))
outcome = {}
box.connect("drag-failed", lambda _w, _c, result: outcome.setdefault("failed", result.value_nick) and False)


def ended(_widget, _context):
    # drag-failed, when it comes, comes before drag-end.
    say(f"failed {outcome['failed']}" if "failed" in outcome else "dropped")
    outcome.clear()


box.connect("drag-end", ended)


def drag(tx, ty, uris):
    offered[:] = uris
    sx, sy = left + SIZE // 2, top + SIZE // 2
    path = [(sx + (tx - sx) * i / STEPS, sy + (ty - sy) * i / STEPS) for i in range(1, STEPS + 1)]
    move(sx, sy)

    def press():
        button(True)
        GLib.timeout_add(STEP_MS, step)
        return False

    def step():
        if path:
            move(*path.pop(0))
            return True
        say("over")
        return False

    GLib.timeout_add(100, press)


def command(channel, _condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if len(words) >= 3 and words[0] == "drag":
        drag(int(words[1]), int(words[2]), words[3:])
    elif words == ["drop"]:
        button(False)
    else:
        say(f"failed unknown command: {line.strip()}")
    return True


def mapped(*_):
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    say("ready")


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
