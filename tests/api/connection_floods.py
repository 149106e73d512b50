#!/usr/bin/env python3
"""Floods of connections against the REST API, with authorised probes meanwhile, for the
API tests and figures. Prints one JSON object.

connection_floods.py --kind KIND --port PORT [--port PORT] --count N --addresses A
                     [--first ADDRESS] [--rate R] [--hold] [--probe URL]... [--probe-from ADDRESS]
                     [--split PORT] [--split-tls PORT] [--split-from ADDRESS]
                     [--split-tls-from ADDRESS] [--gap S]
                     [--request PATH] [--flood-auth] [--window BYTES] [--maxseg BYTES] [--recycle S]
                     [--auth VALUE] [--rounds K] [--settle S] [--await-replies N] [--seconds S]
                     [--pid PID] [--pipeline K] [--kernel PORT]
                     [--await-closed N] [--late URL MS]... [--put URL BYTES RATE ASK]...
  KIND hello:   each connection sends a TLS ClientHello and closes once the server has
                answered it (with --hold: waits for the server's close), then connects again;
  KIND silent:  each connection sends nothing and connects again once the server closes it;
  KIND churn:   R new connections a second, each sending a request line and no more, held
                until the server closes them (at most N at once);
  KIND heads:   each connection sends a header section of 63 KiB in lines of 4 KiB, never
                ended, and connects again once the server closes it;
  KIND unread:  each connection, with a receive window of --window bytes (2048) and
                segments of --maxseg bytes (1400), as on an Ethernet link, sends a whole
                GET of --request (/js/app.js; with --flood-auth, with the Authorization
                value --auth), --pipeline times in one write (1), and never reads the
                reply (--window 0: the kernel's own window and segments); it connects again once the server
                closes it, or, with --recycle S, once it has been open S seconds (its client
                sees no close while the reply fills its window). "replies" counts replies
                whose first bytes came.
  N connections (for churn: at most N) over the ports in turn, from A source addresses,
  --first (127.0.0.2) onwards (A 0: 127.0.0.1). R bounds new connections a second (0: none).
  Once the flood has run for --settle seconds (1), and with --await-replies once N replies
  have come (or begun) or 120 s have passed, and with --await-closed once the server has
  closed N of the flood's connections (or 120 s have passed), K rounds (3) of probes run, one after
  another: each --probe URL with curl and the Authorization value --auth (from
  --probe-from, default 127.0.0.1), and with --split (--split-tls), a GET /api/info on PORT
  over HTTP (HTTPS) from --split-from (--split-tls-from; both 127.0.0.1) that sends its
  head in two parts --gap seconds apart (1), and each --late URL MS, a GET of URL's path
  from --probe-from whose first bytes (its request, or its TLS hello) follow MS
  milliseconds after the connect, and each --put URL BYTES RATE ASK, a PUT to URL from
  --probe-from of a JSON body of BYTES bytes sent at RATE bytes a second, with
  "Expect: 100-continue" when ASK is 1 (its body then follows the invitation). With --seconds, the flood runs that long (with
  --await-replies, that long once N replies have begun, or 120 s have passed) and no probe
  is asked. With
  --pid, the most descriptors that process had open meanwhile. With --kernel, what the
  kernel held for the server's sockets on PORT (send and receive queues, sockets the server
  has closed included), sampled every 0.2 s: the most, and at the end.
  Prints "probes" ([what, status, seconds] each; status 0: no reply), "attack"
  (connections made, server replies read or started, connections the server closed,
  seconds, connections held at the end), with --pid, "descriptors", and with --kernel,
  "kernel" ({"most": bytes, "last": bytes}).
"""
import argparse
import errno
import ipaddress
import json
import re
import os
import resource
import select
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse


# Just short of the most header bytes the server takes (64 KiB), in lines within its bound
# on a line (8 KiB): a head it must gather whole before it may refuse it.
HEAD = b"GET / HTTP/1.1\r\n" + b"".join(b"X-Filler-%02d: %s\r\n" % (i, b"a" * 4000) for i in range(16))
CLOSED = select.POLLHUP | select.POLLERR | select.POLLRDHUP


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


def tls_client(s):
    """s with TLS on top, trusting any certificate: the server's is made by the test."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(s, server_hostname="localhost")


def addresses(first, count):
    """count loopback addresses from first on (0: 127.0.0.1 alone)."""
    if count == 0:
        return ["127.0.0.1"]
    start = int(ipaddress.IPv4Address(first))
    return [str(ipaddress.IPv4Address(start + i)) for i in range(count)]


class Flood:
    def __init__(self, args):
        self.kind, self.ports, self.count, self.hold = args.kind, args.port, args.count, args.hold
        self.sources = addresses(args.first, args.addresses)
        self.rate = args.rate
        self.window, self.maxseg, self.recycle = args.window, args.maxseg, args.recycle
        self.hellos = client_hellos(32) if self.kind == "hello" else []
        auth = "Authorization: %s\r\n" % args.auth if args.flood_auth else ""
        self.request = ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (args.request, auth)).encode() * args.pipeline
        self.poller = select.poll()
        # fd: [socket, whether its first bytes are out, whether its reply started, connected at]
        self.open = {}
        self.connects = self.replies = self.closed = 0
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
        if self.kind == "unread" and self.window:
            # Before the connect: the window and segment size are agreed in the handshake.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.window)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, self.maxseg)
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
        self.open[s.fileno()] = [s, False, False, time.monotonic()]
        self.poller.register(s, select.POLLOUT)
        self.connects += 1

    def first_bytes(self, entry):
        s = entry[0]
        try:
            if self.kind == "hello":
                s.send(self.hellos[self.connects % len(self.hellos)])
            elif self.kind == "churn":
                s.send(b"GET / HTTP/1.1\r\n")
            elif self.kind in ("heads", "unread"):
                s.settimeout(10)
                s.sendall(HEAD if self.kind == "heads" else self.request)
                s.setblocking(False)
        except OSError:
            self.drop(s)
            return
        entry[1] = True
        self.poller.modify(s, select.POLLIN | select.POLLRDHUP)

    def drop(self, s, by_server=False):
        self.poller.unregister(s)
        del self.open[s.fileno()]
        s.close()
        self.closed += by_server

    def readable(self, entry, events):
        s = entry[0]
        if self.kind == "unread":
            # Never read: the first bytes of the reply are looked at where they lie.
            if not entry[2] and events & select.POLLIN:
                try:
                    if s.recv(12, socket.MSG_PEEK).startswith(b"HTTP/1.1 "):
                        entry[2] = True
                        self.replies += 1
                except OSError:
                    pass
            if events & CLOSED:
                self.drop(s, True)
            else:
                self.poller.modify(s, select.POLLRDHUP)
            return
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.replies += 1
        if not data:
            self.drop(s, True)
        elif self.kind == "hello" and not self.hold:
            self.drop(s)

    def run(self, until):
        recycled = time.monotonic()
        while time.monotonic() < until():
            if self.recycle and time.monotonic() - recycled > 0.1:
                recycled = time.monotonic()
                for entry in [e for e in self.open.values() if recycled - e[3] > self.recycle]:
                    self.drop(entry[0])
            while len(self.open) < self.count and self.allowed():
                self.connect()
            for fd, events in self.poller.poll(5):
                entry = self.open.get(fd)
                if entry is None:
                    continue
                if not entry[1]:
                    if events & (select.POLLOUT | CLOSED):
                        self.first_bytes(entry)
                else:
                    self.readable(entry, events)
        held = len(self.open)
        for entry in list(self.open.values()):
            self.drop(entry[0])
        return held


def curl_probe(url, auth, source):
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "60",
                          "--interface", source, "-H", "Authorization: " + auth, url],
                         capture_output=True, text=True).stdout.split()
    return [url, int(out[0]) if out else 0, float(out[1]) if len(out) > 1 else 60.0]


def connected(source, port):
    s = socket.socket()
    s.settimeout(60)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def head_of_reply(s, data=b""):
    """data and what s brings until a header section ends, or the server closes."""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def status_of(data):
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0


def split_probe(port, auth, gap, source, tls):
    start = time.monotonic()
    data = b""
    try:
        s = connected(source, port)
        if tls:
            s = tls_client(s)
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: x\r\n")
        time.sleep(gap)
        s.sendall(("Authorization: %s\r\nConnection: close\r\n\r\n" % auth).encode())
        data = head_of_reply(s)
        s.close()
    except OSError:
        pass
    what = "split head%s from %s, %g s apart" % (" over TLS" if tls else "", source, gap)
    return [what, status_of(data), round(time.monotonic() - start, 3)]


def late_probe(url, auth, late_ms, source):
    parts = urllib.parse.urlsplit(url)
    start = time.monotonic()
    data = b""
    try:
        s = connected(source, parts.port)
        time.sleep(late_ms / 1000)
        if parts.scheme == "https":
            s = tls_client(s)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                   % (parts.path, auth)).encode())
        data = head_of_reply(s)
        s.close()
    except OSError:
        pass
    what = "%s, first bytes %g ms after the connect" % (url, late_ms)
    return [what, status_of(data), round(time.monotonic() - start, 3)]


def put_probe(url, auth, length, rate, ask, source):
    parts = urllib.parse.urlsplit(url)
    start = time.monotonic()
    data, sent = b"", 0
    try:
        s = connected(source, parts.port)
        s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n%sConnection: close\r\n\r\n"
                   % (parts.path, auth, length, "Expect: 100-continue\r\n" if ask else "")).encode())
        if ask:
            data = head_of_reply(s)
            if not data.startswith(b"HTTP/1.1 100 "):
                raise OSError("not invited")
            data = data.split(b"\r\n\r\n", 1)[1]
        body = b"[" + b" " * (length - 2) + b"]"
        began = time.monotonic()
        while sent < length:
            due = int((time.monotonic() - began) * rate) + 16384
            if due > sent:
                sent += s.send(body[sent:min(due, length)])
            else:
                time.sleep(0.01)
        data = head_of_reply(s, data)
        s.close()
    except OSError:
        pass
    what = "PUT of %d bytes at %d B/s%s, %d sent" % (length, rate, " asking first" if ask else "", sent)
    return [what, status_of(data), round(time.monotonic() - start, 3)]


def count_descriptors(pid, most, done):
    while not done.is_set():
        try:
            most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % pid)))
        except OSError:
            pass
        time.sleep(0.1)


def kernel_bytes(port):
    """What the kernel holds in the queues of the sockets whose local port is port."""
    out = subprocess.run(["ss", "-tmnH", "state", "all", "sport", "= :%d" % port],
                         capture_output=True, text=True).stdout
    total = 0
    for field in out.split("skmem:(")[1:]:
        values = dict(re.match(r"([a-z]+)(\d+)", v).groups() for v in field.split(")")[0].split(",") if v)
        total += int(values.get("r", 0)) + int(values.get("w", 0))
    return total


def sample_kernel(port, figures, done):
    while not done.is_set():
        figures["last"] = kernel_bytes(port)
        figures["most"] = max(figures["most"], figures["last"])
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=["hello", "silent", "churn", "heads", "unread"], required=True)
    parser.add_argument("--port", type=int, action="append", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--addresses", type=int, default=0)
    parser.add_argument("--first", default="127.0.0.2")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--probe", action="append", default=[])
    parser.add_argument("--probe-from", default="127.0.0.1")
    parser.add_argument("--split", type=int)
    parser.add_argument("--split-tls", type=int)
    parser.add_argument("--split-from", default="127.0.0.1")
    parser.add_argument("--split-tls-from", default="127.0.0.1")
    parser.add_argument("--gap", type=float, default=1.0)
    parser.add_argument("--request", default="/js/app.js")
    parser.add_argument("--flood-auth", action="store_true")
    parser.add_argument("--window", type=int, default=2048)
    parser.add_argument("--maxseg", type=int, default=1400)
    parser.add_argument("--recycle", type=float, default=0)
    parser.add_argument("--auth", default="")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--await-replies", type=int, default=0)
    parser.add_argument("--await-closed", type=int, default=0)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--pipeline", type=int, default=1)
    parser.add_argument("--kernel", type=int)
    parser.add_argument("--late", nargs=2, action="append", default=[])
    parser.add_argument("--put", nargs=4, action="append", default=[])
    args = parser.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:  # root may raise the hard limit too
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    flood = Flood(args)
    probes = []
    done = threading.Event()
    counted = threading.Event()
    most = [0]
    if args.pid:
        threading.Thread(target=count_descriptors, args=(args.pid, most, counted), daemon=True).start()
    kernel = {"most": 0, "last": 0}
    if args.kernel:
        threading.Thread(target=sample_kernel, args=(args.kernel, kernel, counted), daemon=True).start()

    def prober():
        time.sleep(args.settle)
        end = time.monotonic() + 120
        while (flood.replies < args.await_replies or flood.closed < args.await_closed) and time.monotonic() < end:
            time.sleep(0.05)
        for _ in range(args.rounds):
            for url in args.probe:
                probes.append(curl_probe(url, args.auth, args.probe_from))
            if args.split:
                probes.append(split_probe(args.split, args.auth, args.gap, args.split_from, False))
            if args.split_tls:
                probes.append(split_probe(args.split_tls, args.auth, args.gap, args.split_tls_from, True))
            for url, late_ms in args.late:
                probes.append(late_probe(url, args.auth, float(late_ms), args.probe_from))
            for url, length, rate, ask in args.put:
                probes.append(put_probe(url, args.auth, int(length), float(rate), ask == "1", args.probe_from))
        done.set()

    start = time.monotonic()
    if args.seconds is None:
        threading.Thread(target=prober, daemon=True).start()
        until = lambda: float("inf") if not done.is_set() else 0
    elif args.await_replies:
        began = []

        def until():
            if not began and (flood.replies >= args.await_replies or time.monotonic() - start > 120):
                began.append(time.monotonic())
            return began[0] + args.seconds if began else float("inf")
    else:
        until = lambda: start + args.seconds
    held = flood.run(until)
    counted.set()
    result = {"probes": probes,
              "attack": {"connects": flood.connects, "replies": flood.replies, "closed": flood.closed,
                         "seconds": round(time.monotonic() - start, 2), "held": held}}
    if args.pid:
        result["descriptors"] = most[0]
    if args.kernel:
        result["kernel"] = kernel
    print(json.dumps(result))


if __name__ == "__main__":
    main()
