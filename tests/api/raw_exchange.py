#!/usr/bin/env python3
"""Sends each file's bytes as they are on a connection of its own and reads every reply
that comes back until the server closes (or 10 s pass), for the API's framing tests.

    raw_exchange.py PORT FILE... [--tls] [--from ADDRESS]

Prints a JSON array, an object per file: "statuses" (each reply's status, in order, 100
left out), "connections" (each such reply's Connection header, "" without one) and "closed"
(whether the server closed the connection).
"""
import argparse
import json
import re
import socket
import time

from connection_floods import tls_client


def replies(data):
    """Each reply's status and Connection header, by its status line: a reply to HEAD names
    a length it does not send, and the bodies are JSON, in which no status line appears."""
    found = []
    for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", data):
        if int(m.group(1)) == 100:
            continue
        head = data[m.start():data.find(b"\r\n\r\n", m.start())]
        option = re.search(rb"\r\nConnection: *([^\r]*)", head, re.IGNORECASE)
        found.append((int(m.group(1)), option.group(1).decode() if option else ""))
    return found


def exchange(port, request, tls, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    if tls:
        s = tls_client(s)
    s.sendall(request)
    data, closed = b"", False
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    s.close()
    found = replies(data)
    return {"statuses": [status for status, _ in found], "connections": [option for _, option in found],
            "closed": closed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("files", nargs="+")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--from", dest="source", default="127.0.0.1")
    args = parser.parse_args()
    results = []
    for name in args.files:
        with open(name, "rb") as f:
            results.append(exchange(args.port, f.read(), args.tls, args.source))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
