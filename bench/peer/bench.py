#!/usr/bin/env python3
"""Runs mail-plugin and the imapflow peer side by side and prints a table of medians.

    bench.py --env ENV_FILE --plugin PATH --proxy-port PORT --proxy-log FILE --user USER
             --big-id ID [--rounds 5] [--delay-ms 10] [--markdown FILE]

scripts/bench-peer.sh starts everything this needs and calls it: the private Dovecot (ENV_FILE
is its env file), the loaded mailbox of USER, and delay_proxy.py listening on PORT in front of
the server's implicit-TLS IMAP port, logging to FILE. Both programs connect through the proxy.

One warm-up pass runs every work once unrecorded (the server builds its indexes and caches the
first time a folder is read). Then each round runs, in this order: ours list 20, ours list 100,
the peer's list 20 and 100, ours read of the big message, the peer's read of it, ours on a
request refused before any network, and /bin/true. For each run it records the wall time from
start to exit, the peak resident memory of the child (GNU time's %M), and the round trips
the proxy counted on the connections the run opened. Every run's output is checked (the listing
has as many messages as asked, the read has the whole text, the refused request is refused);
a run that fails stops the benchmark. Standard library only.
"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIME = "/usr/bin/time"  # GNU time, Debian's package "time"


def env_file(path):
    kv = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                kv[k] = v
    return kv


class ProxyLog:
    """The connections delay_proxy.py logged since a mark, and their round trips."""

    def __init__(self, path):
        self.path = path
        self.mark = 0

    def lines(self):
        try:
            with open(self.path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start(self):
        self.mark = len(self.lines())

    def finish(self, timeout=10.0):
        """Waits until every connection opened since the mark has closed; their round trips."""
        deadline = time.monotonic() + timeout
        while True:
            new = self.lines()[self.mark:]
            opened = {e["conn"] for e in new if e["event"] == "open"}
            closed = {e["conn"]: e for e in new if e["event"] == "close"}
            if opened <= closed.keys():
                return len(opened), sum(closed[c].get("round_trips", 0) for c in opened)
            if time.monotonic() > deadline:
                raise RuntimeError(f"the proxy still has connections open: {opened - closed.keys()}")
            time.sleep(0.01)


def run(argv, stdin_path=None, env=None):
    """Runs argv; returns (wall ms, peak RSS in MiB, exit status, stdout, stderr).

    The peak comes from GNU time (%M), which starts the command from its own small process:
    wait4's ru_maxrss, read here, would count this Python process's memory too, since Linux
    keeps a child's high-water mark from before its exec."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peak:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            child = subprocess.Popen([TIME, "-f", "%M", "-o", peak.name, *argv], stdin=stdin,
                                     stdout=out, stderr=err, env=env)
            child.wait()
            wall = (time.perf_counter() - start) * 1000.0
        finally:
            if stdin_path:
                stdin.close()
        out.seek(0)
        err.seek(0)
        # GNU time puts "Command exited with non-zero status N" first when it did.
        kib = float(peak.read().split()[-1])
        return wall, kib / 1024.0, child.returncode, out.read(), err.read()


def ours_request(path, s, instruction, max_results, mode="draft", allow=None):
    request = {
        "work": [{"instruction": instruction}],
        "config": {"mode": mode, "maxResults": max_results},
        "connections": {"mailbox": {
            "kind": "imap", "account": f"{s.user}@example.com", "username": s.user,
            "password": s.password,
            "imap": {"host": "127.0.0.1", "port": s.proxy_port, "security": "TLS"}}},
    }
    if allow is not None:
        request["config"]["sendAllowlist"] = allow
    with open(path, "w") as f:
        json.dump(request, f)


def ours_result(stdout):
    lines = [json.loads(line) for line in stdout.decode("utf-8").splitlines() if line.strip()]
    results = [line for line in lines if line.get("t") == "result"]
    if not results:
        raise RuntimeError("mail-plugin wrote no result line")
    return results[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--env", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--proxy-port", type=int, required=True)
    p.add_argument("--proxy-log", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--big-id", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--delay-ms", type=float, default=10.0)
    p.add_argument("--markdown", help="also write the table here")
    s = p.parse_args()
    env = env_file(s.env)
    s.password = env["BOX_PASSWORD"]
    ca = env["CA_FILE"]
    proxy = ProxyLog(s.proxy_log)
    scratch = tempfile.TemporaryDirectory(prefix="bench-peer.")
    tmp = scratch.name

    ours_env = dict(os.environ, MAIL_PLUGIN_TEST_CA_FILE=ca)
    peer_env = dict(os.environ, IMAP_PASSWORD=s.password, PEER_TIMING="1")
    peer_args = ["--host", "127.0.0.1", "--port", str(s.proxy_port), "--user", s.user,
                 "--ca", ca]
    requests = {}
    for name, instruction, n in (("list20", "list max:20", 20), ("list100", "list max:100", 100),
                                 ("read", f"read {s.big_id}", 20)):
        requests[name] = os.path.join(tmp, name + ".json")
        ours_request(requests[name], s, instruction, n)
    # Send mode with an empty allow-list: refused as soon as the request is read.
    requests["refused"] = os.path.join(tmp, "refused.json")
    ours_request(requests["refused"], s, "list", 20, mode="send", allow=[])

    def check_ours_list(n):
        def check(out):
            r = ours_result(out)
            if not r.get("ok") or not r.get("output", "").startswith(f"{n} messages"):
                raise RuntimeError(f"ours list {n}: {str(r)[:300]}")
        return check

    def check_peer_list(n):
        def check(out):
            lines = out.decode("utf-8").splitlines()
            if len(lines) != n or not all(line.split(" | ")[-1] for line in lines):
                raise RuntimeError(f"peer list {n}: {len(lines)} lines, or one without a snippet")
        return check

    def check_ours_read(out):
        r = ours_result(out)
        if not r.get("ok") or "Line 200:" not in r.get("output", ""):
            raise RuntimeError(f"ours read: {str(r)[:300]}")

    def check_peer_read(out):
        if len(out) < 5_000_000:
            raise RuntimeError(f"peer read: only {len(out)} bytes")

    def check_refused(out):
        r = ours_result(out)
        if r.get("ok"):
            raise RuntimeError("the refused request succeeded")

    node = "node"
    works = [
        ("ours list 20", [s.plugin], requests["list20"], ours_env, check_ours_list(20)),
        ("ours list 100", [s.plugin], requests["list100"], ours_env, check_ours_list(100)),
        ("peer list 20", [node, f"{HERE}/list.mjs", *peer_args, "--max", "20"], None, peer_env,
         check_peer_list(20)),
        ("peer list 100", [node, f"{HERE}/list.mjs", *peer_args, "--max", "100"], None, peer_env,
         check_peer_list(100)),
        ("ours read", [s.plugin], requests["read"], ours_env, check_ours_read),
        ("peer read", [node, f"{HERE}/read.mjs", *peer_args, "--id", s.big_id], None, peer_env,
         check_peer_read),
        ("ours refused", [s.plugin], requests["refused"], ours_env, check_refused),
        ("/bin/true", ["/bin/true"], None, None, lambda out: None),
    ]
    samples = {name: [] for name, *_ in works}

    def once(work, record):
        name, argv, stdin, child_env, check = work
        proxy.start()
        wall, rss, code, out, err = run(argv, stdin, child_env)
        connections, round_trips = proxy.finish()
        if name != "ours refused" and code != 0:
            raise RuntimeError(f"{name} exited {code}: {err.decode(errors='replace')[-500:]}")
        check(out)
        if record:
            startup = None
            for line in err.decode(errors="replace").splitlines():
                if line.startswith("timing "):
                    startup = float(line.split("startup_ms=")[1].split()[0])
            samples[name].append({"ms": wall, "rss": rss, "rt": round_trips,
                                  "conns": connections, "startup": startup})

    print(f"warm-up, then {s.rounds} rounds, {s.delay_ms:g} ms each way through the proxy",
          file=sys.stderr)
    for work in works:
        once(work, False)
    for r in range(s.rounds):
        for work in works:
            once(work, True)
        print(f"round {r + 1}/{s.rounds} done", file=sys.stderr)

    def med(name, key):
        values = [x[key] for x in samples[name] if x[key] is not None]
        return statistics.median(values) if values else None

    def cell(name):
        return (f"{med(name, 'ms'):.0f} ms, {med(name, 'rt'):g} RT, "
                f"{med(name, 'rss'):.1f} MiB")

    rows = [("list 20", "ours list 20", "peer list 20"),
            ("list 100", "ours list 100", "peer list 100"),
            ("read 6 MB", "ours read", "peer read"),
            ("refused request (peer column: /bin/true)", "ours refused", "/bin/true")]
    today = datetime.date.today().isoformat()
    table = [f"Medians of {s.rounds} rounds, {today}, {s.delay_ms:g} ms one-way delay "
             f"(RT: round trips the proxy counted; MiB: peak RSS)",
             "",
             "| work | ours: ms, round trips, peak | peer (imapflow): ms, round trips, peak "
             "| ours ÷ peer |",
             "| --- | --- | --- | --- |"]
    for label, ours, peer in rows:
        ratio = med(ours, "ms") / med(peer, "ms")
        table.append(f"| {label} | {cell(ours)} | {cell(peer)} | {ratio:.2f} |")
    startups = [med(n, "startup") for n in ("peer list 20", "peer list 100", "peer read")]
    startups = [x for x in startups if x is not None]
    if startups:
        table.append("")
        table.append(f"Of the peer's time, Node's start-up and loading imapflow take "
                     f"{statistics.median(startups):.0f} ms (median, before any network).")
    text = "\n".join(table)
    scratch.cleanup()
    print(text)
    if s.markdown:
        with open(s.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"bench.py: {e}")
