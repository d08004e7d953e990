#!/usr/bin/python3
"""A desktop session of its own for one GUI test: an X server (Xvfb, which
names its display through -displayfd), a D-Bus session bus, a small
StatusNotifierWatcher that accepts tray indicators as a panel would, and an
accessibility bus of its own.

    session.py <ready-file>

The session's runtime directory is <ready-file>.runtime (private): the
accessibility bus keeps its socket there, so that sessions running at the
same time never share one (without XDG_RUNTIME_DIR every session of a user
would use $HOME/.cache/at-spi/bus, and the last one started would take the
others' windows away).

Once everything runs, writes the environment a program of the session needs
(DISPLAY=..., DBUS_SESSION_BUS_ADDRESS=..., XDG_RUNTIME_DIR=...) to
<ready-file>, one per line, through a temporary name and a rename. Runs until
SIGTERM, then stops the accessibility bus, the watcher, the session bus and
the server, in this order.

While a file <ready-file>.hold-registration exists, the watcher removes it
and leaves the next registration unanswered, as a panel that is stuck would.
"""
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def read_line_from(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 64)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = read_line_from(read_end)
    os.close(read_end)
    if not display:
        raise SystemExit("Xvfb did not name its display")
    return xvfb, ":" + display


A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
A11Y_NAME = "org.a11y.Bus"
# How long the accessibility bus may take to name itself on a loaded machine.
A11Y_START_LIMIT = 60
STEP = 0.05


def start_bus(env):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise SystemExit("dbus-daemon did not print its address")
    return bus, address


class Watcher:
    """Accepts items; a registration names a bus name or an object path.
    An item goes, with the unregistered signal, when its bus name loses its
    owner (an application that quit or was replaced by an update), so that
    a panel never finds a dead item before the live one."""

    def __init__(self, connection, hold_file):
        self.items = []
        self.held = []
        self.hold_file = hold_file
        self.connection = connection
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        connection.register_object("/StatusNotifierWatcher", info, self.call, self.get_property, None)
        self.owner_changes = connection.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", None,
            Gio.DBusSignalFlags.NONE, self.owner_changed)

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            if os.path.exists(self.hold_file):
                os.remove(self.hold_file)
                self.held.append(invocation)
                return
            (name,) = params.unpack()
            # An item names its object path (its bus name is the sender) or
            # its bus name (the path is the standard one).
            item = sender + name if name.startswith("/") else name + "/StatusNotifierItem"
            if item not in self.items:
                self.items.append(item)
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def owner_changed(self, connection, sender, path, interface, signal, params):
        name, _, new_owner = params.unpack()
        if new_owner:
            return
        gone = [item for item in self.items if item.split("/", 1)[0] == name]
        for item in gone:
            self.items.remove(item)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))

    def get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None


def name_owned(connection, name):
    (owned,) = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                    Gio.DBusCallFlags.NONE, 5000, None).unpack()
    return owned


def start_a11y_bus(connection, env):
    """The launcher, started now rather than on the first request, names
    itself on the session bus and starts its bus at once."""
    launcher = subprocess.Popen([A11Y_LAUNCHER, "--launch-immediately", "--a11y=1"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + A11Y_START_LIMIT
    while not name_owned(connection, A11Y_NAME):
        if launcher.poll() is not None or time.monotonic() >= deadline:
            raise SystemExit("the accessibility bus did not start")
        time.sleep(STEP)
    return launcher


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    ready_file = sys.argv[1]
    runtime = ready_file + ".runtime"
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chmod(runtime, 0o700)
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    bus, address = start_bus(env)
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    a11y = None
    try:
        a11y = start_a11y_bus(connection, env)
    except BaseException:
        for process in (bus, xvfb):
            stop(process)
        raise
    watcher = Watcher(connection, ready_file + ".hold-registration")

    def owned(*_):
        temp = ready_file + ".tmp"
        with open(temp, "w") as out:
            out.write("DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\nXDG_RUNTIME_DIR=%s\n" % (display, address, runtime))
        os.rename(temp, ready_file)

    Gio.bus_own_name_on_connection(connection, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   owned, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    try:
        loop.run()
    finally:
        stop(a11y)
        del watcher
        for process in (bus, xvfb):
            stop(process)


if __name__ == "__main__":
    main()
