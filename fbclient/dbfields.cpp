/*
 * Converts field values between the form the dataset stores and the types callers ask for, and
 * builds fields from their definitions. A typed setter checks or rounds its value, packs it into a
 * small buffer and passes it to SetData, which hands it to the dataset; getters run the other way
 * through GetData, whose false result means null. While OnValidate runs, GetData answers from the
 * proposed value instead of the record. Blob and memo content bypasses these buffers and travels
 * through streams from CreateBlobStream. The date, decimal and rounding helpers at the top are
 * shared by the field classes, so a change there shows in several of them.
 */
#include "fbclient/dbfields.h"

#include "fbclient/db.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "foundation/codepage.h"
#include "foundation/scopeexit.h"

// ---------------------------------------------------------------------------
// Helpers

void DatabaseError(const std::string& message, const TComponent* component) {
    // A named component is put in front of the message, as in "Orders: Field 'X' not found". Both
    // paths throw, so callers need no return after this call.
    if (component && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
    throw EDatabaseError(message);
}

const char* FieldTypeName(TFieldType t) {
    // The position in this table is the numeric value of TFieldType, so the names must stay in the
    // order of that enumeration. A value past the end gives "Unknown" instead of reading beyond
    // the table.
    static const char* const names[] = {
        "Unknown",    "String",    "Smallint",  "Integer",    "Word",      "Boolean",     "Float",         "Currency",
        "BCD",        "Date",      "Time",      "DateTime",   "Bytes",     "VarBytes",    "AutoInc",       "Blob",
        "Memo",       "Graphic",   "FmtMemo",   "ParadoxOle", "DBaseOle",  "TypedBinary", "Cursor",        "FixedChar",
        "WideString", "Largeint",  "ADT",       "Array",      "Reference", "DataSet",     "OraBlob",       "OraClob",
        "Variant",    "Interface", "IDispatch", "Guid",       "TimeStamp", "FMTBcd",      "FixedWideChar", "WideMemo"};
    auto i = static_cast<size_t>(t);
    return i < sizeof(names) / sizeof(names[0]) ? names[i] : "Unknown";
}

// Splits a date into a day number and milliseconds of the day. In a TDateTime the fraction counts
// forward from midnight even when the day is negative, hence the truncation towards zero and the
// absolute value. For -1.25, ms is -108000000, days is -1 and the time is 21600000, which is 06:00
// on the day before day zero.
TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    int64_t ms = std::llround(value * MSecsPerDay);
    int64_t days = ms / static_cast<int64_t>(MSecsPerDay);  // towards zero, as the platform does
    TTimeStamp ts;
    ts.Date = static_cast<int32_t>(DateDelta + days);
    ts.Time = static_cast<int32_t>(std::llabs(ms) % static_cast<int64_t>(MSecsPerDay));
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    double r = static_cast<double>(ts.Date - DateDelta);
    double t = ts.Time / MSecsPerDay;
    // For days before zero the time is subtracted, which mirrors the split in DateTimeToTimeStamp:
    // day -1 with 06:00 gives -1 - 0.25 = -1.25. Adding it would give -0.75, another time of day.
    return r < 0 ? r - t : r + t;
}

double DateTimeToMSecs(TDateTime value) {
    TTimeStamp ts = DateTimeToTimeStamp(value);
    return static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
}

TDateTime MSecsToDateTime(double msecs) {
    // floor keeps the remainder from going negative, so the time part counts forward from midnight
    // for negative input too.
    double days = std::floor(msecs / MSecsPerDay);
    TTimeStamp ts;
    ts.Date = static_cast<int32_t>(days);
    ts.Time = static_cast<int32_t>(std::llround(msecs - days * MSecsPerDay));
    // Rounding the remainder can reach a full day, which has to carry. For 86399999.6, days is 0
    // and the time rounds to 86400000; the carry makes it day 1 at time 0.
    if (ts.Time >= static_cast<int32_t>(MSecsPerDay)) {
        ts.Time -= static_cast<int32_t>(MSecsPerDay);
        ++ts.Date;
    }
    return TimeStampToDateTime(ts);
}

namespace {

// Code pages under which a field's bytes already are the program's texts.
bool PassesUnconverted(uint16_t cp) { return cp == CP_NONE || cp == CP_UTF8 || cp == 65535; }

// Decodes stored bytes into the UTF-8 text that the program uses. TextToFieldBytes goes the
// opposite way, and the two must agree on which code pages pass through untouched.
std::string FieldBytesToText(std::string_view bytes, uint16_t cp) {
    if (PassesUnconverted(cp)) return std::string(bytes);
    std::string out;
    AppendCodePageAsUtf8(out, bytes, cp);
    return out;
}

std::string TextToFieldBytes(std::string_view text, uint16_t cp) {
    if (PassesUnconverted(cp)) return std::string(text);
    return Utf8ToCodePage(text, cp);
}

// An exact decimal text to ten-thousandths; false when it is no plain number.
bool ParseScaled(std::string_view s, int64_t& out) {
    // Works on integers throughout, so a decimal text never picks up binary rounding error. With a
    // point as separator, "12.34567" gathers 12, then the digits 3456, keeps 7 as the rounding
    // digit and ends as 123457. Blanks, exponents and group separators make it return false, and
    // out is then left alone.
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    if (i >= s.size()) return false;
    // 128 bits leave room for the scaling: the integer part is held to INT64_MAX digit by digit,
    // and at most four more digits follow before the final range check.
    __int128 v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        digits = true;
        if (v > static_cast<__int128>(INT64_MAX)) return false;
    }
    int frac = 0;
    int roundDigit = -1;
    if (i < s.size() && s[i] == FormatSettings().DecimalSeparator) {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (frac < 4) {
                v = v * 10 + (s[i] - '0');
                ++frac;
            } else if (roundDigit < 0) {
                // Only the first digit past the fourth decimal decides the rounding. Later ones
                // are read merely to confirm that they are digits.
                roundDigit = s[i] - '0';
            }
            ++i;
            digits = true;
        }
    }
    // At least one digit is required on either side of the separator, so ".5" and "5." pass while
    // a lone separator does not. Characters left over also reject the text.
    if (!digits || i != s.size()) return false;
    // Fills up to four decimals: "1.5" arrives here as 15 with one decimal and leaves as 15000.
    for (; frac < 4; ++frac) v *= 10;
    // Rounds the magnitude before the sign is applied, so halves go away from zero: "-0.00005"
    // becomes -1. This differs from RoundToInt64, which sends halves to the even neighbour.
    if (roundDigit >= 5) ++v;
    if (v > static_cast<__int128>(INT64_MAX)) return false;
    out = static_cast<int64_t>(neg ? -v : v);
    return true;
}

std::string ScaledToText(int64_t v) {
    bool neg = v < 0;
    // Negating v + 1 and adding 1 afterwards yields the magnitude of INT64_MIN too, where a plain
    // -v would overflow.
    uint64_t a = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    std::string r;
    if (neg) r += '-';
    r += std::to_string(a / 10000);
    // The four fraction digits are written with leading zeros and then lose their trailing ones.
    // For -1234500 the whole part is 123 and the fraction 4500, giving "-123.45"; for -5 the
    // result is "-0.0005". A zero fraction writes no separator.
    unsigned frac = static_cast<unsigned>(a % 10000);
    if (frac) {
        char f[4] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                     static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
        size_t n = 4;
        while (n > 0 && f[n - 1] == '0') --n;
        r += FormatSettings().DecimalSeparator;
        r.append(f, n);
    }
    return r;
}

// The default texts of dates and times ("dd/mm/yyyy", "hh:nn:ss") written
// straight from the stored day number and milliseconds, the way DateToStr,
// TimeToStr and DateTimeToStr write them; false when the settings name other
// formats (the caller then uses those routines).
bool DefaultFormats() {
    // Compares the format strings only. The separators may still differ, which is why the append
    // routines read them from the settings each time.
    const TFormatSettings& fs = FormatSettings();
    return fs.ShortDateFormat == "dd/mm/yyyy" && fs.LongTimeFormat == "hh:nn:ss";
}

// Writes the last two decimal digits of v, with a leading zero when needed; higher digits are
// dropped. Years are therefore written as two calls.
void Append2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

bool AppendDayNumber(std::string& out, int64_t dayNumber) {
    // Civil date of a day count from 1970-01-01 (day number 719163).
    int64_t z = dayNumber - 719163 + 719468;
    // Works in 400-year cycles of 146097 days, with years that begin in March so that the leap day
    // falls at the end. The adjustment for negative z makes the division round down. Day 719163
    // gives z = 719468, era 4 and doe 135080.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Removes the leap days gathered so far to find the year within the cycle. Continuing with doe
    // 135080, yoe is 369, y is 1969 and doy is 306, counted from the first of March.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The expression 153 * mp + 2 over 5 gives the days before month mp, where 0 is March. With
    // doy 306, mp is 10, d is 1 and m is 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before them, so the calendar
    // year is one higher: the traced example ends as 01/01/1970.
    if (m <= 2) ++y;
    // The check comes before the first append, so a failed call leaves out unchanged. Day 1 is the
    // earliest that passes, as day 0 falls in year 0.
    if (y < 1 || y > 9999) return false;
    const char sep = FormatSettings().DateSeparator;
    Append2(out, static_cast<unsigned>(d));
    out += sep;
    Append2(out, static_cast<unsigned>(m));
    out += sep;
    Append2(out, static_cast<unsigned>(y / 100));
    Append2(out, static_cast<unsigned>(y % 100));
    return true;
}

// Expects ms from 0 to 86399999, which its callers check first. Milliseconds are cut, not rounded:
// 3723999 gives 3723 seconds and the text 01:02:03.
void AppendMsOfDay(std::string& out, int64_t ms) {
    const char sep = FormatSettings().TimeSeparator;
    unsigned secs = static_cast<unsigned>(ms / 1000);
    Append2(out, secs / 3600);
    out += sep;
    Append2(out, secs / 60 % 60);
    out += sep;
    Append2(out, secs % 60);
}

// Banker's rounding into 64 bits; false when out of range.
bool RoundToInt64(double v, int64_t& out) {
    // nearbyint follows the current rounding mode, which by default sends halves to the even
    // neighbour: 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(v);
    // The upper bound is exclusive because 2^63 is a valid double but no valid int64_t. Writing
    // the test as a negated condition makes NaN fail it as well, before a cast that would be
    // undefined.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(r);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TFieldDef / TFieldDefs

TFieldDef::TFieldDef(std::string name, TFieldType dataType, int size, bool required, int fieldNo)
    : Name(std::move(name)), DataType(dataType), Size(size), FieldNo(fieldNo) {
    SetRequired(required);
}

void TFieldDef::SetRequired(bool value) {
    if (value)
        Attributes |= faRequired;
    else
        Attributes &= ~static_cast<unsigned>(faRequired);
}

// Makes a field of the class the dataset chooses for the type, copies the definition into it and
// gives the dataset ownership. Until AddField takes it, the unique_ptr frees the field if a step
// throws.
TField* TFieldDef::CreateField(TDataSet* dataSet) const {
    TFieldClass cls = dataSet->GetFieldClass(DataType);
    if (!cls)
        DatabaseError(fmt::format("Field '{}' is of an unknown type ({})", Name, FieldTypeName(DataType)), dataSet);
    std::unique_ptr<TField> f = cls();
    f->fieldName_ = Name;
    f->dataType_ = DataType;
    // Replaces the default size a constructor may have set, such as 20 for strings. The precision
    // below is copied only when the definition has one, so a float field otherwise keeps its 15.
    f->SetSize(Size);
    if (Precision) f->SetPrecision(Precision);
    f->required_ = Required();
    f->readOnly_ = (Attributes & faReadonly) != 0;
    f->visible_ = (Attributes & faHiddenCol) == 0;
    f->codePage_ = CodePage;
    f->fieldNo_ = FieldNo;
    if (InternalCalcField) f->fieldKind_ = fkInternalCalc;
    return dataSet->AddField(std::move(f));
}

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType dataType, int size, bool required) {
    // Field numbers start at 1 and follow the order of adding. The returned pointer stays good
    // while the list grows, since the vector holds pointers and not the definitions themselves,
    // but it dies with Clear.
    items_.push_back(std::make_unique<TFieldDef>(name, dataType, size, required, Count() + 1));
    return items_.back().get();
}

TFieldDef* TFieldDefs::AddFieldDef() {
    items_.push_back(std::make_unique<TFieldDef>());
    // Count already includes the new definition here, so the number matches what Add gives through
    // Count() + 1.
    items_.back()->FieldNo = Count();
    return items_.back().get();
}

void TFieldDefs::Clear() {
    items_.clear();
    // An emptied list must not pass for an up-to-date one, so the flag falls together with the
    // items.
    Updated = false;
}

int TFieldDefs::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i]->Name, name)) return static_cast<int>(i);
    return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
    // Raises for an unknown name where IndexOf answers -1; use IndexOf when absence is a normal
    // outcome.
    int i = IndexOf(name);
    if (i < 0) DatabaseError(fmt::format("Field '{}' not found", name));
    return items_[static_cast<size_t>(i)].get();
}

void TFieldDefs::EndUpdate() {
    // A surplus call is ignored, so the counter cannot drop below zero.
    if (updateCount_ > 0) --updateCount_;
}

// ---------------------------------------------------------------------------
// TField

TField::TField() = default;
TField::~TField() = default;

void TField::SetFieldName(std::string name) { fieldName_ = std::move(name); }

void TField::SetFieldKind(TFieldKind kind) {
    // The kind is fixed while the dataset is open: CheckInactive raises before anything changes. A
    // field without a dataset can be changed freely.
    if (dataSet_) dataSet_->CheckInactive();
    fieldKind_ = kind;
}

void TField::SetSize(int size) { size_ = size; }

int TField::Index() const { return dataSet_ ? dataSet_->Fields().IndexOf(this) : -1; }

void TField::SetIndex(int index) {
    if (dataSet_ != nullptr) dataSet_->Fields().Move(Index(), index);
}

// A null buffer asks only whether a value exists, without copying it.
bool TField::GetIsNull() const { return !GetData(nullptr); }

bool TField::GetData(void* buffer) const {
    if (!dataSet_) DatabaseError(fmt::format("Field '{}' has no dataset", DisplayName()));
    // While Validate runs, reads are answered from the proposed value, so an OnValidate handler
    // that uses the ordinary accessors sees what is about to be stored. A null proposed buffer
    // reads as a null field. GetDataSize bytes are copied, so the proposed buffer must be at least
    // that long.
    if (isValidating_) {
        if (!validating_) return false;
        if (buffer) std::memcpy(buffer, validating_, static_cast<size_t>(GetDataSize()));
        return true;
    }
    return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
    if (!dataSet_) DatabaseError(fmt::format("Field '{}' has no dataset", DisplayName()));
    // A read-only field still accepts data in the key, filter and calculation states; in other
    // states the write raises.
    if (readOnly_) {
        TDataSetState st = dataSet_->State();
        if (st != dsSetKey && st != dsFilter && st != dsCalcFields && st != dsInternalCalc)
            DatabaseError(fmt::format("Field '{}' cannot be modified", DisplayName()), dataSet_);
    }
    dataSet_->SetFieldData(this, buffer);
}

void TField::Validate(const void* buffer) {
    if (!OnValidate) return;
    // Set up before the handler is called so that the flags are reset even when it throws to
    // refuse the value. Otherwise later reads would keep going to a buffer that may no longer
    // exist.
    TScopeExit done([this] {
        isValidating_ = false;
        validating_ = nullptr;
    });
    isValidating_ = true;
    validating_ = buffer;
    OnValidate(this);
}

void TField::Change() {
    if (OnChange) OnChange(this);
}

bool TField::CanModify() const {
    if (readOnly_ || !dataSet_) return false;
    // Data and calculated fields can be modified if the dataset agrees; other kinds are refused
    // before it is asked.
    if (fieldKind_ != fkData && fieldKind_ != fkCalculated) return false;
    return dataSet_->CanModify();
}

void TField::Assign(const TField& source) {
    // Null is passed on through Clear, as the typed setters have no way to express it.
    if (source.IsNull())
        Clear();
    else
        SetAsVariant(source.AsVariant());
}

void TField::SetAsVariant(const Variant& v) {
    // Cleared variants stop here, so the SetVarValue overrides reached through this method receive
    // an actual value.
    if (v.IsClear())
        Clear();
    else
        SetVarValue(v);
}

void TField::AccessError(const char* typeName) const {
    DatabaseError(fmt::format("Cannot access field '{}' as type {}", DisplayName(), typeName));
}

void TField::RangeError(double value, double min, double max) const {
    DatabaseError(fmt::format("{} is not a valid value for field '{}'. The allowed range is {} to {}",
                              FloatToStr(value), DisplayName(), FloatToStr(min), FloatToStr(max)));
}

// Defaults for types a field class does not support: reading or writing raises through
// AccessError, which never returns, hence the bodies without a return value. The exceptions are
// the string getter, which gives the class name in brackets, and the currency and text accessors,
// which lean on the float and string ones.
std::string TField::GetAsString() const { return std::string("(") + ClassName() + ")"; }
void TField::SetAsStringValue(const std::string&) { AccessError("String"); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
void TField::SetAsIntegerValue(int32_t) { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("LargeInt"); }
void TField::SetAsLargeIntValue(int64_t) { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
void TField::SetAsFloatValue(double) { AccessError("Float"); }
double TField::GetAsCurrency() const { return GetAsFloat(); }
void TField::SetAsCurrencyValue(double v) { SetAsFloatValue(v); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBooleanValue(bool) { AccessError("Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTimeValue(TDateTime) { AccessError("DateTime"); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetVarValue(const Variant&) { AccessError("Variant"); }
std::string TField::GetText(bool) const { return GetAsString(); }

// ---------------------------------------------------------------------------
// TStringField

TStringField::TStringField() {
    // These are starting values; CreateField overwrites the size with that of the definition.
    SetDataType(ftString);
    SetSize(20);
}

bool TStringField::GetRawValue(std::string& out) const {
    int n = GetDataSize();
    // Values of up to 512 bytes are read without a heap allocation. Either buffer is zeroed first,
    // so the length search below stops properly even when the dataset writes fewer bytes than the
    // buffer holds.
    char stackBuf[512];
    std::string heap;
    char* buf = stackBuf;
    if (n > static_cast<int>(sizeof(stackBuf))) {
        heap.assign(static_cast<size_t>(n), '\0');
        buf = heap.data();
    } else {
        std::memset(buf, 0, static_cast<size_t>(n));
    }
    if (!GetData(buf)) {
        out.clear();
        return false;
    }
    // The text ends at the first zero byte, or at the full buffer length when there is none.
    out.assign(buf, strnlen(buf, static_cast<size_t>(n)));
    return true;
}

std::string TStringField::GetAsString() const {
    std::string raw;
    if (!GetRawValue(raw)) return {};
    return FieldBytesToText(raw, CodePage());
}

// A result above 1 makes SetAsStringValue measure Size in characters, otherwise in bytes. With
// UTF-8 and a Size of 3, three characters are kept, which may take up to 12 bytes.
int TStringField::MaxCharBytes() const { return CodePage() == CP_NONE || CodePage() == CP_UTF8 ? 4 : 1; }

void TStringField::SetAsStringValue(const std::string& v) {
    // Conversion comes before the cut because the limit applies to the text as stored, whose
    // length can differ from that of the UTF-8 input.
    std::string bytes = TextToFieldBytes(v, CodePage());
    const size_t max = static_cast<size_t>(std::max(Size(), 0));
    // What does not fit goes, in whole characters. The bytes of a connection
    // without character set are what the server counts.
    if (MaxCharBytes() > 1)
        bytes = std::string(Utf8TruncateChars(bytes, max));
    else if (bytes.size() > max)
        bytes = PassesUnconverted(CodePage()) ? std::string(Utf8TruncateBytes(bytes, max)) : bytes.substr(0, max);
    // Holds at least the 8 bytes that SetFieldData is promised. The zero fill supplies the
    // terminator, and the copy below relies on the cut above to keep the text within GetDataSize.
    std::string buf(static_cast<size_t>(GetDataSize()) < 8 ? 8 : static_cast<size_t>(GetDataSize()), '\0');
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    SetData(buf.data());
}

// A null field reaches the numeric and date conversions as an empty string, since GetAsString
// returns one for it. No zero is put in its place here, unlike in the numeric field classes.
int32_t TStringField::GetAsInteger() const { return StrToInt(GetAsString()); }
void TStringField::SetAsIntegerValue(int32_t v) { SetAsStringValue(IntToStr(v)); }
int64_t TStringField::GetAsLargeInt() const { return StrToInt64(GetAsString()); }
void TStringField::SetAsLargeIntValue(int64_t v) { SetAsStringValue(IntToStr(v)); }
double TStringField::GetAsFloat() const { return StrToFloat(GetAsString()); }
void TStringField::SetAsFloatValue(double v) { SetAsStringValue(FloatToStr(v)); }

bool TStringField::GetAsBoolean() const {
    std::string s = GetAsString();
    // Only the first character counts: "Yes", "true" and "1" are true, while null, empty and other
    // texts are false. The setter's "T" and "F" read back correctly under this rule.
    return !s.empty() && (s[0] == 'Y' || s[0] == 'y' || s[0] == 'T' || s[0] == 't' || s[0] == '1');
}
void TStringField::SetAsBooleanValue(bool v) { SetAsStringValue(v ? "T" : "F"); }
TDateTime TStringField::GetAsDateTime() const { return StrToDateTime(GetAsString()); }
void TStringField::SetAsDateTimeValue(TDateTime v) { SetAsStringValue(DateTimeToStr(v)); }

Variant TStringField::GetAsVariant() const {
    std::string raw;
    // Asks GetRawValue instead of GetAsString because only the former tells null from an empty
    // text.
    if (!GetRawValue(raw)) return Variant::Null();
    return Variant(FieldBytesToText(raw, CodePage()));
}

void TStringField::SetVarValue(const Variant& v) { SetAsStringValue(v.AsString()); }

// ---------------------------------------------------------------------------
// Numeric fields

std::string TNumericField::FormatNumber(double value, bool displayText) const {
    // An edit text falls back to the display format when no edit format is set.
    const std::string& f = displayText || EditFormat().empty() ? DisplayFormat() : EditFormat();
    return FormatFloat(f, value);
}

TIntegerField::TIntegerField() { SetDataType(ftInteger); }

bool TIntegerField::GetValue(int32_t& v) const {
    alignas(8) unsigned char buf[8] = {};
    if (!GetData(buf)) return false;
    // A two-byte field is widened with its sign, so a stored -1 stays -1 and does not become
    // 65535.
    if (GetDataSize() == 2) {
        int16_t s;
        std::memcpy(&s, buf, 2);
        v = s;
    } else {
        std::memcpy(&v, buf, 4);
    }
    return true;
}

std::string TIntegerField::GetAsString() const {
    int32_t v;
    return GetValue(v) ? IntToStr(v) : std::string();
}

void TIntegerField::SetAsStringValue(const std::string& v) {
    // An empty text means null, not zero.
    if (v.empty()) {
        Clear();
        return;
    }
    // Parsing in 64 bits lets a number too wide for the field arrive at the range check in
    // SetAsLargeIntValue with its real value.
    SetAsLargeIntValue(StrToInt64(v));
}

int32_t TIntegerField::GetAsInteger() const {
    int32_t v;
    return GetValue(v) ? v : 0;
}

void TIntegerField::SetAsIntegerValue(int32_t v) { SetAsLargeIntValue(v); }

int64_t TIntegerField::GetAsLargeInt() const { return GetAsInteger(); }

// The other integer setters end here, so the limits are enforced in one place. The range of the
// type is tested first, then the configured one.
void TIntegerField::SetAsLargeIntValue(int64_t v) {
    if (v < minRange_ || v > maxRange_)
        RangeError(static_cast<double>(v), static_cast<double>(minRange_), static_cast<double>(maxRange_));
    // Both limits at zero mean that none is configured. Once either is set both apply, so MinValue
    // -5 with MaxValue 0 admits -5 to 0.
    if ((MinValue != 0 || MaxValue != 0) && (v < MinValue || v > MaxValue))
        RangeError(static_cast<double>(v), static_cast<double>(MinValue), static_cast<double>(MaxValue));
    alignas(8) unsigned char buf[8] = {};
    // The range checks make this narrowing lossless. Smallint fields also pass a 32-bit value; on
    // a little-endian machine its first two bytes are the 16-bit value that GetValue reads back
    // during validation.
    int32_t i = static_cast<int32_t>(v);
    std::memcpy(buf, &i, 4);
    SetData(buf);
}

double TIntegerField::GetAsFloat() const { return GetAsInteger(); }

void TIntegerField::SetAsFloatValue(double v) {
    int64_t r;
    // Rounds halves to even, so 2.5 is stored as 2. NaN and values beyond 64 bits raise here; the
    // narrower field limits are tested by the call below.
    if (!RoundToInt64(v, r)) RangeError(v, static_cast<double>(minRange_), static_cast<double>(maxRange_));
    SetAsLargeIntValue(r);
}

Variant TIntegerField::GetAsVariant() const {
    int32_t v;
    if (!GetValue(v)) return Variant::Null();
    if (DataType() == ftSmallint) return Variant::FromSmallint(static_cast<int16_t>(v));
    return Variant(v);
}

void TIntegerField::SetVarValue(const Variant& v) {
    // Floating values need the explicit rounding of SetAsFloatValue. Currency is singled out and
    // goes through the variant's own integer conversion.
    if (v.IsFloat() && v.VarType() != varCurrency)
        SetAsFloatValue(v.AsDouble());
    else
        SetAsLargeIntValue(v.AsInt64());
}

std::string TIntegerField::GetText(bool displayText) const {
    int32_t v;
    if (!GetValue(v)) return {};
    // The numeric formatter is used only when the format for the requested mode is set. Null has
    // already returned an empty text, so a format never shows it as zero.
    if ((displayText && !DisplayFormat().empty()) || (!displayText && !EditFormat().empty()))
        return FormatNumber(v, displayText);
    return IntToStr(v);
}

TSmallintField::TSmallintField() {
    SetDataType(ftSmallint);
    // Narrows the limits that the inherited setter checks, which is what keeps values that do not
    // fit 16 bits out of a smallint field.
    minRange_ = INT16_MIN;
    maxRange_ = INT16_MAX;
}

TLargeintField::TLargeintField() { SetDataType(ftLargeint); }

bool TLargeintField::GetValue(int64_t& v) const {
    alignas(8) unsigned char buf[8] = {};
    if (!GetData(buf)) return false;
    std::memcpy(&v, buf, 8);
    return true;
}

std::string TLargeintField::GetAsString() const {
    int64_t v;
    return GetValue(v) ? IntToStr(v) : std::string();
}

void TLargeintField::SetAsStringValue(const std::string& v) {
    if (v.empty()) {
        Clear();
        return;
    }
    SetAsLargeIntValue(StrToInt64(v));
}

int32_t TLargeintField::GetAsInteger() const {
    int64_t v;
    if (!GetValue(v)) return 0;
    // Raises instead of dropping the upper half of the value. Null has already been answered with
    // 0.
    if (v < INT32_MIN || v > INT32_MAX)
        DatabaseError(fmt::format("Value {} of field '{}' is out of the range of a 32-bit integer", v, DisplayName()));
    return static_cast<int32_t>(v);
}

void TLargeintField::SetAsIntegerValue(int32_t v) { SetAsLargeIntValue(v); }

int64_t TLargeintField::GetAsLargeInt() const {
    int64_t v;
    return GetValue(v) ? v : 0;
}

void TLargeintField::SetAsLargeIntValue(int64_t v) {
    alignas(8) unsigned char buf[8];
    std::memcpy(buf, &v, 8);
    SetData(buf);
}

double TLargeintField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }

void TLargeintField::SetAsFloatValue(double v) {
    int64_t r;
    if (!RoundToInt64(v, r)) RangeError(v, -9.2233720368547758e18, 9.2233720368547758e18);
    SetAsLargeIntValue(r);
}

Variant TLargeintField::GetAsVariant() const {
    int64_t v;
    return GetValue(v) ? Variant(v) : Variant::Null();
}

void TLargeintField::SetVarValue(const Variant& v) {
    if (v.IsFloat() && v.VarType() != varCurrency)
        SetAsFloatValue(v.AsDouble());
    else
        SetAsLargeIntValue(v.AsInt64());
}

std::string TLargeintField::GetText(bool displayText) const {
    int64_t v;
    if (!GetValue(v)) return {};
    // Formatting goes through a double, which holds whole numbers exactly only up to 2^53; without
    // a format the integer is written digit for digit.
    if ((displayText && !DisplayFormat().empty()) || (!displayText && !EditFormat().empty()))
        return FormatNumber(static_cast<double>(v), displayText);
    return IntToStr(v);
}

TFloatField::TFloatField() {
    SetDataType(ftFloat);
    SetPrecision(15);
}

double TFloatField::GetAsFloat() const {
    double v = 0;
    return GetData(&v) ? v : 0.0;
}

void TFloatField::SetAsFloatValue(double v) {
    alignas(8) unsigned char buf[8];
    std::memcpy(buf, &v, 8);
    SetData(buf);
}

std::string TFloatField::GetAsString() const {
    double v = 0;
    if (!GetData(&v)) return {};
    // A precision from 1 to 14 limits the significant digits; any other setting uses 15, which a
    // 64-bit float can carry reliably from decimal text and back.
    return FloatToStrPrec(v, Precision() > 0 && Precision() < 15 ? Precision() : 15);
}

void TFloatField::SetAsStringValue(const std::string& v) {
    if (v.empty()) {
        Clear();
        return;
    }
    SetAsFloatValue(StrToFloat(v));
}

int32_t TFloatField::GetAsInteger() const {
    int64_t r;
    double v = GetAsFloat();
    // The value is rounded first and then checked, so 2147483647.4 still fits while 2147483647.6
    // raises. A null field arrives as 0.0 and gives 0.
    if (!RoundToInt64(v, r) || r < INT32_MIN || r > INT32_MAX)
        DatabaseError(fmt::format("Value {} of field '{}' is out of the range of a 32-bit integer", FloatToStr(v),
                                  DisplayName()));
    return static_cast<int32_t>(r);
}

void TFloatField::SetAsIntegerValue(int32_t v) { SetAsFloatValue(v); }

int64_t TFloatField::GetAsLargeInt() const {
    int64_t r;
    double v = GetAsFloat();
    if (!RoundToInt64(v, r))
        DatabaseError(fmt::format("Value {} of field '{}' is out of the range of a 64-bit integer", FloatToStr(v),
                                  DisplayName()));
    return r;
}

void TFloatField::SetAsLargeIntValue(int64_t v) { SetAsFloatValue(static_cast<double>(v)); }

Variant TFloatField::GetAsVariant() const {
    double v = 0;
    return GetData(&v) ? Variant(v) : Variant::Null();
}

void TFloatField::SetVarValue(const Variant& v) { SetAsFloatValue(v.AsDouble()); }

std::string TFloatField::GetText(bool displayText) const {
    double v = 0;
    if (!GetData(&v)) return {};
    if ((displayText && !DisplayFormat().empty()) || (!displayText && !EditFormat().empty()))
        return FormatNumber(v, displayText);
    return FloatToStrPrec(v, Precision() > 0 && Precision() < 15 ? Precision() : 15);
}

TBCDField::TBCDField() {
    SetDataType(ftBCD);
    SetSize(4);
}

// Reads the stored integer, which is the value times 10000: 12.5 comes out as 125000. Text and
// variants are built from this integer, so they do not pass through a double.
bool TBCDField::GetScaled(int64_t& v) const {
    alignas(8) unsigned char buf[8] = {};
    if (!GetData(buf)) return false;
    std::memcpy(&v, buf, 8);
    return true;
}

void TBCDField::SetScaled(int64_t v) {
    alignas(8) unsigned char buf[8];
    std::memcpy(buf, &v, 8);
    SetData(buf);
}

std::string TBCDField::GetAsString() const {
    int64_t v;
    return GetScaled(v) ? ScaledToText(v) : std::string();
}

void TBCDField::SetAsStringValue(const std::string& v) {
    if (v.empty()) {
        Clear();
        return;
    }
    int64_t s;
    // Plain decimal texts take the exact route. Those that ParseScaled turns down, such as ones
    // with an exponent, go through a double, where conversion and range errors are raised.
    if (ParseScaled(v, s))
        SetScaled(s);
    else
        SetAsFloatValue(StrToFloat(v));
}

double TBCDField::GetAsCurrency() const {
    int64_t v;
    return GetScaled(v) ? static_cast<double>(v) / 10000.0 : 0.0;
}

void TBCDField::SetAsCurrencyValue(double v) {
    int64_t r;
    // Rounding to the nearest ten-thousandth absorbs the small error of the multiplication: 1.2345
    // is stored as 12345. Halves go to the even neighbour here, unlike on the text route.
    if (!RoundToInt64(v * 10000.0, r)) RangeError(v, -922337203685477.5807, 922337203685477.5807);
    SetScaled(r);
}

int32_t TBCDField::GetAsInteger() const {
    int64_t v;
    if (!GetScaled(v)) return 0;
    int64_t r = 0;
    // The result needs no check because a 64-bit integer divided by 10000 is well inside the
    // 64-bit range. A stored 25000, meaning 2.5, gives 2, and 35000 gives 4.
    RoundToInt64(static_cast<double>(v) / 10000.0, r);
    if (r < INT32_MIN || r > INT32_MAX)
        DatabaseError(fmt::format("Value {} of field '{}' is out of the range of a 32-bit integer", ScaledToText(v),
                                  DisplayName()));
    return static_cast<int32_t>(r);
}

// A 32-bit value times 10000 cannot overflow 64 bits, so no range check is needed.
void TBCDField::SetAsIntegerValue(int32_t v) { SetScaled(static_cast<int64_t>(v) * 10000); }

int64_t TBCDField::GetAsLargeInt() const {
    int64_t v;
    if (!GetScaled(v)) return 0;
    int64_t r = 0;
    RoundToInt64(static_cast<double>(v) / 10000.0, r);
    return r;
}

void TBCDField::SetAsLargeIntValue(int64_t v) {
    // Tested before multiplying, since signed overflow is undefined. The largest whole number
    // accepted is 922337203685477.
    if (v > INT64_MAX / 10000 || v < INT64_MIN / 10000)
        RangeError(static_cast<double>(v), -922337203685477.5807, 922337203685477.5807);
    SetScaled(v * 10000);
}

double TBCDField::GetAsFloat() const { return GetAsCurrency(); }
void TBCDField::SetAsFloatValue(double v) { SetAsCurrencyValue(v); }

Variant TBCDField::GetAsVariant() const {
    int64_t v;
    return GetScaled(v) ? Variant::FromCurrencyScaled(v) : Variant::Null();
}

void TBCDField::SetVarValue(const Variant& v) {
    // Strings get the exact parser and its empty-means-null rule; other variants supply their
    // value already scaled.
    if (v.IsString()) {
        SetAsStringValue(v.AsString());
        return;
    }
    SetScaled(v.AsCurrencyScaled());
}

std::string TBCDField::GetText(bool displayText) const {
    int64_t v;
    if (!GetScaled(v)) return {};
    if ((displayText && !DisplayFormat().empty()) || (!displayText && !EditFormat().empty()))
        return FormatNumber(static_cast<double>(v) / 10000.0, displayText);
    return ScaledToText(v);
}

// ---------------------------------------------------------------------------
// Date and time fields

TDateTimeField::TDateTimeField() { SetDataType(ftDateTime); }
// The data type set here selects the stored form in the switches below: a day number for dates,
// milliseconds for times.
TDateField::TDateField() { SetDataType(ftDate); }
TTimeField::TTimeField() { SetDataType(ftTime); }

bool TDateTimeField::GetValue(TDateTime& v) const {
    alignas(8) unsigned char buf[8] = {};
    if (!GetData(buf)) return false;
    // The buffer holds a different type for each data type, so this switch must match the one in
    // SetAsDateTimeValue.
    switch (DataType()) {
        case ftDate: {
            int32_t d;
            std::memcpy(&d, buf, 4);
            // DateDelta is the day number of TDateTime zero, so a stored DateDelta + 1 gives 1.0.
            v = static_cast<double>(d - DateDelta);
            break;
        }
        case ftTime: {
            int32_t t;
            std::memcpy(&t, buf, 4);
            v = t / MSecsPerDay;
            break;
        }
        default: {
            double ms;
            std::memcpy(&ms, buf, 8);
            v = MSecsToDateTime(ms);
            break;
        }
    }
    return true;
}

TDateTime TDateTimeField::GetAsDateTime() const {
    TDateTime v;
    // Null reads as 0.0, the same as a stored value of day zero at midnight. Use IsNull or the
    // variant to tell them apart.
    return GetValue(v) ? v : 0.0;
}

double TDateTimeField::GetAsFloat() const { return GetAsDateTime(); }

void TDateTimeField::SetAsDateTimeValue(TDateTime v) {
    alignas(8) unsigned char buf[8] = {};
    // One split serves the three forms. A date field keeps only the day and a time field only the
    // milliseconds; the other part is discarded.
    TTimeStamp ts = DateTimeToTimeStamp(v);
    switch (DataType()) {
        case ftDate:
            std::memcpy(buf, &ts.Date, 4);
            break;
        case ftTime:
            std::memcpy(buf, &ts.Time, 4);
            break;
        default: {
            double ms = static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
            std::memcpy(buf, &ms, 8);
            break;
        }
    }
    SetData(buf);
}

void TDateTimeField::SetAsStringValue(const std::string& v) {
    if (v.empty()) {
        Clear();
        return;
    }
    TDateTime d;
    bool ok;
    // The text must suit the field's own type, as each type has its own parser. All three report
    // failure with the same conversion error.
    switch (DataType()) {
        case ftDate:
            ok = TryStrToDate(v, d);
            break;
        case ftTime:
            ok = TryStrToTime(v, d);
            break;
        default:
            ok = TryStrToDateTime(v, d);
            break;
    }
    if (!ok) throw EConvertError(fmt::format("'{}' is not a valid date and time", v));
    SetAsDateTimeValue(d);
}

Variant TDateTimeField::GetAsVariant() const {
    TDateTime v;
    return GetValue(v) ? Variant::FromDate(v) : Variant::Null();
}

void TDateTimeField::SetVarValue(const Variant& v) {
    if (v.IsString())
        SetAsStringValue(v.AsString());
    else
        SetAsDateTimeValue(v.AsDateTime());
}

std::string TDateTimeField::GetText(bool displayText) const {
    // A shortcut that writes the text from the stored numbers, taken when no display format
    // applies and the settings have the default formats. Values it cannot write, such as years
    // outside 1 to 9999, fall through to the general conversion further down.
    if (!(displayText && !DisplayFormat().empty()) && DefaultFormats()) {
        alignas(8) unsigned char buf[8] = {};
        if (!GetData(buf)) return {};
        std::string out;
        // Enough for the longest text written here: "dd/mm/yyyy hh:nn:ss" has 19 characters.
        out.reserve(20);
        switch (DataType()) {
            case ftDate: {
                int32_t d;
                std::memcpy(&d, buf, 4);
                if (AppendDayNumber(out, d)) return out;
                break;
            }
            case ftTime: {
                int32_t t;
                std::memcpy(&t, buf, 4);
                if (t >= 0 && t < static_cast<int32_t>(MSecsPerDay)) {
                    AppendMsOfDay(out, t);
                    return out;
                }
                break;
            }
            default: {
                double ms;
                std::memcpy(&ms, buf, 8);
                double days = std::floor(ms / MSecsPerDay);
                // Rounding can reach 86400000, a full day. The check below then refuses the
                // shortcut, and the general path carries the value into the next day through
                // MSecsToDateTime.
                auto msOfDay = static_cast<int64_t>(std::llround(ms - days * MSecsPerDay));
                if (msOfDay >= 0 && msOfDay < static_cast<int64_t>(MSecsPerDay) &&
                    AppendDayNumber(out, static_cast<int64_t>(days))) {
                    // Midnight is left out, so a date-time without a time part shows as the date
                    // alone.
                    if (msOfDay != 0) {
                        out += ' ';
                        AppendMsOfDay(out, msOfDay);
                    }
                    return out;
                }
                break;
            }
        }
    }
    TDateTime v;
    if (!GetValue(v)) return {};
    if (displayText && !DisplayFormat().empty()) return FormatDateTime(DisplayFormat(), v);
    switch (DataType()) {
        case ftDate:
            return DateToStr(v);
        case ftTime:
            return TimeToStr(v);
        default:
            return DateTimeToStr(v);
    }
}

// ---------------------------------------------------------------------------
// TBooleanField

TBooleanField::TBooleanField() {
    SetDataType(ftBoolean);
    SetDisplayValues("True;False");
}

void TBooleanField::SetDisplayValues(const std::string& v) {
    displayValues_ = v;
    // Splits at the first semicolon only: "Yes;No;Maybe" makes the false text "No;Maybe". Without
    // a semicolon the false text is empty, so false displays as nothing and cannot be entered as
    // text.
    size_t p = v.find(';');
    if (p == std::string::npos) {
        trueText_ = v;
        falseText_.clear();
    } else {
        trueText_ = v.substr(0, p);
        falseText_ = v.substr(p + 1);
    }
}

bool TBooleanField::GetAsBoolean() const {
    int16_t b = 0;
    // Null counts as false here, while the string and variant getters keep it distinct.
    return GetData(&b) && b != 0;
}

void TBooleanField::SetAsBooleanValue(bool v) {
    alignas(8) unsigned char buf[8] = {};
    // True is stored with all bits set, but any nonzero value is accepted as true when reading.
    int16_t b = v ? -1 : 0;
    std::memcpy(buf, &b, 2);
    SetData(buf);
}

std::string TBooleanField::GetAsString() const {
    int16_t b = 0;
    if (!GetData(&b)) return {};
    return b ? trueText_ : falseText_;
}

void TBooleanField::SetAsStringValue(const std::string& v) {
    if (v.empty()) {
        Clear();
        return;
    }
    // Accepts any beginning of a display text, ignoring case, so "t" or "TR" stands for "True". An
    // empty display text matches nothing. The true text is tried first and wins when both begin
    // with what was entered.
    auto matches = [&](const std::string& text) {
        return !text.empty() && v.size() <= text.size() && SameText(v, text.substr(0, v.size()));
    };
    if (matches(trueText_))
        SetAsBooleanValue(true);
    else if (matches(falseText_))
        SetAsBooleanValue(false);
    else
        DatabaseError(fmt::format("'{}' is not a valid boolean value for field '{}'", v, DisplayName()));
}

int32_t TBooleanField::GetAsInteger() const { return GetAsBoolean() ? 1 : 0; }
void TBooleanField::SetAsIntegerValue(int32_t v) { SetAsBooleanValue(v != 0); }

Variant TBooleanField::GetAsVariant() const {
    int16_t b = 0;
    return GetData(&b) ? Variant(b != 0) : Variant::Null();
}

void TBooleanField::SetVarValue(const Variant& v) {
    if (v.IsString())
        SetAsStringValue(v.AsString());
    else
        SetAsBooleanValue(v.AsBoolean());
}

// ---------------------------------------------------------------------------
// Blob fields

TBlobField::TBlobField() { SetDataType(ftBlob); }
TMemoField::TMemoField() {
    SetDataType(ftMemo);
    SetTransliterate(true);
}

bool TBlobField::GetIsNull() const {
    // After a modification the pending content decides: nothing in it counts as null. Before that
    // the dataset answers.
    if (modified_) return BlobSize() == 0;
    return TField::GetIsNull();
}

std::string TBlobField::GetRawContent() const {
    if (!DataSet()) DatabaseError(fmt::format("Field '{}' has no dataset", DisplayName()));
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    // When reading, a missing stream means empty content; the writing methods treat it as an
    // error. The const_cast is needed because CreateBlobStream takes a non-const field for both
    // directions.
    if (!s) return {};
    s->SetPosition(0);
    return s->ReadRemaining();
}

void TBlobField::SetRawContent(std::string_view bytes) {
    if (!DataSet()) DatabaseError(fmt::format("Field '{}' has no dataset", DisplayName()));
    // The stream is opened even for empty bytes and only the write is skipped. It is destroyed
    // when this method returns.
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
    if (!s) DatabaseError(fmt::format("Field '{}' cannot be written", DisplayName()));
    if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TBlobField::LoadFromStream(TStream& stream) {
    if (!DataSet()) DatabaseError(fmt::format("Field '{}' has no dataset", DisplayName()));
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
    if (!s) DatabaseError(fmt::format("Field '{}' cannot be written", DisplayName()));
    s->CopyFrom(stream, 0);
}

void TBlobField::SaveToStream(TStream& stream) const {
    // The whole content is loaded into memory before it is written out, so large blobs need that
    // much room.
    std::string data = GetRawContent();
    if (!data.empty()) stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

int64_t TBlobField::BlobSize() const {
    // Answers 0 without a dataset where the content methods raise.
    if (!DataSet()) return 0;
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    return s ? s->Size() : 0;
}

std::string TBlobField::GetAsString() const {
    // Avoids opening a stream for a null blob. A modified field skips this shortcut, because the
    // dataset's null answer need not reflect the pending content.
    if (TField::GetIsNull() && !modified_) return {};
    return GetRawContent();
}

void TBlobField::SetAsStringValue(const std::string& v) { SetRawContent(v); }

Variant TBlobField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant(GetRawContent());
}

void TBlobField::SetVarValue(const Variant& v) { SetAsStringValue(v.AsString()); }

// The text is only a marker: lower case for null, upper case when there is content. The content
// itself comes from GetAsString.
std::string TBlobField::GetText(bool) const { return IsNull() ? "(blob)" : "(BLOB)"; }

std::string TMemoField::GetAsString() const {
    if (TField::GetIsNull() && !Modified()) return {};
    // The bytes are decoded from the field's code page, whereas a plain blob hands them out
    // unchanged.
    return FieldBytesToText(GetRawContent(), CodePage());
}

void TMemoField::SetAsStringValue(const std::string& v) { SetRawContent(TextToFieldBytes(v, CodePage())); }

Variant TMemoField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    // Uses GetAsString so that the variant carries decoded text and not the raw bytes the blob
    // version returns.
    return Variant(GetAsString());
}

std::string TMemoField::GetText(bool) const { return IsNull() ? "(memo)" : "(MEMO)"; }

// ---------------------------------------------------------------------------
// TFields

void TFields::Move(int from, int to) {
    // An invalid source is ignored, which covers the -1 that TField::Index can pass in through
    // SetIndex. The target is clamped instead, so a large index means the last place.
    if (from < 0 || from >= Count()) return;
    to = std::clamp(to, 0, Count() - 1);
    if (from == to) return;
    // The field is moved out before its slot is erased, otherwise erasing would destroy it. Since
    // the insertion follows the removal, to is the final position: moving 0 to 2 in A, B, C gives
    // B, C, A.
    std::unique_ptr<TField> item = std::move(list_[static_cast<size_t>(from)]);
    list_.erase(list_.begin() + from);
    list_.insert(list_.begin() + to, std::move(item));
}

// Compares addresses, not names, so it finds this very object; -1 means it is not in the list.
int TFields::IndexOf(const TField* field) const {
    for (size_t i = 0; i < list_.size(); ++i)
        if (list_[i].get() == field) return static_cast<int>(i);
    return -1;
}

// Returns the first field whose name matches regardless of case, or null, so callers must test the
// result before using it.
TField* TFields::FindField(std::string_view name) const {
    for (const auto& f : list_)
        if (SameText(f->FieldName(), name)) return f.get();
    return nullptr;
}
