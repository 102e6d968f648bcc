"""The Gmail REST API (v1) for fake_service.py, after Google's public reference: labels,
messages (list, get, modify, batchModify, send, attachments), drafts.create, the profile,
history and threads.get, under /gmail/v1/users/me.

The mailbox (the /_fake/load format; every key optional):

    {"historyId": "1000", "emailAddress": "me@example.com",
     "labels": [{"id": "Label_1", "name": "Follow/Up", "type": "user"}, ...],
     "messages": [{"id": "m1", "threadId": "t1", "labelIds": ["INBOX", "UNREAD"],
                   "internalDate": "1700000000000", "raw": "From: ...\\r\\n\\r\\nbody"}]}

A message without an id gets a new one, without a threadId a thread of its own, without
labelIds INBOX and UNREAD (new mail), without internalDate its Date header's time. The fake
derives everything else (payload, headers, parts, snippet) from the raw text.

Each change (new mail, a sent message, a draft, a label change) is one history record, and
the history id goes up by one for each. The history starts at the loaded historyId; a start id
before the oldest record kept (then, or after /_fake/expire) answers 404, as an expired one
does at Gmail.
"""

import base64
import binascii
import email.utils
import html
import re
import time
from datetime import datetime, timedelta, timezone
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser
from urllib.parse import unquote

from fake_common import ControlError, Response, Service

ROOT = "/gmail/v1/users/me"

SYSTEM_LABELS = ["INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "STARRED", "IMPORTANT", "UNREAD",
                 "CHAT", "CATEGORY_PERSONAL", "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS",
                 "CATEGORY_UPDATES", "CATEGORY_FORUMS"]

# Names that in:/label: take for the system labels.
SEARCH_NAMES = {"inbox": "INBOX", "sent": "SENT", "draft": "DRAFT", "drafts": "DRAFT",
                "spam": "SPAM", "trash": "TRASH", "starred": "STARRED",
                "important": "IMPORTANT", "unread": "UNREAD", "chat": "CHAT", "chats": "CHAT"}

HISTORY_TYPES = {"messageAdded": "messagesAdded", "messageDeleted": "messagesDeleted",
                 "labelAdded": "labelsAdded", "labelRemoved": "labelsRemoved"}

# Google's error statuses: the code's status name and the usual reason.
ERROR_KINDS = {400: ("INVALID_ARGUMENT", "invalidArgument", "Bad Request"),
               401: ("UNAUTHENTICATED", "authError", "Invalid Credentials"),
               403: ("PERMISSION_DENIED", "forbidden", "The caller does not have permission"),
               404: ("NOT_FOUND", "notFound", "Requested entity was not found."),
               409: ("ALREADY_EXISTS", "alreadyExists", "Requested entity already exists"),
               429: ("RESOURCE_EXHAUSTED", "rateLimitExceeded",
                     "Resource has been exhausted (e.g. check quota)."),
               500: ("INTERNAL", "backendError", "Backend Error"),
               502: ("UNAVAILABLE", "backendError", "Bad Gateway"),
               503: ("UNAVAILABLE", "backendError", "The service is currently unavailable."),
               504: ("DEADLINE_EXCEEDED", "backendError", "Deadline exceeded")}

AUTH_MESSAGE = ("Request had invalid authentication credentials. Expected OAuth 2 access token, "
                "login cookie or other valid authentication credential. See "
                "https://developers.google.com/identity/sign-in/web/devconsole-project.")

PST = timezone(timedelta(hours=-8))  # search dates are midnight Pacific Standard Time
ID_CHARS = re.compile(r"[A-Za-z0-9]+")
NOT_FOUND = "Requested entity was not found."


class ApiError(Exception):
    def __init__(self, status, message=None, reason=None, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.reason = reason
        self.headers = headers or []


def error_body(status, message=None, reason=None, extra=None):
    name, usual_reason, usual_message = ERROR_KINDS.get(status, ("UNKNOWN", "unknown", "Error"))
    message = message or usual_message
    item = {"message": message, "domain": "global", "reason": reason or usual_reason}
    item.update(extra or {})
    return {"error": {"code": status, "message": message, "errors": [item], "status": name}}


def b64url(data):
    return base64.urlsafe_b64encode(data).decode("ascii")


def decode_b64(text, field):
    """Base64url or base64, padded or not, as Google reads bytes fields."""
    if not isinstance(text, str):
        raise ApiError(400, f"Invalid value at '{field}' (TYPE_BYTES)")
    cleaned = re.sub(r"\s+", "", text).rstrip("=").replace("-", "+").replace("_", "/")
    try:
        return base64.b64decode(cleaned + "=" * (-len(cleaned) % 4), validate=True)
    except (binascii.Error, ValueError):
        raise ApiError(400, f"Invalid value at '{field}' (TYPE_BYTES), Base64 decoding failed")


def crlf(raw):
    return re.sub(rb"(?<!\r)\n", b"\r\n", raw)


def words(text):
    return re.findall(r"\w+", text.lower())


def contains_phrase(haystack_words, phrase):
    """Whether the words of `phrase` appear in order, next to each other."""
    needle = words(phrase)
    if not needle:
        return True
    n = len(needle)
    return any(haystack_words[i:i + n] == needle for i in range(len(haystack_words) - n + 1))


def html_text(markup):
    markup = re.sub(r"(?is)<(script|style|head)\b.*?</\1\s*>", " ", markup)
    markup = re.sub(r"(?s)<!--.*?-->", " ", markup)
    markup = re.sub(r"(?is)<br\s*/?>|</p\s*>|</div\s*>", "\n", markup)
    markup = re.sub(r"(?s)<[^>]*>", " ", markup)
    return html.unescape(markup)


def snippet_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def header_value(raw_value):
    """A header's value as Gmail lists it: the bytes as UTF-8, folds taken out, and encoded
    words (=?charset?B?...?=) decoded, as Gmail shows "Über" rather than its encoded form."""
    value = raw_value.encode("ascii", "surrogateescape").decode("utf-8", "replace")
    value = re.sub(r"\r?\n(?=[ \t])", "", value).rstrip("\r\n")
    return decoded_header(value) if "=?" in value else value


def decoded_header(value):
    try:
        return str(make_header(decode_header(value)))
    except Exception:
        return value


def part_text(part):
    data = part.get_payload(decode=True) or b""
    charset = part.get_content_charset() or "utf-8"
    try:
        return data.decode(charset, "replace")
    except LookupError:
        return data.decode("latin-1")


def part_filename(part):
    name = part.get_filename()
    if name is None:
        name = part.get_param("name")
        if isinstance(name, tuple):
            name = email.utils.collapse_rfc2231_value(name)
    return decoded_header(header_value(name)) if name else ""


def attached_message(part):
    """The bytes of a message/rfc822 part's message."""
    inner = part.get_payload()
    if isinstance(inner, list):
        inner = inner[0]
    return crlf(inner.as_bytes(policy=policy.compat32)) if not isinstance(inner, str) \
        else inner.encode()


def child_id(parent, index):
    return str(index) if parent == "" else f"{parent}.{index}"


class Message:
    def __init__(self, mid, thread_id, label_ids, internal_date, raw, history_id, seq):
        self.id = mid
        self.thread_id = thread_id
        self.label_ids = list(label_ids)
        self.internal_date = internal_date
        self.raw = raw
        self.history_id = history_id
        self.seq = seq
        self.mime = BytesParser(policy=policy.compat32).parsebytes(raw)
        self.headers = [(n, header_value(v)) for n, v in self.mime.raw_items()]
        self.plain, self.markup, self.filenames = "", "", []
        for part in self.mime.walk():
            if part.is_multipart():
                continue
            name = part_filename(part)
            if name:
                self.filenames.append(name)
            elif part.get_content_type() == "text/plain" and not self.plain:
                self.plain = part_text(part)
            elif part.get_content_type() == "text/html" and not self.markup:
                self.markup = part_text(part)
        self.text = self.plain or html_text(self.markup)

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return ""

    def snippet(self):
        text = re.sub(r"\s+", " ", self.text).strip()
        return snippet_escape(text[:200].rstrip())

    def field_words(self, *names):
        return words(" ".join(decoded_header(self.header(n)) for n in names))

    def brief(self, labels=True):
        out = {"id": self.id, "threadId": self.thread_id}
        if labels:
            out["labelIds"] = list(self.label_ids)
        return out

    def resource(self, fmt, metadata_headers):
        out = self.brief()
        out["snippet"] = self.snippet()
        if fmt == "full":
            out["payload"] = self.part(self.mime, "")
        elif fmt == "metadata":
            wanted = {h.lower() for h in metadata_headers}
            headers = [{"name": n, "value": v} for n, v in self.headers
                       if not wanted or n.lower() in wanted]
            out["payload"] = {"mimeType": self.mime.get_content_type(), "headers": headers}
        out["sizeEstimate"] = len(self.raw)
        if fmt == "raw":
            out["raw"] = b64url(self.raw)
        out["historyId"] = str(self.history_id)
        out["internalDate"] = str(self.internal_date)
        return out

    def part(self, part, part_id):
        own_headers = [(n, header_value(v)) for n, v in part.raw_items()]
        node = {"partId": part_id, "mimeType": part.get_content_type(),
                "filename": part_filename(part),
                "headers": [{"name": n, "value": v} for n, v in own_headers]}
        if node["filename"] and part.get_content_type() == "message/rfc822":
            # An attached message is a file of its own, as Gmail hands it.
            node["body"] = {"attachmentId": self.attachment_id(part_id),
                            "size": len(attached_message(part))}
            return node
        if part.is_multipart():
            node["body"] = {"size": 0}
            node["parts"] = [self.part(p, child_id(part_id, i))
                             for i, p in enumerate(part.get_payload())]
            return node
        data = part.get_payload(decode=True) or b""
        if node["filename"]:
            node["body"] = {"attachmentId": self.attachment_id(part_id), "size": len(data)}
        elif data:
            node["body"] = {"size": len(data), "data": b64url(data)}
        else:
            node["body"] = {"size": 0}
        return node

    def attachment_id(self, part_id):
        return "ANGjdJ" + b64url(f"{self.id}.{part_id}".encode()).rstrip("=")

    def find_attachment(self, attachment_id):
        def walk(part, part_id):
            if part_filename(part) and part.get_content_type() == "message/rfc822":
                return part if self.attachment_id(part_id) == attachment_id else None
            if part.is_multipart():
                for i, p in enumerate(part.get_payload()):
                    found = walk(p, child_id(part_id, i))
                    if found is not None:
                        return found
                return None
            return part if self.attachment_id(part_id) == attachment_id else None
        return walk(self.mime, "")

    def dump(self):
        return {"id": self.id, "threadId": self.thread_id, "labelIds": list(self.label_ids),
                "internalDate": str(self.internal_date),
                "raw": self.raw.decode("utf-8", "replace")}


class Query:
    """Gmail's search words, as far as the tests need them: operators, quoted phrases,
    "-" for not and OR between two terms. An operator the fake does not know is searched as
    words, as Gmail does with text that is no operator."""

    TERM = re.compile(r'\s*(-?)(?:([A-Za-z_]+):)?("[^"]*"?|[^\s"]+)')

    def __init__(self, text, service):
        self.service = service
        self.groups = []  # every group must hold; a group holds when one of its terms does
        join_next = False
        pos = 0
        text = (text or "").strip()
        while pos < len(text):
            m = self.TERM.match(text, pos)
            if not m or m.end() == pos:
                break
            pos = m.end()
            negated, op, value = m.group(1) == "-", m.group(2), m.group(3)
            if op is None and not negated and value in ("OR", "|"):
                join_next = bool(self.groups)
                continue
            if value.startswith('"'):
                value = value[1:-1] if value.endswith('"') and len(value) > 1 else value[1:]
            value = value.strip("()") if op is None else value.rstrip(")")
            term = (negated, op.lower() if op else None, value)
            if join_next:
                self.groups[-1].append(term)
            else:
                self.groups.append([term])
            join_next = False

    def mentions(self, label_id):
        for group in self.groups:
            for _, op, value in group:
                if op in ("in", "label") and (value.lower() == "anywhere" or
                                              self.service.search_label(value) == label_id):
                    return True
        return False

    def matches(self, msg):
        return all(any(self.term(msg, *t) for t in group) for group in self.groups)

    def term(self, msg, negated, op, value):
        return self.test(msg, op, value) != negated

    def test(self, msg, op, value):
        low = value.lower()
        if op is None:
            return self.free(msg, value)
        if op == "is" and low in ("unread", "starred", "important"):
            return low.upper() in msg.label_ids
        if op == "is" and low == "read":
            return "UNREAD" not in msg.label_ids
        if op in ("in", "label"):
            if low == "anywhere":
                return True
            label = self.service.search_label(value)
            return label is not None and label in msg.label_ids
        if op == "category":
            return "CATEGORY_" + value.upper() in msg.label_ids
        if op in ("from", "to", "cc", "bcc", "subject"):
            return contains_phrase(msg.field_words(op), value)
        if op in ("after", "before", "older", "newer"):
            when = search_time(value)
            if when is None:
                return self.free(msg, f"{op}:{value}")
            return msg.internal_date >= when if op in ("after", "newer") else \
                msg.internal_date < when
        if op in ("newer_than", "older_than"):
            m = re.fullmatch(r"(\d+)([dmy])", low)
            if not m:
                return self.free(msg, f"{op}:{value}")
            days = int(m.group(1)) * {"d": 1, "m": 30, "y": 365}[m.group(2)]
            when = int(time.time() * 1000) - days * 86400000
            return msg.internal_date >= when if op == "newer_than" else msg.internal_date < when
        if op == "has" and low == "attachment":
            return bool(msg.filenames)
        if op == "filename":
            return any(contains_phrase(words(name), value) or name.lower().endswith("." + low)
                       for name in msg.filenames)
        if op == "rfc822msgid":
            return msg.header("Message-ID").strip().strip("<>") == value.strip().strip("<>")
        return self.free(msg, f"{op}:{value}")

    def free(self, msg, value):
        haystack = msg.field_words("Subject", "From", "To", "Cc") + words(msg.text) + \
            words(" ".join(msg.filenames))
        return contains_phrase(haystack, value)


def search_time(value):
    """after:/before: take a date (midnight PST) or Unix seconds; the time in ms, or None."""
    if re.fullmatch(r"\d{9,}", value):
        return int(value) * 1000
    m = re.fullmatch(r"(\d{4})[/-](\d{1,2})[/-](\d{1,2})", value)
    if not m:
        return None
    try:
        day = datetime(int(m.group(1)), int(m.group(2)), int(m.group(3)), tzinfo=PST)
    except ValueError:
        return None
    return int(day.timestamp()) * 1000


def page_size(request, name="maxResults", default=100, most=500):
    text = request.arg(name)
    if text is None or text == "":
        return default
    if not re.fullmatch(r"\d+", text):
        raise ApiError(400, f"Invalid {name} value: {text}")
    return max(1, min(int(text), most))


class GmailService(Service):
    name = "gmail"
    root = ROOT

    def reset(self):
        self.load({})

    # ---- control ----

    def load(self, mailbox):
        if not isinstance(mailbox, dict):
            raise ControlError("a Gmail mailbox is a JSON object")
        history_id = str(mailbox.get("historyId", "1000"))
        if not history_id.isdigit():
            raise ControlError("historyId is a decimal string")
        self.history_id = int(history_id)
        self.oldest_history = self.history_id
        self.email_address = mailbox.get("emailAddress", "me@example.com")
        self.labels = {i: {"id": i, "name": i, "type": "system"} for i in SYSTEM_LABELS}
        self.next_label = 1
        for label in mailbox.get("labels") or []:
            if not isinstance(label, dict) or not label.get("id") or not label.get("name"):
                raise ControlError("a label has an id and a name")
            label = dict(label)
            label.setdefault("type", "user")
            self.labels[label["id"]] = label
            m = re.fullmatch(r"Label_(\d+)", label["id"])
            if m:
                self.next_label = max(self.next_label, int(m.group(1)) + 1)
        self.messages = {}
        self.history = []
        self.drafts = []
        self.sent = []
        self.seq = 0
        for message in mailbox.get("messages") or []:
            self.add_loaded(message)
        return {"historyId": str(self.history_id)}

    def add_loaded(self, given):
        if not isinstance(given, dict) or not isinstance(given.get("raw"), str):
            raise ControlError("a message has its raw text")
        raw = crlf(given["raw"].encode("utf-8"))
        mid = given.get("id") or self.new_id()
        if not isinstance(mid, str) or mid in self.messages:
            raise ControlError(f"message id {mid!r} is taken or not a string")
        labels = given.get("labelIds", ["INBOX", "UNREAD"])
        for label in labels:
            if label not in self.labels:
                raise ControlError(f"message {mid}: no label {label!r}")
        if given.get("internalDate") is not None:
            internal_date = int(given["internalDate"])
        else:
            internal_date = None
            head = BytesParser(policy=policy.compat32).parsebytes(raw, headersonly=True)
            if head.get("Date"):
                try:
                    internal_date = int(email.utils.parsedate_to_datetime(
                        str(head["Date"])).timestamp() * 1000)
                except (TypeError, ValueError):
                    pass
            if internal_date is None:
                internal_date = int(time.time() * 1000)
        return self.store(mid, given.get("threadId") or mid, labels, internal_date, raw)

    def store(self, mid, thread_id, labels, internal_date, raw):
        self.seq += 1
        msg = Message(mid, thread_id, labels, internal_date, raw, self.history_id, self.seq)
        self.messages[mid] = msg
        return msg

    def new_id(self):
        # Gmail ids are 16 hex digits.
        while True:
            self.seq += 1
            mid = f"{0x18f3a2b4c5d60000 + self.seq * 4099:x}"
            if mid not in self.messages:
                return mid

    def deliver(self, message):
        msg = self.add_loaded(message)
        self.add_history(msg, {"messagesAdded": None})
        return {"id": msg.id, "threadId": msg.thread_id, "historyId": str(self.history_id)}

    def expire(self):
        self.history = []
        self.oldest_history = self.history_id
        return {"historyId": str(self.history_id)}

    def state(self):
        return {"historyId": str(self.history_id),
                "emailAddress": self.email_address,
                "labels": [l for l in self.labels.values() if l.get("type") != "system"],
                "messages": [m.dump() for m in self.ordered(newest_first=False)],
                "drafts": [{"id": d, "message": self.messages[m].dump()}
                           for d, m in self.drafts if m in self.messages],
                "sent": list(self.sent)}

    # ---- helpers ----

    def error(self, status, message=None):
        return Response.json(status, error_body(status, message))

    def ordered(self, newest_first=True):
        return sorted(self.messages.values(), key=lambda m: (m.internal_date, m.seq),
                      reverse=newest_first)

    def add_history(self, msg, changes):
        """One history record of a change to one message: {"messagesAdded": None}, or
        {"labelsAdded": ids, "labelsRemoved": ids} (either or both)."""
        self.history_id += 1
        msg.history_id = self.history_id
        self.history.append({"id": self.history_id, "message": msg.brief(),
                             "changes": dict(changes)})

    def search_label(self, value):
        """The label id that in:/label: name; None when there is none."""
        low = value.lower()
        if low in SEARCH_NAMES:
            return SEARCH_NAMES[low]

        def norm(s):
            return re.sub(r"[\s/\-]+", "-", s.lower())
        for label in self.labels.values():
            if label["id"].lower() == low or norm(label["name"]) == norm(value):
                return label["id"]
        return None

    def message(self, raw_id):
        if not ID_CHARS.fullmatch(raw_id):
            raise ApiError(400, "Invalid id value")
        msg = self.messages.get(raw_id)
        if msg is None:
            raise ApiError(404, NOT_FOUND)
        return msg

    def body(self, request):
        if request.body and request.json is None:
            raise ApiError(400, "Invalid JSON payload received.")
        if request.json is None:
            return {}
        if not isinstance(request.json, dict):
            raise ApiError(400, "Invalid JSON payload received. Expected an object.")
        return request.json

    def check_labels(self, ids):
        if not isinstance(ids, list):
            raise ApiError(400, "Invalid label list")
        for label in ids:
            if label not in self.labels:
                raise ApiError(400, f"Invalid label: {label}")
        return ids

    # ---- routes ----

    def handle(self, request):
        if not (request.path == ROOT or request.path.startswith(ROOT + "/")):
            return self.error(404, NOT_FOUND)
        if request.headers.get("authorization") != f"Bearer {self.token}":
            return Response.json(401, error_body(401, AUTH_MESSAGE, "authError", {
                "location": "Authorization", "locationType": "header"}), headers=[
                ("WWW-Authenticate", 'Bearer realm="https://accounts.google.com/", '
                                     'error="invalid_token"')])
        segs = [unquote(s) for s in request.path[len(ROOT):].strip("/").split("/")]
        pretty = request.arg("prettyPrint", "true").lower() != "false"
        try:
            value, status = self.route(request.method, segs, request)
        except ApiError as e:
            return Response.json(e.status, error_body(e.status, e.message, e.reason),
                                 pretty, e.headers)
        if status == 204:
            return Response.empty(204)
        return Response.json(status, value, pretty)

    def route(self, method, segs, request):
        key = (method, segs[0] if segs else "", len(segs))
        if key == ("GET", "labels", 1):
            return self.list_labels(), 200
        if key == ("POST", "labels", 1):
            return self.create_label(self.body(request)), 200
        if key == ("GET", "labels", 2):
            label = self.labels.get(segs[1])
            if label is None:
                raise ApiError(404, NOT_FOUND)
            return label, 200
        if key == ("GET", "messages", 1):
            return self.list_messages(request), 200
        if key == ("POST", "messages", 2) and segs[1] == "batchModify":
            self.batch_modify(self.body(request))
            return None, 204
        if key == ("POST", "messages", 2) and segs[1] == "send":
            return self.send(self.body(request)), 200
        if key == ("GET", "messages", 2):
            return self.get_message(segs[1], request), 200
        if key == ("POST", "messages", 3) and segs[2] == "modify":
            return self.modify(self.message(segs[1]), self.body(request)), 200
        if key == ("GET", "messages", 4) and segs[2] == "attachments":
            part = self.message(segs[1]).find_attachment(segs[3])
            if part is None:
                raise ApiError(404, NOT_FOUND)
            if part.get_content_type() == "message/rfc822":
                data = attached_message(part)
            else:
                data = part.get_payload(decode=True) or b""
            return {"size": len(data), "data": b64url(data)}, 200
        if key == ("POST", "drafts", 1):
            return self.create_draft(self.body(request)), 200
        if key == ("GET", "profile", 1):
            return self.profile(), 200
        if key == ("GET", "history", 1):
            return self.list_history(request), 200
        if key == ("GET", "threads", 2):
            return self.get_thread(segs[1], request), 200
        raise ApiError(404, NOT_FOUND)

    def list_labels(self):
        return {"labels": list(self.labels.values())}

    def create_label(self, body):
        name = body.get("name")
        if not isinstance(name, str) or not name.strip():
            raise ApiError(400, "Invalid label name")
        if any(l["name"].lower() == name.lower() for l in self.labels.values()):
            raise ApiError(409, "Label name exists or conflicts")
        label = {"id": f"Label_{self.next_label}", "name": name}
        self.next_label += 1
        for field, allowed in (("messageListVisibility", ("show", "hide")),
                               ("labelListVisibility",
                                ("labelShow", "labelShowIfUnread", "labelHide"))):
            if field in body:
                if body[field] not in allowed:
                    raise ApiError(400, f"Invalid value at 'label.{field}'")
                label[field] = body[field]
        label["type"] = "user"
        self.labels[label["id"]] = label
        return label

    def list_messages(self, request):
        size = page_size(request)
        label_ids = request.args("labelIds")
        query = Query(request.arg("q", ""), self)
        include_hidden = request.arg("includeSpamTrash", "false").lower() == "true"
        hidden = {l for l in ("SPAM", "TRASH")
                  if not include_hidden and l not in label_ids and not query.mentions(l)}
        found = [m for m in self.ordered()
                 if all(l in m.label_ids for l in label_ids)
                 and not hidden.intersection(m.label_ids)
                 and query.matches(m)]
        token = request.arg("pageToken")
        if token:
            if not re.fullmatch(r"\d{20}", token):
                raise ApiError(400, "Invalid pageToken")
            after = (int(token[:13]), int(token[13:]))
            found_from = [m for m in found if (m.internal_date, m.seq) < after]
        else:
            found_from = found
        page = found_from[:size]
        out = {}
        if page:
            out["messages"] = [m.brief(labels=False) for m in page]
        if len(found_from) > size:
            last = page[-1]
            out["nextPageToken"] = f"{last.internal_date:013d}{last.seq:07d}"
        out["resultSizeEstimate"] = len(found)
        return out

    def get_message(self, raw_id, request):
        msg = self.message(raw_id)
        fmt = request.arg("format", "full").lower()
        if fmt not in ("full", "metadata", "minimal", "raw"):
            raise ApiError(400, f"Invalid value at 'format' ({fmt})")
        return msg.resource(fmt, request.args("metadataHeaders"))

    def change_labels(self, msg, add, remove):
        added = [l for l in add if l not in msg.label_ids and l not in remove]
        removed = [l for l in remove if l in msg.label_ids]
        if not added and not removed:
            return
        msg.label_ids = [l for l in msg.label_ids if l not in removed] + added
        changes = {}
        if added:
            changes["labelsAdded"] = added
        if removed:
            changes["labelsRemoved"] = removed
        self.add_history(msg, changes)

    def modify(self, msg, body):
        add = self.check_labels(body.get("addLabelIds") or [])
        remove = self.check_labels(body.get("removeLabelIds") or [])
        self.change_labels(msg, add, remove)
        return msg.brief()

    def batch_modify(self, body):
        ids = body.get("ids") or []
        if not isinstance(ids, list) or not ids:
            raise ApiError(400, "No message ids given")
        if len(ids) > 1000:
            raise ApiError(400, "Too many ids: at most 1000")
        add = self.check_labels(body.get("addLabelIds") or [])
        remove = self.check_labels(body.get("removeLabelIds") or [])
        for mid in ids:
            if not isinstance(mid, str) or not ID_CHARS.fullmatch(mid):
                raise ApiError(400, "Invalid id value")
        for mid in ids:
            if mid in self.messages:  # Gmail passes over ids it does not hold
                self.change_labels(self.messages[mid], add, remove)

    def new_message(self, given, label, need_recipients):
        if not isinstance(given, dict) or given.get("raw") in (None, ""):
            raise ApiError(400, "'raw' RFC822 payload message string or uploading message "
                                "via /upload/* URL required")
        raw = crlf(decode_b64(given["raw"], "message.raw"))
        thread_id = given.get("threadId")
        if thread_id:
            if not any(m.thread_id == thread_id for m in self.messages.values()):
                raise ApiError(404, NOT_FOUND)
        if need_recipients:
            head = BytesParser(policy=policy.compat32).parsebytes(raw, headersonly=True)
            fields = [str(v) for n in ("To", "Cc", "Bcc") for v in head.get_all(n) or []]
            if not any(addr for _, addr in email.utils.getaddresses(fields)):
                raise ApiError(400, "Recipient address required")
        mid = self.new_id()
        msg = self.store(mid, thread_id or mid, [label], int(time.time() * 1000), raw)
        self.add_history(msg, {"messagesAdded": None})
        return msg

    def send(self, body):
        msg = self.new_message(body, "SENT", True)
        self.sent.append(msg.id)
        return msg.brief()

    def create_draft(self, body):
        msg = self.new_message(body.get("message"), "DRAFT", False)
        draft_id = f"r-{5837024219374000000 + len(self.drafts) + 1}"
        self.drafts.append((draft_id, msg.id))
        return {"id": draft_id, "message": msg.brief()}

    def profile(self):
        return {"emailAddress": self.email_address,
                "messagesTotal": len(self.messages),
                "threadsTotal": len({m.thread_id for m in self.messages.values()}),
                "historyId": str(self.history_id)}

    def list_history(self, request):
        start = request.arg("startHistoryId")
        if start is None or start == "":
            raise ApiError(400, "Missing required parameter: startHistoryId")
        if not re.fullmatch(r"\d+", start):
            raise ApiError(400, f"Invalid startHistoryId: {start}")
        start = int(start)
        if start < self.oldest_history:
            raise ApiError(404, NOT_FOUND)
        size = page_size(request)
        types = request.args("historyTypes")
        for t in types:
            if t not in HISTORY_TYPES:
                raise ApiError(400, f"Invalid value at 'history_types' ({t})")
        wanted = {HISTORY_TYPES[t] for t in types} or set(HISTORY_TYPES.values())
        label_id = request.arg("labelId")
        token = request.arg("pageToken")
        if token:
            if not re.fullmatch(r"\d+", token):
                raise ApiError(400, "Invalid pageToken")
            start = max(start, int(token))
        found = []
        for record in self.history:
            if record["id"] <= start:
                continue
            shown = self.show_record(record, wanted, label_id)
            if shown is not None:
                found.append(shown)
        out = {}
        if found[:size]:
            out["history"] = found[:size]
        if len(found) > size:
            out["nextPageToken"] = found[size - 1]["id"]
        out["historyId"] = str(self.history_id)
        return out

    def show_record(self, record, wanted, label_id):
        message = record["message"]
        touched = set(message["labelIds"])
        for ids in record["changes"].values():
            touched.update(ids or [])
        if label_id and label_id not in touched:
            return None
        out = {"id": str(record["id"]),
               "messages": [{"id": message["id"], "threadId": message["threadId"]}]}
        shown = False
        for kind, ids in record["changes"].items():
            if kind not in wanted:
                continue
            shown = True
            if kind == "messagesAdded":
                out[kind] = [{"message": dict(message)}]
            else:
                out[kind] = [{"message": dict(message), "labelIds": list(ids)}]
        return out if shown else None

    def get_thread(self, raw_id, request):
        if not ID_CHARS.fullmatch(raw_id):
            raise ApiError(400, "Invalid id value")
        msgs = [m for m in self.ordered(newest_first=False) if m.thread_id == raw_id]
        if not msgs:
            raise ApiError(404, NOT_FOUND)
        fmt = request.arg("format", "full").lower()
        if fmt not in ("full", "metadata", "minimal"):
            raise ApiError(400, f"Invalid value at 'format' ({fmt})")
        headers = request.args("metadataHeaders")
        return {"id": raw_id, "historyId": str(max(m.history_id for m in msgs)),
                "messages": [m.resource(fmt, headers) for m in msgs]}
