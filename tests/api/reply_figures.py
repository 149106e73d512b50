#!/usr/bin/python3
"""Figures by hand, not a test: what large GET replies cost a built quorvane-service. The
service imports a capture of CLOCKS made-up clocks (announce_capture.py); then, for
/api/current and /api/events: the reply's size, the peak RSS that one request adds (and a
second one), and twice wrk -t2 -c32 -d10s of an authorised reader: requests answered, the
rate, how many were not 2xx (and the statuses the service's log names for them), RSS
before, at the peak and 5 s after, and what /api/memory reports then.

    tests/api/reply_figures.py build/quorvane-service [CLOCKS [MEMORY]]

MEMORY is the "memory" section as JSON (the default setting when left out), e.g.
'{"max": 25165824}'; PATHS in the environment names other paths than the two. RSS figures
are MiB.
"""
import base64, hashlib, json, os, re, subprocess, sys, tempfile, time, urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../support"))
from figure_service import Service, free_port

binary = sys.argv[1]
clocks = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
memory = json.loads(sys.argv[3]) if len(sys.argv) > 3 else None
port = free_port()
password = base64.b64encode(hashlib.sha256(b"read").digest()).decode()
capture = tempfile.mktemp(suffix=".pcap")
subprocess.run([sys.executable, os.path.join(here, "announce_capture.py"), capture, str(clocks)], check=True)


def config(work):
    sections = {
        "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                    "file": {"enabled": True, "severity": "info", "filename": os.path.join(work, "log")}},
        "api": {"http": {"enabled": True, "port": port}},
        "users": [{"username": "reader", "password": password, "writeAccess": False}],
        "capture": {"file": capture},
    }
    if memory is not None:
        sections["memory"] = memory
    return sections


# Only a summary: a response() function would have wrk copy every body into Lua, which
# makes the client, not the service, the bottleneck.
counting = """
function done(summary, latency, requests)
  io.write(string.format("non2xx %d\\n", summary.errors.status))
end
"""
script = tempfile.mktemp(suffix=".lua")
with open(script, "w") as f:
    f.write(counting)

service = Service(binary, config, port, user=b"reader:read")


def status(field):
    with open("/proc/%d/status" % service.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


def reset_peak():
    with open("/proc/%d/clear_refs" % service.process.pid, "w") as f:
        f.write("5")


def memory_used():
    used = json.loads(service.get("/api/memory"))["used"]
    return "data %d model %d total %d" % tuple(used[k] >> 20 for k in ("data", "model", "total"))


def log_size():
    return os.path.getsize(os.path.join(service.work, "log"))


def failures(since):
    """The statuses of the failed requests the log names after offset since."""
    with open(os.path.join(service.work, "log"), errors="replace") as f:
        f.seek(since)
        return sorted(set(re.findall(r"failed \((\d+):", f.read())))


def wrk(path):
    mark = log_size()
    result = subprocess.run(["wrk", "-t2", "-c32", "-d10s", "--timeout", "30s", "-s", script,
                             "-H", "Authorization: " + service.auth, service.url(path)],
                            capture_output=True, text=True)
    requests = rate = failed = "?"
    for line in result.stdout.splitlines():
        words = line.split()
        if line.startswith("non2xx "):
            failed = words[1]
        elif "requests in" in line:
            requests = words[0]
        elif line.startswith("Requests/sec:"):
            rate = words[1]
    return requests, rate, failed, failures(mark)


try:
    service.start()
    service.wait_until_up()
    # Until every clock is in, or the count stops growing (the memory setting refuses the
    # rest): the import runs on its own thread.
    seen = []
    for _ in range(600):
        try:
            last = json.loads(service.get("/api/current/devices/-1", timeout=30))
            seen.append(last.get("_index", -1) + 1 if isinstance(last, dict) else 0)
        except (OSError, ValueError):
            pass
        if seen and (seen[-1] >= clocks or seen[-6:] == [seen[-1]] * 6):
            break
        time.sleep(0.5)
    time.sleep(2)
    print("binary %s, %d clocks, memory %s" % (binary, clocks, json.dumps(memory) if memory else "default"))
    print("%d devices; RSS after the import: %d, /api/memory: %s" % (seen[-1], status("VmRSS"), memory_used()))
    for path in os.environ.get("PATHS", "/api/current /api/events").split():
        rises = []
        for _ in range(2):
            before = status("VmRSS")
            reset_peak()
            size = len(service.get(path, timeout=60))
            rises.append("RSS %d, peak %d (+%d)" % (before, status("VmHWM"), status("VmHWM") - before))
        print("%s: %d bytes; one request: %s; a second: %s" % (path, size, rises[0], rises[1]))
        for run in (1, 2):
            before = status("VmRSS")
            reset_peak()
            requests, rate, failed, statuses = wrk(path)
            peak = status("VmHWM")
            time.sleep(5)
            print("  wrk run %d: %s answered, %s/s, %s not 2xx (the log names %s); RSS before %d, peak %d, "
                  "after %d; /api/memory %s" % (run, requests, rate, failed, ", ".join(statuses) or "none",
                                                before, peak, status("VmRSS"), memory_used()))
finally:
    service.stop()
    os.unlink(capture)
    os.unlink(script)
