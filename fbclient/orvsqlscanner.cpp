/*
 * Builds the token list set up for SQL and scans a statement's text into its tokens by hand.
 * CreateSQLTokenList adds the kinds in a fixed order and takes the operators from a template that
 * is built once. TokenizeSql reaches these kinds by position and repeats their patterns in plain
 * character tests, so SqlKindsIntact has to hold before it runs. The reserved and key words live
 * in two process-wide lists, which the code recognises by address to take a faster lookup.
 * Patterns, character tests and list order therefore have to be changed together.
 */
#include "fbclient/orvsqltoken.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "fbclient/orvsqltokenutil.h"

using namespace orvsqltok;

// ---------------------------------------------------------------------------
// The SQL identifier kind and the SQL token list
// ---------------------------------------------------------------------------

namespace {

// Words for the otaReservedWord bit. A word may also stand in kKeywords and then gets both bits,
// as SELECT does; FIRST stands in kKeywords alone and gets otaKeyword only.
const char* const kReservedWords =
    "ADD,ADMIN,ALL,ALTER,AND,ANY,AS,AT,AVG,BEGIN,BETWEEN,BIGINT,BIT_LENGTH,BLOB,BOTH,BY,CASE,CAST,CHAR,"
    "CHAR_LENGTH,CHARACTER,CHARACTER_LENGTH,CHECK,CLOSE,COLLATE,COLUMN,COMMIT,CONNECT,CONSTRAINT,COUNT,CREATE,"
    "CROSS,CURRENT,CURRENT_CONNECTION,CURRENT_DATE,CURRENT_ROLE,CURRENT_TIME,CURRENT_TIMESTAMP,"
    "CURRENT_TRANSACTION,CURRENT_USER,CURSOR,DATE,DAY,DEC,DECIMAL,DECLARE,DEFAULT,DELETE,DELETING,DISCONNECT,"
    "DISTINCT,DOUBLE,DROP,ELSE,END,ESCAPE,EXECUTE,EXISTS,EXTERNAL,EXTRACT,FETCH,FILTER,FLOAT,FOR,FOREIGN,FROM,"
    "FULL,FUNCTION,GDSCODE,GLOBAL,GRANT,GROUP,HAVING,HOUR,IN,INDEX,INNER,INSENSITIVE,INSERT,INSERTING,INT,"
    "INTEGER,INTO,IS,JOIN,LEADING,LEFT,LIKE,LONG,LOWER,MAX,MAXIMUM_SEGMENT,MERGE,MIN,MINUTE,MONTH,NATIONAL,"
    "NATURAL,NCHAR,NO,NOT,NULL,NUMERIC,OCTET_LENGTH,OF,ON,ONLY,OPEN,OR,ORDER,OUTER,PARAMETER,PLAN,POSITION,"
    "POST_EVENT,PRECISION,PRIMARY,PROCEDURE,RDB$DB_KEY,REAL,RECORD_VERSION,RECREATE,RECURSIVE,REFERENCES,"
    "RELEASE,RETURNING_VALUES,RETURNS,REVOKE,RIGHT,ROLLBACK,ROW_COUNT,ROWS,SAVEPOINT,SECOND,SELECT,SENSITIVE,"
    "SET,SIMILAR,SMALLINT,SOME,SQLCODE,SQLSTATE,START,SUM,TABLE,THEN,TIME,TIMESTAMP,TO,TRAILING,TRIGGER,TRIM,"
    "UNION,UNIQUE,UPDATE,UPDATING,UPPER,USER,USING,VALUE,VALUES,VARCHAR,VARIABLE,VARYING,VIEW,WHEN,WHERE,WHILE,"
    "WITH,YEAR";

// Words for the otaKeyword bit. The upper-case sets and the WordBits table are derived from this
// text, so a word added here reaches every lookup without a second edit.
const char* const kKeywords =
    "ACCENT,ACOS,ACTION,ACTIVE,ADD,ADMIN,AFTER,ALL,ALTER,ALWAYS,AND,ANY,AS,ASC,ASCENDING,ASCII_CHAR,ASCII_VAL,"
    "ASIN,AT,ATAN,ATAN2,AUTO,AUTONOMOUS,AVG,BACKUP,BEFORE,BEGIN,BETWEEN,BIGINT,BIN_AND,BIN_NOT,BIN_OR,BIN_SHL,"
    "BIN_SHR,BIN_XOR,BIT_LENGTH,BLOB,BLOCK,BOTH,BREAK,BY,CALLER,CASCADE,CASE,CAST,CEIL,CEILING,CHAR,CHAR_LENGTH,"
    "CHAR_TO_UUID,CHARACTER,CHARACTER_LENGTH,CHECK,CLOSE,COALESCE,COLLATE,COLLATION,COLUMN,COMMENT,COMMIT,"
    "COMMITTED,COMMON,COMPUTED,CONDITIONAL,CONNECT,CONSTRAINT,CONTAINING,COS,COSH,COT,COUNT,CREATE,CROSS,"
    "CSTRING,CURRENT,CURRENT_CONNECTION,CURRENT_DATE,CURRENT_ROLE,CURRENT_TIME,CURRENT_TIMESTAMP,"
    "CURRENT_TRANSACTION,CURRENT_USER,CURSOR,DATA,DATABASE,DATE,DATEADD,DATEDIFF,DAY,DEC,DECIMAL,DECLARE,DECODE,"
    "DEFAULT,DELETE,DELETING,DESC,DESCENDING,DESCRIPTOR,DIFFERENCE,DISCONNECT,DISTINCT,DO,DOMAIN,DOUBLE,DROP,"
    "ELSE,END,ENTRY_POINT,ESCAPE,EXCEPTION,EXECUTE,EXISTS,EXIT,EXP,EXTERNAL,EXTRACT,FETCH,FILE,FILTER,FIRST,"
    "FIRSTNAME,FLOAT,FLOOR,FOR,FOREIGN,FREE_IT,FROM,FULL,FUNCTION,GDSCODE,GEN_ID,GEN_UUID,GENERATED,GENERATOR,"
    "GLOBAL,GRANT,GRANTED,GROUP,HASH,HAVING,HOUR,IF,IGNORE,IIF,IN,INACTIVE,INDEX,INNER,INPUT_TYPE,INSENSITIVE,"
    "INSERT,INSERTING,INT,INTEGER,INTO,IS,ISOLATION,JOIN,KEY,LAST,LASTNAME,LEADING,LEAVE,LEFT,LENGTH,LEVEL,LIKE,"
    "LIMBO,LIST,LN,LOCK,LOG,LOG10,LONG,LOWER,LPAD,MANUAL,MAPPING,MATCHED,MATCHING,MAX,MAXIMUM_SEGMENT,MAXVALUE,"
    "MERGE,MIDDLENAME,MILLISECOND,MIN,MINUTE,MINVALUE,MOD,MODULE_NAME,MONTH,NAMES,NATIONAL,NATURAL,NCHAR,NEXT,"
    "NO,NOT,NULL,NULLIF,NULLS,NUMERIC,OCTET_LENGTH,OF,ON,ONLY,OPEN,OPTION,OR,ORDER,OS_NAME,OUTER,OUTPUT_TYPE,"
    "OVER,OVERFLOW,OVERLAY,PAD,PAGE,PAGE_SIZE,PAGES,PARAMETER,PASSWORD,PI,PLACING,PLAN,POSITION,POST_EVENT,POWER,"
    "PRECISION,PRESERVE,PRIMARY,PRIVILEGES,PROCEDURE,PROTECTED,RAND,RDB$DB_KEY,READ,REAL,RECORD_VERSION,"
    "RECREATE,RECURSIVE,REFERENCES,RELEASE,REPLACE,REQUESTS,RESERV,RESERVING,RESTART,RESTRICT,RETAIN,RETURNING,"
    "RETURNING_VALUES,RETURNS,REVERSE,REVOKE,RIGHT,ROLE,ROLLBACK,ROUND,ROW_COUNT,ROW_NUMBER,ROWS,RPAD,SAVEPOINT,"
    "SCALAR_ARRAY,SCHEMA,SECOND,SEGMENT,SELECT,SENSITIVE,SEQUENCE,SET,SHADOW,SHARED,SIGN,SIMILAR,SIN,SINGULAR,"
    "SINH,SIZE,SKIP,SMALLINT,SNAPSHOT,SOME,SORT,SOURCE,SPACE,SQLCODE,SQLSTATE,SQRT,STABILITY,START,STARTING,"
    "STARTS,STATEMENT,STATISTICS,SUB_TYPE,SUBSTRING,SUM,SUSPEND,TABLE,TAN,TANH,TEMPORARY,THEN,TIME,TIMEOUT,"
    "TIMESTAMP,TO,TRAILING,TRANSACTION,TRIGGER,TRIM,TRUNC,TWO_PHASE,TYPE,UNCOMMITTED,UNDO,UNION,UNIQUE,UPDATE,"
    "UPDATING,UPPER,USER,USING,UUID_TO_CHAR,VALUE,VALUES,VARCHAR,VARIABLE,VARYING,VIEW,WAIT,WEEK,WEEKDAY,WHEN,"
    "WHERE,WHILE,WITH,WORK,WRITE,YEAR,YEARDAY";

// The SQL operators; the comma itself is quoted in the comma text.
const char* const kSqlOperators =
    "%,&,(,),*,+,\",\",-,/,.,:,;,<,=,>,?,[,],^,{,},||,<>,!=,~=,^=,>=,<=,!>,~>,^>,!<,~<,^<";

// IsSpace lists the same four characters by hand for TokenizeSql; a change to one needs the same
// change in the other.
const char* const kSqlWhitespace = " \t\n\r";

// These five patterns serve as the regular expressions of the token kinds and as the texts
// SqlKindsIntact compares against. TokenizeSql does not read them: it codes the same rules by
// hand. After an edit here alone SqlKindsIntact would still pass, while the two ways of scanning
// would give different tokens.
const char* const kCommentLine = "--[^\\n]*\\n?";
// At least one digit is needed: x'' is not a hexadecimal string but the name X followed by an
// empty string.
const char* const kHexString = "[xX]'[0-9a-fA-F]+'";
// Digits, _ and $ count from the second character on, so RDB$DB_KEY is one word, while _abc does
// not match and ends up as unknown text.
const char* const kIdentifier = "[a-zA-Z][a-zA-Z0-9_$]*";
const char* const kHexNumber = "0[xX][0-9a-fA-F]+";
// The sign belongs to the number: a-1 gives A and -1, but a - 1 gives A, the operator - and 1.
// Both 1. and .5 match. There is no exponent, so 1e5 gives 1 and the name E5.
const char* const kNumber = "[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)";

// The case rule, the duplicate rule and the sorting are set before the words are loaded, so that
// they are in force while the words go in.
TOrvStringList MakeWordList(const char* words) {
    TOrvStringList list;
    list.SetCaseSensitive(false);
    list.SetDuplicates(dupIgnore);
    list.SetSorted(true);
    list.SetCommaText(words);
    return list;
}

// Sorted once for the process; every identifier kind takes a copy.
const TOrvStringList& ReservedWordList() {
    // Built on first use and kept at one address for the whole process. InWordList and
    // WordAttributes compare that address to see whether they may use the prepared tables, so
    // callers must pass on this reference and not a copy.
    static const TOrvStringList list = MakeWordList(kReservedWords);
    return list;
}

const TOrvStringList& KeywordList() {
    static const TOrvStringList list = MakeWordList(kKeywords);
    return list;
}

}  // namespace

namespace {

// The words of both process-wide lists in upper case: a lookup there gives
// what IndexOf gives (the lists compare ASCII letters case-insensitively).
const std::unordered_set<std::string>& UpperWords(const TOrvStringList& list) {
    static const auto build = [](const TOrvStringList& l) {
        std::unordered_set<std::string> set;
        for (const auto& item : l) set.insert(ChangeCase(item.Str, ccUpper));
        return set;
    };
    // The first call builds both sets, whichever list was asked for.
    static const std::unordered_set<std::string> reserved = build(ReservedWordList());
    static const std::unordered_set<std::string> keywords = build(KeywordList());
    // Any list other than the reserved one is taken for the keyword list, so callers must pass one
    // of the two process-wide lists; InWordList checks this first.
    return &list == &ReservedWordList() ? reserved : keywords;
}

// The sets compare exact bytes, so upperToken must already be in upper case. A list that belongs
// to a single identifier kind is searched with IndexOf instead.
bool InWordList(const TOrvStringList& list, const std::string& upperToken) {
    if (&list == &ReservedWordList() || &list == &KeywordList()) return UpperWords(list).count(upperToken) > 0;
    return list.IndexOf(upperToken) >= 0;
}

// Both process-wide lists in one table: the attribute bits of an upper-case
// word, one lookup per identifier instead of one per list.
const std::unordered_map<std::string, uint32_t>& WordBits() {
    static const std::unordered_map<std::string, uint32_t> bits = [] {
        std::unordered_map<std::string, uint32_t> m;
        // A new entry starts at 0 and the bits are or-ed in, so a word found in both lists ends
        // with both bits in one entry.
        for (const auto& w : UpperWords(ReservedWordList())) m[w] |= otaReservedWord;
        for (const auto& w : UpperWords(KeywordList())) m[w] |= otaKeyword;
        return m;
    }();
    return bits;
}

// The single lookup is used when both arguments are the process-wide lists themselves. If either
// is a kind's own list, perhaps with changed words, each list is asked separately. The result is 0
// for a word in neither; upper must be in upper case.
uint32_t WordAttributes(const TOrvStringList& reserved, const TOrvStringList& keywords, const std::string& upper) {
    if (&reserved == &ReservedWordList() && &keywords == &KeywordList()) {
        const auto& bits = WordBits();
        auto it = bits.find(upper);
        return it == bits.end() ? 0 : it->second;
    }
    return (InWordList(reserved, upper) ? otaReservedWord : 0u) | (InWordList(keywords, upper) ? otaKeyword : 0u);
}

}  // namespace

// Copies both lists, so that this kind's words can be changed without touching those of other
// kinds.
TOrvSQLTokenType::TOrvSQLTokenType(TOrvTokenList* tokenList) : TOrvTokenType(tokenList) {
    ReservedWords = ReservedWordList();
    Keywords = KeywordList();
}

// A kind per statement: copying the two word lists for each cost more than
// tokenizing the statement.
TOrvSQLTokenType::TOrvSQLTokenType(TOrvTokenList* tokenList, SharedWords)
    : TOrvTokenType(tokenList), sharedWords_(true) {}

// While sharedWords_ is set, the member ReservedWords is ignored, and words put there have no
// effect. Read the words through this method and KeywordsInUse, not through the members.
const TOrvStringList& TOrvSQLTokenType::ReservedWordsInUse() const {
    return sharedWords_ ? ReservedWordList() : ReservedWords;
}

const TOrvStringList& TOrvSQLTokenType::KeywordsInUse() const { return sharedWords_ ? KeywordList() : Keywords; }

// The new object starts with its own copies of the standard words, even if this one shares them,
// and takes over no other setting of this object.
std::unique_ptr<TOrvTokenType> TOrvSQLTokenType::NewInstance(TOrvTokenList* tokenList) const {
    return std::make_unique<TOrvSQLTokenType>(tokenList);
}

// Lets the base class find the token, then marks it. A quoted "select" is looked up as well and
// gets its word bits, but not otaBareWord, so code that looks for clause keywords must test
// otaBareWord too. TokenizeSql sets the same bits.
TOrvToken* TOrvSQLTokenType::Match(std::string_view subject, size_t offset, bool exact) {
    TOrvToken* t = TOrvTokenType::Match(subject, offset, exact);
    if (t) {
        if (ReservedWordsInUse().IndexOf(t->Token) >= 0) t->Attributes |= otaReservedWord;
        if (KeywordsInUse().IndexOf(t->Token) >= 0) t->Attributes |= otaKeyword;
        if (t->Prefix.empty()) t->Attributes |= otaBareWord;
    }
    return t;
}

void TOrvSQLTokenType::Assign(const TOrvTokenType& source) {
    // Without this return, assigning a sharing kind to itself would end the sharing.
    if (&source == this) return;
    if (auto* src = dynamic_cast<const TOrvSQLTokenType*>(&source)) {
        // Reads the lists in use, because a sharing source does not fill its own members.
        // Afterwards this object holds copies and no longer shares. From a source of another kind
        // the words stay as they were and just the base settings are taken.
        ReservedWords.Assign(src->ReservedWordsInUse());
        Keywords.Assign(src->KeywordsInUse());
        sharedWords_ = false;
        Transaction = src->Transaction;
    }
    TOrvTokenType::Assign(source);
}

namespace {
// The operator kind is built once: sorting the operators and building its
// pattern costs more than the tokenizing of a statement.
const TOrvTokenTypeOps& SqlOps() {
    static const TOrvTokenTypeOps& sqlOps = *[] {
        // Belongs to no token list: it is a template whose settings CreateSQLTokenList copies and
        // whose Pattern SqlKindsIntact compares with. It is never freed, so the reference stays
        // valid even while the process shuts down.
        auto* ops = new TOrvTokenTypeOps(nullptr);  // lives for the process
        ops->Ops.SetCommaText(kSqlOperators);
        ops->SetWhitespacePattern(kSqlWhitespace);
        return ops;
    }();
    return sqlOps;
}
}  // namespace

// The order of the AddTokenType calls is the order in which kinds are tried and also their index,
// 0 for COMMENT to 5 for STRING. SqlKindsIntact and TokenizeSql depend on these indexes, so a kind
// added, removed or moved here has to be followed in both.
std::unique_ptr<TOrvTokenList> CreateSQLTokenList() {
    const TOrvTokenTypeOps& sqlOps = SqlOps();
    auto list = std::make_unique<TOrvTokenList>();
    TOrvTokenList* tl = list.get();
    TOrvTokenTypeOps& ops = *list->TokenTypeOps();
    ops.Assign(sqlOps);
    // Name and CharCase are set after Assign, so that they hold whatever the copy brought along.
    ops.Name = "OP";
    ops.CharCase = ccNone;
    if (TraceOn())
        TraceLine("...TOrvTokenTypeOps.Create:\r\nOps: " + ops.Ops.Text() + "\r\nOpsPattern: " + ops.OpsPattern.Text());
    // A line comment ends at, and includes, the first line feed, or runs to the
    // end of the text.
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "COMMENT", "/*", "*/", "", kCommentLine, ccNone));
    // Before IDENT, so that x'ab' is one hexadecimal string, not the name X and
    // the string 'ab'.
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "HSTRING", "", "", "", kHexString, ccUpper));
    std::unique_ptr<TOrvSQLTokenType> ident(new TOrvSQLTokenType(tl, TOrvSQLTokenType::SharedWords{}));
    ident->Name = "IDENT";
    ident->SetStartPattern("\"");
    ident->SetEndPattern("\"");
    // A doubled quote inside the name stands for one: "a""b" has the token a"b.
    ident->Escapes.Add("\"\"=\"");
    ident->Pattern = kIdentifier;
    ident->CharCase = ccUpper;
    list->AddTokenType(std::move(ident));
    // Before NUMBER, which would otherwise take the 0 of 0x1F and leave x1F to be read as a name.
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "HNUMBER", "", "", "", kHexNumber, ccUpper));
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "NUMBER", "", "", "", kNumber, ccNone));
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "STRING", "'", "'", "''='", "", ccNone));
    // Round brackets are the one pair given here; [ ] and { } are plain operators without a level.
    list->LevelTokens.Add("(=)");
    // Marks the list as built with the kinds TokenizeSql knows. The kinds can still be changed
    // afterwards, which is what SqlKindsIntact finds out.
    list->sqlScanner_ = true;
    return list;
}

// ---------------------------------------------------------------------------
// The SQL scanner: the SQL kinds' patterns read by hand, token for token what
// the table-driven loop of Tokenize makes of them.
// ---------------------------------------------------------------------------

namespace {

bool KindIs(const TOrvTokenType* kind, const TOrvTokenList* list, std::string_view start, std::string_view end,
            std::string_view escape, std::string_view pattern, TOrvCharCase charCase) {
    // A null kind gives false, which SqlKindsIntact relies on when the cast of its identifier kind
    // fails.
    if (!kind || kind->TokenList != list || kind->StartPattern() != start || kind->EndPattern() != end ||
        kind->Pattern != pattern || kind->CharCase != charCase)
        return false;
    // An empty escape means that the kind must have none; otherwise exactly this one entry is
    // allowed.
    if (escape.empty()) return kind->Escapes.Empty();
    return kind->Escapes.Count() == 1 && kind->Escapes[0] == escape;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpCase(c);
    return out;
}

// The length of the SQL operator at i (longest first), or 0.
size_t OperatorAt(std::string_view s, size_t i) {
    const char c = s[i];
    // At the end of the text d is '\0', which completes no two-character operator, so the
    // single-character rules apply.
    const char d = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c) {
        case '|':
            // A lone | is no operator and, like a lone ! or ~, becomes part of unknown text; ^
            // alone is one.
            return d == '|' ? 2 : 0;
        case '<':
            return d == '>' || d == '=' ? 2 : 1;
        case '>':
            return d == '=' ? 2 : 1;
        case '!':
        case '~':
            return d == '=' || d == '>' || d == '<' ? 2 : 0;
        case '^':
            return d == '=' || d == '>' || d == '<' ? 2 : 1;
        case '%':
        case '&':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case '/':
        case '.':
        case ':':
        case ';':
        case '=':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
            return 1;
        default:
            return 0;
    }
}

// The end of a delimited token whose content starts at i and which closes at
// quote; a doubled quote inside stands for one (content gets the text with
// the escapes resolved). npos: unterminated.
size_t QuotedEnd(std::string_view s, size_t i, char quote, bool doubled, std::string& content) {
    // Appends to content without clearing it, so the caller must pass it empty; after npos it may
    // hold part of the text. For it''s' with i at the first letter, the quote at 2 is followed by
    // another, content becomes it' and the search goes on at 4; the quote at 5 stands alone, so 5
    // is returned with content it's.
    while (i < s.size()) {
        size_t q = s.find(quote, i);
        if (q == std::string_view::npos) return q;
        content.append(s.substr(i, q - i));
        if (doubled && q + 1 < s.size() && s[q + 1] == quote) {
            content += quote;
            i = q + 2;
            continue;
        }
        return q;
    }
    // Reached when the text is used up, for instance right after a doubled quote, which does not
    // close the token.
    return std::string_view::npos;
}

}  // namespace

// Tells whether the kinds still have the settings whose rules TokenizeSql has built in. The word
// lists are not compared, because TokenizeSql reads them from the identifier kind and so follows
// changes to them.
bool TOrvTokenList::SqlKindsIntact() const {
    if (tokenTypes_.size() != 6 || !tokenTypeOps_ || !tokenTypeUnknown_) return false;
    const TOrvTokenTypeOps& ops = *tokenTypeOps_;
    if (ops.TokenList != this || ops.CharCase != ccNone || !ops.Escapes.Empty() || ops.Pattern != SqlOps().Pattern)
        return false;
    if (tokenTypeUnknown_->TokenList != this) return false;
    // The checked cast backs the unchecked one in TokenizeSql: a kind of another class at this
    // index gives null, and KindIs then fails.
    const auto* ident = dynamic_cast<const TOrvSQLTokenType*>(tokenTypes_[2].get());
    // The delimiters are compared in their regular-expression form, with the star escaped,
    // although CreateSQLTokenList passes them plain.
    return KindIs(tokenTypes_[0].get(), this, "/\\*", "\\*/", "", kCommentLine, ccNone) &&
           KindIs(tokenTypes_[1].get(), this, "", "", "", kHexString, ccUpper) &&
           KindIs(ident, this, "\"", "\"", "\"\"=\"", kIdentifier, ccUpper) &&
           KindIs(tokenTypes_[3].get(), this, "", "", "", kHexNumber, ccUpper) &&
           KindIs(tokenTypes_[4].get(), this, "", "", "", kNumber, ccNone) &&
           KindIs(tokenTypes_[5].get(), this, "'", "'", "''='", "", ccNone);
}

void TOrvTokenList::TokenizeSql() {
    const std::string_view s = InputString;
    TOrvTokenType* comment = tokenTypes_[0].get();
    TOrvTokenType* hstring = tokenTypes_[1].get();
    // Unchecked cast and fixed indexes: they hold only while SqlKindsIntact is true.
    auto* ident = static_cast<TOrvSQLTokenType*>(tokenTypes_[2].get());
    TOrvTokenType* hnumber = tokenTypes_[3].get();
    TOrvTokenType* number = tokenTypes_[4].get();
    TOrvTokenType* quoted = tokenTypes_[5].get();
    TOrvTokenTypeOps* ops = tokenTypeOps_.get();
    const TOrvStringList& reserved = ident->ReservedWordsInUse();
    const TOrvStringList& keywords = ident->KeywordsInUse();
    // Room for the tokens of a usual statement in one block; a long text
    // gets further blocks as it needs them instead of one sized by its length.
    ReserveTokens(std::min<size_t>(s.size() / 4 + 4, 1024));
    // Hands the text without delimiters and escapes to the lambda delimited, which reads it by
    // capture; fill it before that call. Both strings live outside the loop so that their memory
    // is reused.
    std::string content;
    // Holds the upper-case copy of a quoted name while its words are looked up, as the token
    // itself must keep its case.
    std::string folded;

    // Makes a token from the raw text at..end and moves the list's position past it. Token is left
    // for the caller to fill.
    auto add = [this, s](TOrvTokenType* kind, size_t at, size_t end) {
        TOrvToken* t = kind->NewToken();
        t->Value.assign(s.data() + at, end - at);
        Advance(t->Value);
        return t;
    };
    // For 'it''s' the Value is the whole source text, the Token is it's, and Prefix and Postfix
    // are one quote each. delimLen covers the opening delimiter; the closing one is whatever lies
    // between contentEnd and end.
    auto delimited = [&](TOrvTokenType* kind, size_t at, size_t contentEnd, size_t end, size_t delimLen) {
        TOrvToken* t = add(kind, at, end);
        t->Token = content;
        t->Prefix.assign(s.data() + at, delimLen);
        t->Postfix.assign(s.data() + contentEnd, end - contentEnd);
        return t;
    };

    size_t off = 0;
    // Tries the kinds in list order at off. A kind that matches moves off forward and starts the
    // next pass; one that fails leaves off alone and falls through to the next. The last step
    // consumes at least one character or raises, so the loop ends.
    while (off < s.size()) {
        const char c = s[off];
        const char d = off + 1 < s.size() ? s[off + 1] : '\0';
        // COMMENT: "/* */", else a line comment.
        if (c == '/' && d == '*') {
            size_t e = s.find("*/", off + 2);
            if (e != std::string_view::npos) {
                content.assign(s.data() + off + 2, e - off - 2);
                delimited(comment, off, e, e + 2, 2);
                off = e + 2;
                continue;
            }
        } else if (c == '-' && d == '-') {
            // Tested before numbers and operators, so 5--1 is the number 5 and a comment, not a
            // subtraction of -1.
            size_t e = s.find('\n', off + 2);
            e = e == std::string_view::npos ? s.size() : e + 1;
            TOrvToken* t = add(comment, off, e);
            // The pattern matches a line comment as a whole, so its Token keeps the dashes and the
            // line feed and Prefix stays empty, unlike a block comment.
            t->Token = t->Value;
            off = e;
            continue;
        }
        // HSTRING: x'ab'.
        if ((c == 'x' || c == 'X') && d == '\'') {
            size_t e = off + 2;
            while (e < s.size() && IsHex(s[e])) ++e;
            // Without a digit or the closing quote this is no hexadecimal string: x'4G' falls
            // through and becomes the name X and the string '4G'.
            if (e > off + 2 && e < s.size() && s[e] == '\'') {
                TOrvToken* t = add(hstring, off, e + 1);
                t->Token = ChangeCase(t->Value, ccUpper);
                off = e + 1;
                continue;
            }
        }
        // IDENT: a "quoted" name (case kept) or a bare word (upper-cased).
        TOrvToken* word = nullptr;
        if (c == '"') {
            content.clear();
            size_t q = QuotedEnd(s, off + 1, '"', true, content);
            // An unterminated quote leaves word null; the quote then starts unknown text that runs
            // to the next whitespace or operator.
            if (q != std::string_view::npos) {
                word = delimited(ident, off, q, q + 1, 1);
                off = q + 1;
            }
        } else if (IsAlpha(c)) {
            size_t e = off + 1;
            while (e < s.size() && (IsAlpha(s[e]) || IsDigit(s[e]) || s[e] == '_' || s[e] == '$')) ++e;
            word = add(ident, off, e);
            word->Token = word->Value;
            for (char& ch : word->Token) ch = UpCase(ch);
            off = e;
        }
        if (word) {
            const bool bare = word->Prefix.empty();
            // A bare word is upper case already; a quoted name compares case-insensitively.
            const std::string& upper = bare ? word->Token : (folded = AsciiUpper(word->Token));
            word->Attributes |= WordAttributes(reserved, keywords, upper);
            if (bare) word->Attributes |= otaBareWord;
            continue;
        }
        // HNUMBER: 0x1F.
        if (c == '0' && (d == 'x' || d == 'X')) {
            size_t e = off + 2;
            while (e < s.size() && IsHex(s[e])) ++e;
            // 0x without a digit after it falls through and gives the number 0 and the name X.
            if (e > off + 2) {
                TOrvToken* t = add(hnumber, off, e);
                t->Token = ChangeCase(t->Value, ccUpper);
                off = e;
                continue;
            }
        }
        // NUMBER: an optional sign, digits with an optional fraction, or a fraction alone.
        {
            size_t i = off;
            if (c == '-' || c == '+') ++i;
            // 0 means no number here, since a match ends behind off. A sign with no number after
            // it thus stays an operator.
            size_t e = 0;
            if (i < s.size() && IsDigit(s[i])) {
                e = i + 1;
                while (e < s.size() && IsDigit(s[e])) ++e;
                // The point is taken even when no digit follows, so 1. is a single token.
                if (e < s.size() && s[e] == '.') {
                    ++e;
                    while (e < s.size() && IsDigit(s[e])) ++e;
                }
            } else if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
                e = i + 2;
                while (e < s.size() && IsDigit(s[e])) ++e;
            }
            if (e > 0) {
                TOrvToken* t = add(number, off, e);
                t->Token = t->Value;
                off = e;
                continue;
            }
        }
        // STRING: 'text', '' inside standing for one quote.
        if (c == '\'') {
            content.clear();
            size_t q = QuotedEnd(s, off + 1, '\'', true, content);
            if (q != std::string_view::npos) {
                delimited(quoted, off, q, q + 1, 1);
                off = q + 1;
                continue;
            }
        }
        // Whitespace or an operator, the text before the next of them unknown.
        size_t at = off;
        // Stays 0 if the search stops at whitespace, which is how the code below tells whitespace
        // from an operator.
        size_t len = 0;
        while (at < s.size()) {
            if (IsSpace(s[at])) break;
            len = OperatorAt(s, at);
            if (len > 0) break;
            ++at;
        }
        // Unknown text is accepted only if whitespace or an operator follows. #b at the very end
        // raises, while #b with a space behind it gives an unknown token.
        if (at >= s.size())
            throw EOrvParser("No matching token found for substring \"" + Truncated(s.substr(off), 20, "...") + "\"",
                             CurrentPos);
        // One pass can add two tokens: the unknown text and the separator that ended it. Other
        // kinds are not looked for inside, so #b'x' before a space is one unknown token.
        if (at > off) {
            TOrvToken* u = add(tokenTypeUnknown_.get(), off, at);
            u->Token = u->Value;
        }
        if (len == 0) {
            // A run of whitespace counts as one token.
            size_t e = at + 1;
            while (e < s.size() && IsSpace(s[e])) ++e;
            if (ReturnWhitespaceTokens) {
                TOrvToken* t = add(ops, at, e);
                t->Token = t->Value;
                t->IsWhitespace = true;
            } else {
                // Skipped whitespace must still move the position, or later tokens and the error
                // above would report a place too far to the left.
                Advance(s.substr(at, e - at));
            }
            off = e;
        } else {
            TOrvToken* t = add(ops, at, at + len);
            t->Token = t->Value;
            off = at + len;
        }
    }
}
