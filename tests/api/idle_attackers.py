#!/usr/bin/env python3
"""Clients without credentials that keep connections busy, for the API tests and figures.

idle_attackers.py PORT KIND COUNT ADDRESSES AUTH [PROBES]
  KIND slow-login: each connection sends a log-in's headers (Content-Length 4000, or
       $LOGIN_LENGTH) and then 16 bytes (or $LOGIN_CHUNK) of its body every 2 s.
  KIND keep-alive: each connection sends "GET /", reads the reply and stays open, sending
       the next "GET /" 4.8 s after each reply.
  KIND refused-length, refused-chunked: each connection sends POST /api/commands/testEvent
       declaring a body of 60000 bytes (or a chunked one), then one byte of it every 8 ms
       ($TRICKLE_MS) whatever the server answers, and connects again once a send fails.
  The connections come from ADDRESSES source addresses, 127.0.0.2 onwards (0: from
  127.0.0.1, the probe's own). Once every connection has sent its first bytes, GET
  /api/info with the Authorization value AUTH is asked PROBES times (default 3), one after
  another, each on a new connection from 127.0.0.1.
  With PROBES 0 the attack goes on for $HOLD_SECONDS (0) and nothing is asked.
  Prints JSON: "statuses" and "seconds" of the probes (status 0: no reply), "openAtAnswer"
  (attack connections the server had not closed when the last probe was answered),
  "count", and "closes" (connections the server closed, each connected again when the
  kind reconnects).
"""
import json
import os
import select
import socket
import sys
import time

HEADS = {
    "slow-login": b"POST /api/commands/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % int(os.environ.get("LOGIN_LENGTH", "4000")),
    "keep-alive": b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "refused-length": b"POST /api/commands/testEvent HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n",
    "refused-chunked": b"POST /api/commands/testEvent HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
}


def connect(port, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A port of this address must not keep other tests' listeners off it (they bind the
    # same number on 0.0.0.0 with SO_REUSEADDR), now or while it waits in TIME_WAIT.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


class Attack:
    def __init__(self, port, kind, count, addresses):
        self.port, self.kind = port, kind
        self.reconnects = kind.startswith("refused-")
        self.chunk = b" " * int(os.environ.get("LOGIN_CHUNK", "16"))
        self.trickle = float(os.environ.get("TRICKLE_MS", "8")) / 1000
        self.body = b"ea60\r\n" + b"x" * 60000 if kind == "refused-chunked" else b"x" * 60000
        self.sources = ["127.0.0.1" if addresses == 0 else "127.0.0.%d" % (2 + i % addresses)
                        for i in range(count)]
        # socket: [source, bytes of the body sent, when to send next, whether it still reads]
        self.open = {}
        self.closes = 0
        for source in self.sources:
            self.start(source)

    def start(self, source):
        try:
            s = connect(self.port, source)
            s.sendall(HEADS[self.kind] + (self.chunk if self.kind == "slow-login" else b""))
        except OSError:
            return
        s.setblocking(False)
        pace = {"slow-login": 2, "keep-alive": 1e9}.get(self.kind, self.trickle)
        self.open[s] = [source, 0, time.monotonic() + pace, True]

    def next_send(self):
        return min((state[2] for state in self.open.values()), default=time.monotonic() + 1)

    def send_due(self):
        now = time.monotonic()
        for s, state in list(self.open.items()):
            if now < state[2]:
                continue
            try:
                if self.kind == "slow-login":
                    s.send(self.chunk)
                    state[2] = now + 2
                elif self.kind == "keep-alive":
                    s.send(HEADS["keep-alive"])
                    state[2] = now + 1e9
                else:
                    s.send(self.body[state[1]:state[1] + 1])
                    state[1] = min(state[1] + 1, len(self.body) - 1)
                    state[2] = now + self.trickle
            except BlockingIOError:
                state[2] = now + self.trickle
            except OSError:
                self.closed(s)

    def readable(self, s):
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data and self.reconnects:
            self.open[s][3] = False  # a refused trickle goes on until the server resets it
        elif not data:
            self.closed(s)
        elif self.kind == "keep-alive":
            self.open[s][2] = time.monotonic() + 4.8

    def closed(self, s):
        source = self.open.pop(s)[0]
        s.close()
        self.closes += 1
        if self.reconnects:
            self.start(source)

    def pump(self, until, probe=None):
        """Keeps the attack going until the time until, or until probe reads."""
        while True:
            now = time.monotonic()
            if now >= until:
                return False
            self.send_due()
            watched = [s for s, state in self.open.items() if state[3]] + ([probe] if probe else [])
            timeout = max(0, min(until, self.next_send()) - time.monotonic())
            readable, _, _ = select.select(watched, [], [], timeout)
            for s in readable:
                if s is probe:
                    return True
                if s in self.open:
                    self.readable(s)


def attack(port, kind, count, addresses, auth, probes):
    a = Attack(port, kind, count, addresses)
    # Every connection has its head in (and, kept alive, its first reply) before probing.
    a.pump(time.monotonic() + (0.5 if probes else float(os.environ.get("HOLD_SECONDS", "0"))))
    statuses, seconds = [], []
    for _ in range(probes):
        probe = connect(port, "127.0.0.1")
        start = time.monotonic()
        probe.sendall(("GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                       % auth).encode())
        reply = b""
        while time.monotonic() - start < 120 and a.pump(start + 120, probe):
            data = probe.recv(65536)
            reply += data
            if not data or b"\r\n\r\n" in reply:
                break
        seconds.append(round(time.monotonic() - start, 3))
        statuses.append(int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else 0)
        probe.close()
    result = {"statuses": statuses, "seconds": seconds, "openAtAnswer": len(a.open), "count": count,
              "closes": a.closes}
    for s in a.open:
        s.close()
    return result


if __name__ == "__main__":
    print(json.dumps(attack(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                            int(sys.argv[6]) if len(sys.argv) > 6 else 3)))
