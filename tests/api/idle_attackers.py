#!/usr/bin/env python3
"""Clients without credentials that keep connections busy, for the API tests and figures.

idle_attackers.py PORT KIND COUNT ADDRESSES AUTH [PROBES]
  KIND slow-login: each connection sends a log-in's headers (Content-Length 4000, or
       $LOGIN_LENGTH) and then 16 bytes (or $LOGIN_CHUNK) of its body every 2 s.
  KIND keep-alive: each connection sends "GET /", reads the reply and stays open, sending
       the next "GET /" 4.8 s after each reply.
  The connections come from ADDRESSES source addresses, 127.0.0.2 onwards (0: from
  127.0.0.1, the probe's own). Once every connection has sent its first bytes, GET
  /api/info with the Authorization value AUTH is asked PROBES times (default 3), one after
  another, each on a new connection from 127.0.0.1.
  Prints JSON: "statuses" and "seconds" of the probes, "openAtAnswer" (attack connections
  the server had not closed when the last probe was answered) and "count".
"""
import json
import os
import select
import socket
import sys
import time


def connect(port, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A port of this address must not keep other tests' listeners off it (they bind the
    # same number on 0.0.0.0 with SO_REUSEADDR), now or while it waits in TIME_WAIT.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


def attack(port, kind, count, addresses, auth, probes):
    chunk = b" " * int(os.environ.get("LOGIN_CHUNK", "16"))
    sockets = []
    for i in range(count):
        source = "127.0.0.1" if addresses == 0 else "127.0.0.%d" % (2 + i % addresses)
        s = connect(port, source)
        if kind == "slow-login":
            s.sendall(b"POST /api/commands/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % int(os.environ.get("LOGIN_LENGTH", "4000")) + chunk)
        else:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setblocking(False)
        sockets.append(s)
    open_sockets = set(sockets)
    next_send = {s: time.monotonic() + (2 if kind == "slow-login" else 1e9) for s in sockets}

    def pump(timeout):
        """Keeps the attack going for up to timeout seconds, or until a probe socket reads."""
        now = time.monotonic()
        for s in list(open_sockets):
            if now >= next_send[s]:
                try:
                    s.send(chunk if kind == "slow-login" else b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                except OSError:
                    open_sockets.discard(s)
                next_send[s] = now + (2 if kind == "slow-login" else 1e9)
        readable, _, _ = select.select(list(open_sockets), [], [], timeout)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                open_sockets.discard(s)
            elif kind == "keep-alive":
                next_send[s] = time.monotonic() + 4.8

    # Every connection has its head in (and, kept alive, its first reply) before probing.
    settle = time.monotonic() + 0.5
    while time.monotonic() < settle:
        pump(0.05)
    statuses, seconds = [], []
    for _ in range(probes):
        probe = connect(port, "127.0.0.1")
        start = time.monotonic()
        probe.sendall(("GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                       % auth).encode())
        reply = b""
        while time.monotonic() - start < 120:
            pump(0)
            readable, _, _ = select.select([probe], [], [], 0.02)
            if readable:
                data = probe.recv(65536)
                reply += data
                if not data or b"\r\n\r\n" in reply:
                    break
        seconds.append(round(time.monotonic() - start, 3))
        statuses.append(int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else 0)
        probe.close()
    result = {"statuses": statuses, "seconds": seconds, "openAtAnswer": len(open_sockets), "count": count}
    for s in sockets:
        s.close()
    return result


if __name__ == "__main__":
    print(json.dumps(attack(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                            int(sys.argv[6]) if len(sys.argv) > 6 else 3)))
