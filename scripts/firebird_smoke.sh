#!/usr/bin/env bash
# Smoke test of the test server: creates a scratch database over TCP with
# isql-fb, runs a query in it and drops it again.
set -euo pipefail
pw=${ORVEL_FB_PASSWORD:-masterkey}
dir=${ORVEL_FB_DBDIR:-/tmp/orvel-fbtest}
# A name of this run alone: process ids come round again, and a database left
# by an earlier smoke test of the same id would refuse the create.
db="localhost:$(mktemp -u --suffix=.fdb "$dir/smoke_$$_XXXXXXXX")"
out=$(printf "create database '%s' user 'SYSDBA' password '%s' default character set WIN1252;\nselect 'smoke-' || (1+1) from rdb\$database;\ndrop database;\n" \
        "$db" "$pw" | isql-fb -q -b 2>&1)
if ! grep -q 'smoke-2' <<<"$out"; then
  echo "firebird smoke test failed:" >&2
  echo "$out" >&2
  exit 1
fi
echo "firebird smoke test: ok"
