#!/usr/bin/python3
"""SMTP receiver for the notifier tests: smtp-peer.py DIR PORT USER PASS.

Listens on 127.0.0.1:PORT (AUTH PLAIN/LOGIN with USER and PASS, allowed without TLS),
answers 550 to recipients starting with "reject", and writes one JSON file per mail to
DIR: envelope sender and recipients, the headers, the decoded text part and the
attachments as hex. Prints "ready" once it listens; runs until killed.

With SMTP_PEER_DELAY set (seconds), every DATA is answered that much later, and "data N"
is printed as the N-th DATA begins: a slow receiver, or, past the client's time-out, one
whose every transfer fails. With SMTP_PEER_REPLY_DELAY set (seconds), every reply, the
greeting included, comes that much later: a distant relay.
"""
import asyncio
import email
import json
import os
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

directory, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
delay = float(os.environ.get("SMTP_PEER_DELAY", "0"))
reply_delay = float(os.environ.get("SMTP_PEER_REPLY_DELAY", "0"))


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    # handled=False lets the server answer 535 itself; a bare failure would leave it hanging.
    return AuthResult(success=True) if ok else AuthResult(success=False, handled=False)


class Handler:
    count = 0
    started = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if delay > 0:
            Handler.started += 1
            print("data", Handler.started, flush=True)
            await asyncio.sleep(delay)
        message = email.message_from_bytes(envelope.content)
        text, attachments = None, []
        for part in message.walk():
            if part.is_multipart():
                continue
            if part.get_filename() or part.get_content_type() != "text/plain":
                attachments.append({"filename": part.get_filename(),
                                    "hex": part.get_payload(decode=True).hex()})
            elif text is None:
                text = part.get_payload(decode=True).decode("utf-8")
        record = {
            "mailFrom": envelope.mail_from,
            "rcptTos": envelope.rcpt_tos,
            "headers": [[k, str(v)] for k, v in message.items()],
            "text": text,
            "attachments": attachments,
            "raw": envelope.content.decode("utf-8", "replace"),
        }
        Handler.count += 1
        name = os.path.join(directory, "mail-%03d.json" % Handler.count)
        with open(name + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(name + ".tmp", name)
        return "250 Message accepted"


class DistantSMTP(SMTP):
    async def push(self, status):
        # Once per reply: the last line of a multi-line one ("250 " after "250-").
        text = status if isinstance(status, str) else status.decode("ascii", "replace")
        if reply_delay > 0 and text[3:4] == " ":
            await asyncio.sleep(reply_delay)
        await super().push(status)


class DistantController(Controller):
    def factory(self):
        return DistantSMTP(self.handler, **self.SMTP_kwargs)


controller = DistantController(Handler(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                               auth_require_tls=False)
controller.start()
print("ready", flush=True)
while True:
    time.sleep(3600)
