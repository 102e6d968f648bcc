#!/usr/bin/env bash
# Builds the libFuzzer target of the IMAP response parser with clang in its own build
# directory and runs it briefly on the seed corpus. A crash, a hang or a broken limit fails
# the script and leaves the input that caused it in the build directory.
#
#   scripts/fuzz-smoke.sh [SECONDS]     (default 30; BUILD_DIR overrides build-fuzz/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-30}

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMAIL_FUZZ=ON -DMAIL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target imap_parser_fuzz

# New inputs go to a scratch corpus; the seeds in the source tree stay as they are.
corpus=$build/fuzz/corpus
mkdir -p "$corpus"
cd "$build/fuzz"
./imap_parser_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$root/fuzz/corpus/imap_parser"
