"""Microsoft Graph mail (v1.0) for fake_service.py, after Microsoft's public reference: mail
folders (list, child folders, get by id or well-known name, create), messages (list with $filter,
$orderby, $search, $select and paging; get, create, update, copy, move, createReply,
createReplyAll, createForward, send), sendMail, attachments (listed, one by one and the raw
content of one), the delta query on a folder's
messages and the signed-in user, under /v1.0/me.

The mailbox (the /_fake/load format; every key optional):

    {"emailAddress": "me@example.com",
     "deltaPageSize": N (the change feed's pages hold N entries whatever the client asks for,
                         as a service that ignores odata.maxpagesize does),
     "folders": [{"id": "AAMkFollow", "displayName": "Follow/Up", "parent": "<folder id>"}],
     "messages": [{"id": "m1", "folder": "inbox", "conversationId": "c1",
                   "from": {"name": "Ann", "address": "ann@example.com"},
                   "to": [...], "cc": [...], "bcc": [...], "replyTo": [...], "subject": "...",
                   "receivedDateTime": "2026-12-14T10:00:00Z", "sentDateTime": "...",
                   "isRead": false, "isDraft": false,
                   "body": {"contentType": "html", "content": "..."}, "bodyPreview": "...",
                   "categories": [], "internetMessageId": "<x@example.com>",
                   "mime": "<the message as the sender wrote it, RFC 5322 text>",
                   "mimeBase64": "<the same as base64, for bytes that are not UTF-8>",
                   "attachments": [{"name": "a.pdf", "contentType": "application/pdf",
                                    "size": 1234, "contentBytes": "<base64>",
                                    "isInline": false,
                                    "@odata.type": "#microsoft.graph.itemAttachment" (an
                                    attached message, contentBytes its MIME; default: a file)
                                    }]}]}

The well-known folders (Inbox, Drafts, Sent Items, Deleted Items, Junk Email, Archive, Outbox,
under the root folder msgfolderroot) are always there, with ids of the fake's own.

A message's MIME (GET …/messages/{id}/$value) is the "mime" given, or else one made from its
fields the way Exchange writes one: the body as its only text part, attachments after it.

Each change to a message gives it a new version; a delta round remembers the version of every
message in its folder when the round began, and its delta link answers what differs since.
"""

import base64
import binascii
import email.message
import email.policy
import email.utils
import hashlib
import html
import re
import uuid
from datetime import datetime, timezone
from urllib.parse import quote, unquote

from fake_common import ControlError, Response, Service, service_time

ROOT = "/v1.0"

# Well-known names and display names, in the order Graph lists the top-level folders.
WELL_KNOWN = [("inbox", "Inbox"), ("drafts", "Drafts"), ("sentitems", "Sent Items"),
              ("deleteditems", "Deleted Items"), ("junkemail", "Junk Email"),
              ("archive", "Archive"), ("outbox", "Outbox")]
ROOT_FOLDER = "msgfolderroot"

ERROR_CODES = {400: ("BadRequest", "The request is not valid."),
               401: ("InvalidAuthenticationToken", "Access token validation failure."),
               403: ("ErrorAccessDenied", "Access is denied. Check credentials and try again."),
               404: ("ErrorItemNotFound", "The object was not found in the store."),
               405: ("BadRequest", "The HTTP method is not allowed for this resource."),
               409: ("ErrorFolderExists", "A folder with this name already exists."),
               410: ("SyncStateNotFound", "The sync state was not found. Start a new round."),
               429: ("ApplicationThrottled", "Application is over its MailboxConcurrency limit."),
               500: ("UnknownError", "An internal server error occurred."),
               502: ("UnknownError", "Bad Gateway."),
               503: ("ServiceUnavailable", "The service is temporarily unavailable."),
               504: ("UnknownError", "Gateway Timeout.")}

ID_CHARS = re.compile(r"[A-Za-z0-9_=-]+")
DATETIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:\d\d)")
DEFAULT_PAGE = 10
MOST_PAGE = 1000
PREVIEW_CHARS = 255

# The message properties in the order Graph gives them; $select picks among them.
MESSAGE_FIELDS = ["createdDateTime", "lastModifiedDateTime", "changeKey", "categories",
                  "receivedDateTime", "sentDateTime", "hasAttachments", "internetMessageId",
                  "subject", "bodyPreview", "importance", "parentFolderId", "conversationId",
                  "isDeliveryReceiptRequested", "isReadReceiptRequested", "isRead", "isDraft",
                  "webLink", "inferenceClassification", "body", "sender", "from",
                  "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "flag"]
ATTACHMENT_FIELDS = ["id", "lastModifiedDateTime", "name", "contentType", "size", "isInline",
                     "contentId", "contentLocation", "contentBytes"]
FOLDER_FIELDS = ["id", "displayName", "parentFolderId", "childFolderCount", "unreadItemCount",
                 "totalItemCount", "isHidden"]

RECIPIENT_LISTS = {"toRecipients": "to", "ccRecipients": "cc", "bccRecipients": "bcc",
                   "replyTo": "replyTo"}
# What a create, sendMail or PATCH may set, and what only a draft may have changed.
WRITABLE = {"subject", "body", "toRecipients", "ccRecipients", "bccRecipients", "replyTo",
            "from", "sender", "categories", "importance", "isRead", "internetMessageId",
            "flag", "inferenceClassification", "isDeliveryReceiptRequested",
            "isReadReceiptRequested", "attachments"}
DRAFT_ONLY = {"subject", "body", "toRecipients", "ccRecipients", "bccRecipients", "replyTo",
              "from", "sender", "internetMessageId", "attachments"}


class ApiError(Exception):
    def __init__(self, status, message=None, code=None, headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.code = code
        self.headers = headers or []


def error_body(status, message=None, code=None):
    usual_code, usual_message = ERROR_CODES.get(status, ("UnknownError", "Error"))
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return {"error": {"code": code or usual_code, "message": message or usual_message,
                      "innerError": {"date": now, "request-id": str(uuid.uuid4()),
                                     "client-request-id": str(uuid.uuid4())}}}


def bad_request(message, code="BadRequest"):
    return ApiError(400, message, code)


def graph_id(prefix, seed, size=25):
    """A base64-like id as Graph gives them; 25 bytes make it end in "=="."""
    digest = hashlib.sha256(seed.encode()).digest()[:size]
    return prefix + base64.urlsafe_b64encode(digest).decode("ascii")


def parse_time(text, field):
    if not isinstance(text, str) or not DATETIME.fullmatch(text):
        raise ValueError(f"{field} is not an RFC 3339 time: {text!r}")
    return datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(timezone.utc)


def show_time(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def now():
    return datetime.fromtimestamp(service_time(), timezone.utc).replace(microsecond=0)


def html_text(markup):
    """The text of HTML: block elements end lines, inline ones leave no trace."""
    markup = re.sub(r"(?is)<(script|style|head)\b.*?</\1\s*>", "", markup)
    markup = re.sub(r"(?s)<!--.*?-->", "", markup)
    markup = re.sub(r"(?is)<br\s*/?>|</?(p|div|li|tr|table|h[1-6]|blockquote|hr)\b[^>]*>",
                    "\n", markup)
    markup = re.sub(r"(?s)<[^>]*>", "", markup)
    return html.unescape(markup)


def body_text(body):
    if body["contentType"] == "html":
        return html_text(body["content"])
    return body["content"]


def words(text):
    return re.findall(r"\w+", (text or "").lower())


def recipient(given, field):
    """{"name", "address"} from the load format or Graph's {"emailAddress": {...}}."""
    if isinstance(given, dict) and isinstance(given.get("emailAddress"), dict):
        given = given["emailAddress"]
    if not isinstance(given, dict) or not isinstance(given.get("address", ""), str) or \
            not isinstance(given.get("name", ""), str):
        raise ValueError(f"{field}: a recipient is {{\"name\", \"address\"}}")
    return {"name": given.get("name") or given.get("address") or "",
            "address": given.get("address") or ""}


def graph_recipient(r):
    return {"emailAddress": {"name": r["name"], "address": r["address"]}}


class Raw:
    """An answer that is not JSON: its bytes and their content type."""

    def __init__(self, data, content_type):
        self.data = data
        self.content_type = content_type


class Attachment:
    """A file attachment, or (item) an attached message whose data is its MIME: the service
    gives such an item no content type and no contentBytes, and its raw content ($value) is
    the MIME."""

    def __init__(self, aid, name, content_type, data, is_inline, size=None, item=False):
        self.id = aid
        self.name = name
        self.content_type = None if item else content_type
        self.data = data
        self.is_inline = is_inline
        self.size = len(data) if size is None else size
        self.item = item
        self.modified = now()

    def resource(self, select=None):
        full = {"id": self.id, "lastModifiedDateTime": show_time(self.modified),
                "name": self.name, "contentType": self.content_type, "size": self.size,
                "isInline": self.is_inline, "contentId": None, "contentLocation": None,
                "contentBytes": base64.b64encode(self.data).decode("ascii")}
        if self.item:
            out = {"@odata.type": "#microsoft.graph.itemAttachment"}
        else:
            out = {"@odata.type": "#microsoft.graph.fileAttachment",
                   "@odata.mediaContentType": self.content_type}
        for field in ATTACHMENT_FIELDS:
            if self.item and field in ("contentBytes", "contentId", "contentLocation"):
                continue
            if select is None or field in select or field == "id":
                out[field] = full[field]
        return out

    def dump(self):
        out = {"name": self.name, "contentType": self.content_type, "size": self.size,
               "isInline": self.is_inline,
               "contentBytes": base64.b64encode(self.data).decode("ascii")}
        if self.item:
            out["@odata.type"] = "#microsoft.graph.itemAttachment"
        return out


class Message:
    def __init__(self, mid, folder, seq):
        self.id = mid
        self.folder = folder
        self.seq = seq
        self.version = 0
        self.conversation_id = ""
        self.sender = None  # {"name", "address"} or None
        self.to, self.cc, self.bcc, self.reply_to = [], [], [], []
        self.subject = ""
        self.received = self.sent = self.created = self.modified = now()
        self.is_read = False
        self.is_draft = False
        self.body = {"contentType": "text", "content": ""}
        self.preview = None
        self.categories = []
        self.internet_id = ""
        self.importance = "normal"
        self.flag = {"flagStatus": "notFlagged"}
        self.inference = "focused"
        self.receipts = (False, False)
        self.attachments = []
        self.mime = None  # bytes as loaded, or None: made from the fields

    def mime_bytes(self):
        if self.mime is not None:
            return self.mime
        m = email.message.EmailMessage(policy=email.policy.SMTP)
        if self.sender:
            m["From"] = email.utils.formataddr((self.sender["name"], self.sender["address"]))
        for header, people in (("To", self.to), ("Cc", self.cc), ("Reply-To", self.reply_to)):
            if people:
                m[header] = ", ".join(email.utils.formataddr((r["name"], r["address"]))
                                      for r in people)
        m["Subject"] = self.subject
        m["Date"] = email.utils.format_datetime(self.sent)
        if self.internet_id:
            m["Message-ID"] = self.internet_id
        subtype = "html" if self.body["contentType"] == "html" else "plain"
        m.set_content(self.body["content"], subtype=subtype)
        for a in self.attachments:
            main, _, sub = (a.content_type or "message/rfc822").partition("/")
            m.add_attachment(a.data, maintype=main or "application",
                             subtype=sub or "octet-stream", filename=a.name,
                             disposition="inline" if a.is_inline else "attachment")
        return m.as_bytes()

    def preview_text(self):
        if self.preview is not None:
            return self.preview
        return re.sub(r"\s+", " ", body_text(self.body)).strip()[:PREVIEW_CHARS]

    def text(self):
        return body_text(self.body)

    def resource(self, select=None, body_type=None):
        body = dict(self.body)
        if body_type == "text" and body["contentType"] == "html":
            body = {"contentType": "text", "content": html_text(body["content"]).strip()}
        elif body_type == "html" and body["contentType"] == "text":
            body = {"contentType": "html", "content":
                    "<html><body><div>" + html.escape(body["content"]).replace("\n", "<br>") +
                    "</div></body></html>"}
        sender = graph_recipient(self.sender) if self.sender else None
        change_key = "CQAAABYAAAD" + f"{self.version:06d}"
        full = {"createdDateTime": show_time(self.created),
                "lastModifiedDateTime": show_time(self.modified),
                "changeKey": change_key,
                "categories": list(self.categories),
                "receivedDateTime": show_time(self.received),
                "sentDateTime": show_time(self.sent),
                "hasAttachments": any(not a.is_inline for a in self.attachments),
                "internetMessageId": self.internet_id,
                "subject": self.subject,
                "bodyPreview": self.preview_text(),
                "importance": self.importance,
                "parentFolderId": self.folder,
                "conversationId": self.conversation_id,
                "isDeliveryReceiptRequested": self.receipts[0],
                "isReadReceiptRequested": self.receipts[1],
                "isRead": self.is_read,
                "isDraft": self.is_draft,
                "webLink": "https://outlook.office365.com/owa/?ItemID=" + quote(self.id, safe="")
                           + "&exvsurl=1&viewmodel=ReadMessageItem",
                "inferenceClassification": self.inference,
                "body": body,
                "sender": sender,
                "from": sender,
                "toRecipients": [graph_recipient(r) for r in self.to],
                "ccRecipients": [graph_recipient(r) for r in self.cc],
                "bccRecipients": [graph_recipient(r) for r in self.bcc],
                "replyTo": [graph_recipient(r) for r in self.reply_to],
                "flag": dict(self.flag)}
        out = {"@odata.etag": f'W/"{change_key}"', "id": self.id}
        for field in MESSAGE_FIELDS:
            if select is None or field in select:
                out[field] = full[field]
        return out

    def dump(self, folder_name):
        return {"id": self.id, "folder": folder_name, "conversationId": self.conversation_id,
                "from": dict(self.sender) if self.sender else None,
                "to": [dict(r) for r in self.to], "cc": [dict(r) for r in self.cc],
                "bcc": [dict(r) for r in self.bcc], "replyTo": [dict(r) for r in self.reply_to],
                "subject": self.subject, "receivedDateTime": show_time(self.received),
                "sentDateTime": show_time(self.sent), "isRead": self.is_read,
                "isDraft": self.is_draft, "body": dict(self.body),
                "bodyPreview": self.preview_text(), "categories": list(self.categories),
                "internetMessageId": self.internet_id,
                "attachments": [a.dump() for a in self.attachments]}


# ---- $filter ----

class Filter:
    """The $filter expressions a mail client sends, compiled to a test on a message. `fields`
    names the properties compared, in the order they appear (for the $orderby rule)."""

    TOKEN = re.compile(r"\s*(?:(?P<str>'(?:[^']|'')*')|(?P<time>" + DATETIME.pattern +
                       r")|(?P<name>[A-Za-z_][A-Za-z0-9_]*(?:/[A-Za-z_][A-Za-z0-9_]*)*)"
                       r"|(?P<punct>[(),:]))")
    STRINGS = {"subject", "conversationid", "internetmessageid", "parentfolderid",
               "from/emailaddress/address", "from/emailaddress/name",
               "sender/emailaddress/address", "sender/emailaddress/name", "importance"}
    TIMES = {"receiveddatetime", "sentdatetime", "createddatetime", "lastmodifieddatetime"}
    BOOLS = {"isread", "isdraft", "hasattachments"}
    OPS = {"eq", "ne", "gt", "ge", "lt", "le"}

    def __init__(self, text):
        self.tokens = self.tokenize(text)
        self.pos = 0
        self.fields = []
        self.tests = []
        if not self.tokens:
            raise bad_request("Invalid filter clause: the filter is empty.")
        self.test = self.disjunction()
        if self.pos != len(self.tokens):
            raise self.invalid(f"unexpected '{self.tokens[self.pos][1]}'")

    def tokenize(self, text):
        out, pos = [], 0
        while pos < len(text):
            if text[pos:].strip() == "":
                break
            m = self.TOKEN.match(text, pos)
            if not m:
                raise bad_request(f"Invalid filter clause: syntax error at position {pos} in "
                                  f"'{text}'.")
            kind = m.lastgroup
            out.append((kind, m.group(kind)))
            pos = m.end()
        return out

    def invalid(self, why):
        return bad_request(f"Invalid filter clause: {why}.")

    def peek(self, kind=None, value=None):
        if self.pos >= len(self.tokens):
            return None
        token = self.tokens[self.pos]
        if kind and token[0] != kind:
            return None
        if value and token[1].lower() != value:
            return None
        return token

    def take(self, kind=None, value=None, what="a value"):
        token = self.peek(kind, value)
        if token is None:
            raise self.invalid(f"expected {value or what}")
        self.pos += 1
        return token

    def disjunction(self):
        # "and" binds tighter than "or", as in OData.
        tests = [self.conjunction()]
        while self.peek("name", "or"):
            self.pos += 1
            tests.append(self.conjunction())
        return lambda m: any(t(m) for t in tests)

    def conjunction(self):
        tests = [self.term()]
        while self.peek("name", "and"):
            self.pos += 1
            tests.append(self.term())
        return lambda m: all(t(m) for t in tests)

    def term(self):
        if self.peek("punct", "("):
            self.pos += 1
            test = self.disjunction()
            self.take("punct", ")")
            return test
        name = self.take("name", what="a property")[1]
        low = name.lower()
        if low in ("contains", "startswith", "endswith"):
            return self.function(low)
        if low == "categories/any":
            return self.any_category()
        op = self.take("name", what="an operator")[1].lower()
        if op not in self.OPS:
            raise self.invalid(f"unknown operator '{op}'")
        self.fields.append(low)
        if low in self.TIMES:
            token = self.take(what="a time")
            if token[0] != "time":
                raise bad_request(
                    "A binary operator with incompatible types was detected. Found operand "
                    f"types 'Edm.DateTimeOffset' and '{'Edm.String' if token[0] == 'str' else 'Edm.Unknown'}' "
                    f"for operator kind '{op}'.")
            when = parse_time(token[1], name)
            return lambda m: compare(op, message_time(m, low), when)
        if low in self.BOOLS:
            token = self.take("name", what="true or false")
            if token[1] not in ("true", "false") or op not in ("eq", "ne"):
                raise self.invalid(f"{name} compares with eq or ne to true or false")
            want = token[1] == "true"
            return lambda m: (message_bool(m, low) == want) == (op == "eq")
        if low in self.STRINGS:
            value = self.string()
            if op not in ("eq", "ne"):
                raise self.invalid(f"{name} compares with eq or ne")
            return lambda m: (message_string(m, low).lower() == value.lower()) == (op == "eq")
        raise bad_request(f"Could not find a property named '{name}' on type "
                          "'microsoft.graph.message'.")

    def string(self):
        token = self.take("str", what="a string in single quotes")
        return token[1][1:-1].replace("''", "'")

    def function(self, name):
        if name == "endswith":
            raise bad_request("The query filter contains one or more invalid nodes.",
                              "ErrorInvalidUrlQueryFilter")
        self.take("punct", "(")
        prop = self.take("name", what="a property")[1].lower()
        self.take("punct", ",")
        value = self.string()
        self.take("punct", ")")
        if prop not in ("subject", "from/emailaddress/address", "from/emailaddress/name",
                        "sender/emailaddress/address", "sender/emailaddress/name"):
            raise self.invalid(f"{name} does not take {prop}")
        self.fields.append(prop)
        if name == "contains":
            return lambda m: value.lower() in message_string(m, prop).lower()
        return lambda m: message_string(m, prop).lower().startswith(value.lower())

    def any_category(self):
        self.take("punct", "(")
        var = self.take("name", what="a variable")[1]
        self.take("punct", ":")
        self.take("name", var.lower(), what=var)
        self.take("name", "eq")
        value = self.string()
        self.take("punct", ")")
        self.fields.append("categories")
        return lambda m: any(c.lower() == value.lower() for c in m.categories)


def compare(op, a, b):
    return {"eq": a == b, "ne": a != b, "gt": a > b, "ge": a >= b, "lt": a < b,
            "le": a <= b}[op]


def message_time(m, field):
    return {"receiveddatetime": m.received, "sentdatetime": m.sent,
            "createddatetime": m.created, "lastmodifieddatetime": m.modified}[field]


def message_bool(m, field):
    if field == "hasattachments":
        return any(not a.is_inline for a in m.attachments)
    return m.is_read if field == "isread" else m.is_draft


def message_string(m, field):
    if field.startswith(("from/", "sender/")):
        if not m.sender:
            return ""
        return m.sender["address"] if field.endswith("address") else m.sender["name"]
    return {"subject": m.subject, "conversationid": m.conversation_id,
            "internetmessageid": m.internet_id, "parentfolderid": m.folder,
            "importance": m.importance}[field]


def parse_orderby(text):
    out = []
    for item in text.split(","):
        parts = item.strip().split()
        if not parts or len(parts) > 2 or (len(parts) == 2 and parts[1].lower() not in
                                           ("asc", "desc")):
            raise bad_request(f"Invalid $orderby clause: '{text}'.")
        field = parts[0].lower()
        if field not in Filter.TIMES and field not in Filter.STRINGS and \
                field not in Filter.BOOLS:
            raise bad_request(f"Could not find a property named '{parts[0]}' on type "
                              "'microsoft.graph.message'.")
        out.append((field, len(parts) == 2 and parts[1].lower() == "desc"))
    return out


def sort_key(m, field):
    if field in Filter.TIMES:
        return message_time(m, field)
    if field in Filter.BOOLS:
        return message_bool(m, field)
    return message_string(m, field).lower()


def parse_search(text):
    """$search's value: "quoted words" (\\" and \\\\ escapes inside) or bare words."""
    text = text.strip()
    if text.startswith('"'):
        out, i = [], 1
        while i < len(text) and text[i] != '"':
            if text[i] == "\\" and i + 1 < len(text):
                i += 1
            out.append(text[i])
            i += 1
        if i >= len(text) or text[i + 1:].strip():
            raise bad_request(f"Syntax error: the $search value {text} is not a closed "
                              "quoted string.")
        text = "".join(out)
    found = words(text)
    if not found:
        raise bad_request("The $search value is empty.")
    return found


def page_size(text, name="$top"):
    if text is None or text == "":
        return DEFAULT_PAGE
    if not re.fullmatch(r"\d+", text) or int(text) < 1:
        raise bad_request(f"Invalid value '{text}' for {name}: a whole number from 1.")
    return min(int(text), MOST_PAGE)


def prefer(request):
    """(odata.maxpagesize or None, outlook.body-content-type or None) from Prefer headers."""
    size, body_type = None, None
    for item in (request.headers.get("prefer") or "").split(","):
        key, _, value = item.strip().partition("=")
        key, value = key.strip().lower(), value.strip().strip('"').lower()
        if key == "odata.maxpagesize" and re.fullmatch(r"\d+", value) and int(value) > 0:
            size = int(value)
        elif key == "outlook.body-content-type" and value in ("text", "html"):
            body_type = value
    return size, body_type


def select_fields(request, allowed, type_name):
    text = request.arg("$select")
    if text is None or text.strip() == "":
        return None
    chosen = set()
    for name in text.split(","):
        name = name.strip()
        match = [f for f in allowed if f.lower() == name.lower()]
        if not match:
            raise bad_request(f"Could not find a property named '{name}' on type "
                              f"'microsoft.graph.{type_name}'.", "RequestBroker--ParseUri")
        chosen.add(match[0])
    return chosen


class GraphService(Service):
    name = "graph"
    root = ROOT

    def reset(self):
        self.load({})

    # ---- control ----

    def load(self, mailbox):
        if not isinstance(mailbox, dict):
            raise ControlError("a Graph mailbox is a JSON object")
        self.email_address = mailbox.get("emailAddress", "me@example.com")
        self.delta_page_size = mailbox.get("deltaPageSize")
        self.seq = 0
        self.version = 0
        self.folders = {}  # id -> {"id", "displayName", "parent", "wellKnown"}
        self.root_id = graph_id("AAMkAD", "folder:" + ROOT_FOLDER)
        self.folders[self.root_id] = {"id": self.root_id, "displayName": "Top of Information Store",
                                      "parent": None, "wellKnown": ROOT_FOLDER}
        for name, display in WELL_KNOWN:
            fid = graph_id("AAMkAD", "folder:" + name)
            self.folders[fid] = {"id": fid, "displayName": display, "parent": self.root_id,
                                 "wellKnown": name}
        for given in mailbox.get("folders") or []:
            if not isinstance(given, dict) or not isinstance(given.get("id"), str) or \
                    not isinstance(given.get("displayName"), str):
                raise ControlError("a folder has an id and a displayName")
            if given["id"] in self.folders:
                raise ControlError(f"folder id {given['id']!r} is taken")
            self.folders[given["id"]] = {"id": given["id"], "displayName": given["displayName"],
                                         "parent": given.get("parent"), "wellKnown": None}
        for folder in self.folders.values():
            if folder["wellKnown"] is None:
                parent = self.folder_by_name(folder["parent"]) if folder["parent"] else None
                if folder["parent"] and parent is None:
                    raise ControlError(f"folder {folder['id']}: no parent {folder['parent']!r}")
                folder["parent"] = parent["id"] if parent else self.root_id
        self.messages = {}
        self.sent = []
        self.sync = {}  # delta and skip tokens -> the state they stand for
        for given in mailbox.get("messages") or []:
            self.add_loaded(given)
        return {}

    def add_loaded(self, given):
        if not isinstance(given, dict):
            raise ControlError("a message is a JSON object")
        mid = given.get("id") or self.new_id()
        if not isinstance(mid, str) or mid in self.messages:
            raise ControlError(f"message id {mid!r} is taken or not a string")
        folder = self.folder_by_name(given.get("folder", "inbox"))
        if folder is None:
            raise ControlError(f"message {mid}: no folder {given.get('folder')!r}")
        msg = Message(mid, folder["id"], self.next_seq())
        try:
            if given.get("from") is not None:
                msg.sender = recipient(given["from"], "from")
            for key, attr in (("to", "to"), ("cc", "cc"), ("bcc", "bcc"),
                              ("replyTo", "reply_to")):
                setattr(msg, attr, [recipient(r, key) for r in given.get(key) or []])
            msg.subject = str(given.get("subject", ""))
            msg.received = parse_time(given["receivedDateTime"], "receivedDateTime") \
                if given.get("receivedDateTime") else now()
            msg.sent = parse_time(given["sentDateTime"], "sentDateTime") \
                if given.get("sentDateTime") else msg.received
            msg.created = msg.modified = msg.received
            body = given.get("body") or {"contentType": "text", "content": ""}
            if not isinstance(body, dict) or body.get("contentType", "text").lower() not in \
                    ("text", "html") or not isinstance(body.get("content", ""), str):
                raise ValueError("body is {\"contentType\": \"text\"|\"html\", \"content\"}")
            msg.body = {"contentType": body.get("contentType", "text").lower(),
                        "content": body.get("content", "")}
            msg.preview = given.get("bodyPreview")
            if given.get("mime") is not None:
                msg.mime = str(given["mime"]).encode("utf-8")
            elif given.get("mimeBase64") is not None:
                msg.mime = base64.b64decode(given["mimeBase64"])
            msg.categories = list(given.get("categories") or [])
            attachments = given.get("attachments") or []
            for i, a in enumerate(attachments):
                msg.attachments.append(self.loaded_attachment(mid, i, a))
        except ValueError as e:
            raise ControlError(f"message {mid}: {e}")
        msg.is_read = bool(given.get("isRead", False))
        msg.is_draft = bool(given.get("isDraft", folder.get("wellKnown") == "drafts"))
        msg.conversation_id = given.get("conversationId") or graph_id("AAQkAD", "conv:" + mid)
        msg.internet_id = given.get("internetMessageId") or \
            f"<{hashlib.sha256(mid.encode()).hexdigest()[:16]}@fake.example.com>"
        self.messages[mid] = msg
        return msg

    def loaded_attachment(self, mid, index, given):
        if not isinstance(given, dict) or not isinstance(given.get("name"), str):
            raise ValueError("an attachment has a name")
        size = given.get("size")
        if given.get("contentBytes") is not None:
            try:
                data = base64.b64decode(given["contentBytes"], validate=True)
            except (binascii.Error, ValueError, TypeError):
                raise ValueError("contentBytes is not base64")
        else:
            filler = (given["name"] + "\n").encode("utf-8")
            data = (filler * ((int(size or 0) // len(filler)) + 1))[:int(size or 0)]
        return Attachment(graph_id("AAMkADAtt", f"att:{mid}:{index}", 28),
                          given["name"], given.get("contentType", "application/octet-stream"),
                          data, bool(given.get("isInline", False)),
                          int(size) if size is not None else None,
                          given.get("@odata.type") == "#microsoft.graph.itemAttachment")

    def deliver(self, message):
        msg = self.add_loaded(message)
        return {"id": msg.id}

    def expire(self):
        self.sync = {}
        return {}

    def state(self):
        return {"emailAddress": self.email_address,
                "folders": [{"id": f["id"], "displayName": f["displayName"],
                             "parent": f["parent"]} for f in self.folders.values()
                            if f["wellKnown"] is None],
                "messages": [m.dump(self.folder_name(m.folder)) for m in
                             sorted(self.messages.values(), key=lambda m: m.seq)],
                "sent": list(self.sent)}

    # ---- helpers ----

    def error(self, status, message=None):
        headers = [("Retry-After", "1")] if status == 429 else []
        return Response.json(status, error_body(status, message), headers=headers)

    def next_seq(self):
        self.seq += 1
        return self.seq

    def new_id(self):
        while True:
            mid = graph_id("AAMkAD", f"message:{self.seq + 1}:{len(self.messages)}")
            self.seq += 1
            if mid not in self.messages:
                return mid

    def bump(self, msg):
        self.version += 1
        msg.version = self.version
        msg.modified = now()

    def folder_name(self, fid):
        folder = self.folders[fid]
        return folder["wellKnown"] or fid

    def folder_by_name(self, value):
        if not isinstance(value, str):
            return None
        low = value.lower()
        for folder in self.folders.values():
            if folder["wellKnown"] == low:
                return folder
        return self.folders.get(value)

    def folder(self, value):
        folder = self.folder_by_name(value)
        if folder is not None:
            return folder
        if not ID_CHARS.fullmatch(value):
            raise ApiError(400, "Id is malformed.", "ErrorInvalidIdMalformed")
        raise ApiError(404)

    def message(self, value):
        if not ID_CHARS.fullmatch(value):
            raise ApiError(400, "Id is malformed.", "ErrorInvalidIdMalformed")
        msg = self.messages.get(value)
        if msg is None:
            raise ApiError(404)
        return msg

    def body(self, request, required=True):
        if request.body and request.json is None:
            raise bad_request("Unable to read JSON request payload. Please ensure Content-Type "
                              "header is set and payload is of valid JSON format.")
        if request.json is None:
            if required:
                raise bad_request("Empty Payload. JSON content expected.")
            return {}
        if not isinstance(request.json, dict):
            raise bad_request("The request payload is not a JSON object.")
        return request.json

    def link(self, path, params):
        """An absolute link under the root: the path as given, the query re-encoded."""
        query = "&".join(quote(k, safe="") + "=" + quote(v, safe="") for k, v in params)
        return f"{self.origin}{path}" + (f"?{query}" if query else "")

    def context(self, what):
        return f"{self.origin}{ROOT}/$metadata#users('{quote(self.email_address)}')/{what}"

    def page(self, request, items, render, context):
        """One page of a list by $top and $skip, with a nextLink to the rest."""
        size = page_size(request.arg("$top"))
        skip_text = request.arg("$skip") or "0"
        if not re.fullmatch(r"\d+", skip_text):
            raise bad_request(f"Invalid value '{skip_text}' for $skip.")
        skip = int(skip_text)
        out = {"@odata.context": context, "value": [render(x) for x in items[skip:skip + size]]}
        if skip + size < len(items):
            params = [(k, v) for k, v in request.query if k != "$skip"]
            params.append(("$skip", str(skip + size)))
            out["@odata.nextLink"] = self.link(request.path, params)
        return out

    # ---- routes ----

    def handle(self, request):
        if not (request.path == ROOT or request.path.startswith(ROOT + "/")):
            return self.error(404)
        auth = request.headers.get("authorization")
        if auth != f"Bearer {self.token}":
            message = "Access token is empty." if not auth else \
                "Access token validation failure. Invalid audience."
            return Response.json(401, error_body(401, message), headers=[(
                "WWW-Authenticate", 'Bearer realm="", authorization_uri='
                '"https://login.microsoftonline.com/common/oauth2/authorize", '
                'client_id="00000003-0000-0000-c000-000000000000"')])
        segs = [unquote(s) for s in request.path[len(ROOT):].strip("/").split("/")]
        try:
            if not segs or segs[0].lower() != "me":
                raise bad_request(f"Resource not found for the segment '{segs[0] if segs else ''}'.")
            value, status, headers = self.route(request.method, segs[1:], request)
        except ApiError as e:
            headers = list(e.headers)
            if e.status == 429 and not headers:
                headers = [("Retry-After", "1")]
            return Response.json(e.status, error_body(e.status, e.message, e.code),
                                 headers=headers)
        if status in (202, 204):
            return Response(status, b"", None, headers)
        if isinstance(value, Raw):
            return Response(status, value.data, value.content_type, headers)
        return Response.json(status, value, headers=headers)

    def route(self, method, segs, request):
        low = [s.lower() for s in segs]
        n = len(segs)
        if n == 0:
            if method != "GET":
                raise ApiError(405)
            return self.me(), 200, []
        if low[0] == "sendmail" and n == 1:
            self.need(method, "POST")
            self.send_mail(self.body(request))
            return None, 202, []
        if low[0] == "mailfolders":
            return self.folder_route(method, segs, low, request)
        if low[0] == "messages":
            return self.message_route(method, segs[1:], low[1:], request, None)
        raise bad_request(f"Resource not found for the segment '{segs[0]}'.")

    def need(self, method, *allowed):
        if method not in allowed:
            raise ApiError(405, f"The HTTP method '{method}' is not allowed for this resource.")

    def folder_route(self, method, segs, low, request):
        n = len(segs)
        if n == 1:
            self.need(method, "GET", "POST")
            if method == "POST":
                return self.create_folder(self.root_id, self.body(request)), 201, []
            return self.list_folders(self.root_id, request), 200, []
        folder = self.folder(segs[1])
        if n == 2:
            self.need(method, "GET")
            return self.folder_resource(folder, select_fields(request, FOLDER_FIELDS,
                                                              "mailFolder")), 200, []
        if low[2] == "childfolders" and n == 3:
            self.need(method, "GET", "POST")
            if method == "POST":
                return self.create_folder(folder["id"], self.body(request)), 201, []
            return self.list_folders(folder["id"], request), 200, []
        if low[2] == "messages":
            if n == 4 and low[3] == "delta":
                self.need(method, "GET")
                return self.delta(folder, request)
            return self.message_route(method, segs[3:], low[3:], request, folder)
        raise bad_request(f"Resource not found for the segment '{segs[2]}'.")

    def message_route(self, method, segs, low, request, folder):
        n = len(segs)
        if n == 0:
            self.need(method, "GET", "POST")
            if method == "POST":
                target = folder or self.folder_by_name("drafts")
                msg = self.create_message(self.body(request), target, draft=True)
                return self.render(msg, request), 201, []
            return self.list_messages(request, folder), 200, []
        msg = self.message(segs[0])
        if folder is not None and msg.folder != folder["id"]:
            raise ApiError(404)
        if n == 1:
            self.need(method, "GET", "PATCH")
            if method == "PATCH":
                self.update(msg, self.body(request))
            return self.render(msg, request), 200, []
        action = low[1]
        if action == "$value" and n == 2:
            self.need(method, "GET")
            return Raw(msg.mime_bytes(), "text/plain"), 200, []
        if action == "attachments":
            self.need(method, "GET")
            select = select_fields(request, ATTACHMENT_FIELDS, "attachment")
            if n == 2:
                context = self.context(f"messages('{msg.id}')/attachments")
                return self.page(request, msg.attachments, lambda a: a.resource(select),
                                 context), 200, []
            if n == 4 and low[3] == "$value":
                for a in msg.attachments:
                    if a.id == segs[2]:
                        return Raw(a.data, a.content_type), 200, []
                raise ApiError(404)
            if n == 3:
                for a in msg.attachments:
                    if a.id == segs[2]:
                        return a.resource(select), 200, []
                if not ID_CHARS.fullmatch(segs[2]):
                    raise ApiError(400, "Id is malformed.", "ErrorInvalidIdMalformed")
                raise ApiError(404)
        if n == 2:
            self.need(method, "POST")
            if action in ("move", "copy"):
                body = self.body(request)
                dest = body.get("destinationId")
                if not isinstance(dest, str) or not dest:
                    raise bad_request("destinationId is required.", "ErrorInvalidRequest")
                moved = self.move(msg, self.folder(dest), keep=action == "copy")
                return self.render(moved, request), 201, []
            if action in ("createreply", "createreplyall", "createforward"):
                draft = self.create_response(msg, action, self.body(request, required=False))
                return self.render(draft, request), 201, []
            if action == "send":
                self.send_draft(msg)
                return None, 202, []
        raise bad_request(f"Resource not found for the segment '{segs[1]}'.")

    # ---- folders ----

    def folder_resource(self, folder, select=None):
        inside = [m for m in self.messages.values() if m.folder == folder["id"]]
        full = {"id": folder["id"], "displayName": folder["displayName"],
                "parentFolderId": folder["parent"],
                "childFolderCount": sum(1 for f in self.folders.values()
                                        if f["parent"] == folder["id"]),
                "unreadItemCount": sum(1 for m in inside if not m.is_read),
                "totalItemCount": len(inside), "isHidden": False}
        return {k: v for k, v in full.items() if select is None or k in select or k == "id"}

    def list_folders(self, parent_id, request):
        select = select_fields(request, FOLDER_FIELDS, "mailFolder")
        children = [f for f in self.folders.values() if f["parent"] == parent_id]
        return self.page(request, children, lambda f: self.folder_resource(f, select),
                         self.context("mailFolders"))

    def create_folder(self, parent_id, body):
        name = body.get("displayName")
        if not isinstance(name, str) or not name.strip():
            raise bad_request("The displayName is required.", "ErrorInvalidRequest")
        for f in self.folders.values():
            if f["parent"] == parent_id and f["displayName"].lower() == name.lower():
                raise ApiError(409, "A folder with this name already exists.",
                               "ErrorFolderExists")
        fid = graph_id("AAMkAD", f"folder:new:{len(self.folders)}:{name}")
        self.folders[fid] = {"id": fid, "displayName": name, "parent": parent_id,
                             "wellKnown": None}
        return self.folder_resource(self.folders[fid])

    # ---- messages ----

    def render(self, msg, request):
        _, body_type = prefer(request)
        return msg.resource(select_fields(request, ["id"] + MESSAGE_FIELDS, "message"),
                            body_type)

    def list_messages(self, request, folder):
        select = select_fields(request, ["id"] + MESSAGE_FIELDS, "message")
        _, body_type = prefer(request)
        found = [m for m in self.messages.values()
                 if folder is None or m.folder == folder["id"]]
        text_filter = request.arg("$filter")
        text_order = request.arg("$orderby")
        text_search = request.arg("$search")
        if text_search is not None:
            if text_filter is not None or text_order is not None:
                raise bad_request("The query parameter '$search' cannot be combined with "
                                  "'$filter' or '$orderby' on messages.", "ErrorInvalidUrlQuery")
            wanted = parse_search(text_search)
            found = [m for m in found if self.search_matches(m, wanted)]
            found.sort(key=lambda m: (m.sent, m.seq), reverse=True)
        else:
            found.sort(key=lambda m: (m.received, m.seq), reverse=True)
            if text_filter is not None:
                flt = Filter(text_filter)
                found = [m for m in found if flt.test(m)]
            if text_order is not None:
                order = parse_orderby(text_order)
                if text_filter is not None:
                    fields = flt.fields
                    if [f for f, _ in order] != fields[:len(order)]:
                        raise bad_request("The restriction or sort order is too complex for "
                                          "this operation.", "InefficientFilter")
                for field, desc in reversed(order):
                    found.sort(key=lambda m: sort_key(m, field), reverse=desc)
        context = self.context("messages")
        return self.page(request, found, lambda m: m.resource(select, body_type), context)

    def search_matches(self, msg, wanted):
        people = [msg.sender] if msg.sender else []
        people += msg.to + msg.cc
        haystack = set(words(msg.subject) + words(msg.text()) +
                       words(" ".join(p["name"] + " " + p["address"] for p in people)))
        return all(w in haystack for w in wanted)

    def apply(self, msg, body, creating):
        """Sets a message's writable properties from a Graph message object."""
        for key in body:
            if key.startswith("@odata."):
                continue
            if key not in WRITABLE:
                raise bad_request(f"The property '{key}' does not exist on type "
                                  "'Microsoft.OutlookServices.Message'. Make sure to only use "
                                  "property names that are defined by the type.")
            if not creating and not msg.is_draft and key in DRAFT_ONLY:
                raise bad_request("Update operation is not supported for some property on a "
                                  "message that has already been sent.",
                                  "ErrorInvalidPropertyUpdateSentMessage")
        try:
            if "subject" in body:
                msg.subject = str(body["subject"] or "")
            if "body" in body:
                b = body["body"]
                if not isinstance(b, dict) or str(b.get("contentType", "text")).lower() not in \
                        ("text", "html"):
                    raise ValueError("body is {contentType: text|html, content}")
                msg.body = {"contentType": str(b.get("contentType", "text")).lower(),
                            "content": str(b.get("content") or "")}
                msg.preview = None
            for key, attr in (("toRecipients", "to"), ("ccRecipients", "cc"),
                              ("bccRecipients", "bcc"), ("replyTo", "reply_to")):
                if key in body:
                    if not isinstance(body[key], list):
                        raise ValueError(f"{key} is a list")
                    people = [recipient(r, key) for r in body[key]]
                    for p in people:
                        if not p["address"]:
                            raise ApiError(400, "At least one recipient is not valid.",
                                           "ErrorInvalidRecipients")
                    setattr(msg, attr, people)
            for key in ("from", "sender"):
                if key in body:
                    msg.sender = recipient(body[key], key) if body[key] else None
            if "categories" in body:
                if not isinstance(body["categories"], list) or \
                        not all(isinstance(c, str) for c in body["categories"]):
                    raise ValueError("categories is a list of strings")
                msg.categories = list(body["categories"])
            if "isRead" in body:
                if not isinstance(body["isRead"], bool):
                    raise ValueError("isRead is true or false")
                msg.is_read = body["isRead"]
            if "importance" in body:
                if str(body["importance"]).lower() not in ("low", "normal", "high"):
                    raise ValueError("importance is low, normal or high")
                msg.importance = str(body["importance"]).lower()
            if "flag" in body:
                if not isinstance(body["flag"], dict):
                    raise ValueError("flag is an object")
                msg.flag = dict(body["flag"])
            if "inferenceClassification" in body:
                msg.inference = str(body["inferenceClassification"])
            if "internetMessageId" in body:
                msg.internet_id = str(body["internetMessageId"])
            if "attachments" in body:
                if not isinstance(body["attachments"], list):
                    raise ValueError("attachments is a list")
                for a in body["attachments"]:
                    msg.attachments.append(self.new_attachment(msg, a))
        except ValueError as e:
            raise bad_request(f"Invalid request: {e}.", "ErrorInvalidRequest")

    def new_attachment(self, msg, given):
        if not isinstance(given, dict) or not isinstance(given.get("name"), str):
            raise ValueError("an attachment has a name")
        kind = given.get("@odata.type", "#microsoft.graph.fileAttachment")
        if kind != "#microsoft.graph.fileAttachment":
            raise ValueError(f"the fake takes file attachments only, not {kind}")
        try:
            data = base64.b64decode(given.get("contentBytes") or "", validate=True)
        except (binascii.Error, ValueError, TypeError):
            raise ValueError("contentBytes is not base64")
        return Attachment(graph_id("AAMkADAtt", f"att:{msg.id}:{len(msg.attachments)}", 28),
                          given["name"], given.get("contentType") or "application/octet-stream",
                          data, bool(given.get("isInline", False)))

    def create_message(self, body, folder, draft):
        msg = Message(self.new_id(), folder["id"], self.next_seq())
        msg.is_draft = draft
        msg.is_read = True
        msg.sender = {"name": self.email_address, "address": self.email_address}
        self.apply(msg, body, creating=True)
        if not body.get("conversationId"):
            msg.conversation_id = graph_id("AAQkAD", "conv:" + msg.id)
        self.messages[msg.id] = msg
        self.bump(msg)
        return msg

    def update(self, msg, body):
        self.apply(msg, body, creating=False)
        msg.mime = None  # made again from the changed fields
        self.bump(msg)

    def clone(self, msg, folder):
        """A copy of msg with a new id in folder, as Graph makes on move and copy."""
        copy = Message(self.new_id(), folder["id"], self.next_seq())
        for attr in ("conversation_id", "sender", "subject", "received", "sent", "created",
                     "is_read", "is_draft", "body", "preview", "internet_id", "importance",
                     "inference", "receipts", "mime"):
            setattr(copy, attr, getattr(msg, attr))
        copy.to, copy.cc, copy.bcc = list(msg.to), list(msg.cc), list(msg.bcc)
        copy.reply_to, copy.categories = list(msg.reply_to), list(msg.categories)
        copy.flag = dict(msg.flag)
        copy.attachments = [Attachment(graph_id("AAMkADAtt", f"att:{copy.id}:{i}", 28), a.name,
                                       a.content_type, a.data, a.is_inline, a.size, a.item)
                            for i, a in enumerate(msg.attachments)]
        self.messages[copy.id] = copy
        self.bump(copy)
        return copy

    def move(self, msg, folder, keep):
        moved = self.clone(msg, folder)
        if not keep:
            del self.messages[msg.id]
        return moved

    def create_response(self, original, action, body):
        comment = body.get("comment", "")
        if not isinstance(comment, str):
            raise bad_request("comment is a string.", "ErrorInvalidRequest")
        given = body.get("message") or {}
        if not isinstance(given, dict):
            raise bad_request("message is an object.", "ErrorInvalidRequest")
        drafts = self.folder_by_name("drafts")
        draft = Message(self.new_id(), drafts["id"], self.next_seq())
        draft.is_draft = True
        draft.is_read = True
        draft.sender = {"name": self.email_address, "address": self.email_address}
        draft.conversation_id = original.conversation_id
        me = self.email_address.lower()
        if action == "createforward":
            draft.subject = "FW: " + original.subject
            draft.attachments = [Attachment(graph_id("AAMkADAtt", f"att:{draft.id}:{i}", 28),
                                            a.name, a.content_type, a.data, a.is_inline, a.size,
                                            a.item)
                                 for i, a in enumerate(original.attachments)]
        else:
            draft.subject = "RE: " + original.subject
            first = original.reply_to or ([original.sender] if original.sender else [])
            to = [dict(r) for r in first]
            cc = []
            if action == "createreplyall":
                seen = {r["address"].lower() for r in to}
                for r in original.to:
                    if r["address"].lower() not in seen and r["address"].lower() != me:
                        to.append(dict(r))
                        seen.add(r["address"].lower())
                cc = [dict(r) for r in original.cc
                      if r["address"].lower() != me and r["address"].lower() not in seen]
            draft.to, draft.cc = to, cc
        draft.body = {"contentType": "html", "content": self.quoted(original, comment)}
        self.apply(draft, given, creating=True)
        self.messages[draft.id] = draft
        self.bump(draft)
        return draft

    def quoted(self, original, comment):
        def names(people):
            return "; ".join(html.escape(p["name"] or p["address"]) for p in people)
        if original.body["contentType"] == "html":
            inner = re.sub(r"(?is)^.*<body[^>]*>|</body>.*$", "", original.body["content"])
        else:
            inner = html.escape(original.body["content"]).replace("\n", "<br>")
        sender = names([original.sender]) if original.sender else ""
        return ("<html><body>" + (f"<div>{html.escape(comment)}</div>" if comment else "") +
                '<hr><div id="divRplyFwdMsg"><b>From:</b> ' + sender +
                "<br><b>Sent:</b> " + show_time(original.sent) +
                "<br><b>To:</b> " + names(original.to) +
                "<br><b>Subject:</b> " + html.escape(original.subject) + "</div>" +
                "<div>" + inner + "</div></body></html>")

    def check_recipients(self, msg):
        if not (msg.to or msg.cc or msg.bcc):
            raise ApiError(400, "At least one recipient is not valid., A message can't be sent "
                                "because it contains no recipients.", "ErrorInvalidRecipients")

    def send_draft(self, msg):
        if not msg.is_draft:
            raise ApiError(400, "Only a draft can be sent.", "ErrorInvalidOperation")
        self.check_recipients(msg)
        sent = self.move(msg, self.folder_by_name("sentitems"), keep=False)
        self.finish_sent(sent)
        self.sent.append(sent.dump("sentitems"))

    def finish_sent(self, msg):
        msg.is_draft = False
        msg.is_read = True
        msg.sender = {"name": self.email_address, "address": self.email_address}
        msg.sent = msg.received = now()
        if not msg.internet_id:
            msg.internet_id = f"<{hashlib.sha256(msg.id.encode()).hexdigest()[:16]}@fake.example.com>"
        self.bump(msg)

    def send_mail(self, body):
        given = body.get("message")
        if not isinstance(given, dict):
            raise bad_request("The message is required.", "ErrorInvalidRequest")
        save = body.get("saveToSentItems", True)
        if not isinstance(save, bool):
            raise bad_request("saveToSentItems is true or false.", "ErrorInvalidRequest")
        msg = Message(self.new_id(), self.folder_by_name("sentitems")["id"], self.next_seq())
        self.apply(msg, given, creating=True)
        self.check_recipients(msg)
        msg.conversation_id = graph_id("AAQkAD", "conv:" + msg.id)
        self.finish_sent(msg)
        if save:
            self.messages[msg.id] = msg
            self.sent.append(msg.dump("sentitems"))
        else:
            dumped = msg.dump("sentitems")
            dumped["id"] = None
            self.sent.append(dumped)

    def me(self):
        return {"@odata.context": f"{self.origin}{ROOT}/$metadata#users/$entity",
                "id": graph_id("", "user:" + self.email_address, 12),
                "displayName": self.email_address.split("@")[0],
                "mail": self.email_address, "userPrincipalName": self.email_address}

    # ---- delta ----

    def delta(self, folder, request):
        size, body_type = prefer(request)
        headers = []
        if self.delta_page_size:
            size = self.delta_page_size
        elif size is not None:
            headers.append(("Preference-Applied", f"odata.maxpagesize={size}"))
        skip_token = request.arg("$skiptoken")
        delta_token = request.arg("$deltatoken")
        if skip_token is not None or delta_token is not None:
            token = skip_token if skip_token is not None else delta_token
            state = self.sync.get(token)
            if state is None or state["folder"] != folder["id"] or \
                    state["kind"] != ("page" if skip_token is not None else "delta"):
                raise ApiError(410, "The sync state was not found or has expired. Start a "
                                    "new synchronization round.", "SyncStateNotFound")
            if state["kind"] == "page":
                return self.delta_page(folder, state, state["pos"], size or state["size"],
                                       request), 200, headers
            return self.delta_round(folder, state["params"], state["snapshot"], size, body_type,
                                    request), 200, headers
        params = self.delta_params(request, body_type)
        if size is None and request.arg("$top") is not None:
            size = page_size(request.arg("$top"))
        return self.delta_round(folder, params, None, size, body_type, request), 200, headers

    def delta_params(self, request, body_type):
        for key, _ in request.query:
            if key in ("$search", "$skip", "$expand", "$count"):
                raise bad_request(f"The query parameter '{key}' is not supported with delta.",
                                  "ErrorInvalidUrlQuery")
        since = None
        text = request.arg("$filter")
        if text is not None:
            m = re.fullmatch(r"\s*receivedDateTime\s+(ge|gt)\s+(\S+)\s*", text, re.IGNORECASE)
            if not m or not DATETIME.fullmatch(m.group(2)):
                raise bad_request("Delta takes only $filter=receivedDateTime ge|gt <time>.",
                                  "ErrorInvalidUrlQueryFilter")
            since = (m.group(1).lower(), parse_time(m.group(2), "receivedDateTime"))
        order = request.arg("$orderby")
        if order is not None and order.strip().lower() != "receiveddatetime desc":
            raise bad_request("Delta takes only $orderby=receivedDateTime desc.",
                              "ErrorInvalidUrlQuery")
        change = request.arg("changeType")
        if change is not None and change not in ("created", "updated", "deleted"):
            raise bad_request(f"Invalid changeType '{change}'.", "ErrorInvalidUrlQuery")
        return {"since": since, "select": select_fields(request, ["id"] + MESSAGE_FIELDS,
                                                        "message"),
                "change": change, "bodyType": body_type}

    def delta_round(self, folder, params, snapshot, size, body_type, request):
        since = params["since"]
        inside = sorted((m for m in self.messages.values() if m.folder == folder["id"] and
                         (since is None or compare(since[0], m.received, since[1]))),
                        key=lambda m: (m.received, m.seq), reverse=True)
        now_snapshot = {m.id: m.version for m in inside}
        change = params["change"]
        body_type = body_type or params["bodyType"]
        entries = []
        for m in inside:
            if snapshot is None or m.id not in snapshot:
                kind = "created"
            elif snapshot[m.id] != m.version:
                kind = "updated"
            else:
                continue
            if change is None or change == kind:
                entries.append(m.resource(params["select"], body_type))
        if snapshot is not None and change in (None, "deleted"):
            for mid in snapshot:
                if mid not in now_snapshot:
                    entries.append({"@odata.type": "#microsoft.graph.message", "id": mid,
                                    "@removed": {"reason": "deleted"}})
        state = {"kind": "page", "folder": folder["id"], "entries": entries, "pos": 0,
                 "size": size or DEFAULT_PAGE, "snapshot": now_snapshot, "params": params,
                 "path": request.path}
        return self.delta_page(folder, state, 0, size or DEFAULT_PAGE, request)

    def delta_page(self, folder, state, pos, size, request):
        entries = state["entries"]
        out = {"@odata.context": self.context(f"mailFolders('{folder['id']}')/messages/$delta"),
               "value": entries[pos:pos + size]}
        base = state["path"]
        if pos + size < len(entries):
            token = self.new_token("page")
            self.sync[token] = dict(state, pos=pos + size, size=size)
            out["@odata.nextLink"] = f"{self.origin}{base}?$skiptoken={token}"
        else:
            token = self.new_token("delta")
            self.sync[token] = {"kind": "delta", "folder": folder["id"],
                                "snapshot": state["snapshot"], "params": state["params"],
                                "path": base}
            out["@odata.deltaLink"] = f"{self.origin}{base}?$deltatoken={token}"
        return out

    def new_token(self, kind):
        self.token_seq = getattr(self, "token_seq", 0) + 1
        return graph_id("", f"{kind}:{self.token_seq}", 30).replace("=", "")
