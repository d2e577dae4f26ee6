// libFuzzer target: the tokenizer, the name=value list parser and the
// multi-character token cutter on arbitrary texts, delimiter specifications and
// character sets. Their documented failures (Exception) are expected; anything
// else — a crash, a sanitizer report, another exception type, an endless loop —
// is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/orvutils.h"

namespace {

// Cuts the input into fields at the byte 0x01.
std::vector<std::string> Fields(std::string_view data, size_t max) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max) {
        size_t p = data.find('\x01', start);
        if (p == std::string_view::npos) break;
        out.emplace_back(data.substr(start, p - start));
        start = p + 1;
    }
    out.emplace_back(data.substr(start));
    return out;
}

TOrvCharSet SetOf(std::string_view chars) { return TOrvCharSet::FromString(chars); }

void Check(bool ok) {
    if (!ok) std::abort();
}

void FuzzTokenize(uint8_t flags, const std::vector<std::string>& f) {
    static const std::string kSpecs[] = {
        "\"0:,\"",
        std::string("\"0: = \t\n\r\";\"1)();,.=\""),
        std::string("\"0: =\t\n\r\";\"1:()\""),
        std::string("\"0: = \t\n\r\";\"1)<>=\""),
        std::string("\"0: = \t\n\r\";\"2:;\""),
    };
    const std::string& text = f[0];
    // Either one of the system's specifications or a fuzzed one.
    const std::string spec = (flags & 0x80) && f.size() > 1 ? f[1] : kSpecs[flags % 5];
    TStringList tokens;
    std::string rest;
    const int maxTokens = (flags & 0x40) ? (flags & 7) : -1;
    const std::string stop = f.size() > 2 ? f[2] : std::string();
    TokenizeStr(text, spec, flags & 1, flags & 2, maxTokens, tokens, (flags >> 2) & 30, (flags >> 1) & 30, stop,
                flags & 8, rest);
    Check(rest.size() <= text.size());
    for (int i = 0; i < tokens.Count(); ++i) {
        const intptr_t start = tokens.Data(i);
        Check(start >= 1 && start <= static_cast<intptr_t>(text.size()) + 1);
    }
    // The text between any two tokens can be read back.
    const int n = tokens.Count();
    for (int i = 0; i < n && i < 16; ++i) GetOriginalString(tokens, text, i, n, flags & 16);
    if (n > 0) {
        int idx = FindTokenIndex(tokens, "(", 0);
        if (idx >= 0) FindMatchingBracketToken(tokens, idx);
    }
    TStringList args;
    int cmdIdx = -1, endIdx = 0;
    ExtractCommandArgsFromTokens(f.size() > 3 ? f[3] : std::string(), tokens, text, args, cmdIdx, endIdx);
}

void FuzzCommand(uint8_t flags, const std::vector<std::string>& f) {
    TStringList tokens;
    std::vector<int> positions;
    const int n = TokenizeCommand(f[0], tokens, positions, flags & 1, (flags & 2) ? "BEGIN" : "");
    Check(n == tokens.Count());
    TStringList args;
    int cmdPos = (flags & 4) ? static_cast<int>(flags >> 3) : 0, endPos = 0;
    if (ExtractCommandArgs(f.size() > 1 ? f[1] : std::string(":_FE"), f[0], args, cmdPos, endPos))
        Check(endPos >= 1 && endPos <= static_cast<int>(f[0].size()) + 2);
}

void FuzzStringToList(uint8_t flags, const std::vector<std::string>& f) {
    static const TOrvCharSet kDelims[] = {{' ', ',', ';'}, {'\n', ',', ';'}};
    static const TOrvCharSet kQuotes{'"', '\''};
    const TOrvCharSet delims = (flags & 0x80) && f.size() > 1 ? SetOf(f[1]) : kDelims[flags & 1];
    const TOrvCharSet quotes = (flags & 0x40) && f.size() > 2 ? SetOf(f[2]) : kQuotes;
    const char sep = (flags & 0x20) && f.size() > 3 && !f[3].empty() ? f[3][0] : '=';
    TStringList list;
    if (flags & 0x10) list.Add("pre=1");
    StringToList(f[0], &list, flags & 2, flags & 4, delims, quotes, sep, flags & 8);
    Check(list.UpdateCount() == 0);
    MaskSecretValues(f[0], delims, quotes, sep);
}

void FuzzGetTokenS2(uint8_t flags, const std::vector<std::string>& f) {
    std::vector<std::string> delims;
    if (flags & 0x80) {
        for (size_t i = 1; i < f.size(); ++i) delims.push_back(f[i]);
    } else if (flags & 1) {
        delims = {";", ",", "\r\n"};
    }
    const TOrvCharSet quotes = (flags & 2) ? TOrvCharSet{'"'} : TOrvCharSet{'\0'};
    std::string text = f[0], token;
    // Each successful call consumes at least one byte: the loop must end.
    for (;;) {
        const size_t before = text.size();
        if (!GetTokenS2(text, token, delims, quotes)) break;
        Check(text.size() < before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t routine = data[0];
    const uint8_t flags = size > 1 ? data[1] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 1 ? 2 : 1), size > 1 ? size - 2 : 0);
    const std::vector<std::string> f = Fields(rest, 8);
    try {
        switch (routine % 4) {
            case 0:
                FuzzTokenize(flags, f);
                break;
            case 1:
                FuzzCommand(flags, f);
                break;
            case 2:
                FuzzStringToList(flags, f);
                break;
            default:
                FuzzGetTokenS2(flags, f);
                break;
        }
    } catch (const Exception&) {
        // A documented failure of the routine under test.
    }
    // MaskSecretsInArgs accepts any vector.
    MaskSecretsInArgs(f);
    return 0;
}
