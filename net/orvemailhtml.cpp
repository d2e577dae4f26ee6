/*
 * Converts between HTML and plain text in one pass over the bytes, and turns picture paths into
 * file names and Content-IDs. For HtmlToText, THtmlScanner switches between text and tag mode,
 * collects a tag's name and attributes, and lets TagAction write line breaks, markers and link
 * targets when the tag closes. Entities are decoded only after the scan, so a decoded "<" is never
 * mistaken for a tag. HtmlEncode goes the other way, and its blanks and line breaks are written so
 * that HtmlToText can restore them.
 */
#include "net/orvemailhtml.h"

#include <cctype>
#include <vector>

#include "foundation/codepage.h"
#include "foundation/sysutils.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kNbsp = "\xC2\xA0";

bool EndsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII only and independent of the locale, so the bytes of UTF-8 characters pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTagBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The value of a name=value item of the tag's attribute list; empty when absent.
std::string AttributeValue(const std::vector<std::pair<std::string, std::string>>& attrs, std::string_view name) {
    // The first match wins when a tag repeats an attribute. Names were lowered while scanning, so
    // the name asked for must be lower case.
    for (const auto& [n, v] : attrs)
        if (n == name) return v;
    return {};
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    return StringReplace(s, from, to, rfReplaceAll);
}

// The scanner's state while one text is converted.
struct THtmlScanner {
    std::string out;
    bool textMode = true;
    bool inComment = false;
    // Starts true so that ordinary tags leave inComment off; it turns false when a comment opens
    // and true again at "--" before ">".
    bool commentEndSeen = true;
    bool inPre = false;
    // A blank is held back until something follows it. Runs thus shrink to one, and a block tag
    // can discard the blank before it.
    bool blankPending = false;
    // Only zero or not zero matters: "<br/>" counts twice, once at the slash and once at ">".
    int tagCount = 0;
    std::string tagName;
    bool nameComplete = false;
    bool inQuoted = false;
    bool selfClosing = false;
    std::string attrName;
    std::string attrValue;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string linkTarget;
    std::string pictureSource;
    // Both lists belong to the caller and may be null.
    TStringList* links = nullptr;
    TStringList* pictures = nullptr;

    void FlushBlank() {
        if (blankPending) {
            out += ' ';
            blankPending = false;
        }
    }

    void OpenTag() {
        textMode = false;
        tagName.clear();
        attrName.clear();
        attrValue.clear();
        attrs.clear();
        nameComplete = false;
        inQuoted = false;
        selfClosing = false;
    }

    void TagAction() {
        const std::string& t = tagName;
        if (t == "p" || t == "div") {
            blankPending = false;
            // Tops the output up to one empty line: "a" gains two line breaks, "a" with one break
            // gains one more, and empty output gains none. After a "/p" nothing is added, so
            // "<p>a</p><p>b</p>" has a single empty line between a and b.
            if (!EndsWith(out, "\r\n\r\n")) {
                if (EndsWith(out, kCrLf))
                    out += kCrLf;
                else if (!out.empty())
                    out += "\r\n\r\n";
            }
        } else if (t == "/p" || t == "/div") {
            blankPending = false;
            out += "\r\n\r\n";
        } else if (t == "br" || t == "/li" || t == "/tr" || t == "table" || t == "/table" ||
                   (t.size() == 2 && t[0] == 'h' && std::isdigit(static_cast<unsigned char>(t[1]))) ||
                   (t.size() == 3 && t[0] == '/' && t[1] == 'h' && std::isdigit(static_cast<unsigned char>(t[2])))) {
            blankPending = false;
            out += kCrLf;
        } else if (t == "td") {
            blankPending = false;
            out += '\t';
        } else if (t == "li") {
            out += " * ";
        } else if (t == "hr") {
            blankPending = false;
            if (!EndsWith(out, kCrLf)) out += kCrLf;
            out += std::string(54, '-');
            out += kCrLf;
        } else if (t == "b" || t == "/b") {
            // The blank goes out before the star: "a <b>b</b>" becomes "a *b*".
            FlushBlank();
            out += '*';
        } else if (t == "a") {
            // Kept until "/a", so the address follows the link text: "t" linked to "x" becomes "t
            // <x>". An "a" without href empties it, and its "/a" then writes nothing.
            linkTarget = AttributeValue(attrs, "href");
        } else if (t == "pre") {
            if (!selfClosing) inPre = true;
        } else if (t == "/pre") {
            inPre = false;
        } else if (t == "img") {
            pictureSource = AttributeValue(attrs, "src");
        }

        if (!linkTarget.empty() && (t == "/a" || (t == "a" && selfClosing))) {
            if (links) links->Add(linkTarget);
            out += " <" + linkTarget + ">";
            linkTarget.clear();
        } else if (!pictureSource.empty() && t == "img") {
            // Five characters tell all three apart, which is why "https" is compared without its
            // colon.
            const std::string head = LowerCase(pictureSource.substr(0, 5));
            if (head != "data:" && head != "http:" && head != "https") {
                if (pictures) pictures->Add(pictureSource);
            }
            pictureSource.clear();
        }
    }

    // False when the text cannot be read as HTML.
    bool Run(std::string_view s) {
        const size_t n = s.size();
        for (size_t i = 0; i < n; ++i) {
            const char c = s[i];
            const char next = i + 1 < n ? s[i + 1] : '\0';
            const char next2 = i + 2 < n ? s[i + 2] : '\0';
            const char prev = i > 0 ? s[i - 1] : '\0';
            if (textMode) {
                if (c == '<') {
                    OpenTag();
                } else if (c == '\r' || c == '\n') {
                    // Only the line feed writes a break, so a CR LF pair inside "pre" gives one
                    // break and not two.
                    if (c == '\n' && inPre) out += kCrLf;
                    blankPending = false;
                } else if (inComment) {
                    // dropped
                } else if (c == ' ') {
                    // Inside "pre" a run keeps its length: of three blanks, the second and third
                    // each write one and the last stays pending for FlushBlank.
                    if (blankPending && inPre) out += ' ';
                    blankPending = true;
                } else {
                    FlushBlank();
                    out += c;
                }
                continue;
            }
            // Inside quotes ">" and "/>" are ordinary characters, so a value such as "a>b" does
            // not end the tag.
            if (!inQuoted) {
                bool ends = false;
                if (c == '>') {
                    ends = true;
                } else if (c == '/' && next == '>') {
                    ends = true;
                    selfClosing = true;
                } else if (c == '-' && ((prev == '-' && next == '>') || (next == '-' && next2 == '>'))) {
                    ends = true;
                    selfClosing = true;
                    commentEndSeen = true;
                }
                if (ends) {
                    if (tagName.empty()) return false;
                    ++tagCount;
                    // At "/" or "-" only the flags are set; the tag stays open until the ">"
                    // itself arrives and runs the action once.
                    if (c == '>') {
                        textMode = true;
                        // In "<!--[if x]><p>t</p><![endif]-->" the first ">" returns to text mode
                        // but leaves inComment on, so the paragraph and its text are dropped. The
                        // "--" of the last tag sets commentEndSeen, and its ">" ends the comment.
                        if (commentEndSeen) inComment = false;
                        if (!inComment) TagAction();
                    }
                    continue;
                }
            }
            if (!nameComplete) {
                // Tested before blanks and slashes, so the content of a comment is neither taken
                // for attributes nor rejected.
                if (tagName == "!--") {
                    inComment = true;
                    commentEndSeen = false;
                } else if (IsTagBlank(c)) {
                    nameComplete = true;
                } else if (c == '/' && !tagName.empty()) {
                    // A slash may open a name, as in "/p", or stand before ">"; after the first
                    // character of a name it makes the text unreadable as HTML.
                    return false;
                } else {
                    tagName += Lower(c);
                }
            } else if (!inQuoted) {
                if (c == '"') {
                    inQuoted = true;
                } else if (IsTagBlank(c) || c == '=') {
                    // skipped
                } else if (c == '\'' || c == '/') {
                    return false;
                } else {
                    attrName += Lower(c);
                }
            } else if (c == '"') {
                inQuoted = false;
                // A pair is stored only here, at the closing double quote.
                attrs.emplace_back(attrName, attrValue);
                attrName.clear();
                attrValue.clear();
            } else {
                attrValue += c;
            }
        }
        return true;
    }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HtmlToText(std::string_view html, TStringList* links, TStringList* pictures) {
    return HtmlToText(html, links, pictures, nullptr);
}

std::string HtmlToText(std::string_view html, TStringList* links, TStringList* pictures, bool* isHtml) {
    if (isHtml) *isHtml = false;
    THtmlScanner sc;
    sc.links = links;
    sc.pictures = pictures;
    auto fail = [&]() {
        // The scan fills the lists as it goes, so a rejected text has to take its entries back.
        // Clear also removes whatever the caller had in them before.
        if (links) links->Clear();
        if (pictures) pictures->Clear();
        return std::string();
    };
    if (!sc.Run(html)) return fail();
    // A copy, not a move: sc.out is compared with the decoded text below to see whether an entity
    // was replaced.
    std::string r = sc.out;
    r = ReplaceAll(std::move(r), "&quot;", "\"");
    r = ReplaceAll(std::move(r), "&apos;", "'");
    r = ReplaceAll(std::move(r), "&gt;", ">");
    r = ReplaceAll(std::move(r), "&lt;", "<");
    // Comes after the quote and bracket entities, so "&amp;lt;" ends as the text "&lt;" and not as
    // "<".
    r = ReplaceAll(std::move(r), "&amp;", "&");
    r = ReplaceAll(std::move(r), "&nbsp;", " ");
    r = ReplaceAll(std::move(r), kNbsp, " ");
    // Plain text: nothing looked like a tag or an entity.
    if (sc.tagCount == 0 && r == sc.out) return fail();
    if (isHtml) *isHtml = true;
    return r;
}

std::string HtmlEncode(std::string_view text) {
    std::string s(text);
    // Must be first: run later, it would turn the "&lt;" made from "<" into "&amp;lt;".
    s = ReplaceAll(std::move(s), "&", "&amp;");
    s = ReplaceAll(std::move(s), "\"", "&quot;");
    s = ReplaceAll(std::move(s), "'", "&apos;");
    s = ReplaceAll(std::move(s), ">", "&gt;");
    s = ReplaceAll(std::move(s), "<", "&lt;");
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A blank followed by another becomes a no-break space and the last stays ordinary, so
        // three blanks give two no-break spaces and one blank.
        if (c == ' ' && i + 1 < s.size() && s[i + 1] == ' ') {
            out += kNbsp;
            continue;
        }
        // A CR LF pair gets one "<br>", before the CR; a line feed gets its own only when no CR
        // precedes it.
        if (c == '\r' || (c == '\n' && (i == 0 || s[i - 1] != '\r'))) out += "<br>";
        out += c;
    }
    return out;
}

std::string FileUriToPath(std::string_view uri) {
    std::string s;
    s.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        // Both digits must exist and be valid: "%20" gives 2 * 16 + 0 = 32, a blank, while "%zz"
        // is copied as it stands.
        if (uri[i] == '%' && i + 2 < uri.size()) {
            const int hi = HexDigit(uri[i + 1]);
            const int lo = HexDigit(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                s += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        s += uri[i];
    }
    const size_t p = Pos("file:///", LowerCase(s));
    if (p > 0) s.erase(p - 1, 8);
    return s;
}

std::string MakeContentId(std::string_view path, int index) {
    std::string p(path);
    for (char& c : p)
        if (c == '/') c = '\\';
    const size_t cut = p.find_last_of("\\:");
    const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    // A path ending in a separator has no file name, so the whole path is kept.
    if (!name.empty()) p = name;
    // Added before the filter below, which lets "@" and digits through: "C:\a b.png" with index 3
    // becomes "a.b.png@3".
    if (index >= 0) p += "@" + std::to_string(index);
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size();) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '.' || c == '@' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "." per character, also for a character of several UTF-8 bytes.
        const size_t len = c >= 0x80 ? Utf8SequenceLength(p, i) : 1;
        out += '.';
        // A length of 0 still advances by one byte, otherwise the loop would never end.
        i += len == 0 ? 1 : len;
    }
    return out;
}
