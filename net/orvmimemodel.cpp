#include "net/orvmimemodel.h"

#include <gmime/gmime.h>

#include <mutex>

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

struct ParserOptionsDeleter {
    void operator()(GMimeParserOptions* p) const noexcept { g_mime_parser_options_free(p); }
};

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

std::string OwnedStr(char* s) {
    std::string r = Str(s);
    g_free(s);
    return r;
}

std::string StreamBytes(GMimeStream* s) {
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

// Header values as GMime decodes them, raw 8-bit bytes mended to UTF-8.
std::string HeaderValue(GMimeObject* o, const char* name) { return RawToUtf8(Str(g_mime_object_get_header(o, name))); }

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

std::vector<std::string> HeaderLines(GMimeObject* o) {
    std::vector<std::string> r;
    GMimeHeaderList* hl = g_mime_object_get_header_list(o);
    for (int i = 0; hl && i < g_mime_header_list_get_count(hl); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
        r.push_back(Str(g_mime_header_get_name(h)) + ": " + RawToUtf8(Str(g_mime_header_get_value(h))));
    }
    return r;
}

void FillPart(GMimeObject* o, TMimePart& p);

void FillCommon(GMimeObject* o, TMimePart& p) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    p.Primary = ct ? Str(g_mime_content_type_get_media_type(ct)) : "text";
    p.Secondary = ct ? Str(g_mime_content_type_get_media_subtype(ct)) : "plain";
    p.Charset = ct ? RawToUtf8(Str(g_mime_content_type_get_parameter(ct, "charset"))) : "";
    p.Boundary = ct ? RawToUtf8(Str(g_mime_content_type_get_parameter(ct, "boundary"))) : "";
    p.Encoding = UpperCase(Trim(HeaderValue(o, "Content-Transfer-Encoding")));
    p.Description = HeaderValue(o, "Content-Description");
    p.Disposition = LowerCase(RawToUtf8(Str(g_mime_object_get_disposition(o))));
    p.ContentID = RawToUtf8(Str(g_mime_object_get_content_id(o)));
    p.Headers = HeaderLines(o);
}

void FillPart(GMimeObject* o, TMimePart& p) {
    FillCommon(o, p);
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
        if (inner) {
            TGPtr<GMimeStream> mem(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
            p.Content = StreamBytes(mem.get());
            GMimeObject* body = g_mime_message_get_mime_part(inner);
            if (body) {
                auto sub = std::make_unique<TMimePart>();
                FillPart(body, *sub);
                p.SubParts.push_back(std::move(sub));
            }
        }
    } else {
        p.PrimaryCode = LowerCase(p.Primary) == "text" ? MP_TEXT : MP_BINARY;
        if (GMIME_IS_PART(o)) {
            GMimePart* part = GMIME_PART(o);
            p.FileName = RawToUtf8(Str(g_mime_part_get_filename(part)));
            GMimeDataWrapper* w = g_mime_part_get_content(part);
            if (w) {
                TGPtr<GMimeStream> mem(g_mime_stream_mem_new());
                g_mime_data_wrapper_write_to_stream(w, mem.get());
                p.Content = StreamBytes(mem.get());
            }
        }
    }
}

// GLib's local time of a message date; false when the header gave none.
bool LocalDate(GDateTime* dt, TDateTime& out) {
    if (!dt) return false;
    GDateTime* local = g_date_time_to_local(dt);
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

bool IsFieldHeader(const std::string& name) {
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
    for (const char* k : known)
        if (SameText(name, k)) return true;
    return false;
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

std::string TMimePart::ContentText() const {
    std::string cs = LowerCase(Trim(Charset));
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return RawToUtf8(Content);
    gsize written = 0;
    GError* err = nullptr;
    gchar* out =
        g_convert(Content.data(), static_cast<gssize>(Content.size()), "UTF-8", cs.c_str(), nullptr, &written, &err);
    if (!out) {
        if (err) g_error_free(err);
        return RawToUtf8(Content);
    }
    std::string r(out, written);
    g_free(out);
    return r;
}

TMimeMess::TMimeMess() { InitGMime(); }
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

void TMimeMess::DecodeMessage() {
    std::unique_ptr<GMimeParserOptions, ParserOptionsDeleter> options(g_mime_parser_options_new());
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(Lines.data(), Lines.size()));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    TGPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), options.get()));
    if (!msg) return;
    GMimeObject* o = GMIME_OBJECT(msg.get());
    HasDate = LocalDate(g_mime_message_get_date(msg.get()), Date);
    From = Addresses(g_mime_message_get_from(msg.get()));
    ReplyTo = Addresses(g_mime_message_get_reply_to(msg.get()));
    Subject = RawToUtf8(Str(g_mime_message_get_subject(msg.get())));
    MessageID = RawToUtf8(Str(g_mime_message_get_message_id(msg.get())));
    ToList = AddressEntries(g_mime_message_get_to(msg.get()));
    CCList = AddressEntries(g_mime_message_get_cc(msg.get()));
    for (const std::string& l : HeaderLines(o))
        if (!IsFieldHeader(l.substr(0, l.find(':')))) CustomHeaders.push_back(l);
    GMimeObject* body = g_mime_message_get_mime_part(msg.get());
    if (body) FillPart(body, MessagePart);
}
