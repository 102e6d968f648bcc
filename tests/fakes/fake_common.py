"""What every fake web service shares with the server that runs it (fake_service.py): the
request as a service sees it, the answer it gives, and the interface a service implements.

The server owns the sockets, the token-free control endpoints, the request records and the
fault rules; a service owns its mailbox and its routes under its root path. The server calls a
service only while it holds the one state lock, so a service keeps no locks of its own.
"""

import json
import time


class Request:
    """One request after the server read it. `path` is exactly as sent, without the query;
    `query` holds the decoded (key, value) pairs in order; header names are lower case."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.json = None
        if body:
            try:
                self.json = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                self.json = None

    def arg(self, name, default=None):
        """The first value of a query key."""
        for key, value in self.query:
            if key == name:
                return value
        return default

    def args(self, name):
        """Every value of a query key, in order."""
        return [value for key, value in self.query if key == name]

    def record(self):
        """The request as the control endpoint /_fake/requests reports it."""
        return {
            "method": self.method,
            "path": self.path,
            "query": [[k, v] for k, v in self.query],
            "headers": dict(self.headers),
            "body": self.json,
            "bodyText": self.body.decode("utf-8", "replace"),
            # The client's port: requests that share it came over one connection.
            "connection": getattr(self, "connection", 0),
        }


class Response:
    def __init__(self, status, body=b"", content_type=None, headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers or [])

    @classmethod
    def json(cls, status, value, pretty=True, headers=None):
        text = json.dumps(value, ensure_ascii=False, indent=2 if pretty else None,
                          separators=None if pretty else (",", ":"))
        return cls(status, (text + ("\n" if pretty else "")).encode("utf-8"),
                   "application/json; charset=UTF-8", headers)

    @classmethod
    def empty(cls, status):
        return cls(status)


class ControlError(Exception):
    """A control call the fake cannot carry out: answered 400 with the reason."""


# How far the service's clock is from this machine's, in seconds (POST /_fake/clock): its Date
# headers and the times it stamps on what arrives read that far ahead, or behind when negative.
CLOCK = {"offset": 0}


def service_time():
    """The service's clock now, in seconds since the epoch."""
    return time.time() + CLOCK["offset"]


class Service:
    """A fake web service. `root` is the path every route lies under ("" for none)."""

    name = ""
    root = ""
    origin = ""  # "http://127.0.0.1:PORT", set by the server once it listens

    def __init__(self, token):
        self.token = token

    # Control, through the server's /_fake/ endpoints.
    def reset(self):
        pass

    def load(self, mailbox):
        raise ControlError(f"the {self.name} service keeps no mailbox")

    def deliver(self, message):
        raise ControlError(f"the {self.name} service keeps no mailbox")

    def expire(self):
        return {}

    def state(self):
        return {}

    # Requests under the root. Returns a Response.
    def handle(self, request):
        return self.error(404, "Not Found")

    # The service's own error answer for a status, as its routes give it; fault rules use it
    # when they name a status without a body.
    def error(self, status, message=None):
        return Response.json(status, {"error": {"code": status, "message": message or ""}})

    def relative_path(self, path):
        """The path after the root, as fault rules match it; the whole path outside the root."""
        if self.root and (path == self.root or path.startswith(self.root + "/")):
            return path[len(self.root):]
        return path
