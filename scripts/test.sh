#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build and the sanitizer build,
# against the real Firebird server that this script starts. Ends with the tests
# that did not run and why (the sample report templates are kept outside the
# repository; ORVEL_REQUIRE_REPORT_SAMPLES=1 makes their absence a failure).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/firebird.sh start
bash scripts/build.sh normal
bash scripts/build.sh sanitize
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${ORVEL_TEST_JOBS:-$(nproc)}
echo "== tests (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
echo "== tests (sanitizer build)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
echo "== fuzz targets (bounded time)"
bash scripts/fuzz.sh
echo "== every test that ran passed"
bash scripts/notrun.sh build build-asan
