#!/usr/bin/python3
"""A session bus that appears late: listens on a Unix socket path and relays
every connection, byte for byte, to the session's real bus.

    late_bus.py <socket-path> <bus-address>

A test points a program's DBUS_SESSION_BUS_ADDRESS at <socket-path> before
this runs, so the program first finds no bus there at all. Runs until
SIGTERM. Descriptors passed over the bus are not relayed: the tray and its
menu pass none.
"""
import os
import signal
import socket
import sys
import threading


def bus_socket_address(address):
    """The socket address of the first unix: entry of a D-Bus address."""
    for entry in address.split(";"):
        kind, _, params = entry.partition(":")
        if kind != "unix":
            continue
        fields = dict(field.split("=", 1) for field in params.split(",") if "=" in field)
        if "path" in fields:
            return fields["path"]
        if "abstract" in fields:
            return "\0" + fields["abstract"]
    raise SystemExit("no unix socket in the bus address: " + address)


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for end in (source, target):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(client, upstream_address):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(upstream_address)
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def main():
    path, address = sys.argv[1], sys.argv[2]
    upstream_address = bus_socket_address(address)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    while True:
        client, _ = listener.accept()
        relay(client, upstream_address)


if __name__ == "__main__":
    main()
