// The PCRE2 adapter of the tokenizer: one compiled pattern with its own match
// data. Patterns are byte-oriented (no UTF mode). An anchored use matches
// exactly at the offset given, in place in the whole subject, so "at the
// current position" never copies the rest of the text.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <string_view>

class TOrvRegex {
public:
    // anchoredUse: every match is anchored at its offset (compiled so).
    TOrvRegex(const std::string& pattern, bool anchoredUse);
    ~TOrvRegex();
    TOrvRegex(const TOrvRegex&) = delete;
    TOrvRegex& operator=(const TOrvRegex&) = delete;

    const std::string& Source() const { return source_; }

    // Anchored: a match starting at offset; otherwise the leftmost match at or
    // after it. start/end are byte offsets of the whole match; group1 tells
    // whether group 1 took part.
    bool Exec(std::string_view subject, size_t offset, bool anchored, size_t& start, size_t& end,
              bool* group1 = nullptr);

private:
    std::string source_;
    bool anchored_;
    pcre2_code* code_ = nullptr;
    bool ownsCode_ = false;
    pcre2_match_data* md_ = nullptr;
};
