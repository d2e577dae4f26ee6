#!/usr/bin/env bash
# Says which tests of the last ctest runs did not run and why: one line per
# test that skipped itself, with the reason it gave, then one closing line with
# how many did not run, grouped by reason.
#   notrun.sh BUILD_DIR...   (each a folder that ctest last ran in)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
for dir in "$@"; do
  [ -r "$dir/Testing/Temporary/LastTest.log" ] || { echo "notrun.sh: no test log in $dir" >&2; exit 1; }
done
for dir in "$@"; do
  # GoogleTest writes "<file>:<line>: Skipped" and the reason on the next line.
  awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; want = 0; next }
    want { reason = $0; want = 0; next }
    /: Skipped$/ { want = 1; next }
    # ctest marks a skip either way: by the skip pattern in the output or by the exit code.
    /^Skip regular expression found in output\./ || /^Test Skipped\.$/ {
      printf "%s\t%s\t%s\n", dir, name, (reason == "" ? "it gave no reason" : reason)
    }
  ' "$dir/Testing/Temporary/LastTest.log"
done | awk -F '\t' '
  { printf "did not run (%s): %s: %s\n", $1, $2, $3; n++; if (!($3 in count)) order[++kinds] = $3; count[$3]++ }
  END {
    if (n == 0) { print "0 tests did not run"; exit }
    line = n (n == 1 ? " test did not run: " : " tests did not run: ")
    for (i = 1; i <= kinds; i++) line = line (i > 1 ? "; " : "") order[i] " [" count[order[i]] "]"
    print line
  }'
