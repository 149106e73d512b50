#!/usr/bin/python3
"""Figures by hand, not a test: how late a healthy syslog receiver gets events while an
SMTP receiver answers each mail in 1.8 s, for a built quorvane-service.

    tests/event/notifier_figures.py build/quorvane-service [EVENTS [PER_SECOND]]

Starts the SMTP peer of the tests (slowed down), a UDP syslog listener and the service on
loopback ports, raises test events through the API at the given rate (every notifier gets
test events) and prints the delay of each at the syslog listener.
"""
import os, socket, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from figure_service import Service, free_port, smtp_peer, stop_peer

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
smtp_port, http_port = free_port(), free_port()
syslog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
syslog.bind(("127.0.0.1", 0))
service = Service(binary, lambda work: {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                "file": {"enabled": True, "severity": "info", "filename": os.path.join(work, "log")}},
    "api": {"http": {"enabled": True, "port": http_port}},
    "event": {"notifiers": [
        {"type": "smtp", "config": {"smarthost": "127.0.0.1", "port": smtp_port, "recipients": ["ops@example.net"]}},
        {"type": "syslog", "config": {"address": "127.0.0.1", "port": syslog.getsockname()[1]}}]},
}, http_port)
mail = os.path.join(service.work, "mail")
os.mkdir(mail)
peer = smtp_peer(mail, smtp_port, SMTP_PEER_DELAY="1.8")
service.start()


try:
    for _ in range(100):
        try:
            service.post_test_event()  # event 0, not measured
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
        service.post_test_event()
    listener.join(timeout=count * 4 + 30)
    values = sorted(d for _, d in delays)
    last = dict(delays).get(count)
    print("%d events at %.1f/s beside a 1.8 s SMTP receiver: %d reached syslog; delay median %.3f s, longest %.3f s, "
          "event %d: %s; mails delivered meanwhile: %d" % (
              count, rate, len(values), values[len(values) // 2] if values else -1, values[-1] if values else -1,
              count, "%.3f s" % last if last is not None else "not received",
              len([f for f in os.listdir(mail) if f.endswith(".json")])))
finally:
    stop_peer(peer)
    service.stop()
