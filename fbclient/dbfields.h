// The parts of the dataset framework that the dataset's fields are: the
// shared kinds and events, field definitions, the fields with their typed
// accessors and the field list. A field reads and writes its value through
// its dataset in the field's data form (see fbclient/db.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/variant.h"

ORV_DECLARE_EXCEPTION(EDatabaseError, Exception);

class TDataSet;
class TField;
class TFieldDef;
class TDataSource;
class TDataLink;

using TRecordBuffer = char*;
// Bookmark bytes (empty: no bookmark).
using TBookmark = std::string;

enum TDataSetState {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening
};

enum TFieldType {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo
};

// The platform's name of a field type ("String", "Integer", ...).
const char* FieldTypeName(TFieldType t);

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TFieldAttribute : unsigned {
    faHiddenCol = 1,
    faReadonly = 2,
    faRequired = 4,
    faLink = 8,
    faUnNamed = 16,
    faFixed = 32
};
using TFieldAttributes = unsigned;

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };

enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = unsigned;

enum TResyncModeFlag : unsigned { rmExact = 1, rmCenter = 2 };
using TResyncMode = unsigned;

enum TDataEvent {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange
};

enum TDataAction { daFail, daAbort, daRetry };

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet* dataSet, const Exception& e, TDataAction& action)>;
using TFieldNotifyEvent = std::function<void(TField* sender)>;
using TDataChangeEvent = std::function<void(TObject* sender, TField* field)>;

// Raises EDatabaseError; the message is prefixed with the component's name
// ("Name: message") when it has one.
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);

// Day-number forms of date and time (day 1 = 0001-01-01; 1899-12-30 is day 693594).
constexpr int32_t DateDelta = 693594;
struct TTimeStamp {
    int32_t Time;  // milliseconds since midnight
    int32_t Date;  // day number
};
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// Milliseconds since 0001-01-01 less one day (the date-time data form) and back.
double DateTimeToMSecs(TDateTime value);
TDateTime MSecsToDateTime(double msecs);

// ---------------------------------------------------------------------------
// Field definitions
// ---------------------------------------------------------------------------

// How a dataset makes a field of a class: the answer of GetFieldClass.
using TFieldClass = std::unique_ptr<TField> (*)();
template <class T>
std::unique_ptr<TField> MakeField() {
    return std::make_unique<T>();
}

class TFieldDef {
public:
    TFieldDef() = default;
    TFieldDef(std::string name, TFieldType dataType, int size, bool required, int fieldNo);

    std::string Name;
    TFieldType DataType = ftUnknown;
    int Size = 0;
    int Precision = 0;
    int FieldNo = 0;
    TFieldAttributes Attributes = 0;
    uint16_t CodePage = 0;
    bool InternalCalcField = false;

    bool Required() const { return (Attributes & faRequired) != 0; }
    void SetRequired(bool value);
    // A field of the class the dataset gives for the type, set up from this
    // definition and added to the dataset's fields. Raises for a type without class.
    TField* CreateField(TDataSet* dataSet) const;
};

class TFieldDefs {
public:
    TFieldDefs() = default;
    TFieldDefs(const TFieldDefs&) = delete;
    TFieldDefs& operator=(const TFieldDefs&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    TFieldDef* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
    TFieldDef* operator[](int index) const { return Items(index); }
    // Field number = position + 1.
    TFieldDef* Add(const std::string& name, TFieldType dataType, int size = 0, bool required = false);
    TFieldDef* AddFieldDef();
    void Clear();
    // Case-insensitive (ASCII).
    int IndexOf(std::string_view name) const;
    TFieldDef* Find(std::string_view name) const;  // raises "Field 'X' not found"
    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();
    bool Updated = false;

private:
    std::vector<std::unique_ptr<TFieldDef>> items_;
    int updateCount_ = 0;
};

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

class TField : public TObject {
public:
    TField();
    ~TField() override;
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;
    const char* ClassName() const noexcept override { return "TField"; }

    TDataSet* DataSet() const { return dataSet_; }
    const std::string& FieldName() const { return fieldName_; }
    void SetFieldName(std::string name);
    TFieldType DataType() const { return dataType_; }
    TFieldKind FieldKind() const { return fieldKind_; }
    void SetFieldKind(TFieldKind kind);
    bool Calculated() const { return fieldKind_ == fkCalculated; }
    // 1-based column number of a data field; -1 for a field without column.
    int FieldNo() const { return fieldNo_; }
    // Position in the dataset's field list.
    int Index() const;
    // Moves the field to that position (limited to the list).
    void SetIndex(int index);
    int Size() const { return size_; }
    virtual void SetSize(int size);
    int Precision() const { return precision_; }
    virtual void SetPrecision(int precision) { precision_ = precision; }
    uint16_t CodePage() const { return codePage_; }
    void SetCodePage(uint16_t cp) { codePage_ = cp; }
    // Bytes of the field's data form.
    virtual int GetDataSize() const { return 0; }
    int DataSize() const { return GetDataSize(); }
    // Offset in the calculated-field area (calculated fields).
    int Offset() const { return offset_; }
    // Position among the dataset's blob fields (-1 for other fields).
    int BlobIndex() const { return blobIndex_; }
    virtual bool IsBlob() const { return false; }

    bool Required() const { return required_; }
    void SetRequired(bool v) { required_ = v; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool v) { readOnly_ = v; }
    bool Visible() const { return visible_; }
    void SetVisible(bool v) { visible_ = v; }
    // The label; the field name while none is set.
    const std::string& DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
    void SetDisplayLabel(std::string label) { displayLabel_ = std::move(label); }
    const std::string& DisplayName() const { return DisplayLabel(); }
    // Characters shown; a width derived from the type while none is set.
    int DisplayWidth() const { return displayWidth_ > 0 ? displayWidth_ : DefaultWidth(); }
    void SetDisplayWidth(int w) { displayWidth_ = w; }
    // The display and edit masks of numeric (FormatFloat) and date-time
    // (FormatDateTime) fields; other fields ignore them.
    const std::string& DisplayFormat() const { return displayFormat_; }
    void SetDisplayFormat(std::string f) { displayFormat_ = std::move(f); }
    const std::string& EditFormat() const { return editFormat_; }
    void SetEditFormat(std::string f) { editFormat_ = std::move(f); }
    bool Transliterate() const { return transliterate_; }
    void SetTransliterate(bool v) { transliterate_ = v; }

    // Values. Reading a null field gives 0, false, the empty text or Null;
    // conversions the type does not offer raise EDatabaseError.
    bool IsNull() const { return GetIsNull(); }
    void Clear() { SetData(nullptr); }
    std::string AsString() const { return GetAsString(); }
    void SetAsString(const std::string& v) { SetAsStringValue(v); }
    int32_t AsInteger() const { return GetAsInteger(); }
    void SetAsInteger(int32_t v) { SetAsIntegerValue(v); }
    int64_t AsLargeInt() const { return GetAsLargeInt(); }
    void SetAsLargeInt(int64_t v) { SetAsLargeIntValue(v); }
    double AsFloat() const { return GetAsFloat(); }
    void SetAsFloat(double v) { SetAsFloatValue(v); }
    // Currency as a double with four decimals.
    double AsCurrency() const { return GetAsCurrency(); }
    void SetAsCurrency(double v) { SetAsCurrencyValue(v); }
    bool AsBoolean() const { return GetAsBoolean(); }
    void SetAsBoolean(bool v) { SetAsBooleanValue(v); }
    TDateTime AsDateTime() const { return GetAsDateTime(); }
    void SetAsDateTime(TDateTime v) { SetAsDateTimeValue(v); }
    Variant AsVariant() const { return GetAsVariant(); }
    void SetAsVariant(const Variant& v);
    Variant Value() const { return GetAsVariant(); }
    void SetValue(const Variant& v) { SetAsVariant(v); }
    // The text for showing (DisplayFormat) and for editing (EditFormat).
    std::string DisplayText() const { return GetText(true); }
    std::string Text() const { return GetText(false); }
    // Text typed for the field (a class may read it its own way).
    void SetText(const std::string& v) { SetTextValue(v); }

    // The data form (see the header comment); false when null. A null buffer
    // only asks whether there is a value.
    bool GetData(void* buffer) const;
    // Writes the data form; a null buffer makes the field null.
    void SetData(const void* buffer);
    // Runs OnValidate with the new data visible through the accessors.
    virtual void Validate(const void* buffer);
    // Field-change notification (OnChange).
    virtual void Change();
    bool CanModify() const;
    // Copies the value of another field.
    virtual void Assign(const TField& source);

    TFieldNotifyEvent OnChange;
    TFieldNotifyEvent OnValidate;

protected:
    virtual bool GetIsNull() const;
    virtual std::string GetAsString() const;
    virtual void SetAsStringValue(const std::string& v);
    virtual int32_t GetAsInteger() const;
    virtual void SetAsIntegerValue(int32_t v);
    virtual int64_t GetAsLargeInt() const;
    virtual void SetAsLargeIntValue(int64_t v);
    virtual double GetAsFloat() const;
    virtual void SetAsFloatValue(double v);
    virtual double GetAsCurrency() const;
    virtual void SetAsCurrencyValue(double v);
    virtual bool GetAsBoolean() const;
    virtual void SetAsBooleanValue(bool v);
    virtual TDateTime GetAsDateTime() const;
    virtual void SetAsDateTimeValue(TDateTime v);
    virtual Variant GetAsVariant() const;
    virtual void SetVarValue(const Variant& v);
    virtual std::string GetText(bool displayText) const;
    virtual void SetTextValue(const std::string& v) { SetAsStringValue(v); }
    virtual int DefaultWidth() const { return 10; }
    [[noreturn]] void AccessError(const char* typeName) const;
    [[noreturn]] void RangeError(double value, double min, double max) const;
    void SetDataType(TFieldType t) { dataType_ = t; }

private:
    friend class TDataSet;
    friend class TFieldDef;
    TDataSet* dataSet_ = nullptr;
    std::string fieldName_;
    TFieldType dataType_ = ftUnknown;
    TFieldKind fieldKind_ = fkData;
    int fieldNo_ = -1;
    int size_ = 0;
    int precision_ = 0;
    uint16_t codePage_ = 0;
    int offset_ = 0;
    int blobIndex_ = -1;
    bool required_ = false;
    bool readOnly_ = false;
    bool visible_ = true;
    bool transliterate_ = true;
    std::string displayLabel_;
    int displayWidth_ = 0;
    std::string displayFormat_;
    std::string editFormat_;
    // During Validate: the buffer being validated.
    const void* validating_ = nullptr;
    bool isValidating_ = false;
};

// Size counts characters of the field's code page. A field that holds the
// program's own texts (UTF-8: code page 65001, or none given by a connection)
// keeps up to four bytes a character, so its data holds Size characters of any
// kind; a single-byte code page keeps one.
class TStringField : public TField {
public:
    TStringField();
    const char* ClassName() const noexcept override { return "TStringField"; }
    int GetDataSize() const override { return Size() * MaxCharBytes() + 1; }
    int MaxCharBytes() const;
    bool FixedChar() const { return fixedChar_; }
    void SetFixedChar(bool v) { fixedChar_ = v; }
    // The stored bytes (in the field's code page) and whether there is a value.
    bool GetRawValue(std::string& out) const;

protected:
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override;
    bool GetAsBoolean() const override;
    void SetAsBooleanValue(bool v) override;
    TDateTime GetAsDateTime() const override;
    void SetAsDateTimeValue(TDateTime v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    int DefaultWidth() const override { return Size() > 0 ? Size() : 1; }

private:
    bool fixedChar_ = false;
};

class TNumericField : public TField {
public:
    const char* ClassName() const noexcept override { return "TNumericField"; }

protected:
    // The number shown with DisplayFormat / EditFormat when set.
    std::string FormatNumber(double value, bool displayText) const;
};

class TIntegerField : public TNumericField {
public:
    TIntegerField();
    const char* ClassName() const noexcept override { return "TIntegerField"; }
    int GetDataSize() const override { return 4; }
    // A range checked on writing; none while both are 0.
    int64_t MinValue = 0;
    int64_t MaxValue = 0;

protected:
    bool GetValue(int32_t& v) const;
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return 11; }
    int64_t minRange_ = INT32_MIN;
    int64_t maxRange_ = INT32_MAX;
};

class TSmallintField : public TIntegerField {
public:
    TSmallintField();
    const char* ClassName() const noexcept override { return "TSmallintField"; }
    int GetDataSize() const override { return 2; }

protected:
    int DefaultWidth() const override { return 6; }
};

class TLargeintField : public TNumericField {
public:
    TLargeintField();
    const char* ClassName() const noexcept override { return "TLargeintField"; }
    int GetDataSize() const override { return 8; }

protected:
    bool GetValue(int64_t& v) const;
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return 15; }
};

class TFloatField : public TNumericField {
public:
    TFloatField();
    const char* ClassName() const noexcept override { return "TFloatField"; }
    int GetDataSize() const override { return 8; }

protected:
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override;
    double GetAsCurrency() const override { return GetAsFloat(); }
    void SetAsCurrencyValue(double v) override { SetAsFloatValue(v); }
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return 10; }
};

class TBCDField : public TNumericField {
public:
    TBCDField();
    const char* ClassName() const noexcept override { return "TBCDField"; }
    int GetDataSize() const override { return 8; }
    // The value in ten-thousandths and whether there is one.
    bool GetScaled(int64_t& v) const;
    void SetScaled(int64_t v);

protected:
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override;
    double GetAsCurrency() const override;
    void SetAsCurrencyValue(double v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return Precision() > 0 ? Precision() + 2 : 10; }
};

class TDateTimeField : public TField {
public:
    TDateTimeField();
    const char* ClassName() const noexcept override { return "TDateTimeField"; }
    int GetDataSize() const override { return 8; }

protected:
    bool GetValue(TDateTime& v) const;
    std::string GetAsString() const override { return GetText(false); }
    void SetAsStringValue(const std::string& v) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double v) override { SetAsDateTimeValue(v); }
    TDateTime GetAsDateTime() const override;
    void SetAsDateTimeValue(TDateTime v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return 18; }
};

class TDateField : public TDateTimeField {
public:
    TDateField();
    const char* ClassName() const noexcept override { return "TDateField"; }
    int GetDataSize() const override { return 4; }

protected:
    int DefaultWidth() const override { return 10; }
};

class TTimeField : public TDateTimeField {
public:
    TTimeField();
    const char* ClassName() const noexcept override { return "TTimeField"; }
    int GetDataSize() const override { return 4; }

protected:
    int DefaultWidth() const override { return 10; }
};

class TBooleanField : public TField {
public:
    TBooleanField();
    const char* ClassName() const noexcept override { return "TBooleanField"; }
    int GetDataSize() const override { return 2; }
    // "True;False": the texts of the two values.
    const std::string& DisplayValues() const { return displayValues_; }
    void SetDisplayValues(const std::string& v);

protected:
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    bool GetAsBoolean() const override;
    void SetAsBooleanValue(bool v) override;
    int32_t GetAsInteger() const override;
    void SetAsIntegerValue(int32_t v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    int DefaultWidth() const override { return 5; }

private:
    std::string displayValues_;
    std::string trueText_ = "True";
    std::string falseText_ = "False";
};

class TBlobField : public TField {
public:
    TBlobField();
    const char* ClassName() const noexcept override { return "TBlobField"; }
    bool IsBlob() const override { return true; }
    TFieldType BlobType() const { return DataType(); }
    // Whether the content was written during the current edit.
    bool Modified() const { return modified_; }
    void SetModified(bool v) { modified_ = v; }
    // The content's bytes as stored.
    std::string GetRawContent() const;
    void SetRawContent(std::string_view bytes);
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;
    int64_t BlobSize() const;

protected:
    bool GetIsNull() const override;
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    Variant GetAsVariant() const override;
    void SetVarValue(const Variant& v) override;
    std::string GetText(bool displayText) const override;
    int DefaultWidth() const override { return 10; }

private:
    bool modified_ = false;
};

class TMemoField : public TBlobField {
public:
    TMemoField();
    const char* ClassName() const noexcept override { return "TMemoField"; }

protected:
    // The content converted from the field's code page to the program's texts.
    std::string GetAsString() const override;
    void SetAsStringValue(const std::string& v) override;
    Variant GetAsVariant() const override;
    std::string GetText(bool displayText) const override;
};

// The fields of a dataset in order. The dataset owns them.
class TFields {
public:
    int Count() const { return static_cast<int>(list_.size()); }
    TField* operator[](int index) const { return list_.at(static_cast<size_t>(index)).get(); }
    TField* Fields(int index) const { return (*this)[index]; }
    int IndexOf(const TField* field) const;
    // Moves the field at one position to another (limited to the list).
    void Move(int from, int to);
    TField* FindField(std::string_view name) const;
    std::vector<std::unique_ptr<TField>>::const_iterator begin() const { return list_.begin(); }
    std::vector<std::unique_ptr<TField>>::const_iterator end() const { return list_.end(); }

private:
    friend class TDataSet;
    std::vector<std::unique_ptr<TField>> list_;
};
