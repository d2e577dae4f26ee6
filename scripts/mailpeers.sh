#!/usr/bin/env bash
# Starts, stops or reports the SMTP peers of the e-mail tests on 127.0.0.1
# (tests/net/mailpeer.py: a saving aiosmtpd on 2530 with marked recipients that
# it refuses, and a proxy on 2531 that cuts DATA).
#   scripts/mailpeers.sh start | stop | status
# Saved messages and the log live in ORVEL_MAILPEERS_DIR (default /tmp/orvel-mailpeers).
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
DIR=${ORVEL_MAILPEERS_DIR:-/tmp/orvel-mailpeers}
PY=/usr/bin/python3
PORTS=(2530 2531)

port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

start() {
  mkdir -p "$DIR/mail"
  local pidf=$DIR/mailpeer.pid
  if ! { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; }; then
    # a fresh peer starts with an empty mailbox and log
    rm -f "$DIR"/mail/*.eml "$DIR"/mail/*.tmp "$DIR/mail.log"
    setsid "$PY" "$HERE/tests/net/mailpeer.py" "$DIR" >"$DIR/mailpeer.out" 2>&1 < /dev/null &
    echo $! > "$pidf"
  fi
  local p i
  for p in "${PORTS[@]}"; do
    for i in $(seq 1 250); do port_open "$p" && break; sleep 0.02; done
    port_open "$p" || { echo "mailpeers: port $p did not answer" >&2; tail -5 "$DIR/mailpeer.out" >&2 || true; exit 1; }
  done
  echo "mailpeers: running (state in $DIR)"
}

stop() {
  local pidf=$DIR/mailpeer.pid
  if [ -f "$pidf" ]; then
    kill -TERM -- "-$(cat "$pidf")" 2>/dev/null || kill -TERM "$(cat "$pidf")" 2>/dev/null || true
    rm -f "$pidf"
  fi
  echo "mailpeers: stopped"
}

status() {
  local p ok=0
  for p in "${PORTS[@]}"; do port_open "$p" || { echo "mailpeers: port $p not answering"; ok=1; }; done
  [ $ok -eq 0 ] && echo "mailpeers: running"
  return $ok
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start | stop | status" >&2; exit 2 ;;
esac
