#!/usr/bin/env python3
"""Slow clients against the REST API, for the API tests.

slow_clients.py PORT COUNT AUTH
  Opens COUNT connections that send a request line and then one header byte per second
  each, then asks GET /api/info on another socket with the Authorization value AUTH.
  Prints JSON: the status of that request, how long it took from the moment every slow
  connection was open, and how many slow connections the server closed within 30 s.
"""
import json
import select
import socket
import sys
import time


def slow(port, count, auth):
    slow_sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n")
        s.setblocking(False)
        slow_sockets.append(s)
    start = time.monotonic()

    probe = socket.create_connection(("127.0.0.1", port))
    probe.sendall(("GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                   % auth).encode())
    probe.setblocking(False)
    reply = b""
    answered = None
    open_sockets = set(slow_sockets)
    next_byte = time.monotonic()
    while time.monotonic() - start < 30 and (open_sockets or answered is None):
        now = time.monotonic()
        if now >= next_byte:  # one more header byte on every slow connection
            for s in list(open_sockets):
                try:
                    s.send(b"X")
                except OSError:
                    open_sockets.discard(s)
            next_byte = now + 1
        watched = list(open_sockets) + ([probe] if answered is None else [])
        readable, _, _ = select.select(watched, [], [], 0.05)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if s is probe:
                reply += data
                if not data:
                    answered = time.monotonic() - start
            elif not data:
                open_sockets.discard(s)
    status = int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else 0
    result = {"status": status, "seconds": answered, "closed": count - len(open_sockets)}
    for s in slow_sockets:
        s.close()
    probe.close()
    return result


if __name__ == "__main__":
    print(json.dumps(slow(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])))
