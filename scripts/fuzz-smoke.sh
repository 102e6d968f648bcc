#!/usr/bin/env bash
# Builds the libFuzzer targets (the IMAP response parser; the MIME codecs and header parsers;
# the whole run on a request; HTML to text with its links; a reply to a hostile original) with
# clang in their own build directory and runs each briefly on its seed corpus. A crash, a hang or a broken limit fails the
# script and leaves the input that caused it in the build directory.
#
#   scripts/fuzz-smoke.sh [SECONDS]     (default 30; BUILD_DIR overrides build-fuzz/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-30}

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMAIL_FUZZ=ON -DMAIL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target imap_parser_fuzz mime_fuzz request_fuzz html_fuzz reply_fuzz

# New inputs go to scratch corpora; the seeds in the source tree stay as they are.
cd "$build/fuzz"
for target in imap_parser mime request html reply; do
  corpus=$build/fuzz/corpus-$target
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
  "./${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "${seeds[@]}"
done
