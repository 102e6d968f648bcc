#!/usr/bin/env python3
"""A TCP proxy that adds one-way latency and counts round trips.

    delay_proxy.py --listen PORT --target HOST:PORT [--delay-ms D] [--log FILE]
                   [--pause-ms P] [--ready FILE]

Listens on 127.0.0.1:PORT and forwards every connection to HOST:PORT. Each chunk read from
either side is written to the other side D milliseconds (default 10) after it was read, so a
request and its answer take 2*D longer; chunks keep their order in each direction. The proxy
looks at nothing inside the stream, so TLS passes through untouched.

Round trips, counted per connection: a "client turn" begins when the client sends after the
server was the last to send (or when the client sends first on the connection), and at least
P ms (--pause-ms, default 0) after the last server bytes reached the proxy. Each turn is one
round trip: the client waited for the server's answer before it went on. Bytes a client sends
while it is still sending (pipelined commands, an upload in many chunks) stay within one turn.
The TLS handshake counts too (the ClientHello turn, and the turn that carries the client's
Finished, sometimes together with its first command); the TCP handshake does not, nor does a
close without data. It is approximate: a client that sends its next command while the answer
to the last one is still arriving is counted a turn it did not wait for (raise P to merge such
turns).

With --log FILE, one JSON line is appended per event: {"event": "open", "conn": N} when a
connection is accepted; {"event": "close", "conn": N, "round_trips": R, "up_bytes": ...,
"down_bytes": ..., "up_chunks": ..., "down_chunks": ..., "seconds": ...} when both directions
are done; {"event": "totals", ...} when the proxy stops (SIGTERM or SIGINT). Without --log the
close and totals lines go to stderr. SIGUSR1 prints the totals so far to stderr. --ready FILE
gets the listening port once the proxy listens. Standard library only.
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import time

CHUNK = 64 * 1024


class Connection:
    def __init__(self, number):
        self.number = number
        self.started = time.monotonic()
        self.last_sender = None        # "client" or "server": who sent the last bytes seen
        self.last_server_at = 0.0
        self.round_trips = 0
        self.bytes = {"client": 0, "server": 0}
        self.chunks = {"client": 0, "server": 0}

    def saw(self, sender, size, pause):
        now = time.monotonic()
        if sender == "client":
            if self.last_sender != "client" and (
                    self.last_sender is None or now - self.last_server_at >= pause):
                self.round_trips += 1
        else:
            self.last_server_at = now
        self.last_sender = sender
        self.bytes[sender] += size
        self.chunks[sender] += 1

    def summary(self):
        return {"event": "close", "conn": self.number, "round_trips": self.round_trips,
                "up_bytes": self.bytes["client"], "down_bytes": self.bytes["server"],
                "up_chunks": self.chunks["client"], "down_chunks": self.chunks["server"],
                "seconds": round(time.monotonic() - self.started, 4)}


class Proxy:
    def __init__(self, args):
        self.target_host, port = args.target.rsplit(":", 1)
        self.target_port = int(port)
        self.delay = args.delay_ms / 1000.0
        self.pause = args.pause_ms / 1000.0
        self.log_path = args.log
        self.count = 0
        self.totals = {"connections": 0, "round_trips": 0}

    def log(self, record):
        line = json.dumps(record) + "\n"
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(line)
        elif record["event"] == "close":
            sys.stderr.write(line)
            sys.stderr.flush()

    async def pump(self, reader, writer, conn, sender):
        """Reads from one side; a second task writes each chunk D ms after it was read."""
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()

        delivering = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                conn.saw(sender, len(data), self.pause)
                queue.put_nowait((time.monotonic() + self.delay, data))
        except (ConnectionError, OSError):
            pass
        queue.put_nowait((time.monotonic() + self.delay, None))
        try:
            await delivering
        except (ConnectionError, OSError):
            pass

    async def handle(self, client_reader, client_writer):
        self.count += 1
        conn = Connection(self.count)
        self.log({"event": "open", "conn": conn.number})
        try:
            server_reader, server_writer = await asyncio.open_connection(
                self.target_host, self.target_port)
        except OSError as e:
            client_writer.close()
            self.log({"event": "close", "conn": conn.number, "error": str(e), "round_trips": 0})
            return
        await asyncio.gather(
            self.pump(client_reader, server_writer, conn, "client"),
            self.pump(server_reader, client_writer, conn, "server"))
        for w in (client_writer, server_writer):
            w.close()
        self.totals["connections"] += 1
        self.totals["round_trips"] += conn.round_trips
        self.log(conn.summary())

    def report(self):
        sys.stderr.write(json.dumps({"event": "totals", **self.totals}) + "\n")
        sys.stderr.flush()

    def final(self):
        if self.log_path:
            self.log({"event": "totals", **self.totals})
        else:
            self.report()


async def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", type=int, required=True, help="port on 127.0.0.1 (0: any free)")
    p.add_argument("--target", required=True, help="HOST:PORT to forward to")
    p.add_argument("--delay-ms", type=float, default=10.0, help="one-way delay per chunk")
    p.add_argument("--pause-ms", type=float, default=0.0,
                   help="least quiet time after server bytes for a client turn to count")
    p.add_argument("--log", help="append JSON lines here instead of stderr")
    p.add_argument("--ready", help="write the listening port to this file once listening")
    args = p.parse_args()
    proxy = Proxy(args)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", args.listen)
    port = server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, proxy.report)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.ready + ".tmp", args.ready)
    async with server:
        await stop.wait()
    proxy.final()


if __name__ == "__main__":
    asyncio.run(main())
