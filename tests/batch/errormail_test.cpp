// The error mail of a failed task: only with both error addresses, and its
// failures never change the run.
#include <gtest/gtest.h>

#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

const char* const FailingTask =
    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST) values ('LE', 1, 'Facturas', 'NO_HAY');";

// An error mail needs both addresses, and a null and an empty string count equally as missing.
// When it is sent, its text is the message of the task's error.
TEST(ErrorMail, GoesToTheErrorRecipientOnly) {
    struct Case {
        const char* title;
        // dest and sender are pasted into the insert as they are, so they hold SQL literals with
        // their own quotes, or the word null.
        const char* dest;
        const char* sender;
        bool sent;
    };
    const Case cases[] = {
        {"both addresses", "'errores@x'", "'lotes@x'", true},
        {"no recipient", "null", "'lotes@x'", false},
        {"no sender", "'errores@x'", "''", false},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        ResetBatchTables(db);
        RunIsql(db, std::string("insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values "
                                "('LE', ") +
                        c.dest + ", " + c.sender + ");" + FailingTask + "commit;");
        auto rec = std::make_shared<TRecording>();
        RunBatch(db, "LE", "20240301", rec);
        auto errors = rec->Of("error");
        // An ASSERT, because errors[0] is read next and would be out of range if no mail had been
        // recorded.
        ASSERT_EQ(errors.size(), c.sent ? 1u : 0u) << c.title;
        if (c.sent) {
            EXPECT_EQ(errors[0].Email.Subject, "Error en el lote LE, tarea Facturas");
            EXPECT_EQ(errors[0].Email.To, "errores@x");
            EXPECT_EQ(errors[0].From, "lotes@x");
            EXPECT_EQ(errors[0].Text, "No existe la lista de destinatarios NO_HAY");
        }
    }
}

// Two ways for the error mail to fail: the delivery throws, or there is no mail server to use. In
// both the trace gets the reason and the run goes on.
TEST(ErrorMail, FailuresAreTracedAndSwallowed) {
    const std::string db = DB();
    ResetBatchTables(db);
    RunIsql(db,
            std::string("insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values ('LE', "
                        "'errores@x', 'lotes@x');") +
                FailingTask +
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO) values ('LE', 2, 'Sigue', 'x');"
                "commit;");
    testsupport::TraceCapture trace(tlTrace);
    auto rec = std::make_shared<TRecording>();
    // Only error mails are refused, so a failure seen in the trace must come from that path.
    rec->OnCall = [](const TDeliveryCall& c) {
        if (c.Kind == "error") throw Exception("421 servicio no disponible");
    };
    RunBatch(db, "LE", "20240301", rec);
    EXPECT_TRUE(trace.Contains("...EmailError EXCEPTION: EmailError error - 421 servicio no disponible"));
    // Task 1 keeps its own ERROR and task 2 still runs to OK, so the exception thrown by the mail
    // neither ends the batch nor touches the next task.
    EXPECT_EQ(Query(db, "select NRO_LIN_TAREA, RESULTADO from QV_RESULTADO order by ID"),
              (Rows{{"1", "ERROR"}, {"2", "OK"}}));

    // Without any SMTP server for the task.
    ResetBatchTables(db);
    // This changes the company data for the whole test database, so the server name has to be put
    // back after the run or later tests would find no mail server.
    RunIsql(db,
            std::string("update EMPRESA_COMUNICACION set SERVIDOR_SMTP = null;"
                        "insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values ('LE', "
                        "'errores@x', 'lotes@x');") +
                FailingTask + "commit;");
    // A second capture, opened after the first run, keeps that run's lines out of the search
    // below.
    testsupport::TraceCapture trace2(tlTrace);
    // The new recorder starts without calls and without the throwing handler, so an empty list
    // means that the delivery was not reached at all.
    rec = std::make_shared<TRecording>();
    RunBatch(db, "LE", "20240301", rec);
    RunIsql(db, "update EMPRESA_COMUNICACION set SERVIDOR_SMTP = 'SMTP_EMPRESA'; commit;");
    EXPECT_TRUE(
        trace2.Contains("...EmailError EXCEPTION: No se ha asignado ningún servidor smtp en los datos de empresa"));
    EXPECT_TRUE(rec->Calls.empty());
}

TEST(ErrorMail, BatchTableWithoutErrorColumns) {
    // This test needs a database whose QV_LOTE has no error address columns, so it builds its own
    // and does not use the shared one. Being static, it is created once per process.
    static std::string db = testsupport::CreateFixtureDatabase(
        "batch_noerr", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql"});
    RunIsql(db, std::string("insert into QV_LOTE (CODIGO) values ('LE');") + FailingTask + "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LE", "20240301", rec);
    // Missing columns act like missing addresses: no mail goes out, and the task's own failure is
    // still recorded.
    EXPECT_TRUE(rec->Calls.empty());
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "ERROR");
}

}  // namespace
