/*
 * Turns variant values into display text, either by a memo's packed format code or by the short
 * format written after " #" inside brackets. frFormatInline picks a formatter by the first
 * character of the inline format and hands over to frFormatValue when it recognises none;
 * frFormatValue unpacks the code and chooses a pattern by category. Numbers are formatted with "."
 * and "," first, and WithSeparator exchanges those characters as the last step. A value that does
 * not suit its format, or a pattern that raises Exception, ends in frValueText.
 */
#include "report/lrformat.h"

#include <cmath>

#include "foundation/sysutils.h"
#include "report/lrutils.h"

namespace {

// The foundation formats with "." and ","; the template may ask for another
// decimal character, and then the grouping character gives way.
std::string WithSeparator(std::string s, char sep) {
    if (sep == '.' || sep == 0) return s;
    // With "," as decimal character the two swap roles, so "1,234.56" becomes "1.234,56". With "-"
    // the grouping stays "," and the result is "1,234-56".
    char thousands = sep == ',' ? '.' : ',';
    for (char& c : s) {
        if (c == '.')
            c = sep;
        else if (c == ',')
            c = thousands;
    }
    return s;
}

std::string FixedDecimals(double x, int decimals, bool grouped) {
    // The count may come from a format byte (up to 255) or from typed text, so it is clamped to
    // 0..18 before it sizes the mask. Two grouped decimals give "#,##0.00".
    if (decimals < 0) decimals = 0;
    if (decimals > 18) decimals = 18;
    std::string mask = grouped ? "#,##0" : "0";
    if (decimals > 0) mask += "." + std::string(static_cast<size_t>(decimals), '0');
    return FormatFloat(mask, x);
}

bool IsDateValue(const Variant& v) { return v.IsDate(); }

std::string BoolPair(const Variant& v, std::string_view pair) {
    // The pair is "false text;true text". Without a ";" the whole pair is the false text and true
    // prints as an empty string.
    size_t p = pair.find(';');
    std::string f = std::string(p == std::string_view::npos ? pair : pair.substr(0, p));
    std::string t = p == std::string_view::npos ? std::string() : std::string(pair.substr(p + 1));
    bool truth;
    double x;
    if (v.IsBoolean())
        truth = v.AsBoolean();
    else if (frToNumber(v, x))
        truth = x != 0;
    else
        truth = !v.AsString().empty();
    return truth ? t : f;
}

}  // namespace

TfrFormat TfrFormat::Unpack(int code) {
    TfrFormat f;
    // Unsigned, so that a code with the top bit set shifts without sign extension. For example
    // 0x0103022C unpacks to category 1, variant 3, two decimals and "," (0x2C), which prints
    // 1234.5 as "1.234,50".
    auto u = static_cast<uint32_t>(code);
    f.Category = static_cast<int>((u >> 24) & 0x0F);
    f.Variant = static_cast<int>((u >> 16) & 0xFF);
    f.Decimals = static_cast<int>((u >> 8) & 0xFF);
    f.Separator = static_cast<char>(u & 0xFF);
    // A zero or control byte means no separator was stored, and "." takes its place.
    if (f.Separator < ' ') f.Separator = '.';
    return f;
}

bool frToNumber(const Variant& v, double& out) {
    if (v.IsClear()) return false;
    if (v.IsNumeric() || v.IsDate() || v.IsBoolean()) {
        out = v.AsDouble();
        return true;
    }
    // Blank text does not count as zero: it is reported as not a number, and callers then choose
    // their own fallback.
    if (v.IsString()) {
        std::string s = Trim(v.StringRef());
        return !s.empty() && TryStrToFloat(s, out);
    }
    return false;
}

std::string frValueText(const Variant& v) {
    if (v.IsClear()) return " ";
    if (v.IsDate()) {
        double d = v.AsDouble();
        // The whole part of a date value is the day and the fraction the time, so 0.5 prints as a
        // time alone. Exactly 0 still prints through DateTimeToStr.
        if (std::floor(d) == 0 && d != 0) return TimeToStr(d);
        return DateTimeToStr(d);
    }
    if (v.IsArray()) return " ";
    return v.AsString();
}

std::string frFormatValue(const Variant& v, int format, const std::string& formatStr) {
    if (v.IsClear()) return " ";
    TfrFormat f = TfrFormat::Unpack(format);
    double x = 0;
    try {
        switch (f.Category) {
            case 1: {
                // frToNumber accepts booleans too, so they are turned away separately and print as
                // text under a number format.
                if (!frToNumber(v, x) || v.IsBoolean()) return frValueText(v);
                std::string s;
                switch (f.Variant) {
                    case 0:
                        s = FormatFloat("###.##", x);
                        break;
                    case 1:
                        s = FixedDecimals(x, f.Decimals, false);
                        break;
                    case 2:
                        s = FormatFloat("#,###.##", x);
                        break;
                    case 3:
                        s = FixedDecimals(x, f.Decimals, true);
                        break;
                    case 4:
                        s = FormatFloat(formatStr, x);
                        break;
                    default:
                        return frValueText(v);
                }
                return WithSeparator(s, f.Separator);
            }
            case 2:
            case 3: {
                if (!IsDateValue(v) && !frToNumber(v, x)) {
                    TDateTime d;
                    // Text that is not a number gets a second try as a date-time before it is
                    // printed unchanged.
                    if (!(v.IsString() && TryStrToDateTime(v.StringRef(), d))) return frValueText(v);
                    x = d;
                } else {
                    x = v.AsDouble();
                }
                static const char* dates[] = {"mm.dd.yy", "mm.dd.yyyy", "d mmm yyyy", "d mmmm yyyy"};
                static const char* times[] = {"hh:nn:ss", "h:nn:ss", "hh:nn", "h:nn"};
                // A zero date prints as nothing, while in the time category zero is midnight and
                // is still formatted.
                if (f.Category == 2 && x == 0) return std::string();
                std::string pattern;
                if (f.Variant == 4)
                    pattern = formatStr;
                else if (f.Variant >= 0 && f.Variant < 4)
                    pattern = f.Category == 2 ? dates[f.Variant] : times[f.Variant];
                else
                    return frValueText(v);
                return FormatDateTime(pattern, x);
            }
            case 4: {
                static const char* pairs[] = {"0;1", "No;Yes", "_;x", "False;True"};
                if (f.Variant == 4) return BoolPair(v, formatStr);
                if (f.Variant >= 0 && f.Variant < 4) return BoolPair(v, pairs[f.Variant]);
                return frValueText(v);
            }
            default:
                // Text keeps the system's separator; the format's byte is for numbers.
                return frValueText(v);
        }
    } catch (const Exception&) {
        // A pattern the value cannot take prints the raw value.
        return frValueText(v);
    }
}

bool frSplitInlineFormat(std::string_view text, std::string& expr, std::string& fmt) {
    // Quoted parts of the expression may hold " #" themselves.
    TfrQuoteScan quotes;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (quotes.Inside(c) || quotes.Opens(c)) continue;
        if (c == ' ' && text[i + 1] == '#') {
            expr = std::string(text.substr(0, i));
            fmt = std::string(text.substr(i + 2));
            // The first " #" outside quotes splits the text: "Total #0,2" gives "Total" and "0,2".
            // With nothing after the "#" the result is false although both outputs have been
            // written, so they count only when the result is true.
            return !fmt.empty();
        }
    }
    return false;
}

std::string frFormatInline(const Variant& v, std::string_view fmt, int memoFormat, const std::string& memoFormatStr) {
    if (fmt.empty()) return frFormatValue(v, memoFormat, memoFormatStr);
    char c = fmt[0];
    double x;
    if ((c >= '0' && c <= '9') || c == 'N' || c == 'n') {
        std::string f(fmt);
        if (c == 'N' || c == 'n') f.erase(0, 1);
        if (v.IsClear()) return " ";
        if (!frToNumber(v, x)) return frValueText(v);
        // The last ".", "," or "-" is the decimal character, even when it is the only one in the
        // format.
        size_t dp = f.find_last_of(".,-");
        char sep = dp == std::string::npos ? '.' : f[dp];
        try {
            if (!f.empty() && f[0] >= '0' && f[0] <= '9') {
                int decimals = 0;
                // In the digit form the number after the separator is the count of decimals: "0,2"
                // prints 1234.5 as "1234,50". No separator, or no readable count, means no
                // decimals.
                if (dp != std::string::npos) decimals = StrToIntDef(f.substr(dp + 1), 0);
                return WithSeparator(FixedDecimals(x, decimals, false), sep);
            }
            // The mask is rewritten to the "." and "," that FormatFloat expects, and the wanted
            // characters return afterwards. "N#.##0,00" becomes "#,##0.00", 1234.5 gives
            // "1,234.50", and WithSeparator makes it "1.234,50".
            if (dp != std::string::npos) f[dp] = '.';
            // Other "." and "," of the pattern group thousands.
            for (size_t i = 0; i < f.size(); ++i)
                if (i != dp && (f[i] == '.' || f[i] == ',' || f[i] == '-') && i < dp) f[i] = ',';
            return WithSeparator(FormatFloat(f, x), sep);
        } catch (const Exception&) { return frValueText(v); }
    }
    if (c == 'D' || c == 'd' || c == 'T' || c == 't') {
        if (v.IsClear()) return " ";
        // Text is taken here only if it holds a number; a date written as text is printed as it
        // stands.
        if (!frToNumber(v, x)) return frValueText(v);
        try {
            return FormatDateTime(fmt.substr(1), x);
        } catch (const Exception&) { return frValueText(v); }
    }
    if (c == 'B' || c == 'b') {
        if (v.IsClear()) return " ";
        return BoolPair(v, fmt.substr(1));
    }
    return frFormatValue(v, memoFormat, memoFormatStr);
}
