#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a
# bounded time (ORVEL_FUZZ_SECONDS, default 30). Fails on the first fault.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${ORVEL_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz -j "${ORVEL_JOBS:-$(nproc)}"
# Every source in tests/fuzz is a target that must have been built: a missing
# one fails the run instead of being skipped.
shopt -s nullglob
sources=(tests/fuzz/*.cpp)
[ ${#sources[@]} -gt 0 ] || { echo "fuzz: no fuzz sources in tests/fuzz" >&2; exit 1; }
for src in "${sources[@]}"; do
  name=fuzz_$(basename "$src" .cpp)
  t=build-fuzz/tests/fuzz/$name
  [ -x "$t" ] || { echo "fuzz: target $name was not built" >&2; exit 1; }
  corpus=$(mktemp -d)
  seeds="tests/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "== $name (${secs}s)"
  "$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  [ "$rc" -eq 0 ] || { echo "fuzz: $name found a fault"; exit 1; }
done
echo "== fuzzing passed"
