/*
 * Evaluates condition texts against a dataset and writes two kinds of SQL text: the max query
 * behind a lookup field, and the type part of a column or domain definition. A condition goes to
 * ProgramFor, which finds or compiles its token list, and then to EvaluateProgram, which lets
 * RunSegment work out each part between logical words and joins the results; bracketed groups take
 * the same path by recursion. The compiled programs are the only state shared between calls: they
 * sit behind a mutex and are not changed once made. MaxSQL reads the system tables through the
 * caller's transaction, and FieldTypeToDDL works from its arguments alone.
 */
#include "dbservices/orvcondition.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// Condition evaluator
// ===========================================================================
//
// A condition text is cut into tokens once (TCondProgram) and kept in a cache
// keyed by the text. Field words are resolved against the dataset at every
// evaluation, since the same text may be evaluated on different datasets. A
// token the tokenizer refuses is kept as an error token at its place: the
// error is raised only when the evaluation reaches it, as a left-to-right
// reading would. Every message names the text of the evaluation that raises
// it: a group's text, or the part after a logical word, which is the suffix
// of the program's text from a base offset, so the tokens of that part are
// the tail of the same token list.

namespace {

// Word and QuotedField differ at evaluation: a word that names no field is taken as text, while a
// double-quoted name must be a field. IN is a Comparison, so it travels as an operator.
enum class TCondKind { End, Error, Group, Text, Word, QuotedField, Comparison, Logical, Number };

struct TCondProgram;
struct TInList;

// Number and NumberOk mean something only for a Number token, and Group and InList are set only
// for a Group token in a program. A group gets both forms, because only the evaluation knows
// whether it stands after IN.
struct TCondToken {
    TCondKind Kind = TCondKind::End;
    std::string Text;
    int Start = 0;  // 1-based position where reading the token began
    int End = 0;    // 1-based position just after it
    // Set for the word NULL and for the single-quoted text 'NULL', in any case of letters.
    bool IsNullText = false;
    double Number = 0;
    bool NumberOk = false;
    std::shared_ptr<const TCondProgram> Group;
    std::shared_ptr<const TInList> InList;
};

// Shared between threads through pointers to const, so nothing may write to it after Compile has
// returned it.
struct TCondProgram {
    std::string Text;
    std::vector<TCondToken> Tokens;  // ends with an End or an Error token
};

// The values of a group as the list of an IN: texts and numbers, read after
// blanks and commas.
struct TInList {
    std::string Text;
    std::vector<TCondToken> Items;  // Text, Word, Number, another kind, or a final Error
};

// These tests cover ASCII only and do not depend on the locale. A letter outside A to Z can appear
// in quoted text but not in a bare word.
bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void SyntaxError(const std::string& condition, const std::string& detail) {
    throw Exception("Error de sintaxis para la condición '" + condition + "' (" + detail + ").");
}

// The whole text must be used up, with a point as decimal sign and no exponent. "-" or "-." alone
// fails; the caller notes this in NumberOk, and the error waits until the token is evaluated.
bool ParseNumber(const std::string& s, double& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    auto r = std::from_chars(b, e, out, std::chars_format::fixed);
    return r.ec == std::errc() && r.ptr == e;
}

// Reads the token at Pos (after blanks) of Text; false at the end. Raises the
// tokenizer's errors; MessageText is the condition that its own syntax error
// names.
bool ReadToken(const std::string& Text, int& Pos, TCondToken& Tok, const std::string& MessageText) {
    // Positions are 1-based, so the character at Pos is Text[Pos - 1], and Text[Pos] is already
    // the next one.
    const int L = static_cast<int>(Text.size());
    while (Pos <= L && IsBlankChar(Text[Pos - 1])) ++Pos;
    Tok = TCondToken();
    Tok.Start = Pos;
    if (Pos > L) {
        Tok.Kind = TCondKind::End;
        Tok.End = Pos;
        return false;
    }
    const char c = Text[Pos - 1];
    if (c == '(') {
        // The token text is what lies between the brackets. For "(a=1)" at position 1 the closing
        // bracket is at 5, so three characters are taken from offset 1, giving "a=1", and reading
        // goes on at 6.
        int close = FindMatchingBracket(Text, Pos, false, skSingleQuoted);
        Tok.Kind = TCondKind::Group;
        Tok.Text = Text.substr(static_cast<size_t>(Pos), static_cast<size_t>(close - Pos - 1));
        Pos = close + 1;
    } else if (c == '\'' || c == '"') {
        int p = Pos;
        int kind = SkipQuotedOrComment(Text, p, skStrings);
        Tok.Kind = kind == 1 ? TCondKind::Text : TCondKind::QuotedField;
        // p stands just after the closing quote, so both quotes are cut off: for 'ab' at position
        // 1, p is 5 and the length is 5 - 1 - 2 = 2.
        Tok.Text = Text.substr(static_cast<size_t>(Pos), static_cast<size_t>(p - Pos - 2));
        if (kind == 1) Tok.IsNullText = UpperCase(Tok.Text) == "NULL";
        Pos = p;
    } else if (IsLetter(c) || c == '_') {
        int p = Pos + 1;
        while (p <= L && (IsLetter(Text[p - 1]) || IsDigit(Text[p - 1]) || Text[p - 1] == '_')) ++p;
        std::string word = Text.substr(static_cast<size_t>(Pos - 1), static_cast<size_t>(p - Pos));
        std::string upper = UpperCase(word);
        if (upper == "IN") {
            Tok.Kind = TCondKind::Comparison;
            Tok.Text = "IN";
        } else if (upper == "AND" || upper == "OR" || upper == "NOT") {
            Tok.Kind = TCondKind::Logical;
            Tok.Text = upper;
        } else {
            Tok.Kind = TCondKind::Word;
            Tok.Text = word;
            Tok.IsNullText = upper == "NULL";
        }
        Pos = p;
    } else if (c == '<' || c == '=' || c == '>') {
        Tok.Kind = TCondKind::Comparison;
        Tok.Text = std::string(1, c);
        // Any second "=" or ">" is taken into the operator, so "==" or "=>" also become one token.
        // They are refused later, by IsKnownOperator, when the comparison is evaluated.
        if (Pos < L && (Text[Pos] == '=' || Text[Pos] == '>')) {
            Tok.Text += Text[Pos];
            ++Pos;
        }
        ++Pos;
    } else if (c == '-' || c == '.' || IsDigit(c)) {
        // A minus sign belongs to the number, as conditions have no arithmetic: "5-3" reads as the
        // two values 5 and -3. A second point ends the number, so "1.2.3" gives "1.2" and ".3".
        int p = Pos + 1;
        bool point = false;
        while (p <= L) {
            char d = Text[p - 1];
            if (IsDigit(d)) {
                ++p;
            } else if (d == '.' && !point) {
                point = true;
                ++p;
            } else {
                break;
            }
        }
        Tok.Kind = TCondKind::Number;
        Tok.Text = Text.substr(static_cast<size_t>(Pos - 1), static_cast<size_t>(p - Pos));
        Tok.NumberOk = ParseNumber(Tok.Text, Tok.Number);
        Pos = p;
    } else {
        SyntaxError(MessageText, IntToStr(Pos));
    }
    // The position after the token is kept because EvaluateProgram cuts the text of the next part
    // from there.
    Tok.End = Pos;
    return true;
}

// Commas are skipped like blanks, so "1,2", "1 2" and "1,,2" give the same list. A refused token
// ends the list as an Error item, and the values before it can still match.
std::shared_ptr<const TInList> CompileInList(const std::string& text) {
    auto list = std::make_shared<TInList>();
    list->Text = text;
    const int L = static_cast<int>(text.size());
    int pos = 1;
    for (;;) {
        while (pos <= L && (IsBlankChar(text[pos - 1]) || text[pos - 1] == ',')) ++pos;
        if (pos > L) break;
        TCondToken tok;
        int start = pos;
        try {
            ReadToken(text, pos, tok, text);
        } catch (const std::exception&) {
            // A new token is used because the refused one may be half filled. Start is the place
            // before any blanks; reading again from there meets the same error.
            TCondToken err;
            err.Kind = TCondKind::Error;
            err.Start = start;
            list->Items.push_back(std::move(err));
            break;
        }
        list->Items.push_back(std::move(tok));
    }
    return list;
}

// A refused token is stored, not raised, so a text with errors can be compiled and cached like any
// other. Each way out of the loop has just added an End or Error token, which lets RunSegment step
// forward without testing for the end of the vector.
std::shared_ptr<const TCondProgram> Compile(const std::string& text) {
    auto prog = std::make_shared<TCondProgram>();
    prog->Text = text;
    int pos = 1;
    for (;;) {
        TCondToken tok;
        int start = pos;
        bool more;
        try {
            more = ReadToken(text, pos, tok, text);
        } catch (const std::exception&) {
            TCondToken err;
            err.Kind = TCondKind::Error;
            err.Start = start;
            err.End = start;
            prog->Tokens.push_back(std::move(err));
            break;
        }
        if (!more) {
            prog->Tokens.push_back(std::move(tok));
            break;
        }
        if (tok.Kind == TCondKind::Group) {
            // An error inside the brackets stays in the group's own token list and does not end
            // the outer one.
            tok.Group = Compile(tok.Text);
            tok.InList = CompileInList(tok.Text);
        }
        prog->Tokens.push_back(std::move(tok));
    }
    return prog;
}

// The cache of cut conditions. Bounded: the dictionary keeps few distinct texts.
struct TConditionCache {
    std::mutex Lock;
    std::unordered_map<std::string, std::shared_ptr<const TCondProgram>> Programs;
};
TConditionCache& Cache() {
    static TConditionCache cache;
    return cache;
}
constexpr size_t MaxCachedConditions = 512;

// Compiling happens outside the lock, so a long text does not hold up other threads. Two threads
// may compile the same text at once; emplace keeps the first result, and the second thread uses
// its own equal copy.
std::shared_ptr<const TCondProgram> ProgramFor(const std::string& text) {
    TConditionCache& c = Cache();
    {
        std::lock_guard<std::mutex> lock(c.Lock);
        auto it = c.Programs.find(text);
        if (it != c.Programs.end()) return it->second;
    }
    auto prog = Compile(text);
    std::lock_guard<std::mutex> lock(c.Lock);
    // When 512 texts are stored the whole cache is emptied and the new one becomes its first
    // entry. Evaluations still running keep their programs alive through their shared pointers.
    if (c.Programs.size() >= MaxCachedConditions) c.Programs.clear();
    c.Programs.emplace(text, prog);
    return prog;
}

// Raises the error of a refused token as the tokenizer does when reading the
// text at hand (Text from offset Base) at that place.
[[noreturn]] void RaiseTokenError(const std::string& Text, int Base, int Start, const std::string& MessageText) {
    // Position and text are both made relative to the part being evaluated. In "A=1 and ?" the
    // part after the word starts at offset 7 and the token at position 8, so " ?" is read again
    // from position 1 and the message names that text and position 2.
    std::string t = Text.substr(static_cast<size_t>(Base));
    int p = Start - Base;
    TCondToken tmp;
    ReadToken(t, p, tmp, MessageText.empty() ? t : MessageText);
    // Reached only if the second reading succeeds; it keeps the promise that this function does
    // not return.
    throw Exception("Error de sintaxis para la condición '" + t + "'.");
}

Variant FieldValue(TField* f) { return f->IsNull() ? Variant::Null() : f->AsVariant(); }

// Without a dataset no field is found, so conditions made of literal values can still be
// evaluated.
TField* Lookup(TDataSet* ds, const std::string& name) { return ds != nullptr ? ds->FindField(name) : nullptr; }

// Null ranks below every other value and equals Null.
bool Compare(const std::string& op, const Variant& l, const Variant& r) {
    const bool ln = l.IsNull(), rn = r.IsNull();
    if (ln || rn) {
        if (op == "=") return ln && rn;
        if (op == "<>") return !(ln && rn);
        if (op == "<") return false;
        if (op == "<=") return ln;
        if (op == ">") return rn && !ln;
        return rn;  // >=
    }
    // From here on both values are present, and the sign of the comparison decides.
    const int c = Variant::Compare(l, r);
    if (op == "=") return c == 0;
    if (op == "<>") return c != 0;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    // Only ">=" is left here, because RunSegment refuses unknown operators before it calls this
    // function.
    return c >= 0;
}

bool IsKnownOperator(const std::string& op) {
    return op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

Variant EvaluateProgram(TDataSet* ds, const TCondProgram& prog, Variant* callerResult = nullptr);

// The IN list of a group: True when the left value equals one of its values.
bool InListContains(TDataSet* ds, const TInList& list, const Variant& left, const std::string& condition) {
    // The items are tried in order and the first match ends the search, so an error further back
    // in the list is then not raised.
    for (const TCondToken& item : list.Items) {
        Variant v;
        switch (item.Kind) {
            case TCondKind::Text:
                v = Variant(item.Text);
                break;
            case TCondKind::Word:
                // The list takes literal values only: a word that names a field of the dataset is
                // refused instead of being read. Any other word counts as text, NULL included,
                // since IsNullText is not looked at here.
                if (Lookup(ds, item.Text) != nullptr) SyntaxError(condition, list.Text);
                v = Variant(item.Text);
                break;
            case TCondKind::Number:
                if (!item.NumberOk) StrToFloat(item.Text);  // raises the conversion error
                v = Variant(item.Number);
                break;
            case TCondKind::Error:
                RaiseTokenError(list.Text, 0, item.Start, condition);
            default:
                SyntaxError(condition, list.Text);
        }
        // A null left value matches nothing, yet the loop still passes over all items, so their
        // errors are raised all the same.
        if (!left.IsNull() && Variant::Compare(left, v) == 0) return true;
    }
    return false;
}

// One part of a condition: from token Index to the end or to the next logical
// word (then Stopped is set and LogicalIndex names it). Condition texts of
// messages are Text from Base on.
struct TSegment {
    bool Stopped = false;
    size_t LogicalIndex = 0;
};

// Works as a small state machine: values fill left and then right, an operator waits in op, and as
// soon as all three are there the comparison goes into result and they are emptied. An Empty
// variant means that nothing has been read, while Null is a real value; mixing up the two would
// make a null field look like a missing operand.
void RunSegment(TDataSet* ds, const TCondProgram& prog, size_t index, int base, Variant& result, TSegment& seg) {
    auto condition = [&]() { return prog.Text.substr(static_cast<size_t>(base)); };
    Variant left, right;
    std::string op;
    for (;;) {
        const TCondToken& tok = prog.Tokens[index];
        Variant value;
        switch (tok.Kind) {
            case TCondKind::End:
                break;
            case TCondKind::Error:
                RaiseTokenError(prog.Text, base, tok.Start, std::string());
            case TCondKind::Group:
                // The group is evaluated on the same dataset and its result counts as one value.
                // It does not write to the caller's variant.
                value = EvaluateProgram(ds, *tok.Group);
                break;
            case TCondKind::Text:
                value = tok.IsNullText ? Variant::Null() : Variant(tok.Text);
                break;
            case TCondKind::Number:
                if (!tok.NumberOk) StrToFloat(tok.Text);  // raises the conversion error
                value = Variant(tok.Number);
                break;
            case TCondKind::Word:
                // A field wins over the literal meaning, so the same word can be a column on one
                // dataset and plain text on another, and a field named NULL is read as a field.
                if (TField* f = Lookup(ds, tok.Text))
                    value = FieldValue(f);
                else
                    value = tok.IsNullText ? Variant::Null() : Variant(tok.Text);
                break;
            case TCondKind::QuotedField: {
                TField* f = Lookup(ds, tok.Text);
                if (f == nullptr) SyntaxError(condition(), "no existe el campo " + tok.Text);
                value = FieldValue(f);
                break;
            }
            case TCondKind::Comparison:
                if (!op.empty()) SyntaxError(condition(), "operador " + tok.Text + " mal colocado");
                op = tok.Text;
                break;
            case TCondKind::Logical:
                // Before a logical word there may be a finished comparison, already held in
                // result, or nothing at all as before NOT. A value or operator still waiting is
                // refused.
                if (!left.IsEmpty() || !right.IsEmpty() || !op.empty())
                    SyntaxError(condition(), "operador " + tok.Text + " mal colocado");
                seg.Stopped = true;
                seg.LogicalIndex = index;
                return;
        }
        // The break inside the switch leaves only the switch; this one ends the loop.
        if (tok.Kind == TCondKind::End) break;
        ++index;

        // The first value goes left and the second right. A third can only come when no operator
        // stood between them, as in "1 2 3".
        if (!value.IsEmpty()) {
            if (left.IsEmpty())
                left = std::move(value);
            else if (right.IsEmpty())
                right = std::move(value);
            else
                SyntaxError(condition(), "valor sin operador " + VariantToText(value, false));
        }

        // The token after IN is taken directly as the list, before the loop could evaluate it as a
        // group. Reading it cannot pass the end, since the closing End or Error token is still
        // ahead.
        if (!left.IsEmpty() && op == "IN" && right.IsEmpty()) {
            if (!result.IsEmpty()) SyntaxError(condition(), "operador IN mal colocado");
            const TCondToken& list = prog.Tokens[index];
            if (list.Kind == TCondKind::Error) RaiseTokenError(prog.Text, base, list.Start, std::string());
            if (list.Kind != TCondKind::Group) SyntaxError(condition(), "lista de valores del operador IN");
            ++index;
            result = Variant(InListContains(ds, *list.InList, left, condition()));
            left = Variant();
            op.clear();
        } else if (!left.IsEmpty() && !right.IsEmpty() && !op.empty()) {
            // One part holds one comparison: in "A=1 B=2" the second finds result already filled
            // and is refused, as a logical word is missing.
            if (!result.IsEmpty()) SyntaxError(condition(), "operador " + op + " mal colocado");
            if (!IsKnownOperator(op)) SyntaxError(condition(), "operador " + op + " desconocido");
            result = Variant(Compare(op, left, right));
            left = Variant();
            right = Variant();
            op.clear();
        }
    }
    // A part that is just one value gives that value, which makes a closing group like "(B=2 or
    // C=3)" usable as the right side of an AND.
    if (!left.IsEmpty() && result.IsEmpty()) {
        result = std::move(left);
        left = Variant();
    }
    // Whatever is still waiting at the end is incomplete: "A =" leaves the operator, and "A=1 B"
    // leaves the value B.
    if (!left.IsEmpty() || !right.IsEmpty() || !op.empty())
        throw Exception("Error de sintaxis para la condición '" + condition() + "'.");
}

// A logical word takes everything to its right as its right operand, so the
// parts are evaluated one after the other and folded from the right. The
// first part of a top-level evaluation works on the caller's variant, which
// thus holds what was assigned before an error.
Variant EvaluateProgram(TDataSet* ds, const TCondProgram& prog, Variant* callerResult) {
    struct TPending {
        Variant Left;
        std::string Word;
        int Base;      // the text of the part holding the word
        int RestBase;  // the text after the word
    };
    std::vector<TPending> pending;
    size_t index = 0;
    int base = 0;
    Variant value;
    for (;;) {
        Variant local;
        // Only the first part may write to the caller's variant. Later parts use a local one, so
        // that a right side does not overwrite what the caller sees after an error.
        Variant& result = (pending.empty() && callerResult != nullptr) ? *callerResult : local;
        TSegment seg;
        RunSegment(ds, prog, index, base, result, seg);
        if (!seg.Stopped) {
            value = result;
            break;
        }
        const TCondToken& word = prog.Tokens[seg.LogicalIndex];
        // End is 1-based and just after the word, so End - 1 is the offset of the rest. In "A=1
        // and B=2" the word ends before position 8, the offset is 7 and the rest is " B=2".
        pending.push_back({result, word.Text, base, word.End - 1});
        base = word.End - 1;
        index = seg.LogicalIndex + 1;
    }
    // AND and OR have equal rank and group to the right. "A=1 and B=2 or C=3" means A=1 and (B=2
    // or C=3): with A=0, B=2 and C=3 this is false and true, so false. In the same way NOT covers
    // everything after it, not just the next comparison.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        const std::string condition = prog.Text.substr(static_cast<size_t>(it->Base));
        // A text ending in a logical word leaves an empty value here and is refused, as is a right
        // side that is a number or text.
        if (!value.IsBoolean())
            SyntaxError(condition, "parte '" + prog.Text.substr(static_cast<size_t>(it->RestBase)) + "' no es boolean");
        if (it->Word == "NOT") {
            if (!it->Left.IsEmpty()) SyntaxError(condition, "NOT mal colocado");
            value = Variant(!value.AsBoolean());
        } else {
            if (!it->Left.IsBoolean()) SyntaxError(condition, "izquierdo de " + it->Word + " no es boolean");
            // Both sides have been worked out by now, so an error on the right is raised even when
            // the left side alone would decide.
            value = Variant(it->Word == "AND" ? (it->Left.AsBoolean() && value.AsBoolean())
                                              : (it->Left.AsBoolean() || value.AsBoolean()));
        }
    }
    return value;
}

}  // namespace

void EvaluaCondicion(TDataSet* DataSet, const std::string& Condition, Variant& Result) {
    // Emptied first, so that after an error it holds only what this evaluation assigned. An empty
    // condition gives an Empty variant and no error.
    Result = Variant();
    // The local pointer keeps the program alive even if another thread clears the cache during the
    // evaluation.
    auto prog = ProgramFor(Condition);
    Variant value = EvaluateProgram(DataSet, *prog, &Result);
    Result = std::move(value);
}

Variant EvaluaCondicion(TDataSet* DataSet, const std::string& Condition) {
    Variant r;
    EvaluaCondicion(DataSet, Condition, r);
    return r;
}

void ClearConditionCache() {
    std::lock_guard<std::mutex> lock(Cache().Lock);
    Cache().Programs.clear();
}

size_t ConditionCacheSize() {
    std::lock_guard<std::mutex> lock(Cache().Lock);
    return Cache().Programs.size();
}

// ===========================================================================
// Key SQL of a lookup field
// ===========================================================================

namespace {

// The descending order delivers the last key column first, and MaxSQL relies on this to tie that
// column to the lookup field.
const char* const LookupKeySQL =
    "select a.RDB$FIELD_NAME from RDB$INDEX_SEGMENTS a join RDB$RELATION_CONSTRAINTS b on a.RDB$INDEX_NAME = "
    "b.RDB$INDEX_NAME where b.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' and b.RDB$RELATION_NAME = :nomTabla order by "
    "a.RDB$FIELD_POSITION desc ";

// Picks a foreign key of the table whose last column is the given field; the "not exists" refuses
// keys with a column at a higher position. If several keys qualify, max takes the one with the
// highest name. Each row then holds a detail column, the master table and the master column at the
// same position.
const char* const LookupForeignKeySQL =
    "select ise.rdb$field_name, relc2.rdb$relation_name, ise2.rdb$field_name from rdb$index_segments ise join "
    "rdb$relation_constraints relc on relc.rdb$index_name=ise.rdb$index_name join rdb$ref_constraints rec on "
    "rec.rdb$constraint_name=relc.rdb$constraint_name join rdb$relation_constraints relc2 on "
    "relc2.rdb$constraint_name=rec.rdb$const_name_uq join rdb$index_segments ise2 on "
    "relc2.rdb$index_name=ise2.rdb$index_name and ise2.rdb$field_position=ise.rdb$field_position where "
    "relc.rdb$constraint_name = (   select max(relc3.rdb$constraint_name)   from rdb$relation_constraints relc3 "
    "join rdb$index_segments ise3 on relc3.rdb$index_name = ise3.rdb$index_name   where relc3.rdb$constraint_type = "
    "'FOREIGN KEY'   and relc3.rdb$relation_name = :nomTabla   and ise3.rdb$field_name = :nomCampo   and not "
    "exists (select 1 from rdb$index_segments ise4                   where ise4.rdb$index_name = "
    "ise3.rdb$index_name                   and ise4.rdb$field_position > ise3.rdb$field_position)) order by "
    "ise.rdb$field_position ";

}  // namespace

// Only writes the statement; running it and filling its parameters is left to the caller. With a
// lookup table or lookup SQL the key comes from the primary key and the WHERE of that SQL,
// otherwise from the foreign key that ends in the field. Statement stays empty when no condition
// or no table is found.
void MaxSQL(TIBTransaction* Tr, const std::string& TableName, const std::string& FieldName,
            const std::string& OjearTabla, const std::string& OjearSQL, const std::string& OjearDescCampo,
            std::string& Statement) {
    Statement.clear();
    if (Tr == nullptr) return;
    // The statement is freed and a transaction started here is rolled back on
    // every way out.
    TTransactionScope scope(Tr, TScopeEnd::Rollback);
    TIBSQL q;
    q.GoToFirstRecordOnExecute = true;
    q.SetTransaction(Tr);
    q.SetDatabase(Tr->DefaultDatabase());
    if (!Tr->InTransaction()) return;

    std::string conditions;
    std::string lookupTable;
    std::string descColumn = OjearDescCampo;
    if (!OjearTabla.empty() || !OjearSQL.empty()) {
        std::string keyOverride;
        // The description may carry a key column after a bar: "NAME|CODE" selects max(NAME) and
        // compares CODE in place of the last primary key column.
        size_t bar = descColumn.find('|');
        if (bar != std::string::npos) {
            keyOverride = descColumn.substr(bar + 1);
            descColumn = descColumn.substr(0, bar);
        }
        TStringList tokens;
        std::string rest;
        TokenizeStr(OjearSQL, "\"0: = \t\n\r\";\"1)()=\"", true, true, -1, tokens, 0, 0, "", true, rest);
        const int where = FindTokenIndex(tokens, "WHERE", 0);
        lookupTable = OjearTabla;
        q.SetSQLText(LookupKeySQL);
        q.ParamByName("nomTabla").SetAsString(OjearTabla);
        q.ExecQuery();
        bool first = true;
        while (!q.Eof()) {
            // System table names come padded with blanks, which must not get into the statement or
            // the search below.
            std::string column = Trim(q.Fields(0).GetAsString());
            if (first) {
                // For a primary key (K1, K2) and the field F the first row is K2, which gives "K2
                // = :F". K1 then has to be found in the lookup query.
                conditions = (keyOverride.empty() ? column : keyOverride) + " = :" + FieldName;
                first = false;
            } else {
                // The condition of this key column in the lookup query (KEY2 = :KEY2, KEY2 = 'A').
                int found = -1;
                if (where >= 0) {
                    const std::string key = UpperCase(column);
                    for (int i = where + 1; i + 2 < tokens.Count(); ++i) {
                        if (tokens[i] == key && tokens[i + 1] == "=") {
                            found = i;
                            break;
                        }
                    }
                }
                // A key column without a condition in the lookup query ends the search. The
                // conditions found so far are kept and the remaining key columns are not looked
                // at.
                if (found < 0) break;
                int to = found + 3 < tokens.Count() ? found + 3 : tokens.Count();
                // The three tokens are taken from the original text, because the tokens are in
                // upper case and would change a literal value.
                conditions += " and " + GetOriginalString(tokens, OjearSQL, found, to, true);
            }
            q.Next();
        }
        q.Close();
    } else {
        q.SetSQLText(LookupForeignKeySQL);
        q.ParamByName("nomTabla").SetAsString(TableName);
        q.ParamByName("nomCampo").SetAsString(FieldName);
        q.ExecQuery();
        while (!q.Eof()) {
            if (!conditions.empty()) conditions += " and ";
            // The parameter bears the name of the detail column, so a key of two columns gives "M1
            // = :D1 and M2 = :D2". The master table is the same in each row, so setting it again
            // changes nothing.
            conditions += Trim(q.Fields(2).GetAsString()) + " = :" + Trim(q.Fields(0).GetAsString());
            lookupTable = Trim(q.Fields(1).GetAsString());
            q.Next();
        }
        q.Close();
    }
    if (!conditions.empty() && !lookupTable.empty())
        Statement = "select max(" + descColumn + ") from " + lookupTable + " where " + conditions;
}

// ===========================================================================
// Column type texts
// ===========================================================================

int CharSetBytesPerChar(const std::string& CharSet) {
    // Gives the largest number of bytes one character can take. Unknown, empty and NONE sets give
    // 1, so the result can be used as a divisor.
    const std::string cs = UpperCase(Trim(CharSet));
    if (cs == "UTF8" || cs == "GB18030") return 4;
    if (cs == "UNICODE_FSS") return 3;
    if (cs == "SJIS_0208" || cs == "EUCJ_0208" || cs == "KSC_5601" || cs == "BIG_5" || cs == "GB_2312" || cs == "GBK" ||
        cs == "CP943C")
        return 2;
    return 1;
}

namespace {

std::string TypeNumbers(int type, int sub, int length, int precision, int scale) {
    return IntToStr(type) + "," + IntToStr(sub) + "," + IntToStr(length) + "," + IntToStr(precision) + "," +
           IntToStr(scale);
}

// True when the text is one parenthesised expression, as the server stores
// the source of a computed column.
bool IsParenthesised(const std::string& text) {
    // Brackets at both ends are not enough: in "(A)+(B)" the first one closes at index 2, not at
    // the last index 6, so the answer is false. "((A)+(B))" returns to depth 0 only at its last
    // character and gives true.
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Quoted text is jumped over, so a bracket inside it does not count. A doubled quote
        // closes one piece and opens the next at once, which comes to the same.
        if (c == '\'' || c == '"') {
            size_t close = text.find(c, i + 1);
            if (close == std::string::npos) return false;
            i = close;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i == text.size() - 1;
    }
    return false;
}

}  // namespace

// Clauses are added in a fixed order: type, default, NOT NULL, check, collation. Length 80 in UTF8
// with NotNull and collation UNICODE_CI gives "VARCHAR(20) CHARACTER SET UTF8 NOT NULL COLLATE
// UNICODE_CI". A computed column returns early, and its other arguments are ignored. Types without
// a text here raise an exception.
std::string FieldTypeToDDL(int FieldType, int SubType, int Length, int Precision, int Scale,
                           const std::vector<int32_t>& Bounds, int SegmentLength, const std::string& CharSet,
                           const std::string& Collation, const std::string& Check, const std::string& Computed,
                           const std::string& Default, bool NotNull) {
    if (!Computed.empty()) {
        // The server keeps the expression with its parentheses; another pair
        // would grow with every copy of the table.
        const std::string source = Trim(Computed);
        if (IsParenthesised(source)) return "COMPUTED BY " + source;
        return "COMPUTED BY (" + Computed + ")";
    }
    std::string charSet = Trim(CharSet);
    // NONE stands for "not given", for the set and the collation alike, and leaves the clause out.
    if (charSet.empty()) charSet = "NONE";
    std::string collation = Trim(Collation);
    if (collation.empty()) collation = "NONE";

    std::string bounds;
    // Bounds come in pairs of lower and upper: 1, 10, 0, 4 gives " [1:10,0:4]". A last value
    // without a partner is ignored.
    for (size_t i = 0; i + 1 < Bounds.size(); i += 2) {
        if (!bounds.empty()) bounds += ",";
        bounds += IntToStr(Bounds[i]) + ":" + IntToStr(Bounds[i + 1]);
    }
    if (!bounds.empty()) bounds = " [" + bounds + "]";

    const std::string charSetClause = UpperCase(charSet) != "NONE" ? " CHARACTER SET " + charSet : std::string();
    const std::string segmentClause = SegmentLength > 0 ? " SEGMENT SIZE " + IntToStr(SegmentLength) : std::string();
    // The catalogue stores the scale as a negative number, while the declaration wants it
    // positive: -2 becomes 2.
    const int s = Scale < 0 ? -Scale : Scale;
    // RDB$FIELD_LENGTH counts bytes; the type is declared in characters.
    const int chars = Length / CharSetBytesPerChar(charSet);

    std::string type;
    switch (FieldType) {
        case 7:
        case 8:
        case 16: {
            // A missing precision is replaced by the number of digits that always fit the storage:
            // 4, 9 or 18. Type 8 with subtype 1, precision 0 and scale -2 gives "NUMERIC(9,2)".
            int p = Precision != 0 ? Precision : (FieldType == 7 ? 4 : (FieldType == 8 ? 9 : 18));
            if (SubType == 0)
                type = std::string(FieldType == 7 ? "SMALLINT" : (FieldType == 8 ? "INTEGER" : "BIGINT")) + bounds;
            else if (SubType == 1)
                type = "NUMERIC(" + IntToStr(p) + "," + IntToStr(s) + ")" + bounds;
            else if (SubType == 2)
                type = "DECIMAL(" + IntToStr(p) + "," + IntToStr(s) + ")" + bounds;
            else
                throw Exception("UNKNOWN_FIELD_TYPE (" + TypeNumbers(FieldType, SubType, Length, Precision, Scale) +
                                ")");
            break;
        }
        case 9:
            throw Exception("QUAD_NOT_SUPPORTED");
        case 10:
            type = "FLOAT" + bounds;
            break;
        case 11:
            throw Exception("DFLOAT_NOT_SUPPORTED");
        case 12:
            type = "DATE" + bounds;
            break;
        case 13:
            type = "TIME" + bounds;
            break;
        case 14:
            type = "CHAR(" + IntToStr(chars) + ")" + bounds + charSetClause;
            break;
        case 27:
            type = "DOUBLE PRECISION" + bounds;
            break;
        case 35:
            type = "TIMESTAMP" + bounds;
            break;
        case 37:
            type = "VARCHAR(" + IntToStr(chars) + ")" + bounds + charSetClause;
            break;
        case 40:
            throw Exception("CSTRING_NOT_SUPPORTED");
        case 261:
            // Subtypes from 2 upwards are written as 0 with a warning in the trace, so the
            // column's text is still made but no longer carries the original subtype.
            if (SubType < 2) {
                type = "BLOB SUB_TYPE " + IntToStr(SubType) + segmentClause + charSetClause;
            } else {
                Trace(tlWarning, "Changed subtype for blob from " + IntToStr(SubType) + " to 0.");
                type = "BLOB SUB_TYPE 0" + segmentClause + charSetClause;
            }
            break;
        default:
            throw Exception("Tipo de campo desconocido (" + TypeNumbers(FieldType, SubType, Length, Precision, Scale) +
                            ")");
    }
    // Default and Check are added as given, so they must bring their own keywords.
    if (!Default.empty()) type += " " + Default;
    if (NotNull) type += " NOT NULL";
    if (!Check.empty()) type += " " + Check;
    if (UpperCase(collation) != "NONE") type += " COLLATE " + collation;
    return type;
}
