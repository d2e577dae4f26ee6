// The tokenizer of the client layer's SQL text model.
//
// A small table-driven tokenizer (TOrvTokenList) splits a text into tokens by an
// ordered list of token kinds, each described by regular expressions (PCRE2,
// compiled once per pattern and matched in place at the current offset), then
// links matching brackets and records the bracket depth of every token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/classes.h"
#include "foundation/orvclassesbase.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/variant.h"

// ---------------------------------------------------------------------------
// Errors and positions
// ---------------------------------------------------------------------------

// A regular expression the engine refused (bad pattern, engine failure).
ORV_DECLARE_EXCEPTION(ERegExpr, Exception);

// A position in the input text; all three count from 1, Pos in bytes.
struct TOrvTokenPos {
    int32_t Row = 1;
    int32_t Col = 1;
    int32_t Pos = 1;
};

// The failures of the tokenizer and of the clause splitter.
class EOrvParser : public ERegExpr {
public:
    explicit EOrvParser(std::string message) : ERegExpr(std::move(message)) {}
    EOrvParser(std::string message, const TOrvTokenPos& pos)
        : ERegExpr(std::move(message)), Row(pos.Row), Col(pos.Col), Pos(pos.Pos) {}
    const char* ClassName() const noexcept override { return "EOrvParser"; }
    int32_t Row = 1;
    int32_t Col = 1;
    int32_t Pos = 1;
};

class TOrvToken;
class TOrvTokenList;
class TOrvRegex;  // a compiled pattern (fbclient/orvregex.h, private to the tokenizer)

// Bits of TOrvToken::Attributes set by the SQL identifier kind.
enum : uint32_t {
    otaReservedWord = 1,  // the normalized text is a reserved word
    otaKeyword = 2,       // the normalized text is a keyword
    otaBareWord = 4,      // an undelimited identifier (not a "quoted" name)
};

// (level name, value) pairs: a token qualifies when each of its level
// variables named here has the value given.
using TOrvLevelFilter = std::vector<std::pair<std::string, Variant>>;

// ---------------------------------------------------------------------------
// Token kinds
// ---------------------------------------------------------------------------

// One token kind: either delimited (start and end pattern, with escapes inside)
// or undelimited (one pattern), or both (delimited tried first).
class TOrvTokenType : public TObject {
public:
    explicit TOrvTokenType(TOrvTokenList* tokenList = nullptr);
    // escapes: comma text of name=value items (the sequence and what it stands for).
    TOrvTokenType(TOrvTokenList* tokenList, std::string name, std::string_view startPattern,
                  std::string_view endPattern, std::string_view escapes, std::string pattern, TOrvCharCase charCase);
    ~TOrvTokenType() override;
    TOrvTokenType(const TOrvTokenType&) = delete;
    TOrvTokenType& operator=(const TOrvTokenType&) = delete;
    const char* ClassName() const noexcept override { return "TOrvTokenType"; }

    // Re-creates an empty kind of the same class (the virtual constructor).
    virtual std::unique_ptr<TOrvTokenType> NewInstance(TOrvTokenList* tokenList) const;

    TOrvTokenList* TokenList = nullptr;  // not owned
    std::string Name;
    // Escape items in order: name=value, split at the first "=". An empty value
    // makes the name escape the one character after it.
    TOrvStringList Escapes;
    // Regular expression of an undelimited token (empty: none).
    std::string Pattern;
    TOrvCharCase CharCase = ccNone;

    // A text of two or more characters in parentheses is a regular expression
    // (stored without them); any other text is a literal (stored escaped).
    const std::string& StartPattern() const { return startPattern_; }
    const std::string& EndPattern() const { return endPattern_; }
    virtual void SetStartPattern(std::string_view value);
    virtual void SetEndPattern(std::string_view value);

    // The token this kind reads at the start of input (exact: it must cover the
    // whole input), or nullptr. The token is added to TokenList, or kept by the
    // kind when it has no list.
    TOrvToken* Match(std::string_view input, bool exact) { return Match(input, 0, exact); }
    // The same at a byte offset of subject; exact: up to the end of subject.
    virtual TOrvToken* Match(std::string_view subject, size_t offset, bool exact);
    virtual TOrvToken* MatchDelimited(std::string_view subject, size_t offset, bool exact);
    TOrvToken* MatchDelimited(std::string_view input, bool exact) { return MatchDelimited(input, 0, exact); }

    // The text with the escapes resolved and CharCase applied.
    virtual std::string FormatValue(std::string_view text) const;
    virtual void Clear();
    // True when the kind has neither both delimiters nor a pattern.
    virtual bool IsEmpty() const;
    // Copies delimiters, escapes, pattern and case (not the name, not the list).
    virtual void Assign(const TOrvTokenType& source);
    virtual std::string GetTraceString() const;

protected:
    // A new token of this kind (appended to the list, or kept by the kind).
    TOrvToken* NewToken();
    // Compiled forms, rebuilt when the pattern text changes.
    TOrvRegex& Compiled(std::unique_ptr<TOrvRegex>& slot, const std::string& pattern) const;

private:
    friend class TOrvTokenList;
    bool EscapeAt(std::string_view s, size_t& i, std::string& content) const;
    std::string startPattern_;
    std::string endPattern_;
    mutable std::unique_ptr<TOrvRegex> startRe_;
    mutable std::unique_ptr<TOrvRegex> endRe_;
    mutable std::unique_ptr<TOrvRegex> patternRe_;
    bool startLiteral_ = false;  // the delimiters were given as literals
    bool endLiteral_ = false;
    char startFirst_ = 0;  // the first byte of a literal start
    // While a Tokenize runs (scanMemo_): the offset from which a delimited token
    // was already seen to run unterminated to the end of the text.
    bool scanMemo_ = false;
    size_t unterminatedFrom_ = std::string::npos;
    std::vector<std::unique_ptr<TOrvToken>> freeTokens_;
};

// The operator and whitespace kind of a token list. Its Pattern is always
// "(" whitespace ")" | op1 | op2 ... (the operators longest first).
class TOrvTokenTypeOps : public TOrvTokenType {
public:
    explicit TOrvTokenTypeOps(TOrvTokenList* tokenList = nullptr);
    // operators: comma text; whitespace: a pattern in parentheses or a set of characters.
    TOrvTokenTypeOps(TOrvTokenList* tokenList, std::string name, std::string_view operators,
                     std::string_view whitespace, TOrvCharCase charCase);
    ~TOrvTokenTypeOps() override;
    const char* ClassName() const noexcept override { return "TOrvTokenTypeOps"; }
    std::unique_ptr<TOrvTokenType> NewInstance(TOrvTokenList* tokenList) const override;

    // Sorted descending, duplicates ignored; every change rebuilds the pattern.
    TOrvStringList Ops;
    // The operators with their metacharacters escaped, in the same order.
    TOrvStringList OpsPattern;

    const std::string& WhitespacePattern() const { return whitespacePattern_; }
    virtual void SetWhitespacePattern(std::string_view value);
    virtual void OpsChange(const TStringList* sender);
    virtual void BuildPattern();
    void Clear() override;
    void Assign(const TOrvTokenType& source) override;

private:
    void Attach();
    void Detach();
    std::string whitespacePattern_;
};

// ---------------------------------------------------------------------------
// Bracket depths
// ---------------------------------------------------------------------------

// A token's bracket depth per opening bracket text. It reads as the sorted
// name/value list (TOrvVarSL) of one integer per bracket pair, but holds the
// values in place beside names shared by every token of one level pass: a
// token costs no list of its own. A write of other content makes it such a list.
class TOrvTokenLevels {
public:
    using TNames = std::vector<std::string>;  // in the order of TOrvVarSL

    TOrvTokenLevels() = default;
    TOrvTokenLevels(const TOrvTokenLevels& other) { Assign(other); }
    TOrvTokenLevels& operator=(const TOrvTokenLevels& other) {
        Assign(other);
        return *this;
    }
    ~TOrvTokenLevels();

    int Count() const;
    bool Empty() const { return Count() == 0; }
    // The name of entry index.
    const std::string& operator[](int index) const;
    int IndexOf(std::string_view name) const;
    Variant GetVar(int index) const;
    // Unassigned for a name not there.
    Variant GetVarByName(std::string_view name) const;
    void SetVarByName(std::string_view name, const Variant& value);
    std::string Text() const;
    std::string TraceString() const;
    // True when filter is absent or empty, or every filter entry has an equal entry here.
    bool Matches(const TOrvVarSL* filter) const;
    void Assign(const TOrvTokenLevels& source);
    void Assign(const TOrvVarSL& source);
    void Clear();
    // The same content as a name/value list.
    const TOrvVarSL& Vars() const;

    // The depths of one level pass: values[i] belongs to (*names)[i].
    void SetDepths(const std::shared_ptr<const TNames>& names, const int32_t* values);
    // The shared names and the depth at an index of them (nullptr: the
    // content is a list of its own, see Vars).
    const TNames* SharedNames() const { return names_.get(); }
    int32_t Depth(size_t index) const { return more_ ? more_[index] : inline_[index]; }

private:
    static constexpr size_t kInline = 4;
    // Null: vars_ holds the content (or there is none).
    std::shared_ptr<const TNames> names_;
    int32_t inline_[kInline] = {};
    std::unique_ptr<int32_t[]> more_;  // beyond kInline names
    // With names_: the list form, built when asked for; without: the content.
    mutable std::unique_ptr<TOrvVarSL> vars_;
    TOrvVarSL& OwnList();
};

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

class TOrvToken : public TObject {
public:
    explicit TOrvToken(TOrvTokenList* collection = nullptr);
    ~TOrvToken() override;
    TOrvToken(const TOrvToken&) = delete;
    TOrvToken& operator=(const TOrvToken&) = delete;
    const char* ClassName() const noexcept override { return "TOrvToken"; }

    TOrvTokenType* TokenType = nullptr;  // not owned
    std::string Value;                   // raw text, byte for byte
    std::string Token;                   // normalized text (every search compares this)
    std::string Prefix;                  // opening delimiter text of a delimited token
    std::string Postfix;                 // closing delimiter text
    int32_t Row = 1;
    int32_t Col = 1;
    int32_t Pos = 1;
    // Bracket depth at this token per opening bracket text.
    TOrvTokenLevels LevelVars;
    bool IsWhitespace = false;
    uint32_t Attributes = 0;
    TOrvStringList Info;  // sorted, duplicates ignored

    // The matching bracket; setting one side links both ways.
    TOrvToken* OpenToken() const { return openToken_; }
    TOrvToken* CloseToken() const { return closeToken_; }
    virtual void SetOpenToken(TOrvToken* token);
    virtual void SetCloseToken(TOrvToken* token);

    // The owning list, or nullptr for a free token.
    virtual TOrvTokenList* GetTokenList() const { return collection_; }
    // Index in the owning list (-1 for a free token).
    int Index() const { return index_; }
    virtual std::string GetTraceString() const;
    // Copies all but the bracket links.
    virtual void Assign(const TOrvToken& source);

private:
    friend class TOrvTokenList;
    TOrvTokenList* collection_ = nullptr;
    int index_ = -1;
    TOrvToken* openToken_ = nullptr;
    TOrvToken* closeToken_ = nullptr;
};

// ---------------------------------------------------------------------------
// Token-sequence searches
// ---------------------------------------------------------------------------

class TOrvTokenSearch : public TObject {
public:
    TOrvTokenSearch() = default;
    // tokens: comma text of normalized token texts (GROUP,BY is two tokens).
    TOrvTokenSearch(std::string_view tokens, bool searchAll);
    const char* ClassName() const noexcept override { return "TOrvTokenSearch"; }

    TOrvStringList Tokens;
    std::vector<TOrvToken*> TokensFound;  // first token of each hit, not owned
    bool SearchAll = false;

    // Raises "TOrvTokenSearch.GetTokenFound: index out of bounds (i).".
    virtual TOrvToken* GetTokenFound(int index) const;
    // Copies Tokens and SearchAll, empties TokensFound.
    virtual void Assign(const TOrvTokenSearch& source);
};

class TOrvTokenSearchList : public TObject {
public:
    TOrvTokenSearchList() = default;
    ~TOrvTokenSearchList() override;
    TOrvTokenSearchList(const TOrvTokenSearchList&) = delete;
    TOrvTokenSearchList& operator=(const TOrvTokenSearchList&) = delete;
    const char* ClassName() const noexcept override { return "TOrvTokenSearchList"; }

    // Ordered: a hit of one search drops every search before it.
    bool Sorted = false;

    virtual int GetCount() const { return static_cast<int>(searches_.size()); }
    // Raise "TOrvTokenSearchList.GetSearch: index out of bounds (i).".
    virtual TOrvTokenSearch* GetSearch(int index) const;
    virtual void SetSearch(int index, const TOrvTokenSearch& search);
    virtual int Add(std::string_view tokens, bool searchAll);
    virtual std::string GetTraceString() const;

private:
    std::vector<std::unique_ptr<TOrvTokenSearch>> searches_;
};

// ---------------------------------------------------------------------------
// The tokenizer and its tokens
// ---------------------------------------------------------------------------

class TOrvTokenList : public TObject {
public:
    TOrvTokenList();
    // Replaces the default operator kind by one built from these settings.
    TOrvTokenList(std::string opsName, std::string_view operators, std::string_view whitespace, TOrvCharCase charCase);
    ~TOrvTokenList() override;
    TOrvTokenList(const TOrvTokenList&) = delete;
    TOrvTokenList& operator=(const TOrvTokenList&) = delete;
    const char* ClassName() const noexcept override { return "TOrvTokenList"; }

    std::string InputString;
    // Bracket pairs as open=close items.
    TOrvStringList LevelTokens;
    TOrvTokenPos CurrentPos;
    bool ReturnWhitespaceTokens = false;

    // The kinds, tried in order; the list owns them.
    TOrvTokenType* AddTokenType(std::unique_ptr<TOrvTokenType> kind);
    int TokenTypeCount() const { return static_cast<int>(tokenTypes_.size()); }
    // Raises "List index out of bounds (i)" / "TokenTypes(i) not of TOrvTokenType type".
    virtual TOrvTokenType* GetTokenType(int index) const;
    TOrvTokenTypeOps* TokenTypeOps() const { return tokenTypeOps_.get(); }
    void SetTokenTypeOps(std::unique_ptr<TOrvTokenTypeOps> kind);
    TOrvTokenType* TokenTypeUnknown() const { return tokenTypeUnknown_.get(); }

    // Tokens (the collection).
    int Count() const { return static_cast<int>(tokens_.size()); }
    virtual TOrvToken* GetToken(int index) const;
    // Assigns source into token i.
    virtual void SetToken(int index, const TOrvToken& source);
    TOrvToken* Tokens(int index) const { return GetToken(index); }
    // Appends a new empty token.
    TOrvToken* AddToken();
    void ClearTokens();

    // Tokenizes text (empty: InputString again), appending tokens, then LevelAdjust.
    // Raises EOrvParser with the position reached.
    void Tokenize(std::string_view text);
    virtual void LevelAdjust();

    // The first token found by any search, or nullptr; each search's
    // TokensFound holds its hits. attributes: bits every token of a hit must
    // carry; direction 0 forward, 1 backward; stop: last index examined
    // (-1: the end of the list in the direction).
    virtual TOrvToken* FindTokens(TOrvTokenSearchList* searches, const TOrvLevelFilter& filter, uint32_t attributes,
                                  int start, int direction, int stop = -1);
    virtual TOrvToken* FindTokens(std::string_view tokens, const TOrvLevelFilter& filter, uint32_t attributes,
                                  int start, int direction, int stop = -1);
    // The input from the first byte of token from to the last byte of token to;
    // empty when to lies before from. Raises for indexes out of range.
    virtual std::string SubString(int from, int to) const;
    virtual void Assign(const TOrvTokenList& source);
    virtual std::string GetTraceString() const;

private:
    friend std::unique_ptr<TOrvTokenList> CreateSQLTokenList();
    void Advance(std::string_view text);
    // The SQL kinds read by a hand-written scanner instead of their patterns,
    // as long as the list still holds them as CreateSQLTokenList made them.
    bool SqlKindsIntact() const;
    void TokenizeSql();
    // Room for n more tokens without another block.
    void ReserveTokens(size_t n);
    bool sqlScanner_ = false;
    std::vector<std::unique_ptr<TOrvTokenType>> tokenTypes_;
    std::unique_ptr<TOrvRegex> opsRe_;  // the operator kind's pattern, searched unanchored
    std::unique_ptr<TOrvTokenTypeOps> tokenTypeOps_;
    std::unique_ptr<TOrvTokenType> tokenTypeUnknown_;
    // Tokens live in blocks of raw storage, one allocation for many; every
    // token is destroyed by ClearTokens.
    std::vector<TOrvToken*> tokens_;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    size_t blockUsed_ = 0;
    size_t blockCap_ = 0;
    // The bracket-depth names of the last level pass, shared by its tokens.
    std::shared_ptr<const TOrvTokenLevels::TNames> levelNames_;
};

// ---------------------------------------------------------------------------
// The SQL identifier kind
// ---------------------------------------------------------------------------

// "IDENT": bare identifiers (upper-cased) and "quoted" names (case kept); marks
// reserved words, keywords and bare words in the token's Attributes.
class TOrvSQLTokenType : public TOrvTokenType {
public:
    explicit TOrvSQLTokenType(TOrvTokenList* tokenList = nullptr);
    const char* ClassName() const noexcept override { return "TOrvSQLTokenType"; }
    std::unique_ptr<TOrvTokenType> NewInstance(TOrvTokenList* tokenList) const override;

    TOrvStringList ReservedWords;  // sorted, case-insensitive
    TOrvStringList Keywords;       // sorted, case-insensitive
    void* Transaction = nullptr;   // kept for callers; unused here

    using TOrvTokenType::Match;
    TOrvToken* Match(std::string_view subject, size_t offset, bool exact) override;
    void Assign(const TOrvTokenType& source) override;

    // The word lists in use: the process-wide ones for the kind of
    // CreateSQLTokenList (its own two lists stay empty), else its own.
    const TOrvStringList& ReservedWordsInUse() const;
    const TOrvStringList& KeywordsInUse() const;

private:
    friend std::unique_ptr<TOrvTokenList> CreateSQLTokenList();
    struct SharedWords {};
    TOrvSQLTokenType(TOrvTokenList* tokenList, SharedWords);
    bool sharedWords_ = false;
};

// Builds a token list with the SQL kinds and bracket pair, as the parsed-SQL
// objects use it.
std::unique_ptr<TOrvTokenList> CreateSQLTokenList();
