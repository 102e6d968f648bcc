#!/usr/bin/python3
"""A fake mail web service for the tests: an HTTP/1.1 server on 127.0.0.1 that answers one
service's REST routes from an in-memory mailbox, records every request and fails on command.

    fake_service.py --service gmail|graph|plain --token TOKEN [--port 0] --ready FILE
                    [--parent PID]

Once listening it writes the bound port, and a newline, to FILE. Runs until killed, or with
--parent until the process PID that started it is gone.

The service's routes lie under its root path (Gmail: /gmail/v1/users/me; Graph: /v1.0). The control endpoints
under /_fake/ need no token and are never recorded:

    POST /_fake/reset     {}        empty mailbox, no fault rules, no records; with
                          {"token": T} the service takes T as its access token from now on
                          (a fake shared by the tests of several processes, one at a time)
    POST /_fake/load      mailbox   replaces the mailbox (the service's own format)
    POST /_fake/deliver   message   adds one message as new mail
    POST /_fake/expire    {}        forgets the change history
    POST /_fake/fault     rule      adds a fault rule
    POST /_fake/clock     {"offset": S}  the service's clock reads S seconds ahead of this
                                    machine's (behind when negative): its Date headers and the
                                    times it stamps; reset sets it back to 0
    GET  /_fake/requests            {"requests": [record, ...]} since the last reset
    GET  /_fake/state               the mailbox now

A fault rule is matched against every other request after it is recorded and before it is
routed, in the order the rules were added; the first that matches acts:

    {"method": "GET", "path": "<regex searched in the path after the root>",
     "times": N (then the rule is spent; default: it never is),
     "numbered": true (every "#N#" in the rule's JSON body becomes the count of requests the
                  rule has met, from 1: a page token that is new each time, say),
     "delayMs": N (sleeps, then the request goes on: to the rule's other action, if any, or
                   to its route),
     and at most one of:
     "status": N, optional "body" (JSON) or "bodyText", optional "headers" {name: value}
                  (no body: the service's own error body for that status);
     "cut": true       headers declaring more bytes than follow, then the connection closes;
     "notJson": true   200, a JSON content type, and a body that is not JSON;
     "hugeBytes": N    200 with a valid JSON body of exactly N bytes, sent in pieces;
     "junkBytes": N    the same, its bytes a list of empty lists ([],[],...): as many values
                       as N bytes can hold;
     "redirect": URL   302 to URL;
     "raw": TEXT       TEXT sent as it is (each character one byte), then the connection
                       closes: an answer broken wherever the test wants it. With "dripMs": N
                       the text goes a line at a time, N ms apart, and then one more header
                       line every N ms until the client gives up (at most 60 s)}
"""

import argparse
import json
import os
import re
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_common import CLOCK, ControlError, Request, Response, Service, service_time  # noqa: E402
import fake_gmail  # noqa: E402
import fake_graph  # noqa: E402


class PlainService(Service):
    """No routes at all: every request is recorded and answered 404. A bystander that must
    never be sent the token (or anything else) checks its records."""

    name = "plain"


SERVICES = {"gmail": fake_gmail.GmailService, "graph": fake_graph.GraphService,
            "plain": PlainService}


class FaultRule:
    ACTIONS = ("status", "cut", "notJson", "hugeBytes", "junkBytes", "redirect", "raw")

    def __init__(self, rule):
        if not isinstance(rule, dict):
            raise ControlError("a fault rule is a JSON object")
        self.method = rule.get("method")
        if self.method is not None and not isinstance(self.method, str):
            raise ControlError("method is a string")
        try:
            self.path = re.compile(rule.get("path") or "")
        except (re.error, TypeError) as e:
            raise ControlError(f"path is not a regular expression: {e}")
        self.times = rule.get("times")
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise ControlError("times is a whole number from 1")
        self.delay_ms = rule.get("delayMs") or 0
        if not isinstance(self.delay_ms, (int, float)) or self.delay_ms < 0:
            raise ControlError("delayMs is a number of milliseconds")
        actions = [a for a in self.ACTIONS if rule.get(a) not in (None, False)]
        if len(actions) > 1:
            raise ControlError("a fault rule has one action: " + ", ".join(actions))
        if not actions and not self.delay_ms:
            raise ControlError("a fault rule needs an action or delayMs")
        self.action = actions[0] if actions else None
        self.fields = rule
        self.met = 0
        if self.action == "status" and not isinstance(rule["status"], int):
            raise ControlError("status is a number")
        if self.action == "hugeBytes" and not isinstance(rule["hugeBytes"], int):
            raise ControlError("hugeBytes is a number of bytes")
        if self.action == "junkBytes" and not isinstance(rule["junkBytes"], int):
            raise ControlError("junkBytes is a number of bytes")
        if self.action == "redirect" and not isinstance(rule["redirect"], str):
            raise ControlError("redirect is a URL")
        if self.action == "raw" and not isinstance(rule["raw"], str):
            raise ControlError("raw is a text")
        drip = rule.get("dripMs")
        if drip is not None and (not isinstance(drip, (int, float)) or drip <= 0):
            raise ControlError("dripMs is a number of milliseconds")

    def matches(self, method, relative_path):
        if self.method is not None and self.method.upper() != method.upper():
            return False
        return self.path.search(relative_path) is not None


class FakeApp:
    """The state the handler threads share: the service, the records and the fault rules, all
    behind one lock."""

    def __init__(self, service):
        self.service = service
        self.lock = threading.Lock()
        self.records = []
        self.faults = []
        # Counts the resets: a request still held by a delay rule when the next test began
        # (its client long gone) must not change the mailbox that test loads.
        self.generation = 0
        self.service.reset()

    def control(self, method, name, body):
        """Returns (status, JSON value) for one call to /_fake/<name>."""
        with self.lock:
            if method == "POST" and name == "reset":
                token = (body or {}).get("token")
                if token is not None and (not isinstance(token, str) or not token):
                    raise ControlError("token is a non-empty string")
                self.records = []
                self.faults = []
                self.generation += 1
                CLOCK["offset"] = 0
                self.service.reset()
                if token:
                    self.service.token = token
                return 200, {}
            if method == "POST" and name == "clock":
                offset = (body or {}).get("offset")
                if not isinstance(offset, (int, float)):
                    raise ControlError("offset is a number of seconds")
                CLOCK["offset"] = offset
                return 200, {}
            if method == "POST" and name == "load":
                return 200, self.service.load(body) or {}
            if method == "POST" and name == "deliver":
                return 200, self.service.deliver(body) or {}
            if method == "POST" and name == "expire":
                return 200, self.service.expire() or {}
            if method == "POST" and name == "fault":
                self.faults.append(FaultRule(body))
                return 200, {}
            if method == "GET" and name == "requests":
                return 200, {"requests": list(self.records)}
            if method == "GET" and name == "state":
                return 200, self.service.state()
        return 404, {"error": f"no control endpoint {method} /_fake/{name}"}

    def take(self, request):
        """Records a request and returns the fault rule it meets, if any (counting it down)."""
        with self.lock:
            self.records.append(request.record())
            relative = self.service.relative_path(request.path)
            for rule in self.faults:
                if rule.matches(request.method, relative):
                    rule.met += 1
                    if rule.times is not None:
                        rule.times -= 1
                        if rule.times == 0:
                            self.faults.remove(rule)
                    return rule
        return None

    def route(self, request):
        with self.lock:
            try:
                return self.service.handle(request)
            except Exception:  # a fault of the fake itself: say so loudly
                traceback.print_exc()
                return self.service.error(500, "the fake failed: see its standard error")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; Nagle's algorithm would hold the body
        # back until the client acknowledged the headers, which a client delays by up to 40 ms.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    server_version = "FakeMailService/1"
    timeout = 120  # an idle kept-alive connection is closed after this many seconds

    def log_message(self, format, *args):
        pass

    def date_time_string(self, timestamp=None):
        return super().date_time_string(service_time() if timestamp is None else timestamp)

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            self.send(Response.json(400, {"error": "unreadable request body"}))
            return
        split = urlsplit(self.path)
        path = split.path
        query = parse_qsl(split.query, keep_blank_values=True)
        app = self.server.app

        if path.startswith("/_fake/"):
            request = Request(self.command, path, query, {}, body)
            if body and request.json is None:
                self.send(Response.json(400, {"error": "the control body is not JSON"}, False))
                return
            try:
                status, value = app.control(self.command, path[len("/_fake/"):], request.json)
            except ControlError as e:
                status, value = 400, {"error": str(e)}
            self.send(Response.json(status, value, pretty=False))
            return

        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        request = Request(self.command, path, query, headers, body)
        request.connection = self.client_address[1]
        generation = app.generation
        rule = app.take(request)
        if rule is not None:
            if rule.delay_ms:
                time.sleep(rule.delay_ms / 1000.0)
                if app.generation != generation:
                    self.close_connection = True
                    return
            if rule.action is not None:
                self.fail(rule)
                return
        self.send(app.route(request))

    def send(self, response):
        if response.status in (204, 304):
            # These answers have no body (RFC 9110); one sent anyway would be read as the start
            # of the next answer on the connection.
            response = Response(response.status, b"", None, response.headers)
        self.send_response(response.status)
        if response.content_type:
            self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        for name, value in response.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and response.body:
            self.wfile.write(response.body)

    def fail(self, rule):
        given = rule.fields
        service = self.server.app.service
        if rule.action == "status":
            status = given["status"]
            if "body" in given:
                body = given["body"]
                if given.get("numbered"):
                    body = json.loads(json.dumps(body).replace("#N#", str(rule.met)))
                response = Response.json(status, body)
            elif "bodyText" in given:
                response = Response(status, str(given["bodyText"]).encode("utf-8"),
                                    "text/plain; charset=UTF-8")
            else:
                response = service.error(status)
            extra = given.get("headers") or {}
            # The rule's headers replace those of the same name the service's error body brings.
            named = {str(k).lower() for k in extra}
            response.headers = [(k, v) for k, v in response.headers if k.lower() not in named]
            response.headers.extend((str(k), str(v)) for k, v in extra.items())
            self.send(response)
        elif rule.action == "notJson":
            self.send(Response(200, b"<!DOCTYPE html><html><body>Service Unavailable</body></html>",
                               "application/json; charset=UTF-8"))
        elif rule.action == "redirect":
            self.send(Response(302, b"", None, [("Location", given["redirect"])]))
        elif rule.action == "cut":
            start = b'{\n  "messages": [\n    {\n      "id": "'
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(start) + 4096))
            self.end_headers()
            self.wfile.write(start)
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif rule.action == "hugeBytes":
            self.send_huge(max(int(given["hugeBytes"]), 10))
        elif rule.action == "junkBytes":
            self.send_huge(max(int(given["junkBytes"]), 16), junk=True)
        elif rule.action == "raw":
            self.send_raw(given["raw"].encode("latin-1"), given.get("dripMs"))

    def send_raw(self, data, drip_ms):
        self.close_connection = True
        try:
            if not drip_ms:
                self.wfile.write(data)
            else:
                for line in data.splitlines(keepends=True):
                    self.wfile.write(line)
                    self.wfile.flush()
                    time.sleep(drip_ms / 1000)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    self.wfile.write(b"X-Drip: 1\r\n")
                    self.wfile.flush()
                    time.sleep(drip_ms / 1000)
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_huge(self, size, junk=False):
        # {"pad":"xxx...x"} (or {"pad":[[],[],...,[]]}): exactly `size` bytes, written a piece
        # at a time.
        head, tail = (b'{"pad":[[]', b']}') if junk else (b'{"pad":"', b'"}')
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(head)
        left = size - len(head) - len(tail)
        piece = b",[]" * (1 << 18) if junk else b"x" * (1 << 20)
        if junk:
            left -= left % 3  # whole ",[]" only; the rest goes as blanks before the end
            tail = b" " * (size - len(head) - len(tail) - left) + tail
        try:
            while left > 0:
                n = min(left, len(piece))
                self.wfile.write(piece[:n])
                left -= n
            self.wfile.write(tail)
        except OSError:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is no news; anything else is a fault of the fake.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def watch_parent(parent):
    # The parent is gone once this process is handed to another, or once no process has its
    # id (it may have died before this one started to watch).
    first = os.getppid()
    while os.getppid() == first and process_exists(parent):
        time.sleep(0.5)
    os._exit(0)


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def main():
    parser = argparse.ArgumentParser(description="A fake mail web service for the tests.")
    parser.add_argument("--service", choices=sorted(SERVICES), required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready", required=True, help="file that receives the bound port")
    parser.add_argument("--parent", type=int,
                        help="exit once this process (the one that started this one) is gone")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    service = SERVICES[args.service](args.token)
    # Services that hand out absolute links (Graph's nextLink) build them on this origin.
    service.origin = f"http://127.0.0.1:{server.server_address[1]}"
    server.app = FakeApp(service)
    if args.parent:
        threading.Thread(target=watch_parent, args=(args.parent,), daemon=True).start()
    # Written aside and renamed, so a reader never sees half a number.
    partial = args.ready + ".partial"
    with open(partial, "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(partial, args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
