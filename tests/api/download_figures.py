#!/usr/bin/python3
"""Figures by hand, not a test: authorised /api/info latency of a built quorvane-service
while a read-only account keeps 64 downloads of a large capture open and never reads them.

    tests/api/download_figures.py build/quorvane-service [CONNECTIONS [SECONDS]]

Each downloading connection is held 6 s (past the server's write time-out) and then made
again; a download the server refuses is asked again 0.1 s later. /api/info is asked every
0.5 s from another address; the median and the worst are printed, with the statuses the
downloads got.
"""
import base64, collections, hashlib, os, socket, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from figure_service import Service, free_port

binary = sys.argv[1]
connections = int(sys.argv[2]) if len(sys.argv) > 2 else 64
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
port = free_port()
password = base64.b64encode(hashlib.sha256(b"read").digest()).decode()
service = Service(binary, lambda work: {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False}},
    "api": {"http": {"enabled": True, "port": port},
            "fileServer": {"enabled": True, "directory": os.path.join(work, "files")}},
    "users": [{"username": "reader", "password": password, "writeAccess": False}],
}, port, user=b"reader:read")
os.makedirs(os.path.join(service.work, "files", "capture"))
with open(os.path.join(service.work, "files", "capture", "big.pcap"), "wb") as f:
    f.truncate(1 << 30)  # sparse
auth = service.auth
service.start()


def request(path, source="127.0.0.2", timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    s.sendall(("GET %s HTTP/1.1\r\nHost: q\r\nAuthorization: %s\r\nConnection: close\r\n\r\n" % (path, auth)).encode())
    return s


def status(s):
    head = b""
    while len(head) < 12:
        chunk = s.recv(12 - len(head))
        if not chunk:
            break
        head += chunk
    return int(head[9:12]) if len(head) == 12 else 0


statuses = collections.Counter()
stop = threading.Event()


def downloader():
    while not stop.is_set():
        try:
            s = request("/api/files/capture/big.pcap", "127.0.0.1")
            got = status(s)
            statuses[got] += 1
            stop.wait(6 if got == 200 else 0.1)
            s.close()
        except OSError:
            statuses["error"] += 1
            stop.wait(0.1)


try:
    for _ in range(100):
        try:
            s = request("/api/info")
            if status(s) == 200:
                break
        except OSError:
            pass
        time.sleep(0.2)
    threads = [threading.Thread(target=downloader, daemon=True) for _ in range(connections)]
    for t in threads:
        t.start()
    time.sleep(2)
    latencies = []
    end = time.time() + seconds
    while time.time() < end:
        begun = time.time()
        try:
            s = request("/api/info")
            code = status(s)
            s.close()
        except OSError:
            code = 0
        latencies.append((time.time() - begun, code))
        time.sleep(0.5)
    stop.set()
    times = sorted(t for t, _ in latencies)
    print("%d unread downloads: /api/info median %.3f s, worst %.3f s, statuses %s; downloads answered %s" % (
        connections, times[len(times) // 2], times[-1], dict(collections.Counter(c for _, c in latencies)),
        dict(statuses)))
finally:
    service.stop(gently=False)
