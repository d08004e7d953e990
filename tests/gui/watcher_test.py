#!/usr/bin/python3
"""The StatusNotifier watcher of the GUI sessions and of scripts/run
(tray_watcher.py, the Watcher of session.py) on a session bus of its own: an
item, registered by its object path or by its bus name, is dropped with the
unregistered signal once the connection that owned it leaves the bus, as an
application that quits or is replaced by an update leaves it; the items of
connections still there stay, in their order.

    watcher_test.py
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
# Bounds on waits for the bus and the watcher; only guards against a hang.
START_LIMIT_S = 60
EVENT_LIMIT_S = 30
CALL_TIMEOUT_MS = 10000


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def wait_for(condition, limit):
    """Runs the main context until `condition` holds or the limit passes."""
    deadline = time.monotonic() + limit
    context = GLib.MainContext.default()
    while not condition():
        if time.monotonic() >= deadline:
            return False
        context.iteration(False) or time.sleep(0.01)
    return True


class WatcherDropsItemsOfOwnersThatLeft(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--address=unix:path=%s/bus" % self.dir.name, "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.assertTrue(self.address, "dbus-daemon printed no address")
        self.watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "tray_watcher.py")],
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address))
        self.observer = connect(self.address)
        self.assertTrue(wait_for(lambda: self.owned(WATCHER_NAME), START_LIMIT_S), "the watcher did not take its name")
        self.unregistered = []
        self.observer.signal_subscribe(None, WATCHER_NAME, "StatusNotifierItemUnregistered", WATCHER_PATH,
                                       None, Gio.DBusSignalFlags.NONE,
                                       lambda *args: self.unregistered.append(args[5].unpack()[0]))

    def tearDown(self):
        for process in (self.watcher, self.bus):
            process.terminate()
            process.wait(timeout=START_LIMIT_S)
        self.bus.stdout.close()
        self.dir.cleanup()

    def owned(self, name):
        (has,) = self.observer.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                         Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()
        return has

    def items(self):
        reply = self.observer.call_sync(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                        GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")),
                                        GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return list(reply.unpack()[0])

    def register(self, connection, service):
        connection.call_sync(WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                             GLib.Variant("(s)", (service,)), None, Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)

    def test_an_item_goes_with_its_owner_whichever_way_it_registered(self):
        by_path = connect(self.address)
        self.register(by_path, "/StatusNotifierItem")
        by_name = connect(self.address)
        well_known = "org.kde.StatusNotifierItem-4242-1"
        by_name.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (well_known, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE,
                          CALL_TIMEOUT_MS, None)
        self.register(by_name, well_known)
        staying = connect(self.address)
        self.register(staying, "/StatusNotifierItem")
        path_item = by_path.get_unique_name() + "/StatusNotifierItem"
        name_item = well_known + "/StatusNotifierItem"
        staying_item = staying.get_unique_name() + "/StatusNotifierItem"
        self.assertEqual(self.items(), [path_item, name_item, staying_item])

        for leaving, item in ((by_path, path_item), (by_name, name_item)):
            leaving.close_sync(None)
            self.assertTrue(wait_for(lambda: item in self.unregistered, EVENT_LIMIT_S),
                            "no unregistered signal for %s; seen %r" % (item, self.unregistered))
            self.assertNotIn(item, self.items())
        self.assertEqual(self.items(), [staying_item])
        # An item registered again by a new owner comes back; the one that
        # stayed keeps its place.
        again = connect(self.address)
        self.register(again, "/StatusNotifierItem")
        self.assertEqual(self.items(), [staying_item, again.get_unique_name() + "/StatusNotifierItem"])
        self.assertEqual(sorted(self.unregistered), sorted([path_item, name_item]))


if __name__ == "__main__":
    unittest.main()
