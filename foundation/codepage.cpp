/*
 * Converts texts between code pages. ConvertCodePage copies what needs no change, uses 256-entry
 * tables for conversions between UTF-8 and the code pages TableFor knows, and leaves other pairs
 * to iconv through IconvConvert. The functions that scan UTF-8 step by Utf8SequenceLength, whose 0
 * for a bad byte lets the caller choose how to go on. The tables are the only shared state, built
 * once on first use and just read after that.
 */
#include "foundation/codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/sysutils.h"

std::string CodePageIconvName(uint16_t cp) {
    switch (cp) {
        case CP_UTF8:
            return "UTF-8";
        case CP_ISO88591:
            return "ISO-8859-1";
        case 20127:
            return "ASCII";
        default:
            // 28592 to 28599 map by subtraction to parts 2 to 9: 28597 - 28590 gives ISO-8859-7.
            if (cp >= 28592 && cp <= 28599) return fmt::format("ISO-8859-{}", cp - 28590);
            return fmt::format("CP{}", cp);
    }
}

// Takes the length from the lead byte, then rebuilds the code point from the continuation bytes so
// that the value itself can be checked. The caller must pass i < s.size(), as s[i] is read
// unchecked.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        len = 4, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
    // inside the view.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

namespace {

// Length of the ASCII run that starts at s[i]. Mail and database texts are
// mostly ASCII: eight bytes at a time.
size_t AsciiRun(std::string_view s, size_t i) {
    const size_t from = i;
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // The mask picks the top bit of each of the eight bytes, so byte order does not matter;
        // the loop below then finds the exact end of the run.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - from;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
    for (size_t i = AsciiRun(s, 0); i < s.size(); i += AsciiRun(s, i)) {
        size_t n = Utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// An invalid byte counts as one character, so the loop moves on in any text: "a", 0xFF and a
// two-byte "é" give 3.
size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t l = Utf8SequenceLength(s, i);
        i += l ? l : 1;
        ++n;
    }
    return n;
}

std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t i = 0;
    while (i < s.size()) {
        size_t l = Utf8SequenceLength(s, i);
        if (l == 0) l = 1;
        // Stops before a sequence that would cross the limit: "aé" is 3 bytes, and with maxBytes 2
        // just "a" is kept.
        if (i + l > maxBytes) break;
        i += l;
    }
    return s.substr(0, i);
}

std::string_view Utf8TruncateChars(std::string_view s, size_t maxChars) {
    size_t i = 0, n = 0;
    while (i < s.size() && n < maxChars) {
        size_t l = Utf8SequenceLength(s, i);
        i += l ? l : 1;
        ++n;
    }
    return s.substr(0, i);
}

// The caller must pass a value up to U+10FFFF; surrogates are not filtered. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Needs the nonzero length that Utf8SequenceLength gave for the same i, since nothing is checked
// again. E2 82 AC yields 2, then 0x82, then 0x20AC.
uint32_t DecodeUtf8(std::string_view s, size_t i, size_t len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// A single-byte code page as a table, built once through iconv: byte -> code
// point and the reverse map for the code points it has.
struct SingleByteTable {
    std::array<uint32_t, 256> toUnicode{};
    std::array<std::string, 256> toUtf8;
    // Reverse lookup for code points up to U+FFFF.
    std::vector<int16_t> fromUnicode = std::vector<int16_t>(0x10000, -1);
};

// If iconv cannot open the code page, each byte keeps its own value as code point, so the table is
// filled in either case.
SingleByteTable BuildTable(uint16_t cp) {
    SingleByteTable t;
    // The explicit LE form has no byte order mark, so one character fills outv exactly; reading
    // outv as a number relies on a little-endian machine.
    iconv_t cd = iconv_open("UTF-32LE", CodePageIconvName(cp).c_str());
    for (int b = 0; b < 256; ++b) {
        uint32_t u = static_cast<uint32_t>(b);  // undefined bytes map to the same control code point
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            char in = static_cast<char>(b);
            char* inp = &in;
            size_t inLeft = 1;
            uint32_t outv = 0;
            char* outp = reinterpret_cast<char*>(&outv);
            size_t outLeft = sizeof(outv);
            // Resets the converter so that a byte that failed leaves no state for the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && outLeft == 0) u = outv;
        }
        t.toUnicode[static_cast<size_t>(b)] = u;
        AppendUtf8(t.toUtf8[static_cast<size_t>(b)], u);
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    // Lower bytes win when two bytes map to one code point.
    for (int b = 255; b >= 0; --b) {
        uint32_t u = t.toUnicode[static_cast<size_t>(b)];
        if (u < 0x10000) t.fromUnicode[u] = static_cast<int16_t>(b);
    }
    return t;
}

// call_once makes concurrent first callers wait until the table is complete, and static storage
// keeps the returned pointer valid. A null result tells the caller to use iconv.
const SingleByteTable* TableFor(uint16_t cp) {
    static std::once_flag once1252, once88591;
    static SingleByteTable t1252, t88591;
    switch (cp) {
        case CP_WIN1252:
            std::call_once(once1252, [] { t1252 = BuildTable(CP_WIN1252); });
            return &t1252;
        case CP_ISO88591:
            std::call_once(once88591, [] { t88591 = BuildTable(CP_ISO88591); });
            return &t88591;
        default:
            return nullptr;
    }
}

std::string IconvConvert(std::string_view s, uint16_t fromCP, uint16_t toCP) {
    iconv_t cd = iconv_open(CodePageIconvName(toCP).c_str(), CodePageIconvName(fromCP).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw EConvertError(fmt::format("No conversion from code page {} to {}", fromCP, toCP));
    std::string out;
    out.resize(s.size() * 4 + 16);
    char* inp = const_cast<char*>(s.data());
    size_t inLeft = s.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            // iconv has already moved inp and outp past what it converted, so the loop resumes
            // there. resize may move the buffer, hence outp is rebuilt from its offset.
            size_t used = static_cast<size_t>(outp - out.data());
            out.resize(out.size() * 2);
            outp = out.data() + used;
            outLeft = out.size() - used;
            continue;
        }
        // Unconvertible or invalid input: one "?" for the offending character.
        size_t skip = 1;
        // A valid UTF-8 sequence is skipped whole, so a three-byte character the target lacks
        // gives one "?", not three. For other source code pages one byte is skipped.
        if (fromCP == CP_UTF8) {
            size_t pos = static_cast<size_t>(inp - s.data());
            size_t l = Utf8SequenceLength(s, pos);
            skip = l ? l : 1;
        }
        inp += skip;
        inLeft -= std::min(skip, inLeft);
        if (outLeft < 1) {
            size_t used = static_cast<size_t>(outp - out.data());
            out.resize(out.size() * 2);
            outp = out.data() + used;
            outLeft = out.size() - used;
        }
        *outp++ = '?';
        --outLeft;
    }
    out.resize(static_cast<size_t>(outp - out.data()));
    iconv_close(cd);
    return out;
}

}  // namespace

void AppendCodePageAsUtf8(std::string& out, std::string_view s, uint16_t cp) {
    if (cp == CP_UTF8 || cp == CP_NONE) {
        out.append(s);
        return;
    }
    if (const SingleByteTable* t = TableFor(cp)) {
        for (char c : s) {
            unsigned char b = static_cast<unsigned char>(c);
            if (b < 0x80)
                out += c;
            else
                out += t->toUtf8[b];
        }
        return;
    }
    out += IconvConvert(s, cp, CP_UTF8);
}

std::string ConvertCodePage(std::string_view s, uint16_t fromCP, uint16_t toCP) {
    if (fromCP == toCP || fromCP == CP_NONE || toCP == CP_NONE || s.empty()) return std::string(s);
    const size_t ascii = AsciiRun(s, 0);
    // Pure ASCII returns before any code page is looked up, so an unknown code page raises
    // EConvertError only for a text with a byte of 0x80 or more. This relies on both code pages
    // agreeing on ASCII.
    if (ascii == s.size()) return std::string(s);
    if (fromCP == CP_UTF8) {
        if (const SingleByteTable* t = TableFor(toCP)) {
            std::string out;
            out.reserve(s.size());
            for (size_t i = 0; i < s.size();) {
                unsigned char c = static_cast<unsigned char>(s[i]);
                if (c < 0x80) {
                    const size_t run = AsciiRun(s, i);
                    out.append(s.data() + i, run);
                    i += run;
                    continue;
                }
                size_t l = Utf8SequenceLength(s, i);
                if (l == 0) {
                    // Not UTF-8: the byte is taken as it stands.
                    out += static_cast<char>(c);
                    ++i;
                    continue;
                }
                uint32_t u = DecodeUtf8(s, i, l);
                // Code points above U+FFFF lie outside the reverse map and count as missing.
                // int16_t keeps -1 apart from byte 255. U+20AC gives 0x80 in code page 1252 and
                // "?" in ISO-8859-1, which has no euro sign.
                int16_t b = u < 0x10000 ? t->fromUnicode[u] : -1;
                out += b >= 0 ? static_cast<char>(b) : '?';
                i += l;
            }
            return out;
        }
        return IconvConvert(s, fromCP, toCP);
    }
    if (toCP == CP_UTF8) {
        std::string out;
        out.reserve(s.size() + s.size() / 2);
        AppendCodePageAsUtf8(out, s, fromCP);
        return out;
    }
    return IconvConvert(s, fromCP, toCP);
}
