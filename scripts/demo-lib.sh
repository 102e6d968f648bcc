# Shared by the demo scripts: printing what a run of the program wrote while keeping, as the host
# would, the documents it stores. Sourced; expects $site to name the JSON file of the documents
# and mail-plugin to be built in build/.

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

# run MODE INSTRUCTION...: one request (built by the script's own request function) through
# mail-plugin.
run() {
  local mode=$1
  shift
  echo
  echo "=== ($mode mode) $*"
  request "$mode" "$@" | ./build/src/mail-plugin | show || true
}
