// The decoding of received messages checked against the plain decode it
// replaced (one GMime call per value, a converter opened per part, GLib's own
// local time): every header field, part value, content and text byte for byte,
// over the generated test messages and a table of charset, header and date
// cases, under several time zones. Where the import reads a message by rules
// of its own (dates, senders the address parser makes nothing of, embedded
// messages, no header, types without subtype, runs of base64 encoded words),
// a table of messages checked against what Python's email package reads from
// the same bytes.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "foundation/codepage.h"
#include "foundation/sysutils.h"
#include "net/orvmimemodel.h"
#include "tests/net/mailboxtestutil.h"
#include "tests/net/mailtestutil.h"

namespace {

// ---- The plain decode, as the mailbox import first had it (a message
// without header read as RFC 2045 says). ----
namespace plain {

// GMime hands back a null pointer for a value that is absent, and building a std::string from null
// is undefined. An absent value therefore reads the same as an empty one.
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// For strings the callee has allocated for the caller. The copy is made before g_free, which takes
// null, so a null result comes out as an empty string. Pointers GMime keeps for itself go through
// Str instead: freeing those would corrupt the message object.
std::string OwnedStr(char* s) {
    std::string r = Str(s);
    g_free(s);
    return r;
}

// Steps through the string one sequence at a time. A length of 0 marks a byte that begins no valid
// sequence; returning there is also what keeps the loop from standing still, since i would not
// advance. The empty string counts as valid.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = Utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The choice is made once for the whole string. One bad byte turns all of it to windows-1252, also
// the parts that would have been UTF-8: "\xf1 \xc3\xb1" gives "ñ Ã±". Inside this namespace the
// name hides the function of the same name that the import uses, so the reference does not lean on
// what it checks.
std::string RawToUtf8(const std::string& raw) { return ValidUtf8(raw) ? raw : CodePageToUtf8(raw, 1252); }

// The array still belongs to the stream, so the bytes must be copied before the caller drops the
// stream. Passing the length keeps zero bytes, which binary parts may hold.
std::string StreamBytes(GMimeStream* s) {
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

std::string HeaderValue(GMimeObject* o, const char* name) { return RawToUtf8(Str(g_mime_object_get_header(o, name))); }

// FALSE asks for display names as readable text, not as encoded words. A null or empty list gives
// an empty string, as when the message has no such header.
std::string Addresses(InternetAddressList* l) {
    if (!l || internet_address_list_length(l) == 0) return "";
    return RawToUtf8(OwnedStr(internet_address_list_to_string(l, nullptr, FALSE)));
}

std::vector<std::string> AddressEntries(InternetAddressList* l) {
    std::vector<std::string> r;
    if (!l) return r;
    for (int i = 0; i < internet_address_list_length(l); ++i)
        r.push_back(
            RawToUtf8(OwnedStr(internet_address_to_string(internet_address_list_get_address(l, i), nullptr, FALSE))));
    return r;
}

// Keeps the order of the message and repeated names: two X-Uno fields give two lines. The name
// keeps the case it was written in; the value has been decoded by GMime.
std::vector<std::string> HeaderLines(GMimeObject* o) {
    std::vector<std::string> r;
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    for (int i = 0; hl && i < g_mime_header_list_get_count(hl); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        r.push_back(Str(g_mime_header_get_name(h)) + ": " + RawToUtf8(Str(g_mime_header_get_value(h))));
    }
    return r;
}

// Fills the fields common to all kinds of part first, then goes by GMime's class of the object:
// container, embedded message or leaf. It appends to SubParts and leaves unset what a kind lacks,
// so p must be new or cleared. Containers and embedded messages recurse, which builds the same
// tree that ExpectSamePart walks.
void FillPart(GMimeObject* o, TMimePart& p) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    // An object without a content type is taken as text/plain, the default of RFC 2045.
    p.Primary = ct ? Str(g_mime_content_type_get_media_type(ct)) : "text";
    p.Secondary = ct ? Str(g_mime_content_type_get_media_subtype(ct)) : "plain";
    p.Charset = ct ? RawToUtf8(Str(g_mime_content_type_get_parameter(ct, "charset"))) : "";
    p.Boundary = ct ? RawToUtf8(Str(g_mime_content_type_get_parameter(ct, "boundary"))) : "";
    // Trimmed and put in capitals, so that "Quoted-Printable " with its trailing blank becomes
    // "QUOTED-PRINTABLE". The decoded side is compared with this exact form.
    p.Encoding = UpperCase(Trim(HeaderValue(o, "Content-Transfer-Encoding")));
    p.Description = HeaderValue(o, "Content-Description");
    // Lower case here, unlike the encoding: "ATTACHMENT" is kept as "attachment".
    p.Disposition = LowerCase(RawToUtf8(Str(g_mime_object_get_disposition(o))));
    p.ContentID = RawToUtf8(Str(g_mime_object_get_content_id(o)));
    p.Headers = HeaderLines(o);
    if (GMIME_IS_MULTIPART(o)) {
        p.PrimaryCode = MP_MULTIPART;
        GMimeMultipart* m = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i) {
            auto sub = std::make_unique<TMimePart>();
            FillPart(g_mime_multipart_get_part(m, i), *sub);
            p.SubParts.push_back(std::move(sub));
        }
    } else if (GMIME_IS_MESSAGE_PART(o)) {
        p.PrimaryCode = MP_MESSAGE;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        // The embedded message may be missing, when nothing could be built from the part's body.
        // Content and SubParts then stay empty.
        if (inner) {
            GMimeStream* mem = g_mime_stream_mem_new();
            // This writes the message again from GMime's objects, so folding and line ends may
            // differ from the bytes received. ExpectSamePart leaves Content out for MP_MESSAGE for
            // that reason.
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
            p.Content = StreamBytes(mem);
            g_object_unref(mem);
            // The body of the embedded message becomes the one child of this part. If it is a
            // multipart, its own parts sit one level further down: SubParts[0]->SubParts[0] is the
            // first of them.
            if (GMimeObject* body = g_mime_message_get_mime_part(inner)) {
                auto sub = std::make_unique<TMimePart>();
                FillPart(body, *sub);
                p.SubParts.push_back(std::move(sub));
            }
        }
    } else {
        // The type is compared in lower case but Primary keeps its spelling, so "TEXT" still gives
        // MP_TEXT.
        p.PrimaryCode = LowerCase(p.Primary) == "text" ? MP_TEXT : MP_BINARY;
        if (GMIME_IS_PART(o)) {
            GMimePart* part = GMIME_PART(o);
            p.FileName = RawToUtf8(Str(g_mime_part_get_filename(part)));
            // Null when the part has no content; Content then stays empty.
            if (GMimeDataWrapper* w = g_mime_part_get_content(part)) {
                GMimeStream* mem = g_mime_stream_mem_new();
                // Writing out the wrapper undoes the transfer encoding. Content thus holds the
                // decoded bytes, still in the charset of the part: base64 "aG9s" is stored as
                // "hol". ContentText does the charset step later.
                g_mime_data_wrapper_write_to_stream(w, mem);
                p.Content = StreamBytes(mem);
                g_object_unref(mem);
            }
        }
    }
}

// Turns GMime's date into local time under the TZ in force. Returns false for a missing date or
// one that cannot be encoded; the caller stores that as HasDate, and out counts as a date just
// when it is true.
bool LocalDate(GDateTime* dt, TDateTime& out) {
    if (!dt) return false;
    // Returns a new reference, released below. dt itself still belongs to the message and must not
    // be released here.
    GDateTime* local = g_date_time_to_local(dt);
    if (!local) return false;
    bool ok = TryEncodeDate(g_date_time_get_year(local), g_date_time_get_month(local),
                            g_date_time_get_day_of_month(local), out);
    TDateTime t = 0;
    // The time is tried only if the day could be encoded. It goes to a value of its own because
    // encoding into out would overwrite the day.
    ok = ok &&
         TryEncodeTime(g_date_time_get_hour(local), g_date_time_get_minute(local), g_date_time_get_second(local), 0, t);
    g_date_time_unref(local);
    // A TDateTime counts days, with the time as the fraction, so the two are added: 10:00 adds
    // 10/24 to the day.
    if (ok) out += t;
    return ok;
}

// The headers that have a field of their own in TMimeMess or TMimePart. The rest are what
// CustomHeaders must hold. The letter case does not count, so "mime-version" is left out too. The
// comparison with Python filters by this same list; a name added to one side alone would break
// both.
bool IsFieldHeader(const std::string& name) {
    for (const char* k :
         {"From", "To", "Cc", "Subject", "Reply-To", "Date", "Message-ID", "MIME-Version", "Content-Type",
          "Content-Transfer-Encoding", "Content-Disposition", "Content-Description", "Content-ID"})
        if (SameText(name, k)) return true;
    return false;
}

// Reads m.Lines and fills the other fields. CustomHeaders and SubParts are appended to, so m must
// be fresh; ExpectSameDecode makes a new object for each message.
void DecodeMessage(TMimeMess& m) {
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Charsets GMime tries in this order for 8-bit header bytes that declare none; the null entry
    // ends the list. UTF-8 must come first: windows-1252 takes nearly any byte, so UTF-8 names
    // would come out as "Ã±".
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.Lines.data(), m.Lines.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    // Gives a new reference, or null when GMime can make no message of the bytes; the else branch
    // below deals with that.
    GMimeMessage* msg = g_mime_parser_construct_message(parser, options);
    if (msg) {
        // The address lists, strings and date read from msg from here on are borrowed from it, so
        // they are copied before msg is released.
        m.HasDate = LocalDate(g_mime_message_get_date(msg), m.Date);
        m.From = Addresses(g_mime_message_get_from(msg));
        m.ReplyTo = Addresses(g_mime_message_get_reply_to(msg));
        m.Subject = RawToUtf8(Str(g_mime_message_get_subject(msg)));
        m.MessageID = RawToUtf8(Str(g_mime_message_get_message_id(msg)));
        m.ToList = AddressEntries(g_mime_message_get_to(msg));
        m.CCList = AddressEntries(g_mime_message_get_cc(msg));
        // HeaderLines puts ": " after each name, so the first colon always exists and the text
        // before it is the name.
        for (const std::string& l : HeaderLines(GMIME_OBJECT(msg)))
            if (!IsFieldHeader(l.substr(0, l.find(':')))) m.CustomHeaders.push_back(l);
        if (GMimeObject* body = g_mime_message_get_mime_part(msg)) FillPart(body, m.MessagePart);
        g_object_unref(msg);
    } else {
        // No header at all: the whole text is the body, of RFC 2045's default type.
        m.MessagePart.Primary = "text";
        m.MessagePart.Secondary = "plain";
        m.MessagePart.Content = m.Lines;
    }
    g_object_unref(parser);
    g_object_unref(stream);
    g_mime_parser_options_free(options);
}

// Text of a leaf in UTF-8. With no charset, UTF-8 or us-ascii the bytes go by the RawToUtf8 rule,
// which also saves mail that declares the wrong one: "a\xf1o" under utf-8 still reads "año". The
// other charsets go through g_convert.
std::string ContentText(const TMimePart& p) {
    std::string cs = LowerCase(Trim(p.Charset));
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return RawToUtf8(p.Content);
    gsize written = 0;
    GError* err = nullptr;
    // g_convert is strict: an unknown charset, an undefined byte or a character cut at the end
    // gives null for the whole text. With "abc\x82" as shift_jis the lone lead byte makes it fail,
    // and the windows-1252 fallback gives "abc‚". The import must fall back in the same cases.
    gchar* out = g_convert(p.Content.data(), static_cast<gssize>(p.Content.size()), "UTF-8", cs.c_str(), nullptr,
                           &written, &err);
    if (!out) {
        if (err) g_error_free(err);
        return RawToUtf8(p.Content);
    }
    // Takes the length the converter reports. The UTF-16LE bytes 68 00 69 00 give the two
    // characters "hi".
    std::string r(out, written);
    g_free(out);
    return r;
}

}  // namespace plain

// ---- Comparison ----

void ExpectSamePart(const TMimePart& a, const TMimePart& b, const std::string& where) {
    // The first part is the one the import decoded, the second the reference. EXPECT lets one run
    // show all differing fields of a part, and the trace names its place in the tree, such as
    // "part/0/1".
    SCOPED_TRACE(where);
    EXPECT_EQ(a.PrimaryCode, b.PrimaryCode);
    EXPECT_EQ(a.Primary, b.Primary);
    EXPECT_EQ(a.Secondary, b.Secondary);
    EXPECT_EQ(a.Encoding, b.Encoding);
    EXPECT_EQ(a.Charset, b.Charset);
    EXPECT_EQ(a.Description, b.Description);
    EXPECT_EQ(a.Disposition, b.Disposition);
    EXPECT_EQ(a.ContentID, b.ContentID);
    EXPECT_EQ(a.Boundary, b.Boundary);
    EXPECT_EQ(a.FileName, b.FileName);
    EXPECT_EQ(a.Headers, b.Headers);
    // An embedded message is kept as received, not as GMime writes it again:
    // checked against Python's email package (MessagesAsPythonReadsThem).
    if (a.PrimaryCode != MP_MESSAGE) {
        EXPECT_EQ(a.Content, b.Content);
        // Each side converts its own content: the method of TMimePart, which may keep a converter
        // between parts, against one g_convert call per part.
        EXPECT_EQ(a.ContentText(), plain::ContentText(b));
    }
    // Must be ASSERT: the loop below indexes both lists by the size of the first.
    ASSERT_EQ(a.SubParts.size(), b.SubParts.size());
    for (size_t i = 0; i < a.SubParts.size(); ++i)
        ExpectSamePart(*a.SubParts[i], *b.SubParts[i], where + "/" + std::to_string(i));
}

// Decodes the bytes both ways, into the one reused object as the import does.
void ExpectSameDecode(TMimeMess& mime, const std::string& bytes, const std::string& name) {
    // The object passed in is used for message after message, while the reference is new each
    // time. Anything a Clear left behind, such as an old date or a header, shows up as a
    // difference in the next message.
    SCOPED_TRACE(name);
    mime.Clear();
    mime.Lines = bytes;
    mime.DecodeMessage();
    TMimeMess ref;
    ref.Lines = bytes;
    plain::DecodeMessage(ref);
    EXPECT_EQ(mime.HasDate, ref.HasDate);
    EXPECT_EQ(mime.Date, ref.Date);
    EXPECT_EQ(mime.From, ref.From);
    EXPECT_EQ(mime.ReplyTo, ref.ReplyTo);
    EXPECT_EQ(mime.Subject, ref.Subject);
    EXPECT_EQ(mime.MessageID, ref.MessageID);
    EXPECT_EQ(mime.ToList, ref.ToList);
    EXPECT_EQ(mime.CCList, ref.CCList);
    EXPECT_EQ(mime.CustomHeaders, ref.CustomHeaders);
    // Checks two things at once: that decoding left the raw text as it was, and that both
    // conversions agree on a whole message, bodies and stray bytes included.
    EXPECT_EQ(RawToUtf8(mime.Lines), plain::RawToUtf8(ref.Lines));
    ExpectSamePart(mime.MessagePart, ref.MessagePart, "part");
}

// Puts a CR before each LF without looking at what precedes it, so a "\r\n" in the input comes out
// as "\r\r\n", as happens to the folds inside the long fields. Bodies whose exact bytes count are
// therefore appended outside the call.
std::string Crlf(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// Each header line passed in must end in "\n"; the one added here is the blank line that closes
// the header. The body is appended untouched, so it brings its own line ends and may hold any
// byte.
std::string OnePart(const std::string& headers, const std::string& body) {
    return Crlf("From: a@example.com\nTo: b@example.com\nSubject: caso\nDate: Tue, 5 Mar 2024 10:00:00 +0100\n" +
                headers + "\n") +
           body;
}

// Bytes is a std::string because some cases hold zero bytes; Name points to a literal and is shown
// when the case fails.
struct TDecodeCase {
    const char* Name;
    std::string Bytes;
};

// Base64 of n bytes of every value, in lines of 76.
std::string LongBase64(size_t n) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in(n, '\0'), out;
    // 7 is odd, so 256 bytes in a row run through all 256 values. The second term shifts the
    // pattern by one for each block (byte 0 is 0, byte 256 is 1), so a block that is lost,
    // repeated or swapped changes the content.
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<char>(i * 7 + i / 256);
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes make a 24-bit group, read back as four 6-bit indices: 00 07 0E gives 0, 0,
        // 28, 14, that is "AAcO". The cast to unsigned char matters: a negative char would set the
        // bits above and a[v >> 18] would read outside the alphabet.
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < n) v |= static_cast<unsigned char>(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        // A missing second or third byte gives "=". 20000 bytes leave two over after 6666 groups,
        // so the long case ends in one "=".
        out += i + 1 < n ? a[(v >> 6) & 63] : '=';
        out += i + 2 < n ? a[v & 63] : '=';
        // 19 groups of 4 characters make the 76 of a line, which is 57 bytes of input.
        if ((i / 3 + 1) % 19 == 0) out += "\r\n";
    }
    return out + "\r\n";
}

// Quoted-printable lines of n bytes with soft breaks and escapes everywhere,
// so that some fall across the reader's 4 KB steps.
std::string LongQuotedPrintable(size_t lines) {
    std::string out;
    // Round 0 decodes to "Línea 0 año= sigue " and a line break. A round takes 32 to 34 bytes
    // depending on the digits of the number, so the breaks and escapes drift against any fixed
    // block size; 400 rounds make 13490 bytes. The last blank is written =20 because a decoder may
    // drop a bare blank at the end of a line.
    for (size_t i = 0; i < lines; ++i) out += "L=EDnea " + std::to_string(i) + " a=F1o=3D=\r\n sigue=20\r\n";
    return out;
}

// Whole messages as raw bytes. No expected values stand here: each one must just decode alike both
// ways, so a new case needs a name and bytes only.
std::vector<TDecodeCase> Cases() {
    // Ends the Content-Type line and no more, so further headers may follow it; the case adds the
    // blank line itself. It goes with the "--b1" that part() writes.
    const std::string multi = "Content-Type: multipart/mixed; boundary=\"b1\"\n";
    // The headers get CR LF line ends, the body stays as given. The final "\r\n" belongs to the
    // next delimiter, not to the body: a body passed with its own "\r\n" keeps exactly that one.
    // The closing "--b1--" is left to the case.
    auto part = [](const std::string& headers, const std::string& body) {
        return Crlf("--b1\n" + headers + "\n") + body + "\r\n";
    };
    std::string longAscii;
    // Stops past 71680 bytes, so the field is longer than 64 KB. Words are joined by a blank,
    // except that numbers divisible by 97 (0, 97, 194...) are followed by control characters and a
    // lone CR, and words 499, 999 and so on by a fold. The fold is tested first and wins where
    // both would apply.
    for (int i = 0; longAscii.size() < 70 * 1024; ++i)
        longAscii += "palabra " + std::to_string(i) + (i % 500 == 499 ? "\r\n\t" : i % 97 == 0 ? "\x01\x7f \r " : " ");
    // Two things to keep when editing the literals. A hex escape takes in all hex digits after it,
    // so the literal is split where a letter from a to f follows, as between "bu\xcc\x88" and
    // "cher.de". And text with a zero byte needs its length given, or it ends there.
    std::vector<TDecodeCase> c = {
        // Bytes that windows-1252 leaves undefined make the converter fail.
        {"cp1252 with undefined bytes",
         OnePart("Content-Type: text/plain; charset=windows-1252\n", "precio \x80 5 \x81\x8d\x90\x9d fin\r\n")},
        {"iso-8859-15 euro", OnePart("Content-Type: text/plain; charset=ISO-8859-15\n", "cuesta 5 \xa4\r\n")},
        {"latin1 alias", OnePart("Content-Type: text/plain; charset=latin1\n", "a\xf1o\r\n")},
        {"charset in capitals with blanks", OnePart("Content-Type: text/plain; charset=\" UTF-8 \"\n", "\xc3\xb1\r\n")},
        {"unknown charset", OnePart("Content-Type: text/plain; charset=x-desconocido\n", "a\xf1o \xc3\xb1\r\n")},
        {"utf-8 holding windows-1252", OnePart("Content-Type: text/plain; charset=utf-8\n", "a\xf1o\r\n")},
        {"koi8-r", OnePart("Content-Type: text/plain; charset=koi8-r\n", "\xf0\xd2\xc9\xd7\xc5\xd4\r\n")},
        {"utf-16 in base64",
         OnePart("Content-Type: text/plain; charset=utf-16le\nContent-Transfer-Encoding: base64\n", "aABpAA==\r\n")},
        {"shift_jis cut in a character", OnePart("Content-Type: text/plain; charset=shift_jis\n", "abc\x82")},
        {"quoted-printable latin1",
         OnePart("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: Quoted-Printable \n",
                 "A=F1o nuevo=\r\n se=F1or\r\n")},
        // A stateful charset left mid-sequence by one part must not colour the
        // next part of the same charset.
        {"iso-2022-jp parts", Crlf("From: a@example.com\nSubject: jp\n" + multi + "\n") +
                                  part("Content-Type: text/plain; charset=iso-2022-jp\n", "\x1b$B$3$s\x1b(B ok") +
                                  part("Content-Type: text/plain; charset=iso-2022-jp\n", "\x1b$B$3\xff") +
                                  part("Content-Type: text/plain; charset=iso-2022-jp\n", "$s plain") + "--b1--\r\n"},
        {"headers repeated and in other cases",
         OnePart("Content-Type: text/plain\nContent-Description: primera\ncontent-description: segunda\n"
                 "Content-Transfer-Encoding: 8bit\nCONTENT-TRANSFER-ENCODING: base64\nX-Uno: 1\nX-Uno: 2\n"
                 "mime-version: 1.0\nmessage-id: <m1@x>\nREPLY-TO: r@example.com\n",
                 "cuerpo\r\n")},
        {"encoded words and raw 8-bit headers",
         Crlf("From: =?iso-8859-1?Q?Jos=E9?= <jose@example.com>\nTo: \"P\xe9rez, Ana\" <ana@example.com>, "
              "luis@example.com\nCc: Grupo: x@example.com, y@example.com;\nSubject: =?utf-8?B?w7FhbmTDug==?= y "
              "\xf1o\nX-Raro: \xe9t\xe9\nContent-Type: text/plain; charset=utf-8\n"
              "Content-Description: =?utf-8?Q?descripci=C3=B3n?=\n\n") +
             "x\r\n"},
        // Addresses whose IDNA form libidn2 gives: ASCII ones of every shape,
        // and domains that are not ASCII or come in IDNA form.
        {"address shapes",
         Crlf("From: Ana <ana@EXAMPLE.Com>\nReply-To: r@b_c.com, x@-y.com, z@com.\nTo: \"P\xc3\xa9rez, Ana\" "
              "<ana@bu\xcc\x88"
              "cher.de>, Equipo: a@xn--bcher-kva.de, b@XN--bcher-kva.de, c@xn--zz.com;, "
              "=?utf-8?q?Jos=C3=A9?= <j@B\xc3\xbc.de>, <\"a b\"@c.d>, nobody, a@[10.0.0.1]\nCc: " +
              std::string("a@") + std::string(64, 'a') + ".com, A@\xc3\x9f.de, a@\xef\xbc\xa5\xef\xbc\xb8.com, " +
              "\xc3\xb1@example.com\n\n") +
             "x\r\n"},
        {"no date", Crlf("From: a@example.com\nSubject: sin fecha\n\n") + "x\r\n"},
        {"date with an odd zone", Crlf("From: a@example.com\nDate: Sun, 31 Mar 2024 02:30:00 -0930\n\n") + "x\r\n"},
        {"date in summer", Crlf("From: a@example.com\nDate: 15 Jul 2023 23:59:59 GMT\n\n") + "x\r\n"},
        {"unreadable date", Crlf("From: a@example.com\nDate: el martes\n\n") + "x\r\n"},
        {"nested message",
         Crlf("From: a@example.com\nSubject: Fwd\n" + multi + "\n") + part("Content-Type: text/plain\n", "ver abajo") +
             part("Content-Type: message/rfc822\nContent-Disposition: attachment\n",
                  Crlf("From: =?utf-8?Q?Mar=C3=ADa?= <m@example.com>\nSubject: dentro\nContent-Type: "
                       "multipart/alternative; boundary=\"b2\"\n\n--b2\nContent-Type: text/plain; "
                       "charset=iso-8859-1\n\nhola \xe1\n--b2\nContent-Type: text/html\n\n<p>hola</p>\n--b2--\n")) +
             "--b1--\r\n"},
        {"attachments with file names",
         Crlf("From: a@example.com\n" + multi + "\n") +
             part("Content-Type: application/pdf; name=\"viejo.pdf\"\nContent-Disposition: ATTACHMENT; "
                  "filename*=utf-8''a%C3%B1o.pdf\nContent-Transfer-Encoding: base64\nContent-ID: <c1@x>\n",
                  "JVBERi0xLjQK") +
             part("Content-Type: image/png\nContent-Disposition: inline; filename=\"=?utf-8?B?w7EucG5n?=\"\n"
                  "Content-Transfer-Encoding: base64\n",
                  "iVBORw0KGgo=") +
             part("Content-Type: text/xml; charset=utf-8\nContent-Disposition: attachment; filename=datos.xml\n",
                  "<a>\xc3\xb1</a>") +
             "--b1--\r\n"},
        {"long contents",
         Crlf("From: a@example.com\n" + multi + "\n") +
             part("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n", LongBase64(20000)) +
             part("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
                  LongQuotedPrintable(400)) +
             part("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
                  std::string(9000, 'z') + "\xc3\xb1") +
             part("Content-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n",
                  std::string("\0\x01\xff\r\n", 5) + std::string(5000, '\x80')) +
             "--b1--\r\n"},
        {"uuencode and unknown encodings",
         Crlf("From: a@example.com\n" + multi + "\n") +
             part("Content-Type: application/octet-stream\nContent-Transfer-Encoding: x-uuencode\n",
                  "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n") +
             part("Content-Type: text/plain\nContent-Transfer-Encoding: uuencode\n", "sin begin\r\n#86)C\r\n") +
             part("Content-Type: text/plain\nContent-Transfer-Encoding: x-desconocida\n", "tal cual=41\r\n") +
             part("Content-Type: text/plain\nContent-Transfer-Encoding: BASE64\n", "aG9s\r\nYQ=\r\n=\r\n!!") +
             "--b1--\r\n"},
        {"bad base64 and a cut boundary",
         Crlf("From: roto@example.com\nContent-Type: multipart/mixed; boundary=\"zz\"\n\n--zz\nContent-Type: "
              "application/pdf\nContent-Transfer-Encoding: base64\n\n%%%no base64\n--z")},
        // Words alone or beside words of other charsets and encodings, as GMime
        // reads them: undefined and invalid bytes, an unknown charset, a
        // quoted-printable word ending in "=", a character split across
        // quoted-printable words.
        {"encoded words GMime reads alone",
         Crlf("From: a@example.com\nSubject: =?windows-1252?b?gIE=?= =?utf-8?b?/8Ox?= =?x-desconocido?b?8Q==?= "
              "=?utf-8?q?=C3=B1=?= =?utf-8?q?a=C3?= =?utf-8?q?=B1?=\nX-Otro: =?x-desconocido?b?QUJD8Q==?=\n\n") +
             "x\r\n"},
        // Fields of the message's own header longer than 64 KB, which the
        // decode reads itself, among fields GMime reads: folded with CR LF
        // and LF, blanks and control characters; encoded words, raw 8-bit
        // bytes and UTF-8; first in the message; before a body whose place
        // comes from the offsets (an embedded message, parts). And long
        // fields it leaves to GMime: known, Content-, a blank before the
        // colon, after a line that is no field.
        {"long ascii fields", OnePart("X-Antes: 1\nX-Largo:  \t" + longAscii + " \t\nMIME-Version: 1.0\nX-Otro: " +
                                          longAscii + "\nX-Despues: 2\nContent-Type: text/plain\n",
                                      "cuerpo\r\n")},
        {"long field with encoded words and 8-bit bytes",
         OnePart("X-Largo: =?utf-8?q?se=C3=B1or?= \xf1o \xc3\xb1 =?iso-8859-1?b?8Q==?=\r\n\t" + longAscii +
                     " =?x-desconocido?q?=F1?=\nX-Raro: \xe9t\xe9 " + longAscii + "\n",
                 "x\r\n")},
        {"long field first, LF line ends", "X-Largo: " + longAscii + "\nFrom: a@example.com\nSubject: lf\n\nx\n"},
        {"long field before an embedded message",
         Crlf("From: a@example.com\nX-Largo: " + longAscii + "\nContent-Type: message/rfc822\n\n"
              "From: b@example.com\nSubject: dentro\n\ntexto\n")},
        {"long field before parts", Crlf("From: a@example.com\nX-Largo: " + longAscii + "\n" + multi + "\n") +
                                        part("Content-Type: text/plain\n", "uno") +
                                        part("Content-Type: message/rfc822\n", Crlf("Subject: d\n\nt\n")) +
                                        "--b1--\r\n"},
        {"long fields GMime reads",
         OnePart("Subject: " + longAscii + "\nContent-Largo: " + longAscii + "\nX-Blanco : " + longAscii + "\n",
                 "x\r\n")},
        {"long field after a line that is no field",
         Crlf("From: a@example.com\nnada de campo\nX-Largo: " + longAscii + "\n\nx\n")},
        {"headers only", Crlf("From: a@example.com\nSubject: nada\n")},
        {"empty message", ""},
        {"not a message", "\x01\x02\xff garbage without headers\r\n"},
    };
    return c;
}

// TZ for the next conversion; nullptr unsets it.
void SetZone(const char* tz) {
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    // Makes the C library read TZ again; changing the environment alone need not affect
    // conversions that follow.
    tzset();
}

// Puts TZ back when the test ends, also when an ASSERT leaves it early, so that later tests in the
// process do not run in a foreign zone.
class TZoneGuard {
public:
    // The value is copied because the storage getenv points to may be changed by the setenv calls
    // of the test.
    TZoneGuard() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    ~TZoneGuard() { SetZone(saved_ ? saved_->c_str() : nullptr); }

private:
    // Without a value when TZ was not set, which has to be restored by unsetting it and not by
    // setting an empty one.
    std::optional<std::string> saved_;
};

// In the POSIX form the sign is that of the west: "IST-5:30" is five and a half hours ahead of
// UTC, "EST5EDT" five behind, with summer time from the second Sunday of March to the first of
// November. "Europe/Madrid" takes its rules from the zone database, and nullptr leaves the
// system's own zone.
const char* const kZones[] = {nullptr, "UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0", "Europe/Madrid"};

// One object serves all zones and cases, so a zone remembered from the previous round would show
// as a wrong date. "date in summer", 23:59:59 GMT on 15 July, even changes day: it is 01:59:59 on
// the 16th in Madrid.
TEST(MimeDecode, TableCasesDecodeAsThePlainDecode) {
    TZoneGuard guard;
    TMimeMess mime;
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone ? zone : "TZ unset");
        SetZone(zone);
        for (const auto& c : Cases()) ExpectSameDecode(mime, c.Bytes, c.Name);
    }
}

// The same comparison over messages from the generator, in the zone the process has. The object is
// carried over from the first set to the second.
TEST(MimeDecode, GeneratedMessagesDecodeAsThePlainDecode) {
    testsupport::TempDir dir("mimedecode");
    auto manifest = mailboxtest::Generate(dir.Path(), 60);
    testsupport::TempDir edge("mimedecodeedge");
    auto edges = mailboxtest::Generate(edge.Path(), 0, true);
    TMimeMess mime;
    for (const auto& m : manifest) {
        std::string name = m["file"];
        ExpectSameDecode(mime, mailboxtest::ReadBytes(dir.File(name)), name);
    }
    // These names belong to the second directory and must be read from there.
    for (const auto& m : edges) {
        std::string name = m["file"];
        ExpectSameDecode(mime, mailboxtest::ReadBytes(edge.File(name)), name);
    }
}

// A header field too long for GMime's parser to read it: the embedded
// messages after it are still their bytes as received, and its base64 words
// are joined as in a short field.
TEST(MimeDecode, LongHeaderFieldLeavesTheRestInPlace) {
    // 71680 bytes in one word, with no blank where the field could be folded.
    const std::string pad(70 * 1024, 'h');
    // Serves both as input and as the expected content, so it must already have its CR LF line
    // ends; it is joined to the rest outside Crlf, which would double the CR.
    const std::string inner = Crlf("From: b@example.com\nSubject: dentro\n\ntexto\n");
    TMimeMess mime;
    mime.Lines = Crlf("From: a@example.com\nX-Largo: " + pad + "\nContent-Type: message/rfc822\n\n") + inner;
    mime.DecodeMessage();
    // The only custom header: From and Content-Type have fields of their own. Comparing the full
    // value shows that the field is neither cut nor split.
    EXPECT_EQ(mime.CustomHeaders, std::vector<std::string>{"X-Largo: " + pad});
    EXPECT_EQ(mime.MessagePart.PrimaryCode, MP_MESSAGE);
    // Exact bytes to the last line break. A place in the text counted wrongly after the long field
    // would shift or shorten this content.
    EXPECT_EQ(mime.MessagePart.Content, inner);

    mime.Clear();
    mime.Lines = Crlf("From: a@example.com\nX-Largo: " + pad +
                      "\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\nContent-Type: message/rfc822\n\n") +
                 inner + Crlf("--b1--\n");
    mime.DecodeMessage();
    // ASSERT, as the next check reads the first element.
    ASSERT_EQ(mime.MessagePart.SubParts.size(), 1u);
    // The line break before a delimiter is the delimiter's.
    EXPECT_EQ(mime.MessagePart.SubParts[0]->Content, inner.substr(0, inner.size() - 2));

    mime.Clear();
    // "w7E=" is the two bytes of "ñ" and "QUJD" is "ABC". The blank between the two encoded words
    // is dropped, the one before the plain text stays, so the value begins "ñABC h".
    mime.Lines = Crlf("From: a@example.com\nX-Largo: =?utf-8?b?w7E=?= =?utf-8?b?QUJD?= " + pad + "\n\nx\n");
    mime.DecodeMessage();
    // "ABC " stands in a literal of its own because A, B and C are hex digits and would become
    // part of the escape \xb1.
    EXPECT_EQ(mime.CustomHeaders, std::vector<std::string>{"X-Largo: \xc3\xb1" + std::string("ABC ") + pad});
}

// The local time follows TZ as it changes within the process.
TEST(MimeDecode, DateFollowsTheTimeZoneInForce) {
    TZoneGuard guard;
    TMimeMess mime;
    // Sets the zone first, then decodes the same message again. HasDate is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto decode = [&](const char* zone) {
        SetZone(zone);
        mime.Clear();
        mime.Lines = Crlf("From: a@example.com\nDate: Tue, 5 Mar 2024 10:00:00 +0000\n\nx\n");
        mime.DecodeMessage();
        EXPECT_TRUE(mime.HasDate);
        // In this format "nn" stands for minutes; "mm" is the month.
        return FormatDateTime("yyyy-mm-dd hh:nn:ss", mime.Date);
    };
    EXPECT_EQ(decode("UTC0"), "2024-03-05 10:00:00");
    EXPECT_EQ(decode("IST-5:30"), "2024-03-05 15:30:00");
    // On 5 March summer time has not begun, as the second Sunday of March 2024 is the 10th, so the
    // offset is five hours.
    EXPECT_EQ(decode("EST5EDT,M3.2.0,M11.1.0"), "2024-03-05 05:00:00");
    // Back to the first zone: a decoder that kept the last offset would answer 05:00 here.
    EXPECT_EQ(decode("UTC0"), "2024-03-05 10:00:00");
}

// Raw header bytes: valid UTF-8 as it stands, anything else as windows-1252;
// long ASCII runs around the bytes that decide.
TEST(MimeDecode, RawToUtf8KeepsUtf8AndReadsTheRestAsWindows1252) {
    // 37 is no multiple of 4, 8 or 16, so the deciding byte falls inside a machine word and the
    // run after it starts out of step with one. The runs are joined as separate strings because
    // their "a" would otherwise be read as part of the hex escape.
    const std::string run(37, 'a');
    // Expected values worked out by hand. A three-byte sequence cut after E2 82 is not UTF-8 and
    // reads as "â‚"; F0 9F 98 80 is a valid four-byte character and stays. ED A0 80 would be a
    // surrogate, which UTF-8 does not allow, so it reads as "í", a no-break space and "€".
    struct {
        std::string In, Out;
    } cases[] = {
        {"", ""},
        {run, run},
        {run + "\xc3\xb1" + run, run + "\xc3\xb1" + run},
        {run + "\xf1" + run, run + "\xc3\xb1" + run},
        {run + "\x80", run + "\xe2\x82\xac"},
        {"\xe2\x82" + run, "\xc3\xa2\xe2\x80\x9a" + run},
        {run + "\xf0\x9f\x98\x80", run + "\xf0\x9f\x98\x80"},
        {run + "\xed\xa0\x80", run + "\xc3\xad\xc2\xa0\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RawToUtf8(c.In), c.Out) << c.In;
        // The reference is held to the same table. Otherwise both could share a mistake and the
        // comparison tests would still pass.
        EXPECT_EQ(RawToUtf8(c.In), plain::RawToUtf8(c.In)) << c.In;
    }
}

// ---- Against Python's email package ----

struct TPythonCase {
    // For the date cases this is the date text itself, so a failure shows which form was misread.
    const char* Name;
    std::string Bytes;
    // The UTC time where Python's reading departs from RFC 5322 (the form it
    // cannot read, or its own rule for a two-digit year); empty: Python's.
    const char* Date = "";
    // Address headers where Python's reading departs from RFC 2047: it keeps
    // the blank between two encoded words of an unquoted display name, which
    // section 6.2 drops. None: Python's.
    std::vector<std::pair<std::string, std::string>> Names = {};
};

// The date is put in as it is, without quoting, so it may hold comments and 8-bit bytes.
std::string DateMessage(const std::string& date) {
    return Crlf("From: a@example.com\nSubject: fecha\nDate: " + date + "\n\nx\n");
}

std::vector<TPythonCase> PythonCases() {
    const char* const dates[] = {
        // RFC 5322 and its appendix A.
        "Tue, 5 Mar 2024 10:00:00 +0100", "Fri, 21 Nov 1997 09:55:06 -0600", "Tue, 1 Jul 2003 10:52:37 +0200",
        "Thu, 13 Feb 1969 23:32:54 -0330", "Sun, 31 Mar 2024 02:30:00 -0930", "Tue, 5 Mar 2024 23:59:59 +1400",
        "Tue, 5 Mar 2024 10:00:00 -0000", "5 Mar 2024 10:00 +0100",
        // The zone after the time without a blank.
        "01 Jan 2001 00:01+0000", "01 Jan 2001 00:01 +0000", "01 Jan 2001 00:01-0130",
        // Obsolete forms: two-digit years, zone names, comments, blanks,
        // letter case, military and missing zones (as -0000).
        "Mon, 1 Jan 01 00:01:02 EST", "21 Nov 97 09:55:06 GMT", "5 Mar 49 10:00 +0000", "Tue, 5 Mar 2024 10:00:00 UT",
        "5 Mar 2024 10:00:00 PDT", "5 Mar 2024 10:00 CDT", "Tue, 5 Mar 2024 10:00:00 +0100 (CET)",
        "Tue,  5 Mar 2024  10:00:00  +0100", "5 mar 2024 10:00:00 +0100", "5 Mar 2024 10:00 A",
        "Tue, 5 Mar 2024 10:00:00",
        // Not RFC 5322 at all: read as GMime reads it, or not at all.
        "Tue Mar  5 10:00:00 2024", "el martes", "31 Feb 2024 10:00 +0000"};
    std::vector<TPythonCase> c;
    // The pointer is kept as the name after the local array is gone; that works because it points
    // to a literal. With no Date given, the expected time is what Python reads.
    for (const char* d : dates) c.push_back({d, DateMessage(d)});
    // Comments and stray blanks drop out, leaving 5 Mar 2024 10:00:00 +0100, which is 09:00 UTC.
    // The literal is split before "a" because that letter would extend the hex escape.
    c.push_back({"obsolete blanks and comments between the parts",
                 DateMessage("Tue , 05 (d\xc3\xad" "a) Mar (mes) 2024 10 : 00 : 00 +0100"), "2024-03-05 09:00:00"});
    // RFC 5322 puts the years 50 to 99 in the 1900s, while Python takes those up to 68 as 20xx, so
    // the expected time is written out here. Year 49 in the list above needs none: both make it
    // 2049.
    c.push_back({"two-digit year 50", DateMessage("5 Mar 50 10:00 +0000"), "1950-03-05 10:00:00"});

    // A multipart of its own, with a boundary different from those around it and a raw latin1
    // byte. Its digest is taken over the bytes as received, so any rewriting or conversion would
    // change it.
    const std::string inner = Crlf(
        "From: =?utf-8?Q?Mar=C3=ADa?= <m@example.com>\nSubject: dentro\nContent-Type: multipart/alternative; "
        "boundary=\"b2\"\n\n--b2\nContent-Type: text/plain; charset=iso-8859-1\n\nhola \xe1\n--b2\nContent-Type: "
        "text/html\n\n<p>hola</p>\n--b2--\n");
    c.push_back({"MAILER DAEMON with an empty address",
                 Crlf("From: MAILER DAEMON <>\nSubject: Undelivered Mail\nDate: 01 Jan 2001 00:01+0000\n\nx\n")});
    c.push_back({"an empty address alone", Crlf("From: <>\nSubject: x\n\nx\n")});
    // The text after the inner message starts with a line break of its own, which goes to the
    // delimiter. The embedded message therefore keeps the line break it ends with and equals inner
    // exactly.
    c.push_back({"embedded message between parts",
                 Crlf("From: a@example.com\nSubject: Fwd\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                      "Content-Type: text/plain\n\nver abajo\n--b1\nContent-Type: message/rfc822\n"
                      "Content-Disposition: attachment\n\n") +
                     inner + Crlf("\n--b1\nContent-Type: text/plain\n\nfin\n--b1--\n")});
    // Neither "prefacio" nor "epilogo" may end up in a part. The embedded message ends with "hola"
    // and one line break; the second break belongs to the delimiter.
    c.push_back({"embedded message last, with an epilogue",
                 Crlf("From: a@example.com\nContent-Type: multipart/mixed; boundary=\"b1\"\n\nprefacio\n--b1\n"
                      "Content-Type: message/rfc822\n\nFrom: x@example.com\nSubject: corto\n\nhola\n\n--b1--\n"
                      "epilogo\n")});
    // Two levels: the content of the outer embedded message includes the whole of the inner one
    // with its delimiters, and both are checked by digest.
    c.push_back({"embedded message in an embedded message",
                 Crlf("From: a@example.com\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                      "Content-Type: message/rfc822\n\nFrom: x@example.com\nContent-Type: multipart/mixed; "
                      "boundary=\"b3\"\n\n--b3\nContent-Type: message/rfc822\n\n") +
                     inner + Crlf("\n--b3--\n\n--b1--\n")});
    c.push_back({"the whole message an embedded one",
                 Crlf("From: a@example.com\nSubject: envuelto\nContent-Type: message/rfc822\n\n") + inner});
    c.push_back({"no header at all", "Hola mundo\r\nsin cabecera\r\n"});
    // The blank line comes first, so the header is there but empty. This differs from the case
    // before, where the first line is already text.
    c.push_back({"an empty header", "\r\nHola mundo\r\n"});
    c.push_back({"text without subtype",
                 Crlf("From: a@example.com\nContent-Type: text; charset=iso-8859-1\n\nA\xf1o nuevo\n")});
    // A missing subtype must not keep the transfer encoding and charset from being read:
    // "w7FhbmTDug==" still has to become "ñandú".
    c.push_back({"a type without subtype in a part",
                 Crlf("From: a@example.com\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: "
                      "text; charset=utf-8\nContent-Transfer-Encoding: base64\n\nw7FhbmTDug==\n--b1\nContent-Type: "
                      "image\n\nabc\n--b1--\n")});
    // Encoded words as many mailers write a long text: one word a line, each
    // padded, in every header value the import keeps.
    c.push_back(
        {"padded base64 words in a row",
         Crlf("From: =?utf-8?b?TWFyw61hIA==?=\n =?utf-8?b?Sm9zw6k=?= <mj@example.com>\n"
              "To: =?utf-8?b?UGXDsWE=?= =?utf-8?b?IFJ1aXo=?= <pr@example.com>, luis@example.com\n"
              "Cc: \"=?utf-8?b?UGXDsWE=?= =?utf-8?b?IFJ1aXo=?=\" <pr@example.com>\n"
              "Subject: =?utf-8?b?w41uZGljZSBkZSBmYWN0dXJhcyA=?=\n =?utf-8?b?ZGUgbWFyem8gKGHDsW8gMjAyNCk=?=\n"
              " =?utf-8?b?LCBwZW5kaWVudGVzIGRlIHJldmlzacOzbg==?=\n"
              "X-Asunto-Original: =?utf-8?b?QWN0YSBkZSBsYSA=?= =?utf-8?b?c2VzacOzbi5vZHQ=?=\n"
              "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n"
              "Content-Description: =?utf-8?b?QWN0YSBkZSBsYSA=?=\n =?utf-8?b?c2VzacOzbi5vZHQ=?=\n\nver adjuntos\n"
              "--b1\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
              " filename=\"=?utf-8?b?UHJlc3VwdWVzdG8gcmV1bmnDs24=?=\n =?utf-8?b?IGHDsW8gcHLDs3hpbW8ucGRm?=\"\n"
              "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b1\n"
              "Content-Type: application/vnd.oasis.opendocument.text;\n"
              " name=\"=?utf-8?b?QWN0YSBkZSBsYSA=?= =?utf-8?b?c2VzacOzbi5vZHQ=?=\"\n\nodt\n--b1--\n"),
         "",
         {{"From", "María José <mj@example.com>"}, {"To", "Peña Ruiz <pr@example.com>, luis@example.com"}}});
    // Bytes of one charset are joined before they are read as characters.
    c.push_back(
        {"a character split across two words",
         Crlf("From: a@example.com\n"
              "Subject: =?utf-8?b?SG9sYSDwnw==?= =?utf-8?b?mIAgYWRpww==?= =?utf-8?b?s3M=?=\n"
              "Content-Type: text/plain; charset=utf-8\n"
              "Content-Disposition: attachment; filename=\"=?utf-8?b?SW5mb3JtZSBhww==?= =?utf-8?b?sW8udHh0?=\"\n"
              "\nx\n")});
    // An underscore in a q word is a blank, and the blank between two words is not text. The
    // subject is thus "Año nuevo feliz ñ": the blanks come from the underscores, and the last
    // letter is joined from the bytes C3 and B1 of two words.
    c.push_back(
        {"q words with underscores",
         Crlf("From: =?iso-8859-1?q?Jos=E9_N=FA=F1ez?= <j@example.com>\n"
              "Subject: =?iso-8859-1?q?A=F1o_nuevo?=\n =?iso-8859-1?q?_feliz_?= =?utf-8?q?=C3?= =?utf-8?q?=B1?=\n"
              "\nx\n")});
    // Words of different charsets cannot be joined as bytes; each run is converted by itself. The
    // result is "Ñandú € 50 más añoÑandúÑandú". The last two words give the same text although
    // charset and encoding letter are written in different case.
    c.push_back({"mixed charsets",
                 Crlf("From: a@example.com\n"
                      "Subject: =?utf-8?b?w5FhbmTDuiA=?= =?windows-1252?b?gCA1MA==?=\n =?windows-1252?b?IG3hcw==?= "
                      "=?iso-8859-1?q?_a=F1o?= =?ISO-8859-1?B?0WFuZPo=?= =?iso-8859-1?b?0WFuZPo=?=\n\nx\n")});
    // A blank, several blanks, a tab or a fold between two words all drop out, so the value is
    // "ñABCñABC".
    c.push_back(
        {"words separated by folding white space",
         Crlf("From: a@example.com\n"
              "Subject: =?utf-8?b?w7E=?=\n\t=?utf-8?b?QUJD?=   =?utf-8?b?w7E=?=\n \t =?utf-8?b?QUJD?=\n\nx\n")});
    // Here the blanks beside plain text count and stay: "Re: Factura nº 12 ñABC fin". Only the one
    // between the two neighbouring words goes.
    c.push_back({"an encoded word next to plain text",
                 Crlf("From: a@example.com\n"
                      "Subject: Re: =?utf-8?b?RmFjdHVyYSBuwro=?= 12 =?utf-8?b?w7E=?= =?utf-8?b?QUJD?= fin\n\nx\n")});
    // Malformed words read as Python reads them: a word without its padding,
    // bytes after the padding, letters that are not base64, no blank between
    // two words or one inside a word; an unknown encoding and an unclosed
    // word are text.
    c.push_back({"malformed words",
                 Crlf("From: a@example.com\nSubject: =?utf-8?b?w7E?= =?utf-8?b?QUJD?=\n"
                      "X-Sin-Relleno: =?utf-8?b?w7FBQQ?=\nX-Roto-1: =?utf-8?b?w7E=x?= =?utf-8?b?QUJD?=\n"
                      "X-Roto-2: =?utf-8?b?!!!?= =?utf-8?b?QUJD?=\nX-Roto-3: =?utf-8?b?w7E=?==?utf-8?b?QUJD?=\n"
                      "X-Roto-4: =?utf-8?b?w7E=?= =?utf-8?b?QU JD?=\nX-Roto-5: =?utf-8?b?"
                      "?= =?utf-8?b?QUJD?=\n"
                      "X-Roto-6: =?utf-8?z?abc?= =?utf-8?b?QUJD?=\nX-Roto-7: =?utf-8?b?w7E=?= =?utf-8?b?QUJD\n"
                      "X-Roto-8: =?utf-8?b?w7E=?= \"=?utf-8?b?QUJD?=\"\n\nx\n")});
    // The first name is split inside a character, %C3 in one piece and %B3 in the next, so the
    // pieces must be joined before the charset is applied: "Presupuesto reunión.pdf". The second
    // part has no disposition and takes "Año.pdf" from the name parameter of its type.
    c.push_back({"file names in RFC 2231 parameters",
                 Crlf("From: a@example.com\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                      "Content-Type: application/pdf\nContent-Disposition: attachment;\n"
                      " filename*0*=utf-8''Presupuesto%20reuni%C3;\n filename*1*=%B3n.pdf\n\nx\n--b1\n"
                      "Content-Type: application/pdf; name*=iso-8859-1''A%F1o.pdf\n\nx\n--b1--\n")});
    return c;
}

// The parts of a decoded message in depth-first order, as Python walks them.
void Walk(const TMimePart& p, std::vector<const TMimePart*>& out) {
    // A part goes in before its children. The pointers lead into the tree of the message and are
    // good until that message is cleared.
    out.push_back(&p);
    for (const auto& sub : p.SubParts) Walk(*sub, out);
}

TEST(MimeDecode, MessagesAsPythonReadsThem) {
    TZoneGuard guard;
    // The Python reader gives times in UTC, so the local time of the decode has to be UTC as well.
    SetZone("UTC0");
    TMimeMess mime;
    for (const auto& k : PythonCases()) {
        SCOPED_TRACE(k.Name);
        mime.Clear();
        mime.Lines = k.Bytes;
        mime.DecodeMessage();
        // Starts a Python process for each case; its reading supplies the expected values except
        // where the case has its own.
        const mailtest::ReadMessage py = mailtest::ReadMessageBytes(k.Bytes);
        const std::string date = *k.Date ? k.Date : py.Date;
        // Empty means that the message has no Date header, so there is nothing to compare. A date
        // that Python could not read comes as "none" and does get compared: the decode must have
        // found none either.
        if (!date.empty()) {
            EXPECT_EQ(mime.HasDate ? FormatDateTime("yyyy-mm-dd hh:nn:ss", mime.Date) : "none", date);
        }
        // Looks first among the values the case gives for address headers, then takes Python's. A
        // header that neither has is expected to be empty.
        auto expected = [&](const std::string& name) {
            for (const auto& [n, v] : k.Names)
                if (n == name) return v;
            return py.Header(name);
        };
        // The decode keeps one string per address while Python gives the header as one text, so
        // the entries are put together with ", ".
        auto joined = [](const std::vector<std::string>& entries) {
            std::string r;
            for (const std::string& e : entries) r += (r.empty() ? "" : ", ") + e;
            return r;
        };
        EXPECT_EQ(mime.From, expected("From"));
        EXPECT_EQ(joined(mime.ToList), expected("To"));
        EXPECT_EQ(joined(mime.CCList), expected("Cc"));
        EXPECT_EQ(mime.Subject, py.Header("Subject"));
        // Python's headers without those that have their own field, in the order of the message,
        // so that a lost, repeated or moved header is noticed.
        std::vector<std::string> custom;
        for (const auto& [n, v] : py.Headers)
            if (!plain::IsFieldHeader(n)) custom.push_back(n + ": " + v);
        EXPECT_EQ(mime.CustomHeaders, custom);
        std::vector<const TMimePart*> parts;
        Walk(mime.MessagePart, parts);
        // ASSERT, because the lists are compared by position: with one part too many or too few
        // the rest would be matched against the wrong parts.
        ASSERT_EQ(parts.size(), py.Parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            const TMimePart& p = *parts[i];
            const mailtest::ReadPart& q = py.Parts[i];
            SCOPED_TRACE(q.Path);
            EXPECT_EQ(LowerCase(p.Primary + "/" + p.Secondary), q.Type);
            EXPECT_EQ(LowerCase(p.Charset), q.Charset);
            EXPECT_EQ(p.FileName, q.FileName);
            // The reader gives no description for a multipart.
            if (p.PrimaryCode != MP_MULTIPART) { EXPECT_EQ(p.Description, q.Description); }
            if (p.PrimaryCode == MP_MESSAGE) {
                // For an embedded message the digest covers the raw bytes as received, listed
                // apart under its path. If the reader has no entry for the path, at() throws and
                // the case fails.
                EXPECT_EQ(mailtest::Sha256Hex(p.Content), py.Embedded.at(q.Path)) << p.Content;
            } else if (p.PrimaryCode != MP_MULTIPART) {
                // Digest of the content after the transfer encoding is undone but before any
                // charset conversion. Multiparts have no content of their own to compare.
                EXPECT_EQ(mailtest::Sha256Hex(p.Content), q.Sha256) << p.Content;
            }
        }
    }
}

}  // namespace
