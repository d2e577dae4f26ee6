// The columns of a read message hold texts as long as they are declared, in
// one, two and three bytes a character; a text one character longer is cut
// to the whole characters that fit, and the store says so. A stored UID is
// counted in characters too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/codepage.h"
#include "foundation/trace.h"
#include "net/orvimapsession.h"
#include "tests/net/mailboxtestutil.h"

namespace {

using namespace mailboxtest;

// Writes a message with Python's email package: the subject, and one
// attachment with that file name and description. The subject and the
// description are written in UTF-8 as they stand: encoded words are no
// question of the columns (MailboxImportTexts stores them).
void WriteMessage(const std::string& file, const std::string& messageId, const std::string& subject,
                  const std::string& fileName, const std::string& description) {
    const char* script =
        "import sys, email.policy\n"
        "from email.message import EmailMessage\n"
        "m = EmailMessage(policy=email.policy.SMTPUTF8)\n"
        "m['From'] = 'remite@example.com'\n"
        "m['To'] = 'buzon@example.com'\n"
        "m['Message-ID'] = '<' + sys.argv[2] + '>'\n"
        "m['Subject'] = 'ASUNTO'\n"
        "m.set_content('Hola')\n"
        "m.add_attachment(b'datos', maintype='application', subtype='octet-stream', filename=sys.argv[4])\n"
        "m.get_payload()[1]['Content-Description'] = 'DESCRIPCION'\n"
        "b = m.as_bytes().replace(b'ASUNTO', sys.argv[3].encode(), 1)\n"
        "open(sys.argv[1], 'wb').write(b.replace(b'DESCRIPCION', sys.argv[5].encode(), 1))\n";
    auto r = testsupport::RunProcess(
        {"/usr/bin/python3", "-c", script, file, messageId, subject, fileName, description}, "", false);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
}

TEST(MailColumns, TextsAsLongAsTheirColumns) {
    testsupport::TempDir dir("mailcolumns");
    const std::string user = MailboxUser("columnas");
    struct Case {
        std::string MessageId, Subject, FileName, Description;
        bool Over;
    };
    std::vector<Case> cases;
    std::vector<std::string> files;
    for (const char* pattern : {"Asunto ", "ñáÇ", "€“”", "Asunto Ñ€ç,"}) {
        for (bool over : {false, true}) {
            const size_t n = over ? 255 : 254;
            // Each case begins with its own number: none is the start of another.
            const std::string p = std::to_string(cases.size()) + pattern;
            Case k{"col" + std::to_string(cases.size()) + "@example.com", testsupport::FullText(p, n),
                   testsupport::FullText(p, n - 4) + ".bin", testsupport::FullText(p, n), over};
            files.push_back(dir.File("m" + std::to_string(cases.size()) + ".eml"));
            WriteMessage(files.back(), k.MessageId, k.Subject, k.FileName, k.Description);
            cases.push_back(k);
        }
    }
    Deliver(user, "INBOX", files);
    RawConnection c(MailboxDatabase());
    const std::string code = ServerRecord(c, "IMAPT", user);
    testsupport::TraceCapture trace(tlWarning);
    Import(c, code);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Subject);
        const auto cab = Query(c, "select ID, ASUNTO from EMAIL_CAB where COD_SERVIDOR = " + Quote(code) +
                                      " and ID_MENSAJE = " + Quote(k.MessageId));
        ASSERT_EQ(cab.size(), 1u);
        const auto part =
            Query(c, "select NOMBRE_FICHERO, DESCRIPCION from EMAIL_PARTES_MIME where ID_EMAIL = " + cab[0][0] +
                         " and NOMBRE_FICHERO is not null");
        ASSERT_EQ(part.size(), 1u);
        const auto cut = [&](const std::string& s) { return k.Over ? std::string(Utf8TruncateChars(s, 254)) : s; };
        EXPECT_EQ(cab[0][1], cut(k.Subject));
        EXPECT_EQ(part[0][0], cut(k.FileName));
        EXPECT_EQ(part[0][1], cut(k.Description));
        EXPECT_EQ(trace.Contains("Contenido original: " + k.Subject), k.Over);
        EXPECT_EQ(trace.Contains("Contenido original: " + k.FileName), k.Over);
    }
    EXPECT_EQ(trace.Count("Se corta a 254 caracteres."), 12u);
}

// A folder whose name holds many two-byte characters: its stored UID (the
// first 100 characters of the name, "|" and the UID) has 102 characters and
// more than 126 bytes. It is no UID too long for its column: the message
// stays on the server, its row is found by the next run and nothing is read
// twice.
TEST(MailColumns, UidsOfAFolderWithAccentedNameAreFoundAgain) {
    const std::string user = MailboxUser("carpeta");
    std::string folder = "Junk " + std::string(70, 'x');
    for (int i = 0; i < 30; ++i) folder += "ñ";
    testsupport::TempDir dir("mailfolder");
    const std::string file = dir.File("m.eml");
    WriteMessage(file, "carpeta@example.com", "Hola", "a.bin", "Adjunto");
    Deliver(user, ImapEncodeUtf7(folder), {file});
    RawConnection c(MailboxDatabase());
    const std::string code = ServerRecord(c, "IMAPT", user);
    const std::string prefix = std::string(Utf8TruncateChars(folder, 100)) + "|";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        testsupport::TraceCapture trace(tlTrace);
        Import(c, code);
        EXPECT_FALSE(trace.Contains("es demasiado larga")) << "run " << run;
        EXPECT_EQ(trace.Count("  Mensaje nuevo, leer..."), run == 0 ? 1u : 0u);
        const auto rows = Query(c, "select UID, BORRADO from EMAIL_CAB where COD_SERVIDOR = " + Quote(code));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].rfind(prefix, 0), 0u) << rows[0][0];
        EXPECT_EQ(rows[0][1], "N");
    }
}

}  // namespace
