// Helpers shared by the units of the band engine (report/lrengine.h); not for
// callers outside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/lrengine.h"
#include "report/lrutils.h"

namespace lrengineimpl {

// "[name]" alone on a line (blanks around it allowed): true and the name.
inline bool IsBracketed(const std::string& line, std::string& inner) {
    std::string t = Trim(line);
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') return false;
    if (frMatchBracket(t, 0) != t.size() - 1) return false;
    inner = t.substr(1, t.size() - 2);
    return true;
}

// The lines of a memo joined by sep, without a break after the last one.
inline std::string MemoText(const TStringList& memo, std::string_view sep = "\n") {
    std::vector<std::string> lines;
    for (int i = 0; i < memo.Count(); ++i) lines.push_back(memo[i]);
    return frJoinLines(lines, sep);
}

}  // namespace lrengineimpl
