#!/usr/bin/python3
"""Stand-in for a supervised switch or time server, for the supervision tests.

Answers from a fixture: "GET path" -> body for REST appliances, or command -> output for
JSON-RPC ones (Arista eAPI on /command-api, Cisco NX-API on /ins), wrapped in the
protocol's envelope with the request's ids; an unknown command gets an "error". A
scenario file, read on every request, plays faults. With --log every request is logged whole, one
JSON object per line. Prints "listening PORT" once it accepts connections.

Scenario keys (all optional):
  status N            answer N with an empty JSON body
  statusAt {"K": N}   the K-th request (from 1) answers N
  body TEXT           raw body instead of the fixture's answer
  gzip true           gzip the answer and say so, unasked
  nested N            N nested arrays as the body
  large N             a JSON array of about N bytes, streamed
  largeUnsized N      the same without Content-Length, ended by closing the connection
  shortBody [L, S]    Content-Length L, S bytes, then close
  drip SECONDS        the body one byte per SECONDS
  dripHeaders SECONDS the whole answer, headers first, one byte per SECONDS
  hold SECONDS        wait that long before answering
  idDelta N           eAPI/NX-API ids shifted by N
  idAsText true       ids as text
  redirect URL        302 to URL for requests not under /redirected
  setCookie TEXT      a set-cookie header
  statusLine N        a status line of N bytes (its reason phrase padded)
  headerLines [N, S]  N extra header lines of S bytes each before the answer's own, streamed
"""

import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def load_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counter = 0
    counter_lock = threading.Lock()
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with Peer.counter_lock:
            Peer.counter += 1
            number = Peer.counter
        if self.server.options.log:
            with Peer.log_lock, open(self.server.options.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.decode("utf-8", "replace")}) + "\n")
        scenario = load_json(self.server.options.scenario, {}) if self.server.options.scenario else {}
        if self.server.options.auth:
            expected = "Basic " + base64.b64encode(self.server.options.auth.encode()).decode()
            if self.headers.get("Authorization") != expected:
                return self.reply(401, b"{}", scenario)
        if "hold" in scenario:
            time.sleep(scenario["hold"])
        path = self.path
        if "redirect" in scenario and not path.startswith("/redirected"):
            return self.reply(302, b"", scenario, {"Location": scenario["redirect"]})
        if path.startswith("/redirected"):
            path = path[len("/redirected"):]
        status = scenario.get("statusAt", {}).get(str(number), scenario.get("status"))
        if status:
            return self.reply(status, b"{}", scenario)
        if "body" in scenario:
            return self.reply(200, scenario["body"].encode(), scenario)
        if "nested" in scenario:
            n = scenario["nested"]
            return self.reply(200, b"[" * n + b"]" * n, scenario)
        if "large" in scenario:
            return self.stream_large(scenario["large"])
        if "largeUnsized" in scenario:
            return self.stream_large(scenario["largeUnsized"], sized=False)
        if "shortBody" in scenario:
            total, sent = scenario["shortBody"]
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            self.wfile.write(b"[" + b"1," * ((sent - 1) // 2))
            self.wfile.flush()
            self.close_connection = True
            return None
        answer = self.answer(path, body, scenario)
        if answer is None:
            return self.reply(404, b"{}", scenario)
        return self.reply(200, json.dumps(answer).encode(), scenario)

    def answer(self, path, body, scenario):
        fixture = self.server.fixture
        if self.command == "GET":
            return fixture.get("GET " + path)
        try:
            request = json.loads(body)
        except ValueError:
            return None
        delta = scenario.get("idDelta", 0)

        def ident(value):
            value = value + delta if isinstance(value, int) else value
            return str(value) if scenario.get("idAsText") else value

        def call(cmd, rid, nxapi):
            if cmd not in fixture:
                return {"jsonrpc": "2.0", "id": ident(rid),
                        "error": {"code": -32602, "message": "Invalid command", "data": cmd}}
            output = fixture[cmd]
            return {"jsonrpc": "2.0", "id": ident(rid), "result": {"body": output} if nxapi else output}

        if path == "/command-api" and isinstance(request, dict):
            cmds = request.get("params", {}).get("cmds", [])
            missing = [c for c in cmds if c not in fixture]
            if missing:
                return call(missing[0], request.get("id"), False)
            return {"jsonrpc": "2.0", "id": ident(request.get("id")), "result": [fixture[c] for c in cmds]}
        if path == "/ins" and isinstance(request, list):
            return [call(e.get("params", {}).get("cmd"), e.get("id"), True) for e in request]
        return None

    def reply(self, status, payload, scenario, headers=None):
        if "statusLine" in scenario or "headerLines" in scenario:
            return self.reply_oversized(status, payload, scenario)
        if "dripHeaders" in scenario:
            raw = ("HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                   % (status, len(payload))).encode() + payload
            try:
                for i in range(len(raw)):
                    self.wfile.write(raw[i:i + 1])
                    self.wfile.flush()
                    time.sleep(scenario["dripHeaders"])
            except OSError:
                pass
            self.close_connection = True
            return
        if scenario.get("gzip"):
            payload = gzip.compress(payload)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if scenario.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        if "setCookie" in scenario:
            self.send_header("Set-Cookie", scenario["setCookie"])
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if "drip" in scenario:
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(scenario["drip"])
        else:
            self.wfile.write(payload)

    def reply_oversized(self, status, payload, scenario):
        """A hostile answer: a long status line and/or a flood of header lines."""
        line = b"HTTP/1.1 %d OK" % status
        if "statusLine" in scenario:
            line += b" " + b"x" * max(0, scenario["statusLine"] - len(line) - 3)
        count, size = scenario.get("headerLines", [0, 0])
        header = b"X-Filler: " + b"y" * max(0, size - 12) + b"\r\n"
        try:
            self.wfile.write(line + b"\r\n")
            batch = max(1, (1 << 20) // len(header))
            sent = 0
            while sent < count:
                n = min(batch, count - sent)
                self.wfile.write(header * n)
                sent += n
            self.wfile.write(b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(payload)
                             + payload)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def stream_large(self, size, sized=True):
        chunk = b"1," * 32768
        count = size // len(chunk) + 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if sized:
            self.send_header("Content-Length", str(count * len(chunk) + 2))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            self.wfile.write(b"[")
            for _ in range(count):
                self.wfile.write(chunk)
            self.wfile.write(b"1]")
        except OSError:
            pass

    def do_GET(self):
        self.handle_one()

    def do_POST(self):
        self.handle_one()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth")
    parser.add_argument("--scenario")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="R.jsonl: every request, one JSON object per line")
    options = parser.parse_args()
    server_class = ThreadingHTTPServer
    if ":" in options.host:
        server_class = type("ThreadingHTTPServer6", (ThreadingHTTPServer,), {"address_family": socket.AF_INET6})
    server = server_class((options.host, options.port), Peer)
    server.daemon_threads = True
    server.options = options
    server.fixture = load_json(options.fixture, {})
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
