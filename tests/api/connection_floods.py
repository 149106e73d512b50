#!/usr/bin/env python3
"""Floods of connections without credentials against the REST API, with authorised probes
meanwhile, for the API tests and figures. Prints one JSON object.

connection_floods.py --kind KIND --port PORT [--port PORT] --count N --addresses A
                     [--rate R] [--hold] [--probe URL]... [--split PORT] [--gap S]
                     [--auth VALUE] [--rounds K] [--settle S] [--seconds S]
  KIND hello:   each connection sends a TLS ClientHello and closes once the server has
                answered it (with --hold: waits for the server's close), then connects again;
  KIND silent:  each connection sends nothing and connects again once the server closes it;
  KIND churn:   R new connections a second, each sending a request line and no more, held
                until the server closes them (at most N at once);
  KIND heads:   each connection sends a header section of 72 KiB less a byte, never ended,
                and connects again once the server closes it.
  N connections (for churn: at most N) over the ports in turn, from A source addresses,
  127.0.0.2 onwards (0: 127.0.0.1). R bounds new connections a second (0: no bound).
  Once the flood has run for --settle seconds (1), K rounds (3) of probes run, one after
  another: each --probe URL with curl and the Authorization value --auth, and with --split,
  a GET /api/info on PORT from 127.0.0.1 that sends its head in two parts --gap seconds
  apart (1). With --seconds, the flood runs that long and no probe is asked.
  Prints "probes" ([what, status, seconds] each; status 0: no reply) and "attack"
  (connections made, server replies read, seconds, connections held at the end).
"""
import argparse
import errno
import json
import resource
import selectors
import socket
import ssl
import subprocess
import threading
import time


# Just short of what the server gathers of one request (64 KiB of headers and 8 KiB of body).
HEAD = b"GET / HTTP/1.1\r\nX-Filler: " + b"a" * (72 * 1024 - 1 - 26)


def client_hellos(count):
    """ClientHellos as a TLS client's first flight, each with keys of its own."""
    hellos = []
    for _ in range(count):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hellos.append(outgoing.read())
    return hellos


class Flood:
    def __init__(self, args):
        self.kind, self.ports, self.count, self.hold = args.kind, args.port, args.count, args.hold
        self.sources = ["127.0.0.1"] if args.addresses == 0 else \
            ["127.0.0.%d" % (2 + i) for i in range(args.addresses)]
        self.rate = args.rate
        self.hellos = client_hellos(32) if self.kind == "hello" else []
        self.selector = selectors.DefaultSelector()
        self.open = {}  # socket: whether its first bytes are out
        self.connects = self.replies = 0
        self.next_index = 0
        self.budget, self.refilled = 0.0, time.monotonic()

    def allowed(self):
        if self.rate <= 0:
            return True
        now = time.monotonic()
        self.budget = min(self.rate, self.budget + (now - self.refilled) * self.rate)
        self.refilled = now
        if self.budget < 1:
            return False
        self.budget -= 1
        return True

    def connect(self):
        i = self.next_index
        self.next_index += 1
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setblocking(False)
        try:
            s.bind((self.sources[i % len(self.sources)], 0))
            code = s.connect_ex(("127.0.0.1", self.ports[i % len(self.ports)]))
        except OSError:
            s.close()
            return
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return
        self.open[s] = False
        self.selector.register(s, selectors.EVENT_WRITE)
        self.connects += 1

    def first_bytes(self, s):
        try:
            if self.kind == "hello":
                s.send(self.hellos[self.connects % len(self.hellos)])
            elif self.kind == "churn":
                s.send(b"GET / HTTP/1.1\r\n")
            elif self.kind == "heads":
                s.settimeout(10)
                s.sendall(HEAD)
                s.setblocking(False)
        except OSError:
            self.drop(s)
            return
        self.open[s] = True
        self.selector.modify(s, selectors.EVENT_READ)

    def drop(self, s):
        self.selector.unregister(s)
        del self.open[s]
        s.close()

    def readable(self, s):
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.replies += 1
        if not data or (self.kind == "hello" and not self.hold):
            self.drop(s)

    def run(self, until):
        while time.monotonic() < until():
            while len(self.open) < self.count and self.allowed():
                self.connect()
            for key, events in self.selector.select(timeout=0.005):
                s = key.fileobj
                if s not in self.open:
                    continue
                if events & selectors.EVENT_WRITE:
                    self.first_bytes(s)
                elif events & selectors.EVENT_READ:
                    self.readable(s)
        held = len(self.open)
        for s in list(self.open):
            self.drop(s)
        return held


def curl_probe(url, auth):
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "60",
                          "-H", "Authorization: " + auth, url], capture_output=True, text=True).stdout.split()
    return [url, int(out[0]) if out else 0, float(out[1]) if len(out) > 1 else 60.0]


def split_probe(port, auth, gap):
    start = time.monotonic()
    data = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n")
        time.sleep(gap)
        s.sendall(("Authorization: %s\r\nConnection: close\r\n\r\n" % auth).encode())
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        pass
    status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return ["split head, %g s apart" % gap, status, round(time.monotonic() - start, 3)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=["hello", "silent", "churn", "heads"], required=True)
    parser.add_argument("--port", type=int, action="append", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--addresses", type=int, default=0)
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--probe", action="append", default=[])
    parser.add_argument("--split", type=int)
    parser.add_argument("--gap", type=float, default=1.0)
    parser.add_argument("--auth", default="")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--seconds", type=float)
    args = parser.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:  # root may raise the hard limit too
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    flood = Flood(args)
    probes = []
    done = threading.Event()

    def prober():
        time.sleep(args.settle)
        for _ in range(args.rounds):
            for url in args.probe:
                probes.append(curl_probe(url, args.auth))
            if args.split:
                probes.append(split_probe(args.split, args.auth, args.gap))
        done.set()

    start = time.monotonic()
    if args.seconds is None:
        threading.Thread(target=prober, daemon=True).start()
        until = lambda: float("inf") if not done.is_set() else 0
    else:
        until = lambda: start + args.seconds
    held = flood.run(until)
    print(json.dumps({"probes": probes,
                      "attack": {"connects": flood.connects, "replies": flood.replies,
                                 "seconds": round(time.monotonic() - start, 2), "held": held}}))


if __name__ == "__main__":
    main()
