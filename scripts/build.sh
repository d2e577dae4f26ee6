#!/usr/bin/env bash
# Configures and builds the project: build/ (the normal build) or, with
# "sanitize", build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
jobs=${ORVEL_JOBS:-$(nproc)}
case "$kind" in
  normal)   dir=build;      extra=(-DORVEL_WERROR=ON) ;;
  sanitize) dir=build-asan; extra=(-DORVEL_SANITIZE=ON -DORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
ninja -C "$dir" -j "$jobs"
