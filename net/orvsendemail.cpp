/*
 * Builds one MIME message in memory, then offers its bytes to an SMTP server as often as the retry
 * rules allow. SendEmailSMTP lends a per-thread buffer to PrepareEmailSMTP through the envelope;
 * that function settles the sender, builds the part tree and headers and fills the envelope, which
 * SendPreparedEmail then takes to the server. A preparation that fails does so before a connection
 * is opened. Header recipients and envelope recipients are kept apart, which is how blind copies
 * stay out of the text. Attachment streams are needed only until the preparation ends.
 */
#include "net/orvsendemail.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/connections.h"
#include "net/curlclient.h"
#include "net/mailclients.h"
#include "net/orveloauth2.h"
#include "net/orvemailhtml.h"
#include "net/orvmime.h"
#include "net/serverdata.h"

const char* const EmailNoHtmlReaderText =
    "Para poder visualizar bien este mensaje, es necesario un lector de e-mails con capacidad 'html'.";

namespace {

std::string& MailerText() {
    static std::string mailer = "orvelservicespdf";
    return mailer;
}

const char* const kCrLf = "\r\n";

// Names that extra headers cannot set, in upper case with a bar on both sides of each. The lookup
// puts bars around the name too, so "to" becomes "|TO|" and is found, while "X-To" becomes
// "|X-TO|" and is not mistaken for it.
const char* const kReservedHeaders =
    "|X-MAILER|FROM|SUBJECT|ORGANIZATION|TO|CC|DATE|MIME-VERSION|CONTENT-TYPE|CONTENT-DESCRIPTION|CONTENT-"
    "DISPOSITION|CONTENT-ID|CONTENT-TRANSFER-ENCODING|REPLY-TO|MESSAGE-ID|X-MSMAIL-PRIORITY|X-PRIORITY|PRIORITY|";

// A header value on one line: every CR LF, CR or LF becomes one blank, so a
// value cannot start a header of its own.
std::string OneLine(const std::string& s) {
    // CR LF is taken as a pair, hence the extra step of i: "a\r\nb" gives "a b" with one blank,
    // while LF followed by CR gives two.
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            r += ' ';
        } else {
            r += s[i];
        }
    }
    return r;
}

// Accepts octets 33 to 126 except the colon, the range of a header field name. "X Id" fails for
// its blank, an accented letter for its bytes above 126.
bool PrintableHeaderName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 33 || c > 126 || c == ':') return false;
    return true;
}

// 7bit only for ASCII lines of at most 998 octets (CR only inside CR LF).
bool Fits7Bit(const std::string& s) {
    // Octets since the last LF, with CR and LF not counted: a line of 998 passes, one of 999
    // fails. A lone LF ends a line as CR LF does. Empty text passes.
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            if (i + 1 >= s.size() || s[i + 1] != '\n') return false;
            continue;
        }
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (c == 0 || c >= 128) return false;
        if (++line > 998) return false;
    }
    return true;
}

// Sixteen random bytes shaped as a version 4 UUID: the high half of byte 6 becomes 4 and the top
// two bits of byte 8 become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF. Empty when the random
// source fails, which the caller must check.
std::string NewGuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// The file name of a path written with "/" or "\".
std::string FileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Pieces cut at "," and ";", the empty ones included.
std::vector<std::string> SplitAll(const std::string& text) {
    std::vector<std::string> pieces;
    // The last piece is pushed after the loop in every case, so without this test empty text would
    // give one empty piece. "a;" gives "a" and "", "a;;b" gives three pieces.
    if (text.empty()) return pieces;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ';') {
            pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    pieces.push_back(cur);
    return pieces;
}

std::vector<std::string> SplitAddresses(const std::string& text) {
    std::vector<std::string> r;
    for (const std::string& p : SplitAll(text)) {
        std::string t = Trim(p);
        if (!t.empty()) r.push_back(std::move(t));
    }
    return r;
}

bool Fail(std::string& errorText, std::string message) {
    errorText = std::move(message);
    Trace(tlError, errorText);
    return false;
}

// The last n characters of s.
std::string LastChars(const std::string& s, size_t n) {
    // Counted in characters but cut in bytes: for "abcdef" and n = 4 the first 6 - 4 = 2
    // characters are measured and skipped, which leaves "cdef". A multi-byte character is not
    // split.
    const size_t length = Utf8Length(s);
    return length > n ? s.substr(Utf8TruncateChars(s, length - n).size()) : s;
}

TEmailStreamAttachment* FindAttachment(TEmailStreamList& list, const std::string& name) {
    for (auto& a : list)
        if (SameText(a.Name, name)) return &a;
    return nullptr;
}

// The whole content of a stream, kept until the message is written; a memory
// stream's own bytes, without a copy.
std::string_view ReadWhole(TStream& s, TMimeMessage& mime) {
    // Both ways give the content from its start, whatever the stream's position. The view of a
    // memory stream points into the stream itself, which must stay alive and unchanged until
    // mime.Write; other streams are read into a string that mime keeps.
    if (auto* m = dynamic_cast<TMemoryStream*>(&s)) return m->DataString();
    s.SetPosition(0);
    return mime.Keep(s.ReadRemaining());
}

}  // namespace

void SetEmailMailer(const std::string& mailer) { MailerText() = mailer; }
const std::string& EmailMailer() { return MailerText(); }

// Works in a fixed order: sender, part tree, headers, recipients and last the message bytes. After
// a return of false the envelope may be partly filled, but its Message is still empty. Streams
// taken for pictures are set to null in the caller's list, and stay so when a later step fails.
bool PrepareEmailSMTP(std::string& errorText, TEmailEnvelope& envelope, const std::string& serverParams,
                      const std::string& serverUserName, const std::string& sender, const std::string& toArg,
                      const std::string& ccArg, const std::string& bccArg, const std::string& subject,
                      const std::string& body, const std::string& attachmentFiles, const std::string& bodyPrefix,
                      const std::string& bodySignature, TEmailStreamList* attachments, const std::string& replyTo,
                      int attempts, int retryInterval, bool noSenderCopy, const std::string& messageId,
                      const TStringList* extraHeaders) {
    // The message is written into the envelope's buffer, not a new one (see
    // SendEmailSMTP).
    std::string storage = std::move(envelope.Message);
    storage.clear();
    envelope = TEmailEnvelope{};
    envelope.Message = std::move(storage);
    envelope.Attempts = attempts < 1 ? 1 : attempts;
    envelope.RetryInterval = retryInterval < 0 ? 5000 : retryInterval;

    std::string to = toArg, cc = ccArg, bcc = bccArg;
    // A value here replaces the To recipients and empties the cc and bcc lists. The sender's own
    // copy, added below, is not affected by it.
    const std::string defaultDest = GetVariable("EMAIL_DIR_POR_DEFECTO");
    if (!defaultDest.empty()) {
        to = defaultDest;
        cc.clear();
        bcc.clear();
        Trace(tlTrace, "SendEmailSMTP a destinatario por defecto: " + defaultDest);
    }
    // Taken from sender and not from the effective sender found below, so replies still go to
    // sender when a FROM parameter replaces it in the header.
    const std::string reply = replyTo.empty() ? sender : replyTo;
    // Despite its name this gathers all envelope recipients: the sender's copy, then To, Cc and
    // Bcc.
    std::vector<std::string> hidden;
    if (!sender.empty() && !noSenderCopy) hidden.push_back(sender);

    std::string from = sender;
    // The text search only saves the splitting when there is no FROM. It also matches a name such
    // as XFROM, so the loop compares whole names. The first FROM item wins; with an empty value it
    // leaves the choice to the fallbacks below.
    if (Pos("FROM=", UpperCase(serverParams)) > 0) {
        std::string rest = serverParams, item;
        while (GetToken(rest, item, TOrvCharSet{';'})) {
            if (UpperCase(NameOfPair(item, TOrvCharSet{})) == "FROM") {
                from = ValueOfPair(item, TOrvCharSet{});
                break;
            }
        }
    }
    if (from.empty()) {
        if (serverUserName.find('@') != std::string::npos)
            from = serverUserName;
        else if (!replyTo.empty())
            from = replyTo;
        else
            return Fail(errorText, "No se puede averiguar ningún remitente para el envío de email.");
    }
    // Each mailbox text parsed once: the sender's and the header recipients'
    // serve the envelope too.
    std::vector<std::pair<std::string, std::string>> parsed;
    auto parseMailbox = [&parsed](const std::string& text, std::string& addrSpec) {
        for (const auto& [t, a] : parsed)
            if (t == text) {
                addrSpec = a;
                return true;
            }
        if (!ParseMailbox(text, addrSpec)) return false;
        parsed.emplace_back(text, addrSpec);
        return true;
    };
    std::string fromAddress;
    if (!parseMailbox(from, fromAddress)) return Fail(errorText, "Dirección de email no válida: " + from);
    const size_t at = fromAddress.find('@');
    const std::string domain = at == std::string::npos ? std::string() : fromAddress.substr(at + 1);
    if (domain.empty())
        return Fail(errorText, "No se puede averiguar el dominio de origen para el MessageID del envío.");
    std::string localId = messageId;
    if (localId.empty()) {
        localId = NewGuid();
        if (localId.empty()) return Fail(errorText, "No se puede crear ningún GUID.");
    }

    TMimeMessage mime;
    // The root is mixed. A plain body hangs directly from it; otherwise it holds related, which in
    // turn holds alternative (plain and html) and the pictures. Attachments hang from the root in
    // both cases.
    const int root = mime.AddMultipart(TMimeMessage::kMessage, "mixed");
    bool isHtml = false;
    const std::string text = HtmlToText(body, nullptr, nullptr, &isHtml);
    auto textEncoding = [](const std::string& s) {
        return Fits7Bit(s) ? TMimeEncoding::e7Bit : TMimeEncoding::eQuotedPrintable;
    };
    // A body read as HTML is HTML even without text of its own (only pictures).
    if (!isHtml && bodyPrefix.empty() && bodySignature.empty()) {
        mime.AddTextPart(root, "plain", body, textEncoding(body));
    } else {
        // A prefix or signature forces the HTML form on a plain body too, which is then encoded so
        // that its "<" and "&" are shown and not read as markup.
        std::string plain = isHtml ? text : body;
        const std::string htmlBody = isHtml ? body : HtmlEncode(body);
        std::string full = JoinTexts(JoinTexts(bodyPrefix, htmlBody, kCrLf, '\0'), bodySignature, kCrLf, '\0');
        if (!StartsText("<HTML", TrimLeft(full)))
            full = std::string("<html>") + kCrLf + "  <head>" + kCrLf +
                   "    <meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">" + kCrLf + "  </head>" +
                   kCrLf + "  <body bgcolor=\"#FFFFFF\" text=\"#000000\">" + kCrLf + full + "  </body>" + kCrLf +
                   "</html>";
        if (plain.empty()) plain = EmailNoHtmlReaderText;

        TStringList pictures;
        // Read from the joined document and not from body, so that pictures in the prefix and the
        // signature are found too.
        HtmlToText(full, nullptr, &pictures);
        struct Picture {
            std::string Source, Path, ContentId;
        };
        std::vector<Picture> unique;
        // Each source is handled once: for a, b, a the indexes 0 and 1 get a content ID and the
        // third is skipped, since the first replacement already covered its quoted occurrences.
        // The index makes the arguments of MakeContentId differ between sources.
        for (int i = 0; i < pictures.Count(); ++i) {
            bool seen = false;
            for (int j = 0; j < i && !seen; ++j) seen = pictures[j] == pictures[i];
            if (seen) continue;
            Picture p{pictures[i], FileUriToPath(pictures[i]), ""};
            p.ContentId = MakeContentId(p.Path, i);
            // Only the attribute values: a source that is part of a longer
            // one ("logo.png" in "biglogo.png") must not change the other.
            full = StringReplace(full, "\"" + p.Source + "\"", "\"cid:" + p.ContentId + "\"", rfReplaceAll);
            unique.push_back(std::move(p));
        }

        const int related = mime.AddMultipart(root, "related");
        const int alternative = mime.AddMultipart(related, "alternative");
        // The order matters: a mail reader shows the last alternative it can handle, so html must
        // follow plain.
        mime.AddTextPart(alternative, "plain", plain, textEncoding(plain));
        mime.AddTextPart(alternative, "html", full, TMimeEncoding::eQuotedPrintable);

        for (const Picture& p : unique) {
            if (!attachments) return Fail(errorText, "El html lleva imagenes, pero no se ha pasado ningún adjunto.");
            // Entries are matched on the last 254 characters, first of the path and then of the
            // source as the HTML wrote it, so a longer path is found under its shortened name.
            TEmailStreamAttachment* line = FindAttachment(*attachments, LastChars(p.Path, 254));
            if (!line) line = FindAttachment(*attachments, LastChars(p.Source, 254));
            if (!line)
                return Fail(errorText, "SendEmailSMTP: no se encuentra la imagen '" + p.Path + "' en los adjuntos.");
            if (!line->Stream)
                return Fail(errorText,
                            "SendEmailSMTP: se ha pasado el binario para la imagen '" + p.Path + "' en vacío");
            const std::string name = FileNameOf(p.Path);
            // The content ID is the one already written into the HTML after "cid:". The picture
            // sits under related, next to the text that refers to it.
            mime.AddBinaryPart(related, MimeTypeOfFileName(name), ReadWhole(*line->Stream, mime), "inline", name,
                               p.ContentId);
            line->Stream = nullptr;
        }
    }

    for (const std::string& path : SplitAll(attachmentFiles)) {
        const std::string name = FileNameOf(path);
        mime.AddBinaryPart(root, MimeTypeOfFileName(name), mime.Keep(ReadFileToString(path)), "attachment", name, "");
    }
    if (attachments) {
        for (const TEmailStreamAttachment& a : *attachments) {
            if (!a.Stream) continue;
            const std::string name = FileNameOf(a.Name);
            mime.AddBinaryPart(root, MimeTypeOfFileName(name), ReadWhole(*a.Stream, mime), "attachment", name, "");
        }
    }

    mime.AddAddress(TMimeAddressKind::From, from);
    if (!reply.empty()) {
        std::string addr;
        if (!parseMailbox(reply, addr)) return Fail(errorText, "Dirección de email no válida: " + reply);
        mime.AddAddress(TMimeAddressKind::ReplyTo, reply);
    }
    const std::string oneLineSubject = OneLine(subject);
    mime.SetSubject(oneLineSubject);
    mime.SetMessageId(localId + "@" + domain);
    mime.SetDate(Now());
    mime.AddHeader("X-Mailer", EmailMailer());
    if (extraHeaders) {
        for (int i = 0; i < extraHeaders->Count(); ++i) {
            const std::string& line = (*extraHeaders)[i];
            const size_t colon = line.find(':');
            const std::string name = Trim(colon == std::string::npos ? line : line.substr(0, colon));
            if (Pos("|" + UpperCase(name) + "|", kReservedHeaders) > 0) continue;
            // A line without a colon must be dropped before substr(colon + 1) is reached: npos + 1
            // wraps to 0 and would take the whole line as the value.
            if (colon == std::string::npos || !PrintableHeaderName(name)) continue;
            mime.AddHeader(name, Trim(OneLine(line.substr(colon + 1))));
        }
    }

    for (const std::string& a : SplitAddresses(to)) {
        std::string addr;
        if (!parseMailbox(a, addr)) return Fail(errorText, "Dirección de email no válida: " + a);
        mime.AddAddress(TMimeAddressKind::To, a);
        hidden.push_back(a);
    }
    for (const std::string& a : SplitAddresses(cc)) {
        std::string addr;
        if (!parseMailbox(a, addr)) return Fail(errorText, "Dirección de email no válida: " + a);
        mime.AddAddress(TMimeAddressKind::Cc, a);
        hidden.push_back(a);
    }
    // Blind copies enter the envelope list alone, so no header written here names them.
    for (const std::string& a : SplitAddresses(bcc)) hidden.push_back(a);
    // Recipients and RecipientAddresses grow together, because SendTransfer uses one index for the
    // address in RCPT TO and for the text in its error message. A mailbox listed twice stays
    // twice.
    for (const std::string& a : hidden) {
        std::string addr;
        if (!parseMailbox(a, addr)) return Fail(errorText, "Dirección de email no válida: " + a);
        envelope.Recipients.push_back(a);
        envelope.RecipientAddresses.push_back(addr);
    }
    if (hidden.empty()) return Fail(errorText, "No hay ningún destinatario para el envío de email.");

    envelope.Sender = from;
    envelope.SenderAddress = fromAddress;
    envelope.Subject = oneLineSubject;
    // Views into the attachment streams must still hold here. Afterwards the envelope has its own
    // bytes, and the attempts need neither mime nor the streams.
    mime.Write(envelope.Message);
    std::string list;
    for (const std::string& a : hidden) list = AppendItem(list, a, ",");
    Trace(tlTrace, "Enviar email \"" + oneLineSubject + "\" de \"" + from + "\" a \"" + list + "\"...");
    return true;
}

namespace {

std::string SocketErrorText(TBlockSocket& sock) {
    return std::string(kCrLf) + "Socket error: " + Trim(sock.LastErrorDesc) + " (Code " + IntToStr(sock.LastError) +
           ")";
}

// What became of one transfer: the refused step's error text, the server's
// last reply to it and whether the socket failed (0: the server refused).
struct TTransferResult {
    bool Sent = false;
    std::string Error;
    std::string Reply;
    int ReplyCode = 0;
    int SocketError = 0;
};

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// MAIL FROM, RCPT TO for each recipient and the data on the logged-in connection.
TTransferResult SendTransfer(TVSMTPSend& client, const TEmailEnvelope& env) {
    TTransferResult r;
    // One address outside ASCII, sender or recipient, marks the whole transfer, because the flag
    // is given once with MAIL FROM, before the recipients are named.
    const bool internationalised =
        !IsAscii(env.SenderAddress) || !std::all_of(env.RecipientAddresses.begin(), env.RecipientAddresses.end(),
                                                    [](const std::string& a) { return IsAscii(a); });
    if (!client.MailFrom(env.SenderAddress, static_cast<int64_t>(env.Message.size()), internationalised)) {
        r.Error = "Fallo de envío para el remitente " + env.Sender;
    } else {
        // Stops at the first refused recipient, and the data is then not sent: the message goes to
        // all recipients or to none.
        for (size_t i = 0; i < env.RecipientAddresses.size() && r.Error.empty(); ++i)
            if (!client.MailTo(env.RecipientAddresses[i])) {
                r.Error = "Fallo de envío para el destinatario " + env.Recipients[i];
                Trace(tlError, r.Error);
            }
        if (r.Error.empty() && !client.MailData(env.Message)) r.Error = "Fallo de envío del mensaje";
    }
    if (r.Error.empty()) {
        r.Sent = true;
        return r;
    }
    // Copied here because the caller logs out before it decides on a retry. A reply from 400 up
    // counts as a refusal whatever the socket says: 550 gives SocketError 0 and ends the attempts,
    // while a lost connection with code 0 keeps the socket's error and is tried again.
    r.ReplyCode = client.ResultCode();
    r.Reply = client.FullResult();
    r.SocketError = r.ReplyCode >= 400 ? 0 : client.Sock().LastError;
    if (r.ReplyCode < 400 && r.SocketError == 0) r.SocketError = -1;  // failed without a refusal: retry
    return r;
}

}  // namespace

// Needs Attempts of at least 1, which PrepareEmailSMTP ensures; with 0 the loop is skipped and
// false comes back with errorText untouched. One client object serves all attempts.
bool SendPreparedEmail(std::string& errorText, TServerData* server, const TEmailEnvelope& env) {
    if (!server) throw Exception("SendEmailSMTP: no se ha indicado el servidor smtp.");
    TVSMTPSend client;
    // The descriptor hooks the client's socket; it must let go of it before
    // the client goes, however this routine ends.
    TScopeExit unhook([server] { server->SetSocketHooks(nullptr); });
    for (int n = 1; n <= env.Attempts; ++n) {
        // Cleared in each round, so a success after a failed attempt leaves no old text. With 3
        // attempts and 5000 ms the waits add up to 10 seconds, as the first attempt does not wait.
        errorText.clear();
        if (n > 1) std::this_thread::sleep_for(std::chrono::milliseconds(env.RetryInterval));
        Trace(tlTrace, "...intento " + IntToStr(n) + " ...");
        if (!ConnectSMTP(server, &client)) {
            errorText = "No se puede conectar con el servidor " + server->ServerNames;
            if (!client.Sock().LastErrorDesc.empty()) errorText += SocketErrorText(client.Sock());
            if (client.Auth && !Trim(client.Auth->LastErrorMessage).empty())
                errorText += std::string(kCrLf) + "OAuth2 error: " + Trim(client.Auth->LastErrorMessage);
            errorText += std::string(kCrLf) + "Intentos: " + IntToStr(n);
            Trace(tlError, errorText);
            continue;
        }
        const TTransferResult r = SendTransfer(client, env);
        if (!r.Sent) {
            errorText = r.Error + kCrLf + "SMTP error: " + Trim(r.Reply) + " (Code " + IntToStr(r.ReplyCode) + ")";
            if (r.SocketError != 0) errorText += SocketErrorText(client.Sock());
            errorText += std::string(kCrLf) + "Intentos: " + IntToStr(n);
            Trace(tlError, errorText);
        }
        // Also done after a failed transfer, before the next attempt connects again. errorText was
        // built from the server's reply before this call.
        client.Logout();
        if (r.Sent) return true;
        // A refusal by the server (no socket error) is final.
        if (r.SocketError == 0) break;
    }
    return false;
}

bool SendEmailSMTP(std::string& errorText, TServerData* server, const std::string& sender, const std::string& to,
                   const std::string& cc, const std::string& bcc, const std::string& subject, const std::string& body,
                   const std::string& attachmentFiles, const std::string& bodyPrefix, const std::string& bodySignature,
                   TEmailStreamList* attachments, const std::string& replyTo, int attempts, int retryInterval,
                   bool noSenderCopy, const std::string& messageId, const TStringList* extraHeaders) {
    if (!server) throw Exception("SendEmailSMTP: no se ha indicado el servidor smtp.");
    // One message buffer per thread, kept between messages: the fresh pages
    // of a new one cost more than writing the message into them.
    thread_local std::string storage;
    TEmailEnvelope env;
    env.Message = std::move(storage);
    // Runs on every way out, exceptions included, and before env is destroyed, because it is
    // declared after it. A buffer above 4 MiB is given up, so one large message does not hold its
    // memory for the life of the thread; one of 1 MiB is kept.
    TScopeExit keep(
        [&env] { storage = env.Message.capacity() > 4 * 1024 * 1024 ? std::string() : std::move(env.Message); });
    if (!PrepareEmailSMTP(errorText, env, server->Params(), server->UserName, sender, to, cc, bcc, subject, body,
                          attachmentFiles, bodyPrefix, bodySignature, attachments, replyTo, attempts, retryInterval,
                          noSenderCopy, messageId, extraHeaders))
        return false;
    return SendPreparedEmail(errorText, server, env);
}
