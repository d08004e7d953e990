#!/usr/bin/python3
"""Looks at and drives the desktop application from outside, as a user's
panel and screen reader would: the tray indicator over D-Bus (the
StatusNotifierItem and its com.canonical.dbusmenu menu), the window and the
dialogs over the accessibility bus (AT-SPI), and the screen.

Runs inside a session of tests/gui/session.py (DISPLAY and
DBUS_SESSION_BUS_ADDRESS set). Every wait has a deadline; a command that
finds nothing in time exits 1 with what it saw on standard error.

    probe.py tray [--wait-title TEXT] [--timeout S]   the item and its menu as JSON
    probe.py click LABEL [--timeout S]                  activates the menu item
    probe.py find ROLE NAME [--timeout S]               waits for an accessible
    probe.py press ROLE NAME [--timeout S]              waits for it and activates it
    probe.py find-text TEXT [--timeout S]               waits for a node showing TEXT
    probe.py names [--timeout S]                        the application's accessible names
    probe.py a11y-bus                                   the address of the session's accessibility bus
    probe.py buttons ROLE NAME [--timeout S]            the names of the push buttons inside the
                                                        first ROLE NAME, in their order, as JSON
    probe.py screenshot FILE [X Y W H]                  the screen, or a part of it
    probe.py menu-shot FILE [--timeout S]               the tray menu as a panel shows it
    probe.py click-at ROLE NAME [--timeout S]           clicks the middle of a showing accessible
                                                        with the mouse (NAME "*": any name)
    probe.py hover ROLE NAME [--timeout S]              rests the pointer on the middle of a showing
                                                        accessible, so that keys reach its window
                                                        without moving its focus
    probe.py count ROLE NAME                            the number of showing, enabled accessibles
                                                        of that role and name
    probe.py watch ROLE NAME ROLE2 NAME2 N [--timeout S]
                                                        follows the first showing ROLE NAME, one
                                                        line per change ("enabled", "disabled"),
                                                        until N of ROLE2 NAME2 are showing, enabled
    probe.py focus ROLE NAME [--timeout S]              gives a showing accessible the keyboard
                                                        focus, the pointer resting on it
    probe.py type TEXT                                  types TEXT on the keyboard
    probe.py keys KEY...                                presses keys, e.g. ctrl+a Return

The mouse and the keyboard are the X server's own test devices (XTEST): the
application gets the events a user's hands would give it, through the window
that has the focus.
"""
import ctypes
import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

# The application as the accessibility bus names it: its program name, which
# is the bundle's executable name when it runs from a bundle.
APP_NAME = os.environ.get("KESTRUNE_PROBE_APP", "kestrune-desktop")
STEP = 0.1


def option(name, default):
    if name in sys.argv:
        i = sys.argv.index(name)
        value = sys.argv[i + 1]
        del sys.argv[i:i + 2]
        return value
    return default


def until(deadline, attempt):
    """Asks `attempt` until it returns something other than None, or the deadline."""
    while True:
        found = attempt()
        if found is not None:
            return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(STEP)


# ---- the tray over D-Bus ----

def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(connection, name, path, interface, method, args, reply_type):
    return connection.call_sync(name, path, interface, method, args, GLib.VariantType(reply_type),
                                Gio.DBusCallFlags.NONE, 5000, None).unpack()


def registered_item(connection):
    (items,) = call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")), "(v)")
    if not items:
        return None
    name, _, path = items[0].partition("/")
    return name, "/" + path


def flatten(layout, out):
    item_id, props, children = layout
    if item_id != 0:
        out.append({
            "id": item_id,
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
        })
    for child in children:
        flatten(child, out)


def tray_state(connection, seen=None):
    """The registered item and its menu, or None; `seen` (a Seen) learns
    why there is none."""
    try:
        found = registered_item(connection)
    except GLib.Error as error:
        if seen is not None:
            seen.note("the watcher did not answer: %s" % error.message)
        return None
    if found is None:
        if seen is not None:
            seen.note("no item registered with the watcher")
        return None
    name, path = found
    try:
        (props,) = call(connection, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                        GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        menu_path = props.get("Menu", "/")
        _, layout = call(connection, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    except GLib.Error as error:
        if seen is not None:
            seen.note("item %s%s registered, reading it failed: %s" % (name, path, error.message))
        return None
    items = []
    flatten(layout, items)
    return {"bus_name": name, "menu_path": menu_path, "id": props.get("Id", ""), "title": props.get("Title", ""),
            "icon": props.get("IconName", ""), "status": props.get("Status", ""), "menu": items}


class Seen:
    """What a wait saw, each different observation once, with the second it
    was first seen: a wait that ends empty-handed says what it found instead."""

    def __init__(self):
        self.start = time.monotonic()
        self.notes = []

    def note(self, text):
        if not self.notes or self.notes[-1][1] != text:
            self.notes.append((time.monotonic() - self.start, text))

    def report(self):
        return "\n".join("  at %.1f s: %s" % (at, text) for at, text in self.notes) or "  nothing"


def command_tray(timeout):
    wait_title = option("--wait-title", None)
    connection = bus()
    seen = Seen()

    def attempt():
        state = tray_state(connection, seen)
        if state is None:
            return None
        labels = [item["label"] for item in state["menu"] if item["label"]]
        seen.note("item %s, title %s, menu %s" % (state["id"], json.dumps(state["title"]), json.dumps(labels)))
        if not state["menu"]:
            return None
        if wait_title is not None and wait_title not in state["title"]:
            return None
        return state

    state = until(time.monotonic() + timeout, attempt)
    if state is None:
        sys.stderr.write("no tray item%s in %.0f s; seen:\n%s\n" %
                         ("" if wait_title is None else " titled %r" % wait_title, timeout, seen.report()))
        return 1
    print(json.dumps(state))
    return 0


def command_click(label, timeout):
    connection = bus()
    seen = Seen()

    def attempt():
        state = tray_state(connection, seen)
        if state is None:
            return None
        seen.note("menu %s" % json.dumps([[item["label"], item["enabled"]] for item in state["menu"] if item["label"]]))
        for item in state["menu"]:
            if item["label"] == label and item["enabled"]:
                return state, item
        return None

    found = until(time.monotonic() + timeout, attempt)
    if found is None:
        sys.stderr.write("no enabled item %r; seen:\n%s\n" % (label, seen.report()))
        return 1
    state, item = found
    call(connection, state["bus_name"], state["menu_path"], "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
    return 0


# ---- the window and the dialogs over AT-SPI ----

def atspi():
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def applications(Atspi):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP_NAME:
            # Every look asks the application afresh. The accessibility
            # library keeps what it read of a tree and trusts change events
            # to keep it current; the page's tree is joined to the window's
            # from the web process once that has loaded, and a window read
            # before then stayed empty in this process's copy for good.
            try:
                app.clear_cache()
            except GLib.Error:
                pass
            yield app


def walk(node, depth=0, limit=60):
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1, limit)


def text_of(node):
    """The text a node shows: its name, else the content of its text
    interface. Only a node that has the interface is asked for its text: the
    application's toolkit warns about each text request to any other."""
    name = node.get_name()
    if name:
        return name
    try:
        if "Text" not in node.get_interfaces():
            return ""
        count = Atspi_module().Text.get_character_count(node)
        return Atspi_module().Text.get_text(node, 0, count) if count > 0 else ""
    except (GLib.Error, TypeError, NotImplementedError):
        return ""


def Atspi_module():
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def find_text(Atspi, text):
    for app in applications(Atspi):
        for node in walk(app):
            try:
                if text in text_of(node):
                    return node
            except GLib.Error:
                continue
    return None


def find_accessible(Atspi, role, name):
    for app in applications(Atspi):
        for node in walk(app):
            try:
                if node.get_role_name() == role and name in ("*", node.get_name()):
                    if node.get_state_set().contains(Atspi.StateType.SHOWING) or role in ("frame", "alert", "dialog"):
                        return node
            except GLib.Error:
                continue
    return None


def all_names(Atspi):
    out = []
    for app in applications(Atspi):
        for node in walk(app):
            try:
                name = text_of(node)
                if name:
                    out.append("%s: %s" % (node.get_role_name(), name[:120]))
            except GLib.Error:
                continue
    return out


def command_find(role, name, timeout, press):
    Atspi = atspi()
    node = until(time.monotonic() + timeout, lambda: find_accessible(Atspi, role, name))
    if node is None:
        sys.stderr.write("no %s %r; the application shows:\n  %s\n" % (role, name, "\n  ".join(all_names(Atspi))))
        return 1
    if press:
        action = node if node.get_n_actions() > 0 else None
        if action is None:
            sys.stderr.write("%s %r has no action\n" % (role, name))
            return 1
        action.do_action(0)
    return 0


def showing(Atspi, role, name):
    """The showing accessibles of that role and name, in the page's order."""
    found = []
    for app in applications(Atspi):
        for node in walk(app):
            try:
                if node.get_role_name() == role and name in ("*", node.get_name()) and \
                        node.get_state_set().contains(Atspi.StateType.SHOWING):
                    found.append(node)
            except GLib.Error:
                continue
    return found


def enabled(Atspi, node):
    return node.get_state_set().contains(Atspi.StateType.ENABLED)


def command_count(role, name):
    Atspi = atspi()
    print(sum(1 for node in showing(Atspi, role, name) if enabled(Atspi, node)))
    return 0


def command_watch(role, name, until_role, until_name, until_count, timeout):
    """A page re-renders by replacing its elements, so a moment without the
    watched accessible is no change: only what shows is reported."""
    Atspi = atspi()
    seen = []

    def attempt():
        try:
            nodes = showing(Atspi, role, name)
            if nodes:
                state = "enabled" if enabled(Atspi, nodes[0]) else "disabled"
                if not seen or seen[-1] != state:
                    seen.append(state)
                    print(state, flush=True)
            done = sum(1 for node in showing(Atspi, until_role, until_name) if enabled(Atspi, node))
        except GLib.Error:
            return None
        return True if done >= until_count else None

    if until(time.monotonic() + timeout, attempt) is None:
        sys.stderr.write("no %d of %s %r in time (seen of %s %r: %s); the application shows:\n  %s\n" %
                         (until_count, until_role, until_name, role, name, seen, "\n  ".join(all_names(Atspi))))
        return 1
    return 0


def command_a11y_bus():
    (address,) = call(bus(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")
    print(address)
    return 0


def command_buttons(role, name, timeout):
    Atspi = atspi()

    def attempt():
        node = find_accessible(Atspi, role, name)
        if node is None:
            return None
        names = []
        for child in walk(node):
            try:
                if child.get_role_name() == "push button":
                    names.append(child.get_name())
            except GLib.Error:
                return None
        return names or None

    names = until(time.monotonic() + timeout, attempt)
    if names is None:
        sys.stderr.write("no %s %r with buttons; the application shows:\n  %s\n" %
                         (role, name, "\n  ".join(all_names(Atspi))))
        return 1
    print(json.dumps(names))
    return 0


def command_find_text(text, timeout):
    Atspi = atspi()
    node = until(time.monotonic() + timeout, lambda: find_text(Atspi, text))
    if node is None:
        sys.stderr.write("no text %r; the application shows:\n  %s\n" % (text, "\n  ".join(all_names(Atspi))))
        return 1
    return 0


def command_names(timeout):
    Atspi = atspi()
    names = until(time.monotonic() + timeout, lambda: all_names(Atspi) or None)
    print("\n".join(names or []))
    return 0 if names else 1


# ---- the mouse and the keyboard (XTEST) ----

class Xtest:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeycodeToKeysym.restype = ctypes.c_ulong
        self.x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                  ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the display")

    def close(self):
        self.x11.XSync(self.display, 0)
        self.x11.XCloseDisplay(self.display)

    def keycode(self, name):
        """The key for a keysym name, and whether Shift gives it."""
        keysym = self.x11.XStringToKeysym(name.encode())
        if keysym == 0:
            raise SystemExit("no keysym %r" % name)
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        if code == 0:
            raise SystemExit("no key gives %r" % name)
        shifted = self.x11.XKeycodeToKeysym(self.display, code, 0) != keysym
        return code, shifted

    def key(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)

    def press(self, combo):
        """A combination such as "ctrl+a", "shift+Tab" or "Return"."""
        *mods, name = combo.split("+")
        code, shifted = self.keycode(name)
        held = [self.keycode(MODIFIERS[m])[0] for m in mods]
        if shifted:
            held.append(self.keycode("Shift_L")[0])
        for mod in held:
            self.key(mod, True)
        self.key(code, True)
        self.key(code, False)
        for mod in reversed(held):
            self.key(mod, False)
        self.x11.XSync(self.display, 0)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def click(self, x, y):
        self.move(x, y)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)


MODIFIERS = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}
# Characters whose keysym is not the character itself.
KEYSYMS = {" ": "space", "-": "minus", ".": "period", "'": "apostrophe", "_": "underscore", "@": "at"}


def command_type(text):
    x = Xtest()
    for char in text:
        x.press(KEYSYMS.get(char, char))
    x.close()
    return 0


def command_keys(combos):
    x = Xtest()
    for combo in combos:
        x.press(combo)
    x.close()
    return 0


def command_focus(role, name, timeout):
    """A control that opens a menu when clicked (a selection list) gets the
    focus through AT-SPI; the pointer rests on it so that the keyboard's
    events reach its window."""
    Atspi = atspi()

    def attempt():
        node = find_accessible(Atspi, role, name)
        if node is None:
            return None
        box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        if box.width <= 0 or box.height <= 0 or not Atspi.Component.grab_focus(node):
            return None
        return (box.x + box.width // 2, box.y + box.height // 2) if \
            node.get_state_set().contains(Atspi.StateType.FOCUSED) else None

    point = until(time.monotonic() + timeout, attempt)
    if point is None:
        sys.stderr.write("no %s %r took the focus; the application shows:\n  %s\n" % (role, name, "\n  ".join(all_names(Atspi))))
        return 1
    x = Xtest()
    x.move(*point)
    x.close()
    return 0


def command_click_at(role, name, timeout, click=True):
    Atspi = atspi()

    def attempt():
        node = find_accessible(Atspi, role, name)
        if node is None:
            return None
        box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        return (box.x + box.width // 2, box.y + box.height // 2) if box.width > 0 and box.height > 0 else None

    point = until(time.monotonic() + timeout, attempt)
    if point is None:
        sys.stderr.write("no %s %r to point at; the application shows:\n  %s\n" % (role, name, "\n  ".join(all_names(Atspi))))
        return 1
    x = Xtest()
    if click:
        x.click(*point)
    else:
        x.move(*point)
    x.close()
    return 0


# ---- the screen ----

def gtk():
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    Gtk.init([])
    return Gdk, Gtk


def save_screen(Gdk, path, box=None):
    root = Gdk.get_default_root_window()
    x, y, w, h = box or (0, 0, root.get_width(), root.get_height())
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    pixbuf.savev(path, "png", [], [])


def command_screenshot(path, box):
    Gdk, _ = gtk()
    save_screen(Gdk, path, box)
    return 0


def command_menu_shot(path, timeout):
    """Renders the indicator's menu with the panels' own dbusmenu client and
    saves the screen while it is open."""
    Gdk, Gtk = gtk()
    gi.require_version("DbusmenuGtk3", "0.4")
    from gi.repository import DbusmenuGtk3
    state = until(time.monotonic() + timeout, lambda: tray_state(bus()))
    if state is None:
        sys.stderr.write("no tray item\n")
        return 1
    menu = DbusmenuGtk3.Menu.new(state["bus_name"], state["menu_path"])
    deadline = time.monotonic() + timeout

    def filled():
        while Gtk.events_pending():
            Gtk.main_iteration()
        labels = [c.get_label() for c in menu.get_children() if isinstance(c, Gtk.MenuItem) and c.get_label()]
        return labels if len(labels) >= 4 else None

    if until(deadline, filled) is None:
        sys.stderr.write("the menu did not fill\n")
        return 1
    anchor = Gtk.Window(type=Gtk.WindowType.POPUP)
    anchor.move(880, 0)
    anchor.resize(1, 1)
    anchor.show()
    menu.popup_at_rect(anchor.get_window(), Gdk.Rectangle(), Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)

    def shown():
        while Gtk.events_pending():
            Gtk.main_iteration()
        return True if menu.get_mapped() else None

    if until(deadline, shown) is None:
        sys.stderr.write("the menu did not open\n")
        return 1
    # Let the menu draw: a few more iterations until nothing is pending.
    until(time.monotonic() + 1, lambda: None if Gtk.events_pending() and Gtk.main_iteration() is None else True)
    save_screen(Gdk, path)
    return 0


def main():
    timeout = float(option("--timeout", "20"))
    args = sys.argv[1:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    command = args[0]
    if command == "tray":
        return command_tray(timeout)
    if command == "click":
        return command_click(args[1], timeout)
    if command in ("find", "press"):
        return command_find(args[1], args[2], timeout, command == "press")
    if command == "find-text":
        return command_find_text(args[1], timeout)
    if command == "names":
        return command_names(timeout)
    if command == "a11y-bus":
        return command_a11y_bus()
    if command == "buttons":
        return command_buttons(args[1], args[2], timeout)
    if command == "count":
        return command_count(args[1], args[2])
    if command == "watch":
        return command_watch(args[1], args[2], args[3], args[4], int(args[5]), timeout)
    if command == "focus":
        return command_focus(args[1], args[2], timeout)
    if command in ("click-at", "hover"):
        return command_click_at(args[1], args[2], timeout, command == "click-at")
    if command == "type":
        return command_type(args[1])
    if command == "keys":
        return command_keys(args[1:])
    if command == "screenshot":
        box = tuple(int(v) for v in args[2:6]) if len(args) >= 6 else None
        return command_screenshot(args[1], box)
    if command == "menu-shot":
        return command_menu_shot(args[1], timeout)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
