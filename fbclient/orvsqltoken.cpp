#include "fbclient/orvsqltoken.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "foundation/scopeexit.h"
#include "foundation/trace.h"

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

namespace {

// Trace lines of the tokenizer are many and costly to build: build them only
// when the trace log would write them.
bool TraceOn() {
    TTraceLevel level = SetTraceLevel(tlIgnore);
    return level != tlNone && level <= tlTrace;
}

void TraceLine(std::string_view msg) { Trace(tlTrace, msg); }

// The number of bytes of the character at i: a UTF-8 sequence when the lead
// byte announces one and the continuation bytes are there, else one byte.
size_t CharLen(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xC0 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF7)
        n = 4;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (d < 0x80 || d > 0xBF) return 1;
    }
    return n;
}

bool IsMeta(char c) {
    switch (c) {
        case '$':
        case '(':
        case ')':
        case '*':
        case '+':
        case '.':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

std::string EscapeRegex(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (IsMeta(c)) out += '\\';
        out += c;
    }
    return out;
}

bool IsParenthesized(std::string_view text) { return text.size() >= 2 && text.front() == '(' && text.back() == ')'; }

// The text of a message cut to maxLen bytes, ending in suffix when cut.
std::string Truncated(std::string_view text, size_t maxLen, std::string_view suffix) {
    if (text.size() <= maxLen) return std::string(text);
    if (suffix.size() >= maxLen) return std::string(suffix.substr(0, maxLen));
    return std::string(text.substr(0, maxLen - suffix.size())) + std::string(suffix);
}

std::string Hex(std::string_view data, int lineWidth) {
    static const char digits[] = "0123456789ABCDEF";
    size_t perLine = static_cast<size_t>(std::max(lineWidth, 2) / 2);
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
        if ((i + 1) % perLine == 0) out += "\r\n";
    }
    return out;
}

std::string Str(int64_t v) { return IntToStr(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Compiled regular expressions (PCRE2). Patterns are byte-oriented (no UTF
// mode). An anchored use matches exactly at the offset given, in place in the
// whole subject, so "at the current position" never copies the rest of the text.
// ---------------------------------------------------------------------------

namespace {

// Compiled patterns are shared by every kind and list of the process: the same
// few SQL patterns are compiled once, not once per statement. Compiled code is
// read-only while matching, so threads may share it; each TOrvRegex has its own
// match data.
class TRegexCodeCache {
public:
    ~TRegexCodeCache() {
        for (auto& entry : codes_) pcre2_code_free(entry.second);
    }
    // The cached code, or nullptr when the cache is full.
    pcre2_code* Find(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = codes_.find(key);
        return it == codes_.end() ? nullptr : it->second;
    }
    // Keeps code; false (and the caller keeps it) when the cache is full.
    // Another thread may have stored the same pattern first: then code is
    // freed and the stored one returned.
    pcre2_code* Store(const std::string& key, pcre2_code* code, bool& kept) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = codes_.find(key);
        if (it != codes_.end()) {
            pcre2_code_free(code);
            kept = true;
            return it->second;
        }
        kept = codes_.size() < kMaxEntries;
        if (kept) codes_.emplace(key, code);
        return code;
    }

private:
    static constexpr size_t kMaxEntries = 256;
    std::mutex lock_;
    std::map<std::string, pcre2_code*> codes_;
};

TRegexCodeCache& CodeCache() {
    static TRegexCodeCache cache;
    return cache;
}

}  // namespace

class TOrvRegex {
public:
    TOrvRegex(const std::string& pattern, bool anchoredUse) : source_(pattern), anchored_(anchoredUse) {
        std::string p = pattern;
        // A leading "^" means "at the current position", which the anchored
        // match gives; kept, it would mean the start of the whole subject.
        if (anchoredUse && !p.empty() && p[0] == '^') p.erase(0, 1);
        // "(?-g)" (all following quantifiers lazy) is spelled "(?U)" here.
        for (size_t at = p.find("(?-g)"); at != std::string::npos; at = p.find("(?-g)", at)) p.replace(at, 5, "(?U)");
        // Anchored at compile time, which the machine-code matcher takes (it
        // does not take the anchoring asked for at match time).
        const std::string key = (anchoredUse ? "A:" : "U:") + p;
        code_ = CodeCache().Find(key);
        if (!code_) {
            int err = 0;
            PCRE2_SIZE errOffset = 0;
            pcre2_code* code =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                              PCRE2_NEVER_UTF | (anchoredUse ? PCRE2_ANCHORED : 0), &err, &errOffset, nullptr);
            if (!code) {
                PCRE2_UCHAR buf[256];
                pcre2_get_error_message(err, buf, sizeof buf);
                throw ERegExpr("Regular expression error in \"" + pattern + "\" at " +
                               Str(static_cast<int64_t>(errOffset)) + ": " + reinterpret_cast<const char*>(buf));
            }
            // Without machine code (not built, no memory) the interpreter matches alike.
            (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            bool kept = false;
            code_ = CodeCache().Store(key, code, kept);
            ownsCode_ = !kept;
        }
        md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!md_) {
            if (ownsCode_) pcre2_code_free(code_);
            throw ERegExpr("Regular expression error in \"" + pattern + "\": out of memory");
        }
    }
    ~TOrvRegex() {
        pcre2_match_data_free(md_);
        if (ownsCode_) pcre2_code_free(code_);
    }
    TOrvRegex(const TOrvRegex&) = delete;
    TOrvRegex& operator=(const TOrvRegex&) = delete;

    const std::string& Source() const { return source_; }

    // Anchored: a match starting at offset; otherwise the leftmost match at or
    // after it. start/end are byte offsets of the whole match; group1 tells
    // whether group 1 took part.
    bool Exec(std::string_view subject, size_t offset, bool anchored, size_t& start, size_t& end,
              bool* group1 = nullptr) {
        if (anchored_ && !anchored) throw ERegExpr("Regular expression \"" + source_ + "\" is anchored");
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                             anchored && !anchored_ ? PCRE2_ANCHORED : 0, md_, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(rc, buf, sizeof buf);
            throw ERegExpr("Regular expression error in \"" + source_ + "\": " + reinterpret_cast<const char*>(buf));
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
        start = ov[0];
        end = ov[1];
        if (group1) *group1 = rc > 1 && ov[2] != PCRE2_UNSET;
        return true;
    }

private:
    std::string source_;
    bool anchored_;
    pcre2_code* code_ = nullptr;
    bool ownsCode_ = false;
    pcre2_match_data* md_ = nullptr;
};

// ---------------------------------------------------------------------------
// TOrvTokenType
// ---------------------------------------------------------------------------

TOrvTokenType::TOrvTokenType(TOrvTokenList* tokenList) : TokenList(tokenList) {}

TOrvTokenType::TOrvTokenType(TOrvTokenList* tokenList, std::string name, std::string_view startPattern,
                             std::string_view endPattern, std::string_view escapes, std::string pattern,
                             TOrvCharCase charCase)
    : TokenList(tokenList), Name(std::move(name)), Pattern(std::move(pattern)), CharCase(charCase) {
    SetStartPattern(startPattern);
    SetEndPattern(endPattern);
    if (!escapes.empty()) Escapes.SetCommaText(escapes);
}

TOrvTokenType::~TOrvTokenType() = default;

std::unique_ptr<TOrvTokenType> TOrvTokenType::NewInstance(TOrvTokenList* tokenList) const {
    return std::make_unique<TOrvTokenType>(tokenList);
}

namespace {
std::string DelimiterPattern(std::string_view value) {
    if (IsParenthesized(value)) return std::string(value.substr(1, value.size() - 2));
    return EscapeRegex(value);
}
// A delimiter given as a literal whose first byte is ASCII (see MatchDelimited).
bool AsciiLiteral(std::string_view value) {
    return !value.empty() && !IsParenthesized(value) && static_cast<unsigned char>(value[0]) < 0x80;
}
}  // namespace

void TOrvTokenType::SetStartPattern(std::string_view value) {
    std::string p = DelimiterPattern(value);
    if (p == startPattern_) return;
    startPattern_ = std::move(p);
    startLiteral_ = AsciiLiteral(value);
    startFirst_ = startLiteral_ ? value[0] : 0;
}

void TOrvTokenType::SetEndPattern(std::string_view value) {
    std::string p = DelimiterPattern(value);
    if (p == endPattern_) return;
    endPattern_ = std::move(p);
    endLiteral_ = AsciiLiteral(value);
}

TOrvRegex& TOrvTokenType::Compiled(std::unique_ptr<TOrvRegex>& slot, const std::string& pattern) const {
    if (!slot || slot->Source() != pattern) {
        slot.reset();
        slot = std::make_unique<TOrvRegex>(pattern, true);
    }
    return *slot;
}

TOrvToken* TOrvTokenType::NewToken() {
    TOrvToken* t;
    if (TokenList) {
        t = TokenList->AddToken();
        t->Row = TokenList->CurrentPos.Row;
        t->Col = TokenList->CurrentPos.Col;
        t->Pos = TokenList->CurrentPos.Pos;
    } else {
        freeTokens_.push_back(std::make_unique<TOrvToken>(nullptr));
        t = freeTokens_.back().get();
    }
    t->TokenType = this;
    return t;
}

bool TOrvTokenType::EscapeAt(std::string_view s, size_t& i, std::string& content) const {
    for (const auto& item : Escapes) {
        std::string_view line = item.Str;
        size_t eq = line.find('=');
        std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
        if (name.empty() || s.size() - i < name.size() || s.compare(i, name.size(), name) != 0) continue;
        i += name.size();
        if (value.empty()) {
            if (i < s.size()) {
                size_t n = CharLen(s, i);
                content.append(s.substr(i, n));
                i += n;
            }
        } else {
            content.append(value);
        }
        return true;
    }
    return false;
}

TOrvToken* TOrvTokenType::MatchDelimited(std::string_view subject, size_t offset, bool exact) {
    if (startPattern_.empty() || endPattern_.empty() || offset >= subject.size()) return nullptr;
    // While tokenizing: a start seen before to run unterminated to the end of
    // the text means every later start does too, for literal delimiters and no
    // escapes. This keeps a text full of unclosed "/*" linear.
    if (scanMemo_ && offset >= unterminatedFrom_) return nullptr;
    // A literal start can only match where its first byte stands.
    if (startLiteral_ && subject[offset] != startFirst_) return nullptr;
    size_t s0, e0;
    if (!Compiled(startRe_, startPattern_).Exec(subject, offset, true, s0, e0)) return nullptr;
    TOrvRegex& endRe = Compiled(endRe_, endPattern_);
    std::string content;
    size_t i = e0;
    while (i < subject.size()) {
        if (!Escapes.Empty() && EscapeAt(subject, i, content)) continue;
        size_t s1, e1;
        if (endRe.Exec(subject, i, true, s1, e1)) {
            if (exact && e1 < subject.size()) {
                // Not the end of the input: go on looking, the end text is not content.
                if (e1 == i) {
                    size_t n = CharLen(subject, i);
                    content.append(subject.substr(i, n));
                    i += n;
                } else {
                    i = e1;
                }
                continue;
            }
            TOrvToken* t = NewToken();
            t->Value = std::string(subject.substr(offset, e1 - offset));
            t->Token = Pattern.empty() ? ChangeCase(content, CharCase) : content;
            t->Prefix = std::string(subject.substr(offset, e0 - offset));
            t->Postfix = std::string(subject.substr(i, e1 - i));
            return t;
        }
        size_t n = CharLen(subject, i);
        content.append(subject.substr(i, n));
        i += n;
    }
    if (scanMemo_ && !exact && startLiteral_ && endLiteral_ && Escapes.Empty())
        unterminatedFrom_ = std::min(unterminatedFrom_, offset);
    return nullptr;
}

TOrvToken* TOrvTokenType::Match(std::string_view subject, size_t offset, bool exact) {
    if (TOrvToken* t = MatchDelimited(subject, offset, exact)) return t;
    if (Pattern.empty() || offset > subject.size()) return nullptr;
    size_t s, e;
    if (!Compiled(patternRe_, Pattern).Exec(subject, offset, true, s, e)) return nullptr;
    if (exact && e != subject.size()) return nullptr;
    std::string_view m = subject.substr(offset, e - offset);
    TOrvToken* t = NewToken();
    t->Value = std::string(m);
    t->Token = FormatValue(m);
    return t;
}

std::string TOrvTokenType::FormatValue(std::string_view text) const {
    if (Escapes.Empty()) return ChangeCase(text, CharCase);
    std::string content;
    size_t i = 0;
    while (i < text.size()) {
        if (EscapeAt(text, i, content)) continue;
        size_t n = CharLen(text, i);
        content.append(text.substr(i, n));
        i += n;
    }
    return ChangeCase(content, CharCase);
}

void TOrvTokenType::Clear() {
    Escapes.Clear();
    Name.clear();
    startPattern_.clear();
    endPattern_.clear();
    startLiteral_ = endLiteral_ = false;
    startFirst_ = 0;
    Pattern.clear();
    CharCase = ccNone;
}

bool TOrvTokenType::IsEmpty() const { return (startPattern_.empty() || endPattern_.empty()) && Pattern.empty(); }

void TOrvTokenType::Assign(const TOrvTokenType& source) {
    if (&source == this) return;
    startPattern_ = source.startPattern_;
    endPattern_ = source.endPattern_;
    startLiteral_ = source.startLiteral_;
    endLiteral_ = source.endLiteral_;
    startFirst_ = source.startFirst_;
    Escapes.Assign(source.Escapes);
    Pattern = source.Pattern;
    CharCase = source.CharCase;
}

std::string TOrvTokenType::GetTraceString() const {
    std::string out = Name.empty() ? std::string(ClassName()) : Name;
    if (!startPattern_.empty() && !endPattern_.empty())
        out += " de \"" + startPattern_ + "\" a \"" + endPattern_ + "\"";
    if (!Pattern.empty()) out += " for \"" + Pattern + "\"";
    return out;
}

// ---------------------------------------------------------------------------
// TOrvTokenTypeOps
// ---------------------------------------------------------------------------

TOrvTokenTypeOps::TOrvTokenTypeOps(TOrvTokenList* tokenList) : TOrvTokenType(tokenList) {
    Ops.SetDuplicates(dupIgnore);
    Ops.SetSortDesc(true);
    Ops.SetSorted(true);
    Attach();
}

TOrvTokenTypeOps::TOrvTokenTypeOps(TOrvTokenList* tokenList, std::string name, std::string_view operators,
                                   std::string_view whitespace, TOrvCharCase charCase)
    : TOrvTokenType(tokenList) {
    Name = std::move(name);
    CharCase = charCase;
    Ops.SetDuplicates(dupIgnore);
    Ops.SetSortDesc(true);
    Ops.SetSorted(true);
    Ops.SetCommaText(operators);
    Attach();
    SetWhitespacePattern(whitespace);
    OpsChange(&Ops);
    if (TraceOn())
        TraceLine("...TOrvTokenTypeOps.Create:\r\nOps: " + Ops.Text() + "\r\nOpsPattern: " + OpsPattern.Text());
}

TOrvTokenTypeOps::~TOrvTokenTypeOps() { Detach(); }

std::unique_ptr<TOrvTokenType> TOrvTokenTypeOps::NewInstance(TOrvTokenList* tokenList) const {
    return std::make_unique<TOrvTokenTypeOps>(tokenList);
}

void TOrvTokenTypeOps::Attach() {
    Ops.SetOnChange([this] { OpsChange(&Ops); });
    OpsPattern.SetOnChange([this] { OpsChange(&OpsPattern); });
}

void TOrvTokenTypeOps::Detach() {
    Ops.SetOnChange(nullptr);
    OpsPattern.SetOnChange(nullptr);
}

void TOrvTokenTypeOps::OpsChange(const TStringList* sender) {
    if (sender == &Ops) {
        OpsPattern.SetOnChange(nullptr);
        OpsPattern.Clear();
        for (const auto& op : Ops) OpsPattern.Add(EscapeRegex(op.Str));
        OpsPattern.SetOnChange([this] { OpsChange(&OpsPattern); });
    }
    BuildPattern();
}

void TOrvTokenTypeOps::SetWhitespacePattern(std::string_view value) {
    std::string p;
    if (IsParenthesized(value))
        p = std::string(value.substr(1, value.size() - 2));
    else if (!value.empty())
        p = "[" + EscapeRegex(value) + "]+";
    if (p == whitespacePattern_) return;
    whitespacePattern_ = std::move(p);
    BuildPattern();
}

void TOrvTokenTypeOps::BuildPattern() {
    std::string p;
    if (!whitespacePattern_.empty()) p = "(" + whitespacePattern_ + ")";
    for (const auto& op : OpsPattern) {
        // An empty operator would match nothing at every position.
        if (op.Str.empty()) continue;
        if (!p.empty()) p += '|';
        p += op.Str;
    }
    Pattern = p;
}

void TOrvTokenTypeOps::Clear() {
    TOrvTokenType::Clear();
    Ops.Clear();
    whitespacePattern_.clear();
    BuildPattern();
}

namespace {
// Assign, without re-sorting items already in the target's order: a list
// with the same ordering settings (sorted lists are kept in order) is copied
// as it is.
void CopyList(TOrvStringList& to, const TOrvStringList& from) {
    if (to.Sorted() == from.Sorted() && to.Duplicates() == from.Duplicates() &&
        to.CaseSensitive() == from.CaseSensitive() && to.SortDesc() == from.SortDesc())
        to = from;
    else
        to.Assign(from);
}
}  // namespace

void TOrvTokenTypeOps::Assign(const TOrvTokenType& source) {
    if (&source == this) return;
    if (auto* src = dynamic_cast<const TOrvTokenTypeOps*>(&source)) {
        Detach();
        CopyList(Ops, src->Ops);
        CopyList(OpsPattern, src->OpsPattern);
        whitespacePattern_ = src->whitespacePattern_;
        Attach();
    }
    TOrvTokenType::Assign(source);
}

// ---------------------------------------------------------------------------
// TOrvToken
// ---------------------------------------------------------------------------

TOrvToken::TOrvToken(TOrvTokenList* collection) : collection_(collection) {
    Info.SetSorted(true);
    Info.SetDuplicates(dupIgnore);
}

TOrvToken::~TOrvToken() {
    if (openToken_ && openToken_->closeToken_ == this) openToken_->closeToken_ = nullptr;
    if (closeToken_ && closeToken_->openToken_ == this) closeToken_->openToken_ = nullptr;
}

void TOrvToken::SetOpenToken(TOrvToken* token) {
    if (token == openToken_) return;
    if (openToken_ && openToken_->closeToken_ == this) openToken_->closeToken_ = nullptr;
    openToken_ = token;
    if (token) {
        if (token->closeToken_ && token->closeToken_ != this && token->closeToken_->openToken_ == token)
            token->closeToken_->openToken_ = nullptr;
        token->closeToken_ = this;
    }
}

void TOrvToken::SetCloseToken(TOrvToken* token) {
    if (token == closeToken_) return;
    if (closeToken_ && closeToken_->openToken_ == this) closeToken_->openToken_ = nullptr;
    closeToken_ = token;
    if (token) {
        if (token->openToken_ && token->openToken_ != this && token->openToken_->closeToken_ == token)
            token->openToken_->closeToken_ = nullptr;
        token->openToken_ = this;
    }
}

std::string TOrvToken::GetTraceString() const {
    std::string out =
        Token + "[idx:" + Str(index_) + ",pos:" + Str(Pos) + ",row:" + Str(Row) + ",col:" + Str(Col) + "]";
    if (Value != Token) out += " [" + Value + "]";
    if (TokenType) out += " (" + TokenType->Name + ")";
    if (LevelVars.Count() > 0) out += " (" + LevelVars.TraceString() + ")";
    if (openToken_)
        out += " (OpenToken: " + openToken_->Token + "[" + Str(openToken_->index_) + "])";
    else if (closeToken_)
        out += " (CloseToken: " + closeToken_->Token + "[" + Str(closeToken_->index_) + "])";
    return out;
}

void TOrvToken::Assign(const TOrvToken& source) {
    if (&source == this) return;
    LevelVars.Assign(source.LevelVars);
    Row = source.Row;
    Col = source.Col;
    Pos = source.Pos;
    TokenType = source.TokenType;
    Value = source.Value;
    Token = source.Token;
    Prefix = source.Prefix;
    Postfix = source.Postfix;
    IsWhitespace = source.IsWhitespace;
    Attributes = source.Attributes;
    Info.Assign(source.Info);
}

// ---------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------

TOrvTokenSearch::TOrvTokenSearch(std::string_view tokens, bool searchAll) : SearchAll(searchAll) {
    Tokens.SetCommaText(tokens);
}

TOrvToken* TOrvTokenSearch::GetTokenFound(int index) const {
    if (index < 0 || index >= static_cast<int>(TokensFound.size()))
        throw EOrvParser("TOrvTokenSearch.GetTokenFound: index out of bounds (" + Str(index) + ").");
    return TokensFound[static_cast<size_t>(index)];
}

void TOrvTokenSearch::Assign(const TOrvTokenSearch& source) {
    if (&source == this) return;
    Tokens.Assign(source.Tokens);
    SearchAll = source.SearchAll;
    TokensFound.clear();
}

TOrvTokenSearchList::~TOrvTokenSearchList() {
    if (TraceOn()) TraceLine(std::string(ClassName()) + "(TOrvTokenSearchList).Destroy");
}

TOrvTokenSearch* TOrvTokenSearchList::GetSearch(int index) const {
    if (index < 0 || index >= GetCount())
        throw EOrvParser("TOrvTokenSearchList.GetSearch: index out of bounds (" + Str(index) + ").");
    return searches_[static_cast<size_t>(index)].get();
}

void TOrvTokenSearchList::SetSearch(int index, const TOrvTokenSearch& search) { GetSearch(index)->Assign(search); }

int TOrvTokenSearchList::Add(std::string_view tokens, bool searchAll) {
    searches_.push_back(std::make_unique<TOrvTokenSearch>(tokens, searchAll));
    return GetCount() - 1;
}

std::string TOrvTokenSearchList::GetTraceString() const {
    std::string out;
    for (size_t i = 0; i < searches_.size(); ++i) {
        const TOrvTokenSearch& s = *searches_[i];
        if (i > 0) out += ',';
        for (int k = 0; k < s.Tokens.Count(); ++k) {
            if (k > 0) out += '+';
            out += s.Tokens[k];
        }
        out += s.SearchAll ? "[ALL]" : "[FIRST]";
        if (!s.TokensFound.empty()) {
            out += ":[";
            for (size_t k = 0; k < s.TokensFound.size(); ++k) {
                if (k > 0) out += ',';
                out += Str(s.TokensFound[k]->Index());
            }
            out += ']';
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// TOrvTokenList
// ---------------------------------------------------------------------------

TOrvTokenList::TOrvTokenList()
    : tokenTypeOps_(std::make_unique<TOrvTokenTypeOps>(this)),
      tokenTypeUnknown_(std::make_unique<TOrvTokenType>(this)) {
    tokenTypeOps_->Name = "TTOPS";
    tokenTypeUnknown_->Name = "UNKNOWN";
}

TOrvTokenList::TOrvTokenList(std::string opsName, std::string_view operators, std::string_view whitespace,
                             TOrvCharCase charCase)
    : TOrvTokenList() {
    SetTokenTypeOps(std::make_unique<TOrvTokenTypeOps>(this, std::move(opsName), operators, whitespace, charCase));
}

TOrvTokenList::~TOrvTokenList() { ClearTokens(); }

TOrvTokenType* TOrvTokenList::AddTokenType(std::unique_ptr<TOrvTokenType> kind) {
    if (kind) kind->TokenList = this;
    tokenTypes_.push_back(std::move(kind));
    return tokenTypes_.back().get();
}

TOrvTokenType* TOrvTokenList::GetTokenType(int index) const {
    if (index < 0 || index >= TokenTypeCount()) throw EOrvParser("List index out of bounds (" + Str(index) + ")");
    TOrvTokenType* kind = tokenTypes_[static_cast<size_t>(index)].get();
    if (!kind) throw EOrvParser("TokenTypes(" + Str(index) + ") not of TOrvTokenType type");
    return kind;
}

void TOrvTokenList::SetTokenTypeOps(std::unique_ptr<TOrvTokenTypeOps> kind) {
    if (!kind) kind = std::make_unique<TOrvTokenTypeOps>(this);
    kind->TokenList = this;
    tokenTypeOps_ = std::move(kind);
    opsRe_.reset();
}

TOrvToken* TOrvTokenList::GetToken(int index) const {
    if (index < 0 || index >= Count()) throw EOrvParser("List index out of bounds (" + Str(index) + ")");
    return tokens_[static_cast<size_t>(index)].get();
}

void TOrvTokenList::SetToken(int index, const TOrvToken& source) { GetToken(index)->Assign(source); }

TOrvToken* TOrvTokenList::AddToken() {
    tokens_.push_back(std::make_unique<TOrvToken>(this));
    tokens_.back()->index_ = Count() - 1;
    return tokens_.back().get();
}

void TOrvTokenList::ClearTokens() {
    // Partners die together: drop the links first so no destructor reaches a freed token.
    for (auto& t : tokens_) t->openToken_ = t->closeToken_ = nullptr;
    tokens_.clear();
}

void TOrvTokenList::Advance(std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            ++CurrentPos.Row;
            CurrentPos.Col = 1;
        } else {
            ++CurrentPos.Col;
        }
        ++CurrentPos.Pos;
    }
}

void TOrvTokenList::Tokenize(std::string_view text) {
    if (!text.empty() && text != InputString) InputString = std::string(text);
    CurrentPos = TOrvTokenPos{};
    const std::string& input = InputString;
    const bool trace = TraceOn();
    if (!trace && sqlScanner_ && SqlKindsIntact()) {
        TokenizeSql();
        LevelAdjust();
        return;
    }

    TOrvRegex* opsRe = nullptr;
    if (tokenTypeOps_ && !tokenTypeOps_->Pattern.empty()) {
        if (!opsRe_ || opsRe_->Source() != tokenTypeOps_->Pattern)
            opsRe_ = std::make_unique<TOrvRegex>(tokenTypeOps_->Pattern, false);
        opsRe = opsRe_.get();
    }

    // The kinds' scan memory lasts for this one pass over this one text.
    auto setMemo = [this](bool on) {
        for (auto& kind : tokenTypes_)
            if (kind) {
                kind->scanMemo_ = on;
                kind->unterminatedFrom_ = std::string::npos;
            }
    };
    setMemo(true);
    TScopeExit memo([&setMemo] { setMemo(false); });

    size_t off = 0;
    while (off < input.size()) {
        TOrvToken* tok = nullptr;
        for (auto& kind : tokenTypes_) {
            if (!kind) continue;
            tok = kind->Match(input, off, false);
            if (tok) break;
        }
        if (tok) {
            if (trace) TraceLine("Matched token type " + tok->TokenType->Name + ": " + tok->Value);
            if (tok->Value.empty()) throw EOrvParser("Matched token of length 0", CurrentPos);
            off += tok->Value.size();
            Advance(tok->Value);
            continue;
        }
        size_t ms, me;
        bool ws = false;
        if (opsRe && opsRe->Exec(input, off, false, ms, me, &ws)) {
            std::string_view matched(input.data() + ms, me - ms);
            if (me == ms && ms == off) throw EOrvParser("Matched token of length 0", CurrentPos);
            if (trace) {
                if (ws)
                    TraceLine("Whitespace match: " + Hex(matched, 80));
                else
                    TraceLine("Operator match: " + std::string(matched));
            }
            if (ms > off) {
                std::string_view skipped(input.data() + off, ms - off);
                TOrvToken* u = tokenTypeUnknown_->NewToken();
                u->Value = std::string(skipped);
                u->Token = u->Value;
                if (trace) TraceLine("Add skipped string with UNKNOWN type: " + u->Value);
                Advance(skipped);
            }
            if (!ws || ReturnWhitespaceTokens) {
                TOrvToken* t = tokenTypeOps_->NewToken();
                t->Value = std::string(matched);
                t->Token = tokenTypeOps_->FormatValue(matched);
                t->IsWhitespace = ws;
            }
            Advance(matched);
            off = me;
            continue;
        }
        throw EOrvParser("No matching token found for substring \"" +
                             Truncated(std::string_view(input).substr(off), 20, "...") + "\"",
                         CurrentPos);
    }
    LevelAdjust();
}

void TOrvTokenList::LevelAdjust() {
    if (LevelTokens.Empty()) return;
    const bool trace = TraceOn();
    if (trace) TraceLine("TOrvTokenList.LevelAdjust...");
    std::vector<std::string> opens, closes;
    TOrvVarSL store;
    for (int k = 0; k < LevelTokens.Count(); ++k) {
        opens.push_back(LevelTokens.Names(k));
        closes.push_back(LevelTokens.ValueFromIndex(k));
        store.SetVarByName(opens.back(), Variant(int32_t(0)));
    }
    std::vector<int32_t> levels(opens.size(), 0);
    // The open bracket of each pair still waiting for its close. The nearest
    // earlier open bracket at the close's own depth is always the innermost one
    // still open, so a stack per pair finds it without walking back.
    std::vector<std::vector<TOrvToken*>> open(opens.size());
    for (auto& tp : tokens_) {
        TOrvToken* t = tp.get();
        int remembered = -1;
        if (t->TokenType && t->TokenType == tokenTypeOps_.get() && !t->IsWhitespace) {
            for (size_t k = 0; k < opens.size() && remembered < 0; ++k)
                if (SameText(t->Token, opens[k])) remembered = static_cast<int>(k);
            if (remembered < 0) {
                for (size_t k = 0; k < closes.size(); ++k) {
                    if (!SameText(t->Token, closes[k])) continue;
                    --levels[k];
                    store.SetVarByName(opens[k], Variant(levels[k]));
                    TOrvToken* partner = nullptr;
                    if (!open[k].empty()) {
                        partner = open[k].back();
                        open[k].pop_back();
                    }
                    t->SetOpenToken(partner);
                    break;
                }
            }
        }
        TOrvVarSL& vars = t->LevelVars;
        // A new token's empty list takes the depths as they are, without the
        // clearing and re-sorting of a full assignment.
        if (vars.Empty() && vars.Sorted() == store.Sorted() && vars.Duplicates() == store.Duplicates() &&
            vars.CaseSensitive() == store.CaseSensitive()) {
            for (int i = 0; i < store.Count(); ++i)
                vars.AddObject(store[i], std::make_shared<TOrvVarObj>(store.GetVar(i)));
        } else {
            vars.Assign(store);
        }
        if (remembered >= 0) {
            size_t k = static_cast<size_t>(remembered);
            ++levels[k];
            store.SetVarByName(opens[k], Variant(levels[k]));
            open[k].push_back(t);
        }
    }
    if (trace) TraceLine("...TOrvTokenList.LevelAdjust");
}

TOrvToken* TOrvTokenList::FindTokens(TOrvTokenSearchList* searches, const TOrvLevelFilter& filter, uint32_t attributes,
                                     int start, int direction, int stop) {
    if (!searches) return nullptr;
    TOrvVarSL filterStore;
    for (const auto& [name, value] : filter) filterStore.SetVarByName(name, value);

    struct Entry {
        std::string first;
        TOrvTokenSearch* search;
    };
    std::vector<Entry> table;
    for (int i = 0; i < searches->GetCount(); ++i) {
        TOrvTokenSearch* s = searches->GetSearch(i);
        if (s->Tokens.Count() > 0) table.push_back({s->Tokens[0], s});
    }
    if (!searches->Sorted)
        std::stable_sort(table.begin(), table.end(),
                         [](const Entry& a, const Entry& b) { return CompareText(a.first, b.first) < 0; });

    const bool forward = direction == 0;
    const int last = stop >= 0 ? stop : (forward ? Count() - 1 : 0);
    TOrvToken* result = nullptr;
    int i = start;
    while (!table.empty() && (forward ? (i < Count() && i <= last) : (i >= 0 && i >= last))) {
        if (i < 0 || i >= Count()) break;
        TOrvToken* t = tokens_[static_cast<size_t>(i)].get();
        bool qualifies = (t->Attributes & attributes) == attributes && t->LevelVars.Matches(&filterStore);
        if (qualifies) {
            size_t j = 0;
            while (j < table.size() && !SameText(table[j].first, t->Token)) ++j;
            if (j < table.size()) {
                const std::string firstText = table[j].first;
                while (j < table.size() && table[j].first == firstText) {
                    TOrvTokenSearch* s = table[j].search;
                    bool hit = true;
                    for (int k = 1; k < s->Tokens.Count() && hit; ++k) {
                        int idx = i + k;
                        if (idx >= Count()) {
                            hit = false;
                            break;
                        }
                        const TOrvToken* next = tokens_[static_cast<size_t>(idx)].get();
                        hit = next->Token == s->Tokens[k] && (next->Attributes & attributes) == attributes;
                    }
                    if (!hit) {
                        ++j;
                        continue;
                    }
                    s->TokensFound.push_back(t);
                    if (!result) result = t;
                    if (searches->Sorted) {
                        table.erase(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(j));
                        j = 0;
                    }
                    if (!s->SearchAll)
                        table.erase(table.begin() + static_cast<std::ptrdiff_t>(j));
                    else
                        ++j;
                }
            }
        }
        if (table.empty()) break;
        int next = forward ? i + 1 : i - 1;
        if (!filter.empty() && qualifies) {
            if (forward && t->CloseToken() && t->CloseToken()->Index() > i)
                next = t->CloseToken()->Index();
            else if (!forward && t->OpenToken() && t->OpenToken()->Index() >= 0 && t->OpenToken()->Index() < i)
                next = t->OpenToken()->Index();
        }
        i = next;
    }
    if (TraceOn()) TraceLine("...TOrvTokenList.FindTokens: " + searches->GetTraceString());
    return result;
}

TOrvToken* TOrvTokenList::FindTokens(std::string_view tokens, const TOrvLevelFilter& filter, uint32_t attributes,
                                     int start, int direction, int stop) {
    TOrvTokenSearchList searches;
    searches.Add(tokens, false);
    return FindTokens(&searches, filter, attributes, start, direction, stop);
}

std::string TOrvTokenList::SubString(int from, int to) const {
    if (from < 0 || from >= Count() || to < 0 || to >= Count())
        throw EOrvParser("TOrvTokenList.SubString(" + Str(from) + "," + Str(to) + "): list index out of bounds!");
    const TOrvToken* a = tokens_[static_cast<size_t>(from)].get();
    const TOrvToken* b = tokens_[static_cast<size_t>(to)].get();
    int64_t begin = a->Pos - 1;
    int64_t len = static_cast<int64_t>(b->Pos) + static_cast<int64_t>(b->Value.size()) - a->Pos;
    if (len <= 0 || begin < 0 || static_cast<size_t>(begin) >= InputString.size()) return std::string();
    return InputString.substr(static_cast<size_t>(begin), static_cast<size_t>(len));
}

void TOrvTokenList::Assign(const TOrvTokenList& source) {
    if (&source == this) return;
    for (int i = 0; i < source.TokenTypeCount(); ++i)
        if (!source.tokenTypes_[static_cast<size_t>(i)])
            throw EOrvParser("Unassigned tokentype in src.TokenTypes(" + Str(i) + ")");
    ClearTokens();
    tokenTypes_.clear();
    sqlScanner_ = false;
    InputString = source.InputString;
    // Kinds of the copy stand in for the source's in the copied tokens.
    std::vector<std::pair<const TOrvTokenType*, TOrvTokenType*>> kindMap;
    for (const auto& src : source.tokenTypes_) {
        std::unique_ptr<TOrvTokenType> kind = src->NewInstance(this);
        kind->Assign(*src);
        kind->Name = src->Name;
        kindMap.emplace_back(src.get(), kind.get());
        AddTokenType(std::move(kind));
    }
    tokenTypeOps_->Assign(*source.tokenTypeOps_);
    tokenTypeOps_->Name = source.tokenTypeOps_->Name;
    kindMap.emplace_back(source.tokenTypeOps_.get(), tokenTypeOps_.get());
    kindMap.emplace_back(source.tokenTypeUnknown_.get(), tokenTypeUnknown_.get());
    opsRe_.reset();
    LevelTokens.Assign(source.LevelTokens);
    CurrentPos = source.CurrentPos;
    ReturnWhitespaceTokens = source.ReturnWhitespaceTokens;
    for (const auto& src : source.tokens_) {
        TOrvToken* t = AddToken();
        t->Assign(*src);
        for (const auto& [from, to] : kindMap)
            if (t->TokenType == from) {
                t->TokenType = to;
                break;
            }
    }
    for (size_t i = 0; i < source.tokens_.size(); ++i)
        if (const TOrvToken* partner = source.tokens_[i]->OpenToken())
            if (partner->Index() >= 0 && partner->Index() < Count())
                tokens_[i]->SetOpenToken(tokens_[static_cast<size_t>(partner->Index())].get());
}

std::string TOrvTokenList::GetTraceString() const {
    std::string out = ClassName();
    if (!InputString.empty()) out += "(" + InputString + ")";
    out += "\r\n  Tokens:";
    for (const auto& t : tokens_) out += "\r\n    " + t->GetTraceString();
    return out;
}

// ---------------------------------------------------------------------------
// The SQL identifier kind and the SQL token list
// ---------------------------------------------------------------------------

namespace {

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

const char* const kSqlWhitespace = " \t\n\r";

const char* const kCommentLine = "--[^\\n]*\\n?";
const char* const kHexString = "[xX]'[0-9a-fA-F]+'";
const char* const kIdentifier = "[a-zA-Z][a-zA-Z0-9_$]*";
const char* const kHexNumber = "0[xX][0-9a-fA-F]+";
const char* const kNumber = "[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)";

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
    static const std::unordered_set<std::string> reserved = build(ReservedWordList());
    static const std::unordered_set<std::string> keywords = build(KeywordList());
    return &list == &ReservedWordList() ? reserved : keywords;
}

bool InWordList(const TOrvStringList& list, const std::string& upperToken) {
    if (&list == &ReservedWordList() || &list == &KeywordList()) return UpperWords(list).count(upperToken) > 0;
    return list.IndexOf(upperToken) >= 0;
}

}  // namespace

TOrvSQLTokenType::TOrvSQLTokenType(TOrvTokenList* tokenList) : TOrvTokenType(tokenList) {
    ReservedWords = ReservedWordList();
    Keywords = KeywordList();
}

// A kind per statement: copying the two word lists for each cost more than
// tokenizing the statement.
TOrvSQLTokenType::TOrvSQLTokenType(TOrvTokenList* tokenList, SharedWords)
    : TOrvTokenType(tokenList), sharedWords_(true) {}

const TOrvStringList& TOrvSQLTokenType::ReservedWordsInUse() const {
    return sharedWords_ ? ReservedWordList() : ReservedWords;
}

const TOrvStringList& TOrvSQLTokenType::KeywordsInUse() const { return sharedWords_ ? KeywordList() : Keywords; }

std::unique_ptr<TOrvTokenType> TOrvSQLTokenType::NewInstance(TOrvTokenList* tokenList) const {
    return std::make_unique<TOrvSQLTokenType>(tokenList);
}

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
    if (&source == this) return;
    if (auto* src = dynamic_cast<const TOrvSQLTokenType*>(&source)) {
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
        auto* ops = new TOrvTokenTypeOps(nullptr);  // lives for the process
        ops->Ops.SetCommaText(kSqlOperators);
        ops->SetWhitespacePattern(kSqlWhitespace);
        return ops;
    }();
    return sqlOps;
}
}  // namespace

std::unique_ptr<TOrvTokenList> CreateSQLTokenList() {
    const TOrvTokenTypeOps& sqlOps = SqlOps();
    auto list = std::make_unique<TOrvTokenList>();
    TOrvTokenList* tl = list.get();
    TOrvTokenTypeOps& ops = *list->TokenTypeOps();
    ops.Assign(sqlOps);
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
    ident->Escapes.Add("\"\"=\"");
    ident->Pattern = kIdentifier;
    ident->CharCase = ccUpper;
    list->AddTokenType(std::move(ident));
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "HNUMBER", "", "", "", kHexNumber, ccUpper));
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "NUMBER", "", "", "", kNumber, ccNone));
    list->AddTokenType(std::make_unique<TOrvTokenType>(tl, "STRING", "'", "'", "''='", "", ccNone));
    list->LevelTokens.Add("(=)");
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
    if (!kind || kind->TokenList != list || kind->StartPattern() != start || kind->EndPattern() != end ||
        kind->Pattern != pattern || kind->CharCase != charCase)
        return false;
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
    const char d = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c) {
        case '|':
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
    return std::string_view::npos;
}

}  // namespace

bool TOrvTokenList::SqlKindsIntact() const {
    if (tokenTypes_.size() != 6 || !tokenTypeOps_ || !tokenTypeUnknown_) return false;
    const TOrvTokenTypeOps& ops = *tokenTypeOps_;
    if (ops.TokenList != this || ops.CharCase != ccNone || !ops.Escapes.Empty() || ops.Pattern != SqlOps().Pattern)
        return false;
    if (tokenTypeUnknown_->TokenList != this) return false;
    const auto* ident = dynamic_cast<const TOrvSQLTokenType*>(tokenTypes_[2].get());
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
    auto* ident = static_cast<TOrvSQLTokenType*>(tokenTypes_[2].get());
    TOrvTokenType* hnumber = tokenTypes_[3].get();
    TOrvTokenType* number = tokenTypes_[4].get();
    TOrvTokenType* quoted = tokenTypes_[5].get();
    TOrvTokenTypeOps* ops = tokenTypeOps_.get();
    const TOrvStringList& reserved = ident->ReservedWordsInUse();
    const TOrvStringList& keywords = ident->KeywordsInUse();
    tokens_.reserve(tokens_.size() + s.size() / 3);
    std::string content;
    std::string folded;

    auto add = [this, s](TOrvTokenType* kind, size_t at, size_t end) {
        TOrvToken* t = kind->NewToken();
        t->Value.assign(s.data() + at, end - at);
        Advance(t->Value);
        return t;
    };
    auto delimited = [&](TOrvTokenType* kind, size_t at, size_t contentEnd, size_t end, size_t delimLen) {
        TOrvToken* t = add(kind, at, end);
        t->Token = content;
        t->Prefix.assign(s.data() + at, delimLen);
        t->Postfix.assign(s.data() + contentEnd, end - contentEnd);
        return t;
    };

    size_t off = 0;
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
            size_t e = s.find('\n', off + 2);
            e = e == std::string_view::npos ? s.size() : e + 1;
            TOrvToken* t = add(comment, off, e);
            t->Token = t->Value;
            off = e;
            continue;
        }
        // HSTRING: x'ab'.
        if ((c == 'x' || c == 'X') && d == '\'') {
            size_t e = off + 2;
            while (e < s.size() && IsHex(s[e])) ++e;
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
            if (q != std::string_view::npos) {
                word = delimited(ident, off, q, q + 1, 1);
                off = q + 1;
            }
        } else if (IsAlpha(c)) {
            size_t e = off + 1;
            while (e < s.size() && (IsAlpha(s[e]) || IsDigit(s[e]) || s[e] == '_' || s[e] == '$')) ++e;
            word = add(ident, off, e);
            word->Token = ChangeCase(word->Value, ccUpper);
            off = e;
        }
        if (word) {
            const bool bare = word->Prefix.empty();
            // A bare word is upper case already; a quoted name compares case-insensitively.
            const std::string& upper = bare ? word->Token : (folded = AsciiUpper(word->Token));
            if (InWordList(reserved, upper)) word->Attributes |= otaReservedWord;
            if (InWordList(keywords, upper)) word->Attributes |= otaKeyword;
            if (bare) word->Attributes |= otaBareWord;
            continue;
        }
        // HNUMBER: 0x1F.
        if (c == '0' && (d == 'x' || d == 'X')) {
            size_t e = off + 2;
            while (e < s.size() && IsHex(s[e])) ++e;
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
            size_t e = 0;
            if (i < s.size() && IsDigit(s[i])) {
                e = i + 1;
                while (e < s.size() && IsDigit(s[e])) ++e;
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
        size_t len = 0;
        while (at < s.size()) {
            if (IsSpace(s[at])) break;
            len = OperatorAt(s, at);
            if (len > 0) break;
            ++at;
        }
        if (at >= s.size())
            throw EOrvParser("No matching token found for substring \"" + Truncated(s.substr(off), 20, "...") + "\"",
                             CurrentPos);
        if (at > off) {
            TOrvToken* u = add(tokenTypeUnknown_.get(), off, at);
            u->Token = u->Value;
        }
        if (len == 0) {
            size_t e = at + 1;
            while (e < s.size() && IsSpace(s[e])) ++e;
            if (ReturnWhitespaceTokens) {
                TOrvToken* t = add(ops, at, e);
                t->Token = t->Value;
                t->IsWhitespace = true;
            } else {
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
