# Shared by the demo scripts: the local fake web services, and printing what a run of the program
# wrote while keeping, as the host would, the documents it stores. Sourced from the repository's
# root; show and run expect $site to name the JSON file of the documents and mail-plugin to be
# built in build/.

# start_fake SERVICE TOKEN DIR: starts the fake web service of the tests (gmail or graph) on
# 127.0.0.1, accepting TOKEN, until this shell exits; sets $fake_root to its address.
start_fake() {
  python3 tests/fakes/fake_service.py --service "$1" --token "$2" --ready "$3/port" --parent $$ &
  fake_pid=$!
  trap 'kill $fake_pid 2>/dev/null || true; wait $fake_pid 2>/dev/null || true; rm -rf "'"$3"'"' EXIT
  for _ in $(seq 100); do [ -s "$3/port" ] && break; sleep 0.1; done
  fake_root="http://127.0.0.1:$(cat "$3/port")"
}

# fake_control PATH [JSON]: a POST (with JSON) or GET (without) to the fake's control endpoint
# /_fake/PATH; prints the answer.
fake_control() {
  python3 - "$fake_root/_fake/$1" "${2-}" <<'PY'
import sys, urllib.request
url, body = sys.argv[1], sys.argv[2]
req = urllib.request.Request(url, data=body.encode() if body else None,
                             method="POST" if body else "GET",
                             headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(req).read().decode())
PY
}

# fake_requests: the requests the fake received, one line each.
fake_requests() {
  fake_control requests | python3 -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    query = "&".join(k + "=" + v for k, v in r["query"])
    print(r["method"], r["path"] + ("?" + query if query else ""))'
}

# Prints what the program wrote, and keeps what it stored for the next run.
show() {
  python3 -c '
import json, sys
path = sys.argv[1]
site = json.load(open(path))
for line in sys.stdin:
    d = json.loads(line)
    t = d.pop("t")
    if t == "site.put":
        site[d["collection"]][d["id"]] = d["doc"]
    elif t == "site.delete":
        site[d["collection"]].pop(d["id"], None)
    if t == "result":
        print("result:", "ok" if d["ok"] else "failed")
        print(d.get("output") or d.get("error"))
    else:
        print(t + ":", json.dumps(d, ensure_ascii=False)[:160])
json.dump(site, open(path, "w"))
' "$site"
}

# request MODE INSTRUCTION...: the request the host would send, in draft or send mode, with the
# documents kept in $site. The script sets $demo_config (the member's settings other than the
# mode, as JSON) and $demo_connection (the mailbox connection, as JSON).
request() {
  python3 - "$site" "$demo_config" "$demo_connection" "$@" <<'PY'
import json, sys
path, config, connection, mode = sys.argv[1:5]
site = json.load(open(path))
print(json.dumps({
    "work": [{"instruction": i} for i in sys.argv[5:]],
    "config": dict(json.loads(config), mode=mode),
    "connections": {"mailbox": json.loads(connection)},
    "sites": [{"site": "mail", "collection": c, "documents":
                   [{"id": k, "doc": v} for k, v in site[c].items()]}
              for c in ("watch", "follows")],
}))
PY
}

# run MODE INSTRUCTION...: one request through mail-plugin, and what it wrote.
run() {
  local mode=$1
  shift
  echo
  echo "=== ($mode mode) $*"
  request "$mode" "$@" | ./build/src/mail-plugin | show || true
}
