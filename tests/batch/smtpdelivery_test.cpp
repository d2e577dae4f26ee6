// The batch run's delivery on the real peers: groups mailed to aiosmtpd (read
// back by the independent reader), refused and cut sends, unknown server
// codes, the error mail, documents filed on pyftpdlib, in a folder and in
// DOC_PERFIL, and a subject and names as long as their columns.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>

#include "foundation/trace.h"
#include "tests/batch/smtpdeliverytest.h"

namespace {

using batchtest::Query;
using batchtest::QueryOne;
using batchtest::Rows;
using batchtest::Sql;
using smtptest::Address;
using smtptest::Received;
using testsupport::FullText;
using testsupport::RunIsql;

// A batch LS of one task over a static list: each line's EMAIL is its To, its
// document the listing of the line; consecutive lines to one address share
// an e-mail.
std::string StaticBatch(const std::vector<std::string>& emails, const std::string& smtp) {
    // The batch has null error addresses, so these tests read a failure from QV_RESULTADO and not
    // from an error mail.
    std::string sql =
        "insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values ('LS', null, null);"
        "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA) values ('LS', 'Lineas', 'S');";
    for (size_t i = 0; i < emails.size(); ++i)
        sql += "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (" + std::to_string(i + 1) +
               ", 'LS', 'AV', " + Sql(emails[i]) + ");";
    // The QV_TAREA_DEST row leaves the fixed address null and names the column EMAIL, so the
    // recipient comes from the list line. The document's parameter ID is bound to the line's ID in
    // the same way, which gives each line its own listing.
    sql +=
        "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, TIPO_TAREA, EMAIL_ASUNTO, EMAIL_DE, "
        "COD_SERVIDOR_SMTP) values ('LS', 1, 'Avisos', 'LS', 'AV', 'Aviso', 'lotes@orvel.es', " +
        Sql(smtp) +
        ");"
        "insert into QV_TAREA_DEST values ('LS', 1, 1, 'TO', null, 'EMAIL');"
        "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values ('LS', 1, "
        "1, 'Linea', 'select ID, EMAIL from QV_LISTA_DEST_LIN where ID = :ID', 'Linea.txt');"
        "insert into QV_DOC_PARAM values ('LS', 1, 1, 'ID', null, 'ID');";
    // The script ends with its own commit, so a caller that appends more statements has to end
    // them with another one.
    return sql + "commit;";
}

// The IDs, as text and in order, of the lines that have a sent date and also TRG_OFF set to 'S'. A
// line with just one of the two is left out, and the result is empty when no line was marked.
Rows Marked(const std::string& db) {
    return Query(db, "select ID from QV_LISTA_DEST_LIN where FECHA_ENVIADO is not null and TRG_OFF = 'S' order by ID");
}

TEST(SmtpDelivery, GroupsArriveOneMessageEachWithTheTaskPictures) {
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    const std::string a = Address("grupo-a"), b = Address("grupo-b");
    RunIsql(db, StaticBatch({a, a, b}, "SMTP_EMPRESA") +
                    "insert into QV_TAREA_EMAIL_IMAGENES values ('LS', 1, 'logo.png', x'89504E470D0A1A0A0001');"
                    "commit;");
    auto r = smtptest::RunBatch(db, "LS");
    ASSERT_FALSE(r.Failed) << r.FailureText;

    const auto filesA = Received(a), filesB = Received(b);
    // Both counts are asserted before the first file is opened, since indexing an empty list would
    // be undefined.
    ASSERT_EQ(filesA.size(), 1u);
    ASSERT_EQ(filesB.size(), 1u);
    const auto m = mailtest::ReadMessageFile(filesA[0]);
    EXPECT_EQ(m.Header("Subject"), "Aviso");
    EXPECT_EQ(m.Header("To"), a);
    EXPECT_NE(m.Header("From").find("lotes@orvel.es"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& p : m.Parts)
        if (!p.FileName.empty()) names.push_back(p.FileName);
    // The picture the body does not use travels as an attachment, ahead of the documents.
    EXPECT_EQ(names, (std::vector<std::string>{"logo.png", "Linea.txt", "Linea_1.txt"}));
    for (const auto& p : m.Parts) {
        if (p.FileName == "logo.png") {
            // The length 10 is given explicitly because the picture holds a zero byte, at which a
            // plain C string would end. The bytes are those of the hexadecimal literal inserted
            // above, so an equal hash shows the picture was not altered on the way.
            EXPECT_EQ(p.Sha256, mailtest::Sha256Hex(std::string("\x89PNG\r\n\x1a\n\0\1", 10)));
        }
    }
    EXPECT_TRUE(m.Defects.empty());

    EXPECT_EQ(Marked(db), (Rows{{"1"}, {"2"}, {"3"}}));
    // A null RESULTADO_ENVIO, which the query helper shows as the text <null>, stands for a
    // delivery without error.
    EXPECT_EQ(Query(db, "select RESULTADO, RESULTADO_ENVIO from QV_RESULTADO"), (Rows{{"OK", "<null>"}}));
    // The log has one entry for each message, not for each line: three lines, two entries.
    EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where MENSAJE = 'Enviado'"), "2");
}

// A failed group must not be marked as sent, and neither may the groups after it that were never
// tried. Each case runs a whole batch and compares the marks, the messages that reached the
// mailboxes and the result row.
TEST(SmtpDelivery, RefusedAndCutSendsLeaveTheirGroupsAndTheHeldBackOnesUnmarked) {
    struct Case {
        const char* title;
        std::string smtp;
        std::vector<std::string> emails;
        std::vector<std::string> extraArgs;
        Rows marked;
        std::vector<size_t> received;  // messages per address in this case
        // Compared with RESULTADO_ENVIO, where the text <null> means no error.
        const char* sendResult;
        // An empty text skips the checks on the error description, as in the case that succeeds on
        // its retry.
        const char* because;  // in the description
        // An empty text here is a check too: the description must then not speak of held back
        // messages at all.
        const char* held;     // the held-back line of the description
    };
    // The second argument of Address goes with the behaviour the case expects from the mail
    // server: a refusal with code 550 or 554, or a connection that is cut.
    const std::string ok1 = Address("ok1"), ok2 = Address("ok2"), refused = Address("rcpt", "refuse550"),
                      data = Address("data", "refuse554"), cutAlways = Address("siempre", "cut9"),
                      cutOnce = Address("una", "cut1");
    const char* heldByError = "No se han enviado 1 correos por el error que había en un envío anterior.";
    const Case cases[] = {
        {"a refused recipient: later groups held back",
         "SMTP_EMPRESA",
         {ok1, refused, ok2},
         {"-j", "1", "-k", "0"},
         {{"1"}},
         {1, 0, 0},
         "ERROR",
         "550",
         heldByError},
        {"refused DATA", "SMTP_EMPRESA", {data, ok1}, {"-j", "1", "-k", "0"}, {}, {0, 0}, "ERROR", "554", heldByError},
        {"cut on every attempt",
         "SMTP_CORTE",
         {ok2, cutAlways},
         {"-j", "2", "-k", "0"},
         {{"1"}},
         {1, 0},
         "ERROR",
         "Intentos: 2",
         ""},
        {"cut once, retried",
         "SMTP_CORTE",
         {cutOnce, ok1},
         {"-j", "2", "-k", "0"},
         {{"1"}, {"2"}},
         {1, 1},
         "<null>",
         "",
         ""},
        {"no server listening: the rest of the run held back",
         "SMTP_CERRADO",
         {ok1, ok2},
         {"-j", "1", "-k", "0"},
         {},
         {0, 0},
         "ERROR",
         "EnviarEmail error - No se puede conectar",
         "No se han enviado 1 correos por no poder conectar con el servidor de correo."},
    };
    // This server is inserted once, ahead of the loop, and used by the last case after several
    // resets. It therefore relies on Reset leaving SERVICIO and SERVIDOR alone.
    RunIsql(smtptest::DB(), "insert into SERVICIO values ('SMTP_CLOSED', 'TCP', null, " + testsupport::ClosedPort() +
                                ", ''); insert into SERVIDOR (CODIGO, COD_SERVICIO, HOST_IPV4) values ('SMTP_CERRADO', "
                                "'SMTP_CLOSED', '127.0.0.1'); commit;");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = smtptest::DB();
        smtptest::Reset(db);
        std::vector<size_t> before;
        // The addresses are shared between cases, so their mailboxes may already hold messages.
        // Counting before the run lets the check below look at the difference: ok1 receives one in
        // the first case and must gain none in the second.
        for (const auto& e : c.emails) before.push_back(Received(e).size());
        RunIsql(db, StaticBatch(c.emails, c.smtp));
        auto r = smtptest::RunBatch(db, "LS", c.extraArgs);
        ASSERT_FALSE(r.Failed) << r.FailureText;
        EXPECT_EQ(Marked(db), c.marked);
        for (size_t i = 0; i < c.emails.size(); ++i)
            EXPECT_EQ(Received(c.emails[i]).size() - before[i], c.received[i]) << c.emails[i];
        // A delivery error does not spoil the result of the task itself: RESULTADO stays OK and
        // RESULTADO_ENVIO carries the failure.
        EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO"), "OK");
        EXPECT_EQ(QueryOne(db, "select RESULTADO_ENVIO from QV_RESULTADO"), c.sendResult);
        // The coalesce turns a null description into an empty text, so the searches below never
        // run over the <null> placeholder.
        const std::string desc = QueryOne(db, "select coalesce(DESCRIPCION, '') from QV_RESULTADO");
        if (*c.because) {
            EXPECT_NE(desc.find("EnviarEmail error - "), std::string::npos) << desc;
            EXPECT_NE(desc.find(c.because), std::string::npos) << desc;
        }
        // Compares two truth values, so it fails both when an expected notice is missing and when
        // an unexpected one appears.
        EXPECT_EQ(desc.find("No se han enviado") != std::string::npos, *c.held != '\0') << desc;
        if (*c.held) { EXPECT_NE(desc.find(c.held), std::string::npos) << desc; }
    }
}

// The first task names a server code with no row, the second a working one. The first must fail
// with the code in its description and leave its line unmarked, and the second must still be
// delivered.
TEST(SmtpDelivery, UnknownServerCodeIsNamedAndStopsNothingElse) {
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    const std::string a = Address("sin-servidor"), later = Address("despues");
    // The second task has no recipient list. Its QV_TAREA_DEST row gives the address itself and
    // leaves the column null, the reverse of the row in StaticBatch.
    RunIsql(db, StaticBatch({a}, "NO_HAY") +
                    "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE, COD_SERVIDOR_SMTP) "
                    "values ('LS', 2, 'Despues', 'Despues', 'lotes@orvel.es', 'SMTP_EMPRESA');"
                    "insert into QV_TAREA_DEST values ('LS', 2, 1, 'TO', " +
                    Sql(later) + ", null); commit;");
    auto r = smtptest::RunBatch(db, "LS");
    ASSERT_FALSE(r.Failed) << r.FailureText;
    EXPECT_TRUE(Marked(db).empty());
    EXPECT_NE(QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1")
                  .find("EnviarEmail error - No existe el servidor NO_HAY"),
              std::string::npos);
    // The connection-failure flag stayed clear: the next task's e-mail went.
    EXPECT_EQ(Received(later).size(), 1u);
    EXPECT_EQ(Query(db, "select NRO_LIN_TAREA, RESULTADO_ENVIO from QV_RESULTADO order by ID"),
              (Rows{{"1", "ERROR"}, {"2", "<null>"}}));
}

// The document cannot be produced, so the recipient of the row gets nothing and the batch's error
// address gets a message naming the batch, the task, the row's values and the database error.
TEST(SmtpDelivery, DocumentFailureIsMailedToTheErrorAddress) {
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    const std::string errors = Address("errores"), row = Address("fila");
    // The row has FALLA set to 'S', which makes the document's query compute 1 / 0 and fail when
    // it runs. The quotes around S are doubled because the query is itself inside an SQL literal.
    RunIsql(db,
            "insert into QV_LOTE (CODIGO, ERROR_EMAIL_DESTINATARIO, ERROR_EMAIL_REMITENTE) values ('L1', " +
                Sql(errors) +
                ", 'lotes@orvel.es');"
                "insert into T_FILAS values (1, " +
                Sql(row) +
                ", 'S', 101);"
                "insert into QV_LISTA_DEST (CODIGO, NOMBRE, SELECT_SQL) values ('LF', 'Filas', 'select ORDEN, EMAIL "
                "from T_FILAS order by ORDEN');"
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO, EMAIL_DE) values "
                "('L1', 1, 'Facturas', 'LF', 'Factura', 'ventas@orvel.es');"
                "insert into QV_TAREA_DEST values ('L1', 1, 1, 'TO', null, 'EMAIL');"
                "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values "
                "('L1', 1, 1, 'Factura', 'select 1 / (case when FALLA = ''S'' then 0 else 1 end) from T_FILAS where "
                "ORDEN = :ORDEN', 'Factura.txt');"
                "insert into QV_DOC_PARAM values ('L1', 1, 1, 'ORDEN', null, 'ORDEN');"
                "commit;");
    auto r = smtptest::RunBatch(db, "L1");
    ASSERT_FALSE(r.Failed) << r.FailureText;
    // Checked before the error mail: a message without its document must not reach the recipient.
    EXPECT_TRUE(Received(row).empty());
    const auto files = Received(errors);
    ASSERT_EQ(files.size(), 1u);
    const auto m = mailtest::ReadMessageFile(files[0]);
    EXPECT_EQ(m.Header("Subject"), "Error en el lote L1, tarea Facturas");
    EXPECT_EQ(m.Header("To"), errors);
    EXPECT_EQ(m.Header("Cc"), "");
    const std::string text = m.Texts.begin()->second;
    // A search from the end limited to position 0 matches just at the start, so this tests that
    // the text begins with the row's values.
    EXPECT_EQ(text.rfind("Error para ORDEN=1,EMAIL=", 0), 0u) << text;
    EXPECT_NE(text.find(row), std::string::npos) << text;
    EXPECT_NE(text.find("Integer divide by zero"), std::string::npos) << text;
}

// Both kinds of slash count as separators, and what follows the last one is kept. If that
// remainder is empty, "." or "..", the name is refused, because it could not name a file.
TEST(SmtpDelivery, FilingFileNamesKeepNoFolder) {
    EXPECT_EQ(FilingFileName("factura_12.pdf"), "factura_12.pdf");
    EXPECT_EQ(FilingFileName("../../etc/cron.d/x"), "x");
    EXPECT_EQ(FilingFileName("a\\b\\c.pdf"), "c.pdf");
    // "sub/.." leaves ".." and "sub/" leaves nothing, so both are refused although the full names
    // look longer. The message quotes the name as it was given, not the remainder.
    for (const char* bad : {"", ".", "..", "sub/..", "sub/"}) {
        try {
            FilingFileName(bad);
            // Reached just when no exception was thrown, so a bad name that is accepted fails the
            // test.
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Nombre de documento no válido: \"") + bad + "\"");
        }
    }
}

// A batch LT over the T_FILAS row 1 (NRO_DOC 101) with two documents, filed
// as documents of type TD; DOC_PERFIL 102 is not the row's.
std::string FilingBatch(const std::string& typeRow) {
    // Here typeRow includes the word values, unlike in OneDocumentFiling. Both DOC_PERFIL rows
    // start with the UUID 'antes' and one zero byte of content, so a row that was left alone can
    // be told from one that was written. The first document has fixed bytes, the second is the
    // listing of a query on the row.
    return "insert into QV_LOTE (CODIGO) values ('LT');"
           "insert into T_FILAS values (1, 'a@x', 'N', 101);"
           "insert into DOC_PERFIL (NRO_DOC, TIPO_DOCUMENTO, NOMBRE, UUID, DOCUMENTO) values (101, 'TD', 'uno', "
           "'antes', x'00');"
           "insert into DOC_PERFIL (NRO_DOC, TIPO_DOCUMENTO, NOMBRE, UUID, DOCUMENTO) values (102, 'TD', 'dos', "
           "'antes', x'00');"
           "insert into TIPO_DOCUMENTO " +
           typeRow +
           ";"
           "insert into QV_LISTA_DEST (CODIGO, NOMBRE, TIPO_DOCUMENTO, SELECT_SQL) values ('LT', 'Filas', 'TD', "
           "'select ORDEN, EMAIL, NRO_DOC from T_FILAS order by ORDEN');"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO) values ('LT', 1, "
           "'Archivo', 'LT', 'x');"
           "insert into QV_TAREA_DEST values ('LT', 1, 1, 'TO', null, 'EMAIL');"
           "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, FICHERO, NOMBRE_FICHERO) values ('LT', 1, "
           "1, 'Uno', x'00FF0D0A1A2580', 'uno.bin');"
           "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values ('LT', 1, "
           "2, 'Dos', 'select EMAIL, NRO_DOC from T_FILAS where ORDEN = :ORDEN', 'dos.txt');"
           "insert into QV_DOC_PARAM values ('LT', 1, 2, 'ORDEN', null, 'ORDEN');"
           "commit;";
}

// One batch is filed in four ways that differ just in the TIPO_DOCUMENTO row. After the type come
// a server and folder for the DMZ, a server and folder for the internal side, and a local folder.
// The first one that is filled in wins, and with none the content goes into DOC_PERFIL.
TEST(SmtpDelivery, FilingOnFtpInAFolderAndInTheDatabase) {
    testsupport::TempDir local("orvarchivo");
    const std::string ftpFolder = "in/" + testsupport::RunName("lote");
    // The folder is made directly on the FTP server's disk before the run, so the test does not
    // depend on the upload creating it.
    std::filesystem::create_directories(smtptest::NetPeerDir() + "/ftp/ftpuser/" + ftpFolder);
    struct Case {
        const char* title;
        std::string typeRow;
        std::string storedIn;  // folder of the stored files; empty: the database
    };
    // The database case has to stay first: it stores the listing in dos, and the later cases
    // compare their dos.txt with it. The values 'otra' and '/nunca' are decoys that must lose
    // against the entry before them.
    const Case cases[] = {
        {"the database", "values ('TD', null, null, null, null, null)", ""},
        {"the DMZ server before the internal one",
         "values ('TD', 'FTP_DOCS', " + Sql(ftpFolder) + ", 'FTP_LECTOR', 'otra', null)",
         smtptest::NetPeerDir() + "/ftp/ftpuser/" + ftpFolder},
        {"the internal server", "values ('TD', null, null, 'FTP_DOCS', " + Sql(ftpFolder) + ", '/nunca')",
         smtptest::NetPeerDir() + "/ftp/ftpuser/" + ftpFolder},
        {"a local folder", "values ('TD', null, null, null, null, " + Sql(local.Path()) + ")", local.Path()},
    };
    std::string dos;  // the script document as the database keeps it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = smtptest::DB();
        smtptest::Reset(db);
        RunIsql(db, FilingBatch(c.typeRow));
        // Two cases write to the same FTP folder. Without this, files left by the first could make
        // the second pass with nothing uploaded. Removing a file that does not exist is no error.
        if (!c.storedIn.empty()) {
            std::filesystem::remove(c.storedIn + "/uno.bin");
            std::filesystem::remove(c.storedIn + "/dos.txt");
        }
        auto r = smtptest::RunBatch(db, "LT");
        ASSERT_FALSE(r.Failed) << r.FailureText;
        EXPECT_EQ(Query(db, "select RESULTADO, coalesce(DESCRIPCION, '') from QV_RESULTADO"), (Rows{{"OK", ""}}));
        // Each document updated the row in turn: the last one's name and content stay.
        const auto docs = Query(db,
                                "select NRO_DOC, UUID, TRG_OFF, CREAR_INFORME, case when DOCUMENTO is null then "
                                "'null' else 'blob' end from DOC_PERFIL order by NRO_DOC");
        // When the file is stored outside, DOCUMENTO ends up null, so the initial zero byte must
        // be gone as well.
        const std::string content = c.storedIn.empty() ? "blob" : "null";
        // The UUID becomes the file name without its extension, here "dos" from dos.txt. Row 102
        // has the same document type but another NRO_DOC, so it must keep its old values.
        EXPECT_EQ(docs, (Rows{{"101", "dos", "S", "N", content}, {"102", "antes", "N", "<null>", "blob"}}));
        if (c.storedIn.empty()) {
            dos = QueryOne(db, "select DOCUMENTO from DOC_PERFIL where NRO_DOC = 101");
            EXPECT_NE(dos.find("a@x"), std::string::npos) << dos;
        } else {
            // The seven bytes include a zero, a CR LF pair and values above 127, so a text mode
            // transfer or a copy that stops at the zero would show. The explicit length keeps the
            // leading zero in the expected string.
            EXPECT_EQ(ReadFileToString(c.storedIn + "/uno.bin"), std::string("\0\xFF\r\n\x1A%\x80", 7));
            EXPECT_EQ(ReadFileToString(c.storedIn + "/dos.txt"), dos);
        }
    }
}

// When filing fails, DOC_PERFIL must keep its UUID, flags and content, whether the cause is the
// transfer, the kind of server, a missing server or a missing document type.
TEST(SmtpDelivery, FilingFailuresLeaveDocPerfilAsItWas) {
    struct Case {
        const char* title;
        std::string typeRow;
        const char* because;
    };
    // In the last case the table holds just the type OTRO while the recipient list asks for TD, so
    // the lookup of the type itself fails.
    const Case cases[] = {
        {"a store the FTP server refuses", "values ('TD', 'FTP_LECTOR', 'in', null, null, null)",
         "No se puede subir el fichero uno.bin al servidor ftp 127.0.0.1 en la carpeta in."},
        {"a server that cannot store files", "values ('TD', null, null, 'SMTP_EMPRESA', 'in', null)",
         "No se puede guardar el documento uno.bin en el servidor SMTP_EMPRESA"},
        {"an unknown server code", "values ('TD', 'NO_HAY', 'in', null, null, null)", "No existe el servidor NO_HAY"},
        {"an unknown document type", "values ('OTRO', null, null, null, null, null)",
         "No existe el tipo de documento TD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = smtptest::DB();
        smtptest::Reset(db);
        RunIsql(db, FilingBatch(c.typeRow));
        auto r = smtptest::RunBatch(db, "LT");
        ASSERT_FALSE(r.Failed) << r.FailureText;
        // The batch as a whole still ends normally; the failure is found in the delivery result of
        // its task.
        EXPECT_EQ(QueryOne(db, "select RESULTADO_ENVIO from QV_RESULTADO"), "ERROR");
        const std::string desc = QueryOne(db, "select DESCRIPCION from QV_RESULTADO");
        EXPECT_NE(desc.find(c.because), std::string::npos) << desc;
        // Both rows are compared, content included: one zero byte is what FilingBatch inserted.
        EXPECT_EQ(
            Query(db,
                  "select NRO_DOC, UUID, TRG_OFF, coalesce(CREAR_INFORME, '-'), DOCUMENTO from DOC_PERFIL "
                  "order by NRO_DOC"),
            (Rows{{"101", "antes", "N", "-", std::string(1, '\0')}, {"102", "antes", "N", "-", std::string(1, '\0')}}));
    }
}

// The order of choice is the folder variable, then the installed factory, then the delivery that
// reports itself unavailable. The variable is cleared first because a value inherited from the
// environment would win over the factory.
TEST(SmtpDelivery, TheInstalledFactoryServesUnlessTheFolderIsSet) {
    ::unsetenv(DeliveryDirEnvVar);
    SetDeliveryFactory([] { return std::make_unique<TOrvSmtpDelivery>(); });
    EXPECT_NE(dynamic_cast<TOrvSmtpDelivery*>(CreateDefaultDelivery().get()), nullptr);
    ::setenv(DeliveryDirEnvVar, "/tmp/x", 1);
    // The factory is still installed at this point, so this shows that the folder takes precedence
    // over it.
    EXPECT_NE(dynamic_cast<TOrvFolderDelivery*>(CreateDefaultDelivery().get()), nullptr);
    ::unsetenv(DeliveryDirEnvVar);
    // Removing the factory tests the last choice and also leaves the global setting empty for the
    // tests that follow.
    SetDeliveryFactory(nullptr);
    EXPECT_NE(dynamic_cast<TOrvUnavailableDelivery*>(CreateDefaultDelivery().get()), nullptr);
}

// Sent data is traced with >> and received data with <<. Text above 128 bytes is cut and gets
// three dots, while exactly 128 bytes are written whole.
TEST(SmtpDelivery, SocketDataTraceCutsAt128BytesAndHidesTheLogin) {
    testsupport::TraceCapture trace(tlTrace);
    // The temporary string lives until the end of the full statement, so its data stays valid
    // during the call.
    LogSocketDataLote(nullptr, true, std::string(200, 'a').data(), 200);
    LogSocketDataLote(nullptr, false, std::string(128, 'b').data(), 128);
    // In Windows-1252 these bytes are á, ñ and €. The trace is expected to drop the accents and
    // put a question mark for the euro sign, giving "an?".
    LogSocketDataLote(nullptr, false, "\xE1\xF1\x80", 3);
    // A null pointer with a length traces just the number of bytes, which keeps the login out of
    // the log.
    LogSocketDataLote(nullptr, true, nullptr, 24);
    LogSocketStatusLote(nullptr, HR_Connect, "127.0.0.1:2530");
    EXPECT_TRUE(trace.Contains(">> " + std::string(128, 'a') + "...")) << trace.Text();
    EXPECT_TRUE(trace.Contains("<< " + std::string(128, 'b') + "\n") || trace.Contains("<< " + std::string(128, 'b')));
    EXPECT_FALSE(trace.Contains(std::string(128, 'b') + "..."));
    EXPECT_TRUE(trace.Contains("<< an?")) << trace.Text();
    EXPECT_TRUE(trace.Contains(">> 24 bytes"));
    EXPECT_TRUE(trace.Contains("##### Connect: 127.0.0.1:2530 #####"));
}

// A batch LT over the T_FILAS row 1 (NRO_DOC 101) with one fixed document
// ("AB") whose file name is the SQL value name, filed as a document of type
// TD, the TIPO_DOCUMENTO row typeRow.
std::string OneDocumentFiling(const std::string& typeRow, const std::string& name) {
    // The name is pasted in as an SQL expression, so a caller has to bring its own quotes and can
    // build characters with ascii_char. Here typeRow is just the bracketed list, without the word
    // values. There is no QV_TAREA_DEST row, so the task has no recipient and what remains is the
    // filing.
    return "insert into QV_LOTE (CODIGO) values ('LT');"
           "insert into T_FILAS values (1, 'a@x', 'N', 101);"
           "insert into DOC_PERFIL (NRO_DOC, TIPO_DOCUMENTO, NOMBRE) values (101, 'TD', 'uno');"
           "insert into TIPO_DOCUMENTO values " +
           typeRow +
           ";"
           "insert into QV_LISTA_DEST (CODIGO, NOMBRE, TIPO_DOCUMENTO, SELECT_SQL) values ('LT', 'Filas', 'TD', "
           "'select ORDEN, EMAIL, NRO_DOC from T_FILAS');"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, EMAIL_ASUNTO) values ('LT', 1, "
           "'Archivo', 'LT', 'x');"
           "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, FICHERO, NOMBRE_FICHERO) values ('LT', 1, "
           "1, 'Doc', x'4142', " +
           name + ");commit;";
}

// A document name that climbs out of its folder loses the folder part and is stored under its last
// name.
TEST(SmtpDelivery, FilingInAFolderKeepsTheFileInsideIt) {
    testsupport::TempDir parent("orvarchivo");
    // The target is a subfolder of the temporary one, so "../fuera.bin" would land in the parent
    // if it were followed. The parent is checked below and is removed with the rest.
    const std::string folder = parent.File("tipo");
    std::filesystem::create_directories(folder);
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    RunIsql(db, OneDocumentFiling("('TD', null, null, null, null, " + Sql(folder) + ")", "'../fuera.bin'"));
    auto r = smtptest::RunBatch(db, "LT");
    ASSERT_FALSE(r.Failed) << r.FailureText;
    EXPECT_EQ(ReadFileToString(folder + "/fuera.bin"), "AB");
    EXPECT_FALSE(FileExists(parent.File("fuera.bin")));
    // The UUID also comes from the reduced name, without folder or extension.
    EXPECT_EQ(QueryOne(db, "select UUID from DOC_PERFIL where NRO_DOC = 101"), "fuera");
}

// A document name with control characters (here \x01 and a line feed) is
// refused in a local folder and on a shared folder as the FTP server refuses
// it, and no file is made.
TEST(SmtpDelivery, FilingRefusesLineBreaksInFileNamesEverywhere) {
    testsupport::TempDir dir("orvcontrol");
    const std::string folder = testsupport::RunName("control");
    // The folder is named on the server's disk for the final count, while the batch names it
    // relative to the FTP user's root as "in/" and the run name.
    const std::string ftpFolder = smtptest::NetPeerDir() + "/ftp/ftpuser/in/" + folder;
    std::filesystem::create_directories(dir.File("docs"));
    std::filesystem::create_directories(ftpFolder);
    struct Case {
        const char* title;
        std::string typeRow;
        std::string folder;  // where a file would land
    } cases[] = {
        {"a local folder", "('TD', null, null, null, null, " + Sql(dir.Path()) + ")", dir.Path()},
        {"a shared folder", "('TD', 'COMPARTIDA', 'docs', null, null, null)", dir.File("docs")},
        {"the FTP server", "('TD', 'FTP_DOCS', " + Sql("in/" + folder) + ", null, null, null)", ftpFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = smtptest::DB();
        smtptest::Reset(db);
        // The statements run once per case against rows that may exist already, so they update or
        // insert. The shared server's mount folder is the temporary directory, and with the type's
        // folder 'docs' a file would land in its docs subfolder.
        RunIsql(db,
                "update or insert into SERVICIO values ('CARPETAS', 'TCP', null, null, 'file');"
                "update or insert into SERVIDOR (CODIGO, COD_SERVICIO, HOST_NAME, CARPETA_MNT_LINUX) values "
                "('COMPARTIDA', 'CARPETAS', 'srv', " +
                    Sql(dir.Path()) + ");commit;" +
                    OneDocumentFiling(c.typeRow, "'a' || ascii_char(1) || 'b' || ascii_char(10) || 'c.pdf'"));
        auto r = smtptest::RunBatch(db, "LT");
        ASSERT_FALSE(r.Failed) << r.FailureText;
        EXPECT_EQ(QueryOne(db, "select RESULTADO_ENVIO from QV_RESULTADO"), "ERROR");
        const std::string desc = QueryOne(db, "select DESCRIPCION from QV_RESULTADO");
        // The control characters 1 and 10 are each shown as a question mark, so the message itself
        // stays on one line.
        EXPECT_NE(desc.find("Valor no permitido (contiene CR, LF o NUL) en fichero: a?b?c.pdf"), std::string::npos)
            << desc;
        size_t files = 0;
        // Only regular files count: in the local case the directory also holds the docs subfolder,
        // which must not be taken for a stored document.
        for (const auto& e : std::filesystem::directory_iterator(c.folder)) files += e.is_regular_file();
        EXPECT_EQ(files, 0u);
    }
}

// A subject as long as EMAIL_ASUNTO (200 characters), a document name as
// long as NOMBRE_FICHERO (100) and a picture name as long as its column (250),
// in one, two and three bytes a character: Python's reader finds each whole.
TEST(SmtpDelivery, SubjectAndNamesAsLongAsTheirColumnsArriveWhole) {
    const std::string db = smtptest::DB();
    // The patterns take one, two and three bytes a character in UTF-8, and the last mixes them.
    // With the third, a subject of 200 characters is 600 bytes, so a limit counted in bytes would
    // cut it.
    const char* patterns[] = {"Aviso ", "ñáÇ", "€“”", "Aviso Ñ€ç,"};
    int n = 0;
    for (const char* p : patterns) {
        SCOPED_TRACE(p);
        smtptest::Reset(db);
        // A new address for each pattern keeps the mailboxes apart, so exactly one message is
        // expected in each.
        const std::string to = Address("columnas-" + std::to_string(++n));
        // The extensions take four characters: 96 + 4 fills the 100 of the document name and 246 +
        // 4 the 250 of the picture name.
        const std::string subject = FullText(p, 200), document = FullText(p, 96) + ".txt",
                          picture = FullText(p, 246) + ".png";
        // The _UTF8 prefix tells Firebird how to read the bytes of the literal, whatever character
        // set the connection uses.
        RunIsql(db,
                "insert into QV_LOTE (CODIGO) values ('LC');"
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE, COD_SERVIDOR_SMTP) "
                "values ('LC', 1, 'Columnas', _UTF8 " +
                    Sql(subject) +
                    ", 'lotes@orvel.es', 'SMTP_EMPRESA');"
                    "insert into QV_TAREA_DEST values ('LC', 1, 1, 'TO', " +
                    Sql(to) +
                    ", null);"
                    "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values "
                    "('LC', 1, 1, 'Doc', 'select 1 from RDB$DATABASE', _UTF8 " +
                    Sql(document) +
                    ");"
                    "insert into QV_TAREA_EMAIL_IMAGENES values ('LC', 1, _UTF8 " +
                    Sql(picture) + ", x'89504E470D0A1A0A0001'); commit;");
        auto r = smtptest::RunBatch(db, "LC");
        ASSERT_FALSE(r.Failed) << r.FailureText;
        EXPECT_EQ(Query(db, "select RESULTADO, RESULTADO_ENVIO from QV_RESULTADO"), (Rows{{"OK", "<null>"}}));
        const auto files = Received(to);
        ASSERT_EQ(files.size(), 1u);
        const auto m = mailtest::ReadMessageFile(files[0]);
        EXPECT_EQ(m.Header("Subject"), subject);
        std::vector<std::string> names;
        for (const auto& part : m.Parts)
            if (!part.FileName.empty()) names.push_back(part.FileName);
        // The body does not use the picture, so it arrives as an attachment ahead of the document,
        // as in the test of the grouped messages.
        EXPECT_EQ(names, (std::vector<std::string>{picture, document}));
        // Encoded names this long have to be split over several header lines, and the parser must
        // find nothing malformed in them.
        EXPECT_TRUE(m.Defects.empty());
    }
}

}  // namespace
