#!/usr/bin/env bash
# Builds the benchmarks, starts a private local Dovecot, runs the IMAP benchmark against it
# (listing 20 and 100 messages, reading one 5 MB message) and stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target imap_bench
servers=$(mktemp -d)
trap 'bash tests/servers/dovecot.sh stop "$servers" >/dev/null 2>&1 || true; rm -rf "$servers"' EXIT
bash tests/servers/dovecot.sh start "$servers"
MAIL_TEST_DOVECOT_ENV=$servers/env ./build/bench/imap_bench "$@"
