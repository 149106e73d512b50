#!/usr/bin/python3
"""Figures by hand, not a test: how many mails a built quorvane-service delivers through an
SMTP relay that answers every reply (the greeting included) DELAY seconds late.

    tests/event/smtp_relay_figures.py build/quorvane-service DELAY [EVENTS]

Starts the SMTP peer of the tests, and the service with an SMTP notifier to it; raises
EVENTS test events through the API, 0.2 s apart, and waits until each has been delivered
or failed (or 20 minutes have passed). Prints both counts and the first failure's text.
"""
import os, re, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from figure_service import Service, free_port, smtp_peer, stop_peer

binary = sys.argv[1]
delay = sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 12
smtp_port, http_port = free_port(), free_port()
service = Service(binary, lambda work: {
    "logging": {"standardStreams": {"enabled": False}, "syslog": {"enabled": False},
                "file": {"enabled": True, "severity": "info", "filename": os.path.join(work, "log")}},
    "api": {"http": {"enabled": True, "port": http_port}},
    "event": {"notifiers": [{"type": "smtp", "config": {"smarthost": "127.0.0.1", "port": smtp_port,
                                                       "recipients": ["ops@example.net"]}}]},
}, http_port)
mail = os.path.join(service.work, "mail")
os.mkdir(mail)
peer = smtp_peer(mail, smtp_port, SMTP_PEER_REPLY_DELAY=delay)
service.start()


def failures():
    try:
        with open(os.path.join(service.work, "log")) as f:
            return re.findall(r"SMTP notification \([^)]*\) could not be sent: (.*)", f.read())
    except OSError:
        return []


try:
    service.wait_until_up()
    start = time.time()
    for _ in range(count):
        service.post_test_event()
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
    stop_peer(peer)
    service.stop(gently=False)
