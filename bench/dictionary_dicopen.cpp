// Opening a dictionary-aware query against the statements that open sends.
//
// A table of 100 columns with a dictionary row per column (z_dic_campos) and
// a row in Z_DIC_TABLAS, 20 data rows. Per round, interleaved:
//   - open: a new TOrvIBQuery over the 100 columns opened and closed (the
//     SELECT analysis, the dictionary read, its application to the fields, the
//     field order, the commit after opening);
//   - bare: the same statements sent through TIBSQL with the same parameters,
//     every row fetched (the SELECT itself, the dictionary probe, the
//     temporary-table map, the table settings, the extension procedure for the
//     table and for each of the 100 columns, the synchronised columns, the
//     table type, the column query, the key and the foreign keys, the commit).
// Goal: open costs at most 1.3 times bare.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dictionary/orvibquery.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "bench/benchdb.h"
#include "tests/support/testsupport.h"

namespace {

// duration<double> counts in units of one second, so the clock's integer ticks become a fraction
// instead of being cut off: 1.5 ms gives 0.0015.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Pads the number to three digits: 7 gives C007 and 100 gives C100. The upper case matters,
// because the server stores unquoted names that way and the quoted literals built from this
// result, in Z_DIC_CAMPOS and in the IN list, are compared with the stored names.
std::string Col(int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "C%03d", i);
    return buf;
}

// Runs one statement without parameters in the caller's transaction. It does not commit, so main
// decides when the fixture's tables and rows become permanent.
void Exec(TIBDatabase& db, TIBTransaction& tr, const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(&db);
    q.SetTransaction(&tr);
    q.SetSQLText(sql);
    q.ExecQuery();
    q.Close();
}

// Expects an executed query, already on its first row if there is one; an empty result skips the
// loop. Each field is read as a variant and dropped, so the reference pays for fetching and
// converting the values as well as for execution. The final Close leaves the object ready for
// another text or new parameters.
void Drain(TIBSQL& q) {
    for (; !q.Eof(); q.Next()) {
        for (int i = 0; i < q.FieldCount(); ++i) (void)q.Fields(i).GetAsVariant();
    }
    q.Close();
}

}  // namespace

int main() {
    // The name is kept because the same database is opened next and dropped at the end.
    const std::string dbName =
        testsupport::CreateFixtureDatabase("bench_dicopen", {"dbservices_base.sql", "dictionary_dic.sql"});
    TIBDatabase db;
    OpenBenchDatabase(db, dbName);
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    db.SetDefaultTransaction(&tr);
    tr.StartTransaction();

    std::string ddl = "create table BIG100 (ID integer not null primary key";
    std::string columns = "ID";
    // The DDL and the column list grow together, so the later select and inserts name the columns
    // in table order. i % 3 picks the type: C001 is varchar, C002 numeric, C003 integer, and so
    // on.
    for (int i = 1; i <= 100; ++i) {
        ddl += ", " + Col(i) + (i % 3 == 0 ? " integer" : i % 3 == 1 ? " varchar(30)" : " numeric(15,4)");
        columns += ", " + Col(i);
    }
    Exec(db, tr, ddl + ")");
    // The server accepts rows for a new table only after the transaction that created it has
    // committed.
    tr.Commit();
    tr.StartTransaction();
    Exec(db, tr, "insert into Z_DIC_TABLAS (NOMBRE, DESCRIPCION) values ('BIG100', 'Cien columnas')");
    // POSICION runs against the select order: C001 gets 100 and C100 gets 1. The dictionary's
    // order thus differs from the order in which the columns arrive.
    for (int i = 1; i <= 100; ++i)
        Exec(db, tr,
             "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA, ANCHURA, POSICION) values ('BIG100', '" +
                 Col(i) + "', 'Columna " + std::to_string(i) + "', 12, " + std::to_string(101 - i) + ")");
    for (int r = 1; r <= 20; ++r) {
        std::string values = std::to_string(r);
        // Follows the same i % 3 rule as the DDL, so a change there must be repeated here. Row 2
        // starts with 2, 'texto', 4, 6.
        for (int i = 1; i <= 100; ++i) values += i % 3 == 1 ? ", 'texto'" : ", " + std::to_string(r * i);
        Exec(db, tr, "insert into BIG100 (" + columns + ") values (" + values + ")");
    }
    tr.Commit();
    // This transaction serves all the rounds: neither closure below starts one, so both need it
    // active on entry.
    tr.StartTransaction();
    const std::string select = "select " + columns + " from BIG100";

    // Builds a new query object on each call, so no state held in the object passes from one round
    // to the next.
    auto open = [&] {
        TOrvIBQuery q;
        q.SetDatabase(&db);
        q.SetTransaction(&tr);
        q.SetSQLText(select);
        q.Open();
        q.Close();
    };

    // The statements of the open, through TIBSQL.
    std::string inList;
    // Index 0 stands for ID and takes no comma, giving 'ID','C001',...,'C100': 101 names. The list
    // is pasted into the column query below, so it must be complete before that vector is built.
    for (int i = 0; i <= 100; ++i) inList += std::string(i ? "," : "") + "'" + (i ? Col(i) : "ID") + "'";
    // Pairs of statement text and the name of its single parameter, empty where it has none. bare
    // runs them in this order.
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'Z_DIC_TABLAS' ", ""},
        {"select NOMBRE_TABLA_O_PROC from Z_TABLAS_TEMPORALES where NOMBRE_TABLA_TEMPORAL = :nombreTablaTemp",
         "nombreTablaTemp"},
        {"select 1 as tabTipo, dt.nombre, dt.descripcion, dt.gran_tabla, dt.proteger_no_nulo, dt.tree_view, "
         "dt.campo_filtrar, dt.separar_proc from z_dic_tablas dt where dt.nombre = :nombreTabla ",
         "nombreTabla"},
        {"select * from Z_SINC_CAMPOS_RO(:nombreTabla) ", "nombreTabla"},
        {"select 1 as tabTipo from rdb$relations where rdb$relation_name = :nombreTabla union select 0 as tabTipo "
         "from rdb$procedures where rdb$procedure_name = :nombreTabla ",
         "nombreTabla"},
        {"select Trim(rf.rdb$field_name) as nombre_campo, dc.etiqueta, dc.descripcion, dc.anchura, dc.posicion, "
         "dc.solo_lectura,dc.visible, dc.valor_defecto, dc.ojear_tabla, dc.ojear_sql_select, rf.rdb$field_source, "
         "rf.rdb$description, dc.refrescar, dc.filtro_por_defecto, dc.ojear_desc, dc.campo_etiqueta, dc.ayuda, "
         "dc.es_contrasena, cp.lectura, cp.escritura, cp.condicion, cp2.lectura as lecturapublic, cp2.escritura as "
         "escriturapublic, cp2.condicion as condicionpublic, f.rdb$field_precision, f.rdb$field_scale, "
         "dc.min_nro_digitos, f.rdb$field_length, f.rdb$field_type, f.rdb$field_sub_type from rdb$relation_fields "
         "rf left join rdb$fields f on f.rdb$field_name = rf.rdb$field_source left join z_dic_campos dc on "
         "dc.nombre_tabla=rf.rdb$relation_name and dc.nombre_campo=rf.rdb$field_name left join z_campos_protegidos "
         "cp on cp.nombre_tabla=rf.rdb$relation_name and cp.nombre_campo=rf.rdb$field_name and cp.usuario=user left "
         "join z_campos_protegidos cp2 on cp2.nombre_tabla=rf.rdb$relation_name and "
         "cp2.nombre_campo=rf.rdb$field_name and cp2.usuario='PUBLIC' where rf.rdb$relation_name = :nombreTabla and "
         "rf.rdb$field_name in (" +
             inList + ") ",
         "nombreTabla"},
        {"select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
         "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :nombreTabla order "
         "by a.RDB$FIELD_POSITION ",
         "nombreTabla"},
        {"select relc.rdb$index_name,ise.rdb$field_name, ise.rdb$field_position,relc2.rdb$relation_name,"
         "ise2.rdb$field_name from rdb$index_segments ise join rdb$relation_constraints relc on "
         "relc.rdb$index_name=ise.rdb$index_name join rdb$ref_constraints rec on "
         "rec.rdb$constraint_name=relc.rdb$constraint_name join rdb$relation_constraints relc2 on "
         "relc2.rdb$constraint_name=rec.rdb$const_name_uq join rdb$index_segments ise2 on "
         "relc2.rdb$index_name=ise2.rdb$index_name and ise2.rdb$field_position=ise.rdb$field_position where "
         "relc.rdb$relation_name=:NomTabla order by relc.rdb$index_name, ise.rdb$field_position",
         "NomTabla"},
    };
    const std::string ext = "select * from z_get_dic_campos_ext(:nombreTabla, :nombreCampo, NULL, :codForm) ";
    // Runs 111 statements per call: the select, the eight fixed ones and 102 calls of the
    // extension procedure.
    auto bare = [&] {
        TIBSQL sel;
        sel.SetDatabase(&db);
        sel.SetTransaction(&tr);
        sel.SetSQLText(select);
        sel.ExecQuery();
        Drain(sel);
        TIBSQL q;
        q.SetDatabase(&db);
        q.SetTransaction(&tr);
        for (const auto& [sql, param] : fixed) {
            q.SetSQLText(sql);
            // The parameter names differ between the statements, but each one takes the table's
            // name.
            if (!param.empty()) q.ParamByName(param).SetAsString("BIG100");
            q.ExecQuery();
            Drain(q);
        }
        // The text is set once and the object is then executed repeatedly with new parameter
        // values, unlike q, which changes its text on each turn.
        TIBSQL x;
        x.SetDatabase(&db);
        x.SetTransaction(&tr);
        x.SetSQLText(ext);
        x.ParamByName("nombreTabla").SetAsString("BIG100");
        // A null column name makes this the call for the table as a whole; the loop below makes
        // those for the columns.
        x.ParamByName("nombreCampo").Clear();
        x.ParamByName("codForm").SetAsString("");
        x.ExecQuery();
        Drain(x);
        // Index 0 is ID again, so the loop makes 101 calls.
        for (int i = 0; i <= 100; ++i) {
            x.ParamByName("nombreTabla").SetAsString("BIG100");
            x.ParamByName("nombreCampo").SetAsString(i ? Col(i) : "ID");
            x.ParamByName("codForm").SetAsString("");
            x.ExecQuery();
            Drain(x);
        }
        // Retaining keeps the transaction active after the commit, which the next closure call
        // relies on.
        tr.CommitRetaining();
    };

    // Warm both (the application code is read once per process).
    open();
    bare();
    const int rounds = 40;
    double openSec = 0, bareSec = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        open();
        openSec += Seconds(std::chrono::steady_clock::now() - t0);
        // The clock is read afresh so that the bookkeeping after open is not charged to bare.
        t0 = std::chrono::steady_clock::now();
        bare();
        bareSec += Seconds(std::chrono::steady_clock::now() - t0);
    }
    // Means over all rounds, in milliseconds: 2 s over 40 rounds is 50 ms per open, printed as 20
    // opens/s.
    const double openMs = openSec * 1e3 / rounds, bareMs = bareSec * 1e3 / rounds;
    std::printf("bare statements through TIBSQL: %8.2f ms/open (%7.1f opens/s)  [reference]\n", bareMs, 1e3 / bareMs);
    // The ratio is open over bare, so lower is better. The goal is only printed; the exit code
    // does not depend on it.
    std::printf("TOrvIBQuery open, 100 columns:  %8.2f ms/open (%7.1f opens/s)  ratio %.2f (goal <= 1.3)\n", openMs,
                1e3 / openMs, openMs / bareMs);
    // Ends the transaction that the last CommitRetaining left active, before the connection closes
    // and the database is dropped.
    tr.Commit();
    db.Close();
    testsupport::DropDatabase(dbName);
    return 0;
}
