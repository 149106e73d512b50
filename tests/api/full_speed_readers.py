#!/usr/bin/env python3
"""Clients that read their replies at full speed on kept-alive connections, for the API
tests and figures. Prints one JSON object.

full_speed_readers.py --url URL --auth VALUE --from ADDRESS... --per-address K
                      --replies N [--limit S] [--pause S]
  K connections from each ADDRESS ask URL (http://127.0.0.1:PORT/path or https://...; "{i}"
  in it stands for the connection's number, from 0 on, so that each may ask a text of its
  own) with the Authorization value, read each reply to its Content-Length as fast as it comes and
  send the next request at once; a connection the server closes after a whole reply (its
  keep-alive count) is opened again. With --pause, each client waits S seconds after a
  reply's head before it reads its body (a client busy elsewhere for a moment). Runs until
  N replies have ended, or --limit seconds (600).
  Prints "whole" (replies read to their length), "cut" ([address, body bytes, Content-Length,
  seconds since the request, how it ended: "reset" or "closed"] each), "statuses" (count by
  status), "byAddress" ({address: [whole, cut]}) and "seconds".
"""
import argparse
import json
import socket
import ssl
import threading
import time
import urllib.parse

from steady_readers import connect


class Tally:
    def __init__(self, wanted, limit):
        self.lock = threading.Lock()
        self.limit = limit
        self.wanted = wanted
        self.ended = 0
        self.whole = 0
        self.cut = []
        self.statuses = {}
        self.by_address = {}

    def more(self):
        with self.lock:
            if self.ended >= self.wanted:
                return False
            self.ended += 1
            return True

    def note(self, source, status, cut=None):
        with self.lock:
            entry = self.by_address.setdefault(source, [0, 0])
            if cut is None:
                self.whole += 1
                entry[0] += 1
                self.statuses[status] = self.statuses.get(status, 0) + 1
            else:
                self.cut.append(cut)
                entry[1] += 1


def read_reply(s, pause):
    """(status, body bytes, Content-Length, whether the server closes after it)."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError(len(head), None)
        head += chunk
    header, body = head.split(b"\r\n\r\n", 1)
    lines = header.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    length, closes = 0, False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
        elif name.strip().lower() == b"connection" and value.strip().lower() == b"close":
            closes = True
    if pause:
        time.sleep(pause)
    received = len(body)
    while received < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise EOFError(received, length)
        received += len(chunk)
    return status, received, length, closes


def client(url, source, auth, pause, tally):
    parts = urllib.parse.urlsplit(url)
    path = parts.path + ("?" + parts.query if parts.query else "")
    url = "%s://%s" % (parts.scheme, parts.netloc)
    request = ("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % (path, auth)).encode()
    s = None
    while tally.more():
        start = time.monotonic()
        try:
            if s is None:
                s = connect(url, source)
                s.settimeout(tally.limit)  # a reply may take the service long to make
            s.sendall(request)
            status, _, _, closes = read_reply(s, pause)
            tally.note(source, status)
            if closes:
                s.close()
                s = None
        except EOFError as e:
            tally.note(source, None, [source, e.args[0], e.args[1], round(time.monotonic() - start, 2), "closed"])
            s.close()
            s = None
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout) as e:
            how = "timeout" if isinstance(e, socket.timeout) else "reset"
            tally.note(source, None, [source, None, None, round(time.monotonic() - start, 2), how])
            if s is not None:
                s.close()
            s = None
    if s is not None:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--auth", required=True)
    parser.add_argument("--from", dest="sources", nargs="+", required=True)
    parser.add_argument("--per-address", type=int, default=1)
    parser.add_argument("--replies", type=int, required=True)
    parser.add_argument("--limit", type=float, default=600)
    parser.add_argument("--pause", type=float, default=0)
    args = parser.parse_args()
    tally = Tally(args.replies, args.limit)
    start = time.monotonic()
    urls = [args.url.replace("{i}", str(i)) for i in range(len(args.sources) * args.per_address)]
    threads = [threading.Thread(target=client, args=(urls[i], source, args.auth, args.pause, tally), daemon=True)
               for i, source in enumerate(s for s in args.sources for _ in range(args.per_address))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, start + args.limit - time.monotonic()))
    print(json.dumps({"whole": tally.whole, "cut": tally.cut, "statuses": tally.statuses,
                      "byAddress": tally.by_address, "seconds": round(time.monotonic() - start, 2)}))


if __name__ == "__main__":
    main()
