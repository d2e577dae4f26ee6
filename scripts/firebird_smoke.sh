#!/usr/bin/env bash
# Smoke test of the test server: creates a scratch database over TCP with
# isql-fb, runs a query in it and drops it again.
set -euo pipefail
pw=${ORVEL_FB_PASSWORD:-masterkey}
dir=${ORVEL_FB_DBDIR:-/tmp/orvel-fbtest}
db="localhost:$dir/smoke_$$.fdb"
out=$(printf "create database '%s' user 'SYSDBA' password '%s' default character set WIN1252;\nselect 'smoke-' || (1+1) from rdb\$database;\ndrop database;\n" \
        "$db" "$pw" | isql-fb -q -b 2>&1)
if ! grep -q 'smoke-2' <<<"$out"; then
  echo "firebird smoke test failed:" >&2
  echo "$out" >&2
  exit 1
fi
echo "firebird smoke test: ok"
