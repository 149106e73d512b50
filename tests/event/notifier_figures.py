#!/usr/bin/python3
"""Figures by hand, not a test: how late a healthy syslog receiver gets events while an
SMTP receiver answers each mail in 1.8 s, for a built quorvane-service.

    tests/event/notifier_figures.py build/quorvane-service [EVENTS [PER_SECOND]]

Starts the SMTP peer of the tests (slowed down), a UDP syslog listener and the service on
loopback ports, raises test events through the API at the given rate (every notifier gets
test events) and prints the delay of each at the syslog listener.
"""
import base64, json, os, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request

binary = os.path.abspath(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
here = os.path.dirname(os.path.abspath(__file__))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


work = tempfile.mkdtemp()
os.mkdir(os.path.join(work, "mail"))
smtp_port, http_port = free_port(), free_port()
syslog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
syslog.bind(("127.0.0.1", 0))
config = {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                "file": {"enabled": True, "severity": "info", "filename": os.path.join(work, "log")}},
    "api": {"http": {"enabled": True, "port": http_port}},
    "event": {"notifiers": [
        {"type": "smtp", "config": {"smarthost": "127.0.0.1", "port": smtp_port, "recipients": ["ops@example.net"]}},
        {"type": "syslog", "config": {"address": "127.0.0.1", "port": syslog.getsockname()[1]}}]},
}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(config, f)
peer = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "../support/smtp-peer.py"), os.path.join(work, "mail"),
                         str(smtp_port), "u", "p"], env=dict(os.environ, SMTP_PEER_DELAY="1.8"),
                        stdout=subprocess.DEVNULL, start_new_session=True)
service = subprocess.Popen([binary, "-c", os.path.join(work, "config.json"), "-s", os.path.join(work, "store.json")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
auth = "Basic " + base64.b64encode(b"quorvane:vemp").decode()


def post_test_event():
    request = urllib.request.Request("http://127.0.0.1:%d/api/commands/testEvent" % http_port, data=b"",
                                     method="POST", headers={"Authorization": auth})
    urllib.request.urlopen(request, timeout=10).read()


try:
    for _ in range(100):
        try:
            post_test_event()  # event 0, not measured
            break
        except Exception:
            time.sleep(0.2)
    syslog.settimeout(30)
    syslog.recv(65536)
    raised = {}
    delays = []

    def listen():
        while len(delays) < count:
            try:
                message = syslog.recv(65536).decode()
            except socket.timeout:
                return
            n = int(message.split(" - ID")[1].split(" ")[0])
            delays.append((n, time.monotonic() - raised.get(n, time.monotonic())))

    listener = threading.Thread(target=listen)
    listener.start()
    start = time.monotonic()
    for i in range(1, count + 1):
        time.sleep(max(0.0, start + (i - 1) / rate - time.monotonic()))
        raised[i] = time.monotonic()
        post_test_event()
    listener.join(timeout=count * 4 + 30)
    values = sorted(d for _, d in delays)
    last = dict(delays).get(count)
    print("%d events at %.1f/s beside a 1.8 s SMTP receiver: %d reached syslog; delay median %.3f s, longest %.3f s, "
          "event %d: %s; mails delivered meanwhile: %d" % (
              count, rate, len(values), values[len(values) // 2] if values else -1, values[-1] if values else -1,
              count, "%.3f s" % last if last is not None else "not received",
              len([f for f in os.listdir(os.path.join(work, "mail")) if f.endswith(".json")])))
finally:
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=15)
    except subprocess.TimeoutExpired:
        service.kill()
    os.killpg(peer.pid, signal.SIGKILL)
    peer.wait()
    subprocess.run(["rm", "-rf", work])
