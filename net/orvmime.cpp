/*
 * Builds a GMime object tree part by part and turns it into the bytes of an email. The Add calls
 * hang parts below the message or below a multipart and return an index into the shared node list,
 * so a container has to be added before its children. Text goes into the tree itself, while binary
 * content stays outside as a view and is represented by a one-line placeholder. Write lets GMime
 * serialise the tree, checks the placeholders, then produces the output in one pass that sets CR
 * LF line ends and encodes the binaries straight into it. The address parser serves both the
 * message's headers and callers that only want to check a mailbox.
 */
#include "net/orvmime.h"

#include <gmime/gmime.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "foundation/sysutils.h"
#include "net/orvbase64.h"

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};
// Holds exactly one GObject reference. GMime setters that keep an object take a reference of their
// own, so a local GPtr may drop its one as soon as the call returns.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* p) const noexcept { g_mime_format_options_free(p); }
};
struct DateTimeUnref {
    void operator()(GDateTime* p) const noexcept { g_date_time_unref(p); }
};
struct TimeZoneUnref {
    void operator()(GTimeZone* p) const noexcept { g_time_zone_unref(p); }
};

// The local zone as GLib reads it, made again only when TZ changes: GLib's
// own looks the zone file up anew for every date.
GTimeZone* LocalZone() {
    thread_local std::unique_ptr<GTimeZone, TimeZoneUnref> zone;
    thread_local std::optional<std::string> zoneTz;
    const char* tz = g_getenv("TZ");
    // An unset TZ is kept as nullopt, so it differs from a TZ set to an empty text. The pointer
    // returned belongs to this thread's cache: callers must not unref it, and it lasts until a
    // later call finds TZ changed.
    if (!zone || zoneTz != (tz ? std::optional<std::string>(tz) : std::nullopt)) {
        zone.reset(g_time_zone_new_local());
        zoneTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    return zone.get();
}

// Called from the TMimeMessage constructor and from ParseOne, because a mailbox may be parsed
// before any message exists. call_once makes concurrent first calls wait until the library is
// ready.
void EnsureGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

constexpr const char* kCharset = "utf-8";

// GMime keeps text with LF line ends and writes CR LF on output; a CR that
// stands alone stays a CR.
std::string ToLf(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    // "a\r\nb\rc" becomes "a\nb\rc": a CR is dropped only when an LF follows it directly.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        r += s[i];
    }
    return r;
}

GMimeContentEncoding GEncoding(TMimeEncoding e) {
    switch (e) {
        case TMimeEncoding::e7Bit:
            return GMIME_CONTENT_ENCODING_7BIT;
        case TMimeEncoding::eQuotedPrintable:
            return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
        case TMimeEncoding::eBase64:
            return GMIME_CONTENT_ENCODING_BASE64;
    }
    return GMIME_CONTENT_ENCODING_DEFAULT;
}

// The encoding tells GMime in what form data already is, not what to apply on output. The memory
// stream copies the buffer, so a temporary may be passed.
void SetContent(GMimePart* part, std::string_view data, GMimeContentEncoding encoding) {
    GPtr<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(mem.get(), encoding));
    g_mime_part_set_content(part, wrapper.get());
}

// Random text of base64 characters, four for every three bytes, from the
// CSPRNG: drawn a block at a time, as one draw costs about what a block does.
std::string RandomText(size_t bytes) {
    thread_local std::array<unsigned char, 1536> block;
    thread_local size_t used = block.size();
    // used starts at the block's size, so a thread's first call draws. What is left of a block too
    // short for the request is dropped: with used at 1530, a request for 18 would reach 1548, past
    // 1536, and a new block is drawn. One request must not exceed the block.
    if (used + bytes > block.size()) {
        if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1)
            throw Exception("No se puede componer el mensaje de email.");
        used = 0;
    }
    // Rounding down to a multiple of three keeps base64 padding out of the text: 18 bytes give 24
    // characters, 15 give 20.
    std::string text = Base64Encode({reinterpret_cast<const char*>(&block[used]), bytes / 3 * 3});
    used += bytes;
    return text;
}

// UTF-8 for the RFC 2231 form of a parameter that needs encoding.
void ParamCharsetUtf8(GMimeParamList* list, const char* name) {
    if (!list) return;
    if (GMimeParam* p = g_mime_param_list_get_parameter(list, name)) g_mime_param_set_charset(p, kCharset);
}

bool HasControl(const std::string& s) {
    // Read as unsigned, so the bytes of UTF-8 letters (128 and up) are not taken for control
    // characters. Tab, CR and LF are.
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

GMimeAddressType GAddressType(TMimeAddressKind k) {
    switch (k) {
        case TMimeAddressKind::From:
            return GMIME_ADDRESS_TYPE_FROM;
        case TMimeAddressKind::ReplyTo:
            return GMIME_ADDRESS_TYPE_REPLY_TO;
        case TMimeAddressKind::To:
            return GMIME_ADDRESS_TYPE_TO;
        case TMimeAddressKind::Cc:
            return GMIME_ADDRESS_TYPE_CC;
    }
    return GMIME_ADDRESS_TYPE_TO;
}

// The one mailbox of a text, or null.
GPtr<InternetAddressList> ParseOne(const std::string& text, std::string* addrSpec) {
    EnsureGMime();
    if (text.empty() || HasControl(text)) return nullptr;
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) return nullptr;
    InternetAddress* ia = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) return nullptr;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    if (!addr || !*addr) return nullptr;
    // GMime's parser is lenient, so an address that still holds a space, a bracket or a separator
    // is taken for a badly written text rather than one mailbox.
    for (const char* p = addr; *p; ++p)
        if (*p == ' ' || *p == '<' || *p == '>' || *p == ',' || *p == ';') return nullptr;
    if (addrSpec) *addrSpec = addr;
    return list;
}

}  // namespace

struct TMimeMessage::Impl {
    GPtr<GMimeMessage> message;
    // A handle is an index here. Nodes are only appended, so handles stay valid for the message's
    // life, even that of a body replaced later.
    std::vector<GPtr<GMimeObject>> nodes;
    // The content of binary part i travels to GMime as the line marker + i,
    // already "encoded", which GMime copies as it is; Write puts the base64
    // of binaries[i] in its place. Random, so no text of a message holds it.
    std::string marker;
    // Views without ownership: the position of each is the number in its marker line, so entries
    // must not be removed or reordered.
    std::vector<std::string_view> binaries;
    // A deque, because appending does not move the strings already in it. In a vector, growth
    // would move them, and views into short strings, whose bytes lie inside the string object,
    // would dangle.
    std::deque<std::string> kept;

    GMimeObject* Node(int h) {
        if (h < 0 || static_cast<size_t>(h) >= nodes.size())
            throw Exception("TMimeMessage: parte inexistente (" + std::to_string(h) + ")");
        return nodes[static_cast<size_t>(h)].get();
    }

    int Attach(int parent, GMimeObject* obj) {
        // Takes over the caller's reference first, so the object is released if the parent turns
        // out to be invalid. The tree takes its own reference and this one goes to nodes.
        GPtr<GMimeObject> owned(obj);
        if (parent == kMessage) {
            // A second part below kMessage replaces the body. The old one stays in nodes but is no
            // longer written, so the marker of a binary below it does not show up in Write, which
            // accepts that.
            g_mime_message_set_mime_part(message.get(), obj);
        } else {
            GMimeObject* p = Node(parent);
            if (!GMIME_IS_MULTIPART(p))
                throw Exception("TMimeMessage: la parte " + std::to_string(parent) + " no es multipart");
            g_mime_multipart_add(GMIME_MULTIPART(p), obj);
        }
        nodes.push_back(std::move(owned));
        return static_cast<int>(nodes.size() - 1);
    }
};

TMimeMessage::TMimeMessage() : impl_(std::make_unique<Impl>()) {
    // Has to come before the first GMime object is made.
    EnsureGMime();
    impl_->message.reset(g_mime_message_new(TRUE));
    // 11 characters, 24 random ones and a dash: 36 in all, followed in each placeholder by the
    // binary's number.
    impl_->marker = "orvel-part-" + RandomText(18) + "-";
}

TMimeMessage::~TMimeMessage() = default;

int TMimeMessage::AddMultipart(int parent, const std::string& subtype) {
    // What g_mime_multipart_new_with_subtype does, with a boundary of GMime's
    // form ("=-" and 20 base64 characters of random bytes) from the CSPRNG
    // instead of /dev/urandom opened and read for every multipart.
    GPtr<GMimeMultipart> multipart(static_cast<GMimeMultipart*>(g_object_new(GMIME_TYPE_MULTIPART, nullptr)));
    GPtr<GMimeContentType> type(g_mime_content_type_new("multipart", subtype.c_str()));
    g_mime_object_set_content_type(GMIME_OBJECT(multipart.get()), type.get());
    // The boundary is a parameter of the content type, so it is set after the type; the other way
    // round the new type would replace it.
    g_mime_multipart_set_boundary(multipart.get(), ("=-" + RandomText(15)).c_str());
    // release hands the only reference to Attach, which then owns it.
    return impl_->Attach(parent, GMIME_OBJECT(multipart.release()));
}

int TMimeMessage::AddTextPart(int parent, const std::string& subtype, const std::string& text, TMimeEncoding encoding) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype.c_str());
    GMimeObject* obj = GMIME_OBJECT(part);
    // Attached before it is filled: nodes keeps the part alive from here on, so the raw pointer
    // stays good, and a wrong parent throws before any content is copied.
    const int h = impl_->Attach(parent, obj);
    g_mime_object_set_content_type_parameter(obj, "charset", kCharset);
    SetContent(GMIME_PART(part), ToLf(text), GMIME_CONTENT_ENCODING_DEFAULT);
    // The content above was declared as not encoded; this is the encoding GMime applies when it
    // writes the part.
    g_mime_part_set_content_encoding(GMIME_PART(part), GEncoding(encoding));
    g_mime_object_set_disposition(obj, GMIME_DISPOSITION_INLINE);
    return h;
}

int TMimeMessage::AddBinaryPart(int parent, const std::string& contentType, std::string_view data,
                                const std::string& disposition, const std::string& fileName,
                                const std::string& contentId) {
    GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, contentType.c_str()));
    // Only type and subtype are taken over, so "text/csv; charset=x" gives a plain text/csv part.
    // A type that yields nothing falls back to application/octet-stream.
    GMimePart* part = type ? g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                                       g_mime_content_type_get_media_subtype(type.get()))
                           : g_mime_part_new_with_type("application", "octet-stream");
    GMimeObject* obj = GMIME_OBJECT(part);
    const int h = impl_->Attach(parent, obj);
    // The number is the list's size before the push below, so the first binary is 0. The line feed
    // ends the number for Write. Content and part must both be declared base64, or GMime would
    // encode the marker and Write would not find it.
    SetContent(part, impl_->marker + std::to_string(impl_->binaries.size()) + "\n", GMIME_CONTENT_ENCODING_BASE64);
    impl_->binaries.push_back(data);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(obj, disposition.c_str());
    if (!fileName.empty()) {
        // Sets the name in two places, filename of the disposition and name of the content type,
        // hence the two charset calls.
        g_mime_part_set_filename(part, fileName.c_str());
        ParamCharsetUtf8(g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(obj)),
                         "filename");
        ParamCharsetUtf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(obj)), "name");
    }
    if (!contentId.empty()) g_mime_part_set_content_id(part, contentId.c_str());
    return h;
}

// The view points into the stored string, not into the argument, and can be passed to
// AddBinaryPart.
std::string_view TMimeMessage::Keep(std::string data) { return impl_->kept.emplace_back(std::move(data)); }

void TMimeMessage::AddAddress(TMimeAddressKind kind, const std::string& mailbox) {
    GPtr<InternetAddressList> parsed = ParseOne(mailbox, nullptr);
    if (!parsed) throw EConvertError("Dirección de email no válida: " + mailbox);
    InternetAddress* ia = internet_address_list_get_address(parsed.get(), 0);
    internet_address_set_charset(ia, kCharset);
    // The list takes its own reference, so the address outlives parsed.
    internet_address_list_add(g_mime_message_get_addresses(impl_->message.get(), GAddressType(kind)), ia);
}

void TMimeMessage::SetSubject(const std::string& subject) {
    g_mime_message_set_subject(impl_->message.get(), subject.c_str(), kCharset);
}

void TMimeMessage::SetMessageId(const std::string& id) {
    g_mime_message_set_message_id(impl_->message.get(), id.c_str());
}

void TMimeMessage::SetDate(TDateTime localTime) {
    int y, m, d, h, n, s, z;
    DecodeDateTime(localTime, y, m, d, h, n, s, z);
    // Milliseconds go in as a fraction: 30 s and 250 ms become 30.25. GLib returns null for a date
    // it cannot represent, and the message's date is then left as it was.
    std::unique_ptr<GDateTime, DateTimeUnref> dt(g_date_time_new(LocalZone(), y, m, d, h, n, s + z / 1000.0));
    if (dt) g_mime_message_set_date(impl_->message.get(), dt.get());
}

void TMimeMessage::AddHeader(const std::string& name, const std::string& value) {
    // Appends without replacing: two calls with the same name leave two header lines.
    g_mime_object_append_header(GMIME_OBJECT(impl_->message.get()), name.c_str(), value.c_str(), kCharset);
}

void TMimeMessage::Write(std::string& out) const {
    std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> options(g_mime_format_options_new());
    // GMime writes LF line ends; every LF of its output ends a line (a CR in
    // text is quoted-printable), so one pass below makes them CR LF, faster
    // than GMime's per-byte filter.
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_UNIX);
    g_mime_format_options_set_param_encoding_method(options.get(), GMIME_PARAM_ENCODING_METHOD_RFC2231);
    // One output buffer per thread, kept between messages: a fresh buffer of
    // this size costs more in page faults than the writing itself.
    struct ByteArrayUnref {
        void operator()(GByteArray* a) const noexcept { g_byte_array_unref(a); }
    };
    thread_local std::unique_ptr<GByteArray, ByteArrayUnref> buffer(g_byte_array_new());
    // Sets the length to zero but keeps the storage for reuse.
    g_byte_array_set_size(buffer.get(), 0);
    GPtr<GMimeStream> mem(g_mime_stream_mem_new_with_byte_array(buffer.get()));
    // Without this the stream would free the array when it is released, while the thread still
    // holds it.
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(mem.get()), FALSE);
    if (g_mime_object_write_to_stream(GMIME_OBJECT(impl_->message.get()), options.get(), mem.get()) < 0)
        throw Exception("No se puede componer el mensaje de email.");
    GByteArray* bytes = buffer.get();
    // Looks straight into the thread's buffer, so the buffer must not change until the last piece
    // of the frame is copied. It holds marker lines instead of binaries, so a large attachment
    // does not make it grow.
    const std::string_view frame(reinterpret_cast<const char*>(bytes->data), bytes->len);
    // Each marker line once, in the frame's order, with the binary it stands for.
    struct Slot {
        size_t at, length, binary;
    };
    // Follows the written order, which can differ from the order of the AddBinaryPart calls, since
    // a later part may hang below an earlier multipart.
    std::vector<Slot> slots;
    // One CR is counted for every LF. A line that already ends in CR needs none, so this may run
    // slightly high, which is harmless as it only sizes the reservation.
    size_t size = frame.size() + static_cast<size_t>(std::count(frame.begin(), frame.end(), '\n'));
    std::vector<bool> seen(impl_->binaries.size());
    for (size_t at = frame.find(impl_->marker); at != std::string_view::npos; at = frame.find(impl_->marker, at + 1)) {
        const size_t digits = at + impl_->marker.size(), lf = frame.find('\n', digits);
        // seen.size() stands for "no valid number", as real ones are smaller. It remains when no
        // LF follows, when the digits do not parse, or when something stands between them and the
        // LF.
        size_t binary = seen.size();
        if (lf != std::string_view::npos) {
            const auto [end, error] = std::from_chars(frame.data() + digits, frame.data() + lf, binary);
            if (error != std::errc() || end != frame.data() + lf) binary = seen.size();
        }
        // A marker must start its line, carry a known number and occur once; otherwise composing
        // fails rather than giving a damaged message. Past this test lf is a real position, which
        // the sums below rely on.
        if ((at > 0 && frame[at - 1] != '\n') || binary >= seen.size() || seen[binary])
            throw Exception("No se puede componer el mensaje de email.");
        seen[binary] = true;
        slots.push_back({at, lf + 1 - at, binary});
        // The marker line and the CR its LF would get give way to the base64.
        size = size - (lf + 1 - at + 1) + Base64LinesSize(impl_->binaries[binary].size());
    }
    // The checks above throw before this point, so on those failures out keeps its former content.
    out.clear();
    out.reserve(size);
    auto appendLines = [&out](std::string_view text) {
        while (!text.empty()) {
            const size_t lf = text.find('\n');
            if (lf == std::string_view::npos) {
                out.append(text);
                break;
            }
            out.append(text.substr(0, lf));
            // Looks at out rather than at text, so an existing CR LF does not get a second CR, and
            // an LF that begins a piece is judged by what was written before it.
            if (out.empty() || out.back() != '\r') out += '\r';
            out += '\n';
            text.remove_prefix(lf + 1);
        }
    };
    size_t from = 0;
    for (const Slot& slot : slots) {
        appendLines(frame.substr(from, slot.at - from));
        const std::string_view data = impl_->binaries[slot.binary];
        const size_t start = out.size();
        out.resize(start + Base64LinesSize(data.size()));
        // Encodes in place. The address is taken after resize, which may move the storage, and
        // Base64Lines has to fill exactly the size that Base64LinesSize announced.
        Base64Lines(data, out.data() + start);
        // Continues after the marker line and its LF, so nothing of the placeholder reaches the
        // output.
        from = slot.at + slot.length;
    }
    // What follows the last binary, or the whole frame when there is none.
    appendLines(frame.substr(from));
    // A buffer grown by a large message is not kept.
    if (bytes->len > 4 * 1024 * 1024) buffer.reset(g_byte_array_new());
}

bool ParseMailbox(const std::string& text, std::string& addrSpec) {
    std::string addr;
    // On false addrSpec keeps the value it had.
    if (!ParseOne(text, &addr)) return false;
    addrSpec = addr;
    return true;
}

std::string MimeTypeOfFileName(const std::string& fileName) {
    // Keys need the dot and lower case, because the extension is lowered before it is compared.
    static const std::pair<const char*, const char*> kTypes[] = {
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".xml", "application/xml"},
        {".slk", "application/vnd.ms-excel"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".zip", "application/zip"},
    };
    const size_t dot = fileName.find_last_of('.');
    // A separator after the last dot means the dot belongs to a directory: "dir.d/readme" has no
    // extension, while "Foto.JPG" gives ".jpg" and so image/jpeg.
    if (dot != std::string::npos && fileName.find_first_of("/\\", dot) == std::string::npos) {
        const std::string ext = LowerCase(fileName.substr(dot));
        for (const auto& [e, t] : kTypes)
            if (ext == e) return t;
    }
    return "application/octet-stream";
}
