#!/usr/bin/python3
"""Figures by hand, not a test: how long one GET holds the service locks at a large model.
The service imports a recording of CLOCKS made-up clocks (tests/api/clocks_pcap.py), or
with --live captures one end of a veth while bench/ptp-clocks.py plays CLOCKS clocks into
the other (every clock's objects change every second; needs root: the service, wrk and the
probes run in a network namespace of the script's own). Then wrk -t2 -c32 reads
/api/current for SECONDS while another address (127.0.0.2) asks /api/info twice a second.
Printed: wrk's answers and non-2xx count, the service's CPU time meanwhile, the probes
answered and those that got 504, and the longest hold of the service locks by one GET,
which the service logs when it stops.
Several binaries are measured one after the other in the same namespaces and capture.

    bench/lock-holds.py [--live] BINARY... [--clocks CLOCKS] [--seconds SECONDS]
"""
import argparse, base64, ctypes, hashlib, json, os, random, re, socket, subprocess, sys, tempfile, threading, time, urllib.error, urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../tests/support"))
from figure_service import Service

parser = argparse.ArgumentParser()
parser.add_argument("binaries", nargs="+")
parser.add_argument("--live", action="store_true")
parser.add_argument("--clocks", type=int, default=6000)
parser.add_argument("--seconds", type=int, default=25)
args = parser.parse_args()
clocks, seconds = args.clocks, args.seconds


def quiet_port():
    # Below the ephemeral range: the clients of the figure (and of others on this machine)
    # never take it meanwhile.
    while True:
        candidate = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", candidate))
                return candidate
            except OSError:
                pass


tag = "qvholds%d" % os.getpid()
sender = None
if args.live:
    # Two namespaces of our own joined by a veth: the clocks play into one end, the service
    # captures the other. This process moves into the service's namespace, so that the
    # service, wrk and the probes (127.0.0.1 and 127.0.0.2 there) are alone in it.
    for ns in ("a", "b"):
        subprocess.run(["ip", "netns", "add", "%s-%s" % (tag, ns)], check=True)
    subprocess.run(["ip", "link", "add", "e-a", "netns", tag + "-a", "type", "veth", "peer", "name", "e-b",
                    "netns", tag + "-b"], check=True)
    for ns in ("a", "b"):
        for command in (["link", "set", "e-" + ns, "addrgenmode", "none"], ["link", "set", "lo", "up"],
                        ["link", "set", "e-" + ns, "up"]):
            subprocess.run(["ip", "-n", "%s-%s" % (tag, ns)] + command, check=True)
    with open("/run/netns/%s-a" % tag) as f:
        if ctypes.CDLL(None, use_errno=True).setns(f.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    sender = subprocess.Popen(["ip", "netns", "exec", tag + "-b", sys.executable, os.path.join(here, "ptp-clocks.py"),
                               "e-b", "--clocks", str(clocks), "--seconds", "100000"])
port = quiet_port()
password = base64.b64encode(hashlib.sha256(b"read").digest()).decode()
capture = tempfile.mktemp(suffix=".pcap")
if not args.live:
    subprocess.run([sys.executable, os.path.join(here, "../tests/api/clocks_pcap.py"), capture, str(clocks)],
                   check=True)


def config(work):
    return {
        "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                    "file": {"enabled": True, "severity": "debug", "filename": os.path.join(work, "log")}},
        "api": {"http": {"enabled": True, "port": port}},
        "users": [{"username": "reader", "password": password, "writeAccess": False}],
        "capture": {"interfaces": ["e-a"], "initDuration": 1} if args.live else {"file": capture},
    }


counting = 'function done(s, l, r) io.write(string.format("non2xx %d\\n", s.errors.status)) end\n'
script = tempfile.mktemp(suffix=".lua")
with open(script, "w") as f:
    f.write(counting)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def probe(service, stop, statuses, waits):
    # From another loopback address, so that no per-address rule of the 32 readers applies.
    while not stop.is_set():
        request = urllib.request.Request("http://127.0.0.2:%d/api/info" % port,
                                         headers={"Authorization": service.auth})
        began = time.monotonic()
        try:
            statuses.append(urllib.request.urlopen(request, timeout=30).status)
        except urllib.error.HTTPError as e:
            statuses.append(e.code)
        except OSError:
            statuses.append(0)
        waits.append(time.monotonic() - began)
        time.sleep(0.5)


def measure(binary):
    service = Service(binary, config, port, user=b"reader:read")
    try:
        service.start()
        service.wait_until_up(tries=600)
        seen = 0
        for _ in range(600):
            try:
                last = json.loads(service.get("/api/current/instances/-1", timeout=30))
                seen = last.get("_index", -1) + 1 if isinstance(last, dict) else 0
            except (OSError, ValueError):
                pass
            if seen >= clocks:
                break
            time.sleep(0.5)
        size = len(service.get("/api/current", timeout=60))
        print("binary %s: %d instances, /api/current %d bytes" % (binary, seen, size))
        stop, statuses, waits = threading.Event(), [], []
        prober = threading.Thread(target=probe, args=(service, stop, statuses, waits))
        prober.start()
        cpu = cpu_seconds(service.process.pid)
        result = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % seconds, "--timeout", "60s", "-s", script,
                                 "-H", "Authorization: " + service.auth, service.url("/api/current")],
                                capture_output=True, text=True)
        cpu = cpu_seconds(service.process.pid) - cpu
        stop.set()
        prober.join()
        answered = re.search(r"(\d+) requests in", result.stdout)
        latency = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", result.stdout)
        failed = re.search(r"non2xx (\d+)", result.stdout)
        print("wrk -c32 %d s /api/current: %s answered, %s not 2xx, latency mean %s max %s" % (
            seconds, answered.group(1) if answered else "?", failed.group(1) if failed else "?",
            latency.group(1) if latency else "?", latency.group(3) if latency else "?"))
        # What the service spent on the CPU meanwhile (the capture's share included): a
        # figure that a busy machine's other work moves less than the replies answered.
        if answered and int(answered.group(1)) > 0:
            print("service CPU during wrk: %.1f s, %.0f ms per reply" % (cpu, 1000 * cpu / int(answered.group(1))))
        waits.sort()
        print("/api/info probes: %d, 504: %d, other failures: %d, answered within median %.0f ms, max %.0f ms" % (
            len(statuses), statuses.count(504), len([s for s in statuses if s not in (200, 504)]),
            1000 * waits[len(waits) // 2] if waits else 0, 1000 * waits[-1] if waits else 0))
    finally:
        if service.process:
            service.process.terminate()
            service.process.wait(timeout=60)
            with open(os.path.join(service.work, "log"), errors="replace") as f:
                for line in f:
                    if "Longest hold" in line:
                        print(line.strip())
        if os.environ.get("KEEP_LOG"):
            subprocess.run(["cp", os.path.join(service.work, "log"), os.environ["KEEP_LOG"] + "." + str(os.getpid())])
        service.stop()
        sys.stdout.flush()


try:
    for binary in args.binaries:
        measure(binary)
finally:
    if sender:
        sender.terminate()
        sender.wait()
    if args.live:
        for ns in ("a", "b"):
            subprocess.run(["ip", "netns", "del", "%s-%s" % (tag, ns)])
    if os.path.exists(capture):
        os.unlink(capture)
    os.unlink(script)
