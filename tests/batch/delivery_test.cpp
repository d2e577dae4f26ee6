// Recipient rows grouped into e-mails (or filings) and handed to the delivery;
// the document, delivery and connection-failure policies; static list lines.
#include <gtest/gtest.h>

#include "batch/orvdelivery.h"
#include "tests/batch/batchtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;

// One recipient row for T_FILAS. Rows group on email when they follow one another, so the order of
// the vector matters as much as the addresses. falla defaults to false, which lets the tests write
// {1, "a@x"} for a row whose documents succeed.
struct Fila {
    int orden;
    std::string email;
    bool falla = false;
};

// Rows, and a task of batch LD over them: TO from EMAIL, subject "Factura",
// one script document "Factura.txt" per row that fails for FALLA rows, and
// optionally a fixed file.
std::string FilasBatch(const std::vector<Fila>& filas, bool fixedFile, const std::string& listType = "",
                       int scriptDocs = 1, const std::string& taskFlags = "'N', 'N'") {
    std::string sql =
        "insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values ('LD', "
        "'errores@example.com', 'lotes@example.com');";
    // NRO_DOC is 100 + orden, so row 1 is stored as 101. Filed documents carry this number in
    // their names, which tells the expectations which row a document came from.
    for (const auto& f : filas)
        sql += "insert into T_FILAS values (" + std::to_string(f.orden) + ", " + Sql(f.email) + ", '" +
               (f.falla ? "S" : "N") + "', " + std::to_string(100 + f.orden) + ");";
    // An empty listType becomes SQL null and the groups go out as e-mails; a value such as FACTURA
    // makes them filings of that type. The list's select sorts by ORDEN, since grouping depends on
    // which rows are neighbours.
    sql += "insert into QV_LISTA_DEST (CODIGO, NOMBRE, TIPO_DOCUMENTO, SELECT_SQL) values ('LF', 'Filas', " +
           (listType.empty() ? std::string("null") : Sql(listType)) +
           ", 'select ORDEN, EMAIL, NRO_DOC from T_FILAS order by ORDEN');"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_DE, "
           "PARAR_ON_ERROR, FALLO_ENVIO_ES_ERROR) values ('LD', 1, 'Facturas', 'LF', 'Factura', "
           "'ventas@example.com', " +
           taskFlags +
           ");"
           "insert into QV_TAREA_DEST values ('LD', 1, 1, 'TO', null, 'EMAIL');";
    if (fixedFile)
        sql +=
            "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, FICHERO, NOMBRE_FICHERO) values ('LD', "
            "1, 1, 'Fijo', 'PDF', 'condiciones.pdf');";
    for (int d = 0; d < scriptDocs; ++d) {
        const std::string line = std::to_string(2 + d);
        sql +=
            "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values "
            "('LD', 1, " +
            line +
            ", 'Factura', 'select ORDEN, 1 / (case when FALLA = ''S'' then 0 else 1 end) as UNO from T_FILAS "
            "where ORDEN = :ORDEN', 'Factura.txt');"
            "insert into QV_DOC_PARAM values ('LD', 1, " +
            line + ", 'ORDEN', null, 'ORDEN');";
    }
    // The commit must stay the last text of the script: one test cuts exactly that word and its
    // semicolon off the end to add more documents before committing.
    return sql + "commit;";
}

// Each delivery as "to: name, name" (or "file: ...", "error: subject").
std::vector<std::string> Calls(const TRecording& rec) {
    // Keeps the calls in the order they were recorded, error mails included, so a comparison
    // checks the sequence as well as the contents. An e-mail to a@x with one document reads "a@x:
    // Factura.txt", a filing reads "file FACTURA: 101=Factura.txt".
    std::vector<std::string> out;
    for (const auto& c : rec.Calls) {
        std::string s = c.Kind == "email" ? c.Email.To + ":" : c.Kind == "file" ? "file " + c.DocType + ":" : "error:";
        if (c.Kind == "error") s += " " + c.Email.Subject + " -> " + c.Email.To;
        for (const auto& n : c.Names) s += " " + n;
        out.push_back(s);
    }
    return out;
}

// One input sequence and the deliveries it must give. An empty listType means e-mails, scriptDocs
// is the number of script documents made per row, and calls uses the text form built by Calls, in
// delivery order.
struct GroupCase {
    const char* title;
    std::vector<Fila> filas;
    bool fixedFile;
    std::string listType;
    int scriptDocs;
    std::vector<std::string> calls;
};

TEST(Grouping, RowSequences) {
    // In the last case a row brings three documents. Six rows make 18, still under 20, so row 7
    // joins and the group closes at 21; row 8 opens the next one. The limit is thus tested between
    // rows and a row's documents are not split. In the two failure cases the error mail comes
    // before the later groups, and a document already made for row 1 is lost when row 2 of the
    // same group fails.
    const GroupCase cases[] = {
        {"equal keys share one e-mail, the fixed file once",
         {{1, "a@x"}, {2, "a@x"}, {3, "a@x"}, {4, "b@x"}},
         true,
         "",
         1,
         {"a@x: condiciones.pdf Factura.txt Factura_1.txt Factura_2.txt", "b@x: condiciones.pdf Factura.txt"}},
        {"a key seen again later starts a new e-mail",
         {{1, "a@x"}, {2, "b@x"}, {3, "a@x"}},
         false,
         "",
         1,
         {"a@x: Factura.txt", "b@x: Factura.txt", "a@x: Factura.txt"}},
        {"a failing document drops its row's e-mail, the next row gets its own",
         {{1, "a@x", true}, {2, "a@x"}, {3, "b@x"}},
         false,
         "",
         1,
         {"error: Error en el lote LD, tarea Facturas -> errores@example.com", "a@x: Factura.txt", "b@x: Factura.txt"}},
        {"a failing document drops the whole group it belongs to",
         {{1, "a@x"}, {2, "a@x", true}, {3, "b@x"}},
         false,
         "",
         1,
         {"error: Error en el lote LD, tarea Facturas -> errores@example.com", "b@x: Factura.txt"}},
        {"filed by type: NRO_DOC= names, repeated; groups close at 20 documents",
         {{1, "a@x"}, {2, "a@x"}, {3, "a@x"}, {4, "a@x"}, {5, "a@x"}, {6, "a@x"}, {7, "a@x"}, {8, "a@x"}},
         false,
         "FACTURA",
         3,
         {"file FACTURA: 101=Factura.txt 101=Factura.txt 101=Factura.txt 102=Factura.txt 102=Factura.txt "
          "102=Factura.txt 103=Factura.txt 103=Factura.txt 103=Factura.txt 104=Factura.txt 104=Factura.txt "
          "104=Factura.txt 105=Factura.txt 105=Factura.txt 105=Factura.txt 106=Factura.txt 106=Factura.txt "
          "106=Factura.txt 107=Factura.txt 107=Factura.txt 107=Factura.txt",
          "file FACTURA: 108=Factura.txt 108=Factura.txt 108=Factura.txt"}},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        // The cases reuse the batch code LD and the same line numbers, so the tables have to be
        // emptied before the next script is loaded.
        ResetBatchTables(db);
        RunIsql(db, FilasBatch(c.filas, c.fixedFile, c.listType, c.scriptDocs));
        auto rec = std::make_shared<TRecording>();
        RunBatch(db, "LD", "20240301", rec);
        EXPECT_EQ(Calls(*rec), c.calls) << c.title;
        // Failed documents leave the task at OK here, because FilasBatch sets PARAR_ON_ERROR to N
        // by default.
        EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "OK") << c.title;
    }
}

// A taken name gets the first free number before its extension. In row 1, FACTURA.PDF clashes with
// Factura.pdf and becomes FACTURA_1.PDF; factura.pdf then finds 1 and 2 in use and becomes
// factura_3.pdf; Factura_1.pdf clashes with FACTURA_1.PDF and becomes Factura_1_1.pdf. Row 2
// starts with Factura.pdf and gets 4, since 1 to 3 are gone.
TEST(Grouping, TakenAttachmentNamesAreNumberedWithoutRegardToCase) {
    const std::string db = DB();
    ResetBatchTables(db);
    std::string sql = FilasBatch({{1, "a@x"}, {2, "a@x"}}, false, "", 0);
    // The commit is removed so that the extra documents go into the same script ahead of it; it is
    // put back when the script is run.
    sql.resize(sql.size() - std::string("commit;").size());
    // The order matters: Factura_2.pdf comes before the second lower-case name, so numbering has
    // to step over a number that was taken by a plain name and not by an earlier clash.
    const char* const names[] = {"Factura.pdf", "FACTURA.PDF", "Factura_2.pdf", "factura.pdf", "Factura_1.pdf"};
    for (int d = 0; d < 5; ++d)
        sql += "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values ('LD', "
               "1, " +
               std::to_string(d + 1) + ", 'D', 'select 1 from RDB$DATABASE', " + Sql(names[d]) + ");";
    RunIsql(db, sql + "commit;");
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LD", "20240301", rec);
    // Both rows in one e-mail: the second row's names go on from the first's.
    EXPECT_EQ(Calls(*rec), std::vector<std::string>{
                               "a@x: Factura.pdf FACTURA_1.PDF Factura_2.pdf factura_3.pdf Factura_1_1.pdf Factura_4.pdf "
                               "FACTURA_5.PDF Factura_2_1.pdf factura_6.pdf Factura_1_2.pdf"});
}

TEST(Grouping, DocumentsOfAGroupInOrderWithTheirContent) {
    const std::string db = DB();
    ResetBatchTables(db);
    // Two rows with one address plus the fixed file give a single e-mail with three documents: the
    // file, then the listing of row 1, then that of row 2.
    RunIsql(db, FilasBatch({{1, "a@x"}, {2, "a@x"}}, true));
    auto rec = std::make_shared<TRecording>();
    RunBatch(db, "LD", "20240301", rec);
    // These size checks are ASSERTs because the lines after them index into the vectors and must
    // not run on a shorter result.
    ASSERT_EQ(rec->Calls.size(), 1u);
    const auto& c = rec->Calls[0];
    EXPECT_EQ(c.From, "ventas@example.com");
    EXPECT_EQ(c.Email.Subject, "Factura");
    ASSERT_EQ(c.Docs.size(), 3u);
    EXPECT_EQ(c.Docs[0], "PDF");
    // The text listing of the row's select.
    EXPECT_NE(c.Docs[1].find("# SQL: \r\n# select ORDEN,"), std::string::npos) << c.Docs[1];
    // Columns are separated by tabs and lines end in CRLF. UNO is 1 because neither row is marked
    // as failing.
    EXPECT_NE(c.Docs[1].find("\r\n#ORDEN\tUNO\r\n1\t1\r\n#  OK\r\n"), std::string::npos) << c.Docs[1];
    // The third document shows ORDEN 2, so the parameter is bound afresh for the second row and
    // the first listing is not reused.
    EXPECT_NE(c.Docs[2].find("\r\n#ORDEN\tUNO\r\n2\t1\r\n#  OK\r\n"), std::string::npos) << c.Docs[2];
    // The "Enviado" event names the attachments.
    EXPECT_EQ(QueryOne(db, "select DETALLE from Z_LOG_CAPTURA where MENSAJE = 'Enviado'"),
              "Asunto: Factura\r\nDe: ventas@example.com\r\nTo: a@x\r\nAdjunto 1: condiciones.pdf\r\nAdjunto 2: "
              "Factura.txt\r\nAdjunto 3: Factura_1.txt");
}

// UPDATE_SQL writes X into FALLA, a value the setup does not use, so a changed row can be told
// from an untouched one. When the delivery throws, both rows must still read N, which leaves them
// to be picked up again.
TEST(Grouping, FiledGroupsCommitTheirRowsUpdates) {
    for (bool fail : {false, true}) {
        const std::string db = DB();
        ResetBatchTables(db);
        // FilasBatch has already committed its rows; the list LF is changed afterwards in the same
        // isql run, with its own commit.
        RunIsql(db, FilasBatch({{1, "a@x"}, {2, "b@x"}}, false, "FACTURA") +
                        "update QV_LISTA_DEST set UPDATE_SQL = 'update T_FILAS set FALLA = ''X'' where ORDEN = "
                        ":ORDEN'; commit;");
        auto rec = std::make_shared<TRecording>();
        if (fail) rec->OnCall = [](const TDeliveryCall&) { throw Exception("No se puede guardar"); };
        RunBatch(db, "LD", "20240301", rec);
        // Filed: the rows count as handled; not filed: they stay as they were.
        EXPECT_EQ(Query(db, "select ORDEN, FALLA from T_FILAS order by ORDEN"),
                  fail ? (Rows{{"1", "N"}, {"2", "N"}}) : (Rows{{"1", "X"}, {"2", "X"}}));
        // A filing that fails is recorded in RESULTADO_ENVIO only; RESULTADO remains OK because
        // FALLO_ENVIO_ES_ERROR is N.
        EXPECT_EQ(Query(db, "select RESULTADO, RESULTADO_ENVIO from QV_RESULTADO"),
                  fail ? (Rows{{"OK", "ERROR"}}) : (Rows{{"OK", "<null>"}}));
    }
}

// failAt counts from 0 over the e-mail calls of the run. attempted covers the first task only and
// includes the call that fails. heldLine may be null, and then the description is not searched for
// a held-back line.
struct FailureCase {
    const char* title;
    int failAt;            // index of the failing delivery call
    bool connection;       // failing as a connection failure
    const char* flags;     // PARAR_ON_ERROR, FALLO_ENVIO_ES_ERROR
    size_t attempted;      // delivery calls made
    Rows result;           // RESULTADO, RESULTADO_ENVIO of task 1
    const char* heldLine;  // description line of the held-back groups
};

TEST(DeliveryPolicy, FailedSendsHoldBackTheRest) {
    // Three rows with different addresses make three e-mails. If the first fails, two are held
    // back; if the second fails, one has gone out and one is held back. With FALLO_ENVIO_ES_ERROR
    // at S the same failure also turns RESULTADO into ERROR.
    const FailureCase cases[] = {
        {"ignored failure",
         0,
         false,
         "'N', 'N'",
         1,
         {{"OK", "ERROR"}},
         "No se han enviado 2 correos por el error que había en un envío anterior."},
        {"ignored failure of the second",
         1,
         false,
         "'N', 'N'",
         2,
         {{"OK", "ERROR"}},
         "No se han enviado 1 correos por el error que había en un envío anterior."},
        {"connection failure",
         0,
         true,
         "'N', 'N'",
         1,
         {{"OK", "ERROR"}},
         "No se han enviado 2 correos por no poder conectar con el servidor de correo."},
        {"send failure is a task error", 0, false, "'N', 'S'", 1, {{"ERROR", "ERROR"}}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        ResetBatchTables(db);
        RunIsql(db, FilasBatch({{1, "a@x"}, {2, "b@x"}, {3, "c@x"}}, false, "", 1, c.flags));
        // A second task after it: its e-mail too waits after a connection failure.
        RunIsql(db,
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO) values ('LD', 2, 'Otra', 'Otra');"
                "insert into QV_TAREA_DEST values ('LD', 2, 1, 'TO', 'otra@x', null); commit;");
        auto rec = std::make_shared<TRecording>();
        // The counter runs on across both tasks. With failAt 0 the second task's e-mail is number
        // 1, so it is let through and its fate depends only on what the batch remembers of the
        // first failure.
        int n = 0;
        rec->OnCall = [&](const TDeliveryCall& call) {
            // Error mails pass uncounted; otherwise they would shift the index at which the
            // failure is raised.
            if (call.Kind != "email") return;
            if (n++ == c.failAt) {
                // The exception type alone makes the difference: this one stands for an
                // unreachable server and also stops the next task, while a plain Exception
                // concerns one task's sending.
                if (c.connection) throw EDeliveryConnectionFailed("Servidor SMTP inalcanzable");
                throw Exception("550 buzón lleno");
            }
        };
        RunBatch(db, "LD", "20240301", rec);
        // The failing call is not recorded; the second task's e-mail is, unless held back.
        EXPECT_EQ(rec->Of("email").size(), c.attempted - 1 + (c.connection ? 0 : 1)) << c.title;
        EXPECT_EQ(Query(db, "select RESULTADO, RESULTADO_ENVIO from QV_RESULTADO where NRO_LIN_TAREA = 1"), c.result)
            << c.title;
        const std::string description = QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1");
        EXPECT_NE(description.find("EnviarEmail error - "), std::string::npos) << c.title << description;
        if (c.heldLine != nullptr) {
            EXPECT_NE(description.find(c.heldLine), std::string::npos) << c.title << description;
        }
        // The second task sends its e-mail unless the mail server could not be reached.
        const std::string second = QueryOne(db, "select RESULTADO_ENVIO from QV_RESULTADO where NRO_LIN_TAREA = 2");
        EXPECT_EQ(second, c.connection ? "ERROR" : "<null>") << c.title;
    }
}

TEST(StaticList, SentLinesAreMarkedPendingOnesStay) {
    struct Case {
        const char* title;
        bool failSend;
        bool failSecondDocument;
        Rows lines;  // ID, sent?, ID_RESULTADO, TRG_OFF
    };
    const Case cases[] = {
        {"sent",
         false,
         false,
         {{"1", "S", "task", "S"}, {"2", "S", "task", "S"}, {"3", "S", "old", "N"}, {"4", "S", "task", "S"}}},
        // Not sent: the lines stay pending for the next run.
        {"send fails",
         true,
         false,
         {{"1", "N", "<null>", "N"}, {"2", "N", "<null>", "N"}, {"3", "S", "old", "N"}, {"4", "N", "<null>", "N"}}},
        // Line 2's document fails: it alone counts as handled; line 1 of its group was never sent.
        {"document fails",
         false,
         true,
         {{"1", "N", "<null>", "N"}, {"2", "S", "task", "S"}, {"3", "S", "old", "N"}, {"4", "S", "task", "S"}}},
    };
    for (const auto& c : cases) {
        const std::string db = DB();
        ResetBatchTables(db);
        RunIsql(db,
                "insert into QV_LOTE (CODIGO) values ('LS');"
                "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA) values ('LE', 'Estatica', 'S');"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (1, 'LE', 'AVISO', 'a@x');"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (2, 'LE', 'AVISO', 'a@x');"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL, FECHA_ENVIADO, ID_RESULTADO) values "
                "(3, 'LE', 'AVISO', 'c@x', '2024-01-01', 7);"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (4, 'LE', null, 'd@x');"
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, TIPO_TAREA, EMAIL_ASUNTO) values "
                "('LS', 1, 'Avisos', 'LE', 'AVISO', 'Aviso');"
                "insert into QV_TAREA_DEST values ('LS', 1, 1, 'TO', null, 'EMAIL');"
                "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LS', 1, 1, 'D', "
                "'select 1 / (case when :ID = " +
                    std::string(c.failSecondDocument ? "2" : "0") +
                    " then 0 else 1 end) from RDB$DATABASE');"
                    "insert into QV_DOC_PARAM values ('LS', 1, 1, 'ID', null, 'ID'); commit;");
        auto rec = std::make_shared<TRecording>();
        if (c.failSend)
            rec->OnCall = [](const TDeliveryCall& call) {
                if (call.Kind == "email") throw Exception("550 rechazado");
            };
        RunBatch(db, "LS", "20240301", rec);
        // The result ID is generated, so it is turned into the word task when it equals the
        // highest one in QV_RESULTADO, the row of this run. That keeps the expected rows free of
        // run-dependent numbers.
        Rows lines = Query(
            db,
            "select ID, iif(FECHA_ENVIADO is null, 'N', 'S'), iif(ID = 3, 'old', iif(ID_RESULTADO = (select max(ID) "
            "from QV_RESULTADO), 'task', ID_RESULTADO)), TRG_OFF "
            "from QV_LISTA_DEST_LIN order by ID");
        EXPECT_EQ(lines, c.lines) << c.title;
    }
}

}  // namespace
