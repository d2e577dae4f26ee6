#!/usr/bin/env bash
# The main job on a demo database: sets up the machine, builds, creates a local
# demo database with the batch schema and one due batch, and runs the scheduler
# on it with the trace at -v. The scheduler picks the batch, records its start
# (its repeat date cleared, an open row in QV_RESULTADO) and starts its batch
# process, which runs the batch's two tasks (a SYLK export of the customers and
# a script whose listing is its document) and writes each e-mail to the delivery
# folder; the traces, the delivery folder and the result rows are shown at the end.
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
# Each e-mail group of the batch is written to a sub-folder of this folder.
envios=$demo/envios
rm -rf "$envios"
export ORVEL_DELIVERY_DIR=$PWD/$envios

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
echo
echo "== run state of the batch in the database"
isql "$db" <<'SQL'
select CODIGO, FECHA_EJEC_REPETIR, FECHA_ULTIMA_EJECUCION, SUSPENDIDO from QV_LOTE;
select ID, COD_LOTE, NRO_LIN_TAREA, FECHA_EJEC, RESULTADO, RESULTADO_ENVIO from QV_RESULTADO;
SQL
exit $status
