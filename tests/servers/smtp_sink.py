#!/usr/bin/python3
"""The relay target of the test Dovecot instances' submission service: a small SMTP server that
keeps every message it is handed, with its envelope, as files, and then delivers it over LMTP
to the instance's own mailboxes, so a message sent through submission can be read back over
IMAP.

    smtp_sink.py PIDFILE NAME:PORT:FOLDER:LMTP_PORT [...]

One listener on 127.0.0.1:PORT per instance. Each message becomes two files in FOLDER, named
by the order of arrival:

    <n>.eml   the message data exactly as received (CR LF line ends, dots unstuffed)
    <n>.env   the envelope, one SMTP line each: "MAIL FROM:<...>", "RCPT TO:<...>" per
              recipient in order, then one "LMTP <user> <reply>" line per delivery tried

The .env file appears last (written aside and renamed), so a reader that sees it sees the
whole message. Recipients at the domain "localhost", or "lmtp.test" (which passes the
program's own check that an address is a plain one), are delivered over LMTP to the user named
by their local part; the rest are only kept. Runs until SIGTERM or SIGINT.
"""

import asyncio
import itertools
import os
import signal
import smtplib
import sys
import threading
import time

from aiosmtpd.smtp import SMTP

LMTP_DOMAINS = ("localhost", "lmtp.test")


class Sink:
    def __init__(self, name, folder, lmtp_port):
        self.name = name
        self.folder = folder
        self.lmtp_port = lmtp_port
        self.counter = itertools.count(1)
        self.lock = threading.Lock()

    def deliver(self, mail_from, rcpt_tos, data):
        results = []
        for rcpt in rcpt_tos:
            local, _, domain = rcpt.rpartition("@")
            if not local or domain.lower() not in LMTP_DOMAINS:
                continue
            # One recipient per LMTP transaction: LMTP answers the data once per accepted
            # recipient (RFC 2033 §4.2), and smtplib reads only one answer.
            try:
                with smtplib.LMTP("127.0.0.1", self.lmtp_port, timeout=20) as lmtp:
                    lmtp.sendmail(mail_from, [local], data)
                results.append((local, "250 delivered"))
            except smtplib.SMTPRecipientsRefused as e:
                code, text = e.recipients[local]
                results.append((local, f"{code} {text.decode(errors='replace')}"))
            except (smtplib.SMTPException, OSError) as e:
                results.append((local, f"failed {e!r}"))
        return results

    def store(self, mail_from, rcpt_tos, data, delivered):
        with self.lock:
            n = next(self.counter)
        base = f"{time.time_ns()}-{n:06d}"
        eml = os.path.join(self.folder, base + ".eml")
        env = os.path.join(self.folder, base + ".env")
        with open(eml + ".tmp", "wb") as f:
            f.write(data)
        os.rename(eml + ".tmp", eml)
        lines = [f"MAIL FROM:<{mail_from}>"]
        lines += [f"RCPT TO:<{r}>" for r in rcpt_tos]
        lines += [f"LMTP {user} {reply}" for user, reply in delivered]
        with open(env + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(env + ".tmp", env)
        return base

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        loop = asyncio.get_running_loop()
        # Delivered before the answer, so that when the submission service's client hears
        # "250", the message is already in the mailbox.
        delivered = await loop.run_in_executor(
            None, self.deliver, envelope.mail_from, list(envelope.rcpt_tos), data)
        base = self.store(envelope.mail_from, envelope.rcpt_tos, data, delivered)
        print(f"{self.name}: stored {base} from {envelope.mail_from} to {envelope.rcpt_tos}"
              f" delivered {delivered}", file=sys.stderr, flush=True)
        return "250 Ok: stored as " + base


async def serve(pidfile, listeners):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    servers = []
    for listener in listeners:
        name, port, folder, lmtp_port = listener.split(":", 3)
        os.makedirs(folder, exist_ok=True)
        sink = Sink(name, folder, int(lmtp_port))
        servers.append(await loop.create_server(
            lambda sink=sink: SMTP(sink, hostname="sink.localhost"), "127.0.0.1", int(port)))
    # The pid file says "listening": the start script waits for it.
    with open(pidfile + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(pidfile + ".tmp", pidfile)
    print("sink listening: " + " ".join(listeners), file=sys.stderr, flush=True)
    await stop
    for s in servers:
        s.close()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    asyncio.run(serve(sys.argv[1], sys.argv[2:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
