/*
 * Finds the key column of a lookup, maps Firebird column types to dataset field types, and turns a
 * typed search pattern into a condition. The key search reads the primary key from the system
 * tables through a short-lived reader, then lets the first column of the lookup's SQL take
 * precedence. Both type maps share the helpers for scaled integers and blobs and differ in the
 * codes they accept. The filter routine first rewrites the pattern into a small set of operators,
 * then reads it character by character, writing an SQL text and a bracketed filter text side by
 * side and returning the one that suits the dataset.
 */
#include "dbservices/orvlookup.h"

#include <memory>
#include <vector>

#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvdbutils.h"
#include "fbclient/orvdicbase.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// Lookup key of a dictionary field
// ===========================================================================

namespace {

// The order by matters: PrimerCampoSel pairs the key columns with the supplied fields by counting
// from the first segment.
const char* const PrimaryKeyFieldsSQL =
    "select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
    "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :nombreTabla order by "
    "a.RDB$FIELD_POSITION ";

// The primary-key columns of a table, in key order, as identifiers.
class TKeyReader {
public:
    // Checked runs in the initializer list, so a null transaction raises before the scope or
    // DefaultDatabase touches it.
    explicit TKeyReader(TIBTransaction* tr) : scope_(Checked(tr), TScopeEnd::Rollback) {
        q_.SetDatabase(tr->DefaultDatabase());
        q_.SetTransaction(tr);
        q_.SetSQLText(PrimaryKeyFieldsSQL);
    }
    // The statement closes before the scope rolls back what it started.
    ~TKeyReader() {
        // An exception leaving a destructor would end the program, so a failed Close is dropped
        // here.
        try {
            q_.Close();
        } catch (...) {}  // the read is over; the rollback follows
    }
    TKeyReader(const TKeyReader&) = delete;
    TKeyReader& operator=(const TKeyReader&) = delete;

    // The name is compared as given, so it must be written with the same case as in the system
    // tables.
    void Open(const std::string& table) {
        q_.ParamByName("nombreTabla").SetAsString(table);
        q_.ExecQuery();
    }
    // The next key column, false after the last.
    bool Next(std::string& name) {
        if (q_.Eof()) return false;
        // The name is copied out before the statement moves on, since Fields(0) belongs to the
        // current row. It is returned in the form QuoteIdent gives it, and that form is what
        // PrimerCampoSel compares with OjearExcluir.
        name = QuoteIdent(q_.Fields(0).GetAsString(), true);
        q_.Next();
        return true;
    }

private:
    static TIBTransaction* Checked(TIBTransaction* tr) {
        if (tr == nullptr) throw Exception("PrimerCampoSel: no hay transacción");
        return tr;
    }

    // Declared before q_ so that it is built first and destroyed last: the statement is gone when
    // the scope ends the transaction work.
    TTransactionScope scope_;
    TIBSQL q_;
};

}  // namespace

// With "TABLE:X;Y" and a primary key A, B, C, OjearTabla becomes "TABLE", OjearDatos "X;Y",
// OjearExcluir "A;B" and OjearCampo C. Without a colon, the answer is the first key column that
// OjearExcluir does not name. OjearSQL is examined afterwards and can replace that answer. The
// four lookup strings are both input and output, so a second call with the same variables starts
// from the rewritten values.
void PrimerCampoSel(TIBTransaction* Tr, std::string& OjearTabla, std::string& OjearSQL, std::string& OjearDatos,
                    std::string& OjearExcluir, std::string& OjearCampo) {
    OjearCampo.clear();
    try {
        if (!OjearTabla.empty()) {
            // Built only when there is a table, so a lookup that has just SQL needs no
            // transaction.
            TKeyReader keys(Tr);
            size_t colon = OjearTabla.find(':');
            if (colon != std::string::npos) {
                // Fields after the colon would overwrite lists the caller has already filled. The
                // conflict is traced and the call ends with OjearCampo empty, without looking at
                // OjearSQL.
                if (!OjearDatos.empty() || !OjearExcluir.empty()) {
                    Trace(tlError, "OjearTabla (" + OjearTabla +
                                       ") tiene campos añadidos y al mismo tiempo está rellenado ojearDatos (" +
                                       OjearDatos + ") o ojearExcluir (" + OjearExcluir + ").");
                    return;
                }
                // The field list has to be taken before the next line cuts it off OjearTabla.
                OjearDatos = OjearTabla.substr(colon + 1);
                OjearTabla = OjearTabla.substr(0, colon);
                int n = WordCount(OjearDatos, TOrvCharSet{';'}, false);
                keys.Open(OjearTabla);
                std::string name;
                int read = 0;
                bool found = false;
                while (keys.Next(name)) {
                    // The first n key columns are the ones the lookup supplies itself, so they are
                    // excluded from the choice; the column after them is the key to look for.
                    if (read < n) {
                        OjearExcluir = AppendItem(OjearExcluir, name, ";");
                        ++read;
                        continue;
                    }
                    OjearCampo = name;
                    found = true;
                    break;
                }
                // The supplied fields cover the whole key, or the table has none, so no column is
                // left to choose and the exclusions gathered so far are dropped.
                if (!found) OjearExcluir.clear();
            } else {
                keys.Open(OjearTabla);
                std::string name;
                // The semicolons at both ends make the search match whole names: ";COD;" is not
                // found in ";COD2;", while a bare COD would be.
                const std::string excluded = ";" + OjearExcluir + ";";
                while (keys.Next(name)) {
                    if (excluded.find(";" + name + ";") == std::string::npos) {
                        OjearCampo = name;
                        break;
                    }
                }
            }
        }
        if (!OjearSQL.empty()) {
            TStringList tokens;
            std::string rest;
            TokenizeStr(OjearSQL, "\"0: = \t\n\r\";\"1),\"", true, true, 3, tokens, skDoubleQuoted, skBlockComment, "",
                        true, rest);
            // A "," ending the third token lets the tokenizer add an empty fourth one.
            if (tokens.Count() >= 3 && tokens[0] == "SELECT" && (tokens[2] == "," || tokens[2] == "FROM"))
                OjearCampo = tokens[1];
            // A "*" names no column, so the answer becomes empty even if the table had already
            // given one.
            if (OjearCampo == "*") OjearCampo.clear();
        }
    } catch (const std::exception& e) { Trace(tlError, "Excepción en PrimerCampoSel: " + ExceptionMessage(e)); }
}

// An empty answer means that no key column was found or that a failure was traced. The four
// strings may have been rewritten in either case.
std::string ResolveOjearTabla(TIBTransaction* Tr, std::string& OjearTabla, std::string& OjearSQL,
                              std::string& OjearDatos, std::string& OjearExcluir) {
    std::string campo;
    PrimerCampoSel(Tr, OjearTabla, OjearSQL, OjearDatos, OjearExcluir, campo);
    return campo;
}

// ===========================================================================
// Type maps
// ===========================================================================

namespace {

int Abs(int v) { return v < 0 ? -v : v; }

// Scaled integers: none, up to four decimals as currency (BCD), more as float.
TFieldType ScaledType(TFieldType plain, int scale, int bcdPrecision, int& size, int& precision) {
    int decimals = Abs(scale);
    if (decimals == 0) return plain;
    // A SMALLINT becomes BCD at any scale other than zero and never reaches the float case below.
    if (plain == ftSmallint) {
        size = decimals;
        precision = bcdPrecision;
        return ftBCD;
    }
    // An INTEGER with scale -2 gives ftBCD with size 2 and precision 9. With scale -6 it gives
    // ftFloat, and size and precision keep the zeros set by the caller.
    if (decimals <= 4) {
        size = decimals;
        precision = bcdPrecision;
        return ftBCD;
    }
    return ftFloat;
}

// The size is 8 for every sub-type; only the field type depends on it. Sub-type 1 is Firebird's
// text blob.
TFieldType BlobType(int subType, int& size) {
    size = 8;
    if (subType == 1) return ftMemo;
    if (subType == 7) return ftGraphic;
    return ftBlob;
}

}  // namespace

TFieldType SQLTypeToFieldType(int SQLType, int SubType, int Length, int /*Unused*/, int Scale, int& Size,
                              int& Precision) {
    Size = 0;
    Precision = 0;
    // Firebird marks a nullable column in the lowest bit of the code, so 497 is a nullable LONG
    // and is handled as 496.
    switch (SQLType & ~1) {
        case 448:  // VARYING
        case 452:  // TEXT
            Size = Length;
            return ftString;
        case 480:  // DOUBLE
        case 482:  // FLOAT
        case 530:  // D_FLOAT
            return ftFloat;
        case 500:  // SHORT
            return ScaledType(ftSmallint, Scale, 4, Size, Precision);
        case 496:  // LONG
            return ScaledType(ftInteger, Scale, 9, Size, Precision);
        case 580:  // INT64
            return ScaledType(ftLargeint, Scale, 18, Size, Precision);
        case 510:  // TIMESTAMP
            return ftDateTime;
        case 560:  // TYPE_TIME
            return ftTime;
        case 570:  // TYPE_DATE
            return ftDate;
        case 520:  // BLOB
            return BlobType(SubType, Size);
        case 540:  // ARRAY
            // An array column reports a size although it has no field type of its own here.
            Size = 8;
            return ftUnknown;
        default:
            return ftUnknown;
    }
}

TFieldType RDBTypeToFieldType(int FieldType, int SubType, int Length, int /*Unused*/, int Scale, int& Size,
                              int& Precision) {
    Size = 0;
    Precision = 0;
    // These codes are compared whole, since they carry no nullable bit: clearing the lowest bit
    // would turn 13, a time, into 12, a date.
    switch (FieldType) {
        case 7:  // SMALLINT
            return ScaledType(ftSmallint, Scale, 4, Size, Precision);
        case 8:  // INTEGER
            return ScaledType(ftInteger, Scale, 9, Size, Precision);
        case 16:  // BIGINT
            return ScaledType(ftLargeint, Scale, 18, Size, Precision);
        case 10:  // FLOAT
        case 27:  // DOUBLE
            return ftFloat;
        case 12:
            return ftDate;
        case 13:
            return ftTime;
        case 35:
            return ftDateTime;
        case 14:  // CHAR
        case 37:  // VARCHAR
        case 40:  // CSTRING
            Size = Length;
            return ftString;
        case 261:
            return BlobType(SubType, Size);
        default:
            return ftUnknown;
    }
}

// ===========================================================================
// Filter texts
// ===========================================================================

std::string CaseAccentInsensitiveExpr(const TField* Field, const std::string& Expression) {
    // The null test must come first because the cast reads the field's dataset. A field attached
    // to no dataset fails the cast and also keeps its expression.
    if (Field == nullptr || dynamic_cast<const TIBCustomDataSet*>(Field->DataSet()) == nullptr) return Expression;
    // A size of 0 would give VARCHAR(0), which the server does not accept. For NAME with size 30
    // the result is CAST(NAME AS VARCHAR(30) CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI.
    if (Field->DataType() == ftString && Field->Size() > 0)
        return "CAST(" + Expression + " AS VARCHAR(" + IntToStr(Field->Size()) +
               ") CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI";
    // The server's keyword is SUB_TYPE: the form without the underscore is refused.
    if (Field->DataType() == ftMemo)
        return "CAST(" + Expression + " AS BLOB SUB_TYPE TEXT CHARACTER SET ISO8859_1) COLLATE ES_ES_CI_AI";
    return Expression;
}

namespace {

// The class decides how FilterText writes a value that has no operator: Text as a quoted LIKE
// prefix, Date as "=" with quotes, Numeric as "=" without quotes where the value is a plain
// number.
enum class TFilterClass { Text, Numeric, Date };

TFilterClass ClassOf(const TField* field) {
    // A field that was not found is filtered as text.
    if (field == nullptr) return TFilterClass::Text;
    switch (field->DataType()) {
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftBoolean:
        case ftFloat:
        case ftCurrency:
        case ftBCD:
            return TFilterClass::Numeric;
        case ftDate:
        case ftTime:
        case ftDateTime:
            return TFilterClass::Date;
        default:
            return TFilterClass::Text;
    }
}

// A code field keeps its texts trimmed and upper-cased: the insensitive form
// would only hide its index.
bool IsCodeField(const TField* field) {
    // The cast of a null field yields null, so a field that was not found does not count as a code
    // field.
    const auto* s = dynamic_cast<const TOrvIBStringFieldBase*>(field);
    return s != nullptr && s->Codigo;
}

// Digits with an optional leading sign and at most one decimal point.
bool IsPlainNumber(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // At least one digit is required: "-1.5", ".5" and "5." pass, while "", "-" and "." do not.
    return digits;
}

std::string DoubleQuotes(const std::string& s) { return StringReplace(s, "'", "''", rfReplaceAll); }

// The pattern cut into characters: a UTF-8 sequence counts as one, so that
// the inverted question mark is one operator character.
std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        // The lead byte announces the length, but only the continuation bytes really present are
        // taken. A truncated sequence becomes a shorter item, and n stays at least 1 so that the
        // loop advances.
        if (c >= 0xC0) {
            n = c >= 0xF0 ? 4 : (c >= 0xE0 ? 3 : 2);
            size_t k = 1;
            while (k < n && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
            n = k;
        }
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

const char* const NotContainsMark = "\xC2\xBF";  // the inverted question mark

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The caller must have checked with EndsWith first: on a shorter text the subtraction would wrap
// round.
void ReplaceEnding(std::string& s, const std::string& tail, const std::string& by) {
    s.replace(s.size() - tail.size(), tail.size(), by);
}

// Replaces every range lower..upper by >=lower&<=upper (or <=upper).
std::string ExpandRanges(std::string text) {
    size_t p;
    // Each pass rewrites the first pair of dots and leaves the rest of the text behind it for the
    // next pass. "1..5|10..20" becomes ">=1&<=5|10..20" and then ">=1&<=5|>=10&<=20". The lower
    // bound reaches back to the nearest "&" or "|"; with none before it, to the start of the text.
    while ((p = text.find("..")) != std::string::npos) {
        std::string upper = text.substr(p + 2);
        size_t q = text.find_last_of("&|", p == 0 ? 0 : p - 1);
        if (p == 0) q = std::string::npos;
        size_t lowStart = q == std::string::npos ? 0 : q + 1;
        std::string lower = text.substr(lowStart, p - lowStart);
        // A missing lower bound leaves one comparison: "..5" becomes "<=5".
        std::string range = lower.empty() ? "<=" + upper : ">=" + lower + "&<=" + upper;
        text = text.substr(0, lowStart) + range;
    }
    return text;
}

}  // namespace

// For a numeric AGE, "1..5" becomes ">=1&<=5" and comes out as AGE>=1 and AGE<=5. For a text NAME
// without the insensitive form, "A*B" gives NAME LIKE 'A%' and NAME LIKE 'B%', and "?ana" gives
// NAME LIKE '%ana%'. An empty pattern gives an empty result, that is, no condition.
void FilterText(TDataSet* DataSet, const std::string& FieldName, const std::string& FieldExpr,
                const std::string& Pattern, bool CaseAccentInsensitive, std::string& Result) {
    Result.clear();
    std::string text = ExpandVariables(Pattern);
    TField* field = DataSet != nullptr ? DataSet->FindField(FieldName) : nullptr;
    const TFilterClass cls = ClassOf(field);
    const bool numeric = cls == TFilterClass::Numeric;
    std::string expr = FieldExpr;
    if (CaseAccentInsensitive && !IsCodeField(field)) expr = CaseAccentInsensitiveExpr(field, expr);
    if (text.empty()) return;

    // Commas and asterisks must be replaced before the ranges are expanded, because ExpandRanges
    // recognises only "&" and "|" as the start of a lower bound: "1,5..9" becomes "1|5..9" and
    // then "1|>=5&<=9". A comma therefore separates alternatives in numeric patterns too and is
    // not a decimal sign.
    text = StringReplace(text, ",", "|", rfReplaceAll);
    text = StringReplace(text, "*", "&", rfReplaceAll);
    text = ExpandRanges(text);

    // Both texts grow together and differ only in how the field is written, so operators and
    // values go through append, while "and" and "or" are written to each with its own form of the
    // field.
    std::string sql = expr;
    std::string filter = "[" + expr + "]";
    bool valueOpen = false;    // a value is being written
    bool valueQuoted = false;  // ... between quotes
    bool valueLike = false;    // ... as a LIKE pattern
    // Set by "<", "=" or ">" and cleared by the first character of the value; while it is set, no
    // default comparison is added.
    bool operatorWritten = false;
    // Requests made by "?" and the inverted question mark, held until a value character arrives to
    // turn them into LIKE or NOT LIKE.
    bool contains = false, notContains = false;
    std::string value;

    auto append = [&](const std::string& s) {
        sql += s;
        filter += s;
    };
    auto closeValue = [&]() {
        if (!valueOpen) return;
        std::string written;
        if (valueQuoted) {
            // Two single quotes stand for an empty field and are not doubled. With the surrounding
            // quotes they give four in a row, or '''%' after a LIKE, which the endings tested
            // further down recognise.
            written = value == "''" ? value : DoubleQuotes(value);
            written += valueLike ? "%'" : "'";
        } else if (IsPlainNumber(value) || value == "''") {
            written = value;
        } else {
            // A numeric field's value that is no number still reaches SQL as a literal.
            written = "'" + DoubleQuotes(value) + "'";
        }
        append(written);
        valueOpen = valueQuoted = valueLike = false;
        value.clear();
    };
    auto valueChar = [&](const std::string& c) {
        // The first character of a value settles its comparison and its opening quote; the later
        // ones are just collected until closeValue writes them.
        if (!valueOpen) {
            valueOpen = true;
            if (!operatorWritten) {
                if (contains) {
                    append(" LIKE ");
                } else if (notContains) {
                    append(" NOT LIKE ");
                } else if (cls == TFilterClass::Text) {
                    append(" LIKE ");
                    valueLike = true;
                } else {
                    append("=");
                }
            }
            // A contains search is quoted even for a numeric field: "?12" on AGE gives AGE LIKE
            // '%12%'.
            if (contains || notContains) {
                append("'%");
                valueLike = true;
                valueQuoted = true;
            } else if (!numeric) {
                append("'");
                valueQuoted = true;
            }
        }
        value += c;
        // The pending requests have been used up by this value and must not affect the next one.
        operatorWritten = contains = notContains = false;
    };

    const std::vector<std::string> chars = Characters(text);
    for (size_t i = 0; i < chars.size(); ++i) {
        const std::string& typed = chars[i];
        // The typed character is kept apart from its reading as an operator: the second of two
        // leading spaces goes into the value as a space, not as "?".
        std::string c = typed;
        // A space before a value asks for a contains search, so " ana" works like "?ana". Directly
        // after a comparison or contains sign it begins the value instead, and inside an open
        // value it is an ordinary character.
        if (c == " " && !valueOpen) {
            const std::string prev = i == 0 ? std::string() : chars[i - 1];
            if (i == 0 || !(prev == "<" || prev == "=" || prev == ">" || prev == "?" || prev == NotContainsMark))
                c = "?";
        }
        const bool isOperator =
            c == "&" || c == "|" || c == "<" || c == "=" || c == ">" || c == "?" || c == NotContainsMark;
        if (!isOperator) {
            valueChar(c);
            continue;
        }
        // The finished value has to be written before the operator that follows it, since its
        // literal is still held in value.
        closeValue();
        if (c == "&") {
            sql += " and " + expr;
            filter += " and [" + expr + "]";
        } else if (c == "|") {
            sql += " or " + expr;
            filter += " or [" + expr + "]";
        } else if (c == "?") {
            // A second request in a row is the character as typed.
            if (contains)
                valueChar(typed);
            else
                contains = true;
        } else if (c == NotContainsMark) {
            if (notContains)
                valueChar(typed);
            else
                notContains = true;
        } else {
            // Signs are copied one at a time, so "<>", "<=" and ">=" build up over two passes of
            // the loop.
            append(c);
            operatorWritten = true;
        }
    }
    // No operator follows the last value, so it is written here, before the endings are tested.
    closeValue();

    if (sql.size() > 4) {
        // An empty-field request becomes a null test. On a date field, "=''" has been written as
        // ='''' and turns into IS NULL; on a text field, a bare '' has become LIKE '''%' and does
        // the same.
        if (cls != TFilterClass::Numeric) {
            if (EndsWith(sql, "=''''"))
                ReplaceEnding(sql, "=''''", " IS NULL");
            else if (EndsWith(sql, "<>''''"))
                ReplaceEnding(sql, "<>''''", " IS NOT NULL");
            else if (EndsWith(sql, "LIKE '''%'"))
                ReplaceEnding(sql, "LIKE '''%'", " IS NULL");
        } else {
            // Numeric values are written without surrounding quotes, so an empty field shows as
            // two quotes here instead of four.
            if (EndsWith(sql, "=''"))
                ReplaceEnding(sql, "=''", " IS NULL");
            else if (EndsWith(sql, "<>''"))
                ReplaceEnding(sql, "<>''", " IS NOT NULL");
            else if (EndsWith(sql, "LIKE '''%'"))
                ReplaceEnding(sql, "LIKE '''%'", " IS NULL");
        }
    }

    // A null dataset fails the cast as well and gets the bracketed filter text.
    if (dynamic_cast<TIBCustomDataSet*>(DataSet) != nullptr)
        Result = SqlDateLiterals(sql, true);
    else
        Result = filter;
}

std::string FilterText(TDataSet* DataSet, const std::string& FieldName, const std::string& FieldExpr,
                       const std::string& Pattern, bool CaseAccentInsensitive) {
    std::string r;
    FilterText(DataSet, FieldName, FieldExpr, Pattern, CaseAccentInsensitive, r);
    return r;
}
