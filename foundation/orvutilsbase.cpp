#include "orvutilsbase.h"

#include <fmt/format.h>

#include "codepage.h"

namespace {
std::string RenderString(const std::string& s, const char* prefix, bool withoutPrefix) {
    std::string out;
    if (!withoutPrefix) out += prefix;
    // At most the first 120 characters are shown.
    size_t total = Utf8Length(s);
    std::string_view shown = Utf8TruncateChars(s, 120);
    for (char c : shown) {
        if (static_cast<unsigned char>(c) < 32)
            out += fmt::format("0x{:02X}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    if (total > 120) out += fmt::format("...({} more)", total - 120);
    return out;
}
}  // namespace

std::string VariantToText(const Variant& value, bool withoutTypePrefix) {
    switch (value.VarType()) {
        case varEmpty: return "<unassigned>";
        case varNull: return "<null>";
        case varString: return RenderString(value.StringRef(), "(String) ", withoutTypePrefix);
        case varOleStr: return RenderString(value.StringRef(), "(OleStr) ", withoutTypePrefix);
        case varArray: {
            std::string out = "Array: ";
            int dims = value.DimCount();
            for (int d = 1; d <= dims; ++d) out += fmt::format("[{}, {}]", value.LowBound(d), value.HighBound(d));
            if (dims == 1) {
                out += "\r\n";
                for (int i = value.LowBound(1); i <= value.HighBound(1); ++i) {
                    if (i > value.LowBound(1)) out += '\t';
                    out += fmt::format("[{}]: {}", i, VariantToText(value[i], false));
                }
            } else if (dims == 2) {
                for (int j = value.LowBound(2); j <= value.HighBound(2); ++j) {
                    out += "\r\n";
                    for (int i = value.LowBound(1); i <= value.HighBound(1); ++i) {
                        if (i > value.LowBound(1)) out += '\t';
                        out += fmt::format("[{},{}]: {}", i, j, VariantToText(value.Element({i, j}), false));
                    }
                }
            }
            return out;
        }
        default:
            if (value.IsNumeric() || value.IsDate()) return value.AsString();
            return fmt::format("<unknown type ({})>", static_cast<int>(value.VarType()));
    }
}

std::string ChangeCase(std::string_view text, int mode) {
    if (mode == ccUpper) return UpperCase(text);
    if (mode == ccLower) return LowerCase(text);
    return std::string(text);
}
