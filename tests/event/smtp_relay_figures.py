#!/usr/bin/python3
"""Figures by hand, not a test: how many mails a built quorvane-service delivers through an
SMTP relay that answers every reply (the greeting included) DELAY seconds late.

    tests/event/smtp_relay_figures.py build/quorvane-service DELAY [EVENTS]

Starts the SMTP peer of the tests, and the service with an SMTP notifier to it; raises
EVENTS test events through the API, 0.2 s apart, and waits until each has been delivered
or failed (or 20 minutes have passed). Prints both counts and the first failure's text.
"""
import base64, json, os, re, signal, socket, subprocess, sys, tempfile, time, urllib.request

binary = os.path.abspath(sys.argv[1])
delay = sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 12
here = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


work = tempfile.mkdtemp()
mail = os.path.join(work, "mail")
os.mkdir(mail)
smtp_port, http_port = free_port(), free_port()
log = os.path.join(work, "log")
config = {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                "file": {"enabled": True, "severity": "info", "filename": log}},
    "api": {"http": {"enabled": True, "port": http_port}},
    "event": {"notifiers": [{"type": "smtp", "config": {"smarthost": "127.0.0.1", "port": smtp_port,
                                                       "recipients": ["ops@example.net"]}}]},
}
with open(os.path.join(work, "config.json"), "w") as f:
    json.dump(config, f)
peer = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "../support/smtp-peer.py"), mail, str(smtp_port), "u",
                         "p"], env=dict(os.environ, SMTP_PEER_REPLY_DELAY=delay), stdout=subprocess.DEVNULL,
                        start_new_session=True)
service = subprocess.Popen([binary, "-c", os.path.join(work, "config.json"), "-s", os.path.join(work, "store.json")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
auth = "Basic " + base64.b64encode(b"quorvane:vemp").decode()


def post_test_event():
    request = urllib.request.Request("http://127.0.0.1:%d/api/commands/testEvent" % http_port, data=b"",
                                     method="POST", headers={"Authorization": auth})
    urllib.request.urlopen(request, timeout=10).read()


def failures():
    try:
        with open(log) as f:
            return re.findall(r"SMTP notification \([^)]*\) could not be sent: (.*)", f.read())
    except OSError:
        return []


try:
    for _ in range(100):
        try:
            urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/api/info" % http_port,
                                                          headers={"Authorization": auth}), timeout=5).read()
            break
        except OSError:
            time.sleep(0.2)
    start = time.time()
    for _ in range(count):
        post_test_event()
        time.sleep(0.2)
    delivered = 0
    while time.time() - start < 1200:
        delivered = len([n for n in os.listdir(mail) if n.endswith(".json")])
        if delivered + len(failures()) >= count:
            break
        time.sleep(1)
    failed = failures()
    print("reply delay %s s: %d of %d mails delivered, %d failed%s, after %.0f s" % (
        delay, delivered, count, len(failed), " (%s)" % failed[0] if failed else "", time.time() - start))
finally:
    service.kill()
    service.wait()
    os.killpg(peer.pid, signal.SIGKILL)
    peer.wait()
    subprocess.run(["rm", "-rf", work])
