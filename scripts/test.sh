#!/usr/bin/env bash
# Installs what is missing and builds mail-plugin twice. The plain build (optimised, the program
# linked statically) runs the suites that run the built program and those against the test
# servers. The checked build (clang; every layer with AddressSanitizer, UndefinedBehaviorSanitizer
# and the fuzzer's coverage instrumentation) first runs the parsers' fuzz targets briefly, then
# every suite, the unit suites included. CTest starts and stops the local test servers and the
# shared fakes itself. Ends with CTest's summary of the checked run.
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

# Without debug information, which a third of the compile time goes to and no test reads.
run_suite build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DMAIL_BENCH=OFF -DMAIL_UNIT_TESTS=OFF

# One set of objects serves the fuzz targets and the sanitizer suites. A directory left by a build
# with another compiler cannot switch to clang, so it is made afresh.
checked=build-sanitize
if [ -f "$checked/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$checked/CMakeCache.txt"; then
  rm -rf "$checked"
fi
# The program at -O1 with assertions on, as the sanitizers advise (at -O0 a large message
# takes ten times as long and the fuzz targets run a fraction of the inputs); the test code
# stays at -O0. lld links the sixty instrumented test programs in a fraction of the time.
CXX=clang++ cmake -S . -B "$checked" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DMAIL_FUZZ=ON -DMAIL_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build "$checked" -j "$jobs"
BUILD_DIR=$checked bash scripts/fuzz-smoke.sh "${MAIL_FUZZ_SECONDS:-20}"
(cd "$checked" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300)
