#!/usr/bin/env bash
# Starts, stops or reports the network peers of the net tests, all on 127.0.0.1:
# a test CA, SMTP (aiosmtpd), IMAP and POP3 (dovecot), FTP (pyftpdlib), FTPS
# (vsftpd), HTTPS (python3 http.server) and the OAuth 2.0 stand-in.
#   scripts/netpeers.sh start [dir...]   (cacert.pem is copied into each dir)
#   scripts/netpeers.sh stop | status
# State, certificates and logs live in ORVEL_NETPEERS_DIR (default /tmp/orvel-netpeers).
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
PEERS=$HERE/tests/net/peers
DIR=${ORVEL_NETPEERS_DIR:-/tmp/orvel-netpeers}
PY=/usr/bin/python3

# name:port of every listener that must answer before start returns
PORTS=(smtp:2525 smtps:2465 smtpauth:2526 silent:2599 https:8443 https-other:8444 https-self:8445 https-client:8446
       http:8080 oauth:9443)

port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

make_ca() {
  local c=$DIR/certs
  [ -s "$c/client.p12" ] && return 0
  mkdir -p "$c"
  cd "$c"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Orvel Test CA" \
    -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  leaf() { # name subject-alt-names
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf "subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n" "$2" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    cat "$1.pem" "$1.key" > "$1.both.pem"
  }
  leaf localhost "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"
  leaf other "DNS:other.example"
  leaf client "DNS:orvel-client"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout self.key -out self.pem 2>/dev/null
  cat self.pem self.key > self.both.pem
  openssl pkcs12 -export -in client.pem -inkey client.key -passout pass:clientpw -out client.p12 2>/dev/null
  chmod 644 ./*
}

start_py() { # name script args...
  local name=$1; shift
  local pidf=$DIR/run/$name.pid
  if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then return 0; fi
  setsid "$PY" "$@" >"$DIR/log/$name.out" 2>&1 < /dev/null &
  echo $! > "$pidf"
}

wait_ports() {
  local i p
  for p in "${PORTS[@]}"; do
    for i in $(seq 1 200); do port_open "${p#*:}" && break; sleep 0.02; done
    port_open "${p#*:}" || { echo "netpeers: ${p%%:*} did not answer on port ${p#*:}" >&2; tail -5 "$DIR"/log/*.out >&2 || true; exit 1; }
  done
}

start() {
  mkdir -p "$DIR/run" "$DIR/log" "$DIR/www"
  make_ca
  start_py peers "$PEERS/peers.py" "$DIR"
  wait_ports
  local d
  for d in "$@"; do mkdir -p "$d"; cp "$DIR/certs/ca.pem" "$d/cacert.pem"; done
  echo "netpeers: running (state in $DIR)"
}

stop() {
  local f
  for f in "$DIR"/run/*.pid; do
    [ -f "$f" ] || continue
    local pid; pid=$(cat "$f")
    # each peer runs in its own session: its process group goes with it
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    rm -f "$f"
  done
  echo "netpeers: stopped"
}

status() {
  local p ok=0
  for p in "${PORTS[@]}"; do port_open "${p#*:}" || { echo "netpeers: ${p%%:*} not answering"; ok=1; }; done
  [ $ok -eq 0 ] && echo "netpeers: running"
  return $ok
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start [dir...] | stop | status" >&2; exit 2 ;;
esac
