// The batch run: result rows and their descriptions, the task loop with its
// error flags, the task connection, and how a failing run ends.
#include <gtest/gtest.h>

#include "foundation/codepage.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::FullText;
using testsupport::RunIsql;

// A task whose one document runs the script; the task has no list. Flags:
// ACTIVO, SUSPENDER_ON_ERROR, PARAR_ON_ERROR, EJEC_SIEMPRE.
std::string Task(const std::string& code, int line, const std::string& flags, const std::string& script,
                 const std::string& extra = "") {
    return "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, ACTIVO, SUSPENDER_ON_ERROR, PARAR_ON_ERROR, "
           "EJEC_SIEMPRE, EMAIL_ASUNTO" +
           std::string(extra.empty() ? "" : ", CON_USUARIO, CON_GRUPO, CON_CONTRASENA") + ") values ('" + code + "', " +
           std::to_string(line) + ", 'T" + std::to_string(line) + "', " + flags + ", 'Asunto'" + extra + ");\n" +
           "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('" + code + "', " +
           std::to_string(line) + ", 1, 'D', " + Sql(script) + ");\n";
}

TEST(BatchRun, ResultRowsOfARun) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db,
            "insert into QV_LOTE (CODIGO, FECHA_ULTIMA_EJECUCION) values ('L1', '2024-01-01');"
            "insert into QV_RESULTADO (ID, COD_LOTE) values (50, 'L1');" +
                Task("L1", 1, "'S', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (1, 'uno')") +
                Task("L1", 2, "'N', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (2, 'dos')") +
                Task("L1", 3, "'S', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (3, 'tres')") + "commit;");
    auto rec = std::make_shared<TRecording>();
    TRunOutcome r = RunBatch(db, "L1", "20240301", rec);
    EXPECT_FALSE(r.Failed) << r.FailureText;
    // The scheduler's row taken over by task 1; a generator row for task 3; none for the inactive one.
    EXPECT_EQ(Query(db, "select ID, NRO_LIN_TAREA, RESULTADO, FECHA_EJEC from QV_RESULTADO order by ID"),
              (Rows{{"50", "1", "OK", "01/03/2024"}, {"1001", "3", "OK", "01/03/2024"}}));
    EXPECT_EQ(QueryOne(db, "select FECHA_ULTIMA_EJECUCION from QV_LOTE"), "01/03/2024");
    EXPECT_EQ(Query(db, "select ID from T_TAREA_TRABAJO order by ID"), (Rows{{"1"}, {"3"}}));
    // Start and end of each task notify the task's user (the run's once the task has none).
    EXPECT_EQ(Query(db, "select USUARIO, TEXTO from UT_MENSAJES_CAPTURA order by ID"),
              (Rows{{"", "RTL:"}, {"SYSDBA", "RTL:"}, {"", "RTL:"}, {"SYSDBA", "RTL:"}}));
    // Each task without list delivers one e-mail, through the company's SMTP server.
    ASSERT_EQ(rec->Of("email").size(), 2u);
    EXPECT_EQ(rec->Calls[0].Smtp, "SMTP_EMPRESA");
    EXPECT_EQ(rec->Calls[0].Names, (std::vector<std::string>{"Adjunto_L1_1_1.txt"}));
}

}  // namespace

namespace {

// The list of the three recipients, each row its own e-mail (TO from EMAIL).
std::string ClientList(const std::string& code, int line) {
    return "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('LCLI', 'Clientes', 'select ID, NOMBRE, "
           "EMAIL from CLIENTE order by ID') ;"
           "insert into QV_TAREA_DEST values ('" +
           code + "', " + std::to_string(line) + ", 1, 'TO', 'nadie@example.com', 'EMAIL');";
}

struct StopCase {
    const char* title;
    const char* stopFlag;
    Rows work;
    Rows results;
};

TEST(BatchRun, StopFlagAndARowThatFails) {
    const StopCase cases[] = {
        // The whole task's script work is undone; task 2 is skipped, task 3 always runs.
        {"stop flag", "'S'", {{"3", "semilla"}, {"11", "siempre"}}, {{"1", "ERROR"}, {"2", "<null>"}, {"3", "OK"}}},
        // Only the failing row's work is undone; the task goes on and ends OK.
        {"no stop flag",
         "'N'",
         {{"1", "fila"}, {"2", "fila"}, {"3", "semilla"}, {"10", "normal"}, {"11", "siempre"}},
         {{"1", "OK"}, {"2", "OK"}, {"3", "OK"}}},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        ResetBatchTables(db);
        RunIsql(db, "insert into QV_LOTE (CODIGO) values ('L2'); insert into T_TAREA_TRABAJO values (3, 'semilla');" +
                        ClientList("L2", 1) +
                        Task("L2", 1, "'S', 'N', " + std::string(c.stopFlag) + ", 'N'",
                             "insert into T_TAREA_TRABAJO (ID, TEXTO) values (:ID, 'fila')") +
                        "update QV_TAREA set COD_LISTA_DEST = 'LCLI' where NRO_LINEA = 1;"
                        "insert into QV_DOC_PARAM values ('L2', 1, 1, 'ID', null, 'ID');" +
                        Task("L2", 2, "'S', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (10, 'normal')") +
                        Task("L2", 3, "'S', 'N', 'N', 'S'", "insert into T_TAREA_TRABAJO values (11, 'siempre')") +
                        "commit;");
        testsupport::TraceCapture trace(tlTrace);
        auto rec = std::make_shared<TRecording>();
        RunBatch(db, "L2", "20240301", rec);
        EXPECT_EQ(Query(db, "select ID, TEXTO from T_TAREA_TRABAJO order by ID"), c.work) << c.title;
        EXPECT_EQ(Query(db, "select NRO_LIN_TAREA, RESULTADO from QV_RESULTADO order by ID"), c.results) << c.title;
        const std::string description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1");
        if (std::string(c.stopFlag) == "'S'") {
            EXPECT_NE(description.find("violation of PRIMARY or UNIQUE KEY"), std::string::npos) << description;
            EXPECT_TRUE(trace.Contains("Saltar tarea 2 (T2) del lote L2...")) << c.title;
            // The recipient query shares the task's transaction, whose end it traces.
            EXPECT_TRUE(trace.Contains("End transacciónpara  [TOrvQuery]")) << c.title;
            EXPECT_EQ(QueryOne(db, "select MENSAJE from Z_LOG_CAPTURA where NIVEL = 'ERROR'"), "Error, lote parado");
            // Rows 1 and 2 went out before row 3 failed; then the task that always runs.
            EXPECT_EQ(rec->Of("email").size(), 3u) << c.title;
        } else {
            EXPECT_NE(description.find("Error para ID=3,NOMBRE="), std::string::npos) << c.title << description;
            EXPECT_EQ(QueryOne(db, "select MENSAJE from Z_LOG_CAPTURA where NIVEL = 'AVISO'"), "Error ignorado");
            // Rows 1 and 2 are sent, row 3 is not; tasks 2 and 3 send theirs.
            auto emails = rec->Of("email");
            ASSERT_EQ(emails.size(), 4u) << c.title;
            EXPECT_EQ(emails[0].Email.To, "ana@example.com");
            EXPECT_EQ(emails[1].Email.To, "inigo@example.com");
        }
    }
}

TEST(BatchRun, SuspendFlagsAndEvents) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db, "insert into QV_LOTE (CODIGO) values ('L3');" +
                    Task("L3", 1, "'S', 'S', 'N', 'N'", "select 1 from rdb$database") +
                    Task("L3", 2, "'S', 'N', 'N', 'N'", "select 1 from rdb$database") +
                    "update QV_TAREA set COD_LISTA_DEST = 'NO_HAY';"
                    "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "L3", "20240301", rec);
    EXPECT_EQ(Query(db, "select NRO_LIN_TAREA, RESULTADO, DESCRIPCION from QV_RESULTADO order by ID"),
              (Rows{{"1", "ERROR", "No existe la lista de destinatarios NO_HAY"},
                    {"2", "ERROR", "No existe la lista de destinatarios NO_HAY"}}));
    // The first failure suspends the batch; a failed task never advances its last-run date.
    EXPECT_EQ(Query(db, "select SUSPENDIDO, TRG_OFF, FECHA_ULTIMA_EJECUCION from QV_LOTE"),
              (Rows{{"S", "S", "<null>"}}));
    EXPECT_EQ(
        Query(db, "select NIVEL, TIPO_OBJETO, CLAVE, NOMBRE, MENSAJE from Z_LOG_CAPTURA order by ID"),
        (Rows{{"ERROR", "QV_LOTE", "L3", "T1", "Error, lote suspendido"}, {"ERROR", "QV_LOTE", "L3", "T2", "Error"}}));
}

TEST(BatchRun, TaskConnectionUsesTheTasksUserAndRole) {
    const std::string db = DB();
    ResetBatchTables(db);
    const std::string wrong = "Mal_Clave_93x";
    RunIsql(db, "insert into QV_LOTE (CODIGO) values ('L4');" +
                    Task("L4", 1, "'S', 'N', 'N', 'N'",
                         "insert into T_TAREA_TRABAJO select 1, CURRENT_USER || '/' || CURRENT_ROLE from "
                         "RDB$DATABASE; insert into T_TAREA_TRABAJO select ID + 100, 'rol' from T_SOLO_ROL",
                         ", 'ORVEL_TAREA', 'R_TAREA', " + Sql(TaskPassword())) +
                    Task("L4", 2, "'S', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (2, 'nunca')",
                         ", 'ORVEL_TAREA', '', " + Sql(wrong)) +
                    "commit;");
    testsupport::TraceCapture trace(tlAll);
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "L4", "20240301", rec);
    EXPECT_EQ(Query(db, "select ID, TEXTO from T_TAREA_TRABAJO order by ID"),
              (Rows{{"1", "ORVEL_TAREA/R_TAREA"}, {"107", "rol"}}));
    auto results = Query(db, "select NRO_LIN_TAREA, RESULTADO, DESCRIPCION from QV_RESULTADO order by ID");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0][1], "OK");
    EXPECT_EQ(results[1][1], "ERROR");
    EXPECT_NE(results[1][2].find("password"), std::string::npos) << results[1][2];
    // No password of a task or of the run in the trace, the events or the results.
    for (const std::string& secret : {wrong, testsupport::FbPassword()}) {
        EXPECT_FALSE(trace.Contains(secret)) << secret;
        EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where DETALLE containing " + Sql(secret) +
                                   " or MENSAJE containing " + Sql(secret)),
                  "0");
        EXPECT_EQ(results[1][2].find(secret), std::string::npos);
    }
    // The task user is notified at the end of its task.
    EXPECT_EQ(QueryOne(db, "select count(*) from UT_MENSAJES_CAPTURA where USUARIO = 'ORVEL_TAREA'"), "4");
}

TEST(BatchRun, NothingIsWrittenOnceTerminated) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db,
            "insert into QV_LOTE (CODIGO) values ('L5'); insert into QV_RESULTADO (ID, COD_LOTE) values (60, 'L5');" +
                Task("L5", 1, "'S', 'N', 'N', 'N'", "insert into T_TAREA_TRABAJO values (1, 'x')") + "commit;");
    auto rec = std::make_shared<TRecording>();
    TRunOutcome r = RunBatch(db, "L5", "20240301", rec, [](TDBExecLoteThread& t) { t.Terminate(); });
    EXPECT_FALSE(r.Failed);
    EXPECT_EQ(Query(db, "select ID, NRO_LIN_TAREA, RESULTADO from QV_RESULTADO"), (Rows{{"60", "<null>", "<null>"}}));
    EXPECT_EQ(QueryOne(db, "select FECHA_ULTIMA_EJECUCION from QV_LOTE"), "<null>");
}

TEST(BatchRun, DescriptionIsCutToItsColumn) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db,
            "insert into QV_LOTE (CODIGO) values ('L6'); insert into QV_RESULTADO (ID, COD_LOTE, DESCRIPCION) "
            "values (70, 'L6', '" +
                std::string(1990, 'x') + "');" + Task("L6", 1, "'S', 'N', 'N', 'N'", "select 1 from rdb$database") +
                "update QV_TAREA set COD_LISTA_DEST = 'NO_HAY'; commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "L6", "", rec);
    auto rows = Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "ERROR");
    EXPECT_EQ(rows[0][1], std::string(1990, 'x') + "No exis...");
}

// A description that fills the column to its last character is stored whole,
// whatever bytes its characters take, in a WIN1252 column and in a UTF8 one
// (whose catalogue length counts four bytes a character); one character more
// is cut, in whole characters, and marked with "...".
TEST(BatchRun, DescriptionAsLongAsItsColumn) {
    const std::string db = DB();
    struct Restore {
        std::string Db;
        ~Restore() {
            testsupport::RunIsql(Db,
                                 "alter table QV_RESULTADO drop DESCRIPCION; commit; alter table QV_RESULTADO add "
                                 "DESCRIPCION varchar(2000); commit;");
        }
    } restore{db};
    // The task's description: the failure to find its list.
    const std::string error = "No existe la lista de destinatarios Lista Ñ€çñáÇ";
    const size_t room = 2000 - Utf8Length(error);
    for (const char* charset : {"WIN1252", "UTF8"}) {
        RunIsql(db, std::string("alter table QV_RESULTADO drop DESCRIPCION; commit; alter table QV_RESULTADO add "
                                "DESCRIPCION varchar(2000) character set ") +
                        charset + "; commit;");
        for (const char* pattern : {"x", "ñáÇ", "€“”"}) {
            for (bool over : {false, true}) {
                SCOPED_TRACE(std::string(charset) + " " + pattern + (over ? " one over" : ""));
                const std::string before = FullText(pattern, over ? room + 1 : room);
                ResetBatchTables(db);
                RunIsql(db,
                        "insert into QV_LOTE (CODIGO) values ('L6'); insert into QV_RESULTADO (ID, COD_LOTE, "
                        "DESCRIPCION) values (70, 'L6', _UTF8 " +
                            Sql(before) + ");" + Task("L6", 1, "'S', 'N', 'N', 'N'", "select 1 from rdb$database") +
                            "update QV_TAREA set COD_LISTA_DEST = _UTF8 'Lista Ñ€çñáÇ'; commit;");
                auto rec = std::make_shared<TRecording>();
                RunBatch(db, "L6", "", rec);
                EXPECT_EQ(
                    Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO"),
                    (Rows{{"ERROR", before + (over ? "No existe la lista de destinatarios Lista Ñ€..." : error)}}));
            }
        }
    }
}

// A failed row is described by its values, each up to 60 characters: a
// value that fills them stays whole, one character more is cut in whole
// characters and marked with "...".
TEST(BatchRun, RowDescriptionsHoldValuesOfSixtyCharacters) {
    const std::string db = DB();
    ResetBatchTables(db);
    // "(String) " and the text: 60 characters, then 61.
    std::string sql =
        "recreate table T_DESCRIBE (ID integer not null primary key, TEXTO varchar(60)); commit;"
        "insert into QV_LOTE (CODIGO) values ('L8');"
        "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('LD', 'Filas', 'select ID, TEXTO from "
        "T_DESCRIBE order by ID');" +
        Task("L8", 1, "'S', 'N', 'N', 'N'", "select 1 / 0 from rdb$database") +
        "update QV_TAREA set COD_LISTA_DEST = 'LD';";
    std::vector<std::string> expected;
    int id = 0;
    for (const char* pattern : {"x", "ñáÇ", "€“”"}) {
        for (bool over : {false, true}) {
            const std::string text = FullText(pattern, over ? 52 : 51);
            sql += "insert into T_DESCRIBE values (" + std::to_string(++id) + ", _UTF8 " + Sql(text) + ");";
            expected.push_back("Error para ID=" + std::to_string(id) + ",TEXTO=(String) " +
                               (over ? std::string(Utf8TruncateChars(text, 48)) + "..." : text) + ":");
        }
    }
    RunIsql(db, sql + "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "L8", "", rec);
    const std::string description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO");
    for (const std::string& e : expected) EXPECT_NE(description.find(e + "\r\n"), std::string::npos) << e;
}

TEST(BatchRun, RunDateFromTheStoredLastRun) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db, "insert into QV_LOTE (CODIGO, FECHA_ULTIMA_EJECUCION) values ('L7', '2023-05-06');" +
                    Task("L7", 1, "'S', 'N', 'N', 'N'", "select 1 from rdb$database") + "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "L7", "", rec);
    EXPECT_EQ(Query(db, "select ID, FECHA_EJEC, RESULTADO from QV_RESULTADO"), (Rows{{"1001", "06/05/2023", "OK"}}));

    // A run date before the stored last run leaves it as it is.
    RunIsql(db, "delete from QV_RESULTADO; commit;");
    RunBatch(db, "L7", "20230101", rec);
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "OK");
    EXPECT_EQ(QueryOne(db, "select FECHA_ULTIMA_EJECUCION from QV_LOTE"), "06/05/2023");
}

}  // namespace
