#!/usr/bin/env python3
"""Hostile request bodies and stalled TLS handshakes against the REST API, for the API tests
and for measuring. Every mode prints one JSON object.

hostile_bodies.py trickle PORT COUNT AUTH SECONDS
  COUNT uploads (POST /api/files/capture, Content-Length 64 MiB) with the Authorization
  value AUTH ("" for none) that send their headers and then one body byte every 0.5 s,
  for SECONDS; meanwhile GET /api/info (as AUTH "probe" below) once a second. Reports the
  status each upload got (0: none, connection closed), how many were closed, and the
  slowest probe.
hostile_bodies.py flood PORT COUNT MIB PID
  COUNT parallel POSTs of MIB MiB each to /api/files/capture without credentials, sent as
  fast as the server reads; samples VmRSS of PID. Reports statuses and RSS in MB (before,
  peak, after).
hostile_bodies.py writers PORT AUTH COUNT BYTES PID
  COUNT authorised PUTs at once, two from each address from 127.0.0.2 on, of a JSON body of
  BYTES bytes each to /api/cache/vendors, sent as fast as the server reads, each waiting
  up to 180 s for its reply. Reports how many got each status (0: none, the connection
  reset), the longest wait for a reply, and the RSS of PID in MB: before, at its peak
  meanwhile (VmHWM, reset at the start) and after.
hostile_bodies.py stalled PORT COUNT HOW CURLARGS
  COUNT connections that send nothing (HOW "silent") or the first bytes of a TLS hello
  (HOW "partial"), then times `curl -k CURLARGS https://127.0.0.1:PORT/api/info`.
hostile_bodies.py slots PORT AUTH COUNT [RATE SOURCES FROM RETRY]
  COUNT authorised uploads at once, each sending RATE bytes/s (64 KiB) of a 4 MiB body,
  from SOURCES addresses 127.0.0.2 onwards (0: 127.0.0.1), then one more from FROM
  (127.0.0.1), asked again while 503 for up to RETRY seconds (0); reports the extra
  one's status, body and Retry-After, and the status and Retry-After of each of the COUNT
  that was answered before its body ended (made to give way).
hostile_bodies.py admission PORT AUTH HOLDERS RATE
  HOLDERS authorised PUTs of a body just under 4 MiB to /api/cache/vendors, one from each
  address from 127.0.0.2 on, each sending RATE bytes/s; once they stream, one more from the
  next address sends its whole body as fast as the server reads. Reports the last one's
  status, Retry-After, Connection and wait, whether every holder was still open and
  unanswered when it was answered, and what the holders got once stopped.
hostile_bodies.py puts PORT AUTH COUNT
  COUNT connections from each of 127.0.0.2 and 127.0.0.3 that PUT a 1 MiB body to
  /api/cache/vendors with AUTH, 12 KiB/s each; once they trickle, a third client on
  127.0.0.1 asks GET /api/info and PUTs a whole 1 MiB body there, with
  "Expect: 100-continue"; then the trickles stop. Reports the third client's statuses,
  waits and interim replies, whether every trickle was still open
  and unanswered when it had both replies, and what the stopped trickles got.
The probe of "trickle" authenticates with the environment variable PROBE_AUTH.
"""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

BOUNDARY = "qvboundary"


def upload_head(port, auth, length, name="trace.pcap"):
    part = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name)).encode()
    head = ("POST /api/files/capture HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n" % (port, BOUNDARY, length))
    if auth:
        head += "Authorization: %s\r\n" % auth
    return (head + "\r\n").encode() + part


def connect_from(port, source):
    """A connection from source; its port does not keep listeners of other tests off the
    same number (they bind 0.0.0.0 with SO_REUSEADDR)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def status_of(data):
    if data.startswith(b"HTTP/1.1 "):
        return int(data.split(b" ")[1])
    return 0


def header_of(data, name):
    """The value of the header name in the reply head of data, or None."""
    for line in data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode(errors="replace")
    return None


def read_reply(s, complete=lambda data: False):
    """What s brings until it closes, fails or complete(data) holds."""
    data = b""
    try:
        while not complete(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def collect(conns):
    """Reads what has come on the open ones of conns, waiting up to 50 ms; those that
    closed now."""
    readable, _, _ = select.select([c["sock"] for c in conns if c["open"]], [], [], 0.05)
    ended = []
    for c in conns:
        if c["sock"] in readable:
            try:
                chunk = c["sock"].recv(65536)
            except OSError:
                chunk = b""
            c["data"] += chunk
            if not chunk:
                c["open"] = False
                ended.append(c)
    return ended


def probe(port, auth):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(("GET /api/info HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                   % auth).encode())
        data = read_reply(s)
        s.close()
        return status_of(data), time.monotonic() - start
    except OSError:
        return 0, time.monotonic() - start


def feeding(socks, chunk, every, fill, left=None):
    """A thread that sends chunk bytes of fill to each of socks every `every` seconds, to
    socks[i] no more than left[i] in all when left is given, until the event it returns
    with is set."""
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            for i, s in enumerate(socks):
                n = chunk if left is None else min(chunk, left[i])
                if n <= 0:
                    continue
                try:
                    sent = s.send(fill * n)
                except OSError:
                    continue
                if left is not None:
                    left[i] -= sent
            time.sleep(every)

    t = threading.Thread(target=feed)
    t.start()
    return stop, t


def trickle(port, count, auth, seconds):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(upload_head(port, auth, 64 * 1024 * 1024))
        s.setblocking(False)
        conns.append({"sock": s, "data": b"", "open": True})
    start = time.monotonic()
    probes = []
    stop = threading.Event()

    def prober():
        while not stop.is_set():
            probes.append(probe(port, os.environ.get("PROBE_AUTH", "")))
            time.sleep(1)

    t = threading.Thread(target=prober)
    t.start()
    next_byte = start
    while time.monotonic() - start < seconds and any(c["open"] for c in conns):
        now = time.monotonic()
        if now >= next_byte:
            for c in conns:
                if c["open"]:
                    try:
                        c["sock"].send(b"\0")
                    except OSError:
                        pass
            next_byte = now + 0.5
        for c in collect(conns):
            c["closedAfter"] = time.monotonic() - start
    stop.set()
    t.join()
    statuses = [status_of(c["data"]) for c in conns]
    closed = [c.get("closedAfter") for c in conns if not c["open"]]
    for c in conns:
        c["sock"].close()
    return {"statuses": sorted(set(statuses)), "closed": len(closed),
            "lastClosedAfter": max(closed) if closed else None,
            "probes": [p[0] for p in probes], "slowestProbe": max((p[1] for p in probes), default=None)}


def run_all(threads):
    """Starts the threads at once and waits for them all: the seconds it took."""
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def flood(port, count, mib, pid):
    before = rss_mb(pid)
    peak = [before]
    done = threading.Event()

    def sampler():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb(pid))
            time.sleep(0.02)

    statuses = []
    lock = threading.Lock()

    def one():
        length = mib * 1024 * 1024
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(upload_head(port, "", length))
            block = b"\0" * 65536
            sent = 0
            while sent < length:
                s.sendall(block[:min(len(block), length - sent)])
                sent += min(len(block), length - sent)
        except OSError:
            pass
        s.settimeout(10)
        data = read_reply(s)
        s.close()
        with lock:
            statuses.append(status_of(data))

    t = threading.Thread(target=sampler)
    t.start()
    elapsed = run_all([threading.Thread(target=one) for _ in range(count)])
    time.sleep(0.5)
    done.set()
    t.join()
    return {"statuses": sorted(set(statuses)), "answered": len([s for s in statuses if s]),
            "rssBeforeMB": round(before, 1), "rssPeakMB": round(peak[0], 1), "rssAfterMB": round(rss_mb(pid), 1),
            "seconds": round(elapsed, 2)}


def writers(port, auth, count, length, pid):
    before = rss_mb(pid)
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # the peak from here
    statuses = {}
    lock = threading.Lock()
    body = b"[" + b" " * (length - 2) + b"]"

    waits = []

    def one(source):
        data = b""
        start = time.monotonic()
        try:
            s = connect_from(port, source)
            # Past the server's own bound on a body's wait for room, and its time to read it.
            s.settimeout(180)
            s.sendall(put_head(port, auth, length) + body)
            data = read_reply(s, whole_reply)
            s.close()
        except OSError:
            pass
        with lock:
            statuses[status_of(data)] = statuses.get(status_of(data), 0) + 1
            waits.append(time.monotonic() - start)

    elapsed = run_all([threading.Thread(target=one, args=("127.0.0.%d" % (2 + i // 2),)) for i in range(count)])
    with open("/proc/%d/status" % pid) as f:
        peak = next(int(line.split()[1]) / 1024.0 for line in f if line.startswith("VmHWM:"))
    return {"statuses": {str(k): v for k, v in sorted(statuses.items())}, "rssBeforeMB": round(before, 1),
            "rssPeakMB": round(peak, 1), "rssAfterMB": round(rss_mb(pid), 1), "seconds": round(elapsed, 2),
            "longestWait": round(max(waits), 2)}


def stalled(port, count, how, curl_args):
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    if how == "partial":
        for s in conns:  # a handshake record header announcing 512 bytes, and 10 of them
            s.sendall(b"\x16\x03\x01\x02\x00" + b"\x01" * 10)
    start = time.monotonic()
    out = subprocess.run("curl -k -s -o /dev/null -w '%%{http_code}' --max-time 120 %s https://127.0.0.1:%d/api/info"
                         % (curl_args, port), shell=True, capture_output=True, text=True)
    seconds = time.monotonic() - start
    # How many stalled connections the server has closed by now.
    time.sleep(0.2)
    closed = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    return {"status": int(out.stdout or 0), "seconds": round(seconds, 3), "closedBy": closed}


def slots(port, auth, count, rate=65536, sources=0, fifth_source="127.0.0.1", retry=0):
    """count uploads sending rate bytes/s (from 127.0.0.2 onwards over sources addresses,
    0: from 127.0.0.1), then one small upload from fifth_source, asked again each second
    while it is answered 503, for up to retry seconds."""
    length = 4 * 1024 * 1024
    held = []
    for i in range(count):
        source = "127.0.0.1" if sources == 0 else "127.0.0.%d" % (2 + i % sources)
        s = connect_from(port, source)
        s.sendall(upload_head(port, auth, length) + b"\xd4\xc3\xb2\xa1")
        held.append(s)
    stop, t = feeding(held, rate // 2, 0.5, b"\0")
    time.sleep(1)
    begin = time.monotonic()
    while True:
        s = connect_from(port, fifth_source)
        s.settimeout(10)
        body = b"\xd4\xc3\xb2\xa1" + b"\0" * 100 + ("\r\n--%s--\r\n" % BOUNDARY).encode()
        head = upload_head(port, auth, 0)
        part_len = len(head.split(b"\r\n\r\n", 1)[1]) + len(body)
        s.sendall(upload_head(port, auth, part_len) + body)
        data = read_reply(s, lambda data: b"\r\n\r\n" in data and data.rstrip().endswith(b"}"))
        s.close()
        if status_of(data) != 503 or time.monotonic() - begin >= retry:
            break
        time.sleep(1)
    stop.set()
    t.join()
    # What the held ones were answered: those made to give way have their reply by now, as
    # their slot went to the last one only once they were refused.
    conns = [{"sock": h, "data": b"", "open": True} for h in held]
    for h in held:
        h.setblocking(False)
    end = time.monotonic() + (10 if status_of(data) == 200 and retry else 0.5)
    while (time.monotonic() < end and any(c["open"] for c in conns)
           and not any(whole_reply(c["data"]) for c in conns)):
        collect(conns)
    for h in held:
        h.close()
    return {"status": status_of(data), "body": data.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"),
            "retryAfter": header_of(data, "Retry-After"), "seconds": round(time.monotonic() - begin, 1),
            "heldReplies": [{"status": status_of(c["data"]), "retryAfter": header_of(c["data"], "Retry-After")}
                            for c in conns if whole_reply(c["data"])]}


def put_head(port, auth, length, ask=False):
    return ("PUT /api/cache/vendors HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n%s"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (port, auth, "Expect: 100-continue\r\n" if ask else "", length)).encode()


def whole_reply(data):
    """A reply with Content-Length is whole once its body is in; interim replies before it
    do not count."""
    while data.startswith(b"HTTP/1.1 1"):
        _, sep, data = data.partition(b"\r\n\r\n")
        if not sep:
            return False
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def puts(port, auth, count):
    length = 1024 * 1024
    conns = []
    for source in ("127.0.0.2", "127.0.0.3"):
        for _ in range(count):
            s = connect_from(port, source)
            s.sendall(put_head(port, auth, length) + b"[")
            s.setblocking(False)
            conns.append({"sock": s, "data": b"", "open": True, "sent": 1})
    stop_feeding = threading.Event()
    done = threading.Event()
    stopped_at = [None]

    def tend():
        # Each trickle sends 6 KiB every 0.5 s until told to stop; replies are collected.
        next_feed = time.monotonic()
        while not done.is_set():
            now = time.monotonic()
            if not stop_feeding.is_set() and now >= next_feed:
                for c in conns:
                    if c["open"] and c["sent"] < length - 1:
                        try:
                            c["sent"] += c["sock"].send(b" " * min(6144, length - 1 - c["sent"]))
                        except OSError:
                            pass
                next_feed = now + 0.5
            if not any(c["open"] for c in conns):
                break
            for c in collect(conns):
                if stopped_at[0] is not None:
                    c["after"] = time.monotonic() - stopped_at[0]

    t = threading.Thread(target=tend)
    t.start()
    time.sleep(2)

    def untouched():
        return all(c["open"] and not c["data"] for c in conns)

    held_before = untouched()
    third = connect_from(port, "127.0.0.1")
    third.settimeout(120)
    start = time.monotonic()
    third.sendall(("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n"
                   % (port, auth)).encode())
    info = read_reply(third, whole_reply)
    info_seconds = time.monotonic() - start
    # The whole PUT asks first, and sends its body once invited.
    start = time.monotonic()
    third.sendall(put_head(port, auth, length, True))
    invited = read_reply(third, lambda data: b"\r\n\r\n" in data)
    put = b""
    if invited.startswith(b"HTTP/1.1 100 "):
        third.sendall(b"[" + b" " * (length - 2) + b"]")
        put = read_reply(third, whole_reply)
    put_seconds = time.monotonic() - start
    interim = (invited + put).count(b"HTTP/1.1 100 ")
    third.close()
    held = held_before and untouched()
    stopped_at[0] = time.monotonic()
    stop_feeding.set()
    t.join(timeout=30)
    done.set()
    t.join()
    for c in conns:
        c["sock"].close()
    after = [c.get("after") for c in conns if "after" in c]
    return {"info": status_of(info), "infoSeconds": round(info_seconds, 3), "put": status_of(put),
            "putSeconds": round(put_seconds, 3), "interim": interim, "trickledMeanwhile": held,
            "statuses": sorted(set(status_of(c["data"]) for c in conns)),
            "closed": len([c for c in conns if not c["open"]]),
            "lastClosedAfterStop": round(max(after), 3) if after else None}

def admission(port, auth, holders, rate):
    """holders bodies that fill the room's reservations and keep streaming at rate; one more
    that must wait for room, for as long as the room lets it."""
    length = 4 * 1024 * 1024 - 4096
    conns = []
    for i in range(holders):
        s = connect_from(port, "127.0.0.%d" % (2 + i))
        s.sendall(put_head(port, auth, length) + b"[")
        conns.append({"sock": s, "data": b"", "open": True})
    # All but the closing bracket: a holder never ends its body.
    stop, feeder = feeding([c["sock"] for c in conns], rate // 4, 0.25, b" ", [length - 2] * holders)
    time.sleep(2)
    # The last one's body goes out beside its read: what the kernel does not take yet
    # waits at the client, as it would for any client.
    last = connect_from(port, "127.0.0.%d" % (2 + holders))
    last.settimeout(180)
    start = time.monotonic()

    def send_whole():
        try:
            last.sendall(put_head(port, auth, length) + b"[" + b" " * (length - 2) + b"]")
        except OSError:
            pass

    sender = threading.Thread(target=send_whole)
    sender.start()
    reply = read_reply(last, whole_reply)
    waited = time.monotonic() - start
    for c in conns:
        c["sock"].setblocking(False)
    collect(conns)
    held = all(c["open"] and not c["data"] for c in conns)
    stop.set()
    feeder.join()
    # Stopped, each holder is cut by its own rate.
    end = time.monotonic() + 30
    while time.monotonic() < end and any(c["open"] for c in conns):
        collect(conns)
    last.close()
    sender.join()
    for c in conns:
        c["sock"].close()
    return {"status": status_of(reply), "retryAfter": header_of(reply, "Retry-After"),
            "connection": header_of(reply, "Connection"), "seconds": round(waited, 1), "heldMeanwhile": held,
            "holders": sorted(set(status_of(c["data"]) for c in conns))}


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "trickle":
        result = trickle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    elif mode == "flood":
        result = flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "stalled":
        result = stalled(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")
    elif mode == "writers":
        result = writers(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif mode == "admission":
        result = admission(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "puts":
        result = puts(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "slots":
        result = slots(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                       *[f(a) for f, a in zip((int, int, str, float), sys.argv[5:])])
    else:
        sys.exit("unknown mode " + mode)
    print(json.dumps(result))
