#include <gtest/gtest.h>

#include <string>

#include "foundation/codepage.h"

namespace {

// Each sequence at every offset from an eight-byte boundary and with ASCII
// after it, so a fault in the ASCII stride shows as well as one in the decoder.
TEST(IsValidUtf8, SequencesAtEveryOffset) {
    struct {
        const char* Name;
        std::string Bytes;
        bool Valid;
    } cases[] = {
        {"ascii", "abc", true},
        {"two bytes", "\xc3\xb1", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"nul byte", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut three bytes", "\xe2\x82", false},
        {"windows-1252 letter", "a\xf1o", false},
        {"byte FF", "\xff", false},
    };
    for (const auto& c : cases) {
        for (size_t before = 0; before <= 16; ++before) {
            for (size_t after : {0, 1, 7, 8, 9}) {
                std::string s = std::string(before, 'x') + c.Bytes + std::string(after, 'y');
                EXPECT_EQ(IsValidUtf8(s), c.Valid) << c.Name << " after " << before << " and before " << after;
            }
        }
        // A cut sequence stays invalid at the very end of the text.
        if (c.Bytes.size() > 1 && c.Valid && static_cast<unsigned char>(c.Bytes[0]) >= 0x80) {
            EXPECT_FALSE(IsValidUtf8(std::string(13, 'x') + c.Bytes.substr(0, c.Bytes.size() - 1))) << c.Name;
        }
    }
    EXPECT_TRUE(IsValidUtf8(""));
}

// UTF-8 to windows-1252 with ASCII around each character at every offset from
// an eight-byte boundary; the ASCII runs travel whole.
TEST(ConvertCodePage, Utf8To1252AtEveryOffset) {
    struct {
        const char* Name;
        std::string Utf8, Cp1252;
    } cases[] = {
        {"euro", "\xe2\x82\xac", "\x80"},
        {"n tilde", "\xc3\xb1", "\xf1"},
        {"two letters", "\xc3\xb1\xc3\xa1", "\xf1\xe1"},
        {"not in the code page", "\xe4\xb8\xad", "?"},
        {"emoji", "\xf0\x9f\x98\x80", "?"},
        {"invalid byte kept", "\xff", "\xff"},
        {"ascii", "plain", "plain"},
    };
    for (const auto& c : cases) {
        for (size_t before = 0; before <= 16; ++before) {
            for (size_t after : {0, 1, 8, 19}) {
                const std::string head(before, 'h'), tail(after, 't');
                EXPECT_EQ(ConvertCodePage(head + c.Utf8 + tail + c.Utf8, CP_UTF8, 1252),
                          head + c.Cp1252 + tail + c.Cp1252)
                    << c.Name << " after " << before << " and before " << after;
            }
        }
    }
    EXPECT_EQ(ConvertCodePage("", CP_UTF8, 1252), "");
    EXPECT_EQ(ConvertCodePage("a\xf1o", 1252, CP_UTF8), "a\xc3\xb1o");
}

}  // namespace
