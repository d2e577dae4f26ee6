#!/usr/bin/env bash
# Builds the normal build and runs every benchmark program (not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
bash scripts/firebird.sh start >/dev/null
bash scripts/build.sh normal >/dev/null
bash scripts/netpeers.sh start build/bench >/dev/null
for src in bench/*.cpp; do
  b=build/bench/bench_$(basename "$src" .cpp)
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
