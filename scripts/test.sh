#!/usr/bin/env bash
# Installs what is missing and builds mail-plugin twice. The plain build (optimised, the program
# linked statically) runs the suites that run the built program and those against the test
# servers; the AddressSanitizer/UndefinedBehaviorSanitizer build runs every suite, the unit suites
# included. CTest starts and stops the local test servers and the shared fakes itself. The
# parsers' fuzz targets run briefly in between. Ends with CTest's summary of the sanitizer run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MAIL_JOBS:-2}

if [ "${MAIL_SKIP_INSTALL:-}" != 1 ]; then
  bash scripts/install-deps.sh
fi

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAIL_BENCH=OFF -DMAIL_UNIT_TESTS=OFF
bash scripts/fuzz-smoke.sh "${MAIL_FUZZ_SECONDS:-30}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DMAIL_SANITIZE=ON -DMAIL_BENCH=OFF
