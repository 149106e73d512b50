#!/usr/bin/env python3
"""Import of one second of N new clocks, per build, in one run.

    bench/new-clocks-import.py [--builds DIR ...] [--clocks N ...] [--runs R]

For each N (default 2,000 4,000 8,000 16,000 32,000) writes one second of N clocks (each
one Announce and one two-step Sync with its Follow_Up, the frames bench/ptp-clocks-send.c
plays) to a capture file, then, for each build directory in turn (default "build"),
imports it with quorvane-service: wall seconds from the start of the process until
/api/current/packets/count/total reports every frame. Meanwhile another client asks
/api/info every 0.2 s (1 s time-out): the slowest answer and how many were not answered
within the second (time-out or 504). Prints the medians of R runs (default 1).
Needs the built quorvane-service and cc; no root.
"""

import argparse
import base64
import json
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = base64.b64encode(b"quorvane:vemp").decode()  # the service's default account


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(url, timeout):
    request = urllib.request.Request(url, headers={"Authorization": "Basic " + TOKEN})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return answer.read()


def probe(url, stop, results):
    """Asks url every 0.2 s until stop is set; results gets (seconds, answered within 1 s)."""
    while not stop.is_set():
        start = time.monotonic()
        try:
            ask(url, 1.0)
            ok = True
        except (OSError, urllib.error.URLError):
            ok = False
        took = time.monotonic() - start
        results.append((took, ok and took <= 1.0))
        stop.wait(max(0.0, 0.2 - took))


def import_once(build, pcap, frames, work):
    port = free_port()
    config = {
        "capture": {"file": pcap},
        "logging": {"standardStreams": {"enabled": True, "severity": "warning"}, "syslog": {"enabled": False}},
        "api": {"http": {"enabled": True, "port": port}},
    }
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config, f)
    base = f"http://127.0.0.1:{port}/api"
    env = dict(os.environ, LD_LIBRARY_PATH=build)
    start = time.monotonic()
    process = subprocess.Popen([os.path.join(build, "quorvane-service"), "-c", "config.json"], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "service.log"), "w"),
                               env=env)
    stop, probes, prober = threading.Event(), [], None
    try:
        while True:
            if process.poll() is not None:
                raise SystemExit("quorvane-service ended early; see " + os.path.join(work, "service.log"))
            try:
                if prober is None:
                    ask(base + "/solo", 1.0)
                    prober = threading.Thread(target=probe, args=(base + "/info", stop, probes))
                    prober.start()
                if int(ask(base + "/current/packets/count/total", 5)) >= frames:
                    break
            except (OSError, ValueError, urllib.error.URLError):
                pass
            time.sleep(0.02)
        wall = time.monotonic() - start
    finally:
        stop.set()
        if prober:
            prober.join()
        process.terminate()
        process.wait()
    slowest = max((took for took, _ in probes), default=0.0)
    missed = sum(1 for _, ok in probes if not ok)
    return wall, slowest, missed, len(probes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--builds", nargs="+", default=[os.path.join(ROOT, "build")])
    parser.add_argument("--clocks", nargs="+", type=int, default=[2000, 4000, 8000, 16000, 32000])
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    with tempfile.TemporaryDirectory() as work:
        sender = os.path.join(work, "send")
        subprocess.run(["cc", "-O2", "-o", sender, os.path.join(ROOT, "bench/ptp-clocks-send.c")], check=True)
        print(f"{'clocks':>7} {'build':>24} {'import s':>9} {'us/clock':>9} {'slowest /api/info s':>20} "
              f"{'probes missed':>14}")
        for clocks in args.clocks:
            pcap = os.path.join(work, f"clocks-{clocks}.pcap")
            frames = int(subprocess.run([sender, "--pcap", pcap, str(clocks), "1"], check=True,
                                        capture_output=True, text=True).stdout)
            for build in builds:
                runs = [import_once(build, pcap, frames, work) for _ in range(args.runs)]
                wall = statistics.median(r[0] for r in runs)
                slowest = statistics.median(r[1] for r in runs)
                missed = sum(r[2] for r in runs)
                asked = sum(r[3] for r in runs)
                print(f"{clocks:>7} {os.path.basename(os.path.dirname(build)) + '/' + os.path.basename(build):>24} "
                      f"{wall:>9.2f} {wall / clocks * 1e6:>9.0f} {slowest:>20.3f} {missed:>7}/{asked:<6}",
                      flush=True)


if __name__ == "__main__":
    main()
