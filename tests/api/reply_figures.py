#!/usr/bin/python3
"""Figures by hand, not a test: what large GET replies cost a built quorvane-service. The
service imports a capture of CLOCKS made-up clocks (announce_capture.py); then, for
/api/current and /api/events: the reply's size, the peak RSS one request adds, and twice
wrk -t2 -c32 -d10s of an authorised reader: requests answered, their statuses, the rate,
RSS before, at the peak and 5 s after, and what /api/memory reports then.

    tests/api/reply_figures.py build/quorvane-service [CLOCKS [MEMORY]]

MEMORY is the "memory" section as JSON (the default setting when left out), e.g.
'{"max": 25165824}'. RSS figures are MiB.
"""
import base64, hashlib, json, os, subprocess, sys, tempfile, time, urllib.request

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
        "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False}},
        "api": {"http": {"enabled": True, "port": port}},
        "users": [{"username": "reader", "password": password, "writeAccess": False}],
        "capture": {"file": capture},
    }
    if memory is not None:
        sections["memory"] = memory
    return sections


# Statuses as wrk's threads counted them.
counting = """
counts = {}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body) counts[status] = (counts[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("counts")) do total[status] = (total[status] or 0) + n end
  end
  for status, n in pairs(total) do io.write(string.format("status %d %d\\n", status, n)) end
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


def wrk(path):
    result = subprocess.run(["wrk", "-t2", "-c32", "-d10s", "--timeout", "30s", "-s", script,
                             "-H", "Authorization: " + service.auth, service.url(path)],
                            capture_output=True, text=True)
    statuses = {}
    requests = rate = "?"
    for line in result.stdout.splitlines():
        words = line.split()
        if line.startswith("status "):
            statuses[int(words[1])] = int(words[2])
        elif "requests in" in line:
            requests = words[0]
        elif line.startswith("Requests/sec:"):
            rate = words[1]
    return requests, rate, statuses


try:
    service.start()
    service.wait_until_up()
    # Until every clock is in: the import runs on its own thread.
    for _ in range(600):
        try:
            last = json.loads(service.get("/api/current/devices/-1", timeout=30))
            if last.get("_index", -1) + 1 >= clocks:
                break
        except (OSError, ValueError):
            pass
        time.sleep(0.5)
    time.sleep(2)
    print("binary %s, %d clocks, memory %s" % (binary, clocks, json.dumps(memory) if memory else "default"))
    print("RSS after the import: %d, /api/memory: %s" % (status("VmRSS"), memory_used()))
    for path in ("/api/current", "/api/events"):
        before = status("VmRSS")
        reset_peak()
        size = len(service.get(path, timeout=60))
        print("%s: %d bytes; one request: RSS %d, peak %d (+%d)" % (path, size, before, status("VmHWM"),
                                                                     status("VmHWM") - before))
        for run in (1, 2):
            before = status("VmRSS")
            reset_peak()
            requests, rate, statuses = wrk(path)
            peak = status("VmHWM")
            time.sleep(5)
            print("  wrk run %d: %s answered, %s/s, statuses %s; RSS before %d, peak %d, after %d; "
                  "/api/memory %s" % (run, requests, rate, json.dumps(statuses, sort_keys=True), before, peak,
                                      status("VmRSS"), memory_used()))
finally:
    service.stop()
    os.unlink(capture)
    os.unlink(script)
