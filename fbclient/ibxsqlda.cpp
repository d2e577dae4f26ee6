/*
 * Converts between C++ values and the XSQLVAR entries through which the Firebird client library
 * exchanges a statement's columns and parameters. SetCount sizes the XSQLDA block; once its
 * entries have been described, Initialize names them and gives each one a data buffer and a null
 * indicator, which the getters and setters rely on. The getters deal with NULL first and then go
 * by the SQL type. The setters mostly retype the entry to suit the value, leave the conversion to
 * the real column type to the server, and write to all entries of the same name. A blob value
 * travels as a blob id or, if there is room, inline as text.
 */
#include "fbclient/ibxsqlda.h"

#include "fbclient/ibsql.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fbclient/ibblob.h"
#include "fbclient/orvsqlparser.h"

namespace {

const char* const SInvalidDataConversion = "Invalid data conversion";

// Powers of ten that fit in an int64_t, indexed by exponent. The index must stay within 0 to 18,
// so callers test the exponent before they look it up.
constexpr int64_t Pow10[19] = {1LL,
                               10LL,
                               100LL,
                               1000LL,
                               10000LL,
                               100000LL,
                               1000000LL,
                               10000000LL,
                               100000000LL,
                               1000000000LL,
                               10000000000LL,
                               100000000000LL,
                               1000000000000LL,
                               10000000000000LL,
                               100000000000000LL,
                               1000000000000000LL,
                               10000000000000000LL,
                               100000000000000000LL,
                               1000000000000000000LL};

bool IsTextType(int t) { return t == SQL_TEXT || t == SQL_VARYING; }
bool IsFloatType(int t) { return t == SQL_DOUBLE || t == SQL_FLOAT || t == SQL_D_FLOAT; }
bool IsIntType(int t) { return t == SQL_SHORT || t == SQL_LONG || t == SQL_INT64; }
bool IsDateType(int t) { return t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_TYPE_TIME; }

// The longest 64-bit value takes 20 characters with its sign, so the buffer cannot be too small
// and the result of to_chars needs no check.
void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes two digits without a terminator and returns the position after them, so that calls can be
// chained. Only the last two digits of v are kept.
char* Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Like Put2 for a four-digit year. A year outside 0 to 9999 is written at its natural length
// instead, at most 11 characters for an int, so the caller's buffer must have room for that.
char* Put4(char* p, int v) {
    if (v < 0 || v > 9999) return std::to_chars(p, p + 12, v).ptr;
    p[0] = static_cast<char>('0' + v / 1000);
    p[1] = static_cast<char>('0' + v / 100 % 10);
    p[2] = static_cast<char>('0' + v / 10 % 10);
    p[3] = static_cast<char>('0' + v % 10);
    return p + 4;
}

// The decimal text of v scaled by 10^-decimals with trailing zeros of the
// fraction dropped (the general currency text).
void AppendScaled(std::string& out, int64_t v, int decimals) {
    if (decimals <= 0) {
        AppendInt(out, v);
        return;
    }
    bool neg = v < 0;
    // The magnitude is taken in unsigned arithmetic because negating INT64_MIN as a signed value
    // would overflow. For example, v = -12050 with 4 decimals gives u = 12050, ip = 1 and fp =
    // 2050, which ends as "-1.205".
    uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    uint64_t p = static_cast<uint64_t>(Pow10[decimals]);
    uint64_t ip = u / p, fp = u % p;
    char buf[48];
    char* q = buf;
    if (neg) *q++ = '-';
    q = std::to_chars(q, buf + 24, ip).ptr;
    if (fp != 0) {
        *q++ = FormatSettings().DecimalSeparator;
        char* frac = q;
        // Filling from the right keeps the leading zeros of the fraction: a remainder of 5 with 2
        // decimals becomes "05", not "5".
        for (int k = decimals - 1; k >= 0; --k) {
            frac[k] = static_cast<char>('0' + fp % 10);
            fp /= 10;
        }
        q = frac + decimals;
        while (q[-1] == '0') --q;  // the fraction is not zero: a digit other than 0 stops this
    }
    out.append(buf, static_cast<size_t>(q - buf));
}

// The system's default formats "dd/mm/yyyy" and "hh:nn:ss" are written
// directly; any other setting goes through FormatDateTime.
bool DefaultDateTimeFormats() {
    // Evaluated once, at the first call, and kept for the life of the process. A later change of
    // the format settings does not alter which path is taken.
    static const bool fast = [] {
        const TFormatSettings& fs = FormatSettings();
        return fs.ShortDateFormat == "dd/mm/yyyy" && fs.LongTimeFormat == "hh:nn:ss" && fs.DateSeparator == '/' &&
               fs.TimeSeparator == ':';
    }();
    return fast;
}

// Appends the short date (withDate) and the long time (withTime), joined by a blank.
void AppendDateTime(std::string& out, int year, int month, int day, int hour, int minute, int second, bool withDate,
                    bool withTime) {
    if (DefaultDateTimeFormats()) {
        char buf[40];
        char* p = buf;
        if (withDate) {
            p = Put2(p, day);
            *p++ = '/';
            p = Put2(p, month);
            *p++ = '/';
            p = Put4(p, year);
            if (withTime) *p++ = ' ';
        }
        if (withTime) {
            p = Put2(p, hour);
            *p++ = ':';
            p = Put2(p, minute);
            *p++ = ':';
            p = Put2(p, second);
        }
        out.append(buf, static_cast<size_t>(p - buf));
        return;
    }
    // The slower path for other settings: the parts are encoded into date values again so that
    // DateToStr and TimeToStr can apply the configured formats.
    TDateTime d = 0, tt = 0;
    if (withDate) {
        TryEncodeDate(year, month, day, d);
        out += DateToStr(d);
        if (withTime) out += ' ';
    }
    if (withTime) {
        TryEncodeTime(hour, minute, second, 0, tt);
        out += TimeToStr(tt);
    }
}

// Turns a raw date and time into text. The time counts ten-thousandths of a second since midnight,
// and the fraction of a second is dropped: 450300000 is 45030 seconds, which gives 12:30:30. The
// date is decoded only when asked for, so callers pass 0 for a part they do not use.
void AppendIscTimestamp(std::string& out, ISC_DATE date, ISC_TIME time, bool withDate, bool withTime) {
    int y = 0, mo = 0, d = 0;
    if (withDate) DecodeIscDate(date, y, mo, d);
    unsigned secs = time / 10000;
    AppendDateTime(out, y, mo, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60), withDate, withTime);
}

// Rounds to 15 significant digits, then to the number of decimals (how the
// value of a scaled integer is brought to its scale).
double RoundToDecimals(double d, int decimals) {
    char buf[64];
    // Fifteen significant digits are what a double holds reliably, so this pass removes binary
    // noise: 0.30000000000000004 becomes 0.3. Rounding to the decimals straight away could let
    // that noise tip a half the wrong way.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
    double g = d;
    std::from_chars(buf, r.ptr, g);
    r = std::to_chars(buf, buf + sizeof buf, g, std::chars_format::fixed, decimals);
    // Should the fixed notation not parse back, the value from the first rounding stands.
    double f = g;
    std::from_chars(buf, r.ptr, f);
    return f;
}

// A decimal text as currency (value x 10000), rounding further decimals half
// away from zero; false when it is no number or out of range.
bool TextToCurrency(std::string_view text, int64_t& out) {
    std::string t = Trim(text);
    // Text with an exponent goes through a double. The limit of 9.2e18 lies a little below
    // INT64_MAX, so llround cannot leave the range, and llround rounds halves away from zero as
    // the digit path below does.
    if (t.find_first_of("eE") != std::string::npos) {
        double d;
        if (!TryStrToFloat(t, d) || !std::isfinite(d) || std::fabs(d * 10000.0) >= 9.2e18) return false;
        out = std::llround(d * 10000.0);
        return true;
    }
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    std::string intDigits, fracDigits;
    bool sep = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        // Only the first separator is accepted; a second one falls through to the refusal, as do
        // thousands separators and inner blanks.
        if (c == FormatSettings().DecimalSeparator && !sep) {
            sep = true;
        } else if (c >= '0' && c <= '9') {
            (sep ? fracDigits : intDigits) += c;
        } else {
            return false;
        }
    }
    // Refuses an empty text, a lone sign and a lone separator, while "5." and ".5" pass.
    if (intDigits.empty() && fracDigits.empty()) return false;
    // The fifth decimal must be looked at before the resize cuts it off. For "12.34565" it is 5,
    // so the kept digits 123456 become 123457, which stands for 12.3457. The sign is applied last,
    // so negative values round away from zero as well.
    bool roundUp = fracDigits.size() > 4 && fracDigits[4] >= '5';
    fracDigits.resize(4, '0');
    unsigned __int128 acc = 0;
    for (char c : intDigits + fracDigits) {
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the 128-bit accumulator far from its own overflow,
        // however long the text is.
        if (acc > static_cast<unsigned __int128>(INT64_MAX)) return false;
    }
    if (roundUp) ++acc;
    if (acc > static_cast<unsigned __int128>(INT64_MAX)) return false;
    out = neg ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
    return true;
}

// Scales by 10000 and rounds halves away from zero. Returns false, leaving out untouched, for
// infinity, NaN and values that would not fit.
bool CurrencyFromDouble(double d, int64_t& out) {
    if (!std::isfinite(d) || std::fabs(d * 10000.0) >= 9.2e18) return false;
    out = std::llround(d * 10000.0);
    return true;
}

// XSQLDA declares sqlvar as an array of one although the block is allocated for more, so the
// address is computed from the start of the block rather than by indexing past the declared bound.
XSQLVAR* VarAt(XSQLDA* da, int i) {
    char* base = reinterpret_cast<char*>(da) + offsetof(XSQLDA, sqlvar);
    return reinterpret_cast<XSQLVAR*>(base) + i;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIBXSQLVAR

TIBXSQLVAR::TIBXSQLVAR(TIBXSQLDA* parent, TIBSQL* query) : parent_(parent), sql_(query) {}

// Without a query or a database dialect 3 is assumed, as in TIBXSQLDA::FormatName; the two must
// agree.
int TIBXSQLVAR::Dialect() const {
    TIBDatabase* db = sql_ ? sql_->Database() : nullptr;
    return db ? db->SQLDialect() : 3;
}

// The name is taken by its stored length, not up to a terminator, and converted from the
// connection's code page.
std::string TIBXSQLVAR::SQLName() const {
    return sql_->Base()->ConvertToSys(std::string_view(var_->sqlname, static_cast<size_t>(var_->sqlname_length)));
}
std::string TIBXSQLVAR::RelationName() const {
    return sql_->Base()->ConvertToSys(std::string_view(var_->relname, static_cast<size_t>(var_->relname_length)));
}
std::string TIBXSQLVAR::AliasName() const {
    return sql_->Base()->ConvertToSys(std::string_view(var_->aliasname, static_cast<size_t>(var_->aliasname_length)));
}

// Raises and does not come back: several getters end on this call without a return value, and the
// setters count on nothing being changed after it.
void TIBXSQLVAR::ConversionError() const { IBError(SInvalidDataConversion); }

void TIBXSQLVAR::RangeError(const std::string& value) const {
    IBError(fmt::format("Value {} of \"{}\" is outside the range of the requested type", value, name_));
}

namespace {

// Reads the unscaled integer, sign-extended to 64 bits. The null flag in the lowest bit of sqltype
// is masked off, and memcpy avoids any demand on the alignment of sqldata. Any type other than the
// two smaller ones is read as 8 bytes, so callers must have made sure that the entry holds an
// integer.
int64_t RawInteger(const XSQLVAR* v) {
    switch (v->sqltype & ~1) {
        case SQL_SHORT: {
            int16_t x;
            std::memcpy(&x, v->sqldata, 2);
            return x;
        }
        case SQL_LONG: {
            int32_t x;
            std::memcpy(&x, v->sqldata, 4);
            return x;
        }
        default: {
            int64_t x;
            std::memcpy(&x, v->sqldata, 8);
            return x;
        }
    }
}

}  // namespace

std::string TIBXSQLVAR::GetAsString() const {
    std::string out;
    AppendAsString(out);
    return out;
}

// Appends to the caller's text instead of building a new one, which spares a temporary when a row
// is assembled. NULL appends nothing and so cannot be told from an empty string here.
void TIBXSQLVAR::AppendAsString(std::string& out) const {
    if (GetIsNull()) return;
    int t = GetSQLType();
    switch (t) {
        case SQL_TEXT: {
            // Fixed-length text comes padded, so trailing blanks are cut, along with any trailing
            // control characters. Varying text keeps its trailing blanks.
            size_t len = static_cast<size_t>(std::max<short>(var_->sqllen, 0));
            while (len > 0 && static_cast<unsigned char>(var_->sqldata[len - 1]) <= 32) --len;
            sql_->Base()->AppendToSys(out, std::string_view(var_->sqldata, len));
            return;
        }
        case SQL_VARYING: {
            int16_t n;
            // A varying text starts with a two-byte length. It is clamped to the declared size, so
            // a bad length cannot make the copy run past the buffer.
            std::memcpy(&n, var_->sqldata, 2);
            size_t len = static_cast<size_t>(std::clamp<int>(n, 0, std::max<short>(var_->sqllen, 0)));
            out.reserve(out.size() + len + 8);
            sql_->Base()->AppendToSys(out, std::string_view(var_->sqldata + 2, len));
            return;
        }
        case SQL_DOUBLE:
        case SQL_FLOAT:
        case SQL_D_FLOAT:
            out += FloatToStr(GetAsDouble());
            return;
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            // The raw integer is printed exactly for up to four decimals, for example 1999 at
            // scale -2 as "19.99". Finer scales go through a double, and a positive scale through
            // the currency value, which has four decimals.
            int scale = var_->sqlscale;
            if (scale == 0)
                AppendInt(out, RawInteger(var_));
            else if (scale < -4)
                out += FloatToStr(GetAsDouble());
            else if (scale < 0)
                AppendScaled(out, RawInteger(var_), -scale);
            else
                AppendScaled(out, GetAsCurrency(), 4);
            return;
        }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, var_->sqldata, sizeof ts);
            // The time is left out when it is exactly midnight, so such a timestamp reads like a
            // plain date.
            AppendIscTimestamp(out, ts.timestamp_date, ts.timestamp_time, true, ts.timestamp_time != 0);
            return;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME tv;
            std::memcpy(&tv, var_->sqldata, sizeof tv);
            AppendIscTimestamp(out, 0, tv, false, true);
            return;
        }
        case SQL_TYPE_DATE: {
            int dialect = Dialect();
            if (dialect != 1 && dialect != 3) return;
            ISC_DATE dv;
            std::memcpy(&dv, var_->sqldata, sizeof dv);
            // In dialect 1 the date-and-time form, whose time is midnight here.
            AppendIscTimestamp(out, dv, 0, true, false);
            return;
        }
        case SQL_BLOB: {
            // Loads the whole blob into memory. Only subtype 1, text, is converted from the
            // connection's code page; other blobs are appended byte for byte.
            std::string bytes = ReadBlob();
            if (var_->sqlsubtype == 1)
                sql_->Base()->AppendToSys(out, bytes);
            else
                out += bytes;
            return;
        }
        case SQL_ARRAY:
            out += "(Array)";
            return;
        case SQL_BOOLEAN:
            out += var_->sqldata[0] ? "True" : "False";
            return;
        default:
            ConversionError();
    }
}

int32_t TIBXSQLVAR::GetAsLong() const {
    if (GetIsNull()) return 0;
    int t = GetSQLType();
    if (IsTextType(t)) {
        int32_t v;
        if (!TryStrToInt(GetAsString(), v)) ConversionError();
        return v;
    }
    double d;
    if (IsFloatType(t)) {
        d = GetAsDouble();
    } else if (IsIntType(t)) {
        int64_t v = RawInteger(var_);
        if (var_->sqlscale == 0) {
            if (v < INT32_MIN || v > INT32_MAX) RangeError(IntToStr(v));
            return static_cast<int32_t>(v);
        }
        d = static_cast<double>(v) * std::pow(10.0, var_->sqlscale);
    } else if (t == SQL_BOOLEAN) {
        return var_->sqldata[0] ? 1 : 0;
    } else {
        ConversionError();
    }
    d = std::trunc(d);
    // The condition is written as a negation so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(d >= INT32_MIN && d <= INT32_MAX)) RangeError(FloatToStr(d));
    return static_cast<int32_t>(d);
}

int64_t TIBXSQLVAR::GetAsInt64() const {
    if (GetIsNull()) return 0;
    int t = GetSQLType();
    if (IsTextType(t)) {
        int64_t v;
        if (!TryStrToInt64(GetAsString(), v)) ConversionError();
        return v;
    }
    if (IsFloatType(t)) {
        double d = std::trunc(GetAsDouble());
        // The upper bound is exclusive because INT64_MAX has no exact double: the nearest one is 2
        // to the power of 63, which no longer fits.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) RangeError(FloatToStr(d));
        return static_cast<int64_t>(d);
    }
    if (IsIntType(t)) {
        int64_t v = RawInteger(var_);
        int s = var_->sqlscale;
        if (s == 0) return v;
        // Integer division cuts towards zero, so -1999 at scale -3 gives -1. Beyond 18 decimals
        // the divisor exceeds any 64-bit value, so the result is 0 and the table is not consulted.
        if (s < 0) return -s > 18 ? 0 : v / Pow10[-s];
        int64_t r;
        // The test of s comes first and protects the table lookup; the multiplication then reports
        // its own overflow.
        if (s > 18 || __builtin_mul_overflow(v, Pow10[s], &r)) RangeError(IntToStr(v) + "E" + IntToStr(s));
        return r;
    }
    if (t == SQL_BOOLEAN) return var_->sqldata[0] ? 1 : 0;
    ConversionError();
}

// Returns 0.0 for NULL. The other getters use it for floating-point columns, and it also serves
// text and scaled integers, so its rounding shows in their results.
double TIBXSQLVAR::GetAsDouble() const {
    if (GetIsNull()) return 0.0;
    int t = GetSQLType();
    if (IsTextType(t)) {
        double d;
        if (!TryStrToFloat(GetAsString(), d)) ConversionError();
        return d;
    }
    switch (t) {
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            double d;
            std::memcpy(&d, var_->sqldata, 8);
            return d;
        }
        case SQL_FLOAT: {
            float f;
            std::memcpy(&f, var_->sqldata, 4);
            return f;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int s = var_->sqlscale;
            double d = static_cast<double>(RawInteger(var_));
            if (s == 0) return d;
            d *= std::pow(10.0, s);
            // Negative powers of ten are not exact in binary, so the product may be off in its
            // last bits. Rounding to the column's own number of decimals gives the double nearest
            // to the stored value: 1999 at scale -2 is the same double as the literal 19.99.
            return RoundToDecimals(d, std::abs(s));
        }
        case SQL_BOOLEAN:
            return var_->sqldata[0] ? 1.0 : 0.0;
        default:
            ConversionError();
    }
}

// Returns the value multiplied by 10000, so 19.99 comes back as 199900. Below dialect 3 everything
// is routed through a double; in dialect 3 text and integers are converted without one, except
// text with an exponent.
int64_t TIBXSQLVAR::GetAsCurrency() const {
    if (GetIsNull()) return 0;
    int t = GetSQLType();
    int64_t c;
    if (Dialect() < 3) {
        if (!CurrencyFromDouble(GetAsDouble(), c)) RangeError(FloatToStr(GetAsDouble()));
        return c;
    }
    if (IsTextType(t)) {
        if (!TextToCurrency(GetAsString(), c)) ConversionError();
        return c;
    }
    if (IsFloatType(t)) {
        double d = GetAsDouble();
        if (!CurrencyFromDouble(d, c)) RangeError(FloatToStr(d));
        return c;
    }
    if (IsIntType(t)) {
        int64_t v = RawInteger(var_);
        int s = var_->sqlscale;
        // value x 10^(s + 4), exact while the digits fit
        int e = s + 4;
        // At scale -2, e is 2 and a raw 1999 becomes 199900. A product that overflows raises a
        // range error.
        if (e >= 0) {
            if (e > 18 || __builtin_mul_overflow(v, Pow10[e], &c)) RangeError(IntToStr(v));
            return c;
        }
        if (-e > 18) return 0;
        int64_t p = Pow10[-e];
        int64_t q = v / p, r = v % p;
        // More than four decimals are rounded half away from zero. At scale -6 a raw 1234550 is
        // divided by 100: q is 12345 and r is 50, twice r reaches 100, and the result is 12346,
        // that is 1.2346.
        if (std::llabs(r) * 2 >= p) q += v < 0 ? -1 : 1;
        return q;
    }
    ConversionError();
}

TDateTime TIBXSQLVAR::GetAsDateTime() const {
    if (GetIsNull()) return 0.0;
    int t = GetSQLType();
    const TFbClientApi& api = FbApi();
    TDateTime d = 0, tm2 = 0;
    tm tmv{};
    switch (t) {
        case SQL_TEXT:
        case SQL_VARYING:
            if (!TryStrToDate(GetAsString(), d)) ConversionError();
            return d;
        case SQL_TYPE_DATE: {
            ISC_DATE dv;
            std::memcpy(&dv, var_->sqldata, sizeof dv);
            api.isc_decode_sql_date(&dv, &tmv);
            // The decoded tm counts years from 1900 and months from 0, hence the two corrections.
            if (!TryEncodeDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, d)) ConversionError();
            return d;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME tv;
            std::memcpy(&tv, var_->sqldata, sizeof tv);
            api.isc_decode_sql_time(&tv, &tmv);
            // The tm has only whole seconds, so the milliseconds come from the raw value: a
            // remainder of 1234 ten-thousandths gives 123 ms, the last digit being dropped.
            if (!TryEncodeTime(tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>((tv % 10000) / 10), tm2))
                ConversionError();
            return tm2;
        }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, var_->sqldata, sizeof ts);
            api.isc_decode_timestamp(&ts, &tmv);
            if (!TryEncodeDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, d)) ConversionError();
            if (!TryEncodeTime(tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>((ts.timestamp_time % 10000) / 10),
                               tm2))
                ConversionError();
            // In a TDateTime the fraction is the time of day regardless of the sign of the day
            // number. Before day 0 it must therefore be subtracted: day -2 at 06:00 is -2.25, not
            // -1.75.
            return d >= 0 ? d + tm2 : d - tm2;
        }
        default:
            ConversionError();
    }
}

// Chooses the variant kind by column type, with Null kept distinct from zero or empty text. Blobs
// and arrays give only a marker text, unlike GetAsString, which reads the blob's content.
Variant TIBXSQLVAR::GetAsVariant() const {
    if (GetIsNull()) return Variant::Null();
    int t = GetSQLType();
    switch (t) {
        case SQL_TEXT:
        case SQL_VARYING:
            return Variant(GetAsString());
        case SQL_DOUBLE:
        case SQL_FLOAT:
        case SQL_D_FLOAT:
            return Variant(GetAsDouble());
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int s = var_->sqlscale;
            if (s == 0) {
                int64_t v = RawInteger(var_);
                if (t == SQL_INT64) return Variant(v);
                return Variant(static_cast<int>(v));
            }
            // Currency holds four decimals exactly, so it is used as long as the scale fits into
            // it; finer scales become a double.
            if (s < -4) return Variant(GetAsDouble());
            return Variant::FromCurrencyScaled(GetAsCurrency());
        }
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
            return Variant::FromDate(GetAsDateTime());
        case SQL_BLOB:
            return Variant("(Blob)");
        case SQL_ARRAY:
            return Variant("(Array)");
        case SQL_BOOLEAN:
            return Variant(var_->sqldata[0] != 0);
        default:
            ConversionError();
    }
}

// NULL counts as false. Integers are true when the raw number is not zero, whatever the scale.
// Text is matched without regard to case or outer blanks, and a word that is not in the lists
// raises a conversion error rather than counting as false.
bool TIBXSQLVAR::GetAsBoolean() const {
    if (GetIsNull()) return false;
    int t = GetSQLType();
    if (t == SQL_BOOLEAN) return var_->sqldata[0] != 0;
    if (IsIntType(t)) return RawInteger(var_) != 0;
    if (IsTextType(t)) {
        std::string s = UpperCase(Trim(GetAsString()));
        if (s == "TRUE" || s == "T" || s == "1") return true;
        if (s == "FALSE" || s == "F" || s == "0") return false;
    }
    ConversionError();
}

// Returns the blob or array id, not the content; NULL gives an id of zeros. Other types are
// refused, since their buffer may be shorter than the 8 bytes copied here.
ISC_QUAD TIBXSQLVAR::GetAsQuad() const {
    ISC_QUAD q{0, 0};
    if (GetIsNull()) return q;
    int t = GetSQLType();
    if (t != SQL_BLOB && t != SQL_ARRAY && t != SQL_QUAD) ConversionError();
    std::memcpy(&q, var_->sqldata, sizeof q);
    return q;
}

// The pointer leads into the entry's own buffer. It is good only until the entry is retyped or
// resized, which most setters do.
void* TIBXSQLVAR::GetAsPointer() const { return GetIsNull() ? nullptr : var_->sqldata; }

// Opens the blob in the statement's own database and transaction, because the id has a meaning
// only there.
std::string TIBXSQLVAR::ReadBlob() const {
    TIBBlobStream bs;
    bs.SetMode(bmRead);
    bs.SetDatabase(sql_->Database());
    bs.SetTransaction(sql_->Transaction());
    bs.SetBlobID(GetAsQuad());
    return bs.Contents();
}

// --- writers ---------------------------------------------------------------

template <class F>
void TIBXSQLVAR::ForEachSameName(F f) {
    if (name_.empty()) {
        f(*this);
        return;
    }
    for (int i = 0; i < parent_->count_; ++i) {
        TIBXSQLVAR& v = *parent_->vars_[static_cast<size_t>(i)];
        if (v.name_ == name_) f(v);
    }
}

// Discards the old content and leaves a zeroed buffer. At least one byte is kept so that sqldata
// points to real storage even for a length of 0. The vector may move its storage, so sqldata has
// to be set again each time.
void TIBXSQLVAR::ResizeData(size_t length) {
    data_.assign(std::max<size_t>(length, 1), 0);
    var_->sqldata = data_.data();
}

// Gives the entry a new type and an empty buffer; the caller copies the value in afterwards, never
// before. The null flag of sqltype is carried over, and a nullable entry is marked as not null.
// Anyone who wants NULL must set the indicator after this call.
void TIBXSQLVAR::Retype(short sqlType, short scale, short length) {
    if (var_->sqltype & 1) {
        var_->sqlind = &ind_;
        ind_ = 0;
    }
    var_->sqltype = static_cast<short>(sqlType | (var_->sqltype & 1));
    var_->sqlscale = scale;
    var_->sqllen = length;
    ResizeData(static_cast<size_t>(length));
}

void TIBXSQLVAR::SetAsShort(int16_t value) {
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_SHORT, 0, 2);
        std::memcpy(v.var_->sqldata, &value, 2);
    });
}

void TIBXSQLVAR::SetAsLong(int32_t value) {
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_LONG, 0, 4);
        std::memcpy(v.var_->sqldata, &value, 4);
    });
}

void TIBXSQLVAR::SetAsInt64(int64_t value) {
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_INT64, 0, 8);
        std::memcpy(v.var_->sqldata, &value, 8);
    });
}

void TIBXSQLVAR::SetAsDouble(double value) {
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_DOUBLE, 0, 8);
        std::memcpy(v.var_->sqldata, &value, 8);
    });
}

// The value is already multiplied by 10000, so scale -4 on a 64-bit integer carries it exactly:
// 199900 arrives as 19.99. Below dialect 3 it is sent as a double.
void TIBXSQLVAR::SetAsCurrency(int64_t value) {
    if (Dialect() < 3) {
        SetAsDouble(static_cast<double>(value) / 10000.0);
        return;
    }
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_INT64, -4, 8);
        std::memcpy(v.var_->sqldata, &value, 8);
    });
}

void TIBXSQLVAR::SetAsDateTime(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    tm tmv{};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    ISC_TIMESTAMP ts;
    FbApi().isc_encode_timestamp(&tmv, &ts);
    // The encoder takes whole seconds only, so the milliseconds are added in ten-thousandths of a
    // second: 250 ms adds 2500.
    ts.timestamp_time += static_cast<ISC_TIME>(ms) * 10;
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_TIMESTAMP, v.var_->sqlscale, 8);
        std::memcpy(v.var_->sqldata, &ts, sizeof ts);
    });
}

void TIBXSQLVAR::SetAsDate(TDateTime value) {
    // The separate date and time types belong to dialect 3; below it the value goes as a full
    // timestamp. SetAsTime does the same.
    if (Dialect() < 3) {
        SetAsDateTime(value);
        return;
    }
    int y, mo, d;
    DecodeDate(value, y, mo, d);
    tm tmv{};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    ISC_DATE dv;
    FbApi().isc_encode_sql_date(&tmv, &dv);
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_TYPE_DATE, v.var_->sqlscale, 4);
        std::memcpy(v.var_->sqldata, &dv, sizeof dv);
    });
}

void TIBXSQLVAR::SetAsTime(TDateTime value) {
    if (Dialect() < 3) {
        SetAsDateTime(value);
        return;
    }
    int h, mi, s, ms;
    DecodeTime(value, h, mi, s, ms);
    tm tmv{};
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    ISC_TIME tv;
    FbApi().isc_encode_sql_time(&tmv, &tv);
    tv += static_cast<ISC_TIME>(ms) * 10;
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_TYPE_TIME, v.var_->sqlscale, 4);
        std::memcpy(v.var_->sqldata, &tv, sizeof tv);
    });
}

// Each entry decides by its own type: a boolean gets one byte, anything else a 32-bit 1 or 0.
// Entries of the same name may thus end up with different types.
void TIBXSQLVAR::SetAsBoolean(bool value) {
    ForEachSameName([&](TIBXSQLVAR& v) {
        if (v.GetSQLType() == SQL_BOOLEAN) {
            v.Retype(SQL_BOOLEAN, 0, 1);
            v.var_->sqldata[0] = value ? 1 : 0;
        } else {
            int32_t i = value ? 1 : 0;
            v.Retype(SQL_LONG, 0, 4);
            std::memcpy(v.var_->sqldata, &i, 4);
        }
    });
}

void TIBXSQLVAR::SetAsQuad(const ISC_QUAD& value) {
    // All entries are checked before the first is written, so a refusal leaves them as they were.
    // An entry that was described as a blob passes even while it holds inline text.
    ForEachSameName([&](TIBXSQLVAR& v) {
        int t = v.GetSQLType();
        if (t != SQL_BLOB && t != SQL_ARRAY && !v.describedBlob_) v.ConversionError();
    });
    ForEachSameName([&](TIBXSQLVAR& v) {
        if (v.describedBlob_)
            v.RetypeAsBlob();
        else
            v.Retype(static_cast<short>(v.GetSQLType()), v.var_->sqlscale, 8);
        std::memcpy(v.var_->sqldata, &value, sizeof value);
    });
}

// Restores what Initialize recorded from the description. Retype does not touch the subtype, which
// the inline path sets to 0, so it is written here separately.
void TIBXSQLVAR::RetypeAsBlob() {
    Retype(SQL_BLOB, blobScale_, 8);
    var_->sqlsubtype = blobSubtype_;
}

namespace {
// What the inline blob values of one statement may take of its message, well
// inside the server's limit of 64 KB for a whole message.
constexpr size_t InlineBlobBudget = 48 * 1024;
}  // namespace

// Tries to send a blob parameter as plain text within the statement's message, which saves
// creating a blob. Returns false without having changed anything if that is not enabled, the entry
// was not described as a blob or the bytes do not fit; the caller then writes a real blob.
bool TIBXSQLVAR::StoreBlobInline(std::string_view bytes) {
    if (!describedBlob_ || !sql_ || !sql_->InlineBlobParams || bytes.size() > static_cast<size_t>(MaxTextParamLength))
        return false;
    // The value counts once for each entry it will be copied to, and the other parameters count
    // with their present lengths. With 3 entries of 10000 bytes and 20000 bytes of others the sum
    // is 50000, above the budget of 49152, so the value is refused.
    size_t others = 0, entries = 0;
    for (int i = 0; i < parent_->count_; ++i) {
        const TIBXSQLVAR& v = *parent_->vars_[static_cast<size_t>(i)];
        if (&v == this || (!name_.empty() && v.name_ == name_))
            ++entries;
        else
            others += static_cast<size_t>(std::max<short>(v.var_->sqllen, 0));
    }
    if (others + entries * bytes.size() > InlineBlobBudget) return false;
    ForEachSameName([&](TIBXSQLVAR& v) {
        v.Retype(SQL_TEXT, 0, static_cast<short>(bytes.size()));
        // Character set NONE: the server stores the bytes as they are, as a
        // blob written by the client would hold them.
        v.var_->sqlsubtype = 0;
        // An empty view may have a null data pointer, which memcpy must not be given even for a
        // length of 0.
        if (!bytes.empty()) std::memcpy(v.var_->sqldata, bytes.data(), bytes.size());
    });
    return true;
}

// A null pointer means NULL. Otherwise the caller must supply at least as many readable bytes as
// each entry's current sqllen, which an earlier setter may have changed: after SetAsLong it is 4.
void TIBXSQLVAR::SetAsPointer(const void* value) {
    if (!value) {
        SetIsNull(true);
        return;
    }
    if (GetIsNullable()) SetIsNull(false);
    ForEachSameName([&](TIBXSQLVAR& v) {
        short len = v.var_->sqllen;
        v.Retype(SQL_TEXT, 0, len);
        // Retype has replaced the buffer by now, so value must not point into this entry's old
        // data.
        std::memcpy(v.var_->sqldata, value, static_cast<size_t>(std::max<short>(len, 0)));
    });
}

namespace {
// A raw key entry: named DB_KEY, or (as the server describes a DB key
// parameter) a fixed text of the OCTETS character set. Its bytes go into the
// existing buffer.
bool IsRawKey(const XSQLVAR* v) {
    std::string_view n(v->sqlname, static_cast<size_t>(std::clamp<int>(v->sqlname_length, 0, 31)));
    // The low byte of a text entry's sqlsubtype is its character set, and 1 is OCTETS; the upper
    // byte is masked off.
    if (n == "DB_KEY" || n == "RDB$DB_KEY") return true;
    return (v->sqltype & ~1) == SQL_TEXT && (v->sqlsubtype & 0xFF) == 1;
}
}  // namespace

void TIBXSQLVAR::StoreAsText(std::string_view sysText) {
    // The text travels in the connection's code page.
    std::string text = sql_->Base()->ConvertFromSys(sysText);
    // Check every entry first: a refused text changes nothing.
    ForEachSameName([&](TIBXSQLVAR& v) {
        if (IsRawKey(v.var_)) {
            size_t cap = static_cast<size_t>(std::max<short>(v.var_->sqllen, 0));
            if (text.size() > cap)
                IBError(fmt::format("Text of {} bytes for \"{}\" is longer than the {} bytes of the parameter",
                                    text.size(), name_, cap));
        } else if (text.size() > static_cast<size_t>(MaxTextParamLength)) {
            IBError(fmt::format("Text of {} bytes for \"{}\" is longer than the {} bytes a text parameter can carry",
                                text.size(), name_, MaxTextParamLength));
        }
    });
    ForEachSameName([&](TIBXSQLVAR& v) {
        if (IsRawKey(v.var_)) {
            size_t cap = static_cast<size_t>(std::max<short>(v.var_->sqllen, 0));
            // The buffer is replaced only when it is too small. Type and declared length stay as
            // described, because the server expects a key of exactly that length; the rest is
            // filled with zeros below.
            if (v.data_.size() < std::max<size_t>(cap, 1)) v.ResizeData(cap);
            std::memcpy(v.var_->sqldata, text.data(), text.size());
            std::memset(v.var_->sqldata + text.size(), 0, cap - text.size());
            // This branch bypasses Retype, so it has to clear the null indicator itself.
            if (v.var_->sqltype & 1) {
                v.var_->sqlind = &v.ind_;
                v.ind_ = 0;
            }
            return;
        }
        // The cast to short relies on the length check in the first pass. An empty text becomes a
        // value of length 0, not NULL.
        v.Retype(SQL_TEXT, 0, static_cast<short>(text.size()));
        // One zero byte is kept after the text and is not counted in sqllen. Growing the vector
        // may move it, so sqldata is set again on the next line.
        v.data_.resize(text.size() + 1, 0);
        v.var_->sqldata = v.data_.data();
        std::memcpy(v.var_->sqldata, text.data(), text.size());
    });
}

void TIBXSQLVAR::SetAsString(std::string_view value) {
    // A NULL left from an earlier execution is lifted first; the branches below may set it again.
    if (GetIsNullable()) SetIsNull(false);
    int t = GetSQLType();
    // Blobs come first because an entry described as a blob may be typed as text at the moment,
    // after an inline value, and would otherwise be taken for an ordinary text parameter.
    if (t == SQL_BLOB || describedBlob_) {
        // A text blob holds the connection's code page; other blobs the bytes.
        short subtype = describedBlob_ ? blobSubtype_ : var_->sqlsubtype;
        if (subtype != 1) {
            SetAsBlobBytes(value);
        } else if (value.size() <= static_cast<size_t>(MaxTextParamLength)) {
            SetAsBlobBytes(sql_->Base()->ConvertFromSys(value));
        } else {
            // Text above the parameter limit could not go inline anyway, so it is written straight
            // to a blob, and WriteText receives it unconverted.
            TIBBlobWriter writer(sql_->Database(), sql_->Transaction());
            writer.WriteText(value);
            SetAsQuad(writer.Finish());
        }
    } else if (IsTextType(t)) {
        // For a text column an empty string remains an empty string; for the other types handled
        // below it means NULL.
        StoreAsText(value);
    } else if (value.empty()) {
        SetIsNull(true);
    } else if (IsDateType(t)) {
        SetAsDateTime(StrToDateTime(value));
    } else {
        // Numbers and other types are sent as text, and the server converts them to the column's
        // type.
        StoreAsText(value);
    }
}

// Picks the setter by the kind of the variant, so the entry's type follows the value and not the
// column. Empty and Null both store NULL. The cases that call IBError have no break, as that call
// does not return.
void TIBXSQLVAR::SetAsVariant(const Variant& value) {
    switch (value.VarType()) {
        case varEmpty:
        case varNull:
            SetIsNull(true);
            return;
        case varSmallint:
        case varInteger:
        case varByte:
        case varShortInt:
        case varWord:
            SetAsLong(value.AsInteger());
            return;
        case varLongWord: {
            int64_t v = value.AsInt64();
            // An unsigned 32-bit value may exceed the signed range: 3000000000 is sent as a 64-bit
            // integer, while smaller values stay at 32 bits.
            if (v <= INT32_MAX)
                SetAsLong(static_cast<int32_t>(v));
            else
                SetAsInt64(v);
            return;
        }
        case varInt64:
            SetAsInt64(value.AsInt64());
            return;
        case varQWord: {
            // The value is kept as the 64-bit pattern; above INT64_MAX it has
            // no signed form.
            uint64_t u = static_cast<uint64_t>(value.AsInt64());
            if (u > static_cast<uint64_t>(INT64_MAX)) RangeError(value.AsString());
            SetAsInt64(static_cast<int64_t>(u));
            return;
        }
        case varSingle:
        case varDouble:
            SetAsDouble(value.AsDouble());
            return;
        case varCurrency:
            SetAsCurrency(value.AsCurrencyScaled());
            return;
        case varDate:
            SetAsDateTime(value.AsDateTime());
            return;
        case varOleStr:
        case varString:
            SetAsString(value.StringRef());
            return;
        case varBoolean:
            SetAsBoolean(value.AsBoolean());
            return;
        case varVariant:
            IBError("Not permitted");
        case varArray:
            IBError("Unsupported feature");
        default:
            // An unknown kind must not leave the previous value in place.
            IBError(fmt::format("Unsupported variant type ({}) for \"{}\"", Variant::TypeName(value.VarType()), name_));
    }
}

// Sets or lifts NULL for all entries of the name. Lifting it changes only the indicator, so the
// bytes last stored become the value again. On an entry that is not nullable, lifting it does
// nothing.
void TIBXSQLVAR::SetIsNull(bool value) {
    if (value) {
        // An entry described as not null has no indicator to set, so it is made nullable first.
        if (!GetIsNullable()) SetIsNullable(true);
        ForEachSameName([](TIBXSQLVAR& v) {
            // An inline blob value gives its room in the message back.
            if (v.describedBlob_ && v.GetSQLType() != SQL_BLOB) v.RetypeAsBlob();
            // This must follow RetypeAsBlob, because Retype resets the indicator to 0 and the NULL
            // would be lost.
            if (v.var_->sqlind) *v.var_->sqlind = -1;
        });
    } else if (GetIsNullable()) {
        ForEachSameName([](TIBXSQLVAR& v) {
            if (v.var_->sqlind) *v.var_->sqlind = 0;
        });
    }
}

void TIBXSQLVAR::SetIsNullable(bool value) {
    ForEachSameName([value](TIBXSQLVAR& v) {
        // An entry already in the wanted state is skipped, so a NULL it holds is not cleared by a
        // repeated call.
        if (v.GetIsNullable() == value) return;
        if (value) {
            // Nullability is the lowest bit of sqltype; it and the indicator pointer always change
            // together here.
            v.var_->sqltype = static_cast<short>(v.var_->sqltype | 1);
            v.ind_ = 0;
            v.var_->sqlind = &v.ind_;
        } else {
            v.var_->sqltype = static_cast<short>(v.var_->sqltype & ~1);
            v.var_->sqlind = nullptr;
        }
    });
}

void TIBXSQLVAR::LoadFromStream(TStream& stream) {
    // A memory stream hands over its data directly. Any other stream is rewound below, so that
    // what lies before the current position is stored as well.
    if (auto* ms = dynamic_cast<TMemoryStream*>(&stream)) {
        SetAsBlobBytes(ms->DataString());
        return;
    }
    stream.SetPosition(0);
    SetAsBlobBytes(stream.ReadRemaining());
}

void TIBXSQLVAR::SetAsBlobBytes(std::string_view bytes) {
    // A successful inline store ends the work. Otherwise the bytes are written to a new blob, and
    // SetAsQuad stores the id that Finish returns.
    if (describedBlob_ && sql_ && sql_->InlineBlobParams && StoreBlobInline(bytes)) return;
    TIBBlobWriter writer(sql_->Database(), sql_->Transaction());
    writer.Write(bytes);
    SetAsQuad(writer.Finish());
}

void TIBXSQLVAR::SaveToStream(TStream& stream) const {
    TIBBlobStream bs;
    bs.SetMode(bmRead);
    bs.SetDatabase(sql_->Database());
    bs.SetTransaction(sql_->Transaction());
    bs.SetBlobID(GetAsQuad());
    bs.SaveToStream(stream);
}

// ---------------------------------------------------------------------------
// TIBXSQLDA

TIBXSQLDA::TIBXSQLDA(TIBSQL* query) : sql_(query) {}

// The block comes from realloc and needs free. The data buffers that its entries point to belong
// to the TIBXSQLVAR objects.
TIBXSQLDA::~TIBXSQLDA() { std::free(area_); }

// Prepares for value entries. count_ is the number in use and size_ the number allocated; the
// block never shrinks, so a smaller statement reuses it. Names are dropped, which makes Initialize
// take them from the column aliases unless AddName supplies some first.
void TIBXSQLDA::SetCount(int value) {
    names_.Clear();
    count_ = value;
    if (value == 0) uniqueRelationName_.clear();
    if (value > size_) {
        // With no block yet the old size counts as 0, so the header is zeroed too and not only the
        // entries. Later growth clears just the new tail and keeps the existing entries.
        size_t oldBytes = size_ > 0 ? XSQLDA_LENGTH(size_) : 0;
        size_t bytes = XSQLDA_LENGTH(value);
        void* p = std::realloc(area_, bytes);
        if (!p) throw std::bad_alloc();
        area_ = static_cast<XSQLDA*>(p);
        std::memset(reinterpret_cast<char*>(area_) + oldBytes, 0, bytes - oldBytes);
        area_->version = SQLDA_VERSION1;
        for (int i = size_; i < value; ++i) vars_.push_back(std::make_unique<TIBXSQLVAR>(this, sql_));
        // realloc may have moved the block, so the pointers of the old entries are renewed as
        // well. The TIBXSQLVAR objects themselves stay where they are, and references to them
        // remain good.
        for (int i = 0; i < value; ++i) {
            vars_[static_cast<size_t>(i)]->var_ = VarAt(area_, i);
            vars_[static_cast<size_t>(i)]->index_ = i;
        }
        size_ = value;
    }
    for (int i = 0; i < value; ++i) vars_[static_cast<size_t>(i)]->name_.clear();
    if (area_) {
        area_->sqln = static_cast<short>(value);
        area_->sqld = static_cast<short>(value);
    }
}

// Brings a name to the form in which names are stored and compared. Outside dialect 1 a quoted
// name loses its quotes, keeps its case and has doubled quotes reduced to one; an unquoted name
// goes to upper case, so city and CITY are the same. Dialect 1 knows no quoted names and takes
// upper case throughout.
std::string TIBXSQLDA::FormatName(std::string_view name) const {
    std::string t = Trim(name);
    TIBDatabase* db = sql_ ? sql_->Database() : nullptr;
    int dialect = db ? db->SQLDialect() : 3;
    if (dialect == 1) return UpperCase(t);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        return StringReplace(std::string_view(t).substr(1, t.size() - 2), "\"\"", "\"", rfReplaceAll);
    return UpperCase(t);
}

// Records the name both in the list and in the entry. The list is padded with empty names up to
// index, so names may be added in any order. Calling this before Initialize keeps Initialize from
// making names out of the aliases.
void TIBXSQLDA::AddName(const std::string& name, int index) {
    std::string f = FormatName(name);
    while (names_.Count() <= index) names_.Add("");
    names_.Put(index, f);
    if (index >= 0 && index < size_) vars_[static_cast<size_t>(index)]->name_ = f;
}

TIBXSQLVAR& TIBXSQLDA::GetXSQLVAR(int index) const {
    if (index < 0 || index >= count_) IBError("XSQLDA index out of range");
    return *vars_[static_cast<size_t>(index)];
}

// Returns the first match, or -1. For a parameter that occurs several times the first entry is
// enough, as the setters reach the others by name.
int TIBXSQLDA::IndexOfName(std::string_view name) const {
    std::string f = FormatName(name);
    for (int i = 0; i < count_; ++i)
        if (vars_[static_cast<size_t>(i)]->name_ == f) return i;
    return -1;
}

// Returns null for an unknown name, for callers that can do without the entry; ByName raises
// instead.
TIBXSQLVAR* TIBXSQLDA::GetXSQLVARByName(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? nullptr : vars_[static_cast<size_t>(i)].get();
}

TIBXSQLVAR& TIBXSQLDA::ByName(std::string_view name) const {
    TIBXSQLVAR* v = GetXSQLVARByName(name);
    if (!v) IBError(fmt::format("Field \"{}\" not found", name));
    return *v;
}

// Readies the entries after the statement has been described: it records the blob descriptions,
// finds the single source table if there is one, makes column names unique and allocates the
// buffers. Values stored earlier are lost, so it must run before any setter.
void TIBXSQLDA::Initialize() {
    // Names that are already present, given through AddName, are kept, and the aliases are then
    // left alone.
    bool takeNames = names_.Count() == 0;
    bool unique = true;
    uniqueRelationName_.clear();
    TIBBase* base = sql_->Base();
    for (int i = 0; i < count_; ++i) {
        TIBXSQLVAR& var = *vars_[static_cast<size_t>(i)];
        XSQLVAR* v = var.var_;
        // Recorded now because setters may later retype the entry; RetypeAsBlob and SetAsString
        // depend on these copies.
        var.describedBlob_ = (v->sqltype & ~1) == SQL_BLOB;
        var.blobSubtype_ = v->sqlsubtype;
        var.blobScale_ = v->sqlscale;
        // The relation name survives only if all columns that have one agree; computed columns
        // without a table are ignored. The flag is needed besides the empty name: with tables A,
        // B, A the third column would otherwise set A again.
        if (unique && v->relname_length > 0) {
            std::string rel = base->ConvertToSys(
                std::string_view(v->relname, static_cast<size_t>(std::clamp<int>(v->relname_length, 0, 31))));
            if (uniqueRelationName_.empty()) {
                uniqueRelationName_ = rel;
            } else if (rel != uniqueRelationName_) {
                uniqueRelationName_.clear();
                unique = false;
            }
        }
        if (takeNames) {
            std::string alias(v->aliasname, static_cast<size_t>(std::clamp<int>(v->aliasname_length, 0, 31)));
            std::string base0 = alias, candidate = alias;
            int counter = 0;
            if (alias.empty()) {
                base0 = "F_";
                counter = 1;
                candidate = "F_1";
            }
            // Looks only at the entries before this one, since later ones have no name yet.
            // Comparing the stored form means that aliases differing only in case count as equal
            // unless FormatName keeps their case.
            auto taken = [&](const std::string& c) {
                std::string f = FormatName(base->ConvertToSys(c));
                for (int k = 0; k < i; ++k)
                    if (vars_[static_cast<size_t>(k)]->name_ == f) return true;
                return false;
            };
            // Numbers are tried until the name is free: three columns ID become ID, ID1 and ID2,
            // and columns without an alias become F_1, F_2 and so on.
            while (taken(candidate)) {
                ++counter;
                std::string digits = std::to_string(counter);
                // An alias holds at most 31 characters, so the stem is shortened to leave room for
                // the digits: 31 characters and one digit become 30 plus 1.
                if (alias.size() + digits.size() >= 32) base0 = base0.substr(0, 31 - digits.size());
                candidate = base0 + digits;
            }
            size_t n = std::min<size_t>(candidate.size(), 31);
            // The unique name is written back into the descriptor, so AliasName reports the same
            // name that a lookup finds.
            std::memcpy(v->aliasname, candidate.data(), n);
            v->aliasname[n] = '\0';
            v->aliasname_length = static_cast<short>(n);
            AddName(base->ConvertToSys(candidate), i);
        }
        int t = v->sqltype & ~1;
        size_t len;
        switch (t) {
            case SQL_VARYING:
                // Two bytes more than the declared size, for the length that precedes the text.
                len = static_cast<size_t>(std::max<short>(v->sqllen, 0)) + 2;
                break;
            case SQL_TEXT:
            case SQL_DOUBLE:
            case SQL_FLOAT:
            case SQL_LONG:
            case SQL_SHORT:
            case SQL_TIMESTAMP:
            case SQL_BLOB:
            case SQL_D_FLOAT:
            case SQL_ARRAY:
            case SQL_QUAD:
            case SQL_TYPE_TIME:
            case SQL_TYPE_DATE:
            case SQL_INT64:
            case SQL_BOOLEAN:
            case SQL_NULL:
                len = static_cast<size_t>(std::max<short>(v->sqllen, 0));
                break;
            default:
                // An unknown type is refused here, before a buffer of doubtful size could be
                // handed to the client library.
                IBError(fmt::format("Unknown SQL Data type ({})", t));
        }
        var.ResizeData(len);
        // Nullable entries start as not null with the indicator in place; the others get no
        // indicator, which the setters test for.
        if (v->sqltype & 1) {
            var.ind_ = 0;
            v->sqlind = &var.ind_;
        } else {
            v->sqlind = nullptr;
        }
    }
}
