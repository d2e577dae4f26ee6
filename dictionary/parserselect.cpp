/*
 * Turns the text of an SQL SELECT into a tree of nodes and works out from it which columns, tables
 * and procedure inputs the statement uses. TSelectLexer reads the stream line by line and feeds
 * tokens to the generated driver that TSelectParser::Parse starts; names travel beside the token
 * code in the parser's TokenValue. The static Create methods build the nodes on the parser's
 * master list, so Reinit invalidates the whole tree. Column, table and parameter lists are
 * computed on first request, which may read the Firebird catalogue through the query in
 * TSelectParserUserData; that object must still exist then.
 */
#include "dictionary/parserselect.h"

#include <algorithm>
#include <cstring>

#include "fbclient/ibquery.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

// The place of a word matters: the parser's constructor files each word under the index that
// Keywords.Add returns, and the lexer returns SelTokFirstKeyword plus that index. Inserting,
// removing or moving a word therefore changes token codes that the grammar has to agree with.
// Alphabetical order plays no part, since lookup goes through a map; UPDATE, for one, stands after
// USING.
const std::array<const char*, SelectKeywordCount> SelectKeywordTable = {
    "ABS",
    "ACOS",
    "ALL",
    "ALTER",
    "AND",
    "AS",
    "ASC",
    "ASCII_CHAR",
    "ASCII_VAL",
    "ASIN",
    "ATAN",
    "ATAN2",
    "AVG",
    "BETWEEN",
    "BIGINT",
    "BIN_AND",
    "BIN_OR",
    "BIN_SHL",
    "BIN_SHR",
    "BIN_XOR",
    "BIT_LENGTH",
    "BLOB",
    "BOTH",
    "BY",
    "CASE",
    "CAST",
    "CEIL",
    "CHAR",
    "CHAR_LENGTH",
    "CHARACTER",
    "CHARACTER_LENGTH",
    "COALESCE",
    "COLLATE",
    "COLUMN",
    "CONCATENATE",
    "CONTAINING",
    "COS",
    "COSH",
    "COT",
    "COUNT",
    "CROSS",
    "CURRENT_CONNECTION",
    "CURRENT_DATE",
    "CURRENT_ROLE",
    "CURRENT_TIME",
    "CURRENT_TIMESTAMP",
    "CURRENT_TRANSACTION",
    "CURRENT_USER",
    "DATE",
    "DATEADD",
    "DATEDIFF",
    "DAY",
    "DB_KEY",
    "DEC",
    "DECIMAL",
    "DECODE",
    "DELETING",
    "DESC",
    "DISTINCT",
    "DOUBLE",
    "ELSE",
    "END",
    "ESCAPE",
    "EXISTS",
    "EXP",
    "EXTRACT",
    "FIRST",
    "FLOAT",
    "FLOOR",
    "FOR",
    "FROM",
    "FULL",
    "GDSCODE",
    "GEN_ID",
    "GEN_UUID",
    "GROUP",
    "HASH",
    "HAVING",
    "HOUR",
    "IIF",
    "IN",
    "INDEX",
    "INNER",
    "INSERTING",
    "INT",
    "INTEGER",
    "IS",
    "JOIN",
    "LAST",
    "LEADING",
    "LEFT",
    "LIKE",
    "LIST",
    "LN",
    "LOCK",
    "LOG",
    "LOG10",
    "LONG",
    "LOWER",
    "LPAD",
    "MAX",
    "MAXVALUE",
    "MERGE",
    "MILLISECOND",
    "MIN",
    "MINUTE",
    "MINVALUE",
    "MOD",
    "MONTH",
    "NATIONAL",
    "NATURAL",
    "NCHAR",
    "NEXT",
    "NOT",
    "NULL",
    "NULLIF",
    "NULLS",
    "NUMERIC",
    "OCTET_LENGTH",
    "OF",
    "ON",
    "OR",
    "ORDER",
    "OUTER",
    "OVERLAY",
    "PI",
    "PLACING",
    "PLAN",
    "POSITION",
    "POWER",
    "PRECISION",
    "RAND",
    "REAL",
    "RECURSIVE",
    "REPLACE",
    "REVERSE",
    "RIGHT",
    "ROUND",
    "ROW_COUNT",
    "ROWS",
    "RPAD",
    "SECOND",
    "SEGMENT",
    "SELECT",
    "SET",
    "SIGN",
    "SIN",
    "SINGULAR",
    "SINH",
    "SIZE",
    "SKIP",
    "SMALLINT",
    "SORT",
    "SQLCODE",
    "SQRT",
    "STARTING",
    "SUB_TYPE",
    "SUBSTRING",
    "SUM",
    "TAN",
    "TANH",
    "THEN",
    "TIME",
    "TIMESTAMP",
    "TO",
    "TRAILING",
    "TRIM",
    "TRUNC",
    "TYPE",
    "UNION",
    "UPDATING",
    "UPPER",
    "USER",
    "USING",
    "UPDATE",
    "VALUE",
    "VARCHAR",
    "VARYING",
    "WEEK",
    "WEEKDAY",
    "WHEN",
    "WHERE",
    "WITH",
    "YEAR",
    "YEARDAY",
};

// Atomic, so that it can be switched while another thread is parsing. SelectParserDebugTrace does
// not look at it; tracing that should depend on the flag has to test it before the call.
std::atomic<bool> ParserSelectDebug{false};

// The label is joined to a std::string and so must not be null.
void SelectParserDebugTrace(const char* label) { Trace(tlTrace, std::string("ParserSelect: ") + label); }

// The generated driver (parserselect.y).
int SelectParserRun(TSelectParser* parser);

namespace {

// Limited to ASCII on purpose of the rules below: a byte above 127 is neither letter nor digit, so
// outside quotes, literals and comments it becomes a one-character token.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The dollar sign has to count as part of a name, or a system name such as RDB$RELATIONS would
// fall apart into three tokens.
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }

// Works without the locale and changes only a to z, so the bytes of multi-byte characters pass
// through unharmed.
std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The lexical rules that return something other than a single character.
enum Rule {
    RuleNone = 0,
    RuleInteger = 1,
    RuleFloat = 2,
    RuleString = 3,
    RuleIntroducer = 4,
    RuleQuotedIdentifier = 5,
    RuleVariable = 6,
    RuleQuotedVariable = 7,
    RuleName = 8,
    RuleEql = 9,
    RuleGtr = 10,
    RuleLss = 11,
    RuleNeq = 12,
    RuleGeq = 13,
    RuleLeq = 14,
    RuleNotGtr = 15,
    RuleNotLss = 16,
    RuleConcatenate = 17,
    RuleBlank = 18,
    RuleChar = 19,
    RuleCommentOpen = 20,
    RuleCommentClose = 21,
    RuleCommentChar = 22,
};

}  // namespace

// ---------------------------------------------------------------------------
// TSelectLexer
// ---------------------------------------------------------------------------

TSelectLexer::TSelectLexer(TObject* userData) : TLexerParserBase(userData) { Reset(); }

// Clears chunk_ and inputEnd_ as well, which Reset leaves alone. Without that, a second statement
// would begin with unread bytes of the first, or would find inputEnd_ still set and read nothing
// from the new stream.
void TSelectLexer::Init(TSelectParser* parser, TStream* input, TStream* output) {
    parser_ = parser;
    input_ = input;
    output_ = output;
    chunk_.clear();
    chunkPos_ = 0;
    inputEnd_ = false;
    Reset();
}

// Also leaves comment mode: if the input ended inside an open comment, the next statement would
// otherwise be skipped as comment text.
void TSelectLexer::Reset() {
    buffer_.clear();
    text_.clear();
    comment_ = false;
}

// Does not return. Callers such as Scan and UngetChar append right after their limit test and
// depend on the exception to stop them.
void TSelectLexer::Fatal(const std::string& message) { throw Exception("LexLib: " + message); }

// Refills buffer_ from chunk_, and chunk_ from the stream once it is used up, so a line may span
// several chunks. The result is false only when no byte was left, so an empty line still counts as
// read. The old content of buffer_ is overwritten, which is why GetChar calls this only when the
// buffer is empty.
bool TSelectLexer::ReadLine() {
    // One line of the input: bytes up to the next LF, CR bytes dropped; the LF
    // is put back so that every line ends with one.
    std::string line;
    bool readSomething = false;
    bool sawLineFeed = false;
    while (!sawLineFeed) {
        if (chunkPos_ >= chunk_.size()) {
            if (inputEnd_ || input_ == nullptr) break;
            chunk_.resize(65536);
            const int64_t got = input_->Read(chunk_.data(), static_cast<int64_t>(chunk_.size()));
            chunk_.resize(got > 0 ? static_cast<size_t>(got) : 0);
            chunkPos_ = 0;
            if (got <= 0) {
                inputEnd_ = true;
                break;
            }
        }
        const char* begin = chunk_.data() + chunkPos_;
        const char* end = chunk_.data() + chunk_.size();
        const char* lf = static_cast<const char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
        const char* stop = lf != nullptr ? lf : end;
        readSomething = true;
        for (const char* p = begin; p < stop; ++p) {
            if (*p == '\r') continue;
            line.push_back(*p);
        }
        // The comparison is >= to leave room for the LF: a line of at most MaxChars - 1 characters
        // gives a buffer_ of at most MaxChars. It runs once per chunk, so an overlong line is
        // refused before the rest of the stream is gathered in memory.
        if (line.size() >= static_cast<size_t>(MaxChars))
            Fatal("input string exceeds max_chars (" + std::to_string(MaxChars) + ")");
        // Everything before the LF, or the whole chunk if it has none, is now consumed; the LF
        // itself is stepped over below. Bytes behind it wait in chunk_ for the next call.
        chunkPos_ = static_cast<size_t>(stop - chunk_.data());
        if (lf != nullptr) {
            ++chunkPos_;
            sawLineFeed = true;
        }
    }
    if (!readSomething) return false;
    // The line is stored backwards, which lets GetChar take from the back and UngetChar put back
    // there without shifting anything. The line AB is held as LF, B, A, and pop_back then delivers
    // A, B and LF.
    buffer_.assign(1, '\n');
    buffer_.append(line.rbegin(), line.rend());
    return true;
}

// A result of '\0' stands for the end of the input, so a zero byte within the text ends the
// statement too.
char TSelectLexer::GetChar() {
    if (buffer_.empty()) ReadLine();
    if (buffer_.empty()) return '\0';
    const char c = buffer_.back();
    buffer_.pop_back();
    return c;
}

// buffer_ works as a stack: several characters must be given back in the reverse of the order in
// which they were read, as Less does.
void TSelectLexer::UngetChar(char c) {
    if (buffer_.size() >= static_cast<size_t>(MaxChars)) Fatal("input buffer overflow");
    buffer_.push_back(c);
}

// The '\0' of the end of input is appended like any other character. Less can then give it back,
// and the next call of Lex meets the end again.
char TSelectLexer::Scan() {
    if (text_.size() >= static_cast<size_t>(MaxTokenLength)) Fatal("yytext overflow");
    const char c = GetChar();
    text_.push_back(c);
    return c;
}

// Cuts text_ down to its first n characters and returns the surplus, last one first. With text_
// 12Ex and n = 2, x goes back and then E, so the next reads deliver E and x.
void TSelectLexer::Less(size_t n) {
    while (text_.size() > n) {
        UngetChar(text_.back());
        text_.pop_back();
    }
}

// Keywords match in any case, and an unquoted name is kept in upper case, the form in which
// Firebird stores such names, so that later comparisons with catalogue names can be exact. A
// keyword carries no value; a name becomes a TParserVar that lives until the master list is
// cleared.
int TSelectLexer::KeywordOrIdentifier() {
    std::string upper = AsciiUpper(text_);
    const int index = parser_ != nullptr ? parser_->FindKeyword(upper) : -1;
    if (index >= 0) {
        parser_->TokenValue = nullptr;
        return SelTokFirstKeyword + index;
    }
    if (parser_ != nullptr) parser_->TokenValue = TParserVar::Create(&parser_->MasterList, std::move(upper));
    return SelTokIdentifier;
}

// Blanks and comments are consumed inside the loop and do not reach the grammar. A character
// without a rule of its own is returned as its own character code.
int TSelectLexer::Lex() {
    // Each branch follows the automaton of the rules: it reads while a longer
    // match is still possible, remembers the longest match (the first rule on a
    // tie) and gives back what was read beyond it.
    for (;;) {
        text_.clear();
        Rule rule = RuleNone;
        size_t length = 0;
        // Stores the present length of text_, so it has to be called right after the Scan that
        // completed a match. A later call replaces an earlier one, and in this way the longest
        // match wins.
        auto accept = [&](Rule r) {
            rule = r;
            length = text_.size();
        };

        char c = Scan();
        // Has to come before the test of comment_: inside an open comment the end would otherwise
        // be taken as one more comment character, and since GetChar keeps answering '\0', the loop
        // would not stop.
        if (c == '\0') {
            Reset();
            return SelTokEndOfInput;
        }

        if (comment_) {
            accept(RuleCommentChar);
            if (c == '*') {
                if (Scan() == '/') accept(RuleCommentClose);
            }
        } else if (IsDigit(c)) {
            accept(RuleInteger);
            // Dot, Exp and Sign are states in which a number cannot end: they accept nothing until
            // a digit follows. For 12E+X the integer is accepted at length 2; E, + and X are read
            // without an accept and given back, so the token is 12. For 1.5E3 a float is accepted
            // at length 3 and again at length 5.
            enum { Int, Dot, Frac, Exp, Sign, ExpDigits } state = Int;
            for (bool live = true; live;) {
                c = Scan();
                switch (state) {
                    case Int:
                        if (IsDigit(c))
                            accept(RuleInteger);
                        else if (c == '.')
                            state = Dot;
                        else if (c == 'E' || c == 'e')
                            state = Exp;
                        else
                            live = false;
                        break;
                    case Dot:
                        // A point belongs to the number only with a digit behind it. 7.A gives the
                        // integer 7, and the point comes back as a token of its own.
                        if (IsDigit(c)) {
                            state = Frac;
                            accept(RuleFloat);
                        } else {
                            live = false;
                        }
                        break;
                    case Frac:
                        if (IsDigit(c))
                            accept(RuleFloat);
                        else if (c == 'E' || c == 'e')
                            state = Exp;
                        else
                            live = false;
                        break;
                    case Exp:
                        // The exponent makes a float even without a point: 2E3 passes from Int
                        // through Exp to ExpDigits and is accepted as RuleFloat with length 3.
                        if (c == '+' || c == '-') {
                            state = Sign;
                        } else if (IsDigit(c)) {
                            state = ExpDigits;
                            accept(RuleFloat);
                        } else {
                            live = false;
                        }
                        break;
                    case Sign:
                        if (IsDigit(c)) {
                            state = ExpDigits;
                            accept(RuleFloat);
                        } else {
                            live = false;
                        }
                        break;
                    case ExpDigits:
                        if (IsDigit(c))
                            accept(RuleFloat);
                        else
                            live = false;
                        break;
                }
            }
        } else if (c == '\'') {
            // Stands only if no closing quote is found before the end of the input. The quote then
            // becomes a one-character token, and the text behind it is read again as ordinary
            // tokens.
            accept(RuleChar);
            // Inside the literal; after a quote only a second quote goes on.
            bool afterQuote = false;
            for (;;) {
                c = Scan();
                if (afterQuote) {
                    // A doubled quote is part of the literal. In 'it''s' the string is first
                    // accepted at length 4, the next quote resumes it, and the final accept has
                    // length 7. The character that ends the loop lies beyond the accepted length
                    // and is given back.
                    if (c != '\'') break;
                    afterQuote = false;
                } else if (c == '\'') {
                    accept(RuleString);
                    afterQuote = true;
                } else if (c == '\0') {
                    break;
                }
            }
        } else if (c == '_') {
            accept(RuleChar);
            // An introducer such as _UTF8 needs a letter directly after the underscore. With _1
            // the underscore is a single character and 1 follows as a number.
            if (IsLetter(Scan())) {
                accept(RuleIntroducer);
                while (IsNameChar(Scan())) accept(RuleIntroducer);
            }
        } else if (c == '"') {
            accept(RuleChar);
            // Everything up to the next double quote belongs to the name, blanks and line feeds
            // included. If the input ends first, only the opening quote is used up.
            for (;;) {
                c = Scan();
                if (c == '"') {
                    accept(RuleQuotedIdentifier);
                    break;
                }
                if (c == '\0') break;
            }
        } else if (c == ':') {
            accept(RuleChar);
            // The colon starts a variable only before a letter or a double quote. Before anything
            // else, or before a quoted name that is not closed, it remains a single character and
            // what follows is lexed by itself.
            c = Scan();
            if (IsLetter(c)) {
                accept(RuleVariable);
                while (IsNameChar(Scan())) accept(RuleVariable);
            } else if (c == '"') {
                for (;;) {
                    c = Scan();
                    if (c == '"') {
                        accept(RuleQuotedVariable);
                        break;
                    }
                    if (c == '\0') break;
                }
            }
        } else if (IsLetter(c)) {
            accept(RuleName);
            while (IsNameChar(Scan())) accept(RuleName);
        } else if (c == '=') {
            accept(RuleEql);
        } else if (c == '>') {
            accept(RuleGtr);
            // Longer operators cost one extra Scan. If the second character does not fit, the
            // earlier accept stands and Less returns the character: >5 gives > and then the number
            // 5.
            if (Scan() == '=') accept(RuleGeq);
        } else if (c == '<') {
            accept(RuleLss);
            c = Scan();
            if (c == '>')
                accept(RuleNeq);
            else if (c == '=')
                accept(RuleLeq);
        } else if (c == '!') {
            accept(RuleChar);
            c = Scan();
            if (c == '>')
                accept(RuleNotGtr);
            else if (c == '<')
                accept(RuleNotLss);
        } else if (c == '|') {
            accept(RuleChar);
            if (Scan() == '|') accept(RuleConcatenate);
        } else if (c == '/') {
            accept(RuleChar);
            if (Scan() == '*') accept(RuleCommentOpen);
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            accept(RuleBlank);
        } else {
            accept(RuleChar);
        }

        // Each branch above has accepted at least the first character, so length is 1 or more. The
        // loop therefore moves forward on each pass, and text_[0] exists when RuleChar is handled.
        Less(length);

        // Clears the value left by an earlier token; without this the grammar could take an old
        // name for the value of a number or an operator.
        auto nilValue = [this](int token) {
            if (parser_ != nullptr) parser_->TokenValue = nullptr;
            return token;
        };
        // The new TParserVar is registered with the parser's master list, so nobody has to free it
        // singly. With no parser attached only the token code is returned.
        auto varValue = [this](int token, std::string name) {
            if (parser_ != nullptr) parser_->TokenValue = TParserVar::Create(&parser_->MasterList, std::move(name));
            return token;
        };

        switch (rule) {
            case RuleInteger:
                return nilValue(SelTokNumber);
            case RuleFloat:
                return nilValue(SelTokFloatNumber);
            case RuleString:
                return nilValue(SelTokString);
            case RuleIntroducer:
                return nilValue(SelTokIntroducer);
            case RuleQuotedIdentifier:
                // The quotes are cut off and the case is kept: "Ab" has 4 characters, and
                // substr(1, 2) leaves Ab. A quoted name is not looked up among the keywords, so
                // "DATE" in quotes is an identifier.
                return varValue(SelTokIdentifier, text_.substr(1, text_.size() - 2));
            case RuleVariable:
                // The colon is left out and the name is put in upper case, so :id and :ID name the
                // same variable.
                return varValue(SelTokVariable, AsciiUpper(std::string_view(text_).substr(1)));
            case RuleQuotedVariable:
                // Three characters are not part of the name: the colon and the two quotes. :"Ab"
                // has 5 characters, and substr(2, 2) gives Ab with its case kept.
                return varValue(SelTokVariable, text_.substr(2, text_.size() - 3));
            case RuleName:
                return KeywordOrIdentifier();
            case RuleEql:
                return nilValue(SelTokEql);
            case RuleGtr:
                return nilValue(SelTokGtr);
            case RuleLss:
                return nilValue(SelTokLss);
            case RuleNeq:
                return nilValue(SelTokNeq);
            case RuleGeq:
                return nilValue(SelTokGeq);
            case RuleLeq:
                return nilValue(SelTokLeq);
            case RuleNotGtr:
                return nilValue(SelTokNotGtr);
            case RuleNotLss:
                return nilValue(SelTokNotLss);
            case RuleConcatenate:
                return nilValue(SelTokConcatenate);
            case RuleChar:
                // The cast keeps bytes above 127 positive; where char is signed they would
                // otherwise come out as negative token codes.
                return static_cast<unsigned char>(text_[0]);
            case RuleCommentOpen:
                // The break leaves only the switch. The loop goes on, and its next pass starts in
                // comment mode.
                comment_ = true;
                break;
            case RuleCommentClose:
                comment_ = false;
                break;
            case RuleBlank:
            case RuleCommentChar:
            case RuleNone:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// TSelectParser
// ---------------------------------------------------------------------------

TSelectParser::TSelectParser(TObject* userData, std::span<const char* const> keywords, TSelectLexer* lexer,
                             TStream* input, TStream* output)
    : TLexerParserBase(userData), Lexer(lexer) {
    // Keywords and the lookup map are filled together, so the index found for a text is the one
    // Keywords gave it. The map key is in upper case, which is what FindKeyword expects.
    for (const char* keyword : keywords) {
        const int index = Keywords.Add(keyword);
        keywordIndex_.emplace(AsciiUpper(keyword), index);  // the first equal entry wins
    }
    if (Lexer != nullptr) Lexer->Init(this, input, output);
}

TSelectParser::~TSelectParser() = default;

// Makes the parser ready for another statement. Clearing the master list ends the life of the
// former nodes and names, so pointers into the old tree must not be used after this call, and
// TokenValue is reset for the same reason. The keyword argument is not read: the index built by
// the constructor stays in force.
void TSelectParser::Reinit(TObject* userData, std::span<const char* const> /*keywords*/, TSelectLexer* lexer,
                           TStream* input, TStream* output) {
    MasterList.Clear();
    TokenValue = nullptr;
    // The previous root went with the master list; a failed parse must not
    // leave a dangling root behind.
    SelectExpr = nullptr;
    SetUserData(userData);
    Lexer = lexer;
    if (Lexer != nullptr) Lexer->Init(this, input, output);
}

// The text must already be in upper case; a lower-case word is not found. The result is the index
// in Keywords, or -1 for an ordinary name.
int TSelectParser::FindKeyword(std::string_view upperText) const {
    const auto it = keywordIndex_.find(std::string(upperText));
    return it == keywordIndex_.end() ? -1 : it->second;
}

// Returns the driver's result unchanged. Apart from TokenValue nothing is reset here: a further
// statement needs Reinit first, which empties the master list and gives the lexer its new input.
int TSelectParser::Parse() {
    if (Lexer == nullptr) Error("TSelectParser.Parse: no lexer assigned");
    TokenValue = nullptr;
    return SelectParserRun(this);
}

void TSelectParser::Error(const std::string& message) { throw Exception(message); }

// ---------------------------------------------------------------------------
// Parse-tree nodes
// ---------------------------------------------------------------------------

namespace {

// The text of a name argument: empty for nil; raises the node's message for an
// object of another class.
std::string NameText(TObject* arg, const char* wrongTypeMessage) {
    // Null and an empty name give the same result, so a node cannot tell an omitted name from an
    // empty one. The text is returned by value, separate from the TParserVar it came from.
    if (arg == nullptr) return std::string();
    auto* var = dynamic_cast<TParserVar*>(arg);
    if (var == nullptr) throw Exception(wrongTypeMessage);
    return var->Text;
}

template <class T>
T* CheckedArg(TObject* arg, const char* wrongTypeMessage) {
    // Null is let through as "part not given" and each node decides what that means. An object of
    // another class raises at once, so a mismatch between grammar and node shows up where the node
    // is built and not later, while the tree is read.
    if (arg == nullptr) return nullptr;
    auto* typed = dynamic_cast<T*>(arg);
    if (typed == nullptr) throw Exception(wrongTypeMessage);
    return typed;
}

std::string ClassNameOf(const TObject* object) { return object->ClassName(); }

// Covers tables, views and selectable procedures in one query: the first half finds relation
// columns, the second the output parameters of a procedure (type 1). Ordering by the second result
// column puts the names in their declared position, which is the order in which * lists them.
const char* const CatalogueColumnsSQL =
    "select RDB$FIELD_NAME, RDB$FIELD_POSITION from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :tableName "
    "UNION ALL select RDB$PARAMETER_NAME as RDB$FIELD_NAME, RDB$PARAMETER_NUMBER from RDB$PROCEDURE_PARAMETERS "
    "where RDB$PROCEDURE_NAME = :procName and RDB$PARAMETER_TYPE = 1 order by 2 ";

// Type 0 selects the input parameters. The order by number matters, because GetProcParams pairs
// the names with the call's arguments by position. The procedure's name is bound to the parameter
// called tableName.
const char* const ProcInputsSQL =
    "select RDB$PARAMETER_NAME from RDB$PROCEDURE_PARAMETERS where RDB$PROCEDURE_NAME = :tableName and "
    "RDB$PARAMETER_TYPE = 0 order by RDB$PARAMETER_NUMBER ";

}  // namespace

namespace {

// The first column of every row of a catalogue query, trimmed.
std::vector<std::string> ReadCatalogue(TIBQuery* query, const char* sql,
                                       const std::vector<std::pair<const char*, std::string>>& params) {
    if (query == nullptr) throw Exception("TTablePrimary: no query to read the catalogue with");
    std::vector<std::string> names;
    // The query is shared by the nodes of a statement, so any earlier result is closed before the
    // text changes; this also covers a run that an exception stopped halfway. Parameters are set
    // after the text because they come from it.
    query->Close();
    query->SetSQLText(sql);
    for (const auto& [name, value] : params) query->ParamByName(name).SetAsString(value);
    query->Open();
    while (!query->Eof()) {
        // The catalogue keeps names in blank-padded CHAR columns. Untrimmed, they would not
        // compare equal to the names from the statement.
        names.push_back(Trim(query->Fields()[0]->AsString()));
        query->Next();
    }
    query->Close();
    return names;
}

}  // namespace

// Owns the query that TTablePrimary nodes read the catalogue with. The nodes only borrow it, so
// this object must outlive the last request that may lead to a catalogue read.
TSelectParserUserData::TSelectParserUserData() : Query(new TIBQuery(nullptr)) {}

TSelectParserUserData::~TSelectParserUserData() { delete Query; }

// The node belongs to the master list; callers must not delete it. Both arguments may be null, and
// without a QuerySpec the field, table and parameter lists remain empty.
TSelectExpr* TSelectExpr::Create(TParserMasterList* masterList, TObject* aWithList, TObject* aQuerySpec) {
    auto* node = masterList->New<TSelectExpr>();
    node->WithList = CheckedArg<TParserObjectList>(aWithList, "TSelectExpr.Create: aWithList wrong type");
    node->QuerySpec = CheckedArg<TQuerySpec>(aQuerySpec, "TSelectExpr.Create: aQuerySpec wrong type");
    return node;
}

TOrvelFieldDescList& TSelectExpr::EnsureSelectedFields() {
    // The flag goes up before the computation, so a statement that leads back
    // to itself ends with what was found instead of recursing.
    if (!selectedFieldsComputed_) {
        selectedFieldsComputed_ = true;
        ComputeSelectedFields();
    }
    return selectedFields_;
}

// Computed once and then kept, so changes made to the tree after the first request do not show in
// the list.
TOrvelTableDescList& TSelectExpr::EnsureSelectedTables() {
    if (!selectedTablesComputed_) {
        selectedTablesComputed_ = true;
        ComputeSelectedTables();
    }
    return selectedTables_;
}

TOrvelFieldDescList& TSelectExpr::EnsureProcParams() {
    if (!procParamsComputed_) {
        procParamsComputed_ = true;
        ComputeProcParams();
    }
    return procParams_;
}

// An index out of range gives null instead of an exception. The first request does the whole
// computation, though, and may query the database and raise for a tree it cannot resolve.
TOrvelFieldDesc* TSelectExpr::SelectedField(int index) {
    auto& list = EnsureSelectedFields();
    return index >= 0 && index < list.Count() ? list[index] : nullptr;
}

int TSelectExpr::SelectedFieldCount() { return EnsureSelectedFields().Count(); }

TOrvelTableDesc* TSelectExpr::SelectedTable(int index) {
    auto& list = EnsureSelectedTables();
    return index >= 0 && index < list.Count() ? list[index] : nullptr;
}

int TSelectExpr::SelectedTableCount() { return EnsureSelectedTables().Count(); }

TOrvelFieldDesc* TSelectExpr::ProcParam(int index) {
    auto& list = EnsureProcParams();
    return index >= 0 && index < list.Count() ? list[index] : nullptr;
}

int TSelectExpr::ProcParamCount() { return EnsureProcParams().Count(); }

// The WITH list goes along so that a name in FROM can be matched with an item of this statement
// before the catalogue is asked.
void TSelectExpr::ComputeSelectedFields() {
    if (QuerySpec != nullptr) QuerySpec->AddSelectedFields(selectedFields_, WithList);
}

void TSelectExpr::ComputeSelectedTables() {
    if (QuerySpec == nullptr || QuerySpec->FromList == nullptr) return;
    TParserObjectList* from = QuerySpec->FromList;
    for (int i = 0; i < from->Count(); ++i) {
        TObject* item = from->Items(i);
        // Null entries are skipped without leaving a gap, so positions can differ from the FROM
        // list: with A, null, B the table B has index 1 here.
        if (item == nullptr) continue;
        auto* table = dynamic_cast<TTablePrimary*>(item);
        if (table == nullptr)
            throw Exception("TSelectExpr.ComputeSelectedTables: fromList item " + IntToStr(i) + " is of type " +
                            ClassNameOf(item));
        TOrvelTableDesc* desc = selectedTables_.Add();
        // A derived table has no table name of its own and appears with an empty name and its
        // alias.
        desc->SetTableName(table->TableName);
        desc->TableAlias = table->CorrelationName;
    }
}

void TSelectExpr::ComputeProcParams() {
    if (QuerySpec == nullptr || QuerySpec->FromList == nullptr) return;
    TParserObjectList* from = QuerySpec->FromList;
    for (int i = 0; i < from->Count(); ++i) {
        TObject* item = from->Items(i);
        if (item == nullptr) continue;
        auto* table = dynamic_cast<TTablePrimary*>(item);
        if (table == nullptr)
            throw Exception("TSelectExpr.ComputeProcParams: fromList item " + IntToStr(i) + " is of type " +
                            ClassNameOf(item));
        // The parameters of all procedures in FROM go into one list, in the order of the FROM
        // items. The return value is not needed, since an item without arguments simply adds
        // nothing.
        table->GetProcParams(&procParams_);
    }
}

TWithItem* TWithItem::Create(TParserMasterList* masterList, TObject* aAliasName, TObject* aDerivedColumnList,
                             TObject* aSelectExpr) {
    auto* node = masterList->New<TWithItem>();
    // This name is what GetFullSelectFields compares with the table names in FROM, so it must be
    // in the same form, upper case unless quoted.
    node->AliasName = NameText(aAliasName, "TWithItem.Create: aAliasName is of wrong type");
    node->DerivedColumnList =
        CheckedArg<TParserObjectList>(aDerivedColumnList, "TWithItem.Create: aDerivedColumnList is of wrong type");
    node->SelectExpr = CheckedArg<TSelectExpr>(aSelectExpr, "TWithItem.Create: aSelectExpr is of wrong type");
    return node;
}

TQuerySpec* TQuerySpec::Create(TParserMasterList* masterList, TObject* aSelectList, TObject* aFromList) {
    auto* node = masterList->New<TQuerySpec>();
    // A null select list has a meaning of its own: AddSelectedFields takes it as a plain * and
    // expands each FROM item.
    node->SelectList = CheckedArg<TParserObjectList>(aSelectList, "TQuerySpec.Create: aSelectList is of wrong type");
    node->FromList = CheckedArg<TParserObjectList>(aFromList, "TQuerySpec.Create: aFromList is of wrong type");
    return node;
}

// Adds one description for each named column or expression and several for a.* or *. The entries
// are appended, so what fields already holds is kept. Problems are reported by exceptions; the
// result is true whenever the method returns.
bool TQuerySpec::AddSelectedFields(TOrvelFieldDescList& fields, TParserObjectList* withList) {
    if (SelectList != nullptr) {
        for (int i = 0; i < SelectList->Count(); ++i) {
            TObject* entry = SelectList->Items(i);
            if (entry == nullptr)
                throw Exception("TQuerySpec.AddSelectedFields: item " + IntToStr(i) + " of selectList is not assigned");
            auto* item = dynamic_cast<TSelectItem*>(entry);
            if (item == nullptr)
                throw Exception("TQuerySpec.AddSelectedFields: selectList item is of type " + ClassNameOf(entry));
            TColumnName* value = item->Value;
            if (value == nullptr) {
                // An expression has no column behind it, but still takes a place in the result.
                // For A, A+1, B the descriptions are A, an empty one and B, so B keeps index 2.
                fields.Add();
            } else if (!value->ColumnName.empty()) {
                // The description is added only once it is complete: if the lookup of the table
                // raises, no half-filled entry remains in the list.
                auto desc = std::make_unique<TOrvelFieldDesc>();
                GetTableForField(value->ColumnName, value->AliasTableName, withList, desc->TableName, desc->TableAlias);
                desc->ColumnName = value->ColumnName;
                desc->ColumnAlias = item->AliasName;
                fields.Add(std::move(desc));
            } else {
                // An empty column name marks the form a.*, which is meaningless without the
                // qualifier that says whose columns to expand.
                if (value->AliasTableName.empty())
                    throw Exception(
                        "TQuerySpec.AddSelectedFields: selectItem of type a.* but without aliasTableName given");
                TTablePrimary* match = nullptr;
                if (FromList != nullptr) {
                    for (int j = 0; j < FromList->Count() && match == nullptr; ++j) {
                        TObject* fromEntry = FromList->Items(j);
                        if (fromEntry == nullptr) continue;
                        auto* table = dynamic_cast<TTablePrimary*>(fromEntry);
                        if (table == nullptr)
                            throw Exception("TQuerySpec.AddSelectedFields: fromList item is of type " +
                                            ClassNameOf(fromEntry));
                        // The qualifier may be the table's own name or its alias, and the first
                        // FROM item that fits is taken. For E.* with EMPLOYEE E in FROM, the match
                        // comes from CorrelationName. The comparison is exact, relying on the
                        // lexer's upper case for unquoted names.
                        if (table->TableName == value->AliasTableName ||
                            table->CorrelationName == value->AliasTableName)
                            match = table;
                    }
                }
                if (match == nullptr)
                    throw Exception(
                        "TQuerySpec.AddSelectedFields: selectItem of type a.* but without corresponding entry in "
                        "fromList");
                match->GetFullSelectFields(fields, withList);
            }
        }
        return true;
    }

    if (FromList == nullptr) throw Exception("TQuerySpec.AddSelectedFields: fromList is empty");
    for (int i = 0; i < FromList->Count(); ++i) {
        TObject* entry = FromList->Items(i);
        // Stricter than the search for a.*, which skips null entries: here a missing item would
        // silently drop columns from the *.
        if (entry == nullptr) throw Exception("TQuerySpec.AddSelectedFields: fromList item is empty");
        auto* table = dynamic_cast<TTablePrimary*>(entry);
        if (table == nullptr)
            throw Exception("TQuerySpec.AddSelectedFields: fromList item is of type " + ClassNameOf(entry));
        table->GetFullSelectFields(fields, withList);
    }
    return true;
}

// Finds the FROM item a column belongs to and writes its name and alias to the last two arguments.
// Both are cleared first, so two empty strings mean that no table was found; that is not treated
// as an error. The cheap cases come first, and only an unqualified column over several items needs
// the column lists.
void TQuerySpec::GetTableForField(const std::string& fieldName, const std::string& tableQualifier,
                                  TParserObjectList* withList, std::string& tableName, std::string& tableAlias) {
    tableName.clear();
    tableAlias.clear();
    if (fieldName.empty()) return;
    if (FromList == nullptr) throw Exception("TQuerySpec.GetTableForField: fromList is empty");

    auto tableAt = [this](int index, const char* routine) -> TTablePrimary* {
        TObject* entry = FromList->Items(index);
        if (entry == nullptr) return nullptr;
        auto* table = dynamic_cast<TTablePrimary*>(entry);
        if (table == nullptr)
            throw Exception(std::string(routine) + ": fromList item " + IntToStr(index) + " is of type " +
                            ClassNameOf(entry));
        return table;
    };

    if (!tableQualifier.empty()) {
        for (int i = 0; i < FromList->Count(); ++i) {
            TTablePrimary* table = tableAt(i, "TQuerySpec.AddSelectedFields");
            if (table == nullptr) continue;
            if (table->TableName == tableQualifier || table->CorrelationName == tableQualifier) {
                tableName = table->TableName;
                tableAlias = table->CorrelationName;
                return;
            }
        }
        // An unknown qualifier ends the search with empty results; trying the other tables could
        // tie the column to a table the statement did not name.
        return;
    }

    // With a single FROM item the column can come from nowhere else, so it is assigned without
    // checking that the table has it. This saves a catalogue read for simple statements.
    if (FromList->Count() == 1) {
        TTablePrimary* table = tableAt(0, "TQuerySpec.GetTableForField");
        if (table != nullptr) {
            tableName = table->TableName;
            tableAlias = table->CorrelationName;
        }
        return;
    }

    // Items are searched in FROM order and the first that has the column wins, even if a later one
    // has it too. For a derived table the resulting table name is empty and only the alias is set.
    for (int i = 0; i < FromList->Count(); ++i) {
        TTablePrimary* table = tableAt(i, "TQuerySpec.AddSelectedFields");
        if (table == nullptr) continue;
        TOrvelFieldDescList columns;
        table->GetFullSelectFields(columns, withList);
        for (const auto& column : columns) {
            if (column->ColumnName == fieldName) {
                tableName = column->TableName;
                tableAlias = column->TableAlias;
                return;
            }
        }
    }
}

TSelectItem* TSelectItem::Create(TParserMasterList* masterList, TObject* aValue, TObject* aAliasName) {
    auto* node = masterList->New<TSelectItem>();
    // Unlike the other arguments, a value of another class does not raise: it is an expression,
    // Value becomes null, and AddSelectedFields enters an empty description for it.
    node->Value = dynamic_cast<TColumnName*>(aValue);
    node->AliasName = NameText(aAliasName, "TSelectItem.Create: aAliasName is of wrong type");
    return node;
}

// A null aColumnName gives an empty ColumnName, the mark of the form a.*. A null aAliasTableName
// means that the column was written without a qualifier.
TColumnName* TColumnName::Create(TParserMasterList* masterList, TObject* aAliasTableName, TObject* aColumnName) {
    auto* node = masterList->New<TColumnName>();
    node->AliasTableName = NameText(aAliasTableName, "TColumnName.Create: aAliasTableName is of wrong type");
    node->ColumnName = NameText(aColumnName, "TColumnName.Create: aColumnName is of wrong type");
    return node;
}

TVariable* TVariable::Create(TParserMasterList* masterList, TObject* aVariableName) {
    auto* node = masterList->New<TVariable>();
    // GetProcParams later copies this name into OutputName, which ties a procedure's input
    // parameter to the variable passed for it.
    node->VariableName = NameText(aVariableName, "TVariable.Create: aVariableName is of wrong type");
    return node;
}

TTablePrimary* TTablePrimary::Create(TParserMasterList* masterList, TObject* aIBDBObject, TObject* aSelectExpr,
                                     TObject* aTableName, TObject* aCorrelationName, TObject* aColumnList,
                                     TObject* aProcParamList) {
    auto* node = masterList->New<TTablePrimary>();
    // The parser's user data has to be a TSelectParserUserData. This is the one argument that may
    // not be null, because without its query the node could not read the catalogue later.
    auto* userData = dynamic_cast<TSelectParserUserData*>(aIBDBObject);
    if (userData == nullptr) throw Exception("TTablePrimary.Create: aIBDBObject is not assigned or is of wrong type");
    node->InitIBDB(userData->Query);
    node->SelectExpr = CheckedArg<TSelectExpr>(aSelectExpr, "TTablePrimary.Create: aSelectExpr is of wrong type");
    node->TableName = NameText(aTableName, "TTablePrimary.Create: aTableName is of wrong type");
    node->CorrelationName = NameText(aCorrelationName, "TTablePrimary.Create: aCorrelationName is of wrong type");
    node->ColumnList = CheckedArg<TParserObjectList>(aColumnList, "TTablePrimary.Create: aColumnList is of wrong type");
    node->ProcParamList =
        CheckedArg<TParserObjectList>(aProcParamList, "TTablePrimary.Create: aProcParamList is of wrong type");
    return node;
}

const std::vector<std::string>& TTablePrimary::CatalogueColumns() {
    // Read once per item and parse: an unqualified column over several FROM
    // items looks through every item's columns, for every such column.
    if (!catalogueColumns_) {
        // Counted before the read, so a failed attempt counts too. In that case catalogueColumns_
        // stays unset and the next request tries again, whereas an empty result is remembered like
        // any other.
        ++catalogueReads_;
        catalogueColumns_ =
            ReadCatalogue(Query, CatalogueColumnsSQL, {{"tableName", TableName}, {"procName", TableName}});
    }
    return *catalogueColumns_;
}

// Appends the columns this FROM item offers. The sources are tried in a fixed order: a derived
// table's own select, then a WITH item of the same name, and only then the catalogue, so a WITH
// item hides a real table of that name. The result is true whenever the method returns.
bool TTablePrimary::GetFullSelectFields(TOrvelFieldDescList& fields, TParserObjectList* withList) {
    if (SelectExpr != nullptr) {
        // A column list after the alias replaces the names of the inner select, so that select is
        // not examined at all in this case.
        if (ColumnList != nullptr) {
            for (int i = 0; i < ColumnList->Count(); ++i) {
                TObject* entry = ColumnList->Items(i);
                if (entry == nullptr)
                    throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(i) +
                                    " of columnList is empty");
                auto* item = dynamic_cast<TSelectItem*>(entry);
                if (item == nullptr)
                    throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(i) +
                                    " of columnList is of type " + ClassNameOf(entry));
                // The parser gives a derived column list as bare names: the name
                // is the column the derived table shows.
                std::string columnName = item->Value != nullptr ? item->Value->ColumnName : item->AliasName;
                if (columnName.empty())
                    throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(i) +
                                    " of columnList has empty valueName");
                TOrvelFieldDesc* desc = fields.Add();
                // TableName is left empty, since a derived table has no catalogue name; the alias
                // alone identifies it.
                desc->TableAlias = CorrelationName;
                desc->ColumnName = std::move(columnName);
            }
        } else {
            for (const auto& field : SelectExpr->SelectedFields()) {
                TOrvelFieldDesc* desc = fields.Add();
                desc->TableAlias = CorrelationName;
                desc->ColumnName = field->ColumnName;
            }
        }
        return true;
    }

    if (TableName.empty()) throw Exception("TTablePrimary.GetFullSelectFields: tableName AND selectExpr are empty");

    if (withList != nullptr) {
        for (int i = 0; i < withList->Count(); ++i) {
            TObject* entry = withList->Items(i);
            if (entry == nullptr) continue;
            auto* with = dynamic_cast<TWithItem*>(entry);
            if (with == nullptr)
                throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(i) + " of withList is of type " +
                                ClassNameOf(entry));
            // The first WITH item with this name settles the matter; the return after its columns
            // keeps the catalogue from adding a second set.
            if (with->AliasName != TableName) continue;
            if (with->DerivedColumnList != nullptr) {
                TParserObjectList* columns = with->DerivedColumnList;
                for (int j = 0; j < columns->Count(); ++j) {
                    TObject* column = columns->Items(j);
                    if (column == nullptr)
                        throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(j) +
                                        " of columnList of withList item " + IntToStr(i) + " is empty");
                    auto* item = dynamic_cast<TSelectItem*>(column);
                    if (item == nullptr)
                        throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(j) +
                                        " of derivedColumnList of withList item " + IntToStr(i) + " is of type " +
                                        ClassNameOf(column));
                    TOrvelFieldDesc* desc = fields.Add();
                    // Here the name of the WITH item is entered as the table name, unlike with a
                    // derived table, where only the alias is set.
                    desc->TableName = TableName;
                    desc->TableAlias = CorrelationName;
                    desc->ColumnName = item->AliasName;
                }
            } else {
                if (with->SelectExpr == nullptr)
                    throw Exception("TTablePrimary.GetFullSelectFields: item " + IntToStr(i) +
                                    " of withList has no selectExpr assigned");
                for (const auto& field : with->SelectExpr->SelectedFields()) {
                    TOrvelFieldDesc* desc = fields.Add();
                    desc->TableName = TableName;
                    desc->TableAlias = CorrelationName;
                    desc->ColumnName = field->ColumnName;
                }
            }
            return true;
        }
    }

    for (const std::string& column : CatalogueColumns()) {
        TOrvelFieldDesc* desc = fields.Add();
        desc->TableName = TableName;
        desc->TableAlias = CorrelationName;
        desc->ColumnName = column;
        // Set only for columns taken from the catalogue, which lets a reader of the list tell them
        // from those that came out of a derived table or a WITH item.
        desc->Expanded = true;
    }
    return true;
}

// Appends one description for each input parameter the catalogue knows for the procedure. An item
// without arguments returns false before any query is run, so plain tables cost nothing here.
bool TTablePrimary::GetProcParams(TOrvelFieldDescList* params) {
    if (params == nullptr || ProcParamList == nullptr || ProcParamList->Count() == 0) return false;
    const std::vector<std::string> names = ReadCatalogue(Query, ProcInputsSQL, {{"tableName", TableName}});
    for (size_t n = 0; n < names.size(); ++n) {
        TOrvelFieldDesc* desc = params->Add();
        desc->TableName = TableName;
        desc->TableAlias = CorrelationName;
        desc->ColumnName = names[n];
        // Names and arguments are paired by position. With three inputs and the arguments :A and
        // 5, the first gets OutputName A, the second none because its argument is not a TVariable,
        // and the third none because the list is shorter. Arguments beyond the known inputs are
        // ignored.
        if (n < static_cast<size_t>(ProcParamList->Count())) {
            if (auto* variable = dynamic_cast<TVariable*>(ProcParamList->Items(static_cast<int>(n))))
                desc->OutputName = variable->VariableName;
        }
    }
    return true;
}
