// The MIME message of an outgoing e-mail, read back by Python's email package,
// and its bytes for a table of messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "net/orvsendemail.h"
#include "tests/net/mailtestutil.h"
#include "tests/support/testsupport.h"

namespace {

using mailtest::ReadMessage;
using mailtest::ReadMessageBytes;
using mailtest::Sha256Hex;
using Strings = std::vector<std::string>;

const std::string kCrLf = "\r\n";
// What PrepareEmailSMTP puts around a body that is not a complete HTML document. The tests compare
// it byte for byte, blanks and line ends included.
const std::string kSkeletonHead =
    "<html>\n  <head>\n    <meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n  </head>\n"
    "  <body bgcolor=\"#FFFFFF\" text=\"#000000\">\n";
const std::string kSkeletonTail = "  </body>\n</html>";

// The defaults describe a small valid message, so a test sets just the fields it is about.
// attachments and headers are borrowed pointers: what they point to must live until Prepare
// returns.
struct Mail {
    std::string serverParams;
    std::string serverUser;
    std::string sender = "remitente@orvel.es";
    std::string to = "cliente@example.com";
    std::string cc;
    std::string bcc;
    std::string subject = "Asunto";
    std::string body = "Hola";
    std::string files;
    std::string prefix;
    std::string signature;
    TEmailStreamList* attachments = nullptr;
    std::string replyTo;
    // True keeps the sender out of the recipients, so the lists in most tests hold just what to,
    // cc and bcc contain.
    bool noSenderCopy = true;
    std::string messageId;
    const TStringList* headers = nullptr;
};

// Read parses the built message anew on each call, so a test with several checks keeps the result.
struct Prepared {
    bool Ok = false;
    std::string Error;
    TEmailEnvelope Envelope;
    ReadMessage Read() const { return ReadMessageBytes(Envelope.Message); }
};

// Passes the fields on in PrepareEmailSMTP's order. Mail is const, yet the attachment list behind
// its pointer can change: entries used as pictures lose their stream.
Prepared Prepare(const Mail& m) {
    Prepared p;
    p.Ok = PrepareEmailSMTP(p.Error, p.Envelope, m.serverParams, m.serverUser, m.sender, m.to, m.cc, m.bcc, m.subject,
                            m.body, m.files, m.prefix, m.signature, m.attachments, m.replyTo, 3, 5000, m.noSenderCopy,
                            m.messageId, m.headers);
    return p;
}

TEST(EmailBuild, PlainBodyAloneIsOneTextPart) {
    Prepared p = Prepare(Mail{});
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    // The line length is copied from the result itself, so a longest line of two digits passes and
    // one of three or more does not.
    EXPECT_EQ(r.Raw, "crlf=ok\tmaxline=" + r.Raw.substr(r.Raw.find("maxline=") + 8, 2) + "\t8bit=no");
    // A row starts with the part's place in the tree, "0" for the root and "0.0" for its first
    // child. Type, charset, encoding, disposition and the file name in brackets follow.
    EXPECT_EQ(r.Rows(), (Strings{"0 multipart/mixed    [] ", "0.0 text/plain utf-8 7bit inline [] "}));
    EXPECT_EQ(r.Texts["0.0"], "Hola");
    EXPECT_TRUE(r.Defects.empty()) << r.Defects[0];
    EXPECT_EQ(r.Header("From"), "remitente@orvel.es");
    EXPECT_EQ(r.Header("Reply-To"), "remitente@orvel.es");
    EXPECT_EQ(r.Header("To"), "cliente@example.com");
    EXPECT_EQ(r.Header("Subject"), "Asunto");
    EXPECT_EQ(r.Header("MIME-Version"), "1.0");
    EXPECT_EQ(r.Header("X-Mailer"), EmailMailer());
    EXPECT_EQ(r.HeaderCount("Bcc"), 0u);
    const std::string id = r.Header("Message-ID");
    // Two angle brackets, a GUID of 36 characters and the 9 of "@orvel.es" make 47.
    EXPECT_EQ(id.size(), 2 + 36 + 9u) << id;  // <GUID@orvel.es>
    EXPECT_TRUE(EndsStr("@orvel.es>", id)) << id;
    EXPECT_EQ(p.Envelope.SenderAddress, "remitente@orvel.es");
    EXPECT_EQ(p.Envelope.RecipientAddresses, (Strings{"cliente@example.com"}));
}

TEST(EmailBuild, DateComesFromTheClockAndMessageIdFromTheCaller) {
    // The clock is set for the whole process. It is reset right after the build, before an
    // assertion can leave the test.
    SetClockFixed(EncodeDateTime(2026, 3, 14, 9, 26, 53, 0));
    Mail m;
    m.messageId = "abc";
    Prepared p = Prepare(m);
    ResetClock();
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_NE(r.Header("Date").find("14 Mar 2026 09:26:53"), std::string::npos) << r.Header("Date");
    EXPECT_EQ(r.Header("Message-ID"), "<abc@orvel.es>");
}

// The limit is 998 bytes per line without its line end: 998 still goes out as 7bit, 999 does not.
// A non-ASCII byte or a CR without LF also switches the part to quoted-printable.
TEST(EmailBuild, TextPartIs7bitOnlyForShortAsciiLines) {
    struct Case {
        std::string body, encoding;
    };
    const std::vector<Case> cases = {
        {"Hola", "7bit"},
        {"l\xC3\xADnea", "quoted-printable"},
        {std::string(998, 'x') + "\r\nfin", "7bit"},
        {std::string(999, 'x'), "quoted-printable"},
        {"a\rb", "quoted-printable"},
        {"uno\r\ndos\r\n", "7bit"},
    };
    for (const Case& c : cases) {
        Mail m;
        m.body = c.body;
        Prepared p = Prepare(m);
        ASSERT_TRUE(p.Ok) << p.Error;
        ReadMessage r = p.Read();
        ASSERT_EQ(r.Parts.size(), 2u);
        EXPECT_EQ(r.Parts[1].Encoding, c.encoding) << c.body.substr(0, 20);
        EXPECT_EQ(r.Raw.substr(0, 7), "crlf=ok") << c.body.substr(0, 20);
        // The text arrives as written (line ends aside).
        std::string expect = StringReplace(c.body, "\r\n", "\n", rfReplaceAll);
        // Compares just the length that was written, so a line end added after the text does not
        // matter.
        EXPECT_EQ(StringReplace(r.Texts["0.0"], "\r\n", "\n", rfReplaceAll).substr(0, expect.size()), expect);
    }
}

TEST(EmailBuild, HtmlBodyGivesTextAndHtmlAlternatives) {
    Mail m;
    m.subject = "Factura de diciembre: a\xC3\xB1o, se\xC3\xB1or, \xE2\x82\xAC 10";
    m.body = "<html><body><p>Estimado <b>se\xC3\xB1or</b>:</p><p>Su factura.</p></body></html>";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Header("Subject"), m.subject);
    EXPECT_EQ(r.Raw.substr(0, 7), "crlf=ok");
    // Raw closes with "8bit=no", of which these are the last two characters.
    EXPECT_EQ(r.Raw.substr(r.Raw.size() - 2), "no");  // nothing 8-bit on the wire
    // The related level is there even though this body has no picture; the two alternatives sit
    // below it, with the plain text first.
    EXPECT_EQ(r.Rows(),
              (Strings{"0 multipart/mixed    [] ", "0.0 multipart/related    [] ", "0.0.0 multipart/alternative    [] ",
                       "0.0.0.0 text/plain utf-8 quoted-printable inline [] ",
                       "0.0.0.1 text/html utf-8 quoted-printable inline [] "}));
    // The plain text is derived from the HTML: bold turns into asterisks, and the end of a
    // paragraph into an empty line.
    EXPECT_EQ(r.Texts["0.0.0.0"], "Estimado *se\xC3\xB1or*:\n\nSu factura.\n\n");
    EXPECT_EQ(r.Texts["0.0.0.1"], m.body);
}

TEST(EmailBuild, PlainBodyWithSignatureIsEncodedIntoTheSkeleton) {
    Mail m;
    m.body = "a<b  c\r\nd";
    m.signature = "<i>Firma</i>";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Texts["0.0.0.0"], "a<b  c\nd");
    // The plain body is escaped on its way into HTML: "<" becomes "&lt;", the first of two blanks
    // a no-break space (C2 A0), and the line end "<br>" with a line feed. The signature is taken
    // as HTML and goes in as written.
    EXPECT_EQ(r.Texts["0.0.0.1"], kSkeletonHead + "a&lt;b\xC2\xA0 c<br>\nd\n<i>Firma</i>" + kSkeletonTail);
}

TEST(EmailBuild, PrefixBodyAndSignatureJoinWithLineBreaks) {
    Mail m;
    m.prefix = "<p>Pre</p>";
    m.body = "<p>Cuerpo</p>";
    m.signature = "<p>Firma</p>";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Texts["0.0.0.1"], kSkeletonHead + "<p>Pre</p>\n<p>Cuerpo</p>\n<p>Firma</p>" + kSkeletonTail);
    // The plain part is the body's own text, without prefix and signature.
    EXPECT_EQ(r.Texts["0.0.0.0"], "Cuerpo\n\n");
}

// A body of one picture yields no text at all, so the plain alternative carries a fixed notice in
// place of an empty part.
TEST(EmailBuild, HtmlWithoutTextGetsTheReaderNotice) {
    TMemoryStream png(std::string("PNGDATA"));
    TEmailStreamList att{{"logo.png", &png}};
    Mail m;
    m.body = "<img src=\"logo.png\">";
    m.attachments = &att;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Texts["0.0.0.0"], std::string(EmailNoHtmlReaderText));
}

TEST(EmailBuild, HtmlBeginningWithBlanksIsNotWrappedAgain) {
    Mail m;
    // Leading blanks and capital letters must not hide that this is a complete document; otherwise
    // the skeleton would be put around it a second time.
    m.body = " \r\n\t<HTML><body>x<br></body></HTML>";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    EXPECT_EQ(p.Read().Texts["0.0.0.1"], " \n\t<HTML><body>x<br></body></HTML>");
}

TEST(EmailBuild, PictureReferencedTwiceTravelsOnceUnderItsContentId) {
    // The data holds NULs, so its length of 26 is given. It also mixes CR and LF in ways that a
    // conversion of line ends would change.
    const std::string pngBytes("\x89PNG\r\n\x1a\n\0\0\x01\xFF binary \n\r end", 26);
    TMemoryStream png(pngBytes);
    TMemoryStream pdf(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\r\n1 0 obj\n"));
    TEmailStreamList att{{"C:/docs/logo a.png", &png}, {"informes/Factura a\xC3\xB1o 2026.pdf", &pdf}};
    Mail m;
    // The source is a file URL with %20, while the list holds "C:/docs/logo a.png". The two meet
    // once the scheme is removed and the escape decoded.
    m.body =
        "<p>Logo:</p><img src=\"file:///C:/docs/logo%20a.png\"><p>otra vez</p>"
        "<img src=\"file:///C:/docs/logo%20a.png\">";
    m.attachments = &att;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    // The picture sits next to the alternatives inside the related part, and the document goes one
    // level up as an attachment. In the content id the blank of the name is a dot, and the number
    // after "@" counts the pictures from 0.
    EXPECT_EQ(r.Rows(), (Strings{"0 multipart/mixed    [] ", "0.0 multipart/related    [] ",
                                 "0.0.0 multipart/alternative    [] ", "0.0.0.0 text/plain utf-8 7bit inline [] ",
                                 "0.0.0.1 text/html utf-8 quoted-printable inline [] ",
                                 "0.0.1 image/png  base64 inline [logo a.png] <logo.a.png@0>",
                                 "0.1 application/pdf  base64 attachment [Factura a\xC3\xB1o 2026.pdf] "}));
    EXPECT_EQ(r.Part("0.0.1")->Sha256, Sha256Hex(pngBytes));
    EXPECT_EQ(r.Part("0.1")->Sha256, Sha256Hex(pdf.DataString()));
    const std::string html = r.Texts["0.0.0.1"];
    EXPECT_NE(html.find("<img src=\"cid:logo.a.png@0\"><p>otra vez</p><img src=\"cid:logo.a.png@0\">"),
              std::string::npos)
        << html;
    // The picture's entry keeps its name and loses its stream; the document's stays.
    EXPECT_EQ(att[0].Name, "C:/docs/logo a.png");
    // The null stream marks the entry as used up by the body, so it is not attached a second time.
    // A picture whose entry has no stream is an error, so the list needs its streams again before
    // another message with the same body.
    EXPECT_EQ(att[0].Stream, nullptr);
    EXPECT_EQ(att[1].Stream, &pdf);
}

TEST(EmailBuild, PictureLinesMatchByDecodedPathOrAsWritten) {
    TMemoryStream a(std::string("A")), b(std::string("B"));
    // The list is in the opposite order to the body. The content ids follow the body, so A.PNG,
    // second in the list, gets number 0.
    TEmailStreamList att{{"pics/b%20x.png", &b}, {"C:\\img\\A.PNG", &a}};
    Mail m;
    // Decoded path first ("c:\img\a.png" matches without regard to case), then
    // the source as written ("pics/b%20x.png").
    m.body = "<p>x</p><img src=\"c:\\img\\a.png\"><img src=\"pics/b%20x.png\">";
    m.attachments = &att;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    ASSERT_NE(r.Part("0.0.2"), nullptr);
    EXPECT_EQ(r.Part("0.0.1")->Row(), "0.0.1 image/png  base64 inline [a.png] <a.png@0>");
    EXPECT_EQ(r.Part("0.0.1")->Sha256, Sha256Hex("A"));
    EXPECT_EQ(r.Part("0.0.2")->Row(), "0.0.2 image/png  base64 inline [b x.png] <b.x.png@1>");
    EXPECT_EQ(r.Part("0.0.2")->Sha256, Sha256Hex("B"));
    // The root, the related and alternative levels, two texts and two pictures.
    EXPECT_EQ(r.Parts.size(), 7u);  // no attachment left over
}

// "logo.png" is also the end of "biglogo.png". A replacement by bare text, or a search by the end
// of the name, would mix the two up.
TEST(EmailBuild, PictureWhoseNameEndsAnotherKeepsBothReferences) {
    TMemoryStream a(std::string("small")), b(std::string("big"));
    TEmailStreamList att{{"logo.png", &a}, {"biglogo.png", &b}};
    Mail m;
    m.body = "<p>x</p><img src=\"logo.png\"><img src=\"biglogo.png\">";
    m.attachments = &att;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_NE(r.Texts["0.0.0.1"].find("<img src=\"cid:logo.png@0\"><img src=\"cid:biglogo.png@1\">"), std::string::npos)
        << r.Texts["0.0.0.1"];
    EXPECT_EQ(r.Part("0.0.2")->Sha256, Sha256Hex("big"));
}

// A picture without its data fails the whole message: the error is returned and traced, and the
// envelope stays empty, so there is nothing to send.
TEST(EmailBuild, PictureFailuresSendNothing) {
    TMemoryStream s(std::string("x"));
    struct Case {
        const char* name;
        bool withList;
        TEmailStreamList list;
        std::string error;
    };
    std::vector<Case> cases = {
        {"NoList", false, {}, "El html lleva imagenes, pero no se ha pasado ningún adjunto."},
        {"NotFound",
         true,
         {{"other.png", &s}},
         "SendEmailSMTP: no se encuentra la imagen 'C:/p/x.png' en los adjuntos."},
        {"NoStream",
         true,
         {{"C:/p/x.png", nullptr}},
         "SendEmailSMTP: se ha pasado el binario para la imagen 'C:/p/x.png' en vacío"},
    };
    // Not const, because attachments needs a pointer to a list that may be modified.
    for (Case& c : cases) {
        testsupport::TraceCapture trace(5);
        Mail m;
        m.body = "<p>x</p><img src=\"file:///C:/p/x.png\">";
        m.attachments = c.withList ? &c.list : nullptr;
        Prepared p = Prepare(m);
        EXPECT_FALSE(p.Ok) << c.name;
        EXPECT_EQ(p.Error, c.error) << c.name;
        EXPECT_TRUE(p.Envelope.Message.empty()) << c.name;
        EXPECT_TRUE(trace.Contains(c.error)) << c.name;
    }
}

TEST(EmailBuild, AttachmentFilesAndStreamsComeInOrderByteExact) {
    testsupport::TempDir dir("mailatt");
    std::string bin;
    // 7919 is odd, so 256 steps in a row produce the 256 byte values once each, control characters
    // and NUL included.
    for (int i = 0; i < 70000; ++i) bin += static_cast<char>((i * 7919) % 256);
    WriteStringToFile(dir.File("datos.bin"), bin);
    WriteStringToFile(dir.File("notas \xC3\xA1.txt"), "l\xC3\xADnea\n");
    TMemoryStream s1(std::string("stream one"));
    TMemoryStream s2(std::string("\0\r\n\n\r", 5));
    s2.Seek(0, soEnd);  // read from its start whatever its position
    // An entry without a stream is passed over here, since no picture refers to it, and leaves no
    // gap in the numbering: uno.pdf is 0.3 and dos.xml 0.4. Directories are cut from the name for
    // backslashes too.
    TEmailStreamList att{{"a\\b\\uno.pdf", &s1}, {"sin-stream.pdf", nullptr}, {"dos.xml", &s2}};
    Mail m;
    // Files named in the string come first in the message, ahead of the streams.
    m.files = dir.File("datos.bin") + ";" + dir.File("notas \xC3\xA1.txt");
    m.attachments = &att;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Rows(), (Strings{"0 multipart/mixed    [] ", "0.0 text/plain utf-8 7bit inline [] ",
                                 "0.1 application/octet-stream  base64 attachment [datos.bin] ",
                                 "0.2 text/plain  base64 attachment [notas \xC3\xA1.txt] ",
                                 "0.3 application/pdf  base64 attachment [uno.pdf] ",
                                 "0.4 application/xml  base64 attachment [dos.xml] "}));
    EXPECT_EQ(r.Part("0.1")->Sha256, Sha256Hex(bin));
    EXPECT_EQ(r.Part("0.2")->Sha256, Sha256Hex("l\xC3\xADnea\n"));
    EXPECT_EQ(r.Part("0.3")->Sha256, Sha256Hex("stream one"));
    EXPECT_EQ(r.Part("0.4")->Sha256, Sha256Hex(std::string("\0\r\n\n\r", 5)));
    EXPECT_TRUE(r.Defects.empty());
}

TEST(EmailBuild, EmptyAttachmentFilePieceRaises) {
    testsupport::TempDir dir("mailatt");
    WriteStringToFile(dir.File("a.pdf"), "a");
    // An empty piece counts as a file name that cannot be opened, be it between two separators or
    // after the last one. Both ";" and "," separate. Recipients are more lenient and skip empty
    // pieces.
    for (const std::string& files : {dir.File("a.pdf") + ";;" + dir.File("a.pdf"), dir.File("a.pdf") + ","}) {
        Mail m;
        m.files = files;
        std::string error;
        TEmailEnvelope env;
        // This failure leaves as an exception, while bad addresses and missing pictures return
        // false with a text. A caller has to handle both ways.
        EXPECT_THROW(PrepareEmailSMTP(error, env, "", "", m.sender, m.to, "", "", "s", "b", m.files, "", "", nullptr,
                                      "", 1, 0, true, "", nullptr),
                     EStreamError)
            << files;
    }
}

TEST(EmailBuild, ServerFromParameterWinsAndReplyToIsTheSender) {
    Mail m;
    // The name must match in full but without regard to case: "xfrom" is passed over, "From" is
    // taken, and the later "FROM" no longer counts.
    m.serverParams = "TLS=S;xfrom=no@x.es;From=Envios Orvel <envios@orvel.es>;FROM=second@x.es";
    m.sender = "pepe@cliente.es";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Header("From"), "Envios Orvel <envios@orvel.es>");
    EXPECT_EQ(r.Header("Reply-To"), "pepe@cliente.es");
    // The display name stays in the header; the envelope gets the bare address.
    EXPECT_EQ(p.Envelope.SenderAddress, "envios@orvel.es");
    EXPECT_TRUE(EndsStr("@orvel.es>", r.Header("Message-ID")));
}

TEST(EmailBuild, SenderFallbacksAndTheirFailures) {
    // fromOrError is read by ok: the expected From header on success, the expected error text
    // otherwise.
    struct Case {
        const char* name;
        std::string params, user, sender, replyTo;
        bool ok;
        std::string fromOrError;
    };
    // With FROM= empty, the server user is taken if it contains an "@", even ahead of the given
    // sender. With no sender either, the reply address steps in. A sender without a domain is not
    // enough, since the Message-ID needs one.
    const std::vector<Case> cases = {
        {"EmptyFromParamFallsToUser", "FROM=", "usuario@orvel.es", "pepe@x.es", "", true, "usuario@orvel.es"},
        {"UserWithoutAtFallsToReplyTo", "FROM=", "usuario", "", "resp@orvel.es", true, "resp@orvel.es"},
        {"NoSender", "", "usuario", "", "", false, "No se puede averiguar ningún remitente para el envío de email."},
        {"NoDomain", "", "", "remitente", "", false,
         "No se puede averiguar el dominio de origen para el MessageID del envío."},
        {"SenderWithLineBreak", "", "", "a@x.es\r\nRCPT TO:<b@y.es>", "", false,
         "Dirección de email no válida: a@x.es\r\nRCPT TO:<b@y.es>"},
    };
    for (const Case& c : cases) {
        Mail m;
        m.serverParams = c.params;
        m.serverUser = c.user;
        m.sender = c.sender;
        m.replyTo = c.replyTo;
        Prepared p = Prepare(m);
        EXPECT_EQ(p.Ok, c.ok) << c.name << ": " << p.Error;
        if (c.ok)
            EXPECT_EQ(p.Read().Header("From"), c.fromOrError) << c.name;
        else
            EXPECT_EQ(p.Error, c.fromOrError) << c.name;
    }
}

TEST(EmailBuild, RecipientsSkipEmptyPiecesAndTheSenderCopyComesFirst) {
    Mail m;
    // Both separators are accepted, blanks around a piece are trimmed, and a name without a domain
    // passes as a recipient.
    m.to = "one; two,";
    m.cc = " tres@x.es ";
    m.bcc = "cuatro@x.es;;";
    m.noSenderCopy = false;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    // The sender's copy comes first, then To, Cc and Bcc in that order. Bcc recipients appear here
    // but in no header.
    EXPECT_EQ(p.Envelope.RecipientAddresses, (Strings{"remitente@orvel.es", "one", "two", "tres@x.es", "cuatro@x.es"}));
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Header("To"), "one, two");
    EXPECT_EQ(r.Header("Cc"), "tres@x.es");
    EXPECT_EQ(r.HeaderCount("Bcc"), 0u);
    // With the copy switched off the sender is not a recipient.
    m.noSenderCopy = true;
    EXPECT_EQ(Prepare(m).Envelope.RecipientAddresses, (Strings{"one", "two", "tres@x.es", "cuatro@x.es"}));
}

TEST(EmailBuild, DisplayNamesStayInHeadersAndLeaveTheEnvelope) {
    Mail m;
    // The name is not ASCII: it has to survive the header's encoding and disappear from the
    // envelope address.
    m.to = "Jos\xC3\xA9 P\xC3\xA9rez <jose@x.es>";
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    EXPECT_EQ(p.Envelope.RecipientAddresses, (Strings{"jose@x.es"}));
    EXPECT_EQ(p.Read().Header("To"), "Jos\xC3\xA9 P\xC3\xA9rez <jose@x.es>");
}

TEST(EmailBuild, AddressesWithControlCharactersOrUnparsableFailBeforeSending) {
    for (const std::string& bad :
         {std::string("a@x.es\r\nRCPT TO:<evil@y.es>"), std::string("a@x.es\nb@y.es"), std::string("a b c"),
          std::string("x@y\tz"), std::string("a@"), std::string(std::string("a@x\0.es", 8))}) {
        // One round each for To, Cc and Bcc. A good address stands before the bad one, so a single
        // bad piece must reject the whole message and not just drop out.
        for (int field = 0; field < 3; ++field) {
            Mail m;
            (field == 0 ? m.to : field == 1 ? m.cc : m.bcc) = "ok@x.es," + bad;
            testsupport::TraceCapture trace(5);
            Prepared p = Prepare(m);
            EXPECT_FALSE(p.Ok) << field;
            // The error quotes the rejected piece without the blanks around it, not the whole
            // field.
            EXPECT_EQ(p.Error, "Dirección de email no válida: " + Trim(bad)) << field;
            EXPECT_TRUE(p.Envelope.Message.empty());
        }
    }
}

TEST(EmailBuild, NoRecipientFailsWithItsText) {
    Mail m;
    // Nothing but separators and blanks: the pieces are all skipped, and it is the empty result
    // that fails.
    m.to = " ; ,";
    Prepared p = Prepare(m);
    EXPECT_FALSE(p.Ok);
    EXPECT_EQ(p.Error, "No hay ningún destinatario para el envío de email.");
    EXPECT_TRUE(p.Envelope.Message.empty());
}

TEST(EmailBuild, DefaultRecipientVariableReplacesEveryRecipient) {
    // The variable is shared by the process. It is emptied again before the first assertion,
    // because a failed ASSERT leaves the test at once and later messages would go to this address.
    Variables().SetValue("EMAIL_DIR_POR_DEFECTO", "pruebas@orvel.es");
    Mail m;
    m.cc = "cc@x.es";
    m.bcc = "bcc@x.es";
    Prepared p = Prepare(m);
    Variables().SetValue("EMAIL_DIR_POR_DEFECTO", "");
    ASSERT_TRUE(p.Ok) << p.Error;
    EXPECT_EQ(p.Envelope.RecipientAddresses, (Strings{"pruebas@orvel.es"}));
    // The Cc header goes as well, so the message does not name people who were not sent it.
    EXPECT_EQ(p.Read().HeaderCount("Cc"), 0u);
}

TEST(EmailBuild, ExtraHeadersAreFilteredAndCannotStartHeadersOfTheirOwn) {
    // Names the message sets itself are dropped, compared without regard to case or surrounding
    // blanks: "subject" and " Reply-To " do not replace the real ones. Lines without a colon, and
    // names with a blank or a non-ASCII letter, are dropped too.
    TStringList headers;
    for (const char* h :
         {"X-Custom: 1", "subject: x", "X-Priority: 1", " Reply-To : a@b", "Bcc: evil@y.es",
          "X-Inj: a\r\nBcc: evil@y.es", "Bad Name: 1", "X-\xC3\x91: 1", "sin dos puntos", "", "X-Acento: a\xC3\xB1o"})
        headers.Add(h);
    Mail m;
    // A line break inside a value becomes one blank, so "Bcc:" stays part of the subject text. The
    // same holds for X-Inj in the list above.
    m.subject = "Uno\r\nBcc: evil@y.es";
    m.headers = &headers;
    Prepared p = Prepare(m);
    ASSERT_TRUE(p.Ok) << p.Error;
    ReadMessage r = p.Read();
    EXPECT_EQ(r.Header("X-Custom"), "1");
    EXPECT_EQ(r.HeaderCount("X-Priority"), 0u);
    EXPECT_EQ(r.Header("Subject"), "Uno Bcc: evil@y.es");
    EXPECT_EQ(r.Header("Reply-To"), "remitente@orvel.es");
    EXPECT_EQ(r.Header("X-Inj"), "a Bcc: evil@y.es");
    EXPECT_EQ(r.Header("X-Acento"), "a\xC3\xB1o");
    // "Bcc" is no reserved name: it stays as the caller wrote it, once.
    EXPECT_EQ(r.HeaderCount("Bcc"), 1u);
    EXPECT_EQ(r.HeaderCount("Bad Name"), 0u);
    // The envelope's copy of the subject has its line break removed as well, not just the header.
    EXPECT_EQ(p.Envelope.Subject, "Uno Bcc: evil@y.es");
    EXPECT_EQ(r.Raw.substr(0, 7), "crlf=ok");
    EXPECT_TRUE(r.Defects.empty()) << r.Defects[0];
}

}  // namespace

namespace {

TEST(EmailBuild, LargeAttachmentsOneAfterAnotherStayByteExact) {
    // Above the size whose output buffer is not kept between messages, then a small one.
    for (size_t size : {size_t(5) * 1024 * 1024, size_t(3000)}) {
        std::string data(size, '\0');
        // A fixed pattern computed from the index, so a mismatch can be reproduced.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        TMemoryStream s(data);
        TEmailStreamList att{{"grande.bin", &s}};
        Mail m;
        m.attachments = &att;
        Prepared p = Prepare(m);
        ASSERT_TRUE(p.Ok) << p.Error;
        ReadMessage r = p.Read();
        ASSERT_NE(r.Part("0.1"), nullptr);
        EXPECT_EQ(r.Part("0.1")->Sha256, Sha256Hex(data)) << size;
        // 76 is the length of a full Base64 line; the longest line in the message is one of those.
        EXPECT_EQ(r.Raw.substr(0, 20), "crlf=ok\tmaxline=76\t8") << size;
    }
}

TEST(EmailBuild, TracesTheSendingLine) {
    // The line is written while the message is being prepared, before anything is sent. Its list
    // names the recipients in envelope order, the sender's copy first.
    testsupport::TraceCapture trace(2);
    Mail m;
    m.cc = "copia@x.es";
    m.noSenderCopy = false;
    ASSERT_TRUE(Prepare(m).Ok);
    EXPECT_TRUE(
        trace.Contains("Enviar email \"Asunto\" de \"remitente@orvel.es\" a "
                       "\"remitente@orvel.es,cliente@example.com,copia@x.es\"..."))
        << trace.Text();
}

}  // namespace

namespace {

// Content of a fixed pattern: the same bytes on every run.
std::string Pattern(size_t n, unsigned seed) {
    // A xorshift generator. The + 1 matters for seed 0: a state of zero would stay zero and give
    // nothing but NUL bytes.
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The built message with what changes from run to run made fixed: each
// boundary, once checked for the writer's form, becomes its number of
// appearance; the Date, once checked for the fixed clock, loses its zone.
std::string Fixed(std::string m) {
    // Each pass renames one boundary wherever it occurs, in its header and in its delimiter lines.
    // The new name does not begin with "=-", so the search does not find it again and the loop
    // ends.
    for (int n = 0;; ++n) {
        const size_t at = m.find("boundary=\"=-");
        if (at == std::string::npos) break;
        // 10 is the length of boundary=" with its quote, so b begins at the "=-".
        const size_t start = at + 10, end = m.find('"', start);
        const std::string b = m.substr(start, end - start);
        EXPECT_EQ(b.size(), 22u) << b;
        EXPECT_EQ(b.find_first_not_of("=-+/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos)
            << b;
        m = StringReplace(m, b, "boundary-" + std::to_string(n), rfReplaceAll);
    }
    const std::string date = "Date: Sat, 14 Mar 2026 09:26:53 ";
    const size_t d = m.find(date);
    EXPECT_NE(d, std::string::npos);
    // A failed EXPECT does not stop the test, and replace at npos would throw. "zone!" is as long
    // as an offset such as +0100, so the size stays comparable.
    if (d != std::string::npos) m.replace(d + date.size(), 5, "zone!");
    return m;
}

TEST(EmailBuild, BuiltMessagesKeepTheirBytes) {
    // The message bytes are what other mail software has seen from this
    // program so far; a faster writer must not change one of them.
    testsupport::TempDir dir("mailgold");
    WriteStringToFile(dir.File("informe anual.pdf"), Pattern(4000, 99));
    struct Att {
        std::string name;
        size_t size;
    };
    struct Case {
        const char* name;
        // Fills in the text fields only; the loop below sets the rest afterwards from the other
        // members.
        std::function<void(Mail&)> texts;  // attachments, files and headers: the fields below
        // 57 bytes make one full Base64 line of 76 characters, so the sizes 56, 57, 58 and 114
        // test the line breaks. 0 to 3 cover the empty part and the paddings.
        std::vector<Att> streams;
        bool withFile;
        std::vector<std::string> headers;
        // Size and hash are those of the text after Fixed. Boundaries of 22 characters have become
        // names such as "boundary-0", so the size is less than that of the message as built.
        size_t size;
        std::string sha256;
    };
    // logo.png is used twice with another picture in between, and the 1200 letters exceed the 998
    // bytes a line may have.
    const std::string html = "<html><body><p>Estimado <b>se\xC3\xB1or</b>:</p><img src=\"logo.png\"><p>" +
                             std::string(1200, 'x') +
                             "</p><img src=\"file:///C:/docs/firma%20b.png\"><img src=\"logo.png\"></body></html>";
    // clang-format off
    const std::vector<Case> cases = {
        {"PlainAlone", [](Mail&) {}, {}, false, {},
         414, "80ec2af91e8ea515b23dad08bbd496e372c9a67ac00ae751330e904da7caf6c6"},
        {"PlainNonAscii",
         [](Mail& m) {
             m.to = "Jos\xC3\xA9 P\xC3\xA9rez <jose@x.es>, otro@x.es";
             m.cc = "copia@x.es";
             m.subject = "Factura de diciembre: a\xC3\xB1o, se\xC3\xB1or, \xE2\x82\xAC 10, un asunto largo que hay que "
                         "plegar en varias l\xC3\xADneas de cabecera";
             // One body with a CRLF, a lone CR, a lone LF, a line of 1100 characters and a line
             // holding a single dot.
             m.body = "L\xC3\xADnea uno\r\nl\xC3\xADnea dos\rsola\n" + std::string(1100, 'y') + "\r\n.\r\nfin";
             m.replyTo = "Respuestas <resp@orvel.es>";
         },
         {}, false, {"X-Custom: 1", "X-Acento: a\xC3\xB1o y m\xC3\xA1s"},
         1862, "25a50f5d630f2baa566ca55218de4018f15484f8dc1d9aed2151f46599308a4b"},
        {"PlainWithSignatureAndSizes",
         [](Mail& m) {
             m.subject = "Tama\xC3\xB1os";
             m.body = "a<b  c\r\nd";
             m.signature = "<i>Firma</i>";
         },
         {{"cero.bin", 0}, {"uno.bin", 1}, {"dos.bin", 2}, {"tres.bin", 3}, {"c56.bin", 56}, {"c57.bin", 57},
          {"c58.bin", 58}, {"c114.bin", 114}, {"c1000.txt", 1000}},
         false, {},
         4168, "cbb84fda5fae23e397bac69b258d4c2418847e00b637035f38bac4f95f44b49f"},
        {"HtmlPicturesAndAttachments",
         [&html](Mail& m) {
             m.subject = "Factura";
             // The body uses the first two streams as pictures. The other three and the file are
             // left as attachments.
             m.body = html;
             m.prefix = "<p>Pre</p>";
             m.signature = "<p>Firma</p>";
         },
         {{"logo.png", 8 * 1024}, {"C:/docs/firma b.png", 3001}, {"informes/Factura a\xC3\xB1o 2026.pdf", 100 * 1024},
          {"un nombre de fichero muy largo que el escritor tiene que partir en varios trozos "
           "\xC3\xA1\xC3\xA9\xC3\xAD.xlsx", 20000},
          {"comillas \"x\" y (parentesis).csv", 77}},
         true, {},
         193494, "0612c1d30965f6245d711f9a73a881ff0e47d5fd130f5a2f22165b0fb59d01e8"},
        {"HtmlOnlyPicture",
         [](Mail& m) {
             m.to = "a@x.es;b@x.es";
             m.subject = "";
             m.body = "<img src=\"logo.png\">";
         },
         {{"logo.png", 5}}, false, {},
         1192, "963e01c3bd825f42471d0aac8fd1c39386225ceaa64c86bcdbd8e3d78d195e23"},
        {"LargeThenSmall",
         [](Mail& m) { m.subject = "Grande"; },
         {{"grande.bin", 5 * 1024 * 1024 + 7}, {"small.bin", 3000}}, false, {},
         7179324, "d5884e4486609a4f0c89cba1719eb3a4ccceca4df9131da104b79f7b3647521e"},
    };
    // clang-format on
    SetClockFixed(EncodeDateTime(2026, 3, 14, 9, 26, 53, 0));
    for (const Case& c : cases) {
        // Owns the streams while list holds plain pointers to them. Since each stream has its own
        // allocation, those pointers stay valid when the vector grows.
        std::vector<std::unique_ptr<TMemoryStream>> streams;
        TEmailStreamList list;
        for (size_t i = 0; i < c.streams.size(); ++i) {
            // The index serves as the seed, so the attachments of one message differ and a swapped
            // pair would change the hash.
            streams.push_back(std::make_unique<TMemoryStream>(Pattern(c.streams[i].size, static_cast<unsigned>(i))));
            list.push_back({c.streams[i].name, streams.back().get()});
        }
        TStringList headers;
        for (const std::string& h : c.headers) headers.Add(h);
        Mail m;
        // Runs first, so the assignments that follow have the last word on attachments, files,
        // headers and id.
        c.texts(m);
        m.attachments = &list;
        m.files = c.withFile ? dir.File("informe anual.pdf") : "";
        m.headers = &headers;
        // Without an id from the caller, a new GUID would go into the message and change the hash
        // on every run.
        m.messageId = "golden-1";
        Prepared p = Prepare(m);
        ASSERT_TRUE(p.Ok) << c.name << ": " << p.Error;
        const std::string fixed = Fixed(p.Envelope.Message);
        // Compared separately from the hash: a wrong size tells at once how many bytes were gained
        // or lost, while a wrong hash alone points to changed content.
        EXPECT_EQ(fixed.size(), c.size) << c.name;
        EXPECT_EQ(Sha256Hex(fixed), c.sha256) << c.name;
    }
    ResetClock();
}

}  // namespace
