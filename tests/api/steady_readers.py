#!/usr/bin/env python3
"""Clients that read one reply at a steady rate, and one that never reads, all at once, for
the API tests and figures. Prints one JSON object.

steady_readers.py --path PATH --auth VALUE [--reader URL RATE FROM]... [--unread URL FROM]
                  [--stops URL FROM]... [--limit S]
  Each --reader asks URL (http://127.0.0.1:PORT or https://...) for PATH with Connection:
  close from the address FROM and reads its reply at RATE bytes a second, a slice every
  50 ms, until the end of the reply, the server's close or --limit seconds (600).
  --unread asks the same and never reads: how long until the server closed it.
  --stops (HTTP only) asks the same with a receive buffer of 2 KiB, reads its reply at once
  until its body's last 64 KiB, sees how much its buffer holds, reads all but about 1.5 KiB
  more than that, and stops reading, a little of the reply left in the server's socket:
  how long until the server ended the connection.
  Prints "readers" ([url, rate, from, body bytes received, Content-Length, seconds, how
  it ended: "complete", "closed", "reset" or "limit"] each), "unread" ([url, from,
  seconds until the server closed it, or null]) and "stops" (the same).
"""
import argparse
import fcntl
import json
import select
import socket
import ssl
import struct
import termios
import threading
import time
import urllib.parse

SLICE = 0.05


def connect(url, source, window=0):
    parts = urllib.parse.urlsplit(url)
    s = socket.socket()
    if window:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect((parts.hostname, parts.port))
    if parts.scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s, server_hostname="localhost")
    return s


def request(path, auth):
    return ("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n" % (path, auth)).encode()


def read_steadily(url, rate, source, path, auth, limit, out):
    start = time.monotonic()
    received, length, ended = 0, None, "limit"
    try:
        s = connect(url, source)
        s.sendall(request(path, auth))
        head = b""
        allowed, last = 0.0, time.monotonic()
        while time.monotonic() - start < limit:
            now = time.monotonic()
            allowed = min(allowed + (now - last) * rate, rate * SLICE * 2)
            last = now
            if allowed < 1:
                time.sleep(SLICE)
                continue
            chunk = s.recv(int(allowed))
            if not chunk:
                ended = "closed"
                break
            allowed -= len(chunk)
            if length is None:
                head += chunk
                if b"\r\n\r\n" in head:
                    header, body = head.split(b"\r\n\r\n", 1)
                    for line in header.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    received = len(body)
            else:
                received += len(chunk)
            if length is not None and received >= length:
                ended = "complete"
                break
        s.close()
    except (ConnectionResetError, ssl.SSLError):
        ended = "reset"
    except OSError:
        ended = "closed"
    out.append([url, rate, source, received, length, round(time.monotonic() - start, 2), ended])


def never_read(url, source, path, auth, limit, out):
    start = time.monotonic()
    closed = None
    try:
        s = connect(url, source)
        s.sendall(request(path, auth))
        raw = s.fileno()
        poller = select.poll()
        poller.register(raw, select.POLLRDHUP)
        while time.monotonic() - start < limit and closed is None:
            if poller.poll(100):
                closed = round(time.monotonic() - start, 2)
        s.close()
    except OSError:
        closed = round(time.monotonic() - start, 2)
    out.append([url, source, closed])


def read_exactly(s, count):
    while count > 0:
        chunk = s.recv(min(count, 65536))
        if not chunk:
            raise OSError("closed")
        count -= len(chunk)


def stop_reading(url, source, path, auth, limit, out):
    ended = None
    try:
        s = connect(url, source, 2048)
        s.sendall(request(path, auth))
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        header, body = head.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":")[1]) for line in header.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        left = length - len(body)
        read_exactly(s, left - 65536)
        left = 65536
        time.sleep(0.5)
        buffered = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        read_exactly(s, max(0, left - buffered - 1536))
        start = time.monotonic()
        poller = select.poll()
        poller.register(s.fileno(), select.POLLRDHUP)
        while time.monotonic() - start < limit and ended is None:
            if poller.poll(100):
                ended = round(time.monotonic() - start, 2)
        s.close()
    except OSError:
        pass
    out.append([url, source, ended])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", required=True)
    parser.add_argument("--auth", required=True)
    parser.add_argument("--reader", nargs=3, action="append", default=[])
    parser.add_argument("--unread", nargs=2, action="append", default=[])
    parser.add_argument("--stops", nargs=2, action="append", default=[])
    parser.add_argument("--limit", type=float, default=600)
    args = parser.parse_args()
    readers, unread, stops, threads = [], [], [], []
    for url, rate, source in args.reader:
        threads.append(threading.Thread(target=read_steadily,
                                        args=(url, float(rate), source, args.path, args.auth, args.limit, readers)))
    for url, source in args.unread:
        threads.append(threading.Thread(target=never_read, args=(url, source, args.path, args.auth, args.limit, unread)))
    for url, source in args.stops:
        threads.append(threading.Thread(target=stop_reading, args=(url, source, args.path, args.auth, args.limit, stops)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"readers": readers, "unread": unread, "stops": stops}))


if __name__ == "__main__":
    main()
