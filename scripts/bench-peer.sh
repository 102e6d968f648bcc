#!/usr/bin/env bash
# mail-plugin side by side with an imapflow client (bench/peer) over a link with latency:
#
#   bash scripts/bench-peer.sh [ROUNDS] [DELAY_MS]
#
# Installs Node.js and npm with apt-get when missing and the peer's pinned packages with npm,
# builds mail-plugin, starts the private Dovecot servers (tests/servers/servers.sh), writes a
# mailbox of its own (user box-peer: 200 varied small messages in INBOX, one message of about
# 6 MB in the folder Big) straight into the maildir, and starts bench/peer/delay_proxy.py in
# front of the implicit-TLS IMAP port, adding DELAY_MS (default 10) each way. Then
# bench/peer/bench.py runs ROUNDS (default 5) interleaved rounds of: our list of 20 and of 100,
# the peer's list of 20 and of 100, our read of the big message, the peer's read of it, ours on
# a request refused before any network, and /bin/true; and prints a table of medians (wall
# time, round trips the proxy counted, peak memory). The table is also left in
# build/bench-peer.md. Stops the servers and the proxy again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${1:-5}
delay=${2:-10}
python=/usr/bin/python3

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! command -v cmake >/dev/null || ! command -v dovecot >/dev/null; then
  bash scripts/install-deps.sh
fi
# Node.js and npm for the peer, GNU time for the peak memory of each run.
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "imapflow needs Node.js 20 or later; this machine has $(node --version)" >&2
  exit 1
fi
# The peer's packages, exactly as package-lock.json pins them; reinstalled when they differ.
pinned=$(node -p 'require("./bench/peer/package-lock.json").packages["node_modules/imapflow"].version')
installed=$(node -p 'try { require("./bench/peer/node_modules/imapflow/package.json").version } catch { "" }')
if [ "$pinned" != "$installed" ]; then
  (cd bench/peer && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j1 --target mail-plugin

servers=$(mktemp -d)
proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  bash tests/servers/servers.sh stop "$servers" >/dev/null 2>&1 || true
  rm -rf "$servers"
}
trap cleanup EXIT
bash tests/servers/servers.sh start "$servers"
setting() { grep "^$1=" "$servers/env" | cut -d= -f2-; }

user=box-peer
big_id=$("$python" bench/peer/load_mailbox.py "$servers/env" "$user" 200 6)

"$python" bench/peer/delay_proxy.py --listen 0 --target "127.0.0.1:$(setting MODERN_IMAPS_PORT)" \
  --delay-ms "$delay" --log "$servers/proxy.log" --ready "$servers/proxy.port" &
proxy_pid=$!
for _ in $(seq 1 200); do
  [ -s "$servers/proxy.port" ] && break
  sleep 0.025
done
proxy_port=$(cat "$servers/proxy.port")

"$python" bench/peer/bench.py --env "$servers/env" --plugin "$root/build/src/mail-plugin" \
  --proxy-port "$proxy_port" --proxy-log "$servers/proxy.log" --user "$user" --big-id "$big_id" \
  --rounds "$rounds" --delay-ms "$delay" --markdown "$root/build/bench-peer.md"
