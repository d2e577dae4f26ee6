// The parameter and result sets of a statement (TIBXSQLDA) and their typed
// entries (TIBXSQLVAR): one parameter or one column of the current row, with
// the conversions between its SQL type and the program's values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "foundation/variant.h"

class TIBSQL;
class TIBXSQLDA;

// The longest text a text parameter can carry (its length is a signed 16-bit number).
constexpr int32_t MaxTextParamLength = 32767;

// ---------------------------------------------------------------------------
// TIBXSQLVAR: one parameter or one column of the current row
// ---------------------------------------------------------------------------

class TIBXSQLVAR : public TObject {
public:
    TIBXSQLVAR(TIBXSQLDA* parent, TIBSQL* query);
    TIBXSQLVAR(const TIBXSQLVAR&) = delete;
    TIBXSQLVAR& operator=(const TIBXSQLVAR&) = delete;
    const char* ClassName() const noexcept override { return "TIBXSQLVAR"; }

    int Index() const { return index_; }
    const std::string& Name() const { return name_; }
    XSQLVAR* GetAsXSQLVAR() const { return var_; }
    // sqltype without the nullable bit.
    int GetSQLType() const { return var_->sqltype & ~1; }
    int SQLType() const { return GetSQLType(); }
    int SQLSubtype() const { return var_->sqlsubtype; }
    int SQLScale() const { return var_->sqlscale; }
    int Size() const { return var_->sqllen; }
    // The described names (in the system code page).
    std::string SQLName() const;
    std::string RelationName() const;
    std::string AliasName() const;

    bool GetIsNull() const { return (var_->sqltype & 1) && var_->sqlind && *var_->sqlind == -1; }
    void SetIsNull(bool value);
    bool IsNull() const { return GetIsNull(); }
    bool GetIsNullable() const { return (var_->sqltype & 1) != 0; }
    void SetIsNullable(bool value);
    void Clear() { SetIsNull(true); }

    // Readers: NULL gives the type's empty value; a type the reader does not
    // take, or a text that does not parse, raises "Invalid data conversion".
    std::string GetAsString() const;
    // Raises when the value lies outside the 32-bit range.
    int32_t GetAsLong() const;
    int64_t GetAsInt64() const;
    double GetAsDouble() const;
    // Currency: the value x 10000.
    int64_t GetAsCurrency() const;
    TDateTime GetAsDateTime() const;
    // A blob reads as "(Blob)", an array as "(Array)".
    Variant GetAsVariant() const;
    Variant Value() const { return GetAsVariant(); }
    bool GetAsBoolean() const;
    ISC_QUAD GetAsQuad() const;
    void* GetAsPointer() const;
    // Appends the text of the value (GetAsString) to out.
    void AppendAsString(std::string& out) const;

    // Writers: each gives every entry of the same name (a parameter named twice
    // in the text) the value, re-typing the entry to suit it.
    void SetAsString(std::string_view value);
    void SetAsShort(int16_t value);
    void SetAsLong(int32_t value);
    void SetAsInt64(int64_t value);
    void SetAsDouble(double value);
    void SetAsCurrency(int64_t value);
    void SetAsDateTime(TDateTime value);
    void SetAsDate(TDateTime value);
    void SetAsTime(TDateTime value);
    // A BOOLEAN entry keeps its type; any other becomes an integer 1 or 0.
    void SetAsBoolean(bool value);
    void SetAsVariant(const Variant& value);
    void SetValue(const Variant& value) { SetAsVariant(value); }
    void SetAsQuad(const ISC_QUAD& value);
    // Copies the entry's current length in bytes from the address (the caller
    // guarantees that many); nullptr sets NULL.
    void SetAsPointer(const void* value);

    // The entry's blob from the stream (a new blob), and into the stream.
    void LoadFromStream(TStream& stream);
    // The entry's blob (a new blob) holding these bytes as they are, written
    // without a copy of them.
    void SetAsBlobBytes(std::string_view bytes);
    void SaveToStream(TStream& stream) const;

private:
    friend class TIBXSQLDA;
    template <class F>
    void ForEachSameName(F f);
    void Retype(short sqlType, short scale, short length);
    void StoreAsText(std::string_view bytes);
    // The bytes of a blob parameter in the message, when the statement lets
    // them and they fit; false otherwise (nothing changed).
    bool StoreBlobInline(std::string_view bytes);
    void RetypeAsBlob();
    void ResizeData(size_t length);
    [[noreturn]] void ConversionError() const;
    [[noreturn]] void RangeError(const std::string& value) const;
    std::string ReadBlob() const;
    int Dialect() const;

    TIBXSQLDA* parent_;
    TIBSQL* sql_;
    int index_ = 0;
    std::string name_;
    XSQLVAR* var_ = nullptr;
    std::vector<char> data_;
    short ind_ = 0;
    // As described: a blob, with its sub type and character set.
    bool describedBlob_ = false;
    short blobSubtype_ = 0;
    short blobScale_ = 0;
};

// ---------------------------------------------------------------------------
// TIBXSQLDA: the parameters or the columns of a statement
// ---------------------------------------------------------------------------

class TIBXSQLDA : public TObject {
public:
    explicit TIBXSQLDA(TIBSQL* query);
    ~TIBXSQLDA() override;
    TIBXSQLDA(const TIBXSQLDA&) = delete;
    TIBXSQLDA& operator=(const TIBXSQLDA&) = delete;
    const char* ClassName() const noexcept override { return "TIBXSQLDA"; }

    int Count() const { return count_; }
    void SetCount(int value);
    // Records the formatted name for the entry at index.
    void AddName(const std::string& name, int index);
    // Raises "XSQLDA index out of range".
    TIBXSQLVAR& GetXSQLVAR(int index) const;
    TIBXSQLVAR& Vars(int index) const { return GetXSQLVAR(index); }
    TIBXSQLVAR& operator[](int index) const { return GetXSQLVAR(index); }
    TIBXSQLVAR* GetXSQLVARByName(std::string_view name) const;
    // Raises "Field "<name>" not found".
    TIBXSQLVAR& ByName(std::string_view name) const;
    // The index of the formatted name, or -1.
    int IndexOfName(std::string_view name) const;
    XSQLDA* GetXSQLDA() const { return count_ > 0 ? area_ : nullptr; }
    // Names and buffers after the server described the entries (the statement calls it).
    void Initialize();
    // The one table all columns come from, or empty.
    const std::string& UniqueRelationName() const { return uniqueRelationName_; }
    // A name as the set stores and looks it up: trimmed; upper-cased unless it
    // is a "quoted" name in dialect 3 (then the quotes go).
    std::string FormatName(std::string_view name) const;

private:
    friend class TIBXSQLVAR;
    TIBSQL* sql_;
    int count_ = 0;
    TStringList names_;
    int size_ = 0;
    XSQLDA* area_ = nullptr;
    std::vector<std::unique_ptr<TIBXSQLVAR>> vars_;
    std::string uniqueRelationName_;
};
