#!/usr/bin/python3
"""Holds a port of 127.0.0.1 for a server that a test in a language without bound-only sockets
(the page tests' Node) starts there later, as testing/held_port.h does for C++: a socket bound with
SO_REUSEADDR that never listens. A server that sets SO_REUSEADDR too (vyxh server does) binds and
listens on it, while the kernel hands it to no other bind of port 0 and no outgoing connection.
Prints "PORT n" and holds the port until its standard input ends."""
import socket
import sys

with socket.socket() as s:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    print("PORT", s.getsockname()[1], flush=True)
    sys.stdin.read()
