// Small text helpers shared by the tokenizer's sources (not for callers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace orvsqltok {

// Trace lines of the tokenizer are many and costly to build: build them only
// when the trace log would write them.
inline bool TraceOn() { return TraceWanted(tlTrace); }

inline void TraceLine(std::string_view msg) { Trace(tlTrace, msg); }

// The number of bytes of the character at i: a UTF-8 sequence when the lead
// byte announces one and the continuation bytes are there, else one byte.
inline size_t CharLen(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xC0 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF7)
        n = 4;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (d < 0x80 || d > 0xBF) return 1;
    }
    return n;
}

inline bool IsMeta(char c) {
    switch (c) {
        case '$':
        case '(':
        case ')':
        case '*':
        case '+':
        case '.':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

inline std::string EscapeRegex(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (IsMeta(c)) out += '\\';
        out += c;
    }
    return out;
}

inline bool IsParenthesized(std::string_view text) {
    return text.size() >= 2 && text.front() == '(' && text.back() == ')';
}

// The text of a message cut to maxLen bytes, ending in suffix when cut.
inline std::string Truncated(std::string_view text, size_t maxLen, std::string_view suffix) {
    if (text.size() <= maxLen) return std::string(text);
    if (suffix.size() >= maxLen) return std::string(suffix.substr(0, maxLen));
    return std::string(text.substr(0, maxLen - suffix.size())) + std::string(suffix);
}

inline std::string Hex(std::string_view data, int lineWidth) {
    static const char digits[] = "0123456789ABCDEF";
    size_t perLine = static_cast<size_t>(std::max(lineWidth, 2) / 2);
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
        if ((i + 1) % perLine == 0) out += "\r\n";
    }
    return out;
}

inline std::string Str(int64_t v) { return IntToStr(v); }

}  // namespace orvsqltok
