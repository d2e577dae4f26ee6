/*
 * Recognizes single tokens at a byte offset of a text and holds what each token carries. A kind's
 * Match tries its delimited form, then its plain pattern; both end in NewToken, which stamps the
 * token with the list's CurrentPos, so that position must stand at the token's start before Match
 * runs. The operator kind keeps its Pattern in step with its lists through change callbacks.
 * Tokens store bracket depths beside shared names until a write needs a list of their own, and
 * link to their partner brackets by raw pointers that the destructor clears. Searches hold the
 * words sought and unowned pointers to the hits.
 */
#include "fbclient/orvsqltoken.h"

#include <algorithm>

#include "fbclient/orvregex.h"
#include "fbclient/orvsqltokenutil.h"

using namespace orvsqltok;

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
    // A literal and a parenthesized regex can give the same text. The early return then keeps the
    // old literal flags, which still hold because the pattern matches the same input.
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

// Compiles on first use and again whenever the text differs from the slot's source, so Pattern can
// be assigned directly without telling anyone. The returned reference lasts until the slot is next
// rebuilt.
TOrvRegex& TOrvTokenType::Compiled(std::unique_ptr<TOrvRegex>& slot, const std::string& pattern) const {
    if (!slot || slot->Source() != pattern) {
        // Emptied first, so that if the new pattern is refused with an exception no regex for the
        // old text stays in the slot.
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
        // Without a list the kind owns the token for the rest of its own life; Clear does not
        // release it. Row, Col and Pos keep their default of 1.
        freeTokens_.push_back(std::make_unique<TOrvToken>(nullptr));
        t = freeTokens_.back().get();
    }
    t->TokenType = this;
    return t;
}

// Tries to read one escape at i. On success it moves i past the sequence, appends what it stands
// for and returns true; otherwise i and content are untouched. The first item that fits wins, so
// an item whose name begins with another item's name must come before it.
bool TOrvTokenType::EscapeAt(std::string_view s, size_t& i, std::string& content) const {
    for (const auto& item : Escapes) {
        std::string_view line = item.Str;
        size_t eq = line.find('=');
        std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
        // An empty name would fit everywhere, and with a value it would never move i, so the
        // callers' loops would not end. The subtraction relies on i not exceeding s.size().
        if (name.empty() || s.size() - i < name.size() || s.compare(i, name.size(), name) != 0) continue;
        i += name.size();
        // With the item "\" and no value, the text \n gives the letter n and moves i by 2. At the
        // end of the text the escape is consumed and adds nothing.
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

// Reads start, content and end from offset. With ' as both delimiters and the escape ''=' the text
// 'it''s' gives e0 = 1, resolves the doubled quote at 3, and finds the end at 6 with e1 = 7. Value
// is then the whole text, Token is it's, and Prefix and Postfix are one quote each.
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
        // Escapes go before the end test; otherwise the first quote of a doubled pair would close
        // the token.
        if (!Escapes.Empty() && EscapeAt(subject, i, content)) continue;
        size_t s1, e1;
        if (endRe.Exec(subject, i, true, s1, e1)) {
            if (exact && e1 < subject.size()) {
                // Not the end of the input: go on looking, the end text is not content.
                if (e1 == i) {
                    // An end pattern that matched no text leaves e1 at i, so one whole character
                    // is taken to keep the loop moving.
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
            // A kind that also has a Pattern keeps the case of delimited content and applies
            // CharCase to its undelimited form only. This is how a quoted name keeps its case
            // while a bare one is changed.
            t->Token = Pattern.empty() ? ChangeCase(content, CharCase) : content;
            t->Prefix = std::string(subject.substr(offset, e0 - offset));
            t->Postfix = std::string(subject.substr(i, e1 - i));
            return t;
        }
        // Steps by whole characters, so neither the end pattern nor an escape is tried in the
        // middle of a multi-byte one.
        size_t n = CharLen(subject, i);
        content.append(subject.substr(i, n));
        i += n;
    }
    // An exact scan is left out because it also fails when an end exists but more text follows it.
    if (scanMemo_ && !exact && startLiteral_ && endLiteral_ && Escapes.Empty())
        unterminatedFrom_ = std::min(unterminatedFrom_, offset);
    return nullptr;
}

// Delimited form first, then Pattern. A failed delimited attempt creates no token, so falling
// through leaves nothing behind in the list.
TOrvToken* TOrvTokenType::Match(std::string_view subject, size_t offset, bool exact) {
    if (TOrvToken* t = MatchDelimited(subject, offset, exact)) return t;
    if (Pattern.empty() || offset > subject.size()) return nullptr;
    size_t s, e;
    if (!Compiled(patternRe_, Pattern).Exec(subject, offset, true, s, e)) return nullptr;
    // Only the length the regex prefers is tested: the pattern a|ab on the input ab stops at e = 1
    // and gives no token in exact mode.
    if (exact && e != subject.size()) return nullptr;
    std::string_view m = subject.substr(offset, e - offset);
    TOrvToken* t = NewToken();
    t->Value = std::string(m);
    t->Token = FormatValue(m);
    return t;
}

// Escapes are resolved before the case change, so the text an escape stands for is changed in case
// too.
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

// TokenList and the tokens kept by the kind survive. The compiled regexes may stay as well, since
// Compiled compares their source with the pattern before using them.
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

// The literal flags are copied along with the patterns because they cannot be told from the
// stored, already escaped text. Compiled regexes are not copied; this kind builds its own when it
// needs them.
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
    // Order and duplicate handling are set before any item is added, so they apply from the first
    // one.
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
    // Loaded before Attach, so filling the list does not rebuild the pattern.
    Ops.SetCommaText(operators);
    Attach();
    SetWhitespacePattern(whitespace);
    // Ops was filled while no callback was attached, so OpsPattern is still empty here. This call
    // fills it and builds the full Pattern.
    OpsChange(&Ops);
    if (TraceOn())
        TraceLine("...TOrvTokenTypeOps.Create:\r\nOps: " + Ops.Text() + "\r\nOpsPattern: " + OpsPattern.Text());
}

// The callbacks capture this, so they are removed before the members they would reach are
// destroyed.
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

// A change of Ops regenerates OpsPattern and then Pattern. A change made directly to OpsPattern
// only rebuilds Pattern, and is lost at the next change of Ops.
void TOrvTokenTypeOps::OpsChange(const TStringList* sender) {
    if (sender == &Ops) {
        // Muted during the refill; otherwise each Add would call back and rebuild Pattern from a
        // half-filled list.
        OpsPattern.SetOnChange(nullptr);
        OpsPattern.Clear();
        for (const auto& op : Ops) OpsPattern.Add(EscapeRegex(op.Str));
        OpsPattern.SetOnChange([this] { OpsChange(&OpsPattern); });
    }
    BuildPattern();
}

// A parenthesized value is taken as a regex; any other is a set of characters, so blank and tab
// become a character class repeated by +. An empty value means that no whitespace is matched.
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

// Joins the whitespace group and the operators: \s+ with <= and < gives (\s+)|<=|<. Alternation
// takes the first branch that fits, so <= must precede <. The descending order of Ops ensures
// this, since a longer text sorts after its own prefix.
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
    // Repeated at the end because a rebuild triggered by Ops.Clear would still have seen the old
    // whitespace.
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
        // Both callbacks are off while the lists are copied, so no rebuild runs on a mix of old
        // and new content. Attach then binds them to this kind, whatever the copy brought along.
        Detach();
        CopyList(Ops, src->Ops);
        CopyList(OpsPattern, src->OpsPattern);
        whitespacePattern_ = src->whitespacePattern_;
        Attach();
    }
    // Brings over the finished Pattern, so it need not be rebuilt. For a source of another class
    // this is the whole copy, and Ops stays as it was.
    TOrvTokenType::Assign(source);
}

// ---------------------------------------------------------------------------
// TOrvTokenLevels
// ---------------------------------------------------------------------------

TOrvTokenLevels::~TOrvTokenLevels() = default;

// The content has three states: shared names with depths, a list of its own, or nothing. names_ is
// tested first because vars_ may then be just a copy built on request.
int TOrvTokenLevels::Count() const {
    if (names_) return static_cast<int>(names_->size());
    return vars_ ? vars_->Count() : 0;
}

const std::string& TOrvTokenLevels::operator[](int index) const {
    if (names_ && index >= 0 && static_cast<size_t>(index) < names_->size())
        return (*names_)[static_cast<size_t>(index)];
    // An index outside the shared names also lands here, so the list form decides how it is
    // handled.
    return Vars()[index];
}

int TOrvTokenLevels::IndexOf(std::string_view name) const {
    if (!names_) return vars_ ? vars_->IndexOf(name) : -1;
    // The names compare case-sensitively, byte for byte, as the list does.
    for (size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == name) return static_cast<int>(i);
    return -1;
}

Variant TOrvTokenLevels::GetVar(int index) const {
    if (names_ && index >= 0 && static_cast<size_t>(index) < names_->size())
        return Variant(Depth(static_cast<size_t>(index)));
    return Vars().GetVar(index);
}

Variant TOrvTokenLevels::GetVarByName(std::string_view name) const {
    int i = IndexOf(name);
    return i < 0 ? Variant() : GetVar(i);
}

// Switches to the list form before a write. The shared names are never written to, as other tokens
// read them.
TOrvVarSL& TOrvTokenLevels::OwnList() {
    if (names_) {
        // Must run before the resets: it copies names and depths into vars_, and they would be
        // lost otherwise.
        Vars();
        names_.reset();
        more_.reset();
    }
    if (!vars_) vars_ = std::make_unique<TOrvVarSL>();
    return *vars_;
}

void TOrvTokenLevels::SetVarByName(std::string_view name, const Variant& value) { OwnList().SetVarByName(name, value); }

std::string TOrvTokenLevels::Text() const { return Vars().Text(); }

std::string TOrvTokenLevels::TraceString() const { return Vars().TraceString(); }

// Compares in the shared form without building a list. A filter of ( = 1 accepts a token whose
// depth for ( is 1; a name that is absent fails, even when the filter asks for 0.
bool TOrvTokenLevels::Matches(const TOrvVarSL* filter) const {
    if (!filter || filter->Count() == 0) return true;
    if (!names_) return vars_ && vars_->Matches(filter);
    for (int i = 0; i < filter->Count(); ++i) {
        int j = IndexOf((*filter)[i]);
        if (j < 0) return false;
        if (!(GetVar(j) == filter->GetVar(i))) return false;
    }
    return true;
}

void TOrvTokenLevels::Assign(const TOrvTokenLevels& source) {
    if (&source == this) return;
    // Only the numbers are copied here; the names stay shared between both objects. A source with
    // its own list is copied in full below.
    if (source.names_) {
        SetDepths(source.names_, source.more_ ? source.more_.get() : source.inline_);
        return;
    }
    names_.reset();
    more_.reset();
    if (source.vars_)
        vars_ = std::make_unique<TOrvVarSL>(*source.vars_);
    else
        vars_.reset();
}

void TOrvTokenLevels::Assign(const TOrvVarSL& source) { OwnList().Assign(source); }

void TOrvTokenLevels::Clear() {
    names_.reset();
    more_.reset();
    vars_.reset();
}

// In the shared form this builds the list once and keeps it for later calls. It cannot go stale,
// because SetDepths drops it and OwnList drops the names before a write.
const TOrvVarSL& TOrvTokenLevels::Vars() const {
    if (!vars_) {
        vars_ = std::make_unique<TOrvVarSL>();
        if (names_)
            for (size_t i = 0; i < names_->size(); ++i) vars_->AddVar((*names_)[i], Variant(Depth(i)));
    }
    return *vars_;
}

// Four names fit in place; a fifth moves all values to the heap. more_ must be null for the
// in-place form, since Depth chooses the storage by it. Null names leave the object empty.
void TOrvTokenLevels::SetDepths(const std::shared_ptr<const TNames>& names, const int32_t* values) {
    vars_.reset();
    const size_t n = names ? names->size() : 0;
    if (n > kInline) {
        auto more = std::make_unique<int32_t[]>(n);
        std::copy(values, values + n, more.get());
        more_ = std::move(more);
    } else {
        more_.reset();
        std::copy(values, values + n, inline_);
    }
    names_ = names;
}

// ---------------------------------------------------------------------------
// TOrvToken
// ---------------------------------------------------------------------------

TOrvToken::TOrvToken(TOrvTokenList* collection) : collection_(collection) {
    Info.SetSorted(true);
    Info.SetDuplicates(dupIgnore);
}

// Clears the partner's pointer only if it still points back here, so linked tokens can be
// destroyed in either order.
TOrvToken::~TOrvToken() {
    if (openToken_ && openToken_->closeToken_ == this) openToken_->closeToken_ = nullptr;
    if (closeToken_ && closeToken_->openToken_ == this) closeToken_->openToken_ = nullptr;
}

// Keeps links one to one. If A is closed by B and C.SetOpenToken(A) is called, B loses its open
// token and A and C point at each other. Null undoes the link on both sides.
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

// The mirror of SetOpenToken: the old partner and the new token's former partner are both released
// before the link is made.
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
    // TraceString goes through Vars, so tracing a token with depths also builds and keeps its list
    // form.
    if (LevelVars.Count() > 0) out += " (" + LevelVars.TraceString() + ")";
    if (openToken_)
        out += " (OpenToken: " + openToken_->Token + "[" + Str(openToken_->index_) + "])";
    else if (closeToken_)
        out += " (CloseToken: " + closeToken_->Token + "[" + Str(closeToken_->index_) + "])";
    return out;
}

// The place in the owning list, collection_ and index_, stays as well. TokenType is copied as a
// pointer, so the source's kind must outlive this token.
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
    // Plain words split at the commas as the comma text splits them; quotes,
    // blanks and control characters take the comma text's own reading.
    const bool plain = !tokens.empty() && std::none_of(tokens.begin(), tokens.end(), [](char c) {
        return c == '"' || static_cast<unsigned char>(c) <= ' ';
    });
    if (!plain) {
        Tokens.SetCommaText(tokens);
        return;
    }
    // GROUP,BY finds the comma at 5 and adds GROUP, then goes on at 6, finds no comma, adds BY and
    // stops. The last word is added before the break, so a single word without a comma works too.
    for (size_t at = 0;;) {
        size_t comma = tokens.find(',', at);
        Tokens.Add(
            std::string(tokens.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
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
    // The hits point at tokens found by the source's search, so they are not taken over, and the
    // old ones no longer fit the new words.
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

// Overwrites the entry in place, so pointers obtained from GetSearch stay valid while its hits are
// emptied. A bad index raises in GetSearch before anything changes.
void TOrvTokenSearchList::SetSearch(int index, const TOrvTokenSearch& search) { GetSearch(index)->Assign(search); }

// Returns the index of the new search. Each search is allocated separately, so adding more does
// not move earlier ones.
int TOrvTokenSearchList::Add(std::string_view tokens, bool searchAll) {
    searches_.push_back(std::make_unique<TOrvTokenSearch>(tokens, searchAll));
    return GetCount() - 1;
}

// Writes a form such as GROUP+BY[ALL]:[4,9],ORDER[FIRST], where the numbers are token indexes.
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
                // Reads the token itself, so a trace taken after the tokens were cleared needs
                // TokensFound emptied first.
                out += Str(s.TokensFound[k]->Index());
            }
            out += ']';
        }
    }
    return out;
}
