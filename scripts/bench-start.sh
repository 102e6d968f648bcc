#!/usr/bin/env bash
# Start-up time: builds mail-plugin, then runs /bin/true, an empty C program and mail-plugin on a
# request it refuses before any network (mode "auto"), interleaved in rounds, and prints the
# median wall time of each and mail-plugin's ratio to the other two. The timing loop is a small
# C program (posix_spawn, waitpid, a monotonic clock), so no interpreter's own spawn cost is in
# the numbers. Every program gets the same request on stdin and writes to /dev/null.
#
#   scripts/bench-start.sh [ROUNDS]      (default 200)
#   MAIL_BUILD_DIR=dir  build and time dir/src/mail-plugin instead of build/src/mail-plugin
#   MAIL_BUILD_JOBS=n   parallel build jobs (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${1:-200}
build=${MAIL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${MAIL_BUILD_JOBS:-2}" --target mail-plugin
plugin=$(cd "$build/src" && pwd)/mail-plugin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' '{"work":[{"instruction":"list"}],"config":{"mode":"auto"}}' >"$work/request.json"

# The request must really be refused before the network: one result line, exit status 1.
status=0
out=$("$plugin" <"$work/request.json") || status=$?
if [[ $status -ne 1 || $out != *'"ok":false'* ]]; then
  echo "mail-plugin did not refuse the request (status $status): $out" >&2
  exit 1
fi

printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"

cat >"$work/timer.c" <<'EOF'
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* One run of prog with stdin from input and stdout, stderr to /dev/null; its wall time. */
static double once(const char* prog, const char* input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)prog, NULL};
  pid_t pid;
  int status;
  double start = now();
  if (posix_spawn(&pid, prog, &fa, NULL, argv, environ) != 0) {
    perror(prog);
    exit(2);
  }
  waitpid(pid, &status, 0);
  double took = now() - start;
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

static int byValue(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* timer ROUNDS INPUT PROG... : prints the median seconds of each PROG, one a line. */
int main(int argc, char** argv) {
  int rounds = atoi(argv[1]), n = argc - 3;
  const char* input = argv[2];
  double* times = malloc(sizeof(double) * rounds * n);
  for (int p = 0; p < n; p++) once(argv[3 + p], input); /* warm the page cache */
  for (int r = 0; r < rounds; r++)
    for (int p = 0; p < n; p++) times[p * rounds + r] = once(argv[3 + p], input);
  for (int p = 0; p < n; p++) {
    qsort(times + p * rounds, rounds, sizeof(double), byValue);
    printf("%.9f\n", times[p * rounds + rounds / 2]);
  }
  return 0;
}
EOF
cc -O2 -o "$work/timer" "$work/timer.c"

mapfile -t medians < <("$work/timer" "$rounds" "$work/request.json" /bin/true "$work/empty" "$plugin")
python3 - "$rounds" "${medians[@]}" <<'EOF'
import sys
rounds = sys.argv[1]
true, empty, plugin = (float(x) for x in sys.argv[2:5])
print(f"median wall time of {rounds} runs each")
print(f"  /bin/true          {true * 1e3:7.3f} ms")
print(f"  empty C program    {empty * 1e3:7.3f} ms")
print(f"  mail-plugin        {plugin * 1e3:7.3f} ms")
print(f"mail-plugin / /bin/true       {plugin / true:5.2f}")
print(f"mail-plugin / empty C program {plugin / empty:5.2f}")
EOF
