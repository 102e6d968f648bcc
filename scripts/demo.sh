#!/usr/bin/env bash
# Installs what is missing, builds mail-plugin, starts a throwaway local Dovecot (IMAP, and SMTP
# submission relaying to a local sink that delivers back into the mailbox) loaded with a few
# sample messages, runs folders, list, read, draft, send, watch, ack and move requests against it
# through mail-plugin, shows what the program wrote, and stops the servers again. Between runs
# it keeps the documents the program stores, as the host would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${MAIL_SKIP_INSTALL:-}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target mail-plugin

servers=$(mktemp -d)
trap 'bash tests/servers/servers.sh stop "$servers" >/dev/null 2>&1 || true; rm -rf "$servers"' EXIT
bash tests/servers/servers.sh start "$servers"
setting() { grep "^$1=" "$servers/env" | cut -d= -f2-; }

# The sample mailbox: a user of its own, the sample messages written straight into its inbox.
user=box-demo
maildir=$(setting MODERN_MAIL_ROOT)/$user/Maildir
mkdir -p "$maildir"/{cur,new,tmp}
n=0
for message in tests/data/imap/*.eml; do
  n=$((n + 1))
  cp "$message" "$maildir/new/$(date +%s).M${n}P$$.demo"
done
chown -R "$(setting MAIL_UID):$(setting MAIL_GID)" "$(setting MODERN_MAIL_ROOT)/$user"

export MAIL_PLUGIN_TEST_CA_FILE=$(setting CA_FILE)
# The documents the program stores on the host between runs.
site=$servers/site.json
echo '{"watch": {}, "follows": {}}' >"$site"
demo_config='{"maxResults": 5, "moveTo": ["Projects"],
  "sendAllowlist": ["@example.org", "'"$user"'@lmtp.test"]}'
demo_connection='{"kind": "imap", "account": "demo@example.com", "username": "'"$user"'@lmtp.test",
  "password": "'"$(setting BOX_PASSWORD)"'",
  "imap": {"host": "127.0.0.1", "port": '"$(setting MODERN_IMAPS_PORT)"', "security": "TLS"},
  "smtp": {"host": "127.0.0.1", "port": '"$(setting MODERN_SUBMISSION_PORT)"', "security": "STARTTLS"}}'
. scripts/demo-lib.sh

for instructions in "folders" "list" "read 3" "read 5"; do
  run draft "$instructions"
done
# In draft mode, draft and send both save a draft in the Drafts folder; nothing leaves.
run draft $'draft\nTo: ann@example.org\nSubject: Lunch on Friday\n\nShall we meet at **noon**?'
run draft $'send\nTo: ann@example.org\nSubject: Lunch on Friday\n\nStill a draft.'
# In send mode, send goes out over SMTP to allow-listed recipients only; this one comes back
# into the demo inbox, where the list shows it.
run send $'send\nTo: '"$user"$'@lmtp.test\nSubject: Sent by the demo\n\nHello from **mail-plugin**.'
run send $'send\nTo: stranger@example.com\nSubject: Refused\n\nNot on the allow-list.'
sleep 1
run draft "list"
run draft "folders"

# The watch: the first check starts it; mail that arrives afterwards is listed by the next
# check, and again by every check until it is acknowledged.
run draft "watch"
cp tests/data/imap/01-plain.eml "$maildir/new/$(date +%s).Mwatch.demo"
chown "$(setting MAIL_UID):$(setting MAIL_GID)" "$maildir/new/"*.Mwatch.demo
run draft "watch"
pending=$(python3 -c 'import json, sys
site = json.load(open(sys.argv[1]))
print(", ".join(p["id"] for w in site["watch"].values() if "pending" in w and w["pending"]
                for p in w["pending"]))' "$site")
run draft "ack $pending"
run draft "watch"

# Filing: move and label take only the folders a person listed in moveTo; Projects does not
# exist yet, so the first move creates it.
run draft "move Projects 1, 2"
run draft "folders" 
