#!/usr/bin/env python3
"""Capture-file import figures beside the peers' on the same file, in one run.

    bench/import-peers.py [--build DIR] [--baseline DIR] [--frames N] [--runs R] [--source PCAP]

Replicates a PTP recording (default tests/fixtures/ptp-l2-e2e.pcap) to N frames (default
1,000,000) with bench/replicate-pcap.py, then runs, R times each (default 3) and in turn:
- quorvane-service importing the file: wall time from the start of the process until
  /api/current/packets/count/total reports every frame (the last packet is in the model),
  and the service's peak RSS at that moment (VmHWM);
- tcpdump -r FILE -w /dev/null (libpcap's bare read);
- tshark -r FILE (dissection, output thrown away);
- tshark -q -z io,phs -r FILE (protocol hierarchy, for its peak RSS).
Prints the median wall time and peak RSS of each, and the ratios. Then runs bench_processing
(decode + model on one core, and bytes per stored packet) when it is built. --baseline names
a directory with an earlier quorvane-service, bench_processing and libquorvane.so, measured
in the same runs for a before/after comparison.
Needs the built quorvane-service, tcpdump, tshark, python3; no root.
"""

import argparse
import base64
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "quorvane", "vemp"  # the service's default account


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def whole_command(argv):
    """Wall seconds and peak RSS (kB) of one command run to its end, its output thrown away."""
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    # ru_maxrss of the children is the largest so far: isolated() runs this in a fresh
    # interpreter, so that it is this command's own.
    return wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def isolated(argv):
    """whole_command in a child interpreter, so that the peak RSS is this command's alone."""
    out = subprocess.run([sys.executable, __file__, "--measure", "--", *argv], check=True,
                         capture_output=True, text=True).stdout
    wall, rss = out.split()
    return float(wall), int(rss)


def service_import(service, pcap, frames, work, env=None):
    port = free_port()
    config = {
        "capture": {"file": pcap},
        "logging": {"standardStreams": {"enabled": True, "severity": "warning"}, "syslog": {"enabled": False}},
        "api": {"http": {"enabled": True, "port": port}},
    }
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config, f)
    token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/current/packets/count/total",
                                     headers={"Authorization": "Basic " + token})
    start = time.monotonic()
    process = subprocess.Popen([service, "-c", "config.json"], cwd=work, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(work, "service.log"), "w"), env=env)
    try:
        while True:
            if process.poll() is not None:
                raise SystemExit("quorvane-service ended early; see " + os.path.join(work, "service.log"))
            try:
                with urllib.request.urlopen(request, timeout=5) as answer:
                    if int(answer.read()) >= frames:
                        break
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        wall = time.monotonic() - start
        with open(f"/proc/{process.pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        return wall, rss
    finally:
        process.terminate()
        process.wait()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--measure":
        wall, rss = whole_command(sys.argv[3:])
        print(wall, rss)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--baseline")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--source", default=os.path.join(ROOT, "tests/fixtures/ptp-l2-e2e.pcap"))
    args = parser.parse_args()
    service = os.path.join(os.path.abspath(args.build), "quorvane-service")
    for tool in ("tcpdump", "tshark"):
        if not shutil.which(tool):
            raise SystemExit(tool + " is missing: run scripts/install-deps.sh")
    if not os.access(service, os.X_OK):
        raise SystemExit(service + " is not built")

    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "replicated.pcap")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench/replicate-pcap.py"), args.source, pcap,
                        "--frames", str(args.frames)], check=True)
        peers = {
            "tcpdump -r FILE -w /dev/null": ["tcpdump", "-r", pcap, "-w", "/dev/null"],
            "tshark -r FILE": ["tshark", "-r", pcap],
            "tshark -q -z io,phs -r FILE": ["tshark", "-q", "-z", "io,phs", "-r", pcap],
        }
        baseline = os.path.abspath(args.baseline) if args.baseline else None
        baseline_env = dict(os.environ, LD_LIBRARY_PATH=baseline) if baseline else None
        figures = {name: [] for name in ["quorvane-service import", *(["baseline import"] if baseline else []), *peers]}
        for _ in range(args.runs):
            figures["quorvane-service import"].append(service_import(service, pcap, args.frames, work))
            if baseline:
                figures["baseline import"].append(
                    service_import(os.path.join(baseline, "quorvane-service"), pcap, args.frames, work, baseline_env))
            for name, argv in peers.items():
                figures[name].append(isolated(argv))

    print(f"\n{args.frames} frames, median of {args.runs} runs")
    print(f"{'command':32} {'wall s':>8} {'peak RSS MiB':>13} {'frames/s':>12}")
    medians = {}
    for name, runs in figures.items():
        wall = statistics.median(r[0] for r in runs)
        rss = statistics.median(r[1] for r in runs) / 1024
        medians[name] = (wall, rss)
        print(f"{name:32} {wall:8.2f} {rss:13.1f} {args.frames / wall:12.0f}")
    ours = medians["quorvane-service import"]
    print(f"import / tcpdump wall: {ours[0] / medians['tcpdump -r FILE -w /dev/null'][0]:.2f}x")
    print(f"tshark dissection / import wall: {medians['tshark -r FILE'][0] / ours[0]:.2f}x")
    print(f"import / tshark io,phs peak RSS: {ours[1] / medians['tshark -q -z io,phs -r FILE'][1]:.2f}")

    for label, build, env in (("", os.path.abspath(args.build), None),
                              *((("baseline ", baseline, baseline_env),) if baseline else ())):
        bench = next((b for b in (os.path.join(build, "bench", "bench_processing"), os.path.join(build, "bench_processing"))
                      if os.access(b, os.X_OK)), None)
        if not bench:
            continue
        out = subprocess.run([bench, "--benchmark_filter=ProcessReplicated|DecodeReplicated", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True, env=env).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("error_occurred"):  # e.g. an older build that cannot find its trace
                print(f"{label}{b['name'].split('/')[0]}: {b.get('error_message', 'failed')}")
                continue
            frames = b.get("frames") or b["items_per_second"] * b["real_time"] / 1e3
            line = (f"{label}{b['name'].split('/')[0]}: {b['items_per_second'] / 1e6:.2f} M frames/s wall, "
                    f"{frames / (b['cpu_time'] / 1e3) / 1e6:.2f} M frames/s of its CPU time")
            for key in ("beyondFrame_B/pkt", "accounted_B/pkt", "heapBeyondRaw_B/pkt"):
                if key in b:
                    line += f", {key} {b[key]:.1f}"
            print(line)


if __name__ == "__main__":
    main()
