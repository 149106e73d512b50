#!/usr/bin/python3
"""Figures by hand, not a test: how long one GET holds the service locks at a large model.
The service imports a recording of CLOCKS made-up clocks (tests/api/clocks_pcap.py), then
wrk -t2 -c32 reads /api/current for SECONDS while another address (127.0.0.2) asks
/api/info twice a second. Printed: wrk's answers and non-2xx count, the probes answered
and those that got 504, and the longest hold of the service locks by one GET, which the
service logs when it stops.

    bench/lock-holds.py build/quorvane-service [CLOCKS [SECONDS]]
"""
import base64, hashlib, json, os, random, re, socket, subprocess, sys, tempfile, threading, time, urllib.error, urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../tests/support"))
from figure_service import Service

binary = sys.argv[1]
clocks = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 25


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


port = quiet_port()
password = base64.b64encode(hashlib.sha256(b"read").digest()).decode()
capture = tempfile.mktemp(suffix=".pcap")
subprocess.run([sys.executable, os.path.join(here, "../tests/api/clocks_pcap.py"), capture, str(clocks)], check=True)


def config(work):
    return {
        "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                    "file": {"enabled": True, "severity": "debug", "filename": os.path.join(work, "log")}},
        "api": {"http": {"enabled": True, "port": port}},
        "users": [{"username": "reader", "password": password, "writeAccess": False}],
        "capture": {"file": capture},
    }


service = Service(binary, config, port, user=b"reader:read")
counting = 'function done(s, l, r) io.write(string.format("non2xx %d\\n", s.errors.status)) end\n'
script = tempfile.mktemp(suffix=".lua")
with open(script, "w") as f:
    f.write(counting)


def probe(stop, statuses):
    # From another loopback address, so that no per-address rule of the 32 readers applies.
    while not stop.is_set():
        request = urllib.request.Request("http://127.0.0.2:%d/api/info" % port,
                                         headers={"Authorization": service.auth})
        try:
            statuses.append(urllib.request.urlopen(request, timeout=30).status)
        except urllib.error.HTTPError as e:
            statuses.append(e.code)
        except OSError:
            statuses.append(0)
        time.sleep(0.5)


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
    stop, statuses = threading.Event(), []
    prober = threading.Thread(target=probe, args=(stop, statuses))
    prober.start()
    result = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % seconds, "--timeout", "60s", "-s", script,
                             "-H", "Authorization: " + service.auth, service.url("/api/current")],
                            capture_output=True, text=True)
    stop.set()
    prober.join()
    answered = re.search(r"(\d+) requests in", result.stdout)
    failed = re.search(r"non2xx (\d+)", result.stdout)
    print("wrk -c32 %d s /api/current: %s answered, %s not 2xx" % (
        seconds, answered.group(1) if answered else "?", failed.group(1) if failed else "?"))
    print("/api/info probes: %d, 504: %d, other failures: %d" % (
        len(statuses), statuses.count(504), len([s for s in statuses if s not in (200, 504)])))
finally:
    if service.process:
        service.process.terminate()
        service.process.wait(timeout=60)
        with open(os.path.join(service.work, "log"), errors="replace") as f:
            for line in f:
                if "Longest hold" in line:
                    print(line.strip())
    if os.environ.get("KEEP_LOG"): subprocess.run(["cp", os.path.join(service.work, "log"), os.environ["KEEP_LOG"]])
    service.stop()
    os.unlink(capture)
    os.unlink(script)
