// The batch run: result rows, the task loop with its error flags, the task
// connection, and how a failing run ends.
#include <gtest/gtest.h>

#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// A task whose one document runs the script; the task has no list.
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
