// Sending e-mail over SMTP to the saving aiosmtpd of scripts/mailpeers.sh,
// through its cutting proxy, and to a closed port; received messages are read
// by the independent reader. Pictures are found by paths of any characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "net/orvsendemail.h"
#include "net/serverdata.h"
#include "tests/net/mailtestutil.h"
#include "tests/support/testsupport.h"

namespace {

using mailtest::ReadMessage;
using mailtest::Sha256Hex;
using Strings = std::vector<std::string>;

// Port numbers are text because TServerData takes them so. The second port leads through the proxy
// and is used by the tests that need a broken transfer.
constexpr const char* kSmtpPort = "2530";
constexpr const char* kProxyPort = "2531";

std::string PeerDir() {
    // Mail and log are both read below this folder, so the variable must name the folder the
    // running peer writes to.
    std::string d = GetEnvironmentVariable("ORVEL_MAILPEERS_DIR");
    return d.empty() ? "/tmp/orvel-mailpeers" : d;
}

// A recipient of this test only: mark + RunTag() + name.
std::string Address(const std::string& name, const std::string& mark = "t") {
    // The mark comes first because the peers react to it: "refuse550" and "refuse554" are turned
    // down, "cut1" and "cut5" have their transfer cut. Address("no", "refuse550") gives refuse550,
    // the run's tag and then no before the @. The tag keeps mail from earlier runs out of the
    // counts.
    return mark + "-" + testsupport::RunTag() + "-" + name + "@test.local";
}

std::unique_ptr<TServerData> Server(const std::string& ports, const std::string& params = "") {
    // User and password are empty, so these tests send without credentials.
    return std::make_unique<TServerData>("SMTPTEST", "127.0.0.1", ports, qvpTCP, "", "", params, "SMTP", qvxNone, "");
}

// The saved messages whose envelope names the address.
std::vector<std::string> Received(const std::string& address) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(PeerDir() + "/mail")) {
        if (e.path().extension() != ".eml") continue;
        const std::string text = ReadFileToString(e.path().string());
        // Finds the end of the X-RcptTo line. The text after it is not searched, so an address
        // that appears only in the message's own To header or body does not count as delivered. If
        // no such line exists, both searches give npos and the whole text is looked at.
        const size_t end = text.find("\r\n", text.find("X-RcptTo:"));
        if (text.substr(0, end).find(address) != std::string::npos) files.push_back(e.path().string());
    }
    return files;
}

// The peer's log lines that name the address.
Strings LogLines(const std::string& address) {
    Strings r;
    TStringList log;
    log.LoadFromFile(PeerDir() + "/mail.log");
    // Plain substring search in file order, so a caller may pass a longer piece such as "CUT "
    // plus the address to pick one kind of entry.
    for (int i = 0; i < log.Count(); ++i)
        if (log[i].find(address) != std::string::npos) r.push_back(log[i]);
    return r;
}

// Holds the arguments of one SendEmailSMTP call with defaults for a simple mail: one attempt, no
// pause, no copy to the sender. A test sets only what it is about. attachments and headers are
// borrowed pointers, so the lists must live until SendOne returns.
struct Send {
    std::string sender = "remitente@orvel.es";
    std::string to, cc, bcc;
    std::string subject = "Asunto";
    std::string body = "Hola";
    std::string prefix, signature;
    TEmailStreamList* attachments = nullptr;
    int attempts = 1;
    int interval = 0;
    bool noSenderCopy = true;
    const TStringList* headers = nullptr;
};

// Keeps the long argument list in one place. The arguments given as "" are the same for all tests,
// and error is filled by the call.
bool SendOne(TServerData& server, const Send& s, std::string& error) {
    return SendEmailSMTP(error, &server, s.sender, s.to, s.cc, s.bcc, s.subject, s.body, "", s.prefix, s.signature,
                         s.attachments, "", s.attempts, s.interval, s.noSenderCopy, "", s.headers);
}

TEST(SendEmailSMTP, HolaAloneArrivesAsOneTextPart) {
    auto server = Server(kSmtpPort);
    Send s;
    s.to = Address("hola");
    // Starts with a leftover text to show that a successful send empties it.
    std::string error = "stale";
    ASSERT_TRUE(SendOne(*server, s, error)) << error;
    EXPECT_EQ(error, "");
    auto files = Received(s.to);
    ASSERT_EQ(files.size(), 1u);
    ReadMessage r = mailtest::ReadMessageFile(files[0]);
    EXPECT_EQ(r.Header("X-MailFrom"), "remitente@orvel.es");
    EXPECT_EQ(r.Header("X-RcptTo"), s.to);
    // A row gives the part's position in the tree, its type, charset, encoding and disposition,
    // then the file name in brackets and the content id. Even a lone text sits inside a
    // multipart/mixed container.
    EXPECT_EQ(r.Rows(), (Strings{"0 multipart/mixed    [] ", "0.0 text/plain utf-8 7bit inline [] "}));
    EXPECT_EQ(r.Texts["0.0"], "Hola");
    EXPECT_EQ(r.Raw.substr(0, 7), "crlf=ok");
}

TEST(SendEmailSMTP, HtmlPicturesAndAttachmentsArriveByteExact) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // 31 here and 131 below are odd, so both series run through all 256 byte values, among them
    // NUL and bare CR or LF. Any conversion on the way would change the hash.
    for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 31);
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 200000; ++i) pdf += static_cast<char>((i * 131) % 256);
    pdf += "\r\n.\r\n..\r\n";  // dot lines survive the transfer
    TMemoryStream pngStream(png), pdfStream(pdf), xmlStream(std::string("<a/>\n.\n"));
    // The first name has to match the picture's path in the body, where the blank is written as
    // %20. The folder in the second name must not reach the recipient.
    TEmailStreamList att{
        {"C:/docs/logo a.png", &pngStream}, {"out/Factura a\xC3\xB1o 2026.pdf", &pdfStream}, {"datos.xml", &xmlStream}};
    auto server = Server(kSmtpPort);
    Send s;
    s.to = Address("html");
    s.subject = "Factura de diciembre: se\xC3\xB1or Mu\xC3\xB1oz, \xE2\x82\xAC 1.234,56";
    s.body =
        "<html><body><p>Estimado <b>se\xC3\xB1or</b>:</p><img src=\"file:///C:/docs/logo%20a.png\">"
        "<p>Adjuntamos la factura.</p><img src=\"file:///C:/docs/logo%20a.png\"></body></html>";
    s.attachments = &att;
    std::string error;
    ASSERT_TRUE(SendOne(*server, s, error)) << error;
    auto files = Received(s.to);
    ASSERT_EQ(files.size(), 1u);
    ReadMessage r = mailtest::ReadMessageFile(files[0]);
    EXPECT_EQ(r.Header("Subject"), s.subject);
    // The picture is placed beside the text inside multipart/related because the body refers to
    // it; the two files it does not mention follow as attachments. In the content id the blank of
    // the file name becomes a dot.
    EXPECT_EQ(r.Rows(),
              (Strings{"0 multipart/mixed    [] ", "0.0 multipart/related    [] ", "0.0.0 multipart/alternative    [] ",
                       "0.0.0.0 text/plain utf-8 quoted-printable inline [] ",
                       "0.0.0.1 text/html utf-8 quoted-printable inline [] ",
                       "0.0.1 image/png  base64 inline [logo a.png] <logo.a.png@0>",
                       "0.1 application/pdf  base64 attachment [Factura a\xC3\xB1o 2026.pdf] ",
                       "0.2 application/xml  base64 attachment [datos.xml] "}));
    EXPECT_EQ(r.Part("0.0.1")->Sha256, Sha256Hex(png));
    EXPECT_EQ(r.Part("0.1")->Sha256, Sha256Hex(pdf));
    EXPECT_EQ(r.Part("0.2")->Sha256, Sha256Hex("<a/>\n.\n"));
    const std::string html = r.Texts["0.0.0.1"];
    EXPECT_EQ(html.find("file:"), std::string::npos) << html;
    size_t refs = 0;
    // Counts the references: the picture is used twice in the body but sent once, so both tags
    // must point to the same content id.
    for (size_t p = html.find("cid:logo.a.png@0"); p != std::string::npos; p = html.find("cid:logo.a.png@0", p + 1))
        ++refs;
    EXPECT_EQ(refs, 2u);
    // The plain version is made from the HTML: bold text gets asterisks, pictures vanish and each
    // paragraph ends with an empty line.
    EXPECT_EQ(r.Texts["0.0.0.0"], "Estimado *se\xC3\xB1or*:\n\nAdjuntamos la factura.\n\n");
    // Defects[0] is read only when the check fails, and then the list has an entry; GoogleTest
    // does not evaluate the message otherwise.
    EXPECT_TRUE(r.Defects.empty()) << r.Defects[0];
}

TEST(SendEmailSMTP, FromParameterSenderCopyAndHeaderFilter) {
    TStringList headers;
    // Of these five only X-Custom passes unchanged. Subject must not replace the real one,
    // X-Priority and the name with a blank are dropped, and the line break in X-Inj becomes a
    // blank, so no Bcc line arises from it.
    for (const char* h : {"X-Custom: 1", "subject: x", "X-Priority: 1", "X-Inj: a\r\nBcc: evil@y.es", "Bad Name: 2"})
        headers.Add(h);
    // FROM takes over the envelope sender and the From header; the sender given in the call then
    // moves to Reply-To.
    auto server = Server(kSmtpPort, "TLS=N;FROM=Env\xC3\xADos Orvel <" + Address("envios") + ">");
    Send s;
    s.sender = Address("remitente");
    s.to = Address("para");
    s.cc = Address("copia");
    s.bcc = Address("oculta");
    // Switching this off adds the sender to the envelope as a further recipient, which no header
    // reveals.
    s.noSenderCopy = false;
    s.headers = &headers;
    std::string error;
    ASSERT_TRUE(SendOne(*server, s, error)) << error;
    auto files = Received(s.to);
    ASSERT_EQ(files.size(), 1u);
    ReadMessage r = mailtest::ReadMessageFile(files[0]);
    EXPECT_EQ(r.Header("X-MailFrom"), Address("envios"));
    // The sender's hidden copy first, then To, Cc and Bcc.
    EXPECT_EQ(r.Header("X-RcptTo"), s.sender + ", " + s.to + ", " + s.cc + ", " + s.bcc);
    EXPECT_EQ(r.Header("From"), "Env\xC3\xADos Orvel <" + Address("envios") + ">");
    EXPECT_EQ(r.Header("Reply-To"), s.sender);
    EXPECT_EQ(r.Header("To"), s.to);
    EXPECT_EQ(r.Header("Cc"), s.cc);
    // Bcc recipients belong in the envelope only. The zero also shows that X-Inj did not open a
    // header of its own.
    EXPECT_EQ(r.HeaderCount("Bcc"), 0u);
    EXPECT_EQ(r.Header("X-Custom"), "1");
    EXPECT_EQ(r.Header("Subject"), "Asunto");
    EXPECT_EQ(r.HeaderCount("X-Priority") + r.HeaderCount("Bad Name"), 0u);
    EXPECT_EQ(r.Header("X-Inj"), "a Bcc: evil@y.es");
}

TEST(SendEmailSMTP, ClosedPortIsTriedEveryAttemptWithTheInterval) {
    auto server = Server(testsupport::ClosedPort());
    Send s;
    s.to = Address("cerrado");
    s.attempts = 3;
    s.interval = 5000;
    std::string error;
    testsupport::TraceCapture trace(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendOne(*server, s, error));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Three attempts have two pauses of 5 seconds between them, about 10 in all. The upper limit
    // of 14 would be passed if a pause also followed the last attempt, making 15.
    EXPECT_GE(secs, 9.9);
    EXPECT_LT(secs, 14.0);
    // rfind with start 0 can match only at the beginning, so this is a test for the prefix; the
    // socket's own text after it may vary.
    EXPECT_EQ(error.rfind("No se puede conectar con el servidor 127.0.0.1\r\nSocket error: ", 0), 0u) << error;
    EXPECT_TRUE(EndsStr("\r\nIntentos: 3", error)) << error;
    EXPECT_EQ(trace.Count("...intento "), 3u);
    EXPECT_EQ(trace.Count("No se puede conectar con el servidor 127.0.0.1"), 3u);
}

TEST(SendEmailSMTP, RefusedRecipientEndsAtOnceAndNamesTheAddress) {
    auto server = Server(kSmtpPort);
    Send s;
    s.to = Address("a") + "," + Address("no", "refuse550") + "," + Address("b");
    // Three attempts are allowed, but a 550 reply is final: the call must end within 4 seconds,
    // less than one pause, and report a single attempt.
    s.attempts = 3;
    s.interval = 5000;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
    EXPECT_EQ(error, "Fallo de envío para el destinatario " + Address("no", "refuse550") +
                         "\r\nSMTP error: 550 5.1.1 Buzon no disponible: " + Address("no", "refuse550") +
                         " (Code 550)\r\nIntentos: 1");
    // One attempt; the address after the refused one is never sent.
    EXPECT_EQ(LogLines(Address("no", "refuse550")), (Strings{"RCPT " + Address("no", "refuse550") + " 550"}));
    EXPECT_TRUE(LogLines(Address("b")).empty());
    // The first address had been accepted, yet it gets nothing either: one refused recipient stops
    // the whole message.
    EXPECT_TRUE(Received(Address("a")).empty());
}

TEST(SendEmailSMTP, RefusedSenderAndRefusedData) {
    auto server = Server(kSmtpPort);
    Send s;
    // A refusal of the sender or a recipient names the address in the error; a refusal after the
    // data, tested below, speaks of the message only.
    s.sender = Address("de", "refuse550");
    s.to = Address("x");
    std::string error;
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_EQ(error, "Fallo de envío para el remitente " + s.sender +
                         "\r\nSMTP error: 550 5.7.1 Remitente rechazado: " + s.sender + " (Code 550)\r\nIntentos: 1");
    s.sender = "remitente@orvel.es";
    s.to = Address("datos", "refuse554");
    // The second attempt must stay unused, since the 554 is final as well.
    s.attempts = 2;
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_EQ(error, "Fallo de envío del mensaje\r\nSMTP error: 554 5.6.0 Mensaje rechazado (Code 554)\r\nIntentos: 1");
}

TEST(SendEmailSMTP, CutDataIsRetriedAndArrivesOnce) {
    auto server = Server(kProxyPort);
    Send s;
    s.to = Address("corte", "cut1");
    // The body is long so that the transfer is under way when the proxy cuts it.
    s.body = std::string(20000, 'x');
    s.attempts = 3;
    std::string error;
    testsupport::TraceCapture trace(5);
    ASSERT_TRUE(SendOne(*server, s, error)) << error;
    EXPECT_EQ(error, "");
    // The attempt that was cut must leave no saved message, or the recipient would get the mail
    // twice.
    EXPECT_EQ(Received(s.to).size(), 1u);
    EXPECT_EQ(LogLines("CUT " + s.to).size(), 1u);
    // The first attempt's failure was a socket error, traced with its number.
    EXPECT_TRUE(trace.Contains("Fallo de envío del mensaje")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Socket error: ")) << trace.Text();
    // On success error is empty, so the count of the failed attempt can be found only in the
    // trace.
    EXPECT_TRUE(trace.Contains("Intentos: 1"));
}

TEST(SendEmailSMTP, CutOnEveryAttemptFailsWithTheLastAttempt) {
    auto server = Server(kProxyPort);
    Send s;
    s.to = Address("siempre", "cut5");
    s.body = std::string(20000, 'y');
    // Both attempts are cut, unlike with "cut1", where the second goes through.
    s.attempts = 2;
    std::string error;
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_EQ(error.rfind("Fallo de envío del mensaje\r\nSMTP error: ", 0), 0u) << error;
    // The error carries the SMTP line and the socket line, and its count is that of the last
    // attempt.
    EXPECT_NE(error.find("\r\nSocket error: "), std::string::npos) << error;
    EXPECT_TRUE(EndsStr("\r\nIntentos: 2", error)) << error;
    EXPECT_TRUE(Received(s.to).empty());
}

TEST(SendEmailSMTP, NothingGoesOutForAnInvalidAddressOrNoRecipient) {
    auto server = Server(kSmtpPort);
    Send s;
    // The line break would end one SMTP command and start another with a third address. The whole
    // recipient list is checked before anything is sent, so even the valid first address leaves no
    // trace in the peer's log.
    s.to = Address("bien") + "," + Address("mal") + "\r\nRCPT TO:<" + Address("inyectada") + ">";
    std::string error;
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_EQ(error.rfind("Dirección de email no válida: ", 0), 0u) << error;
    EXPECT_TRUE(LogLines(Address("bien")).empty());
    EXPECT_TRUE(LogLines(Address("inyectada")).empty());
    // Cc and Bcc are empty too, so no recipient is left at all.
    s.to = "";
    EXPECT_FALSE(SendOne(*server, s, error));
    EXPECT_EQ(error, "No hay ningún destinatario para el envío de email.");
}

// A picture of the body is found among the attachments by its path, or its
// last 254 characters when the path is longer, whatever bytes they take.
TEST(SendEmailSMTP, PicturePathsOfTheLookUpsLengthAreFound) {
    // The length is given because the data contains a NUL, where a plain literal would stop after
    // 8 of the 10 bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\1", 10);
    int n = 0;
    // The patterns take one, two and three bytes per character in UTF-8, so a limit counted in
    // bytes instead of characters would fail on the last two.
    for (const char* pattern : {"logo ", "ñáÇ", "€“”"}) {
        for (bool over : {false, true}) {
            SCOPED_TRACE(std::string(pattern) + (over ? " one over" : ""));
            // "C:/imagenes/" and the file name: 254 characters, or 255.
            const std::string name = testsupport::FullText(pattern, over ? 239 : 238) + ".png";
            // The folder has 12 characters and the extension 4, so 238 more make 254 and 239 make
            // 255.
            const std::string path = "C:/imagenes/" + name;
            // Its last 254 characters: all of it, or without the "C".
            const std::string key = over ? path.substr(1) : path;
            // The attachment is listed under the shortened key while the body keeps the full path,
            // so in the longer case the two match only if the lookup cuts the path in the same
            // way.
            TMemoryStream picture(png);
            TEmailStreamList att{{key, &picture}};
            auto server = Server(kSmtpPort);
            Send s;
            // The counter gives each of the six mails its own address, so Received finds exactly
            // one file per round.
            s.to = Address("imagen-" + std::to_string(++n));
            s.body = "<html><body><p>Logo:</p><img src=\"file:///" + path + "\"></body></html>";
            s.attachments = &att;
            std::string error;
            ASSERT_TRUE(SendOne(*server, s, error)) << error;
            auto files = Received(s.to);
            ASSERT_EQ(files.size(), 1u);
            ReadMessage r = mailtest::ReadMessageFile(files[0]);
            const auto* part = r.Part("0.0.1");
            // Part can return null, so the test has to stop here before the pointer is used.
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(part->Disposition, "inline");
            // The name shown to the recipient is complete in both cases, because only the drive
            // letter was cut from the key.
            EXPECT_EQ(part->FileName, name);
            EXPECT_EQ(part->Sha256, Sha256Hex(png));
        }
    }
}

}  // namespace
