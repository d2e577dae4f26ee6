/*
 * Runs the mail import against a local IMAP and POP3 server and checks what it leaves in the
 * database, in the Maildir folders and in the trace. An import test delivers messages to its own
 * user, makes a server record whose code keys the rows, runs Import and queries EMAIL_CAB and its
 * detail tables by that code. Faults come from a relay that refuses a command or cuts the line,
 * from rows written behind the import's back, or from killing it in a child process. A relay has
 * to exist before the server record, which takes its port. A further Import on the same code then
 * shows whether the state left behind is picked up again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "foundation/scopeexit.h"
#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/orvimapsession.h"
#include "net/serverdata.h"
#include "tests/net/hostilepeer.h"
#include "tests/net/mailboxtestutil.h"
#include "tests/support/faultrelay.h"

namespace {

using namespace mailboxtest;
using nlohmann::json;
namespace fs = std::filesystem;

// A non-zero exit becomes an exception, so a failed helper step ends the test instead of handing
// its error text to json::parse as if it were a result.
std::string Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", testsupport::SourceDir() + "/tests/net/imaptool.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::RunProcess(argv, "", false);
    if (r.ExitCode != 0) throw std::runtime_error("imaptool.py failed: " + r.Output);
    return r.Output;
}

// Reads the Maildir on disk, past the server. INBOX is the Maildir itself, other folders are
// subdirectories with a leading dot, so "Archivo" is Maildir/.Archivo. A folder that does not
// exist counts 0, the same as an empty one.
size_t FilesIn(const std::string& user, const std::string& folder) {
    fs::path md = fs::path(PeersDir()) / "mail" / user / "Maildir";
    if (folder != "INBOX") md /= "." + folder;
    size_t n = 0;
    // Maildir keeps delivered messages in new and moves them to cur once a client has seen them,
    // so both are summed; tmp holds unfinished deliveries and is left out.
    for (const char* d : {"cur", "new"})
        if (fs::exists(md / d))
            for (auto& e : fs::directory_iterator(md / d)) n += e.is_regular_file();
    return n;
}

// The generated messages in a folder, by file name.
struct Generated {
    // Holds the files that the manifest names. The paths from Files point into it, so the object
    // has to outlive the delivery.
    testsupport::TempDir dir{"mbx"};
    json manifest;
    explicit Generated(int count, bool edge = false) { manifest = Generate(dir.Path(), count, edge); }
    // Takes the half-open range from..to in manifest order and clips it at the end: Files(0, 5) on
    // three messages gives three paths, and a start past the end gives none.
    std::vector<std::string> Files(size_t from, size_t to) const {
        std::vector<std::string> r;
        for (size_t i = from; i < to && i < manifest.size(); ++i) r.push_back(dir.File(manifest[i]["file"]));
        return r;
    }
};

TEST(StoreReadMessage, EdgeCases) {
    // No plain messages, only the edge cases; there are five of them, as the count at the end
    // confirms.
    Generated g(0, true);
    std::string user = MailboxUser("edge");
    Deliver(user, "INBOX", g.Files(0, 5));
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user);
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_TRUE(cap.Contains("El contenido no cabe en el campo ASUNTO."));
        EXPECT_TRUE(cap.Contains("Se corta a 254 caracteres."));
    }
    // Looks up one message by its Message-ID among the rows of this server code, so a message
    // stored twice fails here as well as one not stored at all.
    auto row = [&](const std::string& mid, const std::string& cols) {
        auto r = Query(c, "select " + cols + " from EMAIL_CAB where COD_SERVIDOR = " + Quote(code) +
                              " and ID_MENSAJE = " + Quote(mid));
        EXPECT_EQ(r.size(), 1u) << mid;
        return r.empty() ? std::vector<std::string>() : r[0];
    };
    // The manifest gives each edge case a name. Mapping it to the Message-ID keeps the checks
    // below independent of the order in which the messages were delivered.
    std::map<std::string, std::string> ids;
    for (const json& m : g.manifest) ids[m["case"]] = m["message_id"];
    // Two To addresses and one Cc: TO, TO, CC in list order.
    std::string id = row(ids["recipients"], "ID")[0];
    EXPECT_EQ(Query(c, "select TIPO_DESTINATARIO, DESTINATARIO from EMAIL_DEST where ID_EMAIL = " + id +
                           " order by NRO_LINEA"),
              (std::vector<std::vector<std::string>>{
                  {"TO", "a@example.com"}, {"TO", "B <b@example.com>"}, {"CC", "c@example.com"}}));
    // A subject that is too long is cut and the message still stored; 254 is the length that the
    // trace line above reports.
    EXPECT_EQ(row(ids["longsubject"], "ASUNTO")[0], std::string(254, 'S'));
    // Query gives a database null as the text <null>. The null sender matters beyond this check: a
    // row with a null REMITENTE counts as not yet read, which the second import below relies on.
    EXPECT_EQ(row(ids["nofrom"], "REMITENTE")[0], "<null>");
    EXPECT_EQ(row(ids["baddate"], "FECHA")[0], "<null>");
    auto broken = row(ids["malformed"], "ID, REMITENTE, ASUNTO");
    EXPECT_EQ(broken[1], "roto@example.com");
    EXPECT_EQ(broken[2], "roto");
    // The malformed message still gets its one part row, so a broken structure does not cost the
    // content.
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_PARTES_MIME where ID_EMAIL = " + broken[0]), "1");
    // The message without sender is read again, keeping its ID and not
    // doubling its detail rows.
    std::string nofrom = row(ids["nofrom"], "ID")[0];
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        // Five messages are listed again and four have a sender, so only the one without is
        // fetched.
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 1u);
    }
    EXPECT_EQ(row(ids["nofrom"], "ID")[0], nofrom);
    // Still one row in each detail table: the second reading replaces the detail rows of that ID
    // and does not add to them.
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_DEST where ID_EMAIL = " + nofrom), "1");
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_PARTES_MIME where ID_EMAIL = " + nofrom), "1");
    EXPECT_EQ(Count(c, code), "5");
}

// More rows than one statement block takes, and parts longer than a
// statement's message: every recipient in list order, numbered 1 to n, and
// every part whole.
TEST(StoreReadMessage, ManyRecipientsAndLongParts) {
    // Twenty To addresses here and three Cc in the header below make the 23 rows expected in
    // EMAIL_DEST.
    std::string to, bytes, text;
    for (int i = 1; i <= 20; ++i) to += (i > 1 ? ", " : "") + std::string("to") + std::to_string(i) + "@example.com";
    // 31 is odd, so i * 31 modulo 256 goes through all 256 byte values in each run of 256 steps.
    // Zero bytes, CR and LF are thus in the data, and a text conversion or a cut at a zero byte
    // would show.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 31) & 0xFF);
    while (text.size() < 40000) text += "Línea de texto número " + std::to_string(text.size()) + "\r\n";
    // The base64 text is broken into lines of 76 characters, the longest that MIME allows for this
    // encoding; the decoder has to drop the line ends again.
    std::string b64 = Base64Encode(bytes), wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    const std::string msg =
        "From: a@example.com\r\nTo: " + to +
        "\r\nCc: c1@example.com, c2@example.com, c3@example.com\r\nSubject: muchos\r\nMessage-ID: "
        "<many@orvel.test>\r\nX-Orvel-Case: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
        text +
        "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"datos.bin\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        wrapped + "--b1--\r\n";
    testsupport::TempDir dir("mbxmany");
    { std::ofstream(dir.File("many.eml"), std::ios::binary) << msg; }
    std::string user = MailboxUser("many");
    Deliver(user, "INBOX", {dir.File("many.eml")});
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user, "TLS=N");
    Import(c, code);
    std::string id = c.Scalar("select ID from EMAIL_CAB where COD_SERVIDOR = " + Quote(code));
    auto dest = Query(c, "select NRO_LINEA, TIPO_DESTINATARIO, DESTINATARIO from EMAIL_DEST where ID_EMAIL = " + id +
                             " order by NRO_LINEA");
    // Fatal on a mismatch, since the loop below reads the rows by position.
    ASSERT_EQ(dest.size(), 23u);
    for (size_t i = 0; i < dest.size(); ++i) {
        EXPECT_EQ(dest[i][0], std::to_string(i + 1));
        EXPECT_EQ(dest[i][1], i < 20 ? "TO" : "CC");
        EXPECT_EQ(dest[i][2], i < 20 ? "to" + std::to_string(i + 1) + "@example.com"
                                     : "c" + std::to_string(i - 19) + "@example.com");
    }
    auto parts = Query(c,
                       "select NRO_LINEA, TIPO_PRIMARIO, CONTENIDO_TEXTO, CONTENIDO_BIN from EMAIL_PARTES_MIME "
                       "where ID_EMAIL = " +
                           id + " order by NRO_LINEA");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0][1], "text");
    // Searched for and not compared, because a text part is stored with its own header lines in
    // front of the content.
    EXPECT_NE(parts[0][2].find(text), std::string::npos);
    EXPECT_EQ(parts[0][3], "<null>");
    EXPECT_EQ(parts[1][1], "application");
    EXPECT_EQ(parts[1][2], "<null>");
    // The binary part is stored decoded, all 100000 bytes in order, and its text column stays
    // null; for the text part it is the other way round.
    EXPECT_EQ(parts[1][3], bytes);
    // The message header is kept whole, so a field the import has no column for can still be found
    // in CAB_HTTP.
    EXPECT_NE(Query(c, "select CAB_HTTP from EMAIL_CAB where ID = " + id)[0][0].find("X-Orvel-Case: many"),
              std::string::npos);
}

// Stored as the message says (read by the decode's own rules, checked
// against Python's email package in MimeDecode.MessagesAsPythonReadsThem): a
// sender the address parser makes nothing of, the time of a zone written
// without a blank, an embedded message with its CR LF, a message without
// header, a type without subtype.
TEST(StoreReadMessage, StoredAsTheMessageSays) {
    // The zone is read again once the setting is back.
    TScopeExit rezone([] { tzset(); });
    // Has to be declared after rezone. Locals are destroyed in reverse order, so TZ is put back
    // first and the tzset of rezone then reads the restored value; the other way round the process
    // would stay on UTC for later tests.
    hostiletest::TEnvSetting zone("TZ", "UTC0");
    // Makes the C library take up the new TZ now. With local time equal to UTC, the date
    // 00:01+0000 must be stored as 00:01:00 without a shift.
    tzset();
    const std::string inner = "From: x@example.com\r\nSubject: dentro\r\n\r\nhola\r\nadios\r\n";
    const std::vector<std::string> messages = {
        "From: MAILER DAEMON <>\r\nSubject: demonio\r\nDate: 01 Jan 2001 00:01+0000\r\n\r\nNo entregado.\r\n",
        "From: a@example.com\r\nSubject: reenvio\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
        "Content-Type: text/plain\r\n\r\nver abajo\r\n--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
            inner + "\r\n--b1--\r\n",
        "Hola mundo\r\nsin cabecera\r\n",
        "From: a@example.com\r\nSubject: sin subtipo\r\nContent-Type: text; charset=iso-8859-1\r\n\r\nA\xf1o nuevo\r\n"};
    testsupport::TempDir dir("mbxsays");
    std::vector<std::string> files;
    for (size_t i = 0; i < messages.size(); ++i) {
        files.push_back(dir.File("s" + std::to_string(i) + ".eml"));
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before Deliver takes it. Binary mode keeps the CR LF and the byte F1 as written.
        std::ofstream(files.back(), std::ios::binary) << messages[i];
    }
    std::string user = MailboxUser("says");
    Deliver(user, "INBOX", files);
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user, "TLS=N");
    Import(c, code);
    // Finds a message by its subject. When there is none it returns three empty strings, so the
    // checks that index the result fail by value and do not read past the end.
    auto cab = [&](const std::string& subject) {
        auto r = Query(c, "select ID, REMITENTE, cast(FECHA as varchar(24)) from EMAIL_CAB where COD_SERVIDOR = " +
                              Quote(code) + " and ASUNTO = " + Quote(subject));
        EXPECT_EQ(r.size(), 1u) << subject;
        return r.empty() ? std::vector<std::string>(3) : r[0];
    };
    auto parts = [&](const std::string& id) {
        return Query(c,
                     "select TIPO_PRIMARIO, TIPO_SECUNDARIO, CHARSET, CONTENIDO_TEXTO, CONTENIDO_BIN from "
                     "EMAIL_PARTES_MIME where ID_EMAIL = " +
                         id + " order by NRO_LINEA");
    };
    const auto daemon = cab("demonio");
    EXPECT_EQ(daemon[1], "MAILER DAEMON <>");
    // The first 19 characters are date and time to the second; the fraction that the cast adds is
    // cut off.
    EXPECT_EQ(daemon[2].substr(0, 19), "2001-01-01 00:01:00");
    const auto fwd = parts(cab("reenvio")[0]);
    ASSERT_EQ(fwd.size(), 3u);
    EXPECT_EQ(fwd[1][0] + "/" + fwd[1][1], "message/rfc822");
    // The row of an embedded message holds its part header, a blank line and the whole inner
    // message, header included and line ends unchanged.
    EXPECT_EQ(fwd[1][3], "Content-Type: message/rfc822\r\n\r\n" + inner);
    const auto odd = parts(cab("sin subtipo")[0]);
    ASSERT_EQ(odd.size(), 1u);
    // A type without subtype becomes text/plain. The byte F1 is ñ in ISO-8859-1 and comes back as
    // UTF-8, so the text is converted by its charset while the stored header line stays as it was
    // sent.
    EXPECT_EQ(odd[0], (std::vector<std::string>{"text", "plain", "iso-8859-1",
                                                "Content-Type: text; charset=iso-8859-1\r\n\r\nAño nuevo\r\n",
                                                "<null>"}));
    // This message has no header, hence no subject to find it by, so its row is reached through
    // the text of its part.
    const std::string bare = c.Scalar("select ID_EMAIL from EMAIL_PARTES_MIME p join EMAIL_CAB c on c.ID = p.ID_EMAIL "
                                      "where c.COD_SERVIDOR = " +
                                      Quote(code) + " and p.CONTENIDO_TEXTO containing 'sin cabecera'");
    // With no header to put in front, the text column holds just the message as delivered, and the
    // charset stays null.
    EXPECT_EQ(parts(bare), (std::vector<std::vector<std::string>>{
                               {"text", "plain", "<null>", "Hola mundo\r\nsin cabecera\r\n", "<null>"}}));
    // The daemon's message is read now; the one without header has no
    // sender, so it is read again, as a message with an empty From.
    testsupport::TraceCapture cap(tlTrace);
    Import(c, code);
    EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 1u) << cap.Text();
    EXPECT_EQ(cap.Count("  Este mensaje ya ha sido le"), 3u);
}

// One message goes to each of five folders. Those in INBOX, Junk and No deseado are read and
// archived; the one in Sent is left where it is, and the one already in the archive is not
// imported.
TEST(ImportFromPOP3, FoldersReadArchiveAndOlderUidForm) {
    Generated g(6);
    std::string user = MailboxUser("folders");
    Deliver(user, "INBOX", g.Files(0, 1));
    Deliver(user, "Junk", g.Files(1, 2));
    Deliver(user, "No deseado", g.Files(2, 3));
    Deliver(user, "Sent", g.Files(3, 4));
    Deliver(user, "Archivo", g.Files(4, 5));
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user, "TLS=S;CARPETA_ARCHIVAR=archivo");
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        // The setting says "archivo" and the folder is "Archivo": the existing folder is matched
        // regardless of case, so none is created beside it.
        EXPECT_FALSE(cap.Contains("Crear carpeta"));
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 3u);
        EXPECT_EQ(cap.Count("Mover mensaje "), 3u);
        // Each message is named by the ID its rows were stored under.
        for (const auto& r : Query(c, "select ID from EMAIL_CAB where COD_SERVIDOR = " + Quote(code)))
            EXPECT_TRUE(cap.Contains("Mover mensaje " + r[0] + " a la carpeta Archivo...")) << r[0];
    }
    EXPECT_EQ(Count(c, code), "3");
    // The message delivered there at the start plus the three moved in.
    EXPECT_EQ(FilesIn(user, "Archivo"), 4u);
    EXPECT_EQ(FilesIn(user, "INBOX") + FilesIn(user, "Junk") + FilesIn(user, "No deseado"), 0u);
    EXPECT_EQ(FilesIn(user, "Sent"), 1u);
    // Moved away: marked deleted at the next run, since the archive is not read.
    Import(c, code);
    EXPECT_EQ(Count(c, code, " and BORRADO = 'S'"), "3");
}

TEST(ImportFromPOP3, OlderUidFormIsRecognised) {
    Generated g(1);
    std::string user = MailboxUser("olduid");
    Deliver(user, "INBOX", g.Files(0, 1));
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user);
    // A stored UID of '1' without a folder, where the import now writes 'INBOX|1'. It has to be
    // matched with message 1 of INBOX, or the message would be stored twice. The row has a sender,
    // since one without would be read again anyway.
    c.Exec("insert into EMAIL_CAB (ID, COD_SERVIDOR, UID, REMITENTE, FECHA) values (gen_id(GEN_EMAIL_CAB, 1), " +
           Quote(code) + ", '1', 'x@example.com', '2030-01-01')");
    testsupport::TraceCapture cap(tlTrace);
    Import(c, code);
    EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 0u);
    EXPECT_EQ(cap.Count("  Este mensaje ya ha sido le"), 1u);
    EXPECT_EQ(Count(c, code), "1");
}

// Without MOVE and UIDPLUS: archived by COPY and \\Deleted, expunged by CLOSE.
TEST(ImportFromPOP3, ArchiveWithoutMoveOrUidplus) {
    Generated g(3);
    std::string user = MailboxUser("nomove");
    Deliver(user, "INBOX", g.Files(0, 3));
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user, "TLS=S;CARPETA_ARCHIVAR=Archivo", "127.0.0.2");
    // The checks for absence below look for protocol commands, so the capture takes all levels and
    // not just tlTrace.
    testsupport::TraceCapture cap(tlAll);
    Import(c, code);
    EXPECT_EQ(cap.Count("...y borrar mensaje de la carpeta INBOX..."), 3u);
    EXPECT_FALSE(cap.Contains("UID MOVE"));
    EXPECT_FALSE(cap.Contains("UID EXPUNGE"));
    EXPECT_TRUE(cap.Contains("Crear carpeta Archivo..."));
    EXPECT_EQ(Count(c, code), "3");
    EXPECT_EQ(FilesIn(user, "INBOX"), 0u);
    // All three messages are in the archive and INBOX is empty, the same result as with MOVE,
    // though here it takes two steps for each message.
    EXPECT_EQ(FilesIn(user, "Archivo"), 3u);
}

// Follows one mailbox through three runs. The first stores the messages but deletes none, the
// second finds them already read and deletes them on the server, the third no longer sees them
// listed and marks their rows as deleted.
TEST(ImportFromPOP3, ZeroDaysDeletesReadMessagesAtTheNextRun) {
    auto users = MailboxUsers("days0", 2);
    for (const char* service : {"POP3T", "IMAPT"}) {
        SCOPED_TRACE(service);
        Generated g(3);
        // One user for each protocol, picked by the first letter: POP3T takes users[0], IMAPT
        // users[1]. With a shared mailbox, the second pass would start from what the first one
        // left.
        std::string user = users[service[0] == 'P' ? 0 : 1];
        Deliver(user, "INBOX", g.Files(0, 3));
        RawConnection c(MailboxDatabase());
        std::string code = ServerRecord(c, service, user, "TLS=S;DIAS_ANTES_BORRAR=0");
        Import(c, code);
        EXPECT_EQ(Count(c, code), "3");
        // Zero days does not mean deletion on reading: after the first run the files must still be
        // there.
        EXPECT_EQ(FilesIn(user, "INBOX"), 3u);
        {
            testsupport::TraceCapture cap(tlTrace);
            Import(c, code);
            EXPECT_EQ(cap.Count("  ...borrar..."), 3u);
        }
        EXPECT_EQ(FilesIn(user, "INBOX"), 0u);
        Import(c, code);
        EXPECT_EQ(Count(c, code, " and BORRADO = 'S'"), "3");
    }
}

TEST(ImportFromPOP3, ProtocolByTheExactServiceWords) {
    Generated g(1);
    std::string user = MailboxUser("proto");
    Deliver(user, "INBOX", g.Files(0, 1));
    RawConnection c(MailboxDatabase());
    // "imaps" in lower case is no IMAP word: read over POP3 (port 1110).
    std::string pop = ServerRecord(c, ServiceRow(c, "imaps", 1110), user);
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, pop);
        EXPECT_TRUE(cap.Contains("Conectar POP3"));
    }
    EXPECT_EQ(Count(c, pop), "1");
    // Port 993 is IMAP whatever the name; nothing listens there.
    std::string imap = ServerRecord(c, ServiceRow(c, "CORREO", 993), user);
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, imap);
        EXPECT_TRUE(cap.Contains("Conectar IMAP")) << cap.Text();
    }
    // The connection itself fails; what counts is that it was tried as IMAP, and that the failure
    // is recorded as one event.
    EXPECT_EQ(Events(c, imap, "IMAP connect error"), "1");
}

// A listing that fails marks nothing deleted: the stored row of a message that
// is gone stays as it was.
TEST(ImportFromPOP3, FailedListingMarksNothingDeleted) {
    struct Case {
        const char* name;
        bool imap;
        const char* refuse;
    } cases[] = {{"LIST", true, "LIST"},
                 {"SELECT", true, "SELECT"},
                 {"UID listing", true, "UID FETCH 1:*"},
                 {"UIDL", false, "UIDL"},
                 {"POP3 LIST", false, "LIST"}};
    auto users = MailboxUsers("list", 5);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Generated g(2);
        // The index comes from the address of the element, so k has to stay a reference; the
        // address of a copy would have nothing to do with the array.
        std::string user = users[static_cast<size_t>(&k - cases)];
        Deliver(user, "INBOX", g.Files(0, 2));
        // The relay passes on to the plain listener, 1143 for IMAP or 1110 for POP3. The record
        // below uses TLS=N, since the relay can match a command only when it travels in the clear.
        testsupport::TFaultRelay relay(k.imap ? 1143 : 1110, k.imap);
        relay.Refuse(k.refuse);
        RawConnection c(MailboxDatabase());
        std::string code = ServerRecord(c, ServiceRow(c, k.imap ? "IMAP" : "POP3", relay.Port()), user, "TLS=N");
        // A row whose UID names no message in the mailbox. A listing that worked would mark it
        // deleted, so it shows whether a failed listing is mistaken for an empty one.
        c.Exec("insert into EMAIL_CAB (ID, COD_SERVIDOR, UID, REMITENTE) values (gen_id(GEN_EMAIL_CAB, 1), " +
               Quote(code) + ", 'gone', 'x@example.com')");
        testsupport::TraceCapture cap(tlAll);
        Import(c, code);
        EXPECT_EQ(Count(c, code, " and BORRADO = 'S'"), "0") << cap.Text();
        EXPECT_EQ(Events(c, code, "Error al listar los mensajes."), "1") << cap.Text();
        // Proves that the import did send the command to be refused; without this the test could
        // pass because nothing was ever listed.
        bool refusedSeen = false;
        for (const auto& cmd : relay.Commands()) refusedSeen = refusedSeen || cmd.find(k.refuse) != std::string::npos;
        EXPECT_TRUE(refusedSeen);
    }
}

// The connection is cut after the k-th command while another client expunges
// the first message: the import logs in again, goes on by UID, and after a
// second run each message is stored once under its own UID.
TEST(ImportFromPOP3, CutConnectionWhileAnotherClientExpungesNothingShifts) {
    // Six commands come before the first fetch (CAPABILITY, LOGIN, CAPABILITY, LIST, SELECT, the
    // UID listing), so 7 to 10 cut the line at the first to the fourth fetch.
    const std::vector<int> ks = {7, 8, 9, 10};
    auto users = MailboxUsers("cut", static_cast<int>(ks.size()));
    for (size_t i = 0; i < ks.size(); ++i) {
        const int k = ks[i];
        SCOPED_TRACE(k);
        Generated g(5);
        const std::string& user = users[i];
        Deliver(user, "INBOX", g.Files(0, 5));
        // Maps UID to Message-ID while all five messages are still there. It has to be taken
        // before the import, because message 1 is expunged during it.
        json before = json::parse(Tool({"map", user, user + "-pw", "INBOX"}));
        testsupport::TFaultRelay relay(1143, true);
        // Removing message 1 shifts the sequence numbers: UID 2 becomes number 1, UID 3 number 2.
        // An import that went on by number after the new login would store the wrong message under
        // a UID; the UIDs themselves do not move.
        relay.CutAfter(k, [&] { Tool({"expunge", user, user + "-pw", "INBOX", "1"}); });
        RawConnection c(MailboxDatabase());
        std::string code = ServerRecord(c, ServiceRow(c, "IMAP", relay.Port()), user, "TLS=N");
        {
            testsupport::TraceCapture cap(tlTrace);
            Import(c, code);
            EXPECT_TRUE(cap.Contains("Reconectar IMAP")) << k;
        }
        // Picks up what the cut left unread and, with UID 1 no longer listed, marks its row
        // deleted if it had been stored.
        Import(c, code);
        auto rows = Query(c,
                          "select UID, ID_MENSAJE, BORRADO from EMAIL_CAB where REMITENTE is not null and "
                          "COD_SERVIDOR = " +
                              Quote(code));
        std::set<std::string> seen;
        for (const auto& r : rows) {
            // The column holds folder and UID, so 'INBOX|3' gives "3". Without a bar, find returns
            // npos, npos + 1 wraps to 0 and the whole value is taken.
            std::string uid = r[0].substr(r[0].find('|') + 1);
            EXPECT_EQ(r[1], before[uid].get<std::string>()) << r[0];
            // The insert fails on a Message-ID already seen, so a message stored under two UIDs is
            // caught.
            EXPECT_TRUE(seen.insert(r[1]).second) << r[1];
            EXPECT_EQ(r[2], uid == "1" ? "S" : "N");
        }
        // Only UIDs 2 to 5 are required. UID 1 may have been expunged before it was read, and then
        // it has no row at all.
        for (int uid = 2; uid <= 5; ++uid) EXPECT_TRUE(seen.count(before[std::to_string(uid)])) << uid;
    }
}

// A refused DELE ends the POP3 session (the earlier DELE takes effect): the
// next session is logged in by the import, without its password in the trace,
// and its new numbers are used.
TEST(ImportFromPOP3, RefusedDeleLogsInAgainAndRenumbers) {
    Generated g(3);
    std::string user = MailboxUser("renum");
    Deliver(user, "INBOX", g.Files(0, 3));
    RawConnection c(MailboxDatabase());
    testsupport::TFaultRelay relay(1110, false);
    std::string code = ServerRecord(c, ServiceRow(c, "POP3", relay.Port()), user, "TLS=N;DIAS_ANTES_BORRAR=0");
    // The first run only stores. Deletion comes with the second, so the refusal is set between the
    // two.
    Import(c, code);
    ASSERT_EQ(Count(c, code), "3");
    json before = json::parse(Tool({"map", user, user + "-pw", "INBOX"}));
    // The refusal must work once only. After the new login the old message 3 has number 2, so its
    // deletion is sent as DELE 2 again and has to get through.
    relay.Refuse("DELE 2", true);
    {
        testsupport::TraceCapture cap(tlAll);
        Import(c, code);
        EXPECT_TRUE(cap.Contains("Reconectar POP3"));
        EXPECT_FALSE(cap.Contains(user + "-pw"));
    }
    // Messages 1 and 3 are gone, 2 (refused) is left.
    json after = json::parse(Tool({"map", user, user + "-pw", "INBOX"}));
    ASSERT_EQ(after.size(), 1u);
    // Compares Message-IDs, not numbers. Had the import kept its old numbers, DELE 3 would have
    // named no message in the new session and a second one would be left.
    EXPECT_EQ(after.begin().value(), before["2"]);
    bool dele2 = false;
    for (const auto& cmd : relay.Commands()) dele2 = dele2 || cmd == "DELE 2";
    EXPECT_TRUE(dele2);
}

// A refused fetch leaves a row with the error in MENSAJE and no sender,
// recorded once as an event; the next run reads the message again into the
// same row.
TEST(ImportFromPOP3, RefusedFetchStoredAsReadErrorThenReadAgain) {
    struct Case {
        const char* service;
        int port;
        bool imap;
        const char* fetch;
    } cases[] = {{"IMAP", 1143, true, "UID FETCH 2 (RFC822)"}, {"POP3", 1110, false, "RETR 2"}};
    auto users = MailboxUsers("refetch", 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.service);
        Generated g(3);
        Deliver(users[i], "INBOX", g.Files(0, 3));
        RawConnection c(MailboxDatabase());
        testsupport::TFaultRelay relay(k.port, k.imap);
        std::string code = ServerRecord(c, ServiceRow(c, k.service, relay.Port()), users[i], "TLS=N");
        // Set to refuse once: the second run goes through the same relay and has to be able to
        // fetch the message.
        relay.Refuse(k.fetch, true);
        {
            testsupport::TraceCapture cap(tlTrace);
            Import(c, code);
            // All three are tried and one fails, so a refused fetch does not keep the import from
            // the messages after it.
            EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 3u);
            EXPECT_EQ(cap.Count("Error de lectura:"), 1u);
        }
        EXPECT_EQ(Count(c, code), "3");
        auto failed =
            Query(c, "select ID, MENSAJE from EMAIL_CAB where REMITENTE is null and COD_SERVIDOR = " + Quote(code));
        ASSERT_EQ(failed.size(), 1u);
        // rfind with position 0 looks only at the start, so this checks that the stored text
        // begins with the error message; the rest may vary.
        EXPECT_EQ(failed[0][1].rfind("Error al leer el mensaje ", 0), 0u) << failed[0][1];
        EXPECT_EQ(c.Scalar("select count(*) from EMAIL_DEST where ID_EMAIL = " + failed[0][0]), "0");
        EXPECT_EQ(Events(c, code, "Error al leer el mensaje."), "1");
        {
            testsupport::TraceCapture cap(tlTrace);
            Import(c, code);
            EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 1u);
        }
        EXPECT_EQ(Count(c, code, " and REMITENTE is not null"), "3");
        // Looked up by the ID of the failed row: the second reading fills that row in and makes no
        // new one.
        EXPECT_EQ(c.Scalar("select count(*) from EMAIL_CAB where ID = " + failed[0][0] + " and REMITENTE is not null"),
                  "1");
        std::string mid = c.Scalar("select ID_MENSAJE from EMAIL_CAB where ID = " + failed[0][0]);
        size_t matched = 0;
        // Finds the generated message that the row now holds and compares its recipients, To and
        // Cc together, with the detail rows; there were none after the failed fetch.
        for (const json& m : g.manifest) {
            if (m["message_id"] != mid) continue;
            ++matched;
            EXPECT_EQ(c.Scalar("select count(*) from EMAIL_DEST where ID_EMAIL = " + failed[0][0]),
                      std::to_string(m["to"].size() + m["cc"].size()));
        }
        // Without this the loop would check nothing if the stored Message-ID were in no manifest
        // entry.
        EXPECT_EQ(matched, 1u) << mid;
        // Still the one event of the first run; the successful reading adds none.
        EXPECT_EQ(Events(c, code, "Error al leer el mensaje."), "1");
    }
}

// A message listed as new whose read row is there by the time it comes up
// (written by another writer since the listing; here a trigger on the first
// message's row): nothing is written for it, it is traced as read, and its
// stored date decides its deletion (in the future here: kept).
TEST(ImportFromPOP3, ReadRowWrittenSinceTheListingIsLeftAlone) {
    Generated g(3);
    std::string user = MailboxUser("since");
    Deliver(user, "INBOX", g.Files(0, 3));
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "IMAPT", user, "TLS=N;DIAS_ANTES_BORRAR=0");
    // The code in the name keeps it apart from triggers made for other server records in the same
    // database.
    const std::string trigger = "MBX_SINCE_" + code;
    // The row the trigger inserts fires it again, but with UID INBOX|2 the condition is false, so
    // it stops there. Its row has a sender and so counts as read.
    c.Exec("create trigger " + trigger + " for EMAIL_CAB after insert as begin if (new.COD_SERVIDOR = " + Quote(code) +
           " and new.UID = 'INBOX|1') then insert into EMAIL_CAB (ID, COD_SERVIDOR, UID, REMITENTE, FECHA) values "
           "(gen_id(GEN_EMAIL_CAB, 1), " +
           Quote(code) + ", 'INBOX|2', 'otro@example.com', '2100-01-01'); end");
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 2u);
        EXPECT_EQ(cap.Count("  Este mensaje ya ha sido le"), 1u);
        // Message 2 is not even fetched: only messages 1 and 3 have their header traced.
        EXPECT_EQ(cap.Count("Header:"), 2u);
        // With zero days a read message is normally deleted, but the stored date of 2100 is not
        // yet due.
        EXPECT_EQ(cap.Count("  ...borrar..."), 0u);
    }
    // The checks above use EXPECT, which goes on after a failure, so a failed one does not leave
    // the trigger in the database.
    c.Exec("drop trigger " + trigger);
    EXPECT_EQ(Count(c, code), "3");
    auto row =
        Query(c, "select ID, REMITENTE, ASUNTO from EMAIL_CAB where UID = 'INBOX|2' and COD_SERVIDOR = " + Quote(code));
    ASSERT_EQ(row.size(), 1u);
    // The other writer's sender is still there, and the null subject and missing parts below show
    // that the import put nothing of its own into the row.
    EXPECT_EQ(row[0][1], "otro@example.com");
    EXPECT_EQ(row[0][2], "<null>");
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_PARTES_MIME where ID_EMAIL = " + row[0][0]), "0");
    EXPECT_EQ(FilesIn(user, "INBOX"), 3u);
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Starts the import in a child process and kills it once its trace shows the
// k-th marker; false when the child ended before.
bool KillAt(const std::string& code, const std::string& marker, size_t k, const std::string& traceFile) {
    std::string tool = testsupport::BinaryDir() + "/tests/tools/net_mailimport";
    std::vector<std::string> args = {tool, MailboxDatabase(), code, traceFile};
    // The pointers go into the strings of args, which must not be changed or go away before the
    // spawn. The null pointer at the end is how the child finds the end of its arguments.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and not -1, so any value other than 0 is a
    // failure.
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + tool);
    bool killed = false;
    int status = 0;
    while (true) {
        // With WNOHANG this returns 0 while the child runs and its pid once it has ended. It comes
        // before the look at the trace, so a child found to have ended gives false even if the
        // marker is there.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        // The trace file is read afresh in each round, about 2 ms apart, so the kill falls at the
        // marker or shortly after it, not at an exact instruction.
        if (Occurrences(mailboxtest::ReadBytes(traceFile), marker) >= k) {
            kill(pid, SIGKILL);
            // Waits until the process is really gone. Otherwise the caller's own import could
            // start while the killed one still holds its connections.
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return killed;
}

// The import killed at the k-th store or move, then run to the end: each
// message stored once and archived.
TEST(ImportFromPOP3, KilledAtAStoreOrAMoveThenRunToTheEnd) {
    struct Case {
        const char* marker;
        size_t k;
        const char* host;  // 127.0.0.2: without MOVE and UIDPLUS
    } cases[] = {{"  ...insertar mensaje...", 1, "127.0.0.1"},
                 {"  ...insertar mensaje...", 2, "127.0.0.1"},
                 {"  ...insertar mensaje...", 4, "127.0.0.1"},
                 {"Mover mensaje ", 1, "127.0.0.1"},
                 {"Mover mensaje ", 3, "127.0.0.1"},
                 {"Partes mime:", 2, "127.0.0.1"},
                 {"  ...insertar mensaje...", 2, "127.0.0.2"},
                 {"Mover mensaje ", 2, "127.0.0.2"},
                 {"...y borrar mensaje de la carpeta", 1, "127.0.0.2"},
                 {"...y borrar mensaje de la carpeta", 3, "127.0.0.2"}};
    auto users = MailboxUsers("crash", static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(std::string(k.marker) + " " + std::to_string(k.k) + " " + k.host);
        const std::string& user = users[i];
        Generated g(6);
        Deliver(user, "INBOX", g.Files(0, 6));
        RawConnection c(MailboxDatabase());
        // The tool has no cacert.pem beside it: plain IMAP on loopback.
        std::string code = ServerRecord(c, "IMAPT", user, "TLS=N;CARPETA_ARCHIVAR=Archivo", k.host);
        testsupport::TempDir tmp("mbxcrash");
        // False means that the import ended before its k-th marker, so the case would not have
        // tested an interruption at all.
        EXPECT_TRUE(KillAt(code, k.marker, k.k, tmp.File("trace.log")));
        Import(c, code);
        auto rows = Query(c,
                          "select ID_MENSAJE, count(*) from EMAIL_CAB where REMITENTE is not null and "
                          "COD_SERVIDOR = " +
                              Quote(code) + " group by ID_MENSAJE");
        // Six groups with a count of 1 each: no message is missing and none is stored twice. Rows
        // without a sender are left out, as they are not finished readings.
        EXPECT_EQ(rows.size(), 6u);
        for (const auto& r : rows) EXPECT_EQ(r[1], "1") << r[0];
        EXPECT_EQ(FilesIn(user, "INBOX"), 0u);
        // By COPY, a kill between the copy and its \\Deleted flag leaves a second
        // copy in the archive; by MOVE, each message is there once.
        if (std::string(k.host) == "127.0.0.1") {
            EXPECT_EQ(FilesIn(user, "Archivo"), 6u);
        } else {
            EXPECT_GE(FilesIn(user, "Archivo"), 6u);
        }
        // Collecting the Message-IDs in a set folds second copies together, so six entries mean
        // that each message reached the archive, whatever the number of files.
        json archived = json::parse(Tool({"map", user, user + "-pw", "Archivo"}));
        std::set<std::string> ids;
        for (auto& [uid, mid] : archived.items()) ids.insert(mid.get<std::string>());
        EXPECT_EQ(ids.size(), 6u);
    }
}

// A POP3 unique id longer than the UID column (the Maildir file name of 140
// characters): stored first, cut to 126, then deleted on the server.
TEST(ImportFromPOP3, LongUidStoredThenDeleted) {
    Generated g(1);
    std::string user = MailboxUsers("longuid", 1, "userdb_pop3_uidl_format=%%f").front();
    // Longer than the 126 characters kept, so the stored value cannot be matched with the server's
    // id at a later run. That is why the message is deleted once it is stored.
    std::string name(140, 'u');
    fs::copy_file(g.dir.File(g.manifest[0]["file"]), g.dir.File(name));
    Deliver(user, "INBOX", {g.dir.File(name)});
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, "POP3T", user);
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_TRUE(cap.Contains("es demasiado larga, se borra el mensaje...")) << cap.Text();
        // Compares the first positions of the two trace lines: storing must come before deleting,
        // or a failure between them would lose the message. If the insert line were missing,
        // stored would be npos and the check would fail.
        size_t stored = cap.Text().find("  ...insertar mensaje...");
        size_t dele = cap.Text().find("es demasiado larga");
        EXPECT_LT(stored, dele);
    }
    EXPECT_EQ(c.Scalar("select UID from EMAIL_CAB where REMITENTE is not null and COD_SERVIDOR = " + Quote(code)),
              name.substr(0, 126));
    EXPECT_EQ(FilesIn(user, "INBOX"), 0u);
}

// The folder's UIDVALIDITY changes while the connection is down: after the
// re-login the folder is left for the run, so no UID of the listing can name
// another message.
TEST(ImportFromPOP3, NewUidValidityAfterReconnectEndsTheFolder) {
    Generated g(4);
    std::string user = MailboxUser("uidv");
    Deliver(user, "INBOX", g.Files(0, 4));
    fs::path md = fs::path(PeersDir()) / "mail" / user / "Maildir";
    testsupport::TFaultRelay relay(1143, true);
    // CAPABILITY, LOGIN, CAPABILITY, LIST, SELECT, the UID listing, the first fetch.
    relay.CutAfter(7, [&] {
        // dovecot then numbers the folder anew, from its next UIDVALIDITY.
        for (auto& e : fs::directory_iterator(md)) {
            // Removes the index files and the UID list, so the numbering is forgotten, but keeps
            // dovecot-uidvalidity, from which the server takes a value different from the old one.
            std::string n = e.path().filename().string();
            if (n.rfind("dovecot", 0) == 0 && n.rfind("dovecot-uidvalidity", 0) != 0) fs::remove_all(e.path());
        }
    });
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, ServiceRow(c, "IMAP", relay.Port()), user, "TLS=N");
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_TRUE(cap.Contains("Reconectar IMAP"));
        // Only the message whose fetch was cut had been started; the other three of the listing
        // are not tried under the new numbering.
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 1u);
    }
    EXPECT_EQ(c.Scalar("select count(*) from Z_LOG_CAPTURA where CLAVE = " + Quote(code) +
                       " and MENSAJE containing 'UIDVALIDITY'"),
              "1");
    // No message was stored as read, since the UIDs of the old listing no longer hold.
    EXPECT_EQ(Count(c, code, " and REMITENTE is not null"), "0");
    Import(c, code);
    auto rows =
        Query(c, "select ID_MENSAJE from EMAIL_CAB where REMITENTE is not null and COD_SERVIDOR = " + Quote(code));
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(r[0]);
    // Four rows and four different Message-IDs: the second run, under the new UIDVALIDITY, reads
    // the whole folder with nothing missing or doubled.
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(ids.size(), 4u);
}

// The caller's socket hooks see no password, logins again after a refusal or
// a cut included; neither do the trace and the events.
TEST(ImportFromPOP3, HooksTraceAndEventsHoldNoPassword) {
    auto users = MailboxUsers("hooks", 2);
    for (bool imap : {true, false}) {
        SCOPED_TRACE(imap ? "IMAP" : "POP3");
        const std::string& user = users[imap ? 0 : 1];
        Generated g(3);
        Deliver(user, "INBOX", g.Files(0, 3));
        testsupport::TFaultRelay relay(imap ? 1143 : 1110, imap);
        // Either fault forces a second login, cut at the second fetch for IMAP or refused RETR for
        // POP3, so the password is sent twice and has to be kept out both times.
        if (imap)
            relay.CutAfter(8);
        else
            relay.Refuse("RETR 2", true);
        RawConnection c(MailboxDatabase());
        std::string code = ServerRecord(c, ServiceRow(c, imap ? "IMAP" : "POP3", relay.Port()), user, "TLS=N");
        std::string written, status;
        // Keeps only what is written to the server, since that is the direction in which a
        // password travels.
        THookMonitor monitor = [&](TObject*, bool writing, const void* buffer, int len) {
            if (writing && buffer) written.append(static_cast<const char*>(buffer), static_cast<size_t>(len));
        };
        THookSocketStatus onStatus = [&](TObject*, THookSocketReason, const std::string& v) { status += v + "\n"; };
        testsupport::TraceCapture cap(tlAll);
        // Called directly and not through Import, so that the two hooks can be passed in.
        ImportFromPOP3(c.tr.get(), code, 7, onStatus, monitor);
        EXPECT_TRUE(cap.Contains(imap ? "Reconectar IMAP" : "Reconectar POP3"));
        const std::string pw = user + "-pw";
        EXPECT_EQ(written.find(pw), std::string::npos);
        // Shows that the hook did receive commands, without which the missing password would prove
        // nothing.
        EXPECT_NE(written.find(imap ? "UID FETCH" : "UIDL"), std::string::npos);
        EXPECT_EQ(status.find(pw), std::string::npos);
        EXPECT_FALSE(cap.Contains(pw));
        // Not limited to this server code: no event in the table may hold the password.
        EXPECT_EQ(c.Scalar("select count(*) from Z_LOG_CAPTURA where DETALLE containing " + Quote(pw)), "0");
    }
}

TEST(ImapCommand, ThirtyThousandMessagesListedWhole) {
    std::string user = MailboxUser("big");
    fs::path md = fs::path(PeersDir()) / "mail" / user / "Maildir";
    Tool({"fill", md.string(), "30000"});
    // Starts one level above Maildir, so that Maildir itself is among the entries; an iterator on
    // Maildir would give only its contents.
    for (auto& e : fs::recursive_directory_iterator(md.parent_path())) Own(e.path());
    auto sd = std::make_unique<TServerData>("BIG", "127.0.0.1", "1143", qvpTCP, user, user + "-pw", "TLS=S", "IMAP",
                                            qvxNone, "");
    TVIMAPSend imap;
    ASSERT_TRUE(ConnectIMAP(sd.get(), &imap));
    TImapReply r;
    ASSERT_EQ(ImapCommand(imap, "SELECT \"INBOX\"", r), "OK");
    EXPECT_EQ(ImapExists(r), 30000);
    ASSERT_EQ(ImapCommand(imap, "UID FETCH 1:* (UID)", r), "OK");
    // One untagged reply for each message, so none is lost or joined with another in a long
    // answer.
    EXPECT_EQ(r.Untagged.size(), 30000u);
    // In a freshly filled folder sequence numbers and UIDs run alike, so the last line carries
    // 30000 for both and shows that the end of the answer was read.
    EXPECT_EQ(r.Untagged.back().Line, "* 30000 FETCH (UID 30000)");
    imap.Logout();
    // Comes after the logout, when the session no longer has the folder open, and removes the
    // 30000 files.
    fs::remove_all(md.parent_path());
}

TEST(ImapFolderNames, ModifiedUtf7BothWays) {
    // In this encoding ñ is U+00F1, the bytes 00 F1, which give APE in base64 between & and -,
    // while a plain & is written &-. Three characters such as 日本語 are 48 bits, exactly eight
    // base64 characters. Plain ASCII, blanks and the slash stay as they are.
    struct Case {
        const char* utf8;
        const char* wire;
    } cases[] = {{"INBOX", "INBOX"},
                 {"No deseado", "No deseado"},
                 {"Año & más", "A&APE-o &- m&AOE-s"},
                 {"日本語", "&ZeVnLIqe-"},
                 {"Enviados/2024", "Enviados/2024"}};
    for (const auto& k : cases) {
        EXPECT_EQ(ImapEncodeUtf7(k.utf8), k.wire);
        EXPECT_EQ(ImapDecodeUtf7(k.wire), k.utf8);
    }
    // A quote and a backslash each get a backslash in front, and the whole is put in quotes, so a
    // folder name cannot end the quoted string early in a command.
    EXPECT_EQ(ImapQuoteFolder("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

}  // namespace
