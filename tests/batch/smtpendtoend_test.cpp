// From outside: the real scheduler starts the real batch process, which mails
// its grouped recipient lines to aiosmtpd through its SMTP server record.
#include <gtest/gtest.h>

#include "app/unitorvelservicesapp.h"
#include "foundation/orvutilsbase.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/smtpdeliverytest.h"

namespace {

using batchtest::Query;
using batchtest::QueryOne;
using batchtest::Rows;
using batchtest::Sql;
using smtptest::Address;
using smtptest::Received;
using testsupport::RunIsql;

TEST(SmtpEndToEnd, SchedulerStartsABatchThatMailsItsGroups) {
    const std::string db = smtptest::DB();
    smtptest::Reset(db);
    const std::string a = Address("e2e-a"), b = Address("e2e-b"), refused = Address("e2e", "refuse550");
    // The TO row of task 1 has no address of its own but names the EMAIL column, so each list line
    // supplies its recipient. The document's :ID parameter is likewise filled from the line's ID,
    // which yields one Linea.txt per line.
    RunIsql(db,
            "delete from TEST_LOTES_EJEC;"
            "insert into TEST_LOTES_EJEC values (1, 'LM', 'N', '2024-03-01 00:00:00', null);"
            "insert into QV_LOTE (CODIGO, FECHA_EJEC_REPETIR) values ('LM', '2024-03-05 00:00:00');"
            "insert into QV_LISTA_DEST (CODIGO, NOMBRE, ESTATICA) values ('LM', 'Lineas', 'S');"
            "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (1, 'LM', 'AV', " +
                Sql(a) +
                ");"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (2, 'LM', 'AV', " +
                Sql(a) +
                ");"
                "insert into QV_LISTA_DEST_LIN (ID, COD_LISTA, TIPO_TAREA, EMAIL) values (3, 'LM', 'AV', " +
                Sql(b) +
                ");"
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, COD_LISTA_DEST, TIPO_TAREA, EMAIL_ASUNTO, "
                "EMAIL_DE) values ('LM', 1, 'Avisos', 'LM', 'AV', 'Aviso', 'lotes@orvel.es');"
                "insert into QV_TAREA_DEST values ('LM', 1, 1, 'TO', null, 'EMAIL');"
                "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO, NOMBRE_FICHERO) values "
                "('LM', 1, 1, 'Linea', 'select ID, EMAIL from QV_LISTA_DEST_LIN where ID = :ID', 'Linea.txt');"
                "insert into QV_DOC_PARAM values ('LM', 1, 1, 'ID', null, 'ID');"
                // A second task whose recipient is refused: its result says why.
                "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, EMAIL_ASUNTO, EMAIL_DE) values ('LM', 2, "
                "'Rechazo', 'Rechazo', 'lotes@orvel.es');"
                "insert into QV_TAREA_DEST values ('LM', 2, 1, 'TO', " +
                Sql(refused) + ", null); commit;");

    testsupport::TempDir progDir("orvsmtpe2e");
    // The batch log's file name is built from this program name, so the copy needs the same name
    // that batchLog uses below.
    const std::string name = testsupport::RunName("orvsmtpe2e");
    const std::string prog = apptest::CopyProgram(apptest::ProgramPath(), progDir.Path(), name);
    // The stalled server tests point this variable at a folder that takes the deliveries; it is
    // overridden here because the mails must reach the SMTP peer.
    auto r = testsupport::RunProcess({prog, "-d", db, "-p", testsupport::FbPassword(), "-w", "-i"}, "", true,
                                     {"ORVEL_DELIVERY_DIR="});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // The scheduler's exit code says nothing about the batch, a separate process that may still be
    // running. Each of the two tasks leaves one result row, so two finished rows mean both sends
    // are over.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return QueryOne(db, "select count(*) from QV_RESULTADO where RESULTADO is not null") == "2"; }, 60000));
    const std::string batchLog = progDir.File(name + "_" + DatabaseAlias(db, true) + "_LM.log");
    // The results are visible before the process has written its last line; waiting for that line
    // makes the log checks at the end read the whole log.
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return apptest::ReadFile(batchLog).find("terminado *****") != std::string::npos; }, 30000));

    const auto filesA = Received(a), filesB = Received(b);
    ASSERT_EQ(filesA.size(), 1u);
    ASSERT_EQ(filesB.size(), 1u);
    EXPECT_TRUE(Received(refused).empty());
    const auto m = mailtest::ReadMessageFile(filesA[0]);
    EXPECT_EQ(m.Header("Subject"), "Aviso");
    EXPECT_EQ(m.Header("X-Mailer"), std::string("orvelservicespdf ") + OrvelServicesVersion);
    std::vector<std::string> names;
    for (const auto& p : m.Parts)
        if (!p.FileName.empty()) names.push_back(p.FileName);
    // Both grouped lines produce the same file name, so the second attachment gets the suffix _1
    // instead of clashing with the first.
    EXPECT_EQ(names, (std::vector<std::string>{"Linea.txt", "Linea_1.txt"}));

    EXPECT_EQ(Query(db,
                    "select ID from QV_LISTA_DEST_LIN where FECHA_ENVIADO is not null and TRG_OFF = 'S' order "
                    "by ID"),
              (Rows{{"1"}, {"2"}, {"3"}}));
    // A refused recipient does not fail the task: RESULTADO stays OK and only RESULTADO_ENVIO
    // reports the error.
    EXPECT_EQ(Query(db, "select NRO_LIN_TAREA, RESULTADO, coalesce(RESULTADO_ENVIO, '') from QV_RESULTADO order by ID"),
              (Rows{{"1", "OK", ""}, {"2", "OK", "ERROR"}}));
    const std::string desc = QueryOne(db, "select DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 2");
    EXPECT_NE(desc.find("550"), std::string::npos) << desc;
    EXPECT_NE(desc.find("To: " + refused), std::string::npos) << desc;
    // One event per mail, not per line: a, b, then the refused one.
    EXPECT_EQ(Query(db, "select MENSAJE from Z_LOG_CAPTURA order by ID"),
              (Rows{{"Enviado"}, {"Enviado"}, {"Error de envío ignorado"}}));
    // The run's socket trace, with no password of the run in it.
    const std::string log = apptest::ReadFile(batchLog);
    // Finding the trace first gives the password check meaning, since an empty log would pass it
    // too.
    EXPECT_NE(log.find("##### Connect: "), std::string::npos);
    EXPECT_EQ(log.find(testsupport::FbPassword()), std::string::npos);
}

}  // namespace
