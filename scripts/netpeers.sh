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
PORTS=(smtp:2525 smtps:2465 smtpauth:2526 smtp-other:2527 smtp-self:2528 silent:2599 https:8443 https-other:8444 https-self:8445 https-client:8446
       http:8080 oauth:9443 imap:1143 imaps:1993 pop3:1110 pop3s:1995
       ftp:2121 ftps-explicit:2122 ftps-implicit:2990)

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
    port_open "${p#*:}" || { echo "netpeers: ${p%%:*} did not answer on port ${p#*:}" >&2; tail -n 5 "$DIR"/log/*.out >&2 || true; exit 1; }
  done
}

start_dovecot() {
  local pidf=$DIR/run/dovecot.pid
  if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then return 0; fi
  local d=$DIR/dovecot
  # an emptied base_dir of its own, else an earlier run's penalties slow logins down
  rm -rf "$d/run"
  mkdir -p "$d/run" "$d/state"
  sed "s|@DIR@|$DIR|g" "$PEERS/dovecot.conf.in" > "$d/dovecot.conf"
  sed "s|@DIR@|$DIR|g" "$PEERS/dovecot-oauth2.conf.in" > "$d/oauth2.conf"
  printf "ana:{PLAIN}ana-pw\nluis:{PLAIN}luis-pw\npepa:{PLAIN}pepa-pw\ntito:{PLAIN}tito-pw\n" > "$d/users"
  # mail belongs to an unprivileged user (dovecot refuses uid 0 for mail)
  local u m
  for u in ana luis pepa tito; do
    m=$DIR/mail/$u/Maildir
    mkdir -p "$m/cur" "$m/new" "$m/tmp"
    [ -f "$m/new/1.orvel" ] || printf "From: a@example.com\r\nTo: %s@example.com\r\nSubject: uno\r\n\r\nhola\r\n" "$u" > "$m/new/1.orvel"
  done
  chown -R 65534:65534 "$DIR/mail"
  setsid /usr/sbin/dovecot -F -c "$d/dovecot.conf" >"$DIR/log/dovecot.out" 2>&1 < /dev/null &
  echo $! > "$pidf"
}

start_vsftpd() { # port implicit pasvmin pasvmax
  local pidf=$DIR/run/vsftpd-$1.pid
  if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; then return 0; fi
  # vsftpd logs in system users only (PAM): one of our own, home in the state folder
  if ! id orvelftp >/dev/null 2>&1; then
    useradd -M -d "$DIR/vsftp" -s /bin/sh orvelftp
  fi
  echo "orvelftp:vsftp-pw" | chpasswd
  mkdir -p "$DIR/vsftp/in" /var/run/vsftpd/empty
  usermod -d "$DIR/vsftp" orvelftp >/dev/null 2>&1 || true
  chown -R orvelftp "$DIR/vsftp"
  sed "s|@DIR@|$DIR|g; s|@PORT@|$1|g; s|@IMPLICIT@|$2|g; s|@PASVMIN@|$3|g; s|@PASVMAX@|$4|g" \
    "$PEERS/vsftpd.conf.in" > "$DIR/run/vsftpd-$1.conf"
  setsid /usr/sbin/vsftpd "$DIR/run/vsftpd-$1.conf" >"$DIR/log/vsftpd-$1.out" 2>&1 < /dev/null &
  echo $! > "$pidf"
}

start() {
  mkdir -p "$DIR/run" "$DIR/log" "$DIR/www"
  make_ca
  start_py peers "$PEERS/peers.py" "$DIR"
  start_dovecot
  start_vsftpd 2122 NO 30100 30149
  start_vsftpd 2990 YES 30150 30199
  wait_ports
  local d
  for d in "$@"; do mkdir -p "$d"; cp "$DIR/certs/ca.pem" "$d/cacert.pem"; done
  echo "netpeers: running (state in $DIR)"
}

stop() {
  local f pid pids=() i
  for f in "$DIR"/run/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    # each peer runs in its own session: its process group goes with it (a
    # dovecot session outlives its master otherwise)
    kill -TERM -- "-$pid" 2>/dev/null || true
    pids+=("$pid")
    rm -f "$f"
  done
  for pid in "${pids[@]}"; do
    for i in $(seq 1 100); do pgrep -g "$pid" >/dev/null 2>&1 || break; sleep 0.05; done
    kill -KILL -- "-$pid" 2>/dev/null || true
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
