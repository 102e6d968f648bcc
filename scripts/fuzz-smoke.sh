#!/usr/bin/env bash
# Builds the libFuzzer targets (the IMAP response parser; the MIME codecs and header parsers;
# the whole run on a request; HTML to text with its links; a reply to a hostile original) with
# clang in their own build directory and runs each briefly on its seed corpus. A crash, a hang or a broken limit fails the
# script and leaves the input that caused it in the build directory.
#
#   scripts/fuzz-smoke.sh [SECONDS]     (default 30; BUILD_DIR overrides build-fuzz/; one that
#                                        is configured already must have MAIL_FUZZ on)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-30}

# A build directory made already (the test command's checked build) is used as it is configured.
if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DMAIL_FUZZ=ON -DMAIL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target imap_parser_fuzz mime_fuzz request_fuzz html_fuzz reply_fuzz

# New inputs go to scratch corpora; the seeds in the source tree stay as they are. The targets
# run two at a time (MAIL_FUZZ_JOBS), one per core; each one's output is shown when it ends.
cd "$build/fuzz"
fuzz_one() {
  local target=$1 corpus=$build/fuzz/corpus-$1
  mkdir -p "$corpus"
  local seeds=()
  [ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
  "./${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "${seeds[@]}" >"$build/fuzz/$target.log" 2>&1
}
targets=(imap_parser mime request html reply)
jobs=${MAIL_FUZZ_JOBS:-2}
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  pids=()
  for target in "${targets[@]:i:jobs}"; do
    fuzz_one "$target" &
    pids+=("$!:$target")
  done
  for entry in "${pids[@]}"; do
    target=${entry#*:}
    status=0
    wait "${entry%%:*}" || status=$?
    echo "== ${target}_fuzz (exit $status)"
    cat "$build/fuzz/$target.log"
    [ "$status" -eq 0 ] || failed+=("$target")
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
