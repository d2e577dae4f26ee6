// The report expression language: lexer, precedence parser and evaluator.
// Names are resolved and unknown functions dispatched through the caller's
// TfrEvaluator; function arguments reach it as unevaluated text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/variant.h"

class TfrEvaluator {
public:
    virtual ~TfrEvaluator() = default;
    // A name met in an expression: as written for [bracketed] names, upper-cased
    // (quoted parts kept) for bare ones. Raises for an undefined symbol.
    virtual Variant GetValue(const std::string& name, bool bracketed) = 0;
    // A function other than the parser's own; false when nobody knows it.
    virtual bool CallFunction(const std::string& name, const std::vector<std::string>& args, Variant& result) = 0;
};

struct TfrExprNode;

class TfrParser {
public:
    static constexpr size_t MaxExpressionLength = 64 * 1024;
    static constexpr int MaxDepth = 64;

    explicit TfrParser(TfrEvaluator& evaluator) : ev_(evaluator) {}
    ~TfrParser();
    TfrParser(const TfrParser&) = delete;
    TfrParser& operator=(const TfrParser&) = delete;

    // Evaluates an expression; raises EfrPrepareError on syntax errors.
    Variant Calc(std::string_view expr);
    // True when the text is one bare identifier (upper-cased in `name`).
    static bool IsPlainName(std::string_view expr, std::string* name = nullptr);

    // Operators shared with the script interpreter.
    static Variant Add(const Variant& a, const Variant& b);
    static Variant Compare(const Variant& a, const Variant& b, int op);
    static bool IsTrue(const Variant& v);

private:
    std::shared_ptr<const TfrExprNode> Parse(std::string_view expr);
    Variant Eval(const TfrExprNode& n);

    TfrEvaluator& ev_;
    std::unordered_map<std::string, std::shared_ptr<const TfrExprNode>> cache_;
    int depth_ = 0;
};

// UTF-8 helpers of the string functions (character positions, 1-based).
size_t frUtf8Length(std::string_view s);
std::string frUtf8Copy(std::string_view s, int64_t start, int64_t count);
int64_t frUtf8Pos(std::string_view sub, std::string_view s);
// Upper-cases a name outside its double-quoted parts.
std::string frUpperName(std::string_view name);
// The raw arguments of "NAME(a, b, c)" from the text after the opening
// bracket; the position after the closing one, or npos when unbalanced.
size_t frSplitArgs(std::string_view text, size_t start, std::vector<std::string>& args);
// The end of a bracketed name starting at `open` ('['), counting nested
// brackets and skipping quoted text; npos when unbalanced.
size_t frMatchBracket(std::string_view text, size_t open);
