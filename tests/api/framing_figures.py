#!/usr/bin/env python3
"""Figures by hand, not a test: what the README's configuration commands and a few request
heads get from each quorvane-service binary given, side by side.

    tests/api/framing_figures.py BINARY...

Each binary runs on its own with a configuration file as the README writes one (an
interface by its name, "memory" as "max" bytes), importing a recorded capture. Printed per
case: the status (and the message of a refusal), or the statuses of the replies on one
connection (raw_exchange.py) and whether it closed.
"""
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from raw_exchange import exchange  # noqa: E402

AUTH = "Authorization: Basic " + base64.b64encode(b"admin:secret").decode() + "\r\n"
INFO = "GET /api/info "
HOST = "Host: a\r\n" + AUTH
LAST = "GET /api/info HTTP/1.1\r\nHost: a\r\n" + AUTH + "Connection: close\r\n\r\n"

HEADS = [
    ("HTTP/1.1 and a blank, no Host", INFO + "HTTP/1.1 \r\n" + AUTH + "\r\n"),
    ("HTTP/1.1 and a tab, no Host", INFO + "HTTP/1.1\t\r\n" + AUTH + "\r\n"),
    ("HTTP/1.0, Connection: keep-alive, then a request", INFO + "HTTP/1.0\r\n" + HOST + "Connection: keep-alive\r\n\r\n" + LAST),
    ("HTTP/1.1, Connection: Close, then a request", INFO + "HTTP/1.1\r\n" + HOST + "Connection: Close\r\n\r\n" + LAST),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def interface_name():
    for name in sorted(os.listdir("/sys/class/net")):
        if name != "lo":
            return name
    return "lo"


def curl(*args):
    out = subprocess.run(["curl", "-s", "-u", "admin:secret", "-w", "\n%{http_code}"] + list(args),
                         capture_output=True, text=True).stdout
    body, _, status = out.rpartition("\n")
    try:
        message = json.loads(body).get("message", "") if body.strip().startswith("{") else body.strip()
    except ValueError:
        message = body[:80]
    return status, message or ""


def figures(binary):
    work = tempfile.mkdtemp()
    port = free_port()
    config = {
        "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                    "file": {"enabled": True, "severity": "info", "filename": os.path.join(work, "log")}},
        "api": {"http": {"enabled": True, "port": port}},
        "memory": {"max": 256 << 20},
        "users": [{"username": "admin", "password": base64.b64encode(hashlib.sha256(b"secret").digest()).decode(),
                   "writeAccess": True}],
        "capture": {"file": os.path.join(here, "../fixtures/ptp-l2-e2e.pcap"), "interfaces": [interface_name()]},
    }
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config, f)
    service = subprocess.Popen([binary, "-c", "config.json"], cwd=work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d/api/config" % port
    rows = []
    try:
        for _ in range(300):
            if curl(url)[0] == "200":
                break
            time.sleep(0.1)
        fetched = os.path.join(work, "fetched.json")
        subprocess.run(["curl", "-s", "-u", "admin:secret", "-o", fetched, url], check=True)
        rows.append(("GET /api/config, PUT it back as the README does",) + curl("-X", "PUT", "--data-binary", "@" + fetched, url))
        with open(fetched) as f:
            document = json.load(f)
        for name, ports in (("README PUT of 1 MiB", 55000), ("README PUT of 5 MiB", 270000)):
            document["statistics"] = {"thresholds": [{"metric": "reportedOffset", "severity": "Warning", "threshold": 1000,
                                                      "instances": ["00:1b:21:%02x:%02x:%02x" % (i >> 16 & 255, i >> 8 & 255, i & 255)
                                                                    for i in range(ports)]}]}
            body = os.path.join(work, "new.json")
            with open(body, "w") as f:
                json.dump(document, f)
            rows.append((name,) + curl("-X", "PUT", "--data-binary", "@" + body, url))
        for name, text in HEADS:
            result = exchange(port, text.encode(), False, "127.0.0.1")
            rows.append((name, " ".join(map(str, result["statuses"])), "closed" if result["closed"] else "open"))
    finally:
        service.terminate()
        service.wait(timeout=60)
        subprocess.run(["rm", "-rf", work])
    return rows


def main():
    results = [(binary, figures(binary)) for binary in sys.argv[1:]]
    for index, row in enumerate(results[0][1]):
        print(row[0])
        for binary, rows in results:
            print("    %-50s %s %s" % (binary, rows[index][1], rows[index][2]))


if __name__ == "__main__":
    main()
