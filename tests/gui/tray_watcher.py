#!/usr/bin/python3
"""A StatusNotifierWatcher for a desktop session that has none, so that the
tray application's indicator is accepted (scripts/run, with a display whose
panel shows no StatusNotifier items).

    tray_watcher.py

Uses the session bus of the environment. Exits at once, with status 0, when
another watcher owns the name already; otherwise serves until SIGTERM or the
name is taken from it.
"""
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import Watcher  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"


def main():
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", GLib.Variant("(s)", (WATCHER_NAME,)), GLib.VariantType("(b)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0]:
        return
    loop = GLib.MainLoop()
    watcher = Watcher(connection, os.devnull + ".never")
    Gio.bus_own_name_on_connection(connection, WATCHER_NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   None, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    loop.run()
    del watcher


if __name__ == "__main__":
    main()
