/*
 * Holds values whose type is known only at run time, converts them between types and orders them.
 * The type tag decides which storage counts: i_ for integers, Booleans and scaled currency, d_ for
 * floats and dates (both share one union), s_ for texts, arr_ for arrays. The conversions switch
 * on that tag and reach CastError when a value has no meaning in the target type. Array elements
 * sit in one flat vector addressed by FlatIndex, so bounds and vector size must change together.
 * Compare builds on the conversions, and operator== on Compare.
 */
#include "foundation/variant.h"

#include <fmt/format.h>

#include <cmath>

Variant::Variant(const Variant& other) : type_(other.type_), s_(other.s_) {
    // The union's eight bytes travel through i_, which carries a float or date in d_ along with
    // them.
    i_ = other.i_;
    if (other.arr_) arr_ = std::make_unique<ArrayData>(*other.arr_);
}

Variant::Variant(Variant&& other) noexcept : type_(other.type_), s_(std::move(other.s_)), arr_(std::move(other.arr_)) {
    i_ = other.i_;
    // The source keeps its old union bytes, but the empty tag makes them meaningless, so it reads
    // as unassigned.
    other.type_ = varEmpty;
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        type_ = other.type_;
        i_ = other.i_;
        s_ = other.s_;
        // The array is replaced last because other may be an element of this very array: its copy
        // is complete before the old elements are freed.
        arr_ = other.arr_ ? std::make_unique<ArrayData>(*other.arr_) : nullptr;
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        type_ = other.type_;
        i_ = other.i_;
        s_ = std::move(other.s_);
        arr_ = std::move(other.arr_);
        other.type_ = varEmpty;
    }
    return *this;
}

Variant::~Variant() = default;

// llround takes halves away from zero, so 1.23456 becomes 12345.6 and is stored as 12346.
Variant Variant::FromCurrency(double v) { return FromCurrencyScaled(static_cast<int64_t>(std::llround(v * 10000.0))); }

Variant Variant::CreateArray(std::vector<Bound> bounds) {
    Variant r;
    r.type_ = varArray;
    r.arr_ = std::make_unique<ArrayData>();
    size_t total = 1;
    for (const Bound& b : bounds) {
        // High may be one below Low, which gives an empty dimension; ArrayOf relies on this for an
        // empty list, with bounds 0 .. -1.
        if (b.High < b.Low - 1) throw EVariantError("Range check error");
        // The element count is the product of the dimension lengths: bounds 0..2 and 1..4 give 3 *
        // 4 = 12, and one empty dimension makes it 0.
        total *= static_cast<size_t>(b.High - b.Low + 1);
    }
    if (bounds.empty()) total = 0;
    r.arr_->bounds = std::move(bounds);
    r.arr_->elems.resize(total);
    return r;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> values) { return ArrayOf(std::vector<Variant>(values)); }

Variant Variant::ArrayOf(const std::vector<Variant>& values) {
    Variant r = CreateArray(0, static_cast<int>(values.size()) - 1);
    for (size_t k = 0; k < values.size(); ++k) r.arr_->elems[k] = values[k];
    return r;
}

// Booleans count as ordinals, while currency does not although it too is kept in i_, because its
// integer is scaled by 10000.
bool Variant::IsOrdinal() const noexcept {
    switch (type_) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varQWord:
        case varBoolean:
            return true;
        default:
            return false;
    }
}

const char* Variant::TypeName(TVarType t) {
    switch (t) {
        case varEmpty:
            return "Empty";
        case varNull:
            return "Null";
        case varSmallint:
            return "Smallint";
        case varInteger:
            return "Integer";
        case varSingle:
            return "Single";
        case varDouble:
            return "Double";
        case varCurrency:
            return "Currency";
        case varDate:
            return "Date";
        case varOleStr:
            return "OleStr";
        case varBoolean:
            return "Boolean";
        case varVariant:
            return "Variant";
        case varShortInt:
            return "ShortInt";
        case varByte:
            return "Byte";
        case varWord:
            return "Word";
        case varLongWord:
            return "LongWord";
        case varInt64:
            return "Int64";
        case varQWord:
            return "QWord";
        case varString:
            return "String";
        case varArray:
            return "Array";
        default:
            return "Unknown";
    }
}

// Never returns, which is why the case labels that call it need no break or return after it.
void Variant::CastError(TVarType to) const {
    throw EVariantTypeCastError(
        fmt::format("Could not convert variant of type ({}) into type ({})", TypeName(type_), TypeName(to)));
}

std::string Variant::AsString() const {
    switch (type_) {
        // Null is accepted here, whereas the numeric, Boolean and date conversions raise a cast
        // error for it.
        case varEmpty:
        case varNull:
            return {};
        case varString:
        case varOleStr:
            return s_;
        case varBoolean:
            return i_ ? "True" : "False";
        case varQWord:
            return std::to_string(static_cast<uint64_t>(i_));
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return std::to_string(i_);
        case varSingle:
            // A Single is held widened to double, so seven digits keep the widening noise out of
            // the text.
            return FloatToStrPrec(d_, 7);
        case varDouble:
            return FloatToStr(d_);
        case varCurrency: {
            // The four decimals exactly (a double of 0.1 would print 0.1000000000000000056).
            const uint64_t a = i_ < 0 ? uint64_t(0) - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_);
            std::string s = (i_ < 0 ? "-" : "") + std::to_string(a / 10000);
            // Adding 10000 and dropping the first digit keeps leading zeros. A stored -10500 gives
            // a = 10500, whole part "-1", then 10500 cut to "0500" and trimmed to "05": -1.05 with
            // a point as separator.
            std::string frac = std::to_string(10000 + a % 10000).substr(1);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            if (!frac.empty()) s += FormatSettings().DecimalSeparator + frac;
            return s;
        }
        case varDate:
            return DateTimeToStr(d_);
        default:
            CastError(varString);
    }
}

int64_t Variant::AsInt64() const {
    switch (type_) {
        case varEmpty:
            return 0;
        case varNull:
            CastError(varInt64);
        case varBoolean:
            // True is -1 as a number, not 1; AsDouble and the comparisons follow the same rule.
            return i_ ? -1 : 0;
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varQWord:
            return i_;
        case varSingle:
        case varDouble:
        case varDate: {
            // The limit lies just under 2^63 (about 9.223e18), since casting a double beyond the
            // int64_t range is undefined; NaN and infinities are refused for the same reason.
            if (!std::isfinite(d_) || std::fabs(d_) > 9.2e18) CastError(varInt64);
            // The platform rounds half to even when a float becomes an integer.
            return static_cast<int64_t>(std::nearbyint(d_));
        }
        case varCurrency:
            // Rounds like the floats above: a stored 25000 is 2.5 and gives 2, while 35000 is 3.5
            // and gives 4.
            return static_cast<int64_t>(std::nearbyint(static_cast<double>(i_) / 10000.0));
        case varString:
        case varOleStr: {
            int64_t v;
            // Whole numbers are parsed as integers first, because a double would lose digits
            // beyond 2^53. Other numeric texts go through the float parse and are rounded.
            if (TryStrToInt64(Trim(s_), v)) return v;
            double d;
            if (TryStrToFloat(s_, d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::nearbyint(d));
            CastError(varInt64);
        }
        default:
            CastError(varInt64);
    }
}

int32_t Variant::AsInteger() const {
    if (type_ == varNull) CastError(varInteger);
    int64_t v;
    try {
        // A cast error from AsInt64 names Int64 as the target, so it is caught and raised again to
        // name Integer.
        v = AsInt64();
    } catch (const EVariantTypeCastError&) { CastError(varInteger); }
    if (v < INT32_MIN || v > INT32_MAX) {
        // Unsigned 32-bit values wrap as the platform's cast does.
        if (type_ == varLongWord) return static_cast<int32_t>(static_cast<uint32_t>(v));
        throw EVariantError(fmt::format("Range check error: {} does not fit a 32-bit integer", v));
    }
    return static_cast<int32_t>(v);
}

double Variant::AsDouble() const {
    switch (type_) {
        case varEmpty:
            return 0;
        case varNull:
            CastError(varDouble);
        case varBoolean:
            return i_ ? -1 : 0;
        case varQWord:
            // The bits are read as unsigned again; through i_ alone, values from 2^63 up would
            // turn negative.
            return static_cast<double>(static_cast<uint64_t>(i_));
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return static_cast<double>(i_);
        case varSingle:
        case varDouble:
        case varDate:
            return d_;
        case varCurrency:
            return static_cast<double>(i_) / 10000.0;
        case varString:
        case varOleStr: {
            double d;
            if (TryStrToFloat(s_, d)) return d;
            CastError(varDouble);
        }
        default:
            CastError(varDouble);
    }
}

bool Variant::AsBoolean() const {
    switch (type_) {
        case varEmpty:
            return false;
        case varNull:
            CastError(varBoolean);
        case varString:
        case varOleStr: {
            if (SameText(s_, "true")) return true;
            if (SameText(s_, "false")) return false;
            double d;
            // Besides the two words, a numeric text counts as true unless it is zero.
            if (TryStrToFloat(s_, d)) return d != 0;
            CastError(varBoolean);
        }
        case varSingle:
        case varDouble:
        case varDate:
            return d_ != 0;
        // Arrays must be caught before the default branch, which reads i_ and would otherwise
        // answer from a field that means nothing for them.
        case varArray:
            CastError(varBoolean);
        default:
            return i_ != 0;
    }
}

TDateTime Variant::AsDateTime() const {
    switch (type_) {
        case varEmpty:
            return 0;
        case varNull:
            CastError(varDate);
        case varString:
        case varOleStr: {
            TDateTime d;
            if (TryStrToDateTime(s_, d)) return d;
            double f;
            // A text that is no date may still be a number, which is then taken directly as the
            // date-time value.
            if (TryStrToFloat(s_, f)) return f;
            CastError(varDate);
        }
        case varArray:
            CastError(varDate);
        default:
            return AsDouble();
    }
}

int64_t Variant::AsCurrencyScaled() const {
    if (type_ == varCurrency) return i_;
    // Ordinals are scaled in integers so that large values do not pass through a double. Boolean
    // true therefore gives -10000.
    if (IsOrdinal()) return AsInt64() * 10000;
    double d = AsDouble();
    return static_cast<int64_t>(std::llround(d * 10000.0));
}

int Variant::DimCount() const { return arr_ ? static_cast<int>(arr_->bounds.size()) : 0; }

int Variant::LowBound(int dim) const {
    // Dimensions are numbered from 1, so dim - 1 indexes the bounds vector.
    if (!arr_ || dim < 1 || dim > DimCount()) throw EVariantError("Variant array bounds error");
    return arr_->bounds[static_cast<size_t>(dim - 1)].Low;
}

int Variant::HighBound(int dim) const {
    if (!arr_ || dim < 1 || dim > DimCount()) throw EVariantError("Variant array bounds error");
    return arr_->bounds[static_cast<size_t>(dim - 1)].High;
}

int Variant::ElementCount() const {
    if (!arr_ || arr_->bounds.empty()) return 0;
    return arr_->bounds[0].High - arr_->bounds[0].Low + 1;
}

// Turns one index per dimension into a position in elems. With bounds 0..2 and 1..4, indices (2,
// 3) give 2 * 1 + (3 - 1) * 3 = 8. A wrong number of indices is refused just like one out of
// range.
size_t Variant::FlatIndex(const std::vector<int>& indices) const {
    if (!arr_ || indices.size() != arr_->bounds.size()) throw EVariantError("Variant array bounds error");
    size_t flat = 0;
    size_t stride = 1;
    // First dimension varies fastest, as the platform stores them.
    for (size_t k = 0; k < indices.size(); ++k) {
        const Bound& b = arr_->bounds[k];
        if (indices[k] < b.Low || indices[k] > b.High) throw EVariantError("Variant array bounds error");
        flat += static_cast<size_t>(indices[k] - b.Low) * stride;
        stride *= static_cast<size_t>(b.High - b.Low + 1);
    }
    return flat;
}

const Variant& Variant::operator[](int index) const { return arr_->elems[FlatIndex({index})]; }
Variant& Variant::operator[](int index) {
    if (!arr_) throw EVariantError("Variant is not an array");
    return arr_->elems[FlatIndex({index})];
}
const Variant& Variant::Element(const std::vector<int>& indices) const { return arr_->elems[FlatIndex(indices)]; }
Variant& Variant::Element(const std::vector<int>& indices) {
    if (!arr_) throw EVariantError("Variant is not an array");
    return arr_->elems[FlatIndex(indices)];
}

void Variant::RedimHighBound(int high) {
    if (!arr_ || arr_->bounds.empty()) throw EVariantError("Variant is not an array");
    if (arr_->bounds.size() != 1) throw EVariantError("Only one-dimensional arrays can be resized");
    if (high < arr_->bounds[0].Low - 1) throw EVariantError("Range check error");
    arr_->bounds[0].High = high;
    // Elements that remain keep their values and new ones start unassigned. Resizing may move the
    // storage, so references obtained earlier from operator[] or Element must not be kept across
    // this call.
    arr_->elems.resize(static_cast<size_t>(high - arr_->bounds[0].Low + 1));
}

namespace {
int Sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }
}  // namespace

int Variant::Compare(const Variant& a, const Variant& b) {
    if (a.IsClear() || b.IsClear()) {
        // Unassigned behaves as an empty text or zero; null sorts first.
        if (a.IsNull() && b.IsNull()) return 0;
        if (a.IsNull()) return -1;
        if (b.IsNull()) return 1;
        if (a.IsEmpty() && b.IsEmpty()) return 0;
        const Variant& other = a.IsEmpty() ? b : a;
        // The results below are worked out as if the unassigned value stood on the left; sign
        // reverses them when it is on the right.
        int sign = a.IsEmpty() ? 1 : -1;
        if (other.IsString()) return other.s_.empty() ? 0 : -sign;
        // Unassigned counts as zero: against 5 on the right this gives -1, against -5 it gives 1.
        // It also sorts after Boolean true, whose numeric value is -1.
        if (other.IsNumeric() || other.IsDate()) return sign * -Sign(other.AsDouble());
        return -sign;
    }
    if (a.IsArray() || b.IsArray()) {
        if (!(a.IsArray() && b.IsArray())) return a.IsArray() ? 1 : -1;
        // Size decides before content, and bounds play no part: arrays 0..2 and 1..3 with equal
        // elements compare as equal.
        if (a.arr_->elems.size() != b.arr_->elems.size()) return a.arr_->elems.size() < b.arr_->elems.size() ? -1 : 1;
        for (size_t k = 0; k < a.arr_->elems.size(); ++k) {
            int c = Compare(a.arr_->elems[k], b.arr_->elems[k]);
            if (c) return c;
        }
        return 0;
    }
    if (a.IsString() && b.IsString()) return CompareStr(a.s_, b.s_);
    // Integers compare exactly here, without a detour through double. QWord is left out because
    // AsInt64 hands back its bits as signed.
    if (a.IsOrdinal() && b.IsOrdinal() && a.type_ != varQWord && b.type_ != varQWord) {
        int64_t x = a.AsInt64(), y = b.AsInt64();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // One text, one number: compare as numbers when the text is one, else as texts.
    if (a.IsString() || b.IsString()) {
        const Variant& s = a.IsString() ? a : b;
        double d;
        // The text "10" against the number 9 thus gives 1 by value, where comparing characters
        // would put "10" first.
        if (TryStrToFloat(s.s_, d)) {
            double x = a.IsString() ? d : a.AsDouble();
            double y = b.IsString() ? d : b.AsDouble();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        return CompareStr(a.AsString(), b.AsString());
    }
    // Reached by floats, currency, dates and QWord in mixed pairs, with AsDouble as their common
    // ground.
    double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool operator==(const Variant& a, const Variant& b) {
    // Null equals only null, not even unassigned. Unassigned, by contrast, equals both 0 and the
    // empty text through Compare, so equality does not carry over from one pair to the next.
    if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
    return Variant::Compare(a, b) == 0;
}
