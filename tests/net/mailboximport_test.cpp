/*
 * Runs the mail import against real mailboxes and compares what it stores in the database with
 * what the messages hold. One parameterised test delivers 200 generated messages, imports them
 * over IMAP or POP3, checks the rows against the generator's manifest, then imports again and
 * expects nothing new at little reading cost. The other test builds a single message with a Python
 * script, its headers split into base64 encoded words, and expects every text back unbroken. Both
 * follow the same order: create the user, deliver the files, insert the server record, import,
 * query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orvmailimport.h"
#include "tests/dbservices/dbtestutil.h"
#include "tests/net/mailboxtestutil.h"

namespace {

using dbtest::RawConnection;
using namespace mailboxtest;
using mailboxtest::Deliver;
using mailboxtest::Generate;
using mailboxtest::MailboxUser;
using nlohmann::json;

// Lets texts be compared whatever their line ends: every CR goes, and trailing newlines and spaces
// are cut. Spaces at the end of inner lines still count.
std::string Norm(std::string s) {
    std::string r;
    for (char ch : s)
        if (ch != '\r') r += ch;
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
    return r;
}

// Characters outside the alphabet, such as line breaks and the "=" padding, are skipped, and bits
// left over at the end are dropped. For "QQ==", two values of 16 give 12 bits, 1040; shifted right
// by 4 that is 65, "A", and the last 4 bits are never written.
std::string Base64Decode(const std::string& in) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (char ch : in) {
        size_t v = a.find(ch);
        if (v == std::string::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out += static_cast<char>((bits >> n) & 0xFF);
        }
    }
    return out;
}

// Formats in the time zone of the test process, so the dates match only if the import stores FECHA
// as local time of that same zone.
std::string LocalIso(int64_t epoch) {
    time_t t = static_cast<time_t>(epoch);
    tm lt{};
    localtime_r(&t, &lt);
    char b[32];
    strftime(b, sizeof b, "%d/%m/%Y %H:%M:%S", &lt);
    return b;
}

// Compares the stored rows of each manifest message.
void CheckAgainstManifest(RawConnection& c, const std::string& code, const json& manifest, const std::string& dir) {
    const std::string where = " where a.COD_SERVIDOR = " + Quote(code);
    // Keyed by ID_MENSAJE: a second row with the same one would replace the first, so duplicates
    // show in the caller's row count and not here.
    std::map<std::string, std::vector<std::string>> cabs;
    for (auto& r : Query(c,
                         "select a.ID_MENSAJE, a.ID, a.REMITENTE, a.CONTESTAR_A, a.ASUNTO, a.FECHA, a.MENSAJE, "
                         "a.BORRADO from EMAIL_CAB a" +
                             where))
        cabs[r[0]] = r;
    // Both maps are keyed by EMAIL_CAB.ID. The order by NRO_LINEA matters, since recipients and
    // parts are compared by position.
    std::map<std::string, std::vector<std::vector<std::string>>> dests, parts;
    for (auto& r : Query(c,
                         "select b.ID_EMAIL, b.TIPO_DESTINATARIO, b.DESTINATARIO from EMAIL_CAB a join EMAIL_DEST b "
                         "on b.ID_EMAIL = a.ID" +
                             where + " order by b.ID_EMAIL, b.NRO_LINEA"))
        dests[r[0]].push_back({r[1], r[2]});
    // The ID goes into the key and is left out of the stored row, so column 0 below is
    // TIPO_PRIMARIO and column 6 DISPOSICION.
    for (auto& r : Query(c,
                         "select b.ID_EMAIL, b.TIPO_PRIMARIO, b.TIPO_SECUNDARIO, b.NOMBRE_FICHERO, "
                         "b.CONTENIDO_TEXTO, b.CONTENIDO_BIN, lower(b.CHARSET), b.DISPOSICION from EMAIL_CAB a "
                         "join EMAIL_PARTES_MIME b on b.ID_EMAIL = a.ID" +
                             where + " order by b.ID_EMAIL, b.NRO_LINEA"))
        parts[r[0]].push_back(std::vector<std::string>(r.begin() + 1, r.end()));
    for (const json& m : manifest) {
        const std::string mid = m["message_id"];
        SCOPED_TRACE(mid);
        // A failed ASSERT leaves this function only; the remaining messages go unchecked, but the
        // calling test continues.
        ASSERT_EQ(cabs.count(mid), 1u);
        const auto& r = cabs[mid];
        EXPECT_EQ(r[2], m["from"].get<std::string>());
        EXPECT_EQ(r[3], m["reply_to"].get<std::string>());
        EXPECT_EQ(r[4], m["subject"].get<std::string>());
        EXPECT_EQ(r[5], LocalIso(m["date"].get<int64_t>()));
        EXPECT_EQ(r[7], "N");
        if (m["seven_bit"].get<bool>()) {
            EXPECT_EQ(r[6], mailboxtest::ReadBytes(dir + "/" + m["file"].get<std::string>()));
        }
        // TO entries come before CC ones, which is also the line order the import must have
        // stored. A message with no recipients gets an empty list from the map and compares equal
        // to an empty want.
        std::vector<std::vector<std::string>> want;
        for (const auto& t : m["to"]) want.push_back({"TO", t.get<std::string>()});
        for (const auto& t : m["cc"]) want.push_back({"CC", t.get<std::string>()});
        EXPECT_EQ(dests[r[1]], want);
        const auto& ps = parts[r[1]];
        ASSERT_EQ(ps.size(), m["parts"].size());
        for (size_t i = 0; i < ps.size(); ++i) {
            const json& p = m["parts"][i];
            SCOPED_TRACE(i);
            EXPECT_EQ(ps[i][0], p["primary"].get<std::string>());
            EXPECT_EQ(ps[i][1], p["secondary"].get<std::string>());
            std::string fn = p["filename"];
            // Query returns NULL as "<null>", so a part without a file name must be stored as
            // NULL, not as an empty text. Charset and disposition are compared only where the
            // manifest gives one.
            EXPECT_EQ(ps[i][2], fn.empty() ? "<null>" : fn);
            std::string cs = p["charset"];
            if (!cs.empty()) { EXPECT_EQ(ps[i][5], cs); }
            std::string disp = p["disposition"];
            if (!disp.empty()) { EXPECT_EQ(ps[i][6], disp); }
            // A part fills just one of the two content columns: CONTENIDO_BIN for binary data,
            // CONTENIDO_TEXTO for text; the other must be NULL.
            if (p.contains("bin")) {
                EXPECT_EQ(ps[i][3], "<null>");
                EXPECT_EQ(ps[i][4], Base64Decode(p["bin"]));
            } else {
                EXPECT_EQ(ps[i][4], "<null>");
                std::string text = Norm(ps[i][3]), expected = Norm(p["text"]);
                // The part's header lines, an empty line, the text.
                EXPECT_EQ(text.rfind("Content-Type: ", 0), 0u) << text;
                // Must stop here when the stored text is the shorter one: the unsigned subtraction
                // below would wrap round and substr would throw.
                ASSERT_GE(text.size(), expected.size());
                EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
            }
        }
    }
}

// The parameter is the code of a SERVICIO row, which decides the protocol and port of the import.
class MailboxImport : public ::testing::TestWithParam<const char*> {};

TEST_P(MailboxImport, TwoHundredMessagesAsTheManifestThenNothingNew) {
    const std::string service = GetParam();
    testsupport::TempDir tmp("mbx");
    json manifest = Generate(tmp.Path(), 200);
    std::string user = MailboxUser(service == "IMAPT" ? "imap200" : "pop200");
    std::vector<std::string> files;
    for (const json& m : manifest) files.push_back(tmp.File(m["file"]));
    Deliver(user, "INBOX", files);
    RawConnection c(MailboxDatabase());
    std::string code = ServerRecord(c, service, user);
    {
        // Each import has a capture in its own scope, so the messages counted for one run don't
        // mix with those of the other.
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 200u);
        EXPECT_FALSE(cap.Contains(user + "-pw"));
    }
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Quote(code)), "200");
    CheckAgainstManifest(c, code, manifest, tmp.Path());
    // EMAIL_CAB rows read by the connection so far.
    auto reads = [&] {
        // Firebird keeps its MON$ figures fixed within a transaction, so two calls can differ only
        // if each runs in a new one. The coalesce covers a connection with no figures for the
        // table yet, where the sum is NULL and stoll would throw.
        return std::stoll(c.Scalar(
            "select coalesce(sum(r.MON$RECORD_IDX_READS + r.MON$RECORD_SEQ_READS), 0) from MON$TABLE_STATS t join "
            "MON$ATTACHMENTS a on a.MON$STAT_ID = t.MON$STAT_ID join MON$RECORD_STATS r on r.MON$STAT_ID = "
            "t.MON$RECORD_STAT_ID where a.MON$ATTACHMENT_ID = current_connection and t.MON$TABLE_NAME = "
            "'EMAIL_CAB'"));
    };
    // The checks above read EMAIL_CAB too, so only the difference counts. The limit is 2000 reads,
    // ten a message; going through all 200 rows for each of 200 messages would take 40000.
    const long long before = reads();
    {
        testsupport::TraceCapture cap(tlTrace);
        Import(c, code);
        EXPECT_EQ(cap.Count("  Mensaje nuevo, leer..."), 0u);
        EXPECT_EQ(cap.Count("  Este mensaje ya ha sido le"), 200u);
    }
    // Each message's look-ups read its own rows, not every row of the server.
    EXPECT_LT(reads() - before, 10 * 200);
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_CAB where COD_SERVIDOR = " + Quote(code)), "200");
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_CAB where BORRADO = 'S' and COD_SERVIDOR = " + Quote(code)), "0");
}

INSTANTIATE_TEST_SUITE_P(Protocols, MailboxImport, ::testing::Values("IMAPT", "POP3T"));

// Long texts in base64 encoded words, a padded word followed by another: the
// subject as Python's email package writes it, the names, the attachment's
// file name and description one word a piece as many mailers write them.
// Every one is stored whole.
TEST(MailboxImportTexts, EncodedWordsInARowAreStoredWhole) {
    const std::string subject =
        "Índice: ¿revisión? ñáéíóú ÑÁÉÍÓÚ, Íñíguez Óñate Múñoz Peñalver Ibáñez Cañizares Ñandú àèìòù";
    const std::string sender = "Ñúñéz Íñíguez Óñate Múñoz Peñalver";
    const std::string recipient = "Ángeles Peñalver Ibáñez";
    const std::string fileName = "Presupuesto de la reunión del año próximo (versión definitiva).pdf";
    const std::string description = "Acta: sesión extraordinaria del año 2024, Íñíguez Óñate Múñoz Peñalver Ibáñez";
    // The names, file name and description go in as ASCII placeholders and are replaced in the
    // finished bytes, so the email package can't encode them its own way. words() keeps the space
    // before a word inside its encoded word, because decoders drop the white space between
    // adjacent ones: "Ángeles Peñalver" becomes "Ángeles" (8 bytes, one "=") and " Peñalver" (10
    // bytes, two).
    const char* script =
        "import base64, re, sys, email.policy\n"
        "from email.message import EmailMessage\n"
        "def words(text):\n"
        "    return '\\r\\n '.join('=?utf-8?b?' + base64.b64encode(p.encode()).decode() + '?='\n"
        "                          for p in re.findall(r'\\s*\\S+', text)).encode()\n"
        "out, subject, sender, recipient, name, description = sys.argv[1:7]\n"
        "m = EmailMessage(policy=email.policy.SMTP)\n"
        "m['From'] = 'REMITE <remite@example.com>'\n"
        "m['To'] = 'DESTINO <buzon@example.com>, otro@example.com'\n"
        "m['Message-ID'] = '<palabras@example.com>'\n"
        "m['Subject'] = subject\n"
        "m.set_content('Hola')\n"
        "m.add_attachment(b'%PDF', maintype='application', subtype='pdf', filename='NOMBRE')\n"
        "m.get_payload()[1]['Content-Description'] = 'DESCRIPCION'\n"
        "b = m.as_bytes().replace(b'REMITE', words(sender), 1).replace(b'DESTINO', words(recipient), 1)\n"
        "b = b.replace(b'DESCRIPCION', words(description), 1)\n"
        "open(out, 'wb').write(b.replace(b'\"NOMBRE\"', b'\"' + words(name) + b'\"', 1))\n";
    testsupport::TempDir dir("mailwords");
    const std::string file = dir.File("m.eml");
    auto r = testsupport::RunProcess(
        {"/usr/bin/python3", "-c", script, file, subject, sender, recipient, fileName, description}, "", false);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    // Each text is written in words of which one is padded and followed by another.
    const std::string bytes = "\r\n" + mailboxtest::ReadBytes(file);
    // Makes sure the message really has the pattern under test; otherwise the checks after the
    // import could pass without exercising it. The line break put before the bytes lets a header
    // on the first line match its key too.
    for (const char* key : {"\r\nSubject:", "\r\nFrom:", "\r\nTo:", "filename=", "\r\nContent-Description:"}) {
        const size_t at = bytes.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        size_t end = at;
        // Finds the end of a folded header: a line that starts with a space or tab continues it.
        // Searching from end + 1 passes over the line break that begins the key itself.
        do {
            end = bytes.find("\r\n", end + 1);
        } while (end != std::string::npos && (bytes[end + 2] == ' ' || bytes[end + 2] == '\t'));
        const std::string value = bytes.substr(at, end - at);
        // The first "=" is base64 padding and "?=" closes the word; the next word follows after a
        // fold or a plain space.
        EXPECT_TRUE(value.find("=?=\r\n =?utf-8?b?") != std::string::npos ||
                    value.find("=?= =?utf-8?b?") != std::string::npos)
            << value;
    }
    const std::string user = MailboxUser("palabras");
    Deliver(user, "INBOX", {file});
    RawConnection c(MailboxDatabase());
    const std::string code = ServerRecord(c, "IMAPT", user);
    Import(c, code);
    const auto cab = Query(c, "select ID, ASUNTO, REMITENTE from EMAIL_CAB where COD_SERVIDOR = " + Quote(code));
    ASSERT_EQ(cab.size(), 1u);
    EXPECT_EQ(cab[0][1], subject);
    EXPECT_EQ(cab[0][2], sender + " <remite@example.com>");
    auto dest = Query(c, "select TIPO_DESTINATARIO, DESTINATARIO from EMAIL_DEST where ID_EMAIL = " + cab[0][0]);
    // The query has no order by, so the rows are sorted; "otro" comes first because "Á" starts
    // with a byte above the ASCII range.
    std::sort(dest.begin(), dest.end());
    EXPECT_EQ(dest, (std::vector<std::vector<std::string>>{{"TO", "otro@example.com"},
                                                           {"TO", recipient + " <buzon@example.com>"}}));
    // The plain text body has no file name, which leaves the attachment as the one row expected.
    const auto part =
        Query(c, "select NOMBRE_FICHERO, DESCRIPCION from EMAIL_PARTES_MIME where ID_EMAIL = " + cab[0][0] +
                     " and NOMBRE_FICHERO is not null");
    EXPECT_EQ(part, (std::vector<std::vector<std::string>>{{fileName, description}}));
}

}  // namespace
