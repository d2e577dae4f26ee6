#!/usr/bin/env bash
# Starts, stops or reports the local Firebird 3 server used by the tests and the demo.
#   scripts/firebird.sh start | stop | status
# The SYSDBA password comes from ORVEL_FB_PASSWORD (default "masterkey"); the
# package's generated password is only used once, to change it through the server.
set -euo pipefail

FB_USER=firebird
FB_RUN=/run/firebird3.0
FB_PIDFILE=$FB_RUN/firebird.pid
FB_GUARD=/usr/sbin/fbguard
FB_PORT=${ORVEL_FB_PORT:-3050}
WANT_PW=${ORVEL_FB_PASSWORD:-masterkey}
GEN_PW_FILE=/etc/firebird/3.0/SYSDBA.password
# Folder for test databases, owned by the server's user.
TEST_DB_DIR=${ORVEL_FB_DBDIR:-/tmp/orvel-fbtest}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$FB_PORT") 2>/dev/null; }

running() { pidof "$FB_GUARD" >/dev/null 2>&1 || pgrep -x fbguard >/dev/null 2>&1; }

# A scratch database name of this run alone (process ids come round again, and
# one left by an earlier run of the same id would refuse the create).
scratch_database() { mktemp -u --suffix=.fdb "$TEST_DB_DIR/$1_$$_XXXXXXXX"; }

try_login() { # password
  fbsvcmgr "localhost/$FB_PORT:service_mgr" user SYSDBA password "$1" info_server_version >/dev/null 2>&1
}

generated_pw() {
  [ -r "$GEN_PW_FILE" ] || return 1
  sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$GEN_PW_FILE" | head -n 1
}

set_password() {
  try_login "$WANT_PW" && return 0
  local old
  old=$(generated_pw) || { echo "firebird.sh: cannot read $GEN_PW_FILE to set the SYSDBA password" >&2; return 1; }
  if ! try_login "$old"; then
    echo "firebird.sh: neither the configured nor the generated SYSDBA password is accepted" >&2
    return 1
  fi
  # security3.fdb is locked while the server runs and refuses remote attachments:
  # change the password through the server, from a scratch database.
  local scratch
  scratch=$(scratch_database pwchange)
  printf "create database 'localhost/%s:%s' user 'SYSDBA' password '%s';\nalter user SYSDBA password '%s';\ncommit;\ndrop database;\n" \
    "$FB_PORT" "$scratch" "$old" "$WANT_PW" | isql-fb -q >/dev/null
  try_login "$WANT_PW" || { echo "firebird.sh: SYSDBA password change did not take effect" >&2; return 1; }
}

# The second login of the tests: the user a batch task connects with
# (CON_USUARIO), password from ORVEL_FB_TASK_PASSWORD (default "tarea").
TASK_USER=ORVEL_TAREA
TASK_PW=${ORVEL_FB_TASK_PASSWORD:-tarea}

ensure_task_user() {
  local scratch
  scratch=$(scratch_database taskuser)
  printf "create database 'localhost/%s:%s' user 'SYSDBA' password '%s';\ncreate or alter user %s password '%s';\ncommit;\ndrop database;\n" \
    "$FB_PORT" "$scratch" "$WANT_PW" "$TASK_USER" "$TASK_PW" | isql-fb -q >/dev/null ||
    { echo "firebird.sh: cannot create the user $TASK_USER" >&2; return 1; }
}

start() {
  as_root mkdir -p "$FB_RUN" "$TEST_DB_DIR"
  as_root chown "$FB_USER:$FB_USER" "$FB_RUN" "$TEST_DB_DIR"
  as_root chmod 1777 "$TEST_DB_DIR"
  if ! running; then
    rm -f "$FB_PIDFILE" 2>/dev/null || true
    as_root su -s /bin/sh "$FB_USER" -c "$FB_GUARD -daemon -forever -pidfile $FB_PIDFILE" >/dev/null 2>&1 || true
  fi
  local i
  for i in $(seq 1 100); do
    port_open && break
    sleep 0.2
  done
  port_open || { echo "firebird.sh: server did not answer on port $FB_PORT" >&2; exit 1; }
  set_password
  ensure_task_user
  echo "firebird: running on port $FB_PORT, test databases in $TEST_DB_DIR"
}

stop() {
  if running; then
    as_root pkill -x fbguard || true
    for _ in $(seq 1 50); do pgrep -x firebird >/dev/null || break; sleep 0.2; done
    as_root pkill -x firebird 2>/dev/null || true
  fi
  echo "firebird: stopped"
}

status() {
  if running && port_open; then echo "firebird: running"; else echo "firebird: not running"; return 1; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
