#!/usr/bin/env python3
"""Writes the benchmark mailbox straight into a user's maildir on the private Dovecot.

    load_mailbox.py ENV_FILE USER [COUNT] [BIG_MB]

ENV_FILE is the env file that tests/servers/servers.sh writes. The user's INBOX gets COUNT
(default 200) varied small messages, written in order so that the server numbers them in that
order: plain text (7bit, quoted-printable, base64, ISO-8859-1), HTML only,
multipart/alternative (text and HTML), and multipart/mixed holding an alternative and an
attachment, with encoded-word subjects and sender names now and then. A folder "Big" gets one
message of about BIG_MB (default 6) megabytes: a text part of that size. Prints the big
message's id as the program names it ("<uid>@Big"; the folder is new, so its uid is 1).
Standard library only.
"""
import base64
import os
import quopri
import sys
import time
from email.header import Header
from email.utils import formatdate

WORDS = (
    "meeting project budget report quarter review draft schedule invoice customer release "
    "deadline update roadmap design feedback lunch travel contract server backup migration "
    "question answer summary agenda notes follow-up approval estimate office holiday team"
).split()
NAMES = ["Ann Lee", "Bob Stone", "Chloé Martin", "Dmitri Ivanov", "Eve Adams", "Fatima Khan",
         "Günter Weiß", "Hiro Tanaka", "Isabel Cruz", "Jonas Berg"]


def env_file(path):
    kv = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                kv[k] = v
    return kv


def words(i, n):
    return " ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(n))


def header_text(text):
    try:
        text.encode("ascii")
        return text
    except UnicodeEncodeError:
        return Header(text, "utf-8").encode()


def address(i):
    name = NAMES[i % len(NAMES)]
    local = name.split()[0].lower().encode("ascii", "ignore").decode() or "x"
    return f"{header_text(name)} <{local}{i % 13}@example.org>"


def wrap(text, width=72):
    out, line = [], ""
    for w in text.split(" "):
        if line and len(line) + 1 + len(w) > width:
            out.append(line)
            line = w
        else:
            line = f"{line} {w}" if line else w
    if line:
        out.append(line)
    return "\r\n".join(out)


def body_text(i):
    paras = 1 + i % 4
    return "\r\n\r\n".join(
        wrap(f"Hello {NAMES[(i + p) % len(NAMES)].split()[0]}, paragraph {p + 1} of message {i}: "
             + words(i + p, 12 + (i * 5 + p) % 40) + ".")
        for p in range(paras)) + "\r\n"


def body_html(i):
    paras = "".join(f"<p>{w}</p>" for w in body_text(i).split("\r\n\r\n"))
    return ("<!DOCTYPE html><html><head><style>p{margin:0}</style></head><body>"
            f"<div dir=\"ltr\">{paras}<p>Kind regards,<br>{NAMES[i % len(NAMES)]}</p></div>"
            "</body></html>\r\n")


def qp(text, charset="utf-8"):
    return quopri.encodestring(text.encode(charset)).decode("ascii").replace("\n", "\r\n") \
        .replace("\r\r\n", "\r\n")


def b64(data):
    s = base64.b64encode(data).decode("ascii")
    return "\r\n".join(s[k:k + 76] for k in range(0, len(s), 76)) + "\r\n"


def leaf(ctype, body, encoding, charset="utf-8"):
    head = f"Content-Type: {ctype}; charset={charset}\r\nContent-Transfer-Encoding: {encoding}\r\n"
    if encoding == "quoted-printable":
        data = qp(body, charset)
    elif encoding == "base64":
        data = b64(body.encode(charset))
    else:
        data = body
    return head, data


def multipart(kind, boundary, parts):
    head = f"Content-Type: multipart/{kind}; boundary=\"{boundary}\"\r\n"
    data = ""
    for h, d in parts:
        data += f"--{boundary}\r\n{h}\r\n{d}"
        if not d.endswith("\r\n"):
            data += "\r\n"
    data += f"--{boundary}--\r\n"
    return head, data


def small_message(i, when):
    subject = f"{words(i, 2 + i % 4).capitalize()} #{i}"
    if i % 9 == 0:
        subject = f"Réunion: {subject} – café"
    kind = i % 6
    if kind == 0:
        h, d = leaf("text/plain", body_text(i), "7bit")
    elif kind == 1:
        h, d = leaf("text/plain", body_text(i) + "Ünïcödé sign-off — thanks.\r\n", "quoted-printable")
    elif kind == 2:
        alt = [leaf("text/plain", body_text(i), "quoted-printable"),
               leaf("text/html", body_html(i), "quoted-printable")]
        h, d = multipart("alternative", f"alt-{i}", alt)
    elif kind == 3:
        h, d = leaf("text/html", body_html(i), "base64")
    elif kind == 4:
        alt = multipart("alternative", f"alt-{i}",
                        [leaf("text/plain", body_text(i), "7bit"),
                         leaf("text/html", body_html(i), "quoted-printable")])
        attachment = ("Content-Type: application/pdf; name=\"report-%d.pdf\"\r\n"
                      "Content-Disposition: attachment; filename=\"report-%d.pdf\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n" % (i, i),
                      b64(bytes((k * 31 + i) % 256 for k in range(3000 + 97 * i))))
        h, d = multipart("mixed", f"mix-{i}", [alt, attachment])
    else:
        h, d = leaf("text/plain", body_text(i).replace("Hello", "Grüße"), "8bit", "iso-8859-1")
        d = d.encode("iso-8859-1", "replace").decode("latin-1")
    head = (f"From: {address(i)}\r\n"
            f"To: Box Peer <box-peer@example.com>\r\n"
            f"Subject: {header_text(subject)}\r\n"
            f"Date: {formatdate(when)}\r\n"
            f"Message-ID: <peer-{i}@example.org>\r\n"
            "MIME-Version: 1.0\r\n" + h)
    return (head + "\r\n" + d).encode("latin-1" if kind == 5 else "utf-8")


def big_message(megabytes, when):
    head = ("From: Big Sender <big@example.org>\r\nTo: box-peer@example.com\r\n"
            f"Subject: About {megabytes} megabytes of text\r\nDate: {formatdate(when)}\r\n"
            "Message-ID: <peer-big@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n")
    out = [head]
    size, i = len(head), 0
    while size < megabytes * 1000 * 1000:
        line = wrap(f"Line {i}: " + words(i, 10))
        out.append(line + "\r\n")
        size += len(line) + 2
        i += 1
    return "".join(out).encode("ascii")


def maildir(path, uid, gid, subfolder):
    for sub in ("", "/cur", "/new", "/tmp"):
        os.makedirs(path + sub, exist_ok=True)
        os.chown(path + sub, uid, gid)
    if subfolder:
        marker = path + "/maildirfolder"
        open(marker, "a").close()
        os.chown(marker, uid, gid)


def write(directory, n, data, when, uid, gid, seen):
    base = f"{int(when)}.M{n:06d}P{os.getpid()}.peerbench"
    tmp = f"{directory}/tmp/{base}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chown(tmp, uid, gid)
    os.utime(tmp, (when, when))
    os.rename(tmp, f"{directory}/cur/{base}:2,S" if seen else f"{directory}/new/{base}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    env = env_file(sys.argv[1])
    user = sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    megabytes = int(sys.argv[4]) if len(sys.argv) > 4 else 6
    uid, gid = int(env["MAIL_UID"]), int(env["MAIL_GID"])
    home = f"{env['MODERN_MAIL_ROOT']}/{user}"
    os.makedirs(home, exist_ok=True)
    os.chown(home, uid, gid)
    inbox = home + "/Maildir"
    maildir(inbox, uid, gid, False)
    start = time.time() - count * 3600
    for i in range(1, count + 1):
        when = start + i * 3600
        write(inbox, i, small_message(i, when), when, uid, gid, seen=i % 3 != 0)
    big = inbox + "/.Big"
    maildir(big, uid, gid, True)
    write(big, 1, big_message(megabytes, time.time()), time.time(), uid, gid, seen=True)
    print("1@Big")


if __name__ == "__main__":
    main()
