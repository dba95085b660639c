#!/usr/bin/python3
"""What the X server itself says about a window, for the window tests, through libX11 alone.

  x_window.py cover        maps a window over the screen, gives it the input focus, prints its id
                           and keeps it there until killed: whatever the user did last
  x_window.py state TITLE  prints "focused" or "not focused", then "on top" or "under another
                           window", of the window titled TITLE; fails when none is mapped
  x_window.py place TITLE  prints "X Y WIDTH HEIGHT", where the inside of the window titled TITLE
                           lies on the screen in the screen's pixels; fails as state
  x_window.py now          prints the X server's time, as a launcher clicked now would take it

A window manager puts each window in a frame of its own, a child of the root: a window is found
anywhere below the root, "on top" compares the frames that hold them, and the focus may be on the
window or on anything inside its frame.
"""
import ctypes
import ctypes.util
import sys
import time

x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = Window
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = Window
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XStoreName.argtypes = [ctypes.c_void_p, Window, ctypes.c_char_p]
x.XMapRaised.argtypes = [ctypes.c_void_p, Window]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]
x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
x.XChangeProperty.argtypes = [ctypes.c_void_p, Window, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_char_p, ctypes.c_int]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]


class Attributes(ctypes.Structure):
    # XWindowAttributes up to override_redirect, which is all that is read.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("pad", ctypes.c_char * 64)]


x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Attributes)]
IS_VIEWABLE = 2
REVERT_TO_PARENT = 2

display = x.XOpenDisplay(None)
if not display:
    sys.exit("x_window.py: no X display")
root = x.XDefaultRootWindow(display)


def children_of(window):
    """The window's children, bottom first."""
    r, p, children, n = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    x.XQueryTree(display, window, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    order = [children[i] for i in range(n.value)]
    if children:
        x.XFree(children)
    return order


def below(window):
    """The window and everything inside it."""
    found = [window]
    for child in children_of(window):
        found += below(child)
    return found


def title(window):
    name = ctypes.c_char_p()
    if not x.XFetchName(display, window, ctypes.byref(name)) or not name.value:
        return None
    text = name.value.decode()
    x.XFree(name)
    return text


def viewable(window):
    a = Attributes()
    return x.XGetWindowAttributes(display, window, ctypes.byref(a)) != 0 and a.map_state == IS_VIEWABLE


def override_redirect(window):
    # A menu, a tooltip or a drag icon: no window manager stacks those, so they say nothing of
    # which window is on top.
    a = Attributes()
    x.XGetWindowAttributes(display, window, ctypes.byref(a))
    return bool(a.override_redirect)


if sys.argv[1:] == ["cover"]:
    # Not quite the whole screen: a window manager takes a borderless window that covers it all
    # for a full-screen one, which keeps its own layer above the others.
    cover = x.XCreateSimpleWindow(display, root, 0, 0, 1500, 1100, 0, 0, 0)
    x.XStoreName(display, cover, b"cover")
    x.XMapRaised(display, cover)
    x.XSync(display, 0)
    while not viewable(cover):
        time.sleep(0.02)
    x.XSetInputFocus(display, cover, REVERT_TO_PARENT, 0)
    x.XSync(display, 0)
    print(cover, flush=True)
    while True:
        time.sleep(3600)
elif sys.argv[1:] == ["now"]:
    # The server's time comes only with an event: one of our own, a property changed on a window
    # nobody sees.
    probe = x.XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0)
    PROPERTY_CHANGE_MASK, PROPERTY_NOTIFY, PROP_MODE_REPLACE = 1 << 22, 28, 0
    x.XSelectInput(display, probe, PROPERTY_CHANGE_MASK)
    atom = x.XInternAtom(display, b"TARNWICK_TEST_NOW", 0)
    string = x.XInternAtom(display, b"STRING", 0)
    x.XChangeProperty(display, probe, atom, string, 8, PROP_MODE_REPLACE, b"x", 1)
    event = (ctypes.c_long * 24)()
    while True:
        x.XNextEvent(display, event)
        # The event's type is an int: the bytes after it, up to the next long, are padding that
        # Xlib leaves as the heap had them, so read as a long it seldom equals the type.
        if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == PROPERTY_NOTIFY:
            # XPropertyEvent: type, serial, send_event, display, window, atom, then the time.
            print(ctypes.cast(event, ctypes.POINTER(ctypes.c_ulong))[6])
            break
elif len(sys.argv) == 3 and sys.argv[1] in ("state", "place"):
    frames = [w for w in children_of(root) if viewable(w)]
    mine = [(frame, w) for frame in frames for w in below(frame) if viewable(w) and title(w) == sys.argv[2]]
    if not mine:
        sys.exit(f"x_window.py: no window titled {sys.argv[2]} is mapped")
    if sys.argv[1] == "place":
        a = Attributes()
        x.XGetWindowAttributes(display, mine[0][1], ctypes.byref(a))
        left, top, child = ctypes.c_int(), ctypes.c_int(), Window()
        x.XTranslateCoordinates(display, mine[0][1], root, 0, 0, ctypes.byref(left), ctypes.byref(top), ctypes.byref(child))
        print(left.value, top.value, a.width, a.height)
        sys.exit(0)
    focus, revert = Window(), ctypes.c_int()
    x.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
    frame = mine[0][0]
    top = [w for w in frames if not override_redirect(w)][-1]
    print("focused" if focus.value in below(frame) else "not focused")
    print("on top" if top == frame else "under another window")
else:
    sys.exit(__doc__)
