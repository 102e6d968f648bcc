#!/usr/bin/env bash
# Builds the benchmarks, starts private local Dovecot servers (IMAP, and SMTP submission that
# delivers back into the mailbox), runs the IMAP benchmark (listing 20 and 100 messages, reading
# one 5 MB message, a watch check with nothing new and with 20 new messages, moving 100
# messages to another folder) and the sending
# benchmark (one message with a 1 MB body over STARTTLS), and stops the servers. Arguments go to
# both benchmark programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAIL_BENCH=ON >/dev/null
cmake --build build -j2 --target imap_bench smtp_bench
servers=$(mktemp -d)
trap 'bash tests/servers/servers.sh stop "$servers" >/dev/null 2>&1 || true; rm -rf "$servers"' EXIT
bash tests/servers/servers.sh start "$servers"
MAIL_TEST_SERVERS_ENV=$servers/env ./build/bench/imap_bench "$@"
MAIL_TEST_SERVERS_ENV=$servers/env ./build/bench/smtp_bench "$@"
