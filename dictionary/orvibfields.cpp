/*
 * Supplies the field classes a dictionary-aware dataset creates and changes what passes through
 * them. OrvFieldClass picks the class for a column type, and the PublishedClass tables let
 * settings be read and written by name. On the way in, string and memo texts go through
 * NormalisedText, integer texts through HoursMinutesText and date texts through CompletaFecha
 * before the base class stores them. On the way out, password texts are masked and zero dates read
 * as empty. The lookup settings stand beside this path and derive a description statement on
 * demand, kept until something it depends on changes.
 */
#include "dictionary/orvibfields.h"

#include <cctype>
#include <cstdlib>

#include "dbservices/orvcatalog.h"
#include "dbservices/orvcondition.h"
#include "dictionary/orvdatasource.h"
#include "dictionary/orvibquery.h"
#include "dictionary/orvibtable.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"

// ---------------------------------------------------------------------------
// Field classes and the masking setting
// ---------------------------------------------------------------------------

TFieldClass OrvFieldClass(TFieldType type) {
    // The choice of class decides which columns get the special text handling. ftFixedChar and
    // ftTimeStamp map to plain classes, so a fixed-length code is not upper-cased and a timestamp
    // text is not completed. A null result makes TOrvIBQuery::GetFieldClass ask its base.
    switch (type) {
        case ftUnknown:
            return &MakeField<TField>;
        case ftString:
            return &MakeField<TOrvIBStringField>;
        case ftSmallint:
            return &MakeField<TOrvSmallIntField>;
        case ftInteger:
            return &MakeField<TOrvIntegerField>;
        case ftBoolean:
            return &MakeField<TBooleanField>;
        case ftFloat:
            return &MakeField<TOrvFloatField>;
        case ftBCD:
            return &MakeField<TIBBCDField>;
        case ftDate:
            return &MakeField<TOrvDateField>;
        case ftTime:
            return &MakeField<TTimeField>;
        case ftDateTime:
            return &MakeField<TOrvDateTimeField>;
        case ftTimeStamp:
            return &MakeField<TDateTimeField>;
        case ftBlob:
        case ftFmtMemo:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftTypedBinary:
        case ftOraBlob:
        case ftGraphic:
            return &MakeField<TBlobField>;
        case ftMemo:
        case ftOraClob:
            return &MakeField<TOrvIBMemoField>;
        case ftFixedChar:
            return &MakeField<TStringField>;
        case ftLargeint:
            return &MakeField<TOrvLargeintField>;
        default:
            return nullptr;
    }
}

std::string UnmaskedUser() {
    const char* v = std::getenv("ORVEL_UNMASKED_USER");
    return v != nullptr ? std::string(v) : std::string("MRIVCC");
}

// ---------------------------------------------------------------------------
// Lookup settings
// ---------------------------------------------------------------------------

TOrvLookupSettings::TOrvLookupSettings() {
    // An edit of OjearSQL drops the description statement, even one written through
    // SetOjearDescSql, which the table and field setters spare. The handler captures this, which
    // stays valid because the class cannot be copied or moved.
    OjearSQL.SetOnChange([this] { descSqlDerived_ = descSqlWritten_ = false, descSql_.Clear(); });
}

// Defined here because the header only forward-declares the three lookup classes, and unique_ptr
// needs the complete types to delete them.
TOrvLookupSettings::~TOrvLookupSettings() = default;

TOrvIBQuery& TOrvLookupSettings::LookupQuery(TField* owner) {
    // The owner matters only on the first call; later calls return the same object whatever field
    // is passed.
    if (!query_) query_ = std::make_unique<TOrvIBQuery>(owner != nullptr ? owner->DataSet() : nullptr);
    return *query_;
}

TOrvIBTable& TOrvLookupSettings::LookupTable(TField* owner) {
    if (!table_) table_ = std::make_unique<TOrvIBTable>(owner != nullptr ? owner->DataSet() : nullptr);
    return *table_;
}

TOrvDataSource& TOrvLookupSettings::LookupDataSource(TField* owner) {
    if (!source_) source_ = std::make_unique<TOrvDataSource>(owner != nullptr ? owner->DataSet() : nullptr);
    return *source_;
}

// Setting the same value again keeps the derived statement cached. A new value makes an existing
// lookup table forget its dictionary and has the next OjearDescSql call derive again, unless a
// statement was written.
void TOrvLookupSettings::SetOjearTabla(const std::string& value) {
    if (value == ojearTabla_) return;
    ojearTabla_ = value;
    if (table_) table_->ForgetDictionary();
    if (!descSqlWritten_) descSql_.Clear();
    descSqlDerived_ = false;
}

void TOrvLookupSettings::SetOjearDescCampo(const std::string& value) {
    if (value == ojearDescCampo_) return;
    ojearDescCampo_ = value;
    if (!descSqlWritten_) descSql_.Clear();
    descSqlDerived_ = false;
}

// Writing an empty list is the way back to derivation: both flags end up false, so the next read
// builds the statement.
void TOrvLookupSettings::SetOjearDescSql(const TStringList& lines) {
    descSql_.Assign(lines);
    descSqlWritten_ = !lines.Empty();
    descSqlDerived_ = false;
}

const TStringList& TOrvLookupSettings::OjearDescSql(TField* field, const std::string& tableName) {
    if (descSqlWritten_) return descSql_;
    if (descSqlDerived_ && descSqlTable_ == tableName) return descSql_;
    descSql_.Clear();
    // The result is marked as derived before the attempt, so an empty outcome is remembered too.
    // Otherwise each read would repeat a failed derivation; now it waits for a changed setting or
    // table name.
    descSqlDerived_ = true;
    descSqlTable_ = tableName;
    try {
        std::string statement;
        TIBTransaction* tr = field != nullptr ? GetDatasetTransaction(field->DataSet()) : nullptr;
        if (tr != nullptr && !ojearTabla_.empty())
            MaxSQL(tr, tableName, field->FieldName(), ojearTabla_, OjearSQL.Text(), ojearDescCampo_, statement);
        if (!statement.empty()) descSql_.SetText(statement);
    } catch (const std::exception&) { descSql_.Clear(); }
    return descSql_;
}

// ---------------------------------------------------------------------------
// Published properties
// ---------------------------------------------------------------------------

namespace {

// The lookup settings every lookup-capable class publishes.
#define ORV_LOOKUP_PROPS(Cls)                                                                                         \
    {"OjearTabla", TPubKind::Text, ORV_PUB_GET(Cls, self.Lookup.OjearTabla()),                                        \
     ORV_PUB_SET(Cls, self.Lookup.SetOjearTabla(v.AsString()))},                                                      \
        {"OjearDescCampo", TPubKind::Text, ORV_PUB_GET(Cls, self.Lookup.OjearDescCampo()),                            \
         ORV_PUB_SET(Cls, self.Lookup.SetOjearDescCampo(v.AsString()))},                                              \
        ORV_PUB_STRINGS(Cls, "OjearSQL", Lookup.OjearSQL), ORV_PUB_STRINGS(Cls, "OjearInsert", Lookup.OjearInsert),   \
        ORV_PUB_STRINGS(Cls, "OjearUpdate", Lookup.OjearUpdate),                                                      \
        ORV_PUB_INT(Cls, "OjearDescAnchura", Lookup.OjearDescAnchura),                                                \
        ORV_PUB_TEXT(Cls, "OjearCampo", Lookup.OjearCampo), ORV_PUB_TEXT(Cls, "OjearDatos", Lookup.OjearDatos),       \
        ORV_PUB_TEXT(Cls, "OjearExcluir", Lookup.OjearExcluir), ORV_PUB_TEXT(Cls, "OjearTitulo", Lookup.OjearTitulo), \
        ORV_PUB_BOOL(Cls, "OjearAjuste", Lookup.OjearAjuste), ORV_PUB_BOOL(Cls, "OjearEditable", Lookup.OjearEditable)

// The quoted names are the keys by which settings are reached from outside, so they must stay even
// if a member is renamed.
#define ORV_TEXT_FIELD_PROPS(Cls)                                                                                      \
    ORV_PUB_BOOL(Cls, "SiNo", Settings.SiNo), ORV_PUB_BOOL(Cls, "EsCif", Settings.EsCif),                              \
        ORV_PUB_BOOL(Cls, "CorregirCif", Settings.CorregirCif), {                                                      \
        "ValorPorDefecto", TPubKind::Text, ORV_PUB_GET(Cls, self.Settings.ValorPorDefecto),                            \
            ORV_PUB_SET(                                                                                               \
                Cls, if (v.AsString() != self.Settings.ValorPorDefecto) self.Settings.ValorPorDefecto = v.AsString())  \
    }                                                                                                                  \
    , ORV_PUB_BOOL(Cls, "DelayPost", Settings.DelayPost),                                                              \
        ORV_PUB_BOOL(Cls, "ForzarPostAlInsertar", Settings.ForzarPostAlInsertar),                                      \
        ORV_PUB_BOOL(Cls, "ForzarPostAlModificar", Settings.ForzarPostAlModificar),                                    \
        ORV_PUB_TEXT(Cls, "Ayuda", Settings.Ayuda), ORV_PUB_INT(Cls, "HelpContext", Settings.HelpContext),             \
        ORV_PUB_INT(Cls, "Salto", Settings.Salto), ORV_PUB_TEXT(Cls, "OjearMultiSelDelim", Lookup.OjearMultiSelDelim), \
        ORV_PUB_TEXT(Cls, "OjearMultiMultiSelDelim", Lookup.OjearMultiMultiSelDelim), ORV_LOOKUP_PROPS(Cls)

// DelayPost is left out although the number settings hold it: the integer and large integer tables
// add it themselves, and the float field does not publish it.
#define ORV_NUMBER_FIELD_PROPS(Cls)                                                                             \
    ORV_PUB_TEXT(Cls, "ValorPorDefecto", Settings.ValorPorDefecto), ORV_PUB_TEXT(Cls, "Ayuda", Settings.Ayuda), \
        ORV_PUB_INT(Cls, "Salto", Settings.Salto), ORV_LOOKUP_PROPS(Cls)

}  // namespace

const TPublishedClass& TOrvIBStringField::PublishedClass() const {
    // Built once, on the first call, and shared by all instances, so the table holds accessors and
    // no values of a particular field.
    static const TPublishedClass cls(nullptr, {ORV_PUB_BOOL(TOrvIBStringField, "Codigo", Codigo),
                                               ORV_PUB_BOOL(TOrvIBStringField, "EsContrasena", EsContrasena),
                                               ORV_PUB_BOOL(TOrvIBStringField, "EmptyStrIsNull", EmptyStrIsNull),
                                               ORV_TEXT_FIELD_PROPS(TOrvIBStringField)});
    return cls;
}

const TPublishedClass& TOrvIBMemoField::PublishedClass() const {
    static const TPublishedClass cls(nullptr, {ORV_PUB_BOOL(TOrvIBMemoField, "Codigo", Codigo),
                                               ORV_PUB_BOOL(TOrvIBMemoField, "EmptyStrIsNull", EmptyStrIsNull),
                                               ORV_TEXT_FIELD_PROPS(TOrvIBMemoField)});
    return cls;
}

const TPublishedClass& TOrvFloatField::PublishedClass() const {
    static const TPublishedClass cls(nullptr, {ORV_NUMBER_FIELD_PROPS(TOrvFloatField)});
    return cls;
}

const TPublishedClass& TOrvIntegerField::PublishedClass() const {
    static const TPublishedClass cls(nullptr, {ORV_PUB_BOOL(TOrvIntegerField, "DelayPost", Settings.DelayPost),
                                               ORV_NUMBER_FIELD_PROPS(TOrvIntegerField)});
    return cls;
}

const TPublishedClass& TOrvLargeintField::PublishedClass() const {
    static const TPublishedClass cls(nullptr, {ORV_PUB_BOOL(TOrvLargeintField, "DelayPost", Settings.DelayPost),
                                               ORV_NUMBER_FIELD_PROPS(TOrvLargeintField)});
    return cls;
}

const TPublishedClass& TOrvDateTimeField::PublishedClass() const {
    static const TPublishedClass cls(nullptr, {ORV_PUB_BOOL(TOrvDateTimeField, "DelayPost", DelayPost),
                                               ORV_PUB_TEXT(TOrvDateTimeField, "Ayuda", Ayuda)});
    return cls;
}

// ---------------------------------------------------------------------------
// Texts written into string and memo fields
// ---------------------------------------------------------------------------

namespace {

// The text to store for T, or nothing (false) when T is empty and empty texts
// are stored as NULL.
std::string NormalisedText(const std::string& t, bool codigo, bool trimCode, const TOrvTextFieldSettings& s) {
    // Each rule that applies replaces the result of the one before, since the yes/no and
    // identifier steps start again from t, not from v. With Codigo and SiNo both set, "si" ends as
    // "S". The callers decide whether an empty text becomes NULL.
    std::string v = t;
    if (codigo) {
        std::string kept = t;
        // Bytes up to 32 cover blanks, tabs and line ends. The unsigned cast keeps UTF-8 bytes
        // above 127 from comparing as negative and being cut off.
        if (trimCode)
            while (!kept.empty() && static_cast<unsigned char>(kept.back()) <= 32) kept.pop_back();
        // A code made only of blanks would trim to nothing, so its original text is kept; "ab1 "
        // becomes "AB1".
        v = UpperCase(kept.empty() ? t : kept);
    }
    if (s.SiNo) {
        // Everything outside the listed words counts as no, even an empty text: "1" gives "S", "0"
        // gives "N".
        const std::string u = UpperCase(t);
        v = u == "S" || u == "SI" || u == "SÍ" || u == "1" ? "S" : "N";
    }
    // An empty identifier skips the check. A valid one is stored in the corrected spelling if
    // CheckNifCif supplies one; an invalid one is replaced only if CorregirCif allows it and a
    // correction exists. Otherwise the exception leaves before either setter has touched the
    // field.
    if (s.EsCif && !t.empty()) {
        std::string id = t;
        std::string corrected;
        if (CheckNifCif(id, corrected))
            v = corrected.empty() ? id : corrected;
        else if (s.CorregirCif && !corrected.empty())
            v = corrected;
        else
            throw Exception("El CIF/NIF introducido no es correcto.");
    }
    return v;
}

}  // namespace

TOrvIBStringField::TOrvIBStringField() = default;

std::string TOrvIBStringField::GetAsString() const {
    std::string v = TIBStringField::GetAsString();
    if (v.empty() || !EsContrasena) return v;
    auto* ds = dynamic_cast<TIBCustomDataSet*>(DataSet());
    if (ds == nullptr) return v;
    const std::string unmasked = UnmaskedUser();
    if (!unmasked.empty() && ds->Database() != nullptr && ds->Database()->Params().Values("user_name") == unmasked)
        return v;
    // One asterisk per character, not per byte: "año" takes four bytes in UTF-8 and gives three
    // asterisks.
    return std::string(Utf8Length(v), '*');
}

void TOrvIBStringField::SetAsStringValue(const std::string& v) {
    const std::string stored = NormalisedText(v, Codigo, true, Settings);
    // The test looks at v, not at the stored text, because SiNo turns an empty text into "N". With
    // EmptyStrIsNull the field is still cleared; without it "N" is stored. A text of blanks does
    // not become NULL.
    if (v.empty() && EmptyStrIsNull) {
        Clear();
        return;
    }
    TIBStringField::SetAsStringValue(stored);
}

TOrvIBMemoField::TOrvIBMemoField() = default;

void TOrvIBMemoField::SetAsStringValue(const std::string& v) {
    // The false argument keeps trailing blanks and line ends, which can belong to a memo's text.
    const std::string stored = NormalisedText(v, Codigo, false, Settings);
    if (v.empty() && EmptyStrIsNull) {
        Clear();
        return;
    }
    TIBMemoField::SetAsStringValue(stored);
}

// ---------------------------------------------------------------------------
// Integer entry in hours and minutes
// ---------------------------------------------------------------------------

std::string HoursMinutesText(const std::string& text) {
    size_t p = UpperCase(text).find('H');
    if (p == std::string::npos) p = text.find(':');
    if (p == std::string::npos) return text;
    const std::string hours = text.substr(0, p);
    std::string minutes = text.substr(p + 1);
    if (minutes.empty()) minutes = "0";
    int64_t h, m;
    // If either side is not a number, the whole text goes back unchanged and the base setter deals
    // with it. Minutes are not limited to 59: "1:75" gives 75 + 60 = 135.
    if (!TryStrToInt64(hours, h) || !TryStrToInt64(minutes, m)) return text;
    return IntToStr(m + 60 * h);
}

bool TOrvIntegerField::IsValidChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == ':' || c == 'H' || c == 'h';
}

// Only the text-entry path is overridden, so a string that reaches SetAsStringValue directly is
// not read as hours and minutes.
void TOrvIntegerField::SetTextValue(const std::string& v) { TIntegerField::SetAsStringValue(HoursMinutesText(v)); }

void TOrvLargeintField::SetTextValue(const std::string& v) { TLargeintField::SetAsStringValue(HoursMinutesText(v)); }

// The integer base is wider, so the type and both pairs of limits are narrowed to 16 bits. The
// inherited hours entry can exceed them: "600:00" gives 36000.
TOrvSmallIntField::TOrvSmallIntField() {
    SetDataType(ftSmallint);
    MinValue = -32768;
    MaxValue = 32767;
    minRange_ = INT16_MIN;
    maxRange_ = INT16_MAX;
}

// ---------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Comparing as text works because both sides have two digits: "79" becomes 2079 and "80" becomes
// 1980.
std::string Century(const std::string& yy) { return (yy < "80" ? "20" : "19") + yy; }

}  // namespace

std::string CompletaFecha(const std::string& x) {
    if (x.find('/') != std::string::npos) return x;
    TDateTime w;
    if (!TryStrToDate(GetVariable("FECHA_TRABAJO"), w)) w = Today();
    // The working date is split as text, so the cases below rely on DateToStr giving day, month
    // and year in that order with slashes.
    const std::string wText = DateToStr(w);
    TStringList parts;
    parts.SetDelimiter('/');
    parts.SetStrictDelimiter(true);
    parts.SetDelimitedText(wText);
    const std::string day = parts.Count() > 0 ? parts[0] : "";
    const std::string month = parts.Count() > 1 ? parts[1] : "";
    const std::string year = parts.Count() > 2 ? parts[2] : "";
    auto join = [](const std::string& d, const std::string& m, const std::string& y) { return d + "/" + m + "/" + y; };
    // The length alone chooses the reading; lengths 0, 7 and above 8 return the text as it came.
    // With a working date of 15/03/2024, "503" gives 5/03/2024, "1203" gives 12/03/2024 and
    // "50380" gives 5/03/1980.
    switch (x.size()) {
        case 1: {
            const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(x[0])));
            // With the working date 15/03/2024, T gives that date, M the last day of its month,
            // 31/03/2024, and A 31/12/2024. N uses the clock instead of the working date and
            // includes the time.
            if (c == 'T') return wText;
            if (c == 'M') {
                int y, m, d;
                DecodeDate(w, y, m, d);
                return DateToStr(EncodeDate(y, m, DaysInMonth(y, m)));
            }
            if (c == 'A') return "31/12/" + year;
            if (c == 'N') return DateTimeToStr(Now());
            if (IsDigit(c)) return join(x, month, year);
            return std::string();
        }
        case 2: {
            std::string d;
            // Non-digits are dropped, so "5." means day 5; with no digit left the working day is
            // used.
            for (char c : x)
                if (IsDigit(c)) d += c;
            return join(d.empty() ? day : d, month, year);
        }
        case 3:
            return join(x.substr(0, 1), x.substr(1, 2), year);
        case 4:
            return join(x.substr(0, 2), x.substr(2, 2), year);
        case 5:
            return join(x.substr(0, 1), x.substr(1, 2), Century(x.substr(3, 2)));
        case 6:
            return join(x.substr(0, 2), x.substr(2, 2), Century(x.substr(4, 2)));
        case 8:
            return join(x.substr(0, 2), x.substr(2, 2), x.substr(4, 4));
        default:
            return x;
    }
}

std::string TOrvDateTimeField::GetText(bool displayText) const {
    std::string t = TDateTimeField::GetText(displayText);
    if (t == "00/00/00" || t == "0/00/00" || t == "0/0/00" || t == "00/00/0000" || t == "0/00/0000" || t == "0/0/0000")
        return std::string();
    return t;
}

void TOrvDateTimeField::SetTextValue(const std::string& v) {
    // The first comma separates date from time, or the first hyphen if there is no comma. Only the
    // date side is completed: on working date 15/03/2024, "5,10:30" becomes "5/03/2024 10:30".
    size_t p = v.find(',');
    if (p == std::string::npos) p = v.find('-');
    if (p == std::string::npos)
        TDateTimeField::SetAsStringValue(CompletaFecha(v));
    else
        TDateTimeField::SetAsStringValue(CompletaFecha(v.substr(0, p)) + " " + v.substr(p + 1));
}

TOrvDateField::TOrvDateField() { SetDataType(ftDate); }
