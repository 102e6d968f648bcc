#!/usr/bin/env bash
# The Gmail back end, end to end, without a Google account: builds mail-plugin, starts the local
# fake of the Gmail REST API that the tests use (tests/fakes/fake_service.py) loaded with the
# sample messages, and runs folders, list, search, read, draft, send, label, watch and ack
# requests against it through mail-plugin (MAIL_PLUGIN_TEST_GMAIL_BASE points it there). Shows
# what the program wrote and, at the end, what the fake was asked. Stops the fake again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${MAIL_SKIP_INSTALL:-}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target mail-plugin

. scripts/demo-lib.sh
work=$(mktemp -d)
token=demo-access-token
start_fake gmail "$token" "$work"
export MAIL_PLUGIN_TEST_GMAIL_BASE=$fake_root

# The sample mailbox: every sample message in the inbox, unread, one label of the member's own.
fake_control load "$(python3 - <<'PY'
import glob, json
messages = []
for n, path in enumerate(sorted(glob.glob("tests/data/imap/*.eml")), 1):
    raw = open(path, "rb").read().decode("latin-1")
    messages.append({"id": "18c0000000000%03d" % n, "labelIds": ["INBOX", "UNREAD"], "raw": raw})
print(json.dumps({"labels": [{"id": "Label_1", "name": "Follow/Up", "type": "user"}],
                  "messages": messages}))
PY
)" >/dev/null

site=$work/site.json
echo '{"watch": {}, "follows": {}}' >"$site"
demo_config='{"maxResults": 5, "moveTo": ["Projects", "Follow/Up"], "markRead": true,
  "sendAllowlist": ["@example.org"]}'
demo_connection='{"kind": "google", "account": "demo@example.com", "accessToken": "'"$token"'"}'

run draft "folders"
run draft "list"
run draft "search has:attachment"
run draft "read 18c0000000000001"
run draft $'draft\nTo: ann@example.org\nSubject: Lunch on Friday\n\nShall we meet at **noon**?'
run send $'send\nTo: ann@example.org\nSubject: Sent through the Gmail API\n\nHello from **mail-plugin**.'
run send $'send\nTo: stranger@example.com\nSubject: Refused\n\nNot on the allow-list.'
run draft "mark-read 18c0000000000002"
# Projects does not exist yet: the first move creates the label.
run draft "move Projects 18c0000000000003"
run draft "label Follow/Up 18c0000000000004"

# The watch follows the mailbox history: mail delivered after the first check is listed by the
# next one until it is acknowledged.
run draft "watch"
fake_control deliver "$(python3 -c 'import json; print(json.dumps({"id": "18c0000000000100",
  "raw": "From: Partner <partner@example.org>\r\nTo: demo@example.com\r\nSubject: Arrived later"
         "\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nThis one came after the watch started.\r\n"}))')" >/dev/null
run draft "watch"
run draft "ack 18c0000000000100"
run draft "watch"

echo
echo "=== what the fake Gmail service was asked"
fake_requests
