// Texts of dates and numbers under the system's format settings: formatting
// and parsing.
#include "foundation/sysutils.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

// ---------------------------------------------------------------------------
// Formatting of dates

const TFormatSettings& FormatSettings() {
    // Built on the first call and then shared by reference for the rest of the run. It is const,
    // so the routines below can read it without copying or locking.
    static const TFormatSettings settings;
    return settings;
}

namespace {

// The width is only a minimum and is filled with zeros: 7 gives "07" at width 2 and "7" at width
// 1, while 12 at width 1 is still "12".
void AppendNum(std::string& out, int value, int width) { out += fmt::format("{:0{}d}", value, width); }

// Compares without regard to case, so "Yy" is a run of two; the letter passed in must be lower
// case. The callers already stand on that letter, so the result is at least 1 and adding it to the
// position moves the scan on.
size_t CountRun(std::string_view f, size_t i, char lower) {
    size_t n = 0;
    while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == lower) ++n;
    return n;
}

void FormatDateTimeInto(std::string& out, std::string_view f, TDateTime value, int depth);

// Walks the format once from left to right and appends to out. The codes c, t, ddddd and longer
// runs of d stand for whole formats from the settings and are expanded by calling this function
// again with a higher depth. At depth 2 they add nothing, which ends the recursion even if a
// setting refers to itself.
void FormatDateTimeInto(std::string& out, std::string_view f, TDateTime value, int depth) {
    const TFormatSettings& fs = FormatSettings();
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    // Is there an am/pm marker? It makes hours 12-hour based.
    std::string lf = LowerCase(f);
    // The whole format is searched before the loop because the marker normally stands after the
    // hours: at "hh" in "hh:nn am/pm" the hour must already be known to be 12-hour based. A nested
    // format is judged by its own text alone.
    bool clock12 = lf.find("am/pm") != std::string::npos || lf.find("a/p") != std::string::npos ||
                   lf.find("ampm") != std::string::npos;
    // Decides whether m means minutes or month. Separators and literals leave the flag set, so
    // "hh:mm" gives minutes, while the mm in "dd/mm" follows a day and gives the month.
    bool lastWasHour = false;
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '"' || c == '\'') {
            // Quoted text is copied without reading codes in it. With no closing quote it runs to
            // the end of the format, and the position then lands past the end, which stops the
            // loop.
            size_t j = f.find(c, i + 1);
            if (j == std::string_view::npos) j = f.size();
            out.append(f.substr(i + 1, j - i - 1));
            i = j + 1;
            continue;
        }
        if (c == '/') {
            // A slash or a colon stands for the configured separator; it has to be quoted to be
            // certain of appearing as itself.
            out += fs.DateSeparator;
            ++i;
            continue;
        }
        if (c == ':') {
            out += fs.TimeSeparator;
            ++i;
            continue;
        }
        switch (lc) {
            case 'y': {
                size_t n = CountRun(f, i, 'y');
                // For the year 2024, one or two letters give "24" and three or more give "2024".
                if (n <= 2)
                    AppendNum(out, y % 100, 2);
                else
                    AppendNum(out, y, 4);
                i += n;
                lastWasHour = false;
                continue;
            }
            case 'm': {
                size_t n = CountRun(f, i, 'm');
                // Only one or two letters can mean minutes. Three or more are a month name even
                // straight after an hour.
                if (lastWasHour && n <= 2) {
                    if (n == 1)
                        AppendNum(out, mi, 1);
                    else
                        AppendNum(out, mi, 2);
                } else if (n == 1) {
                    AppendNum(out, mo, 1);
                } else if (n == 2) {
                    AppendNum(out, mo, 2);
                } else if (n == 3) {
                    out += fs.ShortMonthNames[mo - 1];
                } else {
                    out += fs.LongMonthNames[mo - 1];
                }
                i += n;
                lastWasHour = false;
                continue;
            }
            case 'd': {
                size_t n = CountRun(f, i, 'd');
                // Taken down by one because the day name arrays are indexed from zero.
                int dow = DayOfWeek(value) - 1;
                // One or two letters give the day number, three or four a name, five the short
                // date format and six or more the long one. Whichever case applies, the whole run
                // is consumed below.
                if (n == 1)
                    AppendNum(out, d, 1);
                else if (n == 2)
                    AppendNum(out, d, 2);
                else if (n == 3)
                    out += fs.ShortDayNames[dow];
                else if (n == 4)
                    out += fs.LongDayNames[dow];
                else if (n == 5 && depth < 2)
                    FormatDateTimeInto(out, fs.ShortDateFormat, value, depth + 1);
                else if (depth < 2)
                    FormatDateTimeInto(out, fs.LongDateFormat, value, depth + 1);
                i += n;
                lastWasHour = false;
                continue;
            }
            case 'h': {
                size_t n = CountRun(f, i, 'h');
                int hh = h;
                if (clock12) {
                    // Maps hours 0 and 12 to 12, and 13 to 1.
                    hh = h % 12;
                    if (hh == 0) hh = 12;
                }
                AppendNum(out, hh, n >= 2 ? 2 : 1);
                i += n;
                lastWasHour = true;
                continue;
            }
            case 'n': {
                size_t n = CountRun(f, i, 'n');
                AppendNum(out, mi, n >= 2 ? 2 : 1);
                i += n;
                lastWasHour = false;
                continue;
            }
            case 's': {
                size_t n = CountRun(f, i, 's');
                AppendNum(out, s, n >= 2 ? 2 : 1);
                i += n;
                lastWasHour = false;
                continue;
            }
            case 'z': {
                size_t n = CountRun(f, i, 'z');
                // Three or more letters pad to three digits, so 7 milliseconds give "007"; fewer
                // give "7".
                AppendNum(out, ms, n >= 3 ? 3 : 1);
                i += n;
                continue;
            }
            case 'a': {
                // The match ignores case but the output is cut from the format itself, so "AM/PM"
                // yields "PM" and "am/pm" yields "pm". The longer forms must be tried here before
                // the letter is taken as a literal.
                if (lf.compare(i, 5, "am/pm") == 0) {
                    out += h < 12 ? std::string(f.substr(i, 2)) : std::string(f.substr(i + 3, 2));
                    i += 5;
                    continue;
                }
                if (lf.compare(i, 3, "a/p") == 0) {
                    out += h < 12 ? f[i] : f[i + 2];
                    i += 3;
                    continue;
                }
                if (lf.compare(i, 4, "ampm") == 0) {
                    // Unlike the two forms with a slash, this one takes its text from the
                    // settings.
                    out += h < 12 ? fs.TimeAMString : fs.TimePMString;
                    i += 4;
                    continue;
                }
                out += c;
                ++i;
                continue;
            }
            case 'c': {
                if (depth < 2) {
                    FormatDateTimeInto(out, fs.ShortDateFormat, value, depth + 1);
                    // The time is left out when the time part is zero, so a value at exactly
                    // midnight shows as a date alone.
                    if (TimeOf(value) != 0) {
                        out += ' ';
                        FormatDateTimeInto(out, fs.LongTimeFormat, value, depth + 1);
                    }
                }
                ++i;
                continue;
            }
            case 't': {
                size_t n = CountRun(f, i, 't');
                if (depth < 2)
                    FormatDateTimeInto(out, n >= 2 ? fs.LongTimeFormat : fs.ShortTimeFormat, value, depth + 1);
                i += n;
                continue;
            }
            default:
                out += c;
                ++i;
        }
    }
}
}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime value) {
    std::string out;
    // An empty format behaves like "c", the short date with an optional long time. Depth 0 leaves
    // room for two levels of nested formats.
    FormatDateTimeInto(out, format.empty() ? std::string_view("c") : format, value, 0);
    return out;
}

std::string DateToStr(TDateTime value) { return FormatDateTime(FormatSettings().ShortDateFormat, value); }
std::string TimeToStr(TDateTime value) { return FormatDateTime(FormatSettings().LongTimeFormat, value); }
std::string DateTimeToStr(TDateTime value) { return FormatDateTime("c", value); }

namespace {
// Accepts digits only, with no sign or spaces. The limit of nine characters keeps the sum within
// an int, since 999999999 still fits, and out is left untouched on failure.
bool ParseUInt(std::string_view s, int& out) {
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The parts are views into s, so the text behind it must outlive them. Empty parts are kept,
// "1//2" giving three, and there is at least one part even for an empty text.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
    return parts;
}
}  // namespace

// Splits the text at the date separator, gives the numbers their meaning by the field order of the
// short date format, and leaves the check of the calendar date to TryEncodeDate. Two fields mean a
// date without a year.
bool TryStrToDate(std::string_view text, TDateTime& out) {
    std::string t = Trim(text);
    const TFormatSettings& fs = FormatSettings();
    // The parts point into t, which must therefore stay unchanged until the year's length has been
    // taken further down.
    auto parts = SplitOn(t, fs.DateSeparator);
    if (parts.size() < 2 || parts.size() > 3) return false;
    // Order of the fields follows the short date format (d, m, y here).
    std::string order;
    // Keeps the first appearance of each letter, so "dd/mm/yyyy" is reduced to "dmy".
    for (char c : LowerCase(fs.ShortDateFormat))
        if ((c == 'd' || c == 'm' || c == 'y') && order.find(c) == std::string::npos) order += c;
    int vals[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParseUInt(Trim(parts[i]), vals[i])) return false;
    int d = 0, m = 0, y = 0;
    bool yearGiven = parts.size() == 3;
    size_t vi = 0;
    for (char c : order) {
        // Skipping the year without consuming a value keeps the other two in step: with the order
        // "ymd", the text "3/15" is read as month 3, day 15.
        if (c == 'y' && !yearGiven) continue;
        if (vi >= parts.size()) break;
        int v = vals[vi++];
        if (c == 'd') d = v;
        if (c == 'm') m = v;
        if (c == 'y') y = v;
    }
    // The length of the typed year decides, not its value: "24" is given a century below, while
    // "0024" stays the year 24.
    int yearLen =
        yearGiven ? static_cast<int>(Trim(parts[order.find('y') < parts.size() ? order.find('y') : 2]).size()) : 0;
    if (!yearGiven) {
        y = YearOf(Now());
    } else if (yearLen <= 2) {
        // Century window of 50 years around the current year.
        int cur = YearOf(Now());
        // With the current year 2024, 74 becomes 2074 and 75 becomes 1975, since 2075 is more than
        // 50 years ahead. Late in a century the other branch acts: in 2060, 05 first becomes 2005
        // and then 2105.
        int century = cur / 100 * 100;
        y += century;
        if (y > cur + 50)
            y -= 100;
        else if (y <= cur - 50)
            y += 100;
    }
    return TryEncodeDate(y, m, d, out);
}

// Raises EConvertError with the rejected text where TryStrToDate only returns false, so r is read
// only after it has been set.
TDateTime StrToDate(std::string_view text) {
    TDateTime r;
    if (!TryStrToDate(text, r)) throw EConvertError(fmt::format("\"{}\" is not a valid date format", text));
    return r;
}

// Peels the text from the end: first the am/pm marker, then the milliseconds after a dot, and what
// is left is split into one to three fields. Missing minutes and seconds stay zero, so "7" is
// seven o'clock.
bool TryStrToTime(std::string_view text, TDateTime& out) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    std::string ampm;
    std::string lt = LowerCase(t);
    // Minus one means no marker was given and the hour is taken as it stands; 0 and 12 are the
    // hours to add for am and pm.
    int addHours = -1;
    if (EndsStr("am", lt) || EndsStr("pm", lt)) {
        addHours = EndsStr("pm", lt) ? 12 : 0;
        t = Trim(t.substr(0, t.size() - 2));
    }
    std::string ms;
    size_t dot = t.find('.');
    if (dot != std::string::npos) {
        ms = t.substr(dot + 1);
        t = t.substr(0, dot);
    }
    auto parts = SplitOn(t, FormatSettings().TimeSeparator);
    if (parts.empty() || parts.size() > 3) return false;
    int v[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParseUInt(parts[i], v[i])) return false;
    int msec = 0;
    if (!ms.empty() && !ParseUInt(ms, msec)) return false;
    if (addHours >= 0) {
        if (v[0] < 1 || v[0] > 12) return false;
        // The remainder turns 12 into 0 before the offset is added: 12 am gives 0, 12 pm gives 12
        // and 3 pm gives 15. The check before it refuses hours such as 0 or 15 beside a marker.
        v[0] = v[0] % 12 + addHours;
    }
    return TryEncodeTime(v[0], v[1], v[2], msec, out);
}

// Without a space the text is tried as a date first and as a time second. Otherwise the first
// space divides the two, so a marker set apart by another space, as in "3:30 pm", stays with the
// time.
bool TryStrToDateTime(std::string_view text, TDateTime& out) {
    std::string t = Trim(text);
    size_t sp = t.find(' ');
    if (sp == std::string::npos) {
        if (TryStrToDate(t, out)) return true;
        return TryStrToTime(t, out);
    }
    TDateTime d, tm;
    if (!TryStrToDate(t.substr(0, sp), d)) return false;
    if (!TryStrToTime(t.substr(sp + 1), tm)) return false;
    // Before day zero the time is subtracted, so that the fraction grows away from zero: day -2
    // with a time of 0.25 becomes -2.25. Adding would give -1.75, whose whole part is a different
    // day.
    out = d >= 0 ? d + tm : d - tm;
    return true;
}

TDateTime StrToDateTime(std::string_view text) {
    TDateTime r;
    if (!TryStrToDateTime(text, r)) throw EConvertError(fmt::format("\"{}\" is not a valid date and time", text));
    return r;
}

// ---------------------------------------------------------------------------
// Numbers

std::string IntToStr(int64_t value) { return std::to_string(value); }

// The digits are upper case and the count is a minimum: 255 with 4 digits gives "00FF", and longer
// values are not cut.
std::string IntToHex(uint64_t value, int digits) { return fmt::format("{:0{}X}", value, digits); }

// Reads an optional sign, an optional "$" or "0x" prefix and then digits up to the end. Nothing is
// trimmed, so a space anywhere makes it fail, and out is written only on success.
bool TryStrToInt64(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (text[i] == '-' || text[i] == '+') {
        neg = text[i] == '-';
        ++i;
    }
    if (i >= text.size()) return false;
    int base = 10;
    if (text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses a prefix with no digit after it, such as "$" or "0x".
    if (i >= text.size()) return false;
    uint64_t v = 0;
    // The negative side reaches one further, so that -9223372036854775808 can be read.
    const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tested before multiplying, so v cannot wrap around. With v at 922337203685477580 and no
        // minus sign, a next digit 7 still passes and 8 is refused.
        if (v > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            // Hexadecimal texts may fill all 64 bits, as the platform allows.
            if (base == 16 && !neg && v <= (UINT64_MAX - digit) / 16) {
                // Sixteen digits F fill v completely and come out as -1 after the cast at the end;
                // a seventeenth digit fails the test above.
                v = v * 16 + digit;
                continue;
            }
            return false;
        }
        v = v * base + digit;
    }
    // The negation is done on the unsigned value, because the lowest 64-bit number has no positive
    // signed counterpart.
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

bool TryStrToInt(std::string_view text, int32_t& out) {
    int64_t v;
    if (!TryStrToInt64(text, v)) return false;
    // The text is read as 64 bits first and then checked, so 2147483648 is refused instead of
    // being cut to 32 bits.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

int32_t StrToInt(std::string_view text) {
    int32_t v;
    if (!TryStrToInt(text, v)) throw EConvertError(fmt::format("\"{}\" is an invalid integer", text));
    return v;
}

int64_t StrToInt64(std::string_view text) {
    int64_t v;
    if (!TryStrToInt64(text, v)) throw EConvertError(fmt::format("\"{}\" is an invalid integer", text));
    return v;
}

// The default covers every failure, a number outside the 32-bit range as well as a malformed text.
int32_t StrToIntDef(std::string_view text, int32_t def) {
    int32_t v;
    return TryStrToInt(text, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
    int64_t v;
    return TryStrToInt64(text, v) ? v : def;
}

// Rewrites the text with a dot as decimal separator, because std::from_chars ignores the locale
// and the settings, and then requires it to read the text to its end.
bool TryStrToFloat(std::string_view text, double& out) {
    std::string t = Trim(text);
    if (t.empty()) return false;
    char dec = FormatSettings().DecimalSeparator;
    std::string norm;
    norm.reserve(t.size());
    bool digits = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == dec)
            c = '.';
        else if (c == '.')
            return false;  // only the settings' separator is accepted
        if (c >= '0' && c <= '9') digits = true;
        // The filter also keeps out "inf" and "nan", which std::from_chars would accept as
        // numbers.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
        norm += c;
    }
    if (!digits) return false;
    const char* b = norm.c_str();
    const char* e = b + norm.size();
    // std::from_chars does not take a leading plus sign, so it is stepped over.
    if (*b == '+') ++b;
    auto res = std::from_chars(b, e, out);
    // Both tests are needed: "1-2" converts without error but stops at the minus, and "1e999" is
    // reported as out of range.
    return res.ec == std::errc() && res.ptr == e;
}

double StrToFloat(std::string_view text) {
    double v;
    if (!TryStrToFloat(text, v)) throw EConvertError(fmt::format("\"{}\" is an invalid float", text));
    return v;
}

double StrToFloatDef(std::string_view text, double def) {
    double v;
    return TryStrToFloat(text, v) ? v : def;
}

// Lets the scientific form do the rounding, then lays out its digits again by hand. The precision
// counts significant digits and must be at least 1, since one of them stands before the point.
std::string FloatToStrPrec(double value, int precision) {
    if (std::isnan(value)) return "Nan";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (value == 0) return "0";
    // Round to the precision and decide between fixed and scientific notation
    // like the platform's general format: scientific when the exponent is not
    // below the precision or below -5.
    std::string sci = fmt::format("{:.{}e}", value, precision - 1);
    // The exponent is taken after rounding: 9.99 at precision 2 becomes "1.0e+01" and so is laid
    // out as "10".
    size_t epos = sci.find('e');
    int exp = std::stoi(sci.substr(epos + 1));
    std::string mant = sci.substr(0, epos);
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digitsOnly;
    for (char c : mant)
        if (c != '.') digitsOnly += c;
    while (digitsOnly.size() > 1 && digitsOnly.back() == '0') digitsOnly.pop_back();
    std::string out;
    char dec = FormatSettings().DecimalSeparator;
    // At precision 15, 1e15 gives "1E15" and 0.000001 gives "1E-6", while 0.00001 is still written
    // out. The exponent carries no plus sign and no padding.
    if (exp >= precision || exp < -5) {
        out = digitsOnly.substr(0, 1);
        if (digitsOnly.size() > 1) {
            out += dec;
            out += digitsOnly.substr(1);
        }
        out += "E";
        if (exp < 0) out += "-";
        out += std::to_string(std::abs(exp));
    } else if (exp < 0) {
        out = "0";
        out += dec;
        out += std::string(static_cast<size_t>(-exp - 1), '0');
        out += digitsOnly;
    } else {
        // The digits before the separator number one more than the exponent. For 1200 the digits
        // are "12" and the exponent is 3, so two zeros are put back.
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digitsOnly.size() <= intLen) {
            out = digitsOnly + std::string(intLen - digitsOnly.size(), '0');
        } else {
            out = digitsOnly.substr(0, intLen);
            out += dec;
            out += digitsOnly.substr(intLen);
        }
    }
    return neg ? "-" + out : out;
}

// A double holds any decimal number of 15 significant digits faithfully, so binary residue stays
// hidden: 0.1 + 0.2 shows as 0.3.
std::string FloatToStr(double value) { return FloatToStrPrec(value, 15); }

std::string FloatToStrFixed(double value, int decimals) {
    std::string s = fmt::format("{:.{}f}", value, decimals);
    char dec = FormatSettings().DecimalSeparator;
    if (dec != '.')
        for (char& c : s)
            if (c == '.') c = dec;
    if (s == "-" + std::string("0") || (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos))
        s.erase(0, 1);  // no negative zero
    return s;
}

namespace {
// One section of a FormatFloat mask.
std::string FormatFloatSection(std::string_view mask, double value, bool forceUnsigned) {
    // Find the layout: digits placeholders before and after the decimal point,
    // thousands grouping, exponent.
    const TFormatSettings& fs = FormatSettings();
    // A zero in the mask is a digit that must appear, a hash one that may. "#,##0.00" counts three
    // hashes and one zero before the point and two zeros after it.
    int intZeros = 0, intHashes = 0, decZeros = 0, decHashes = 0;
    bool seenDot = false, thousands = false;
    size_t expPos = std::string_view::npos;
    char expSign = 0;
    int expDigits = 0;
    bool inQuote = false;
    char quoteCh = 0;
    // The number takes the place of the mask from the first to the last placeholder; the literals
    // printed are those outside that range.
    size_t firstPh = std::string_view::npos, lastPh = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        char c = mask[i];
        if (inQuote) {
            if (c == quoteCh) inQuote = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            inQuote = true;
            quoteCh = c;
            continue;
        }
        // Once an exponent has begun only zeros belong to it, giving its least number of digits.
        // The first other character ends the scan and is printed later as a literal.
        if (expPos != std::string_view::npos) {
            if (c == '0')
                ++expDigits, lastPh = i;
            else
                break;
            continue;
        }
        if (c == '0' || c == '#') {
            if (firstPh == std::string_view::npos) firstPh = i;
            lastPh = i;
            if (seenDot)
                (c == '0' ? decZeros : decHashes)++;
            else
                (c == '0' ? intZeros : intHashes)++;
        } else if (c == '.') {
            // In a mask such as ".00" the point is itself the first placeholder and must not be
            // printed as a literal.
            if (firstPh == std::string_view::npos) firstPh = i;
            lastPh = i;
            seenDot = true;
        } else if (c == ',') {
            // Where the comma stands does not matter: one outside quotes and ahead of any exponent
            // turns on grouping for the whole integer part.
            thousands = true;
        } else if ((c == 'E' || c == 'e') && i + 1 < mask.size() && (mask[i + 1] == '+' || mask[i + 1] == '-')) {
            expPos = i;
            expSign = mask[i + 1];
            ++i;
        }
    }
    double v = forceUnsigned ? std::fabs(value) : value;
    bool neg = v < 0;
    v = std::fabs(v);
    std::string number;
    int decimals = decZeros + decHashes;
    if (expPos != std::string_view::npos) {
        int exp = 0;
        if (v != 0) {
            // Leaves as many digits before the point as the mask has integer placeholders: 12345
            // under "00.0E+0" gets exponent 3 and shows as 12.3E+3. Zero is kept away from the
            // logarithm, which would be infinite.
            exp =
                static_cast<int>(std::floor(std::log10(v))) - (intZeros + intHashes > 0 ? intZeros + intHashes - 1 : 0);
        }
        double mant = v / std::pow(10.0, exp);
        std::string m = fmt::format("{:.{}f}", mant, decimals);
        // Remove optional trailing decimals
        if (decHashes > 0) {
            size_t dot = m.find('.');
            if (dot != std::string::npos) {
                // Zeros are dropped only down to the required decimals: under "0.0##E+0" a
                // mantissa of "1.500" becomes "1.5". The point goes too when nothing is left after
                // it.
                size_t minLen = dot + 1 + static_cast<size_t>(decZeros);
                while (m.size() > minLen && m.back() == '0') m.pop_back();
                if (m.back() == '.') m.pop_back();
            }
        }
        for (char& c : m)
            if (c == '.') c = fs.DecimalSeparator;
        std::string es = std::to_string(std::abs(exp));
        while (static_cast<int>(es.size()) < expDigits) es = "0" + es;
        // The letter keeps the case it has in the mask. A negative exponent shows its minus in
        // either form, a positive one shows a plus only for "E+".
        number = m + mask[expPos] + (exp < 0 ? "-" : (expSign == '+' ? "+" : "")) + es;
    } else {
        std::string m = fmt::format("{:.{}f}", v, decimals);
        std::string ip = m, dp;
        size_t dot = m.find('.');
        if (dot != std::string::npos) {
            ip = m.substr(0, dot);
            dp = m.substr(dot + 1);
        }
        // Optional trailing decimals
        while (static_cast<int>(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
        // Integer part: strip leading zeros down to the required count.
        while (ip.size() > 1 && ip[0] == '0') ip.erase(0, 1);
        // Without a zero before the point in the mask, an empty integer part is allowed: 0.5 under
        // "#.00" gives ".50". The padding that follows turns 7 under "000" into "007".
        if (ip == "0" && intZeros == 0) ip.clear();
        while (static_cast<int>(ip.size()) < intZeros) ip = "0" + ip;
        if (thousands && ip.size() > 3) {
            std::string g;
            int cnt = 0;
            // Works from the last digit to the first. The test on k prevents a separator in front
            // of the number when its length is a multiple of three, so 123456 gets just one.
            for (size_t k = ip.size(); k-- > 0;) {
                g.insert(g.begin(), ip[k]);
                if (++cnt % 3 == 0 && k > 0) g.insert(g.begin(), fs.ThousandSeparator);
            }
            ip = g;
        }
        number = ip;
        if (!dp.empty()) {
            number += fs.DecimalSeparator;
            number += dp;
        }
        if (number.empty()) number = "";
        // A value that rounds to zero is not negative.
        bool allZero = number.find_first_not_of(std::string("0") + fs.DecimalSeparator + fs.ThousandSeparator) ==
                       std::string::npos;
        // Under "0.00", -0.001 shows as "0.00" and not "-0.00". The sign can be judged only here,
        // once the rounded digits are known.
        if (allZero) neg = false;
    }
    // Assemble: literals before the first placeholder, number, literals after.
    std::string out;
    // Copies literals without their quotes and drops unquoted commas, which only switch on
    // grouping. Both ranges passed in begin outside quotes, so starting with q false is right.
    auto appendLiterals = [&](size_t from, size_t to) {
        bool q = false;
        char qc = 0;
        for (size_t i = from; i < to && i < mask.size(); ++i) {
            char c = mask[i];
            if (q) {
                if (c == qc)
                    q = false;
                else
                    out += c;
                continue;
            }
            if (c == '"' || c == '\'') {
                q = true;
                qc = c;
                continue;
            }
            if (c == ',') continue;
            out += c;
        }
    };
    // A section without placeholders prints its text alone, with neither number nor sign, which
    // lets a zero section hold just a word or a dash.
    if (firstPh == std::string_view::npos) {
        appendLiterals(0, mask.size());
        return out;
    }
    appendLiterals(0, firstPh);
    // The minus stands next to the number, after any leading literal: -5 under "$0.00" gives
    // "$-5.00".
    if (neg) out += '-';
    out += number;
    appendLiterals(lastPh + 1, mask.size());
    return out;
}

// Cuts at semicolons outside quotes. The sections are views into the mask, empty ones are kept,
// and there is at least one, so the caller may use the first without checking.
std::vector<std::string_view> SplitMaskSections(std::string_view mask) {
    std::vector<std::string_view> secs;
    bool q = false;
    char qc = 0;
    size_t start = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        char c = mask[i];
        if (q) {
            if (c == qc) q = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            q = true;
            qc = c;
        } else if (c == ';') {
            secs.push_back(mask.substr(start, i - start));
            start = i + 1;
        }
    }
    secs.push_back(mask.substr(start));
    return secs;
}
}  // namespace

// The sections serve positive, negative and zero values in that order. An absent or empty section
// falls back to the first one, which then writes the minus sign itself.
std::string FormatFloat(std::string_view mask, double value) {
    if (mask.empty()) return FloatToStr(value);
    auto secs = SplitMaskSections(mask);
    if (secs.size() >= 3 && value == 0 && !secs[2].empty()) return FormatFloatSection(secs[2], value, true);
    // The section chosen for negative values must show the sign in its own text, so the number is
    // passed on as unsigned: -5 under "0.00;(0.00)" gives "(5.00)".
    if (secs.size() >= 2 && value < 0 && !secs[1].empty()) return FormatFloatSection(secs[1], value, true);
    return FormatFloatSection(secs[0], value, false);
}
