// The field classes of the dictionary-aware datasets: the settings the data
// dictionary fills (by published-property name), the normalisation of texts
// written into code, yes/no and tax-identifier fields, the masking of password
// fields, per-field default values, hours-and-minutes entry for integer fields
// and the completion of partly typed dates. The lookup settings (Ojear...) are
// stored for the family's interactive programs; nothing here runs a lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dictionary/orvpublished.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/orvdicbase.h"

// The field class of the dictionary-aware datasets for a field type; nil for
// a type without class.
TFieldClass OrvFieldClass(TFieldType type);

// The user whose password fields are shown in clear: the setting
// ORVEL_UNMASKED_USER, "MRIVCC" while it is unset; empty masks for everyone.
std::string UnmaskedUser();

class TOrvIBQuery;
class TOrvIBTable;
class TOrvDataSource;

// The lookup settings of a field and its lookup objects, made on first use:
// nothing in this system runs a lookup, and three datasets per field would
// dominate every open.
class TOrvLookupSettings {
public:
    TOrvLookupSettings();
    ~TOrvLookupSettings();
    TOrvLookupSettings(const TOrvLookupSettings&) = delete;
    TOrvLookupSettings& operator=(const TOrvLookupSettings&) = delete;

    const std::string& OjearTabla() const { return ojearTabla_; }
    // A new value empties the derived description statement.
    void SetOjearTabla(const std::string& value);
    const std::string& OjearDescCampo() const { return ojearDescCampo_; }
    void SetOjearDescCampo(const std::string& value);
    TStringList OjearSQL;
    TStringList OjearInsert;
    TStringList OjearUpdate;
    int32_t OjearDescAnchura = 0;
    std::string OjearCampo;
    std::string OjearDatos;
    std::string OjearExcluir;
    std::string OjearTitulo;
    bool OjearAjuste = false;
    bool OjearEditable = false;
    std::string OjearMultiSelDelim;
    std::string OjearMultiMultiSelDelim;

    // The statement that yields the description of a code value: the lines
    // written, else derived from the dataset's table and the settings above
    // (again after the table name changed); empty when it cannot be derived.
    const TStringList& OjearDescSql(TField* field, const std::string& tableName);
    void SetOjearDescSql(const TStringList& lines);

    TOrvIBQuery& LookupQuery(TField* owner);
    TOrvIBTable& LookupTable(TField* owner);
    TOrvDataSource& LookupDataSource(TField* owner);
    bool LookupObjectsMade() const { return query_ != nullptr || table_ != nullptr || source_ != nullptr; }

private:
    std::string ojearTabla_;
    std::string ojearDescCampo_;
    TStringList descSql_;
    bool descSqlWritten_ = false;
    bool descSqlDerived_ = false;
    std::string descSqlTable_;
    std::unique_ptr<TOrvDataSource> source_;
    std::unique_ptr<TOrvIBQuery> query_;
    std::unique_ptr<TOrvIBTable> table_;
};

// The Boolean and text settings the string and memo fields share.
struct TOrvTextFieldSettings {
    bool SiNo = false;
    bool EsCif = false;
    bool CorregirCif = false;
    std::string ValorPorDefecto;
    bool DelayPost = false;
    bool ForzarPostAlInsertar = false;
    bool ForzarPostAlModificar = false;
    std::string Ayuda;
    int32_t HelpContext = 0;
    int32_t Salto = 0;
};

class TOrvIBStringField : public TOrvIBStringFieldBase, public TOrvPublished {
public:
    TOrvIBStringField();
    const char* ClassName() const noexcept override { return "TOrvIBStringField"; }
    const TPublishedClass& PublishedClass() const override;

    bool EsContrasena = false;
    TOrvTextFieldSettings Settings;
    TOrvLookupSettings Lookup;
    const std::string& ValorPorDefecto() const { return Settings.ValorPorDefecto; }
    void SetValorPorDefecto(const std::string& v) {
        if (v != Settings.ValorPorDefecto) Settings.ValorPorDefecto = v;
    }

protected:
    // Masked for a password field of a Firebird dataset unless the connection's
    // user is the unmasked one.
    std::string GetAsString() const override;
    // Codes lose trailing blanks and are upper-cased, yes/no texts become S or
    // N, tax identifiers are checked (and corrected when allowed).
    void SetAsStringValue(const std::string& v) override;
};

class TOrvIBMemoField : public TIBMemoField, public TOrvPublished {
public:
    TOrvIBMemoField();
    const char* ClassName() const noexcept override { return "TOrvIBMemoField"; }
    const TPublishedClass& PublishedClass() const override;

    bool Codigo = false;
    TOrvTextFieldSettings Settings;
    TOrvLookupSettings Lookup;

protected:
    // As the string field, except that codes are only upper-cased.
    void SetAsStringValue(const std::string& v) override;
};

// The settings of the numeric fields with lookups.
struct TOrvNumberFieldSettings {
    std::string ValorPorDefecto;
    bool DelayPost = false;
    std::string Ayuda;
    int32_t Salto = 0;
};

class TOrvFloatField : public TFloatField, public TOrvPublished {
public:
    TOrvFloatField() = default;
    const char* ClassName() const noexcept override { return "TOrvFloatField"; }
    const TPublishedClass& PublishedClass() const override;
    TOrvNumberFieldSettings Settings;
    TOrvLookupSettings Lookup;
};

// "2h30", "2H30" and "2:30" are 150 minutes; "1:" is 60.
std::string HoursMinutesText(const std::string& text);

class TOrvIntegerField : public TIntegerField, public TOrvPublished {
public:
    TOrvIntegerField() = default;
    const char* ClassName() const noexcept override { return "TOrvIntegerField"; }
    const TPublishedClass& PublishedClass() const override;
    TOrvNumberFieldSettings Settings;
    TOrvLookupSettings Lookup;
    static bool IsValidChar(char c);

protected:
    void SetTextValue(const std::string& v) override;
};

class TOrvSmallIntField : public TOrvIntegerField {
public:
    TOrvSmallIntField();
    const char* ClassName() const noexcept override { return "TOrvSmallIntField"; }
    int GetDataSize() const override { return 2; }

protected:
    int DefaultWidth() const override { return 6; }
};

class TOrvLargeintField : public TLargeintField, public TOrvPublished {
public:
    TOrvLargeintField() = default;
    const char* ClassName() const noexcept override { return "TOrvLargeintField"; }
    const TPublishedClass& PublishedClass() const override;
    TOrvNumberFieldSettings Settings;
    TOrvLookupSettings Lookup;

protected:
    void SetTextValue(const std::string& v) override;
};

// A partly typed date completed from the working date (the program variable
// FECHA_TRABAJO, else today).
std::string CompletaFecha(const std::string& text);

class TOrvDateTimeField : public TDateTimeField, public TOrvPublished {
public:
    TOrvDateTimeField() = default;
    const char* ClassName() const noexcept override { return "TOrvDateTimeField"; }
    const TPublishedClass& PublishedClass() const override;
    bool DelayPost = false;
    std::string Ayuda;

protected:
    // The texts of an unfilled date mask read as empty.
    std::string GetText(bool displayText) const override;
    void SetTextValue(const std::string& v) override;
};

class TOrvDateField : public TOrvDateTimeField {
public:
    TOrvDateField();
    const char* ClassName() const noexcept override { return "TOrvDateField"; }
    int GetDataSize() const override { return 4; }

protected:
    int DefaultWidth() const override { return 10; }
};
