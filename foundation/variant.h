// The tagged value used throughout the system: unassigned, null, integers of
// several widths, floats, currency, date-time, Boolean, string (UTF-8) and
// arrays with bounds. Copies are deep, like the platform's variants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/sysutils.h"

// Type codes as the platform numbers them (shown in diagnostic texts).
enum TVarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varQWord = 0x0015,
    varString = 0x0100,
    varArray = 0x2000,
};

ORV_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);

class Variant {
public:
    struct Bound {
        int Low;
        int High;
    };

    Variant() noexcept : type_(varEmpty) {}
    Variant(int v) : type_(varInteger) { i_ = v; }
    Variant(int64_t v) : type_(varInt64) { i_ = v; }
    Variant(long long v) : type_(varInt64) { i_ = static_cast<int64_t>(v); }
    Variant(unsigned v) : type_(varLongWord) { i_ = v; }
    Variant(double v) : type_(varDouble) { d_ = v; }
    Variant(bool v) : type_(varBoolean) { i_ = v ? 1 : 0; }
    Variant(const char* v) : type_(varString), s_(v ? v : "") {}
    Variant(std::string v) : type_(varString), s_(std::move(v)) {}
    Variant(std::string_view v) : type_(varString), s_(v) {}

    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    static Variant Null() {
        Variant v;
        v.type_ = varNull;
        return v;
    }
    static Variant Unassigned() { return Variant(); }
    static Variant FromDate(TDateTime v) {
        Variant r;
        r.type_ = varDate;
        r.d_ = v;
        return r;
    }
    static Variant FromSmallint(int16_t v) {
        Variant r;
        r.type_ = varSmallint;
        r.i_ = v;
        return r;
    }
    static Variant FromSingle(float v) {
        Variant r;
        r.type_ = varSingle;
        r.d_ = v;
        return r;
    }
    // Currency holds a fixed-point value with four decimals.
    static Variant FromCurrency(double v);
    static Variant FromCurrencyScaled(int64_t tenThousandths) {
        Variant r;
        r.type_ = varCurrency;
        r.i_ = tenThousandths;
        return r;
    }
    static Variant FromByte(uint8_t v) {
        Variant r;
        r.type_ = varByte;
        r.i_ = v;
        return r;
    }
    static Variant FromWord(uint16_t v) {
        Variant r;
        r.type_ = varWord;
        r.i_ = v;
        return r;
    }
    static Variant FromQWord(uint64_t v) {
        Variant r;
        r.type_ = varQWord;
        r.i_ = static_cast<int64_t>(v);
        return r;
    }
    static Variant FromOleStr(std::string v) {
        Variant r(std::move(v));
        r.type_ = varOleStr;
        return r;
    }

    // Arrays. Elements start unassigned.
    static Variant CreateArray(std::vector<Bound> bounds);
    static Variant CreateArray(int low, int high) { return CreateArray(std::vector<Bound>{{low, high}}); }
    // A one-dimensional array with bounds 0 .. n-1.
    static Variant ArrayOf(std::initializer_list<Variant> values);
    static Variant ArrayOf(const std::vector<Variant>& values);

    TVarType VarType() const noexcept { return type_; }
    bool IsEmpty() const noexcept { return type_ == varEmpty; }
    bool IsNull() const noexcept { return type_ == varNull; }
    // Unassigned or null.
    bool IsClear() const noexcept { return type_ == varEmpty || type_ == varNull; }
    bool IsArray() const noexcept { return type_ == varArray; }
    bool IsString() const noexcept { return type_ == varString || type_ == varOleStr; }
    bool IsOrdinal() const noexcept;
    bool IsFloat() const noexcept { return type_ == varSingle || type_ == varDouble || type_ == varCurrency; }
    bool IsNumeric() const noexcept { return IsOrdinal() || IsFloat(); }
    bool IsBoolean() const noexcept { return type_ == varBoolean; }
    bool IsDate() const noexcept { return type_ == varDate; }

    // Conversions as the platform makes them; failures raise EVariantTypeCastError.
    // Unassigned and null give the empty text.
    std::string AsString() const;
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;
    // Currency as ten-thousandths.
    int64_t AsCurrencyScaled() const;
    double AsCurrency() const { return static_cast<double>(AsCurrencyScaled()) / 10000.0; }

    // Raw access for code that has switched on the type.
    const std::string& StringRef() const { return s_; }

    // Array access.
    int DimCount() const;
    int LowBound(int dim = 1) const;
    int HighBound(int dim = 1) const;
    int ElementCount() const;                    // of the first dimension
    const Variant& operator[](int index) const;  // one-dimensional index
    Variant& operator[](int index);
    const Variant& Element(const std::vector<int>& indices) const;
    Variant& Element(const std::vector<int>& indices);
    // Grow or shrink the last dimension's high bound.
    void RedimHighBound(int high);

    // The platform's variant equality and ordering (numbers by value, texts as
    // texts, a text compared with a number by converting the text).
    friend bool operator==(const Variant& a, const Variant& b);
    friend bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }
    // -1, 0, 1; null and unassigned sort before everything else.
    static int Compare(const Variant& a, const Variant& b);

    // Name of the type as the platform's cast errors show it ("String", "Integer").
    static const char* TypeName(TVarType t);

private:
    struct ArrayData {
        std::vector<Bound> bounds;
        std::vector<Variant> elems;
    };
    size_t FlatIndex(const std::vector<int>& indices) const;
    [[noreturn]] void CastError(TVarType to) const;

    TVarType type_;
    union {
        int64_t i_;
        double d_;
    };
    std::string s_;
    std::unique_ptr<ArrayData> arr_;
};

// Convenience forms of the platform's routines.
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsClear(const Variant& v) { return v.IsClear(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline std::string VarToStr(const Variant& v) { return v.AsString(); }
inline Variant VarArrayOf(std::initializer_list<Variant> values) { return Variant::ArrayOf(values); }
