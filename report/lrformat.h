// Display formats of memo values: the packed Format codes of a memo and the
// inline "[expression #format]" form. Patterns go through the foundation's
// FormatFloat / FormatDateTime and its one format-settings object.
#pragma once

#include <string>
#include <string_view>

#include "foundation/variant.h"

// Category / variant / decimals / separator packed as in the template.
struct TfrFormat {
    int Category = 0;
    int Variant = 0;
    int Decimals = 0;
    char Separator = '.';
    static TfrFormat Unpack(int code);
};

// The text of a value without a format: numbers in general form, a date-time
// without date part as a time, null and unassigned as one space.
std::string frValueText(const Variant& v);
// A value under a memo's Format / FormatStr. Values that cannot take the format
// print as frValueText does.
std::string frFormatValue(const Variant& v, int format, const std::string& formatStr);
// "[expr #fmt]": true and the two parts when the bracket text carries a format.
bool frSplitInlineFormat(std::string_view text, std::string& expr, std::string& fmt);
// A value under an inline format; other first characters use the memo's own.
std::string frFormatInline(const Variant& v, std::string_view fmt, int memoFormat, const std::string& memoFormatStr);
// A number as a value of a text (strings convert when they hold a number).
bool frToNumber(const Variant& v, double& out);
