#include "net/orvmimemodel.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "foundation/codepage.h"
#include "foundation/sysutils.h"

namespace {

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GObjectDeleter {
    void operator()(void* p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <class T>
using TGPtr = std::unique_ptr<T, GObjectDeleter>;

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// A GMime text as UTF-8 in one copy.
std::string Utf8Str(const char* s) {
    if (!s) return std::string();
    std::string_view v(s);
    return IsValidUtf8(v) ? std::string(v) : CodePageToUtf8(v, 1252);
}

// Read-only once made, so every thread's parser shares them.
GMimeParserOptions* ParserOptions() {
    static GMimeParserOptions* const options = [] {
        GMimeParserOptions* o = g_mime_parser_options_new();
        const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, fallback);
        return o;
    }();
    return options;
}

// This thread's converters to UTF-8 by charset name (failed opens too): glibc
// loads a converter's module anew whenever the last one open closes, which cost
// more than converting a part.
class TUtf8Converters {
public:
    ~TUtf8Converters() { CloseAll(); }
    GIConv Get(const std::string& charset) {
        auto it = map_.find(charset);
        if (it != map_.end()) return it->second;
        // Charset names come from the mail: a bound on what they can pile up.
        if (map_.size() >= 64) CloseAll();
        return map_.emplace(charset, g_iconv_open("UTF-8", charset.c_str())).first->second;
    }

private:
    void CloseAll() {
        for (auto& [name, cd] : map_)
            if (cd != reinterpret_cast<GIConv>(-1)) g_iconv_close(cd);
        map_.clear();
    }
    std::unordered_map<std::string, GIConv> map_;
};

// This thread's local time zone as GLib reads it, made again only when TZ
// changes (GLib's own reads the zone file anew for every date).
class TLocalZone {
public:
    ~TLocalZone() {
        if (zone_) g_time_zone_unref(zone_);
    }
    GTimeZone* Get() {
        const char* tz = g_getenv("TZ");
        std::optional<std::string> now = tz ? std::optional<std::string>(tz) : std::nullopt;
        if (!zone_ || now != tz_) {
            if (zone_) g_time_zone_unref(zone_);
            zone_ = g_time_zone_new_local();
            tz_ = std::move(now);
        }
        return zone_;
    }

private:
    GTimeZone* zone_ = nullptr;
    std::optional<std::string> tz_;
};

// An owned GMime text as UTF-8, freed.
std::string OwnedUtf8(char* s) {
    std::string r = Utf8Str(s);
    g_free(s);
    return r;
}

std::string StreamBytes(GMimeStream* s) {
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

// A part's decoded content. GMime's own writer sets up a filter stream, a
// decoding filter and an output stream for every part; base64,
// quoted-printable and unencoded contents are read and decoded here in place,
// step for step as that filter does. Anything else goes through GMime.
std::string DecodedContent(GMimeDataWrapper* w) {
    GMimeStream* source = g_mime_data_wrapper_get_stream(w);
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(w);
    const bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (!source || !(decode || encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
                     encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY)) {
        TGPtr<GMimeStream> mem(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(w, mem.get());
        return StreamBytes(mem.get());
    }
    GMimeEncoding state;
    if (decode) g_mime_encoding_init_decode(&state, encoding);
    std::string out;
    // Sized once: the decoded bytes are no more than the encoded ones.
    const gint64 length = g_mime_stream_length(source);
    if (length > 0) out.reserve(static_cast<size_t>(length) + 16);
    char buf[4096];
    g_mime_stream_reset(source);
    while (!g_mime_stream_eos(source)) {
        const ssize_t n = g_mime_stream_read(source, buf, sizeof buf);
        if (n <= 0) break;
        if (!decode) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        const size_t at = out.size();
        out.resize(at + g_mime_encoding_outlen(&state, static_cast<size_t>(n)));
        out.resize(at + g_mime_encoding_step(&state, buf, static_cast<size_t>(n), out.data() + at));
    }
    if (decode) {
        const size_t at = out.size();
        out.resize(at + g_mime_encoding_outlen(&state, 0));
        out.resize(at + g_mime_encoding_flush(&state, nullptr, 0, out.data() + at));
    }
    g_mime_stream_reset(source);
    return out;
}

bool IsAscii(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    return true;
}

// GMime writes every address with its domain in IDNA form, asking libidn2 once
// per address, which cost more than the rest of a short message's decode; an
// address in ASCII is its own IDNA form, so it is handed over beforehand.
void GiveAsciiIdnForms(InternetAddressList* l) {
    const int n = internet_address_list_length(l);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(l, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            GiveAsciiIdnForms(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            InternetAddressMailbox* m = INTERNET_ADDRESS_MAILBOX(a);
            if (!m->idn_addr && m->addr && IsAscii(m->addr)) m->idn_addr = g_strdup(m->addr);
        }
    }
}

std::string Addresses(InternetAddressList* l) {
    if (!l || internet_address_list_length(l) == 0) return "";
    GiveAsciiIdnForms(l);
    return OwnedUtf8(internet_address_list_to_string(l, nullptr, FALSE));
}

std::vector<std::string> AddressEntries(InternetAddressList* l) {
    std::vector<std::string> r;
    if (!l) return r;
    GiveAsciiIdnForms(l);
    const int n = internet_address_list_length(l);
    r.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        r.push_back(OwnedUtf8(internet_address_to_string(internet_address_list_get_address(l, i), nullptr, FALSE)));
    return r;
}

// RFC 2047 encoded words. GMime decodes a run of adjacent base64 words of one
// charset as one base64 text, so a word that does not end on a whole group
// (any padded one; many mailers write a long text one padded word a line)
// puts the words after it out of step, and what follows is lost:
// "=?utf-8?b?w7E=?= =?utf-8?b?QUJD?=" came out "ñ". Such a run is written
// again as one word holding the bytes of its words, each word decoded on its
// own as GMime decodes a word alone; so is a word without its padding, whose
// last bytes GMime drops. The rest (quoted-printable words, other charsets,
// malformed words, the conversion) GMime reads as before.
struct TEncodedWord {
    std::string_view Charset;  // as written, with any RFC 2231 language
    char Encoding = 0;         // 'B' or 'Q'
    std::string_view Text;
    size_t End = 0;  // just past its "?="
};

bool IsCharsetChar(char c) { return c > ' ' && c < 127 && !std::strchr("()<>@,;:\"/[]?.=", c); }

// Blanks inside the text GMime reads as part of the word (so do other readers).
bool IsWordTextChar(char c) { return (c > ' ' && c < 127 && c != '?') || c == ' ' || c == '\t'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoded word that begins at s[at]; false when none does.
bool EncodedWordAt(std::string_view s, size_t at, TEncodedWord& w) {
    if (s.compare(at, 2, "=?") != 0) return false;
    size_t i = at + 2;
    while (i < s.size() && IsCharsetChar(s[i])) ++i;
    if (i == at + 2 || i + 2 >= s.size() || s[i] != '?' || s[i + 2] != '?') return false;
    w.Encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
    if (w.Encoding != 'B' && w.Encoding != 'Q') return false;
    size_t end = i + 3;
    while (end < s.size() && IsWordTextChar(s[end])) ++end;
    if (s.compare(end, 2, "?=") != 0) return false;
    w.Charset = s.substr(at + 2, i - at - 2);
    w.Text = s.substr(i + 3, end - i - 3);
    w.End = end + 2;
    return true;
}

// The charset as GMime groups words by it: its canonical name, no language.
std::string WordCharset(std::string_view charset) {
    const std::string name(charset.substr(0, charset.find('*')));
    return LowerCase(Str(g_mime_charset_canon_name(name.c_str())));
}

bool SameSpelling(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Appends the bytes of a base64 word's text; true when its padding was
// missing (and supplied).
bool AppendBase64Word(std::string_view text, std::string& out) {
    size_t digits = 0;
    bool padded = false;
    for (char c : text) {
        padded = padded || c == '=';
        digits += g_ascii_isalnum(c) || c == '+' || c == '/' ? 1 : 0;
    }
    const bool unpadded = !padded && digits % 4 >= 2;
    std::string mended;
    if (unpadded) text = mended.assign(text).append(4 - digits % 4, '=');
    int state = 0;
    guint32 save = 0;
    const size_t at = out.size();
    out.resize(at + text.size() / 4 * 3 + 3);
    out.resize(at + g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                       reinterpret_cast<unsigned char*>(out.data() + at), &state,
                                                       &save));
    return unpadded;
}

// The raw header value with each run of two or more adjacent base64 words of
// one charset, and each word without its padding, made one whole word; empty
// when it has neither.
std::string JoinedBase64Words(std::string_view raw) {
    std::string out;
    size_t copied = 0;
    for (size_t at = raw.find("=?"); at != std::string_view::npos;) {
        TEncodedWord first;
        if (!EncodedWordAt(raw, at, first) || first.Encoding != 'B') {
            at = raw.find("=?", at + 2);
            continue;
        }
        std::string bytes, charset;  // charset: the first word's, once needed
        bool mend = AppendBase64Word(first.Text, bytes);
        size_t end = first.End;
        for (TEncodedWord w;;) {
            size_t next = end;
            while (next < raw.size() && IsBlank(raw[next])) ++next;
            if (!EncodedWordAt(raw, next, w) || w.Encoding != 'B') break;
            if (!SameSpelling(first.Charset, w.Charset)) {
                if (charset.empty()) charset = WordCharset(first.Charset);
                if (WordCharset(w.Charset) != charset) break;
            }
            AppendBase64Word(w.Text, bytes);
            mend = true;
            end = w.End;
        }
        if (mend) {
            gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
            out.append(raw.substr(copied, at - copied)).append("=?").append(first.Charset).append("?B?");
            out.append(text).append("?=");
            g_free(text);
            copied = end;
        }
        at = raw.find("=?", end);
    }
    if (out.empty()) return out;
    return out.append(raw.substr(copied));
}

// Every header of o with its runs of base64 words joined, before anything
// is read of them (GMime reads the values again from the joined text).
void JoinBase64Words(GMimeObject* o) {
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    const int n = hl ? g_mime_header_list_get_count(hl) : 0;
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        const char* raw = g_mime_header_get_raw_value(h);
        if (!raw || !std::strstr(raw, "?=")) continue;
        const std::string joined = JoinedBase64Words(raw);
        if (!joined.empty()) g_mime_header_set_raw_value(h, joined.c_str());
    }
}

// "Name: value" of one header, the value mended to UTF-8.
std::string HeaderLine(const char* name, const char* value) {
    const std::string_view v = value ? value : "";
    std::string line = name ? name : "";
    line += ": ";
    // A long value is copied once.
    if (!IsValidUtf8(v)) return line + CodePageToUtf8(v, 1252);
    line.reserve(line.size() + v.size());
    line += v;
    return line;
}

// The header lines of a part, with the two values it keeps of them taken on
// the way (the first header of each name, as a look-up by name finds it).
void FillHeaders(GMimeObject* o, TMimePart& p) {
    const char* encoding = nullptr;
    const char* description = nullptr;
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    const int n = hl ? g_mime_header_list_get_count(hl) : 0;
    p.Headers.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        const char* name = g_mime_header_get_name(h);
        const char* value = g_mime_header_get_value(h);
        if (name && !encoding && g_ascii_strcasecmp(name, "Content-Transfer-Encoding") == 0)
            encoding = value ? value : "";
        else if (name && !description && g_ascii_strcasecmp(name, "Content-Description") == 0)
            description = value ? value : "";
        p.Headers.push_back(HeaderLine(name, value));
    }
    p.Encoding = UpperCase(Trim(Utf8Str(encoding)));
    p.Description = Utf8Str(description);
}

// A Content-Type whose type has no subtype ("text; charset=...") is not a
// valid one, which RFC 2045 reads as text/plain; GMime makes it
// application/octet-stream and drops its parameters. Null for a valid one.
GMimeContentType* TypeWithoutSubtype(GMimeObject* o) {
    const char* value = g_mime_object_get_header(o, "Content-Type");
    if (!value) return nullptr;
    const std::string v(value);
    const size_t semi = std::min(v.find(';'), v.size());
    if (v.substr(0, semi).find('/') != std::string::npos) return nullptr;
    return g_mime_content_type_parse(ParserOptions(), ("text/plain" + v.substr(semi)).c_str());
}

void FillCommon(GMimeObject* o, TMimePart& p) {
    JoinBase64Words(o);
    TGPtr<GMimeContentType> fixed(GMIME_IS_MULTIPART(o) ? nullptr : TypeWithoutSubtype(o));
    GMimeContentType* ct = fixed ? fixed.get() : g_mime_object_get_content_type(o);
    p.Primary = ct ? Str(g_mime_content_type_get_media_type(ct)) : "text";
    p.Secondary = ct ? Str(g_mime_content_type_get_media_subtype(ct)) : "plain";
    p.Charset = ct ? Utf8Str(g_mime_content_type_get_parameter(ct, "charset")) : "";
    p.Boundary = ct ? Utf8Str(g_mime_content_type_get_parameter(ct, "boundary")) : "";
    p.Disposition = LowerCase(Utf8Str(g_mime_object_get_disposition(o)));
    p.ContentID = Utf8Str(g_mime_object_get_content_id(o));
    FillHeaders(o, p);
}

bool IsFieldHeader(const char* name) {
    static const char* const known[] = {"From",
                                        "To",
                                        "Cc",
                                        "Subject",
                                        "Reply-To",
                                        "Date",
                                        "Message-ID",
                                        "MIME-Version",
                                        "Content-Type",
                                        "Content-Transfer-Encoding",
                                        "Content-Disposition",
                                        "Content-Description",
                                        "Content-ID"};
    if (!name) return false;
    for (const char* k : known)
        if (g_ascii_strcasecmp(name, k) == 0) return true;
    return false;
}

// A field of the message's own header that GMime's parser does not read: it
// holds three copies of a field while it reads one (its line buffer, its
// header and the message's), besides the message, and a field of tens of MB
// took several times that. Such a field is read here, in one copy at a time,
// to the value GMime gives (g_mime_header_get_value unfolds the raw value and
// decodes it as the functions used here do).
constexpr size_t kLongFieldBytes = 64 * 1024;

struct TLongField {
    size_t At = 0;     // its first byte
    size_t Colon = 0;  // the colon after its name
    size_t End = 0;    // just past the line end of its last line
};

bool IsPlainNameChar(char c) { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.'; }

// The long fields of the message's own header that GMime keeps in the
// message alone (not a field it reads into the message's values, nor a
// Content- field, which the body's part keeps too). None unless the header
// is plain to tell apart: every line up to the empty line a field "Name:"
// with a name of letters, digits and "-_." or a continuation of one with
// something besides blanks, and GMime keeps at least one field.
std::vector<TLongField> LongCustomFields(std::string_view m) {
    std::vector<TLongField> longs;
    if (m.size() <= kLongFieldBytes) return longs;
    size_t fields = 0;
    for (size_t at = 0;;) {
        if (at >= m.size()) return {};
        if (m[at] == '\n' || m.compare(at, 2, "\r\n") == 0) break;
        size_t colon = at;
        while (colon < m.size() && IsPlainNameChar(m[colon])) ++colon;
        if (colon == at || colon >= m.size() || m[colon] != ':') return {};
        size_t end = at;
        do {
            const size_t nl = m.find('\n', end);
            if (nl == std::string_view::npos) return {};
            if (end > at && m.substr(end, nl - end).find_first_not_of(" \t\r") == std::string_view::npos) return {};
            end = nl + 1;
        } while (end < m.size() && (m[end] == ' ' || m[end] == '\t'));
        ++fields;
        if (end - at > kLongFieldBytes) {
            const std::string name(m.substr(at, colon - at));
            if (!IsFieldHeader(name.c_str()) && g_ascii_strncasecmp(name.c_str(), "Content-", 8) != 0 &&
                m.substr(at, end - at).find('\0') == std::string_view::npos)
                longs.push_back({at, colon, end});
        }
        at = end;
    }
    if (longs.size() == fields) return {};
    return longs;
}

// The message as GMime's parser reads it: without its long fields.
GMimeStream* StreamWithout(GMimeStream* whole, const std::vector<TLongField>& longs, size_t size) {
    GMimeStream* cat = g_mime_stream_cat_new();
    size_t from = 0;
    auto add = [&](size_t to) {
        if (to <= from) return;
        GMimeStream* piece = g_mime_stream_substream(whole, static_cast<gint64>(from), static_cast<gint64>(to));
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat), piece);
        g_object_unref(piece);
    };
    for (const TLongField& f : longs) {
        add(f.At);
        from = f.End;
    }
    add(size);
    return cat;
}

bool IsLwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "Name: value" of a long field, its value as GMime reads one (base64 words
// joined first, as for the fields it keeps).
std::string LongFieldLine(std::string_view m, const TLongField& f) {
    const std::string_view name = m.substr(f.At, f.Colon - f.At);
    std::string_view value = m.substr(f.Colon + 1, f.End - f.Colon - 1);
    if (value.find("=?") == std::string_view::npos &&
        std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII without encoded words GMime's decode leaves as it is, and its
        // unfolding drops the blanks around the value and the line ends in
        // it: the line is made in place, the one copy.
        while (!value.empty() && IsLwsp(value.front())) value.remove_prefix(1);
        while (!value.empty() && IsLwsp(value.back())) value.remove_suffix(1);
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line.append(name).append(": ");
        for (size_t at = 0; at < value.size();) {
            const size_t nl = std::min(value.find_first_of("\r\n", at), value.size());
            line.append(value, at, nl - at);
            at = nl + 1;
        }
        return line;
    }
    std::string raw(value);
    if (raw.find("?=") != std::string::npos) {
        std::string joined = JoinedBase64Words(raw);
        if (!joined.empty()) raw = std::move(joined);
    }
    char* unfolded = g_mime_utils_header_unfold(raw.c_str());
    std::string().swap(raw);
    char* decoded = g_mime_utils_header_decode_text(ParserOptions(), unfolded);
    g_free(unfolded);
    std::string line = HeaderLine(std::string(name).c_str(), decoded);
    g_free(decoded);
    return line;
}

// The message's bytes, and where GMime's offsets fall in them once the long
// fields are left out of what it reads.
struct TRawMessage {
    std::string_view Bytes;
    const std::vector<TLongField>& Skipped;
    gint64 Original(gint64 offset) const {
        if (offset < 0) return offset;
        size_t o = static_cast<size_t>(offset);
        for (const TLongField& f : Skipped) {
            if (o < f.At) break;
            o += f.End - f.At;
        }
        return static_cast<gint64>(o);
    }
};

// The content of a part as the message holds it: from the empty line after
// its header fields to the delimiter of the nearest enclosing multipart (the
// line break before a delimiter is the delimiter's), or to the end. False
// when the part's place cannot be told (no header fields of its own).
bool RawContent(GMimeObject* o, const TRawMessage& message, const std::vector<std::string>& boundaries,
                std::string& out) {
    const std::string_view raw = message.Bytes;
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    const int n = hl ? g_mime_header_list_get_count(hl) : 0;
    if (n == 0) return false;
    const gint64 last = message.Original(g_mime_header_get_offset(g_mime_header_list_get_header_at(hl, n - 1)));
    if (last < 0 || static_cast<uint64_t>(last) >= raw.size()) return false;
    size_t start = std::string_view::npos;
    for (size_t nl = raw.find('\n', static_cast<size_t>(last)); nl != std::string_view::npos;
         nl = raw.find('\n', nl + 1)) {
        const std::string_view rest = raw.substr(nl + 1);
        if (rest.rfind("\r\n", 0) == 0 || rest.rfind("\n", 0) == 0) {
            start = nl + 1 + (rest[0] == '\r' ? 2 : 1);
            break;
        }
    }
    if (start == std::string_view::npos) return false;
    size_t end = raw.size();
    for (const std::string& b : boundaries) {
        const std::string delimiter = "\n--" + b;
        for (size_t d = raw.find(delimiter, start - 1); d != std::string_view::npos && d < end;
             d = raw.find(delimiter, d + 1)) {
            const size_t after = d + delimiter.size();
            if (after == raw.size() || std::strchr("-\r\n \t", raw[after])) {
                end = d > start && raw[d - 1] == '\r' ? d - 1 : d;
                break;
            }
        }
    }
    out.assign(raw.substr(start, end - std::min(start, end)));
    return true;
}

// boundaries: those of the enclosing multiparts.
void FillPart(GMimeObject* o, TMimePart& p, const TRawMessage& raw, std::vector<std::string>& boundaries) {
    FillCommon(o, p);
    if (GMIME_IS_MULTIPART(o)) {
        p.PrimaryCode = MP_MULTIPART;
        GMimeMultipart* m = GMIME_MULTIPART(o);
        const int n = g_mime_multipart_get_count(m);
        p.SubParts.reserve(static_cast<size_t>(n));
        boundaries.push_back(Str(g_mime_multipart_get_boundary(m)));
        for (int i = 0; i < n; ++i) {
            auto sub = std::make_unique<TMimePart>();
            FillPart(g_mime_multipart_get_part(m, i), *sub, raw, boundaries);
            p.SubParts.push_back(std::move(sub));
        }
        boundaries.pop_back();
    } else if (GMIME_IS_MESSAGE_PART(o)) {
        p.PrimaryCode = MP_MESSAGE;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        // The embedded message as received, its line ends kept, not as GMime
        // would write it again.
        if (!RawContent(o, raw, boundaries, p.Content) && inner) {
            TGPtr<GMimeStream> mem(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
            p.Content = StreamBytes(mem.get());
        }
        if (inner) {
            GMimeObject* body = g_mime_message_get_mime_part(inner);
            if (body) {
                auto sub = std::make_unique<TMimePart>();
                FillPart(body, *sub, raw, boundaries);
                p.SubParts.push_back(std::move(sub));
            }
        }
    } else {
        p.PrimaryCode = SameText(p.Primary, "text") ? MP_TEXT : MP_BINARY;
        if (GMIME_IS_PART(o)) {
            GMimePart* part = GMIME_PART(o);
            p.FileName = Utf8Str(g_mime_part_get_filename(part));
            if (GMimeDataWrapper* w = g_mime_part_get_content(part)) p.Content = DecodedContent(w);
        }
    }
}

// The message date in local time; false when the header gave none.
bool LocalDate(GDateTime* dt, TDateTime& out) {
    if (!dt) return false;
    thread_local TLocalZone zone;
    GDateTime* local = g_date_time_to_timezone(dt, zone.Get());
    if (!local) return false;
    bool ok = TryEncodeDate(g_date_time_get_year(local), g_date_time_get_month(local),
                            g_date_time_get_day_of_month(local), out);
    TDateTime t = 0;
    ok = ok &&
         TryEncodeTime(g_date_time_get_hour(local), g_date_time_get_minute(local), g_date_time_get_second(local), 0, t);
    g_date_time_unref(local);
    if (ok) out += t;
    return ok;
}

// A Date header by RFC 5322 with the obsolete forms of its section 4.3:
// comments and blanks between the parts, day names with or without comma,
// two- and three-digit years, no seconds, RFC 822's zone names; military and
// unknown zone names are -0000 and so is a missing zone. The zone may follow
// the time without a blank ("00:01+0000"), which GMime misreads, and may be
// written "+hh:mm". Anything else is left to GMime.
struct TDateParts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, ZoneMinutes = 0;
};

struct TDateToken {
    char Kind;  // 'n' digits, 'w' letters, else the character itself
    std::string Text;
};

std::vector<TDateToken> DateTokens(std::string_view s) {
    std::vector<TDateToken> t;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (depth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            continue;
        }
        if (c == '(') {
            depth = 1;
        } else if (std::isdigit(c) || std::isalpha(c)) {
            const bool digits = std::isdigit(c) != 0;
            size_t j = i;
            while (j < s.size() && (digits ? std::isdigit(static_cast<unsigned char>(s[j]))
                                           : std::isalpha(static_cast<unsigned char>(s[j]))))
                ++j;
            t.push_back({digits ? 'n' : 'w', std::string(s.substr(i, j - i))});
            i = j - 1;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            t.push_back({static_cast<char>(c), std::string(1, static_cast<char>(c))});
        }
    }
    return t;
}

int NameIndex(const std::string& lower, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (lower == names[i] || (lower.size() == 3 && std::string(names[i]).compare(0, 3, lower) == 0)) return i + 1;
    return 0;
}

bool ParseDateHeader(std::string_view text, TDateParts& d) {
    static const char* const days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    static const char* const months[] = {"january", "february", "march",     "april",   "may",      "june",
                                         "july",    "august",   "september", "october", "november", "december"};
    const std::vector<TDateToken> t = DateTokens(text);
    size_t i = 0;
    auto kind = [&](size_t k) { return k < t.size() ? t[k].Kind : '\0'; };
    auto number = [&](size_t k, size_t minDigits, size_t maxDigits, int& v) {
        if (kind(k) != 'n' || t[k].Text.size() < minDigits || t[k].Text.size() > maxDigits) return false;
        v = std::stoi(t[k].Text);
        return true;
    };
    if (kind(i) == 'w' && NameIndex(LowerCase(t[i].Text), days, 7)) {
        ++i;
        if (kind(i) == ',') ++i;
    }
    if (!number(i++, 1, 2, d.Day)) return false;
    if (kind(i) != 'w' || !(d.Month = NameIndex(LowerCase(t[i].Text), months, 12))) return false;
    ++i;
    if (!number(i, 2, 4, d.Year)) return false;
    const size_t yearDigits = t[i++].Text.size();
    if (yearDigits == 2) d.Year += d.Year < 50 ? 2000 : 1900;
    if (yearDigits == 3) d.Year += 1900;
    if (!number(i++, 1, 2, d.Hour) || kind(i++) != ':' || !number(i++, 2, 2, d.Minute)) return false;
    if (kind(i) == ':') {
        if (!number(i + 1, 2, 2, d.Second)) return false;
        i += 2;
    }
    if (kind(i) == '+' || kind(i) == '-') {
        const int sign = kind(i) == '-' ? -1 : 1;
        int hh = 0, mm = 0;
        if (number(i + 1, 4, 4, hh)) {
            mm = hh % 100;
            hh /= 100;
        } else if (!(number(i + 1, 1, 2, hh) && kind(i + 2) == ':' && number(i + 3, 2, 2, mm))) {
            return false;
        }
        if (hh > 23 || mm > 59) return false;
        d.ZoneMinutes = sign * (hh * 60 + mm);
    } else if (kind(i) == 'w') {
        static const std::pair<const char*, int> zones[] = {{"EST", -300}, {"EDT", -240}, {"CST", -360},
                                                            {"CDT", -300}, {"MST", -420}, {"MDT", -360},
                                                            {"PST", -480}, {"PDT", -420}};
        for (const auto& [name, minutes] : zones)
            if (UpperCase(t[i].Text) == name) d.ZoneMinutes = minutes;
    }
    return d.Month >= 1 && d.Hour <= 23 && d.Minute <= 59 && d.Second <= 59;
}

// The Date header's time in local time; false when it is no date of ours.
bool HeaderDate(const char* text, TDateTime& out) {
    TDateParts d;
    if (!text || !ParseDateHeader(text, d)) return false;
    GTimeZone* zone = g_time_zone_new_offset(d.ZoneMinutes * 60);
    GDateTime* dt = g_date_time_new(zone, d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second);
    g_time_zone_unref(zone);
    const bool ok = LocalDate(dt, out);
    if (dt) g_date_time_unref(dt);
    return ok;
}

}  // namespace

const char* MimePrimaryName(TMimePrimary p) {
    switch (p) {
        case MP_TEXT:
            return "MP_TEXT";
        case MP_MULTIPART:
            return "MP_MULTIPART";
        case MP_MESSAGE:
            return "MP_MESSAGE";
        case MP_BINARY:
            return "MP_BINARY";
    }
    return "MP_BINARY";
}

std::string RawToUtf8(const std::string& raw) {
    if (IsValidUtf8(raw)) return raw;
    return CodePageToUtf8(raw, 1252);
}

std::string TakeRawToUtf8(std::string& raw) {
    std::string r = IsValidUtf8(raw) ? std::move(raw) : CodePageToUtf8(raw, 1252);
    std::string().swap(raw);
    return r;
}

namespace {
bool UnicodeOrAscii(const std::string& charset) {
    std::string cs = LowerCase(Trim(charset));
    return cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii";
}
}  // namespace

std::string TMimePart::TakeContentText() {
    if (UnicodeOrAscii(Charset)) return TakeRawToUtf8(Content);
    std::string text = ContentText();
    std::string().swap(Content);
    return text;
}

std::string TMimePart::ContentText() const {
    std::string cs = LowerCase(Trim(Charset));
    if (UnicodeOrAscii(cs)) return RawToUtf8(Content);
    thread_local TUtf8Converters converters;
    GIConv cd = converters.Get(cs);
    if (cd == reinterpret_cast<GIConv>(-1)) return RawToUtf8(Content);
    // A conversion that failed may have left a stateful charset mid-sequence.
    g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    gsize written = 0;
    GError* err = nullptr;
    gchar* out = g_convert_with_iconv(Content.data(), static_cast<gssize>(Content.size()), cd, nullptr, &written, &err);
    if (!out) {
        if (err) g_error_free(err);
        return RawToUtf8(Content);
    }
    std::string r(out, written);
    g_free(out);
    return r;
}

// One parser serves every message of the object: a new one costs its buffers.
struct TMimeMess::Impl {
    TGPtr<GMimeParser> parser;
    // What the parser reads between two messages.
    TGPtr<GMimeStream> empty;
};

TMimeMess::TMimeMess() : impl_(std::make_unique<Impl>()) {
    InitGMime();
    impl_->parser.reset(g_mime_parser_new());
    impl_->empty.reset(g_mime_stream_mem_new());
}
TMimeMess::~TMimeMess() = default;

void TMimeMess::Clear() {
    Lines.clear();
    HasDate = false;
    Date = 0;
    From.clear();
    ReplyTo.clear();
    Subject.clear();
    MessageID.clear();
    ToList.clear();
    CCList.clear();
    CustomHeaders.clear();
    MessagePart = TMimePart();
}

namespace {

// A stream over the message's own bytes, without the copy GMime's memory
// stream makes of them: the parser and its parts read them in place.
class TBorrowedStream {
public:
    explicit TBorrowedStream(std::string& bytes) {
        if (bytes.size() > G_MAXUINT) {
            stream_.reset(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
            return;
        }
        array_ = g_byte_array_new_take(reinterpret_cast<guint8*>(bytes.data()), static_cast<gsize>(bytes.size()));
        stream_.reset(g_mime_stream_mem_new_with_byte_array(array_));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
    }
    // The bytes go back to their owner, untouched.
    ~TBorrowedStream() {
        stream_.reset();
        if (array_) g_byte_array_free(array_, FALSE);
    }
    TBorrowedStream(const TBorrowedStream&) = delete;
    TBorrowedStream& operator=(const TBorrowedStream&) = delete;
    GMimeStream* Get() const { return stream_.get(); }

private:
    GByteArray* array_ = nullptr;
    TGPtr<GMimeStream> stream_;
};

}  // namespace

void TMimeMess::DecodeMessage() {
    const std::vector<TLongField> longs = LongCustomFields(Lines);
    TBorrowedStream stream(Lines);
    TGPtr<GMimeStream> shown(longs.empty() ? nullptr : StreamWithout(stream.Get(), longs, Lines.size()));
    GMimeParser* parser = impl_->parser.get();
    g_mime_parser_init_with_stream(parser, shown ? shown.get() : stream.Get());
    // The parser lets go of the stream before its bytes go back.
    struct TRelease {
        GMimeParser* parser;
        GMimeStream* empty;
        ~TRelease() { g_mime_parser_init_with_stream(parser, empty); }
    } release{parser, impl_->empty.get()};
    TGPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser, ParserOptions()));
    if (!msg) {
        // No header at all: the whole text is the body, of RFC 2045's default type.
        MessagePart.Primary = "text";
        MessagePart.Secondary = "plain";
        MessagePart.Content = Lines;
        return;
    }
    const TRawMessage raw{Lines, longs};
    GMimeObject* o = GMIME_OBJECT(msg.get());
    JoinBase64Words(o);
    HasDate = HeaderDate(g_mime_object_get_header(o, "Date"), Date) ||
              LocalDate(g_mime_message_get_date(msg.get()), Date);
    From = Addresses(g_mime_message_get_from(msg.get()));
    // A From the address parser makes nothing of ("MAILER DAEMON <>") is still
    // the sender as the message says.
    if (From.empty()) From = Trim(Utf8Str(g_mime_object_get_header(o, "From")));
    ReplyTo = Addresses(g_mime_message_get_reply_to(msg.get()));
    Subject = Utf8Str(g_mime_message_get_subject(msg.get()));
    MessageID = Utf8Str(g_mime_message_get_message_id(msg.get()));
    ToList = AddressEntries(g_mime_message_get_to(msg.get()));
    CCList = AddressEntries(g_mime_message_get_cc(msg.get()));
    // The long fields in their places among the others.
    size_t next = 0;
    auto longsBefore = [&](size_t at) {
        for (; next < longs.size() && longs[next].At < at; ++next)
            CustomHeaders.push_back(LongFieldLine(Lines, longs[next]));
    };
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    for (int i = 0; hl && i < g_mime_header_list_get_count(hl); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        const char* name = g_mime_header_get_name(h);
        if (IsFieldHeader(name)) continue;
        const gint64 at = raw.Original(g_mime_header_get_offset(h));
        if (at >= 0) longsBefore(static_cast<size_t>(at));
        CustomHeaders.push_back(HeaderLine(name, g_mime_header_get_value(h)));
    }
    longsBefore(Lines.size());
    GMimeObject* body = g_mime_message_get_mime_part(msg.get());
    std::vector<std::string> boundaries;
    if (body) FillPart(body, MessagePart, raw, boundaries);
}
