#!/usr/bin/python3
"""Figures by hand, not a test: authorised /api/info latency of a built quorvane-service
while a read-only account keeps 64 downloads of a large capture open and never reads them.

    tests/api/download_figures.py build/quorvane-service [CONNECTIONS [SECONDS]]

Each downloading connection is held 6 s (past the server's write time-out) and then made
again; a download the server refuses is asked again 0.1 s later. /api/info is asked every
0.5 s from another address; the median and the worst are printed, with the statuses the
downloads got.
"""
import base64, collections, hashlib, json, os, socket, subprocess, sys, tempfile, threading, time

binary = os.path.abspath(sys.argv[1])
connections = int(sys.argv[2]) if len(sys.argv) > 2 else 64
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


work = tempfile.mkdtemp()
port = free_port()
files = os.path.join(work, "files")
os.makedirs(os.path.join(files, "capture"))
with open(os.path.join(files, "capture", "big.pcap"), "wb") as f:
    f.truncate(1 << 30)  # sparse
password = base64.b64encode(hashlib.sha256(b"read").digest()).decode()
config = {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False}},
    "api": {"http": {"enabled": True, "port": port}, "fileServer": {"enabled": True, "directory": files}},
    "users": [{"username": "reader", "password": password, "writeAccess": False}],
}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(config, f)
auth = "Basic " + base64.b64encode(b"reader:read").decode()
service = subprocess.Popen([binary, "-c", os.path.join(work, "config.json"), "-s", os.path.join(work, "store.json")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
    service.kill()
    service.wait()
    subprocess.run(["rm", "-rf", work])
