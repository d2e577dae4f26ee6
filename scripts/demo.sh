#!/usr/bin/env bash
# The main job on a demo database: sets up the machine, builds, creates a local
# demo database with the batch schema and one due batch, and runs the scheduler
# on it with the trace at -v. The scheduler picks the batch, records its start
# (its repeat date cleared, an open row in QV_RESULTADO) and starts its batch
# process; both trace files are shown at the end.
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
isql "$db" >/dev/null <<'SQL'
insert into QV_LOTE (CODIGO, DESCRIPCION, FECHA_EJEC_REPETIR) values ('LOTDEMO', 'Lote de demostracion', cast('TODAY' as timestamp));
insert into TEST_LOTES_EJEC (ORDEN, COD_LOTE, EJECUTANDO, FECHA, MAX_EJEC_MINUTOS) values (1, 'LOTDEMO', 'N', cast('YESTERDAY' as timestamp), 30);
commit;
SQL

# The program runs from a folder of its own: its trace files are written beside it.
mkdir -p "$demo"
rm -f "$demo"/*.log "$demo"/*.log.old*
cp build/app/orvelservicespdf "$demo/"

echo "== scheduler: $demo/orvelservicespdf -d $db -v"
# The password is handed over through the environment, not on the command line.
status=0
ORVEL_ADMIN_PASSWORD=$password "$demo/orvelservicespdf" -d "$db" -v || status=$?
sleep 1  # the batch process runs on its own; give it a moment to write its trace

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
echo "== run state of the batch in the database"
isql "$db" <<'SQL'
select CODIGO, FECHA_EJEC_REPETIR, SUSPENDIDO from QV_LOTE;
select ID, COD_LOTE, FECHA, RESULTADO from QV_RESULTADO;
SQL
exit $status
