#!/usr/bin/env bash
# The main job on a demo database: sets up the machine, builds, creates a local
# demo database with the batch schema and one due batch, and runs the scheduler
# on it with the trace at -v. The scheduler picks the batch, records its start
# (its repeat date cleared, an open row in QV_RESULTADO) and starts its batch
# process, which runs the batch's two tasks (a SYLK export of the customers and
# a script whose listing is its document) and mails each e-mail through its SMTP
# server record to a local aiosmtpd started for the demo (127.0.0.1, a free
# port); the traces, the received messages (subject, recipients, attachment
# names) and the result rows are shown at the end. With ORVEL_DELIVERY_DIR set,
# the e-mails are written to that folder instead and shown from there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
bash scripts/firebird.sh start >/dev/null
bash scripts/build.sh normal >/dev/null

password=${ORVEL_FB_PASSWORD:-masterkey}
dbdir=${ORVEL_FB_DBDIR:-/tmp/orvel-fbtest}
dbfile=$dbdir/qvxdemo.fdb
db=localhost:$dbfile
demo=build/demo

isql() { isql-fb -q -b -user SYSDBA -password "$password" "$@"; }

# A fresh demo database: the batch schema of the fixtures and one due batch.
if [ -e "$dbfile" ]; then echo "drop database;" | isql "$db" >/dev/null 2>&1 || true; fi
echo "create database '$db' user 'SYSDBA' password '$password' page_size 8192 default character set WIN1252; commit;" |
  isql-fb -q -b >/dev/null
isql "$db" <tests/fixtures/dbservices_base.sql >/dev/null
isql "$db" <tests/fixtures/app_scheduler.sql >/dev/null
isql "$db" <tests/fixtures/batch_run.sql >/dev/null
isql "$db" <tests/fixtures/net_mail.sql >/dev/null
isql "$db" <tests/fixtures/batch_delivery.sql >/dev/null
isql "$db" >/dev/null <<'SQL'
insert into QV_LOTE (CODIGO, DESCRIPCION, FECHA_EJEC_REPETIR) values ('LOTDEMO', 'Lote de demostracion', cast('TODAY' as timestamp));
insert into TEST_LOTES_EJEC (ORDEN, COD_LOTE, EJECUTANDO, FECHA, MAX_EJEC_MINUTOS) values (1, 'LOTDEMO', 'N', cast('YESTERDAY' as timestamp), 30);
insert into Z_FORMATO_EXPORT (CODIGO, ES_EXCEL, LINEA_DE_TITULO, LINEA_DE_PIE, NOM_FICHERO_ANEXO_FECHA) values ('DEMO_SLK', 'S', 'S', 'S', 'yyyymmdd');
insert into Z_DIC_CAMPOS values ('CLIENTE', 'NOMBRE', 'Nombre del cliente');
insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_CUERPO, EMAIL_DE) values ('LOTDEMO', 1, 'Clientes', 'Clientes del {DIA}', 'Adjunto la lista de clientes.', 'lotes@example.com');
insert into QV_TAREA_PARAM values ('LOTDEMO', 1, 'DIA', '_FE(//)', null);
insert into QV_TAREA_DEST values ('LOTDEMO', 1, 1, 'TO', 'jefe@example.com', null);
insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, COD_FORMATO_EXPORT, NOMBRE_FICHERO) values ('LOTDEMO', 1, 1, 'Clientes', 'select ID, NOMBRE, FECHA, IMPORTE, GRANDE, PESO, NOTA from CLIENTE order by ID', 'DEMO_SLK', 'clientes');
insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE) values ('LOTDEMO', 2, 'Guion', 'Resultado del guion', 'lotes@example.com');
insert into QV_TAREA_DEST values ('LOTDEMO', 2, 1, 'TO', 'jefe@example.com', null);
insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values ('LOTDEMO', 2, 1, 'Guion',
  'select ID, NOMBRE from CLIENTE order by ID;
   IF (2 > 1) THEN BEGIN insert into T_TAREA_TRABAJO values (1, ''demo''); END;
   select count(*) as FILAS from T_TAREA_TRABAJO', 'guion.txt');
commit;
SQL

# The program runs from a folder of its own: its trace files are written beside it.
mkdir -p "$demo"
rm -f "$demo"/*.log "$demo"/*.log.old*
cp build/app/orvelservicespdf "$demo/"
envios=${ORVEL_DELIVERY_DIR:-}
maildir=$PWD/$demo/correo
rm -rf "$maildir"
smtp_pid=
stop_smtp() { if [ -n "$smtp_pid" ]; then kill -TERM -- "-$smtp_pid" 2>/dev/null || kill "$smtp_pid" 2>/dev/null || true; fi; }
trap stop_smtp EXIT
if [ -z "$envios" ]; then
  # The company's SMTP server record (SMTP_EMPRESA) points at an aiosmtpd of
  # the demo's own, which keeps every message with its envelope in a maildir.
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$maildir" \
    >"$demo/aiosmtpd.out" 2>&1 </dev/null &
  smtp_pid=$!
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  echo "update SERVICIO set PUERTO = $port where CODIGO = 'SMTP_PEER'; commit;" | isql "$db" >/dev/null
  echo "== aiosmtpd on 127.0.0.1:$port (messages in $maildir)"
fi

echo "== scheduler: $demo/orvelservicespdf -d $db -v"
# The password is handed over through the environment, not on the command line.
status=0
ORVEL_ADMIN_PASSWORD=$password "$demo/orvelservicespdf" -d "$db" -v || status=$?
# The batch process runs on its own: wait (at most a minute) for its end line.
for _ in $(seq 1 120); do
  grep -qs "terminado \*\*\*\*\*" "$demo"/orvelservicespdf_*.log && break
  sleep 0.5
done

echo
echo "== trace of the scheduler ($demo/orvelservicespdf.log)"
cat "$demo/orvelservicespdf.log"
for f in "$demo"/orvelservicespdf_*.log; do
  [ -e "$f" ] || continue
  echo
  echo "== trace of the batch process ($f)"
  cat "$f"
done
echo
if [ -n "$envios" ]; then
  echo "== delivery folder ($envios)"
  for g in "$envios"/*/; do
    [ -d "$g" ] || continue
    echo "-- $g"
    ls -l "$g"
    cat "$g/envio.txt"
    for f in "$g"*; do
      case "$f" in
        */envio.txt) ;;
        *.slk | *.csv) echo "   ---- $(basename "$f") (SYLK, code page 1252):"; iconv -f CP1252 -t UTF-8 "$f" | sed 's/\r$//' ;;
        *) echo "   ---- $(basename "$f"):"; sed 's/\r$//' "$f" ;;
      esac
    done
  done
else
  echo "== messages received by aiosmtpd ($maildir)"
  /usr/bin/python3 - "$maildir" <<'PY'
import email.header, email.policy, mailbox, sys
box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
msgs = sorted((m for m in box), key=lambda m: m.get("Date", ""))
if not msgs:
    print("(no message arrived)")
for n, raw in enumerate(msgs, 1):
    m = email.message_from_bytes(raw.as_bytes(), policy=email.policy.default)
    print("-- message %d" % n)
    print("   Subject:    %s" % m["Subject"])
    print("   From:       %s" % m["From"])
    print("   To:         %s" % m["To"])
    if m["Cc"]:
        print("   Cc:         %s" % m["Cc"])
    print("   Envelope:   %s -> %s" % (m["X-MailFrom"], m["X-RcptTo"]))
    print("   X-Mailer:   %s" % m["X-Mailer"])
    names = [p.get_filename() for p in m.walk() if p.get_filename()]
    print("   Attachments: %s" % (", ".join(names) if names else "(none)"))
PY
fi
echo
echo "== run state of the batch in the database"
isql "$db" <<'SQL'
select CODIGO, FECHA_EJEC_REPETIR, FECHA_ULTIMA_EJECUCION, SUSPENDIDO from QV_LOTE;
select ID, COD_LOTE, NRO_LIN_TAREA, FECHA_EJEC, RESULTADO, RESULTADO_ENVIO from QV_RESULTADO;
SQL
exit $status
