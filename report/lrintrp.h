// Object and band scripts: begin/end blocks, if/then/else, assignments and
// procedure calls. Loops and goto are refused when the script is compiled, so
// a script always ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/variant.h"

class TfrScriptHost {
public:
    virtual ~TfrScriptHost() = default;
    virtual Variant Calc(const std::string& expr) = 0;
    // `target` as written (Visible, Memo1.FillColor, Counter, a[1]).
    virtual void Assign(const std::string& target, const Variant& value) = 0;
};

struct TfrStatement;

class TfrScript {
public:
    TfrScript();
    ~TfrScript();
    TfrScript(TfrScript&&) noexcept;
    TfrScript& operator=(TfrScript&&) noexcept;
    // Raises EfrPrepareError; an unsupported statement raises with the
    // unsupported-feature text naming `object` and `page`.
    static TfrScript Compile(std::string_view text, const std::string& object, int page);
    bool Empty() const { return stmts_.empty(); }
    void Run(TfrScriptHost& host) const;

private:
    std::vector<std::unique_ptr<TfrStatement>> stmts_;
};
