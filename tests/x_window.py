#!/usr/bin/env python3
"""What a window manager and a user do to a window, for the window test's
virtual display, which has neither:
  x_window.py close <window id>   the title bar's close button
                                  (WM_PROTOCOLS / WM_DELETE_WINDOW)
  x_window.py find <title>        ids of the viewable windows of that title
  x_window.py focus <window id>   gives the window the keyboard
  x_window.py click <x> <y>       the first button at a point of the screen
  x_window.py type <text>         keys of lower-case ASCII letters, digits
                                  and the path characters "/", ".", "-", "~"
  x_window.py key <name>          one key by its keysym name (Return, Escape)
  x_window.py type-close <text> <window id>
                                  keys, then the close button at once: the
                                  page's edit is still unsaved when the
                                  window asks it (its own save waits 1 s
                                  of quiet)
Clicks and keys go through the XTEST extension, as real input."""
import ctypes
import ctypes.util
import sys


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


class Attributes(ctypes.Structure):
    # XWindowAttributes up to map_state, which is all this reads.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("pad", ctypes.c_long * 16)]


def library(name):
    path = ctypes.util.find_library(name)
    if path is None:
        sys.exit(f"lib{name} is missing")
    return ctypes.CDLL(path)


x = library("X11")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(Event)]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attributes)]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                 ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_void_p)]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFree.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")


def atom(name):
    return x.XInternAtom(display, name, 0)


def title_of(window):
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(display, window, atom(b"_NET_WM_NAME"), 0, 1024, 0, atom(b"UTF8_STRING"),
                            ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                            ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return None
    text = ctypes.string_at(data.value, count.value).decode("utf-8", "replace")
    x.XFree(data)
    return text


def children(window):
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                        ctypes.byref(n)):
        return []
    found = [kids[i] for i in range(n.value)]
    if kids:
        x.XFree(kids)
    return found


def find(title):
    for w in children(x.XDefaultRootWindow(display)):
        a = Attributes()
        if x.XGetWindowAttributes(display, w, ctypes.byref(a)) and a.map_state == 2 and title_of(w) == title:
            print(hex(w))


def close(window):
    e = Event()
    e.client.type = 33  # ClientMessage
    e.client.send_event = 1
    e.client.display = display
    e.client.window = window
    e.client.message_type = atom(b"WM_PROTOCOLS")
    e.client.format = 32
    e.client.data[0] = atom(b"WM_DELETE_WINDOW")
    e.client.data[1] = 0  # CurrentTime
    if not x.XSendEvent(display, window, 0, 0, ctypes.byref(e)):
        sys.exit("the close request could not be sent")


def xtest():
    t = library("Xtst")
    t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_ulong]
    t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    return t


def keycode(name):
    code = x.XKeysymToKeycode(display, x.XStringToKeysym(name.encode()))
    if code == 0:
        sys.exit(f"no key for {name}")
    return code


def press(t, name, shifted=False):
    code = keycode(name)
    shift = keycode("Shift_L") if shifted else 0
    if shift:
        t.XTestFakeKeyEvent(display, shift, 1, 0)
    t.XTestFakeKeyEvent(display, code, 1, 0)
    t.XTestFakeKeyEvent(display, code, 0, 0)
    if shift:
        t.XTestFakeKeyEvent(display, shift, 0, 0)


def type_text(text):
    t = xtest()
    marks = {"/": ("slash", False), ".": ("period", False), "-": ("minus", False),
             "~": ("grave", True)}
    for c in text:
        if c in marks:
            press(t, *marks[c])
            continue
        if not (c.isascii() and (c.islower() or c.isdigit())):
            sys.exit("only lower-case ASCII letters, digits and / . - ~ are typed")
        press(t, c)


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "find":
        find(args[0])
    elif what == "close":
        close(int(args[0], 0))
    elif what == "focus":
        x.XSetInputFocus(display, int(args[0], 0), 1, 0)  # RevertToPointerRoot, CurrentTime
    elif what == "click":
        t = xtest()
        t.XTestFakeMotionEvent(display, -1, int(args[0]), int(args[1]), 0)
        t.XTestFakeButtonEvent(display, 1, 1, 0)
        t.XTestFakeButtonEvent(display, 1, 0, 0)
    elif what == "type":
        type_text(args[0])
    elif what == "type-close":
        type_text(args[0])
        x.XSync(display, 0)
        close(int(args[1], 0))
    elif what == "key":
        press(xtest(), args[0])
    else:
        sys.exit(f"unknown action {what}")
    x.XSync(display, 0)
    x.XCloseDisplay(display)


main()
