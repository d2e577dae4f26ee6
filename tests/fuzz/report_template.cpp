// libFuzzer target: report templates loaded and prepared, and texts evaluated
// as report expressions. Load and preparation errors (EfrLoadError,
// EfrPrepareError, other Exception) are expected; a crash, a sanitizer
// report, another exception type or a hang is a fault.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/lrclass.h"
#include "report/lrpars.h"

namespace {

// Names evaluate to their length; functions evaluate their arguments.
class Evaluator : public TfrEvaluator {
public:
    TfrParser* Parser = nullptr;
    Variant GetValue(const std::string& name, bool) override {
        if (name.size() > 8) return Parser->Calc(name.substr(0, name.size() / 2));
        return Variant(static_cast<int64_t>(name.size()));
    }
    bool CallFunction(const std::string& name, const std::vector<std::string>& args, Variant& result) override {
        if (name.size() % 3 == 0) return false;
        Variant acc{std::string()};
        for (const auto& a : args) acc = TfrParser::Add(acc, Parser->Calc(a));
        result = acc;
        return true;
    }
};

}  // namespace

// The font libraries keep process-wide caches until exit; they are not leaks
// of the engine.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\nleak:libcairo\n"
           "leak:libpixman\nleak:libfreetype\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Expressions: every line of the input.
    {
        Evaluator ev;
        TfrParser parser(ev);
        ev.Parser = &parser;
        size_t b = 0;
        int lines = 0;
        while (b <= text.size() && lines++ < 64) {
            size_t e = text.find('\n', b);
            if (e == std::string::npos) e = text.size();
            try {
                parser.Calc(std::string_view(text).substr(b, e - b));
            } catch (const Exception&) {}
            b = e + 1;
        }
    }
    // The whole input as a template.
    TfrReport r;
    r.MaxPages = 4;
    r.MaxRecords = 200;
    r.OnGetValue = [](const std::string& name, Variant& v) {
        if (name.size() < 4) v = static_cast<int64_t>(name.size());
    };
    try {
        r.LoadFromXMLString(text);
        r.PrepareReport();
    } catch (const Exception&) {}
    return 0;
}
