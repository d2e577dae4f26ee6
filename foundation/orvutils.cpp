/*
 * Splits texts into words, fields, pairs and tokens, and quotes and joins items so that they can
 * be split again. SkipQuotedOrComment recognises strings and comments for the bracket search and
 * for TokenizeStr, which TokenizeCommand and ExtractCommandArgs call with fixed delimiter
 * specifications. The scanning functions count positions from 1, and a token list carries the
 * start of each token as its data. GetOriginalString relies on that data to cut the unchanged
 * source again, so a token list must be used together with the text it came from. An open string
 * or bracket met while scanning raises an Exception.
 */
#include "foundation/orvutils.h"

#include <cctype>

#include <algorithm>

#include "foundation/codepage.h"
#include "foundation/orvutilsbase.h"
#include "foundation/orvutilsimpl.h"
#include "foundation/trace.h"

using namespace orvutilsimpl;

namespace {

bool IsBlank(char c) { return c == ' ' || c == TAB || c == LF || c == CR; }

// 1-based access; the caller keeps pos within 1..size.
char At(std::string_view s, int pos) { return s[static_cast<size_t>(pos - 1)]; }
int Len(std::string_view s) { return static_cast<int>(s.size()); }

std::string CharText(char c) { return std::string(1, c); }

// The words (CountEmpty false: maximal runs outside Delims) or fields
// (CountEmpty true: every delimiter ends one) of a text.
std::vector<std::string_view> SplitWords(std::string_view text, const TOrvCharSet& delims, bool countEmpty) {
    std::vector<std::string_view> out;
    // Fields keep their place even when empty: "a;;b" gives three and "a;" gives two. The push
    // after the loop adds what follows the last delimiter, so an empty text still counts as one
    // empty field.
    if (countEmpty) {
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (delims.Has(text[i])) {
                out.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(text.substr(start));
        return out;
    }
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && delims.Has(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !delims.Has(text[i])) ++i;
        // Delimiters at the end of the text leave start equal to i, and no empty word may be added
        // for them.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Words and fields
// ---------------------------------------------------------------------------

bool GetToken(std::string& Text, std::string& Token, const TOrvCharSet& Delims) {
    Token.clear();
    if (Text.empty()) return false;
    size_t i = 0;
    while (i < Text.size() && !Delims.Has(Text[i])) ++i;
    Token = Text.substr(0, i);
    // The delimiter is removed with the token. "a;;b" therefore gives "a", "" and "b" in turn,
    // while "a;" gives just "a": the text is empty afterwards and the next call returns false.
    if (i < Text.size())
        Text.erase(0, i + 1);
    else
        Text.clear();
    return true;
}

std::string ExtractWord(std::string_view Text, int N, const TOrvCharSet& Delims, bool CountEmpty) {
    auto words = SplitWords(Text, Delims, CountEmpty);
    // N counts from 1. A number out of range gives the same empty result as an empty field, so a
    // caller that must tell them apart needs WordCount.
    if (N < 1 || N > static_cast<int>(words.size())) return {};
    return std::string(words[static_cast<size_t>(N - 1)]);
}

int WordCount(std::string_view Text, const TOrvCharSet& Delims, bool CountEmpty) {
    return static_cast<int>(SplitWords(Text, Delims, CountEmpty).size());
}

int WordPosition(std::string_view Text, std::string_view Word, const TOrvCharSet& Delims) {
    // The result is the number of the word, counted from 1, and not a character position; 0 means
    // that no word is equal.
    auto words = SplitWords(Text, Delims, false);
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == Word) return static_cast<int>(i) + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Scanning primitives
// ---------------------------------------------------------------------------

int SkipQuotedOrComment(std::string_view Text, int& Pos, int Kinds) {
    // Returns the kind found at Pos (1 single-quoted, 2 double-quoted, 3 block comment, 4 line
    // comment) and moves Pos just behind it. With 0, Pos stays unchanged, which callers use to end
    // their loops. TokenizeStr turns the number into a bit, 1 << kind, to test it against its
    // masks, so the numbers must agree with the sk constants.
    const int L = Len(Text);
    if (Pos < 1 || Pos > L) return 0;
    int p = Pos;
    const char c = At(Text, p);
    if ((Kinds & skSingleQuoted) && c == '\'') {
        // Two quotes in a row inside the string stand for one quote, wherever
        // they stand (also right after another such pair).
        ++p;
        for (;;) {
            if (p > L) throw Exception("String abierto en '" + std::string(Text) + "'");
            if (At(Text, p) == '\'') {
                if (p < L && At(Text, p + 1) == '\'') {
                    p += 2;
                    continue;
                }
                break;
            }
            ++p;
        }
        Pos = p + 1;
        return 1;
    }
    if ((Kinds & skDoubleQuoted) && c == '"') {
        // Doubled quotes have no special meaning here: "a""b" is read as two strings that touch,
        // and a caller needs a second call to pass the other one.
        do {
            ++p;
            if (p > L) throw Exception("Quoted string abierto en '" + std::string(Text) + "'");
        } while (At(Text, p) != '"');
        Pos = p + 1;
        return 2;
    }
    if ((Kinds & skBlockComment) && p < L && c == '/' && At(Text, p + 1) == '*') {
        do {
            ++p;
            SkipQuotedOrComment(Text, p, skStrings);
            if (p > L) throw Exception("Bloque de comentario abierto en '" + std::string(Text) + "'");
        } while (!(At(Text, p) == '/' && At(Text, p - 1) == '*'));
        Pos = p + 1;
        return 3;
    }
    if ((Kinds & skLineComment) && p < L && c == '-' && At(Text, p + 1) == '-') {
        // The line feed belongs to the comment. Without one the comment runs to the end of the
        // text and Pos becomes L + 1.
        do { ++p; } while (p <= L && At(Text, p) != LF);
        if (p <= L) ++p;
        Pos = p;
        return 4;
    }
    return 0;
}

int FindMatchingBracket(std::string_view Text, int Pos, bool SkipBlanks, int Kinds) {
    const int L = Len(Text);
    if (Pos < 1) return 0;
    int p = Pos;
    if (SkipBlanks)
        while (p <= L && IsBlank(At(Text, p))) ++p;
    // From here on the first character counted is an opening bracket, so depth is at least 1 until
    // its partner is met. Text that does not start with a bracket gives 0 and no exception.
    if (p > L || At(Text, p) != '(') return 0;
    int depth = 0;
    int result = 0;
    while (p <= L) {
        // Strings and comments can follow one another directly, so skipping repeats until the
        // position stands still. Brackets inside them are never counted.
        for (;;) {
            int before = p;
            SkipQuotedOrComment(Text, p, Kinds);
            if (p == before) break;
        }
        if (p > L) break;
        const char c = At(Text, p);
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        // In "(a(b)c)" depth goes 1, 2, 1, 0 and the result is 7.
        if (depth == 0) {
            result = p;
            break;
        }
        ++p;
    }
    if (depth > 0) throw Exception("Paréntesis sin cerrar en '" + std::string(Text) + "'");
    Trace(tlTrace, "FindMatchingBracket returns " + IntToStr(result) + " for '" + std::string(Text) + "'");
    return result;
}

// ---------------------------------------------------------------------------
// Quoting
// ---------------------------------------------------------------------------

bool IsQuoted(std::string_view Text, char Quote) {
    // True when the text could be the output of quoting: the same quote at both ends and every
    // quote between them doubled. Two quotes alone are a quoted empty text.
    if (Quote == '\0' || Text.size() < 2) return false;
    if (Text.front() != Quote || Text.back() != Quote) return false;
    const size_t last = Text.size() - 1;
    size_t i = 1;
    while (i < last) {
        if (Text[i] == Quote) {
            // The closing quote must not serve as the second half of a pair, hence the bound last:
            // 'a'' is not quoted, 'a''' is.
            if (i + 1 < last && Text[i + 1] == Quote)
                i += 2;
            else
                return false;
        } else {
            ++i;
        }
    }
    return true;
}

std::string QuoteIfNeeded(std::string_view Text, char Quote, std::string_view Trigger) {
    // A text that is already quoted is returned as it stands, so applying the function twice adds
    // no second layer. Otherwise quotes are added for a contained quote or the trigger: with
    // trigger ";" the text a;b becomes "a;b", and a"b becomes "a""b". An empty text stays empty.
    if (Quote == '\0' || IsQuoted(Text, Quote)) return std::string(Text);
    const bool hasQuote = Text.find(Quote) != std::string_view::npos;
    const bool hasTrigger = !Trigger.empty() && Text.find(Trigger) != std::string_view::npos;
    if (!hasQuote && !hasTrigger) return std::string(Text);
    std::string out(1, Quote);
    for (char c : Text) {
        out += c;
        if (c == Quote) out += c;
    }
    out += Quote;
    return out;
}

std::string Dequote(std::string_view Text, const TOrvCharSet& Quotes) {
    if (Text.size() < 2 || !IsQuoteChar(Quotes, Text.front()) || Text.back() != Text.front()) return std::string(Text);
    const char q = Text.front();
    std::string out;
    size_t i = 1;
    while (i < Text.size()) {
        // A doubled quote stands for one; the first single one ends the result. The last character
        // is a quote as well, so the loop stops there at the latest and does not copy it.
        if (Text[i] == q) {
            if (i + 1 < Text.size() && Text[i + 1] == q) {
                out += q;
                i += 2;
                continue;
            }
            break;
        }
        out += Text[i++];
    }
    return out;
}

std::string StripQuotes(std::string_view Text) {
    // Just the outer pair goes and doubled quotes inside stay doubled: 'a''b' becomes a''b, where
    // Dequote gives a'b.
    if (Text.size() >= 2 && Text.front() == Text.back() && (Text.front() == '\'' || Text.front() == '"'))
        return std::string(Text.substr(1, Text.size() - 2));
    return std::string(Text);
}

int QuotedPartEnd(std::string_view Text, const TOrvCharSet& Quotes) {
    // Returns the 1-based position behind the closing quote, or 0 when the text does not start
    // with a quote or the quote is never closed. For "ab"=1 the closing quote has index 3 and the
    // result is 5, the position of the equals sign.
    if (Quotes.Empty() || Text.empty() || !IsQuoteChar(Quotes, Text.front())) return 0;
    const char q = Text.front();
    size_t i = 1;
    while (i < Text.size()) {
        if (Text[i] == q) {
            if (i + 1 < Text.size() && Text[i + 1] == q) {
                i += 2;
                continue;
            }
            return static_cast<int>(i) + 2;  // 1-based position after the quote
        }
        ++i;
    }
    return 0;
}

namespace {
// 0-based index of the "=" that separates name and value, npos when none.
size_t PairSeparator(std::string_view item, const TOrvCharSet& quotes) {
    // An equals sign inside a quoted name does not separate: "a=b"=c splits before c. Behind a
    // closed quote the sign must follow at once, or the item has no separator. An unclosed quote
    // gives 0 and falls back to the plain search.
    int e = QuotedPartEnd(item, quotes);
    if (e > 0) {
        size_t i = static_cast<size_t>(e - 1);
        return (i < item.size() && item[i] == '=') ? i : std::string_view::npos;
    }
    return item.find('=');
}
}  // namespace

std::string NameOfPair(std::string_view Item, const TOrvCharSet& Quotes) {
    size_t sep = PairSeparator(Item, Quotes);
    // An item without a separator is all name, and ValueOfPair gives an empty text for it. The
    // value alone thus cannot tell "a" from "a=".
    return Dequote(sep == std::string_view::npos ? Item : Item.substr(0, sep), Quotes);
}

std::string ValueOfPair(std::string_view Item, const TOrvCharSet& Quotes) {
    size_t sep = PairSeparator(Item, Quotes);
    if (sep == std::string_view::npos) return {};
    return Dequote(Item.substr(sep + 1), Quotes);
}

// ---------------------------------------------------------------------------
// Joining and cutting
// ---------------------------------------------------------------------------

std::string JoinTexts(std::string_view A, std::string_view B, std::string_view Sep, char Quote) {
    std::string a(A), b(B);
    // Both texts are taken as single items. A list passed as A would be quoted as one item: a;b
    // and c give "a;b";c, whereas JoinWithSeparator leaves its list untouched and gives a;b;c.
    if (Quote != '\0') {
        a = QuoteIfNeeded(a, Quote, Sep);
        b = QuoteIfNeeded(b, Quote, Sep);
    }
    if (b.empty()) return a;
    if (a.empty()) return b;
    return a + std::string(Sep) + b;
}

std::string JoinWithSeparator(std::string_view List, std::string_view Item, std::string_view Sep, char Quote) {
    std::string item = Quote != '\0' ? QuoteIfNeeded(Item, Quote, Sep) : std::string(Item);
    // An empty item adds no separator, so it leaves no trace in the list and cannot be recovered
    // by splitting.
    if (item.empty()) return std::string(List);
    if (List.empty()) return item;
    return std::string(List) + std::string(Sep) + item;
}

std::string AppendItem(std::string_view List, std::string_view Item, std::string_view Sep, char Quote) {
    return JoinWithSeparator(List, Item, Sep, Quote);
}

std::string TruncateWithSuffix(std::string_view Text, int MaxLen, std::string_view Suffix) {
    if (MaxLen < 0) MaxLen = 0;
    const size_t max = static_cast<size_t>(MaxLen);
    // A UTF-8 text never has more characters than bytes, so the byte test settles short texts
    // without counting.
    if (Text.size() <= max || Utf8Length(Text) <= max) return std::string(Text);
    const size_t suffix = Utf8Length(Suffix);
    // The limit includes the suffix: with 20 and "..." there is room for 17 characters of text. A
    // suffix that fills the limit by itself is cut to it and replaces the text.
    if (suffix >= max) return std::string(Utf8TruncateChars(Suffix, max));
    return std::string(Utf8TruncateChars(Text, max - suffix)) + std::string(Suffix);
}

std::string CharSetToText(const TOrvCharSet& Chars) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Two hexadecimal digits per character in ascending order, so control characters show up in
    // traces and messages: a set of semicolon and blank gives 203B.
    for (int c = 0; c < 256; ++c) {
        if (Chars.Has(static_cast<char>(c))) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string StringArrayToText(const std::vector<std::string>& Items) {
    std::string joined;
    // Items that contain the semicolon are quoted to keep their borders visible: a and b;c give
    // [a;"b;c"].
    for (const auto& item : Items) joined = JoinWithSeparator(joined, item, ";", '"');
    return "[" + joined + "]";
}

bool GetTokenS2(std::string& Text, std::string& Token, const std::vector<std::string>& Delims,
                const TOrvCharSet& Quotes) {
    Token.clear();
    if (Text.empty()) return false;
    static const std::vector<std::string> kDefault{";"};
    const std::vector<std::string>& delims = Delims.empty() ? kDefault : Delims;
    // Describes the call for the exceptions. Text is cut only after the checks have passed, so the
    // message shows the input still unshortened by this call.
    auto describe = [&]() {
        return "GetTokenS2(" + TruncateWithSuffix(Text, 20, "...") + "," + StringArrayToText(Delims) + "," +
               CharSetToText(Quotes) + "): ";
    };
    // Length of the delimiter that matches at i, 0 when none does.
    auto matchAt = [&](size_t i) -> size_t {
        // The first match in list order wins, not the longest. With "-" before "--" the text a--b
        // is cut after one dash and -b remains, so longer delimiters belong first. An empty
        // delimiter would match everywhere without advancing, hence the exception.
        for (const auto& d : delims) {
            if (d.empty()) throw Exception(describe() + "delimitador vacío");
            if (Text.compare(i, d.size(), d) == 0) return d.size();
        }
        return 0;
    };
    std::string token;
    size_t i = 0;
    if (IsQuoteChar(Quotes, Text[0])) {
        const char q = Text[0];
        i = 1;
        bool closed = false;
        while (i < Text.size()) {
            if (Text[i] == q) {
                if (i + 1 < Text.size() && Text[i + 1] == q) {
                    token += q;
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            token += Text[i++];
        }
        size_t dl = 0;
        // A quoted token must be closed and be followed by a delimiter or the end of the text.
        // From "a;b";c the token is a;b and c remains. At the end dl stays 0 and the erase empties
        // Text.
        if (closed && i < Text.size()) dl = matchAt(i);
        if (!closed || (i < Text.size() && dl == 0)) throw Exception(describe() + "token sin terminar(" + token + ")");
        Token = std::move(token);
        Text.erase(0, i + dl);
        return true;
    }
    while (i < Text.size()) {
        size_t dl = matchAt(i);
        if (dl > 0) {
            Token = Text.substr(0, i);
            Text.erase(0, i + dl);
            return true;
        }
        ++i;
    }
    // Without a delimiter the whole rest is the token. The clear is needed because a moved-from
    // string has no defined content, and callers loop until Text is empty.
    Token = std::move(Text);
    Text.clear();
    return true;
}

// ---------------------------------------------------------------------------
// StringToList
// ---------------------------------------------------------------------------

namespace {
// Pairs BeginUpdate with EndUpdate on every way out, including the exceptions that StringToList
// raises while reading.
struct UpdateBracket {
    TStringList& list;
    explicit UpdateBracket(TStringList& l) : list(l) { list.BeginUpdate(); }
    ~UpdateBracket() { list.EndUpdate(); }
};
}  // namespace

void StringToList(std::string_view Text, TStringList* List, bool ClearFirst, bool AddAll, const TOrvCharSet& Delims,
                  const TOrvCharSet& Quotes, char NameValueSep, bool TrimBlanks) {
    // An empty text leaves the list as it is, even when ClearFirst is set.
    if (List == nullptr || Text.empty()) return;
    // Works on a copy, because Text may view a string held by List, which Clear would release.
    const std::string text(Text);
    const std::string sepText = CharText(NameValueSep);
    const TOrvCharSet maskDelims = Delims | TOrvCharSet{CR, LF};
    if (TraceWanted(tlAll))
        Trace(tlAll, "StringToList(delims: " + CharSetToText(Delims) + ", nombreValorDelim: " + sepText + ", >" +
                         MaskSecretValues(text, maskDelims, Quotes, NameValueSep) + "<");
    if (Quotes.Has('\0') || Delims.Has('\0'))
        throw Exception("StringToList: no se puede usar #0 como delimitador o marcador de strings");
    // A character used as delimiter or quote is not a blank. Otherwise, with TAB as delimiter,
    // skipping blanks would swallow delimiters.
    const TOrvCharSet blanks = TOrvCharSet{TAB, LF, CR, ' '} - Delims - Quotes;
    Trace(tlAll, "Whitespaces: " + CharSetToText(blanks));

    UpdateBracket bracket(*List);
    if (ClearFirst) List->Clear();
    // Entries already stored would be split differently under another separator, so it may change
    // only while the list is empty. Clearing comes first for that reason.
    if (List->NameValueSeparator() != NameValueSep) {
        if (List->Count() > 0)
            throw Exception("StringToList: no se puede cambiar el delimitador nombre/valor a " + sepText +
                            " porque ya está en " + CharText(List->NameValueSeparator()));
        List->SetNameValueSeparator(NameValueSep);
    }

    const int L = Len(text);
    std::string name, value;
    bool inValue = false;
    int pos = 1;
    auto skipBlanks = [&]() {
        if (!TrimBlanks) return;
        while (pos <= L && blanks.Has(At(text, pos))) ++pos;
    };
    auto trimTrailing = [&](std::string& s, size_t from) {
        while (s.size() > from && blanks.Has(s.back())) s.pop_back();
    };
    auto storeItem = [&]() {
        // The separator is dropped when the value is empty. Empty items are not stored, so "a;;b"
        // gives two entries. With AddAll duplicates stay; without it a pair goes through SetValue
        // and a plain item is added only if IndexOf does not find it.
        std::string item = (inValue && !value.empty()) ? name + sepText + value : name;
        if (item.empty()) return;
        if (AddAll) {
            Trace(tlAll, "Add(" + MaskSecretValues(item, maskDelims, Quotes, NameValueSep) + ")");
            List->Add(item);
        } else if (inValue) {
            Trace(tlAll, "Values[" + name + "] := " +
                             (IsSecretName(name) && !value.empty()
                                  ? std::string(SecretMask)
                                  : MaskSecretValues(value, maskDelims, Quotes, NameValueSep)));
            List->SetValue(name, value);
        } else if (List->IndexOf(item) < 0) {
            Trace(tlAll, "Add(" + MaskSecretValues(item, maskDelims, Quotes, NameValueSep) + ")");
            List->Add(item);
        }
    };
    // When LF delimits, the CR of a CR LF pair belongs to the line end and must not reach the
    // item. If CR is a delimiter too, it has ended the item before this matters.
    const bool crBeforeLf = Delims.Has(LF);

    skipBlanks();
    while (pos <= L) {
        std::string& target = inValue ? value : name;
        const char c = At(text, pos);
        // A quote counts only where a name or value starts; in ab"c" the quotes are ordinary
        // characters.
        if (Quotes.Has(c)) {
            const char q = c;
            ++pos;
            for (;;) {
                if (pos > L)
                    throw Exception("StringToList: Cadena citada sin " + CharText(q) + " de cierre (" + text + ").");
                const char ch = At(text, pos);
                if (ch == q) {
                    if (pos < L && At(text, pos + 1) == q) {
                        target += q;
                        pos += 2;
                        continue;
                    }
                    break;
                }
                target += ch;
                ++pos;
            }
            ++pos;  // the closing quote
            skipBlanks();
            if (crBeforeLf && !Delims.Has(CR) && pos < L && At(text, pos) == CR && At(text, pos + 1) == LF) ++pos;
            if (pos <= L && !Delims.Has(At(text, pos)) && At(text, pos) != NameValueSep)
                throw Exception("StringToList: Cadena citada sin separador detrás (" + text + ").");
        } else {
            const size_t pieceStart = target.size();
            while (pos <= L) {
                const char ch = At(text, pos);
                // Within a value the separator is an ordinary character, so a=b=c has the value
                // b=c. Behind a quoted value it raises an exception instead, as in a="b"=c.
                if (Delims.Has(ch) || (!inValue && ch == NameValueSep)) break;
                if (ch == CR && crBeforeLf && pos < L && At(text, pos + 1) == LF) {
                    ++pos;  // the CR of a CR LF pair is dropped
                    continue;
                }
                target += ch;
                ++pos;
            }
            if (TrimBlanks) trimTrailing(target, pieceStart);
        }
        if (pos <= L) {
            const char ch = At(text, pos);
            if (ch == NameValueSep) {
                if (inValue)
                    throw Exception("StringToList: Cadena errónea nombre" + sepText + "valor¿" + sepText + "valor? (" +
                                    text + ").");
                inValue = true;
                ++pos;
                skipBlanks();
            } else if (Delims.Has(ch)) {
                storeItem();
                name.clear();
                value.clear();
                inValue = false;
                ++pos;
                skipBlanks();
            }
        }
    }
    // The last item has no delimiter behind it. After a final delimiter name is empty and nothing
    // is stored.
    storeItem();
}

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------

namespace {

// One delimiter of the specification. Chars may merge into a single occurrence and Name is the
// text of its token. Kind 1 makes it a token of its own, kind 2 ends the scan, and other kinds
// just separate. Plain means that a second Name starts a new occurrence.
struct TDelimEntry {
    TOrvCharSet Chars;
    char Name = '\0';
    int Kind = 0;
    bool Plain = true;
};

// Reads items of the form "kind, mark, characters", each in double quotes and joined by
// semicolons. The mark ")" lets blanks around the delimiter merge into it; ":" does not. With "="
// as second character the first names a group of the rest; otherwise each character becomes its
// own entry.
std::vector<TDelimEntry> BuildDelimTable(std::string_view spec) {
    static const TOrvCharSet kBlanks{' ', TAB, LF, CR};
    std::vector<TDelimEntry> table;
    std::string rest(spec);
    while (!rest.empty()) {
        size_t b = rest.find("\";\"");
        // 1-based p: the boundary's first character, or the length of rest.
        size_t p = b == std::string::npos ? rest.size() : b + 1;
        std::string item = p >= 2 ? rest.substr(1, p - 2) : std::string();
        if (item.size() < 2 || (item[1] != ':' && item[1] != ')'))
            throw Exception("TokenizeStr: syntax error for parameter '', missing ':' or ')' at position 2 (" + rest +
                            ")");
        if (item[0] < '0' || item[0] > '9')
            throw Exception("TokenizeStr: wrong delimiter type for delimiter '" + item + "'");
        const int kind = item[0] - '0';
        const bool absorbBlanks = item[1] == ')';
        const std::string chars = item.substr(2);
        if (chars.size() >= 2 && chars.find('=') == 1) {
            TDelimEntry e;
            e.Kind = kind;
            e.Name = chars[0];
            e.Chars = TOrvCharSet::FromString(chars.substr(2));
            // Listing the name among its own characters allows it to repeat: a blank named with
            // blank, TAB, LF and CR makes any run of these one delimiter.
            e.Plain = !e.Chars.Has(e.Name);
            e.Chars.Include(e.Name);
            if (absorbBlanks) e.Chars = e.Chars | kBlanks;
            table.push_back(e);
        } else {
            for (char c : chars) {
                TDelimEntry e;
                e.Kind = kind;
                e.Name = c;
                e.Chars.Include(c);
                if (absorbBlanks) e.Chars = e.Chars | kBlanks;
                e.Plain = true;
                table.push_back(e);
            }
        }
        // The 5 covers the opening quote, the kind, the mark, the closing quote and the semicolon.
        const size_t next = chars.size() + 5;  // 0-based start of the next item
        rest = next < rest.size() ? rest.substr(next) : std::string();
    }
    return table;
}

// The entry naming an accumulated set S, optionally extended by the next
// character; nullptr when none does.
const TDelimEntry* Lookup(const std::vector<TDelimEntry>& table, const TOrvCharSet& s, const char* next) {
    TOrvCharSet t = s;
    bool repeated = false;
    if (next) {
        if (s.Has(*next))
            repeated = true;
        else
            t.Include(*next);
    }
    for (const auto& e : table) {
        if (e.Chars.Contains(t)) {
            // A repeated plain name is refused, so "((" stays two brackets, while blanks around
            // one bracket still merge.
            if (repeated && e.Plain && e.Name == *next) return nullptr;
            return &e;
        }
    }
    return nullptr;
}

// Bytes outside a to z stay unchanged whatever the locale, which keeps UTF-8 sequences intact.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void TokenizeStr(std::string_view Text, std::string_view Spec, bool UpperCase, bool TrimTokens, int MaxTokens,
                 TStringList& Tokens, int KeepKinds, int SkipKinds, std::string_view StopToken, bool AddEmpty,
                 std::string& Rest) {
    Rest = std::string(Text);
    Tokens.Clear();
    const std::vector<TDelimEntry> table = BuildDelimTable(Spec);
    std::string pending;
    int start = -1;
    bool go = true;
    // Stores the pending token with its start and decides whether the scan goes on. Delimiter
    // tokens pass through here too, so they count towards MaxTokens and can be the StopToken.
    auto flush = [&]() {
        if (TrimTokens) pending = Trim(pending);
        if (AddEmpty || !pending.empty()) Tokens.AddData(pending, start);
        go = !((MaxTokens != -1 && Tokens.Count() >= MaxTokens) || (!StopToken.empty() && StopToken == pending));
        pending.clear();
        start = -1;
    };
    const int L = Len(Text);
    const int mask = KeepKinds | SkipKinds;
    int pos = 1;
    while (go && pos <= L) {
        int e = pos;
        int k = SkipQuotedOrComment(Text, e, mask);
        // Kept strings and comments join the current token verbatim, without upper-casing or a
        // search for delimiters; skipped ones vanish. The loop handles several in a row.
        while (e > pos && pos <= L) {
            if (KeepKinds & (1 << k)) {
                if (start == -1) start = pos;
                pending.append(Text.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(e - pos)));
            }
            pos = e;
            k = SkipQuotedOrComment(Text, e, mask);
        }
        if (pos > L) {
            // Rest still holds the text from before the skipped part and has to be emptied here.
            Rest.clear();
            break;
        }
        const char c = At(Text, pos);
        TOrvCharSet acc{c};
        if (Lookup(table, acc, nullptr) == nullptr) {
            if (start == -1) start = pos;
            pending += UpperCase ? AsciiUpper(c) : c;
        } else {
            const int d = pos;
            if (start == -1) start = pos;
            flush();
            if (go) {
                // Takes in further characters while one table entry covers them all. For " ( " the
                // blank first matches the blank group, then blank and bracket together match just
                // the bracket entry, and one "(" token results.
                while (pos < L) {
                    const char next = At(Text, pos + 1);
                    if (Lookup(table, acc, &next) == nullptr) break;
                    ++pos;
                    acc.Include(next);
                }
                const TDelimEntry* entry = Lookup(table, acc, nullptr);
                if (entry != nullptr && entry->Kind == 2) {
                    go = false;
                } else {
                    if (entry != nullptr && entry->Kind == 1) {
                        pending = std::string(1, entry->Name);
                        start = d;
                        flush();
                    }
                    start = pos + 1;
                }
            }
        }
        ++pos;
        Rest = pos <= L ? std::string(Text.substr(static_cast<size_t>(pos - 1))) : std::string();
    }
    // A delimiter sets start behind itself, so a text that ends in one gives a last empty token
    // when AddEmpty is set. An empty text never sets start and gives none.
    if (start != -1) flush();
}

std::string GetOriginalString(const TStringList& Tokens, std::string_view Text, int FromIdx, int ToIdx,
                              bool TrimResult) {
    // Covers the tokens from FromIdx up to but not including ToIdx; ToIdx equal to the count means
    // up to the end of the text. Equal indexes return before the range check.
    if (FromIdx == ToIdx) return {};
    const int count = Tokens.Count();
    if (FromIdx < 0 || FromIdx >= count || ToIdx < 0 || ToIdx > count)
        throw Exception("GetOriginalString list index out of bounds (fromIdx:" + IntToStr(FromIdx) +
                        "/toIdx:" + IntToStr(ToIdx) + ") for '" + std::string(Text) + "'");
    const int64_t L = static_cast<int64_t>(Text.size());
    int64_t s = static_cast<int64_t>(Tokens.Data(FromIdx));
    int64_t e = ToIdx == count ? L + 1 : static_cast<int64_t>(Tokens.Data(ToIdx));
    // A list that was not made from this text cannot reach outside it.
    s = std::clamp<int64_t>(s, 1, L + 1);
    e = std::clamp<int64_t>(e, 1, L + 1);
    std::string result =
        e > s ? std::string(Text.substr(static_cast<size_t>(s - 1), static_cast<size_t>(e - s))) : std::string();
    return TrimResult ? Trim(result) : result;
}

int TokenizeCommand(std::string_view Text, TStringList& Tokens, std::vector<int>& Positions, bool UpperCase,
                    std::string_view StopToken) {
    // Blanks of any kind merge and separate; brackets, semicolon, comma, dot and equals sign
    // become tokens. "f(a, b)" gives f, (, a, ",", b, ) and a final empty token at 1, 2, 3, 4, 6,
    // 7 and 8.
    static const std::string kSpec = std::string("\"0: = \t\n\r\";\"1)();,.=\"");
    std::string rest;
    TokenizeStr(Text, kSpec, UpperCase, true, -1, Tokens, skStrings, skBlockComment, StopToken, true, rest);
    const int count = Tokens.Count();
    // A text without tokens leaves Positions as it was, so callers go by the returned count.
    if (count > 0) {
        Positions.assign(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i) Positions[static_cast<size_t>(i)] = static_cast<int>(Tokens.Data(i));
    }
    return count;
}

int FindMatchingBracketToken(const TStringList& Tokens, int Index) {
    int depth = 0;
    // Starts behind Index with depth 0, so Index may be the opening bracket itself or a token
    // inside the pair. The first ")" not used up by an inner "(" is the partner.
    for (int i = (Index < -1 ? 0 : Index + 1); i < Tokens.Count(); ++i) {
        const std::string& t = Tokens[i];
        if (t == "(") {
            ++depth;
        } else if (t == ")") {
            if (depth == 0) return i;
            --depth;
        }
    }
    return -1;
}

int FindTokenIndex(const TStringList& Tokens, std::string_view Token, int Start) {
    for (int i = Start < 0 ? 0 : Start; i < Tokens.Count(); ++i)
        if (Tokens[i] == Token) return i;
    return -1;
}

bool ExtractCommandArgs(std::string_view Command, std::string_view Text, TStringList& Args, int& CmdPos, int& EndPos) {
    Args.Clear();
    const int L = Len(Text);
    int open = 0;
    if (!Command.empty()) {
        CmdPos = static_cast<int>(Pos(Command, Text));
        if (CmdPos == 0) return false;
        // The bracket must come before the next blank: "f (a)" is found as a command without
        // arguments and still returns true, with EndPos right behind the name.
        for (int i = CmdPos + Len(Command); i <= L; ++i) {
            const char c = At(Text, i);
            if (IsBlank(c)) break;
            if (c == '(') {
                open = i;
                break;
            }
        }
    } else {
        // Without a command, a positive CmdPos passed in must point at the bracket; otherwise the
        // first one in the text is taken.
        if (CmdPos <= 0) CmdPos = static_cast<int>(Pos("(", Text));
        if (CmdPos < 1 || CmdPos > L || At(Text, CmdPos) != '(') return false;
        open = CmdPos;
    }
    EndPos = CmdPos + Len(Command);
    if (open > 0) {
        const int close = FindMatchingBracket(Text, open, true, skStrings);
        EndPos = close + 1;
        std::string rest;
        // The 1-based position of the bracket is also the 0-based index of the character behind
        // it. For "f(a, b)" open is 2 and close 7, so four characters, "a, b", are split and
        // EndPos is 8. For "f()" nothing is left and Args stays empty.
        std::string_view inner = Text.substr(static_cast<size_t>(open), static_cast<size_t>(close - open - 1));
        TokenizeStr(inner, "\"0:,\"", false, true, -1, Args, skStrings, 0, "", true, rest);
    }
    return true;
}

bool ExtractCommandArgsFromTokens(std::string_view Command, const TStringList& Tokens, std::string_view Text,
                                  TStringList& Args, int& CmdIdx, int& EndIdx) {
    Args.Clear();
    int open;
    if (!Command.empty()) {
        CmdIdx = FindTokenIndex(Tokens, Command, 0);
        open = CmdIdx + 1;
        if (CmdIdx < 0) return false;
    } else {
        // Here -1 asks for the first bracket; another CmdIdx has to be the index of one.
        if (CmdIdx == -1) CmdIdx = FindTokenIndex(Tokens, "(", 0);
        open = CmdIdx;
        if (open < 0 || open >= Tokens.Count() || Tokens[open] != "(") return false;
    }
    EndIdx = CmdIdx + 1;
    // The bracket must be the very next token. With TokenizeCommand a blank before it has merged
    // into it, so "f (a)" has arguments here, unlike in ExtractCommandArgs.
    if (open >= 0 && open < Tokens.Count() && Tokens[open] == "(") {
        const int close = FindMatchingBracketToken(Tokens, open);
        if (close < 0)
            throw Exception("No closing bracket for command " + std::string(Command) + " in '" + std::string(Text) +
                            "'");
        EndIdx = close + 1;
        int argStart = open + 1;
        for (int i = open + 1; i <= close; ++i) {
            if (i == close || Tokens[i] == ",") {
                // Arguments are cut from Text, so they keep their case and strings even when the
                // tokens were upper-cased. In "f(a, b)" the brackets are tokens 1 and 5; tokens 2
                // to 3 give a, 4 to 5 give b, and EndIdx is 6. "f()" gives one empty argument.
                Args.Add(GetOriginalString(Tokens, Text, argStart, i, true));
                argStart = i + 1;
            }
        }
    }
    return true;
}
