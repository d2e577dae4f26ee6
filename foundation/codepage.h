// Conversion of texts between the system code page (UTF-8, 65001) and the
// single-byte code pages that Firebird connections, exports and mail use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint16_t CP_UTF8 = 65001;
constexpr uint16_t CP_WIN1252 = 1252;
constexpr uint16_t CP_ISO88591 = 28591;
// No conversion at all ("NONE" character set of a connection).
constexpr uint16_t CP_NONE = 0;

// The code page of the program's own texts.
constexpr uint16_t DefaultSystemCodePage = CP_UTF8;

// Converts s from one code page to another. Characters the target lacks become
// "?", as the platform's conversion does; invalid UTF-8 bytes are taken as
// code page 1252 bytes. CP_NONE on either side, or equal code pages, copy s.
std::string ConvertCodePage(std::string_view s, uint16_t fromCP, uint16_t toCP);
inline std::string Utf8ToCodePage(std::string_view s, uint16_t cp) { return ConvertCodePage(s, CP_UTF8, cp); }
inline std::string CodePageToUtf8(std::string_view s, uint16_t cp) { return ConvertCodePage(s, cp, CP_UTF8); }
// Appends the UTF-8 form of s to out (the connection's hot path).
void AppendCodePageAsUtf8(std::string& out, std::string_view s, uint16_t cp);

// Whether a text is valid UTF-8.
bool IsValidUtf8(std::string_view s);
// Length in bytes of the UTF-8 sequence that starts at s[i] (0 when invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Number of characters of a UTF-8 text.
size_t Utf8Length(std::string_view s);
// The longest prefix of s that holds at most maxBytes bytes and ends on a
// character boundary.
std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes);
// The first maxChars characters of s.
std::string_view Utf8TruncateChars(std::string_view s, size_t maxChars);
// The iconv name of a code page number ("CP1252", "UTF-8", ...).
std::string CodePageIconvName(uint16_t cp);

// Appends one code point, encoded as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);
