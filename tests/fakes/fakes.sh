#!/usr/bin/env bash
# Starts and stops the fake web services that the test processes share, so that a test case
# does not pay for starting Python of its own (CTest runs every case as a process of its own).
#
#   fakes.sh start DIR [COPIES]   COPIES (default 2) of each service (gmail, graph, plain); each
#                                 writes its port to DIR/<service>-<n>.port
#   fakes.sh stop DIR
#
# A test process takes one copy for itself by locking DIR/<service>-<n>.lock, resets it with the
# access token it expects, and gives it back when it exits; when every copy is taken it starts a
# fake of its own (tests/support/fake_service.cc).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start or stop}
dir=${2:?the fakes directory}

stop() {
  if [ -d "$dir" ]; then
    for pidfile in "$dir"/*.pid; do
      [ -e "$pidfile" ] || continue
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    done
    rm -f "$dir"/*.port "$dir"/*.port.partial
  fi
}

case "$action" in
  start)
    copies=${3:-2}
    stop
    mkdir -p "$dir"
    for service in gmail graph plain; do
      for ((n = 0; n < copies; n++)); do
        setsid python3 "$here/fake_service.py" --service "$service" --token unset-token \
          --port 0 --ready "$dir/$service-$n.port" </dev/null >"$dir/$service-$n.log" 2>&1 &
        echo $! >"$dir/$service-$n.pid"
      done
    done
    for ((i = 0; i < 100; i++)); do
      missing=0
      for service in gmail graph plain; do
        for ((n = 0; n < copies; n++)); do
          [ -s "$dir/$service-$n.port" ] || missing=1
        done
      done
      [ "$missing" = 0 ] && exit 0
      sleep 0.1
    done
    echo "the fakes did not start; see $dir/*.log" >&2
    stop
    exit 1
    ;;
  stop) stop ;;
  *) echo "usage: fakes.sh start|stop DIR [COPIES]" >&2; exit 2 ;;
esac
