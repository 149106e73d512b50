#!/usr/bin/env python3
"""A reverse proxy that names the upstream in Host, as a default proxy set-up does.

host_proxy.py UPSTREAM_PORT OWNER_PID
  Listens on a free port of 127.0.0.1, prints "PORT PID" on one line, and forwards every
  connection to 127.0.0.1:UPSTREAM_PORT with each request's Host header replaced by
  "127.0.0.1:UPSTREAM_PORT" (Origin and everything else untouched). Runs until killed or
  until the process OWNER_PID has gone.
"""
import os
import socket
import sys
import threading
import time


def pipe(source, target, rewrite_host):
    buffer = b""
    body_left = 0  # of the request passing through
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if not rewrite_host:
                target.sendall(data)
                continue
            buffer += data
            # Rewrites each header section as it passes; bodies go through as they are.
            while buffer:
                if body_left:
                    part, buffer = buffer[:body_left], buffer[body_left:]
                    target.sendall(part)
                    body_left -= len(part)
                    continue
                if b"\r\n\r\n" not in buffer:
                    break
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = [line if not line.lower().startswith(b"host:") else rewrite_host
                         for line in head.split(b"\r\n")]
                for line in lines:
                    if line.lower().startswith(b"content-length:"):
                        body_left = int(line.split(b":", 1)[1])
                target.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    upstream = int(sys.argv[1])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], os.getpid(), flush=True)
    owner = int(sys.argv[2])

    def watch():
        while os.path.exists("/proc/%d" % owner):
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
    host = b"Host: 127.0.0.1:%d" % upstream
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", upstream))
        threading.Thread(target=pipe, args=(client, server, host), daemon=True).start()
        threading.Thread(target=pipe, args=(server, client, None), daemon=True).start()


if __name__ == "__main__":
    main()
