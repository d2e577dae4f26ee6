// The mail commands of document scripts run by a batch: ENVIAREMAILDIRECTO
// sends the direct e-mail queue to the saving aiosmtpd of scripts/mailpeers.sh
// (messages read back by the independent reader).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/orvutilsbase.h"
#include "tests/app/apptestutil.h"
#include "tests/batch/batchtestutil.h"
#include "tests/batch/smtpdeliverytest.h"
#include "tests/net/hostilepeer.h"
#include "tests/net/mailboxlogin.h"
#include "tests/net/mailtestutil.h"

namespace {

using namespace batchtest;
using testsupport::RunIsql;
using Strings = std::vector<std::string>;

// Built at the first call and shared by the tests of the send queue, which is why each of them
// starts with ResetQueue.
const std::string& MailDB() {
    static std::string db = testsupport::CreateFixtureDatabase(
        "batch_mailcmd", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_errormail.sql",
                          "net_mail.sql", "net_mailbox.sql", "batch_mailcmd.sql"});
    return db;
}

using smtptest::NetPeerDir;
using smtptest::Received;

// A recipient of this test process only, apart from the delivery tests' ones.
std::string Address(const std::string& name, const std::string& mark = "q") { return smtptest::Address(name, mark); }

// An empty string stands for a null column, so a test writes "" for a missing recipient, subject
// or template.
std::string Lit(const std::string& s) { return s.empty() ? std::string("null") : Sql(s); }

// Result rows go before the queue rows they refer to. The company's server is put back as well,
// because two of the tests point it at a closed port, at nothing or at an unknown code.
void ResetQueue(const std::string& db) {
    ResetBatchTables(db);
    RunIsql(db,
            "delete from EMAIL_ENV_DIR_RESULTADOS; delete from EMAIL_ENVIO_DIRECTO; delete from EMAIL_PLANTILLA_DEST; "
            "delete from Z_LOG_CAPTURA; update EMPRESA_COMUNICACION set SERVIDOR_SMTP = 'SMTP_EMPRESA'; commit;");
}

// A row of the direct e-mail queue as the tests describe it. By default it is confirmed and has a
// sender and no reply address.
struct QueueRow {
    int id = 0;
    std::string para, cc, bcc, asunto, mensaje, plantilla;
    std::string confirmado = "S";
    std::string remitente = "cola@orvel.es";
    std::string contestarA;
};

// The sender and the reply address are not parameters; a test that needs others sets them on the
// returned row, as the template's row does.
QueueRow Q(int id, std::string para, std::string cc, std::string bcc, std::string asunto, std::string mensaje,
           std::string plantilla, std::string confirmado = "S") {
    QueueRow r;
    r.id = id;
    r.para = std::move(para);
    r.cc = std::move(cc);
    r.bcc = std::move(bcc);
    r.asunto = std::move(asunto);
    r.mensaje = std::move(mensaje);
    r.plantilla = std::move(plantilla);
    r.confirmado = std::move(confirmado);
    return r;
}

// The text ends in a semicolon and a line break so that pieces can be joined into one script. It
// holds no commit; the caller adds one at the end.
std::string Insert(const QueueRow& r) {
    return "insert into EMAIL_ENVIO_DIRECTO (ID, CODIGO, TIPO, REMITENTE, CONTESTAR_A, PARA, CC, BCC, ASUNTO, MENSAJE, "
           "COD_PLANTILLA, CONFIRMADO) values (" +
           std::to_string(r.id) + ", 'C" + std::to_string(r.id) + "', 'T', " + Lit(r.remitente) + ", " +
           Lit(r.contestarA) + ", " + Lit(r.para) + ", " + Lit(r.cc) + ", " + Lit(r.bcc) + ", " + Lit(r.asunto) + ", " +
           Lit(r.mensaje) + ", " + Lit(r.plantilla) + ", " + Lit(r.confirmado) + ");\n";
}

// A result row of a queue row; sent when fechaEnvio is given.
std::string Result(int id, int idEnvio, const std::string& fecha, const std::string& fechaEnvio = "") {
    // An empty fechaEnvio gives a null FECHA_ENVIO, which is an open row: still to be sent.
    return "insert into EMAIL_ENV_DIR_RESULTADOS (ID, ID_ENVIO, FECHA, FECHA_ENVIO) values (" + std::to_string(id) +
           ", " + std::to_string(idEnvio) + ", '" + fecha + "', " + (fechaEnvio.empty() ? "null" : Sql(fechaEnvio)) +
           ");\n";
}

// A batch LQ of one task without list whose one document runs the script.
std::string Batch(const std::string& script, const std::string& falloEnvio = "N", const std::string& parar = "N") {
    // With falloEnvio 'N' a failed sending is expected as an ignored event, with 'S' as the task's
    // own error. The script goes through Sql because it contains quotes of its own.
    return "insert into QV_LOTE (CODIGO) values ('LQ');\n"
           "insert into QV_TAREA (COD_LOTE, NRO_LINEA, NOMBRE, ACTIVO, PARAR_ON_ERROR, FALLO_ENVIO_ES_ERROR, "
           "EMAIL_ASUNTO) values ('LQ', 1, 'Cola', 'S', " +
           Sql(parar) + ", " + Sql(falloEnvio) +
           ", 'Asunto');\n"
           "insert into QV_DOC (COD_LOTE, NRO_LIN_TAREA, NRO_LINEA, NOMBRE, COMANDO) values ('LQ', 1, 1, 'D', " +
           Sql(script) + ");\n";
}

// The queue's result rows: ID, ID_ENVIO, sent or not.
Rows Results(const std::string& db) {
    // The sending time changes with each run, so it is reduced to whether there is one.
    return Query(db,
                 "select ID, ID_ENVIO, iif(FECHA_ENVIO is null, 'abierto', 'enviado') from EMAIL_ENV_DIR_RESULTADOS "
                 "order by ID");
}

// The batch's events of the queue: level, batch, task, queue id, message.
Rows Events(const std::string& db) {
    // Events are filtered by their two messages and by a queue id, which leaves out the batch's
    // other log lines. Sorting by EXTRA and then ID groups them by queue row in the order they
    // happened.
    return Query(db,
                 "select NIVEL, CLAVE, NOMBRE, EXTRA, MENSAJE from Z_LOG_CAPTURA where TIPO_OBJETO = 'QV_LOTE' and "
                 "EXTRA is not null and MENSAJE in ('Enviado', 'Error de envío ignorado') order by EXTRA, ID");
}

TEST(EnviarEmailDirecto, QueueRowsOnTheSmtpServer) {
    const std::string db = MailDB();
    ResetQueue(db);
    // Each queue row has addresses of its own, because Received finds messages by recipient. The
    // mark refuse550 is what makes the mail server turn down that recipient.
    const std::string a = Address("dos-resultados"), b = Address("viejo-abierto"), c = Address("ya-enviado"),
                      d = Address("sin-confirmar"), tplTo = Address("plantilla-to"), tplCc = Address("plantilla-cc"),
                      x = Address("x"), y = Address("y"), bcc = Address("oculto"), refused = Address("r", "refuse550"),
                      old = Address("antiguo");
    // Subject and body are left empty so that the template supplies them. x stands in the row's To
    // and Cc and in the template's CC too, which puts the removal of duplicates to the test.
    QueueRow tpl = Q(5, x + ", " + y, x + ";" + tplCc, bcc, "", "", "QTPL");
    tpl.contestarA = "respuestas@orvel.es";
    RunIsql(db, "insert into EMAIL_PLANTILLA_DEST values (1, 'QTPL', 'TO', " + Sql(tplTo) +
                    ");\n"
                    "insert into EMAIL_PLANTILLA_DEST values (2, 'QTPL', 'CC', " +
                    Sql(tplCc + "," + x) + ");\n" +
                    // Its newer result row is open: sent, the older sent one stays.
                    Insert(Q(1, a, "", "", "Uno", "Mensaje uno", "")) + Result(10, 1, "2024-01-01", "2024-01-02") +
                    Result(11, 1, "2024-02-01") +
                    // Two open ones: the newer closes, the older goes.
                    Insert(Q(2, b, "", "", "Dos", "Mensaje dos", "")) + Result(20, 2, "2024-01-01") +
                    Result(21, 2, "2024-02-01") +
                    // The newest is sent already: nothing, whatever the older says.
                    Insert(Q(3, c, "", "", "Tres", "Mensaje tres", "")) + Result(30, 3, "2024-01-01") +
                    Result(31, 3, "2024-02-01", "2024-02-02") +
                    // Not confirmed.
                    Insert(Q(4, d, "", "", "Cuatro", "Mensaje cuatro", "", "N")) + Result(40, 4, "2024-02-01") +
                    // Completed from the template.
                    Insert(tpl) + Result(50, 5, "2024-02-01") +
                    // Refused by the server: an event, and it stays due.
                    Insert(Q(6, refused, "", "", "Seis", "Mensaje seis", "")) + Result(60, 6, "2024-02-01") +
                    // Before 1900-01-01: never due.
                    Insert(Q(7, old, "", "", "Siete", "Mensaje siete", "")) + Result(70, 7, "1899-12-31") +
                    // Two commands in one task: the second finds nothing left to send.
                    Batch("ENVIAREMAILDIRECTO(''); ENVIAREMAILDIRECTO('')") + "commit;");
    auto rec = std::make_shared<TRecording>();
    // The capture has to exist before the batch runs, since it collects the trace lines counted at
    // the end.
    testsupport::TraceCapture trace(tlTrace);
    TRunOutcome r = RunBatch(db, "LQ", "20240301", rec, nullptr, {"-j", "1", "-k", "0"});
    ASSERT_FALSE(r.Failed) << r.FailureText;
    // The refused message leaves the task at OK, because the batch was built with falloEnvio 'N'.
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1"), "OK");

    // Exactly one message although the command ran twice: the first run closed the result row.
    EXPECT_EQ(Received(a).size(), 1u);
    EXPECT_EQ(Received(b).size(), 1u);
    EXPECT_EQ(Received(c).size(), 0u);
    EXPECT_EQ(Received(d).size(), 0u);
    EXPECT_EQ(Received(old).size(), 0u);
    // Row 20 is gone, as queue row 2 had a newer open one, 21, which was closed. Row 10 was sent
    // earlier and stays beside 11. Row 30 remains open because 31, the newest of its queue row, is
    // already sent.
    EXPECT_EQ(Results(db), (Rows{{"10", "1", "enviado"},
                                 {"11", "1", "enviado"},
                                 {"21", "2", "enviado"},
                                 {"30", "3", "abierto"},
                                 {"31", "3", "enviado"},
                                 {"40", "4", "abierto"},
                                 {"50", "5", "enviado"},
                                 {"60", "6", "abierto"},
                                 {"70", "7", "abierto"}}));
    // Rows 1, 2 and 5 have one event each, from the first command. Row 6 has two: the refusal left
    // it open, so the second command tried it again.
    EXPECT_EQ(Events(db), (Rows{{"INFO", "LQ", "Cola", "1", "Enviado"},
                                {"INFO", "LQ", "Cola", "2", "Enviado"},
                                {"INFO", "LQ", "Cola", "5", "Enviado"},
                                {"AVISO", "LQ", "Cola", "6", "Error de envío ignorado"},
                                {"AVISO", "LQ", "Cola", "6", "Error de envío ignorado"}}));
    // Both refusals give the same message, so the first is taken. Its detail must let a reader
    // find the row: server, queue id, subject and recipient.
    const std::string detail =
        QueryOne(db, "select first 1 DETALLE from Z_LOG_CAPTURA where MENSAJE = 'Error de envío ignorado' order by ID");
    EXPECT_NE(detail.find("\r\nServidor: SMTP_EMPRESA\r\nID envío: 6\r\nAsunto:   Seis\r\nTo:       " + refused),
              std::string::npos)
        << detail;

    // The template's row: its recipients joined, each address in one list only.
    Strings files = Received(tplTo);
    ASSERT_EQ(files.size(), 1u);
    mailtest::ReadMessage m = mailtest::ReadMessageFile(files[0]);
    // The To header is expected in sorted order. Sorting the list here keeps the check independent
    // of how Address composes its names.
    Strings to = {tplTo, x, y};
    std::sort(to.begin(), to.end());
    EXPECT_EQ(m.Header("To"), to[0] + ", " + to[1] + ", " + to[2]);
    // x was in the row's Cc and in the template's, but it already stands in To, so tplCc is alone
    // here.
    EXPECT_EQ(m.Header("Cc"), tplCc);
    EXPECT_EQ(m.HeaderCount("Bcc"), 0u);
    EXPECT_EQ(m.Header("From"), "cola@orvel.es");
    EXPECT_EQ(m.Header("Reply-To"), "respuestas@orvel.es");
    EXPECT_EQ(m.Header("Subject"), "Asunto de plantilla");
    // The sender gets a hidden copy; the Bcc travels in the envelope alone.
    const std::string rcpt = m.Header("X-RcptTo");
    // The envelope must name the sender and the Bcc address although no Bcc header exists.
    // X-RcptTo in the saved message shows the recipients the server was given.
    for (const auto& who : {std::string("cola@orvel.es"), bcc, tplCc, x})
        EXPECT_NE(rcpt.find(who), std::string::npos) << who << " in " << rcpt;
    // The body may come as plain text, as HTML or as both, so the texts are joined before the
    // template's pieces are looked for.
    std::string text;
    bool pdf = false;
    for (const auto& p : m.Parts) {
        if (p.Type == "text/plain" || p.Type == "text/html") text += m.Texts[p.Path];
        if (p.FileName == "condiciones.pdf") {
            pdf = true;
            // The checksum is taken over the attachment's exact bytes. Four of them lie above 7F,
            // so a conversion to another character set on the way would change it.
            EXPECT_EQ(p.Sha256, mailtest::Sha256Hex(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")));
        }
    }
    EXPECT_TRUE(pdf);
    for (const char* part : {"Prefijo de plantilla", "Cuerpo de plantilla", "Firma de plantilla"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    // A row's own subject and body.
    files = Received(a);
    // This file is read after the template's, into the same variables, so the earlier results must
    // have been checked by now.
    ASSERT_EQ(files.size(), 1u);
    m = mailtest::ReadMessageFile(files[0]);
    EXPECT_EQ(m.Header("Subject"), "Uno");
    EXPECT_EQ(m.Header("To"), a);
    // Each command ends with its OK line even though one recipient was refused, so a refusal does
    // not end the pass over the queue.
    EXPECT_EQ(trace.Count("...EnviarEmailDirecto OK"), 2u);
}

// argument is pasted between the parentheses of the command as it stands. The quotes, or their
// absence, are therefore part of what is tested.
struct DateCase {
    const char* title;
    const char* argument;
    Strings sent;  // names of the rows sent
};

TEST(EnviarEmailDirecto, StartDate) {
    // The start is midnight of the given day and belongs to the range. With 2024-06-01 the row
    // dated 2024-06-01 00:00:00 is sent; with 2024-06-02 only the row of 08:00 that day is.
    const DateCase cases[] = {
        {"empty: from 1900-01-01", "''", {"d1900", "d2024a", "d2024b"}},
        {"a date: its day included", "'2024-06-01'", {"d2024a", "d2024b"}},
        {"unquoted", "2024-06-02", {"d2024b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = MailDB();
        ResetQueue(db);
        // c is a reference into the array, so the subtraction gives the index of the case: 0, 1 or
        // 2. The addresses need it because ResetQueue empties the database but not the mail
        // server, where the messages of an earlier case can still be found.
        const std::string tag = std::to_string(&c - cases);
        auto addr = [&](const std::string& n) { return Address(n + "-" + tag); };
        // The dates stand on both sides of the limits: one second before 1900-01-01, that midnight
        // itself, the first moment of 2024-06-01, and the morning of the next day.
        RunIsql(db, Insert(Q(1, addr("d1899"), "", "", "1899", "m", "")) + Result(10, 1, "1899-12-31 23:59:59") +
                        Insert(Q(2, addr("d1900"), "", "", "1900", "m", "")) + Result(20, 2, "1900-01-01") +
                        Insert(Q(3, addr("d2024a"), "", "", "2024a", "m", "")) + Result(30, 3, "2024-06-01 00:00:00") +
                        Insert(Q(4, addr("d2024b"), "", "", "2024b", "m", "")) + Result(40, 4, "2024-06-02 08:00:00") +
                        Batch(std::string("ENVIAREMAILDIRECTO(") + c.argument + ")") + "commit;");
        auto rec = std::make_shared<TRecording>();
        TRunOutcome r = RunBatch(db, "LQ", "20240301", rec, nullptr, {"-j", "1", "-k", "0"});
        ASSERT_FALSE(r.Failed) << r.FailureText;
        EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1"), "OK");
        Strings sent;
        // The names are checked in the order of the rows, so the list can be compared directly
        // with the expected one.
        for (const char* n : {"d1899", "d1900", "d2024a", "d2024b"})
            if (!Received(addr(n)).empty()) sent.push_back(n);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(EnviarEmailDirecto, ClosedPortStopsTheQueueForTheRun) {
    const std::string db = MailDB();
    ResetQueue(db);
    // The service gets a port on which nothing listens, and the company is pointed at the server
    // that uses it. ResetQueue has put the normal server in place, so the update must come after
    // it.
    RunIsql(db, "insert into SERVICIO values ('SMTPC', 'TCP', 'smtp', " + testsupport::ClosedPort() +
                    ", '');\n"
                    "insert into SERVIDOR (CODIGO, COD_SERVICIO, HOST_IPV4) values ('SMTP_CERRADO', 'SMTPC', "
                    "'127.0.0.1');\n"
                    "update EMPRESA_COMUNICACION set SERVIDOR_SMTP = 'SMTP_CERRADO';\n" +
                    Insert(Q(1, Address("cerrado-1"), "", "", "Uno", "m", "")) + Result(10, 1, "2024-02-01") +
                    Insert(Q(2, Address("cerrado-2"), "", "", "Dos", "m", "")) + Result(20, 2, "2024-02-01") +
                    Batch("ENVIAREMAILDIRECTO(''); ENVIAREMAILDIRECTO('')") + "commit;");
    auto rec = std::make_shared<TRecording>();
    testsupport::TraceCapture trace(tlTrace);
    TRunOutcome r = RunBatch(db, "LQ", "20240301", rec, nullptr, {"-j", "1", "-k", "0"});
    // The database is shared, so the records go away before the first ASSERT: a failing ASSERT
    // leaves the function at once and would skip this cleanup.
    RunIsql(db,
            "delete from SERVIDOR where CODIGO = 'SMTP_CERRADO'; delete from SERVICIO where CODIGO = 'SMTPC'; "
            "update EMPRESA_COMUNICACION set SERVIDOR_SMTP = 'SMTP_EMPRESA'; commit;");
    ASSERT_FALSE(r.Failed) << r.FailureText;
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1"), "OK");
    // One row tried; both stay due.
    const Rows events = Events(db);
    // Two rows are due and two commands run, which could make four tries. A single event shows
    // that the first failed connection ends the sending for the rest of the run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][4], "Error de envío ignorado");
    EXPECT_EQ(Results(db), (Rows{{"10", "1", "abierto"}, {"20", "2", "abierto"}}));
    // DETALLE is long, so only its start is read: "No se puede conectar" has exactly 20
    // characters.
    EXPECT_EQ(QueryOne(db,
                       "select cast(substring(DETALLE from 1 for 20) as varchar(20)) from Z_LOG_CAPTURA where "
                       "MENSAJE = 'Error de envío ignorado'"),
              "No se puede conectar");
    // The second command sends nothing; neither does the task's own e-mail.
    EXPECT_EQ(trace.Count("EnviarEmailDirecto error: No se puede conectar con el servidor smtp."), 1u);
    EXPECT_EQ(rec->Of("email").size(), 0u);
}

TEST(EnviarEmailDirecto, FailureIsTheTasksWithFalloEnvioEsError) {
    const std::string db = MailDB();
    ResetQueue(db);
    const std::string refused = Address("fallo", "refuse550");
    // Stop flag set: the document's failure is the task's.
    RunIsql(db, Insert(Q(1, refused, "", "", "Uno", "m", "")) + Result(10, 1, "2024-02-01") +
                    Batch("ENVIAREMAILDIRECTO('')", "S", "S") + "commit;");
    auto rec = std::make_shared<TRecording>();
    TRunOutcome r = RunBatch(db, "LQ", "20240301", rec, nullptr, {"-j", "1", "-k", "0"});
    ASSERT_FALSE(r.Failed) << r.FailureText;
    const Rows res = Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0][0], "ERROR");
    // The task's description takes over what the ignored event carried before, the queue id among
    // it.
    EXPECT_NE(res[0][1].find("ID envío: 1"), std::string::npos) << res[0][1];
    // The same refusal gives no event here, since it is reported as the task's error and not as an
    // ignored one. The result row stays open all the same.
    EXPECT_TRUE(Events(db).empty());
    EXPECT_EQ(Results(db), (Rows{{"10", "1", "abierto"}}));
}

// setup changes the company's record after ResetQueue has restored it, so the cases do not build
// on each other.
struct CompanyCase {
    const char* title;
    const char* setup;
};

TEST(EnviarEmailDirecto, CompanyServerMissing) {
    const CompanyCase cases[] = {
        {"no server code", "update EMPRESA_COMUNICACION set SERVIDOR_SMTP = null;"},
        {"no record of that code", "update EMPRESA_COMUNICACION set SERVIDOR_SMTP = 'NO_EXISTE';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string db = MailDB();
        ResetQueue(db);
        // falloEnvio is 'N' here, which would let a refused message pass. The missing server is
        // still the task's error, so it does not count as a failed sending.
        RunIsql(db, std::string(c.setup) + Insert(Q(1, Address("sin-servidor"), "", "", "Uno", "m", "")) +
                        Result(10, 1, "2024-02-01") + Batch("ENVIAREMAILDIRECTO('')", "N", "S") + "commit;");
        auto rec = std::make_shared<TRecording>();
        TRunOutcome r = RunBatch(db, "LQ", "20240301", rec, nullptr, {"-j", "1", "-k", "0"});
        ASSERT_FALSE(r.Failed) << r.FailureText;
        const Rows res = Query(db, "select RESULTADO, DESCRIPCION from QV_RESULTADO where NRO_LIN_TAREA = 1");
        ASSERT_EQ(res.size(), 1u);
        // The company query joins the server record: an unknown code reads as none.
        EXPECT_EQ(res[0][0], "ERROR");
        EXPECT_NE(res[0][1].find("No se ha asignado ningún servidor smtp en los datos de empresa"), std::string::npos)
            << res[0][1];
        // The row stays open: nothing was tried, and a later run with a server can still send it.
        EXPECT_EQ(Results(db), (Rows{{"10", "1", "abierto"}}));
    }
}

}  // namespace

// RECIBIREMAIL: a dovecot mailbox of its own (scripts/netpeers.sh), read over
// POP3 with STARTTLS, whose XML attachments are imported by stored schemas.
namespace {

namespace fs = std::filesystem;

// The mail files are made by the test process and then handed to the one user and group the
// mailboxes use. Changing an owner takes privileges, so a refusal throws here and does not surface
// later as an unreadable mailbox.
void Own(const fs::path& p) {
    if (chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + p.string());
}

// A new dovecot user with an empty INBOX (its passwd-file line counts at once).
std::string MailboxUser(const std::string& tag) {
    // The counter and the run tag make the name unique within the process and between runs, so no
    // test meets another's messages.
    static int n = 0;
    std::string user = "bq" + testsupport::RunTag() + "-" + std::to_string(++n) + "-" + tag;
    // The stream is a temporary, closed at the end of the statement, so the line is on disk before
    // the login is tried. Append mode keeps the other users. The password is the name plus "-pw",
    // on which Pop3Record and the trace checks depend.
    std::ofstream(NetPeerDir() + "/dovecot/users", std::ios::app) << user << ":{PLAIN}" << user << "-pw\n";
    fs::path home = fs::path(NetPeerDir()) / "mail" / user;
    // A new user starts with an empty home, whatever a former user of the name left.
    std::error_code ec;
    // The error code form keeps a missing home from throwing, which is the usual situation.
    fs::remove_all(home, ec);
    for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(home / "Maildir" / d);
    // Each level is handed over by name, the home and Maildir included, because Own does not
    // descend into folders.
    for (fs::path p :
         {home, home / "Maildir", home / "Maildir" / "cur", home / "Maildir" / "new", home / "Maildir" / "tmp"})
        Own(p);
    // Tries up to 300 times with 10 ms between, about three seconds plus the logins themselves.
    // The name is returned even if no login worked, and the test then fails at its own checks.
    for (int i = 0; i < 300 && !CanLogIn(user); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return user;
}

// Puts the messages into the user's INBOX, each a file of its own.
void Deliver(const std::string& user, const std::vector<std::string>& messages) {
    fs::path dir = fs::path(NetPeerDir()) / "mail" / user / "Maildir" / "new";
    // The count goes on across calls, so messages delivered later never replace a file written
    // earlier.
    static int n = 0;
    for (const auto& m : messages) {
        fs::path f = dir / ("bq" + testsupport::RunTag() + "." + std::to_string(++n) + ".orvel");
        std::ofstream(f, std::ios::binary) << m;
        // The ownership changes after the temporary stream has written and closed the file.
        Own(f);
    }
}

// Packs three bytes into 24 bits and writes them as four groups of six. Missing bytes count as
// zero and their places become '=': "Ma" gives "TWE=". The result is a single line without breaks.
std::string Base64(const std::string& s) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (size_t i = 0; i < s.size(); i += 3) {
        // The casts keep bytes above 7F from being extended with their sign, which would set all
        // the higher bits of v.
        uint32_t v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
        if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
        enc += b64[(v >> 18) & 63];
        enc += b64[(v >> 12) & 63];
        enc += i + 1 < s.size() ? b64[(v >> 6) & 63] : '=';
        enc += i + 2 < s.size() ? b64[v & 63] : '=';
    }
    return enc;
}

// A message with a text body and the attachments (name, type, content; the
// content goes base64 unless it is text).
std::string Message(const std::string& subject, const std::vector<std::array<std::string, 3>>& parts) {
    // The subject also forms the Message-ID together with the run tag. It must therefore be a
    // single word and differ between the messages of a test.
    std::string m = "From: proveedor@example.com\r\nTo: buzon@orvel.es\r\nSubject: " + subject + "\r\nMessage-ID: <" +
                    subject + "." + testsupport::RunTag() +
                    "@example.com>\r\nDate: Mon, 03 Mar 2025 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nAdjunto.\r\n";
    for (const auto& [name, type, content] : parts) {
        m += "--XYZ\r\nContent-Type: " + type + "; name=\"" + name +
             "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n";
        // rfind at position 0 asks whether the type starts with "text/". The branch decides more
        // than the encoding: the XML test expects an application/xml part to be stored as bytes
        // and not imported, while text/xml is.
        if (type.rfind("text/", 0) == 0) {
            m += "Content-Transfer-Encoding: 8bit\r\n\r\n" + content + "\r\n";
        } else {
            m += "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(content) + "\r\n";
        }
    }
    return m + "--XYZ--\r\n";
}

// Each _ORVSQL attribute holds the statement run for its element, and the names in brackets mark
// where values are taken from the data. A line refers to its invoice's generated ID through
// _ORVSQLFAC.GEN_FACTURAS, so the invoice must be inserted first. The raw string has the delimiter
// X because the SQL contains a parenthesis followed by a quote, which would end a plain one.
const char* const kSchema = R"X(<Facturas>
  <Factura _ORVSQLFAC="insert into FACTURAS (ID, NUMERO, CLIENTE) values (:GEN_FACTURAS, :NUMERO, :CLIENTE)" numero="[NUMERO]" cliente="[CLIENTE]">
    <Linea _ORVSQLLIN="insert into LINEAS (ID_FACTURA, LINEA, ARTICULO) values (:_ORVSQLFAC.GEN_FACTURAS, :LINEA, :ARTICULO)" n="[LINEA]">[ARTICULO]</Linea>
  </Factura>
</Facturas>)X";

// A data file of invoices numbered from first, each with two lines; the
// invoice numbered bad gets a number the column cannot take.
std::string Invoices(int first, int count, int bad = -1) {
    // Invoices(30, 3, 32) gives 30 and 31 as good invoices before the bad one, so a file that
    // fails has already inserted rows that must be undone. The default of -1 matches no invoice,
    // as the tests number from 1.
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<facturas>\n";
    for (int i = first; i < first + count; ++i)
        x += "  <Factura numero=\"" + (i == bad ? std::string("no es un número") : std::to_string(i)) +
             "\" cliente=\"C" + std::to_string(i) + "\"><Linea n=\"1\">A" + std::to_string(i) +
             "</Linea><Linea n=\"2\">B" + std::to_string(i) + "</Linea></Factura>\n";
    return x + "</facturas>\n";
}

// The service, the schemas and the tables are made once, in the initializer of the static.
// ResetMail leaves services and schemas alone, so the tests can count on them.
const std::string& ReadMailDB() {
    static std::string db = [] {
        std::string name = testsupport::CreateFixtureDatabase(
            "batch_readmail", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_errormail.sql",
                               "net_mail.sql", "net_mailbox.sql", "dictionary_xml.sql", "batch_mailcmd.sql"});
        // The schema LARGO calls a procedure for each element. The test of the long error text
        // uses it to get a message that does not fit the result column.
        RunIsql(name,
                "insert into SERVICIO values ('POP3T', 'TCP', 'POP3', 1110, '');\n"
                "insert into XML_ESQUEMA (CODIGO, ESQUEMA_IMP) values ('FAC', " +
                    Sql(kSchema) + ");\ninsert into XML_ESQUEMA (CODIGO, ESQUEMA_IMP) values ('LARGO', " +
                    Sql("<Largos><Largo _ORVSQLL=\"execute procedure FALLA_LARGO(:N)\" n=\"[N]\"/></Largos>") +
                    ");\ncommit;\n");
        return name;
    }();
    return db;
}

// The POP3 server record of a mailbox user; its code.
std::string Pop3Record(const std::string& db, const std::string& user) {
    // Server records are not deleted between tests, so each gets a new code. The messages are
    // later looked up by that code, which keeps the mailboxes apart.
    static int n = 0;
    const std::string code = "BQ" + std::to_string(++n);
    RunIsql(db, "insert into SERVIDOR (CODIGO, COD_SERVICIO, USUARIO, CLAVE, PARAMETROS, HOST_IPV4) values (" +
                    Sql(code) + ", 'POP3T', " + Sql(user) + ", " + Sql(user + "-pw") + ", 'TLS=S', '127.0.0.1');\n" +
                    "commit;");
    return code;
}

// Rows that refer to others go first: lines before invoices, then parts and recipients before the
// messages. Server records stay.
void ResetMail(const std::string& db) {
    ResetBatchTables(db);
    RunIsql(db,
            "delete from LINEAS; delete from FACTURAS; delete from EMAIL_PARTES_MIME; delete from EMAIL_DEST; "
            "delete from EMAIL_CAB; delete from Z_LOG_CAPTURA; commit;");
}

// Parts of the server's messages: subject, file name, imported, result.
Rows Parts(const std::string& db, const std::string& code) {
    // The condition on the file name leaves out the text body, which is a part without one.
    // Sorting by subject puts message m1 at index 0, m2 at 1 and so on.
    return Query(db,
                 "select a.ASUNTO, b.NOMBRE_FICHERO, b.IMPORTADO, b.IMPORT_RESULTADO from EMAIL_CAB a join "
                 "EMAIL_PARTES_MIME b on b.ID_EMAIL = a.ID where a.COD_SERVIDOR = " +
                     Sql(code) + " and b.NOMBRE_FICHERO is not null order by a.ASUNTO, b.NRO_LINEA");
}

TEST(LeerEmails, XmlPartsImportedOnceEachAndAFailingFileLeavesNoRows) {
    const std::string db = ReadMailDB();
    ResetMail(db);
    const std::string user = MailboxUser("xml");
    const std::string code = Pop3Record(db, user);
    // The bytes above 7F make it binary content, and its type sends it as base64.
    const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
    // Each message covers one case: a normal file, an upper-case extension, a PDF, XML stored as
    // bytes, a file whose third invoice fails, XML under a .txt name, and an import error with a
    // long text.
    Deliver(user, {Message("m1", {{{"facturas.xml", "text/xml", Invoices(1, 2)}}}),
                   Message("m2", {{{"DATOS.XML", "text/xml", Invoices(10, 1)}}}),
                   Message("m3", {{{"factura.pdf", "application/pdf", pdf}}}),
                   Message("m4", {{{"binario.xml", "application/xml", Invoices(20, 1)}}}),
                   Message("m5", {{{"mala.xml", "text/xml", Invoices(30, 3, 32)}}}),
                   Message("m6", {{{"otra.txt", "text/plain", Invoices(40, 1)}}}),
                   Message("m7", {{{"largo.xml", "text/xml", "<largos><largo n=\"1\"/></largos>"}}})});
    // The command runs twice in one task, so the counts below also show that the second pass
    // neither reads nor imports again.
    RunIsql(db, Batch("RECIBIREMAIL(" + code + "); RECIBIREMAIL(" + code + ")") + "commit;");
    auto rec = std::make_shared<TRecording>();
    testsupport::TraceCapture trace(tlTrace);
    TRunOutcome r = RunBatch(db, "LQ", "20240301", rec);
    ASSERT_FALSE(r.Failed) << r.FailureText;
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1"), "OK");
    const Rows parts = Parts(db, code);
    // An ASSERT, since the lines below index seven rows.
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0], (Strings{"m1", "facturas.xml", "S", "OK"}));
    EXPECT_EQ(parts[1], (Strings{"m2", "DATOS.XML", "S", "OK"}));
    EXPECT_EQ(parts[2], (Strings{"m3", "factura.pdf", "N", "<null>"}));
    // Stored as bytes: no text to import.
    EXPECT_EQ(parts[3], (Strings{"m4", "binario.xml", "N", "<null>"}));
    // A failed import is marked as imported too. The mark means the file was dealt with, and the
    // result column tells how it went.
    EXPECT_EQ(parts[4][2], "S");
    EXPECT_EQ(parts[4][3].rfind("ERROR: ", 0), 0u) << parts[4][3];
    EXPECT_EQ(parts[5], (Strings{"m6", "otra.txt", "N", "<null>"}));
    // A message longer than the column: cut to it, and the part is marked.
    EXPECT_EQ(parts[6][2], "S");
    EXPECT_EQ(parts[6][3].rfind("ERROR: ", 0), 0u) << parts[6][3];
    // The result column takes 1000 characters. The text is cut to 997 and three points complete
    // it.
    ASSERT_EQ(parts[6][3].size(), 1000u) << parts[6][3];
    EXPECT_EQ(parts[6][3].substr(997), "...");
    // No message is left pending, not even those whose import failed or that had nothing to
    // import.
    EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where TRATADO = 'N' and COD_SERVIDOR = " + Sql(code)), "0");
    // Each file once; nothing of the failing one.
    EXPECT_EQ(Query(db, "select NUMERO, CLIENTE from FACTURAS order by NUMERO"),
              (Rows{{"1", "C1"}, {"2", "C2"}, {"10", "C10"}}));
    // Three invoices with two lines each. Invoices 30 and 31 were valid but came in the failing
    // file, so they and their lines are absent.
    EXPECT_EQ(QueryOne(db, "select count(*) from LINEAS"), "6");
    // The join shows that each line carries the ID of its own invoice, taken from the generated
    // value. ARTICULO is text, which is why A10 sorts before A2.
    EXPECT_EQ(Query(db,
                    "select f.NUMERO, l.ARTICULO from LINEAS l join FACTURAS f on f.ID = l.ID_FACTURA order by "
                    "l.ARTICULO"),
              (Rows{{"1", "A1"}, {"10", "A10"}, {"2", "A2"}, {"1", "B1"}, {"10", "B10"}, {"2", "B2"}}));
    EXPECT_TRUE(trace.Contains("XML import excepción: ")) << trace.Text();
    // The mailbox password is in no trace line nor event; the dialogue is traced.
    EXPECT_TRUE(trace.Contains("<< +OK"));
    EXPECT_FALSE(trace.Contains(user + "-pw"));
    // The trace and the event table are separate outputs, so the password is looked for in both.
    EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where MENSAJE containing " + Sql(user + "-pw") +
                               " or DETALLE containing " + Sql(user + "-pw")),
              "0");
}

}  // namespace

namespace {

TEST(LeerEmails, KilledInTheMiddleAndRunAgainImportsEachFileOnce) {
    const std::string db = ReadMailDB();
    ResetMail(db);
    // The schema ESP calls a procedure that waits while the generator G_PUERTA is 0, which holds
    // the import at a known point. The earlier schema and generator value are reset first, as both
    // outlive ResetMail.
    RunIsql(db,
            "delete from ESPERAS; delete from XML_ESQUEMA where CODIGO = 'ESP'; set generator G_PUERTA to 0;\n"
            "insert into XML_ESQUEMA (CODIGO, ESQUEMA_IMP) values ('ESP', " +
                Sql("<Esperas><Espera _ORVSQLESP=\"execute procedure ESPERAR_PUERTA(:N)\" n=\"[N]\"/></Esperas>") +
                ");\ncommit;");
    const std::string user = MailboxUser("kill");
    const std::string code = Pop3Record(db, user);
    // The gate file is the third of five, so the kill falls with two files imported and two still
    // waiting.
    Deliver(user, {Message("k1", {{{"a.xml", "text/xml", Invoices(1, 2)}}}),
                   Message("k2", {{{"b.xml", "text/xml", Invoices(3, 2)}}}),
                   Message("k3", {{{"puerta.xml", "text/xml", "<esperas><espera n=\"7\"/></esperas>"}}}),
                   Message("k4", {{{"c.xml", "text/xml", Invoices(5, 2)}}}),
                   Message("k5", {{{"d.xml", "text/xml", Invoices(7, 2)}}})});
    RunIsql(db, Batch("RECIBIREMAIL(" + code + ")") + "commit;");

    // The program runs as a copy with a name of its own in a scratch folder. The log's name is
    // built from the program's name, the database alias and the batch, so no other run writes to
    // it. The certificate file is put beside the program because this server record asks for TLS.
    testsupport::TempDir progDir("orvleer");
    const std::string name = testsupport::RunName("orvleer");
    const std::string prog = apptest::CopyProgram(apptest::ProgramPath(), progDir.Path(), name);
    fs::copy_file(testsupport::BinaryDir() + "/tests/cacert.pem", progDir.File("cacert.pem"));
    const std::vector<std::string> args = {prog, "-d", db, "-e", "LQ|20240301", "-p", testsupport::FbPassword(), "-v"};
    const std::string log = progDir.File(name + "_" + DatabaseAlias(db, true) + "_LQ.log");
    {
        // Held at the gate file: whatever was imported before it is committed.
        apptest::ChildProcess first(args);
        ASSERT_GT(first.Pid(), 0);
        // The line naming the schema appears when the gate file's import begins, so from then on
        // the two files before it are complete. The wait lasts at most 60 seconds.
        ASSERT_TRUE(apptest::WaitUntil(
            [&] { return apptest::ReadFile(log).find("Se usa el esquema ESP") != std::string::npos; }, 60000))
            << apptest::ReadFile(log);
        // SIGKILL leaves the program no chance to tidy up. Its open transaction is undone by the
        // database server alone, which is the situation under test.
        first.Kill(SIGKILL);
        first.Wait();
    }
    // Opens the gate before the second run, which would otherwise wait at the same file.
    RunIsql(db, "set generator G_PUERTA to 1; commit;");
    // The waiting procedure's row was never committed, so the kill left nothing of it.
    EXPECT_EQ(QueryOne(db, "select count(*) from ESPERAS"), "0");
    // All five messages are stored although only part of the files was imported: reading the
    // mailbox comes before importing, and is committed by then.
    EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Sql(code)), "5");
    // Taken between the two runs. The last check compares it with 5 to prove that the kill really
    // interrupted the imports.
    const std::string before = QueryOne(db, "select count(*) from EMAIL_PARTES_MIME where IMPORTADO = 'S'");

    auto r = testsupport::RunProcess(args, "", true);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // The killed run may have left a result row of its own, so the newest one is read.
    EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1 order by ID desc rows 1"), "OK");
    // Nothing read twice, each file's rows once.
    EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Sql(code)), "5");
    // Four invoice files of two invoices each give the numbers 1 to 8. A count of 2 would mean
    // that the second run repeated a file imported before the kill.
    EXPECT_EQ(Query(db, "select NUMERO, count(*) from FACTURAS group by NUMERO order by NUMERO"),
              (Rows{{"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"}, {"5", "1"}, {"6", "1"}, {"7", "1"}, {"8", "1"}}));
    // Eight invoices with two lines each.
    EXPECT_EQ(QueryOne(db, "select count(*) from LINEAS"), "16");
    EXPECT_EQ(Query(db, "select N from ESPERAS"), (Rows{{"7"}}));
    // The grouping leaves one row: the five named parts all ended with S and OK, the gate file
    // among them.
    EXPECT_EQ(Query(db,
                    "select b.IMPORTADO, b.IMPORT_RESULTADO, count(*) from EMAIL_CAB a join EMAIL_PARTES_MIME b "
                    "on b.ID_EMAIL = a.ID where b.NOMBRE_FICHERO is not null and a.COD_SERVIDOR = " +
                        Sql(code) + " group by 1, 2"),
              (Rows{{"S", "OK", "5"}}));
    EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where TRATADO = 'N' and COD_SERVIDOR = " + Sql(code)), "0");
    // The first run got into the loop: it stopped with files left.
    EXPECT_NE(before, "5");
}

}  // namespace

namespace {

TEST(LeerEmails, APasswordIsTracedNeitherAtTheLoginNorAtTheLoginAnew) {
    const std::string db = ReadMailDB();
    ResetMail(db);
    const std::string user = MailboxUser("relogin");
    const std::string password = user + "-pw";
    // Through a relay that refuses the first RETR: the client quits and logs in again.
    apptest::ChildProcess relay({"/usr/bin/python3", testsupport::SourceDir() + "/tests/batch/pop3relay.py", "1110"});
    // The relay's first line of output is the port it listens on. The records below need that
    // number, so the test waits up to ten seconds for it.
    std::string port;
    ASSERT_TRUE(relay.ReadLine(port, 10000));
    static int n = 0;
    // One code names both the service, with the relay's port, and the server that uses it. TLS is
    // off so that the relay can read the dialogue and answer the RETR itself.
    const std::string code = "BR" + std::to_string(++n);
    RunIsql(db, "insert into SERVICIO values (" + Sql(code) + ", 'TCP', 'POP3', " + port +
                    ", '');\n"
                    "insert into SERVIDOR (CODIGO, COD_SERVICIO, USUARIO, CLAVE, PARAMETROS, HOST_IPV4) values (" +
                    Sql(code) + ", " + Sql(code) + ", " + Sql(user) + ", " + Sql(password) +
                    ", 'TLS=N', '127.0.0.1');\n" + Batch("RECIBIREMAIL(" + code + ")") + "commit;");
    Deliver(user, {Message("p1", {{{"a.xml", "text/xml", Invoices(1, 1)}}}),
                   Message("p2", {{{"b.xml", "text/xml", Invoices(2, 1)}}})});
    auto rec = std::make_shared<TRecording>();
    testsupport::TraceCapture trace(tlTrace);
    TRunOutcome r = RunBatch(db, "LQ", "20240301", rec);
    ASSERT_FALSE(r.Failed) << r.FailureText;
    const std::string text = trace.Text();
    // Both logins happened and the dialogue was traced through the batch's hooks.
    EXPECT_GE(trace.Count("Dovecot (Debian) ready."), 2u) << text;
    EXPECT_TRUE(trace.Contains("-ERR simulado por el relevo")) << text;
    // A login can carry the password in clear or in base64, alone or joined to the user name by
    // zero bytes, so each form is searched for. The leading zero byte is built with std::string(1,
    // '\0') because a literal "\0" would convert to an empty string.
    for (const std::string& secret : {password, Base64(std::string(1, '\0') + user + '\0' + password), Base64(password),
                                      Base64(user + '\0' + password)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where MENSAJE containing " + Sql(password) +
                               " or DETALLE containing " + Sql(password)),
              "0");
}

}  // namespace

namespace {

// The real program in batch mode (-w, the finest trace, with the socket data)
// reads mailboxes through a hostile server (tests/net/hostilemail.py before
// dovecot): the spoiled message is a read-error row with its event, the
// others are stored and their XML imported, no password is traced; the next
// run, against dovecot itself, reads the spoiled message whole, once, and
// imports its file once.
TEST(LeerEmails, HostileServersThroughTheProgram) {
    // One way of spoiling the second message. limit is empty when the variable is to stay unset,
    // and what is the text the read error must contain.
    struct Case {
        std::vector<std::string> peer;
        const char* protocol;
        const char* limit;  // ORVEL_MAIL_MAX_MESSAGE of the first run
        const char* what;   // in the read error
    } cases[] = {
        {{"--user-pass", "pop3", "1110", "cut", "2", "50000"}, "POP3", "", "La conexión se cerró antes del final"},
        {{"pop3", "1110", "endless", "2"}, "POP3", "1000000",
         "El mensaje supera el tamaño máximo de 1000000 bytes (ORVEL_MAIL_MAX_MESSAGE)"},
        {{"imap", "1143", "literal", "2", "99999999999999999999999"}, "IMAP", "",
         "Tamaño de literal no válido: {99999999999999999999999}"},
    };
    const std::string db = ReadMailDB();
    testsupport::TempDir progDir("orvhostil");
    const std::string name = testsupport::RunName("orvhostil");
    const std::string prog = apptest::CopyProgram(apptest::ProgramPath(), progDir.Path(), name);
    const std::string log = progDir.File(name + "_" + DatabaseAlias(db, true) + "_LQ.log");
    // The trace goes to the log file named above, from which the checks read it after the program
    // has ended.
    const std::vector<std::string> args = {prog, "-d", db, "-e", "LQ|20240301", "-p", testsupport::FbPassword(), "-w"};
    // About 80 KB each, so that a cut after 50,000 bytes falls inside.
    const std::string padding(80000, 'r');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ResetMail(db);
        const std::string user = MailboxUser("hostil");
        // In each message the XML part comes before the padding. In the cut message the XML has
        // therefore arrived whole, and the invoice count below proves that it is still not
        // imported from a message that failed.
        Deliver(user, {Message("h1", {{{"a.xml", "text/xml", Invoices(1, 1)}, {{"r.txt", "text/plain", padding}}}}),
                       Message("h2", {{{"b.xml", "text/xml", Invoices(2, 1)}, {{"r.txt", "text/plain", padding}}}}),
                       Message("h3", {{{"c.xml", "text/xml", Invoices(3, 1)}, {{"r.txt", "text/plain", padding}}}})});
        // The hostile server lives until the end of this round. It must be running before the
        // record is written, since the record holds its port.
        hostiletest::THostilePeer peer(k.peer);
        static int n = 0;
        const std::string code = "BH" + std::to_string(++n);
        // IMAPT is the direct IMAP service used for the second run. It is written with update or
        // insert because the loop passes here three times; POP3T exists since the database was
        // made.
        RunIsql(db, "insert into SERVICIO values (" + Sql(code) + ", 'TCP', " + Sql(k.protocol) + ", " +
                        std::to_string(peer.Port()) +
                        ", '');\n"
                        "update or insert into SERVICIO values ('IMAPT', 'TCP', 'IMAP', 1143, '');\n"
                        "insert into SERVIDOR (CODIGO, COD_SERVICIO, USUARIO, CLAVE, PARAMETROS, HOST_IPV4) values (" +
                        Sql(code) + ", " + Sql(code) + ", " + Sql(user) + ", " + Sql(user + "-pw") +
                        ", 'TLS=N', '127.0.0.1');\n" + Batch("RECIBIREMAIL(" + code + ")") + "commit;");
        // The short idle timeout bounds the wait on a server that stops answering.
        std::vector<std::string> env = {"ORVEL_NET_IDLE_TIMEOUT=5"};
        if (*k.limit) env.push_back(std::string("ORVEL_MAIL_MAX_MESSAGE=") + k.limit);
        // The cases share one log name, so the old file is removed and the trace holds this run
        // alone.
        std::remove(log.c_str());
        auto r = testsupport::RunProcess(args, "", true, env);
        ASSERT_EQ(r.ExitCode, 0) << r.Output;
        const std::string trace = apptest::ReadFile(log);
        EXPECT_EQ(QueryOne(db, "select RESULTADO from QV_RESULTADO where NRO_LIN_TAREA = 1 order by ID desc rows 1"),
                  "OK");
        // A spoiled message leaves the connection unusable, so the program has to connect again to
        // read the third one.
        EXPECT_NE(trace.find("Reconectar " + std::string(k.protocol)), std::string::npos) << trace;
        // The dialogue is traced, the password is not.
        EXPECT_NE(trace.find("<< "), std::string::npos);
        EXPECT_EQ(trace.find(user + "-pw"), std::string::npos);
        // The read-error row is told from a real message by its null sender.
        const Rows failed = Query(db, "select ASUNTO, MENSAJE from EMAIL_CAB where REMITENTE is null and COD_SERVIDOR = " +
                                          Sql(code));
        ASSERT_EQ(failed.size(), 1u) << trace;
        EXPECT_NE(failed[0][1].find(k.what), std::string::npos) << failed[0][1];
        EXPECT_EQ(QueryOne(db, "select count(*) from Z_LOG_CAPTURA where MENSAJE = 'Error al leer el mensaje.' and "
                               "CLAVE = " +
                                   Sql(code)),
                  "1");
        // h1 and h3 are stored: the failure of the message between them costs neither.
        EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where REMITENTE is not null and COD_SERVIDOR = " +
                                   Sql(code)),
                  "2");
        EXPECT_EQ(QueryOne(db, "select count(*) from FACTURAS"), "2");

        // Only the service changes, to POP3T or IMAPT. The server keeps its code, under which the
        // messages read so far are stored, so the second run can leave those out.
        RunIsql(db, "update SERVIDOR set COD_SERVICIO = " + Sql(std::string(k.protocol) + "T") +
                        " where CODIGO = " + Sql(code) + ";\ncommit;");
        // The size limit is not passed on this run, so the second message is read at its full 80
        // KB.
        r = testsupport::RunProcess(args, "", true, {"ORVEL_NET_IDLE_TIMEOUT=5"});
        ASSERT_EQ(r.ExitCode, 0) << r.Output;
        EXPECT_EQ(Query(db, "select ASUNTO, count(*) from EMAIL_CAB where REMITENTE is not null and COD_SERVIDOR = " +
                                Sql(code) + " group by ASUNTO order by ASUNTO"),
                  (Rows{{"h1", "1"}, {"h2", "1"}, {"h3", "1"}}));
        // Before this run there were two messages and one error row, also three in all. Now three
        // have a sender, so the error row gave way to the message it stood for.
        EXPECT_EQ(QueryOne(db, "select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Sql(code)), "3");
        // Invoice 2 has arrived with the second message, while 1 and 3 were not imported again.
        EXPECT_EQ(Query(db, "select NUMERO, count(*) from FACTURAS group by NUMERO order by NUMERO"),
                  (Rows{{"1", "1"}, {"2", "1"}, {"3", "1"}}));
    }
}

}  // namespace
