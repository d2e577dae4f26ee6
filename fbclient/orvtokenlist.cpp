/*
 * Cuts a text into tokens, works out how deeply each token is nested in bracket pairs, and finds
 * token sequences by text, attributes and depth. Tokenize tries the token kinds in list order at
 * each offset, falls back on the operator pattern, and ends with LevelAdjust, which sets the
 * depths and partner links that FindTokens relies on to filter and to jump over brackets. The list
 * owns its tokens in raw memory blocks, so their addresses hold until ClearTokens. Tokens point at
 * their kinds, which is why Assign must map the source's kinds to its own.
 */
#include "fbclient/orvsqltoken.h"

#include <algorithm>
#include <new>

#include "fbclient/orvregex.h"
#include "fbclient/orvsqltokenutil.h"
#include "foundation/scopeexit.h"

using namespace orvsqltok;

// ---------------------------------------------------------------------------
// TOrvTokenList
// ---------------------------------------------------------------------------

TOrvTokenList::TOrvTokenList()
    : tokenTypeOps_(std::make_unique<TOrvTokenTypeOps>(this)),
      tokenTypeUnknown_(std::make_unique<TOrvTokenType>(this)) {
    tokenTypeOps_->Name = "TTOPS";
    tokenTypeUnknown_->Name = "UNKNOWN";
}

// The delegated constructor has already built a default operator kind, which SetTokenTypeOps then
// replaces with the one described here.
TOrvTokenList::TOrvTokenList(std::string opsName, std::string_view operators, std::string_view whitespace,
                             TOrvCharCase charCase)
    : TOrvTokenList() {
    SetTokenTypeOps(std::make_unique<TOrvTokenTypeOps>(this, std::move(opsName), operators, whitespace, charCase));
}

// The tokens live in plain byte blocks reached through raw pointers, so freeing the members alone
// would never run the tokens' destructors. Doing it in the body also means that the kinds still
// exist while the tokens die.
TOrvTokenList::~TOrvTokenList() { ClearTokens(); }

// The order of adding is the order of trying in Tokenize, where the first kind that matches wins.
// A null kind is kept as an empty place: Tokenize skips it, while GetTokenType and an Assign from
// this list throw on it.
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

// Null brings back a default operator kind, so the pointer is not left empty. The compiled
// expression belongs to the old kind's pattern and is dropped; Tokenize builds a new one when it
// needs it.
void TOrvTokenList::SetTokenTypeOps(std::unique_ptr<TOrvTokenTypeOps> kind) {
    if (!kind) kind = std::make_unique<TOrvTokenTypeOps>(this);
    kind->TokenList = this;
    tokenTypeOps_ = std::move(kind);
    opsRe_.reset();
}

TOrvToken* TOrvTokenList::GetToken(int index) const {
    if (index < 0 || index >= Count()) throw EOrvParser("List index out of bounds (" + Str(index) + ")");
    return tokens_[static_cast<size_t>(index)];
}

void TOrvTokenList::SetToken(int index, const TOrvToken& source) { GetToken(index)->Assign(source); }

// Makes room for n more tokens in one piece. When the current block has too few free slots, a new
// block of exactly n is started and the rest of the old one stays unused: with 10 of 16 slots
// taken and n = 10, six slots are given up. Blocks are not moved or resized, because the tokens in
// them are referred to by address.
void TOrvTokenList::ReserveTokens(size_t n) {
    tokens_.reserve(tokens_.size() + n);
    if (blockCap_ - blockUsed_ >= n) return;
    blocks_.push_back(std::unique_ptr<std::byte[]>(new std::byte[n * sizeof(TOrvToken)]));
    blockUsed_ = 0;
    blockCap_ = n;
}

TOrvToken* TOrvTokenList::AddToken() {
    // Doubling keeps allocations rare: blocks of 16, 32, 64 and so on when nothing else reserves.
    if (blockUsed_ == blockCap_) ReserveTokens(std::max<size_t>(16, blockCap_ * 2));
    // The list entry is made before the token, so once the constructor has succeeded nothing
    // further can throw and leave a built token that the list does not know.
    tokens_.push_back(nullptr);
    void* slot = blocks_.back().get() + blockUsed_ * sizeof(TOrvToken);
    TOrvToken* t;
    try {
        t = new (slot) TOrvToken(this);
    } catch (...) {
        // The slot was not counted yet, so the next call uses it again; only the list entry has to
        // be taken back.
        tokens_.pop_back();
        throw;
    }
    ++blockUsed_;
    t->index_ = Count() - 1;
    tokens_.back() = t;
    return t;
}

void TOrvTokenList::ClearTokens() {
    // Partners die together: drop the links first so no destructor reaches a freed token.
    for (TOrvToken* t : tokens_) t->openToken_ = t->closeToken_ = nullptr;
    // Placement new built these objects, so their destructors must be called by hand before the
    // blocks are released.
    for (TOrvToken* t : tokens_) t->~TOrvToken();
    tokens_.clear();
    blocks_.clear();
    blockUsed_ = blockCap_ = 0;
}

// Moves CurrentPos over text by bytes, not characters: a two-byte UTF-8 letter adds 2 to Col and
// Pos. Over "ab\nc" Row grows by 1, Pos by 4, and Col ends at 2.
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
    // An empty text means scanning the present InputString again. The copy is built before the
    // assignment, so text may itself be a view into InputString.
    if (!text.empty() && text != InputString) InputString = std::string(text);
    CurrentPos = TOrvTokenPos{};
    const std::string& input = InputString;
    const bool trace = TraceOn();
    // The direct SQL scanner is used only with tracing off, since the general loop below is what
    // writes a trace line for each match.
    if (!trace && sqlScanner_ && SqlKindsIntact()) {
        TokenizeSql();
        LevelAdjust();
        return;
    }

    TOrvRegex* opsRe = nullptr;
    if (tokenTypeOps_ && !tokenTypeOps_->Pattern.empty()) {
        // The compiled expression is kept between calls and rebuilt only when the pattern's text
        // has changed.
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
    // The guard also switches the memory off when the loop throws; offsets remembered for this
    // text would be wrong for another.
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
            // An empty token would leave off where it is, and the loop would never end.
            if (tok->Value.empty()) throw EOrvParser("Matched token of length 0", CurrentPos);
            off += tok->Value.size();
            Advance(tok->Value);
            continue;
        }
        size_t ms, me;
        bool ws = false;
        // The search is not tied to off: it may find an operator or whitespace further on. With
        // off = 5 and a match over bytes 8 to 9 (end excluded), bytes 5 to 7 become one UNKNOWN
        // token, then the match is handled and scanning goes on at 9, where the kinds get their
        // turn again.
        if (opsRe && opsRe->Exec(input, off, false, ms, me, &ws)) {
            std::string_view matched(input.data() + ms, me - ms);
            // Only an empty match right at off is an error, as it makes no progress; one further
            // on still moves off forward.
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
                // CurrentPos must pass the skipped text first, so that it stands at the match when
                // the next token is made.
                Advance(skipped);
            }
            if (!ws || ReturnWhitespaceTokens) {
                TOrvToken* t = tokenTypeOps_->NewToken();
                t->Value = std::string(matched);
                t->Token = tokenTypeOps_->FormatValue(matched);
                t->IsWhitespace = ws;
            }
            // Whitespace that yields no token still has to be counted, or the positions of all
            // later tokens would be too small.
            Advance(matched);
            off = me;
            continue;
        }
        // Reached when no kind matches and the operator pattern is absent or finds nothing in the
        // whole rest. The message quotes at most 20 bytes, that is 17 and the dots. Tokens made so
        // far stay in the list, without a level pass.
        throw EOrvParser("No matching token found for substring \"" +
                             Truncated(std::string_view(input).substr(off), 20, "...") + "\"",
                         CurrentPos);
    }
    LevelAdjust();
}

// Gives each token its depth per bracket pair and links closes to their opens. An opening token
// gets the depth before it counts, a closing one the depth after, so both carry the depth outside
// the pair. For "(a(b))" with the pair "(" and ")" the depths are 0, 1, 1, 2, 1, 0.
void TOrvTokenList::LevelAdjust() {
    if (LevelTokens.Empty()) return;
    const bool trace = TraceOn();
    if (trace) TraceLine("TOrvTokenList.LevelAdjust...");
    std::vector<std::string> opens, closes;
    // The depth variables as a sorted name list holds them: one per distinct
    // opening text, the last pair of that text setting its value.
    TOrvVarSL store;
    for (int k = 0; k < LevelTokens.Count(); ++k) {
        opens.push_back(LevelTokens.Names(k));
        closes.push_back(LevelTokens.ValueFromIndex(k));
        store.SetVarByName(opens.back(), Variant(int32_t(0)));
    }
    auto names = std::make_shared<TOrvTokenLevels::TNames>();
    for (int i = 0; i < store.Count(); ++i) names->push_back(store[i]);
    // When the names are unchanged the old shared list is kept, so tokens go on pointing at the
    // same object; FindTokens recognises it by address.
    if (levelNames_ && *levelNames_ == *names)
        names.reset();
    else
        levelNames_ = std::move(names);
    std::vector<size_t> slot(opens.size());
    // Pairs with the same opening text share one slot in values, though each pair keeps its own
    // counter in levels.
    for (size_t k = 0; k < opens.size(); ++k) slot[k] = static_cast<size_t>(store.IndexOf(opens[k]));
    std::vector<int32_t> values(levelNames_->size(), 0);
    std::vector<int32_t> levels(opens.size(), 0);
    // The open bracket of each pair still waiting for its close. The nearest
    // earlier open bracket at the close's own depth is always the innermost one
    // still open, so a stack per pair finds it without walking back.
    std::vector<std::vector<TOrvToken*>> open(opens.size());
    for (TOrvToken* t : tokens_) {
        // The pair this token opens, or -1. The counting waits until the token's own depths are
        // set.
        int remembered = -1;
        if (t->TokenType && t->TokenType == tokenTypeOps_.get() && !t->IsWhitespace) {
            for (size_t k = 0; k < opens.size() && remembered < 0; ++k)
                if (SameText(t->Token, opens[k])) remembered = static_cast<int>(k);
            if (remembered < 0) {
                for (size_t k = 0; k < closes.size(); ++k) {
                    if (!SameText(t->Token, closes[k])) continue;
                    // A close without an open takes the depth below zero, to -1 for the first one,
                    // and gets no partner.
                    values[slot[k]] = --levels[k];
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
        t->LevelVars.SetDepths(levelNames_, values.data());
        if (remembered >= 0) {
            size_t k = static_cast<size_t>(remembered);
            values[slot[k]] = ++levels[k];
            open[k].push_back(t);
        }
    }
    if (trace) TraceLine("...TOrvTokenList.LevelAdjust");
}

// Walks from start and looks for all searches at once. Direction 0 goes forward, any other value
// backward; a negative stop means up to the end of the list in that direction. Hits are appended
// to the TokensFound of their search, and the first hit of the walk is returned, or null. A start
// outside the list gives null and does not throw.
TOrvToken* TOrvTokenList::FindTokens(TOrvTokenSearchList* searches, const TOrvLevelFilter& filter, uint32_t attributes,
                                     int start, int direction, int stop) {
    if (!searches) return nullptr;
    TOrvVarSL filterStore;
    for (const auto& [name, value] : filter) filterStore.SetVarByName(name, value);
    // The filter over the depth names of the last level pass: the index of
    // each name there (-1: none) and its value, an integer compared as one.
    struct Wanted {
        int index;
        Variant value;
        bool integer;
        int32_t depth;  // the value, when an integer
    };
    std::vector<Wanted> wanted;
    const TOrvTokenLevels::TNames* names = levelNames_.get();
    if (names) {
        for (int f = 0; f < filterStore.Count(); ++f) {
            const auto at = std::find(names->begin(), names->end(), filterStore[f]);
            Variant v = filterStore.GetVar(f);
            const bool integer = v.VarType() == varInteger;
            const int32_t depth = integer ? v.AsInteger() : 0;
            wanted.push_back(
                {at == names->end() ? -1 : static_cast<int>(at - names->begin()), std::move(v), integer, depth});
        }
    }
    auto levelsMatch = [&](const TOrvTokenLevels& levels) {
        if (filterStore.Count() == 0) return true;
        // Depths set under another name list cannot be read by these indexes, so they take the
        // slower comparison by name.
        if (!names || levels.SharedNames() != names) return levels.Matches(&filterStore);
        for (const Wanted& w : wanted) {
            // A filter name that the level pass did not know can match no token.
            if (w.index < 0) return false;
            const int32_t depth = levels.Depth(static_cast<size_t>(w.index));
            if (w.integer ? depth != w.depth : !(Variant(depth) == w.value)) return false;
        }
        return true;
    };

    struct Entry {
        const std::string* first;  // the search's first token text
        TOrvTokenSearch* search;
    };
    std::vector<Entry> table;
    for (int i = 0; i < searches->GetCount(); ++i) {
        TOrvTokenSearch* s = searches->GetSearch(i);
        // A search without tokens is left out, because the table is keyed by the first token.
        if (s->Tokens.Count() > 0) table.push_back({&s->Tokens[0], s});
    }
    // Sorting puts searches with the same first text side by side, so the inner loop can handle
    // them as one run. With Sorted set, the caller's order carries meaning and must stay.
    if (!searches->Sorted)
        std::stable_sort(table.begin(), table.end(),
                         [](const Entry& a, const Entry& b) { return CompareText(*a.first, *b.first) < 0; });

    const bool forward = direction == 0;
    const int last = stop >= 0 ? stop : (forward ? Count() - 1 : 0);
    TOrvToken* result = nullptr;
    int i = start;
    while (!table.empty() && (forward ? (i < Count() && i <= last) : (i >= 0 && i >= last))) {
        if (i < 0 || i >= Count()) break;
        TOrvToken* t = tokens_[static_cast<size_t>(i)];
        // Every bit in attributes must be set on the token; 0 accepts all tokens.
        bool qualifies = (t->Attributes & attributes) == attributes && levelsMatch(t->LevelVars);
        if (qualifies) {
            size_t j = 0;
            // Texts of another length never match: no call for them.
            while (j < table.size() &&
                   (table[j].first->size() != t->Token.size() || !SameText(*table[j].first, t->Token)))
                ++j;
            if (j < table.size()) {
                const std::string firstText = *table[j].first;
                while (j < table.size() && *table[j].first == firstText) {
                    TOrvTokenSearch* s = table[j].search;
                    bool hit = true;
                    // The remaining tokens are read onwards from i, in backward walks too, and may
                    // lie beyond stop. They are checked for text and attributes, but not for
                    // depth.
                    for (int k = 1; k < s->Tokens.Count() && hit; ++k) {
                        int idx = i + k;
                        if (idx >= Count()) {
                            hit = false;
                            break;
                        }
                        const TOrvToken* next = tokens_[static_cast<size_t>(idx)];
                        hit = next->Token == s->Tokens[k] && (next->Attributes & attributes) == attributes;
                    }
                    if (!hit) {
                        ++j;
                        continue;
                    }
                    s->TokensFound.push_back(t);
                    if (!result) result = t;
                    // In Sorted mode a hit gives up the searches listed before it. With A, B and C
                    // waiting, a hit on B drops A; B itself then goes as well unless it has
                    // SearchAll, which leaves C.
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
        // With a filter, a qualifying bracket leads straight to its partner, and the tokens
        // between are not looked at: an open bracket at 4 whose close is at 9 moves i from 4 to 9.
        // The partner itself is still examined. The index comparisons make sure that the walk
        // keeps its direction.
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

// The search list is local, so the returned token is all that the caller gets.
TOrvToken* TOrvTokenList::FindTokens(std::string_view tokens, const TOrvLevelFilter& filter, uint32_t attributes,
                                     int start, int direction, int stop) {
    TOrvTokenSearchList searches;
    searches.Add(tokens, false);
    return FindTokens(&searches, filter, attributes, start, direction, stop);
}

// Returns the input from the start of one token to the end of another, both included, along with
// whatever lies between them, even whitespace that yielded no token. Pos counts from 1: with Pos 3
// for the first, and Pos 8 and a 4-byte Value for the last, it takes 8 + 4 - 3 = 9 bytes from
// offset 2. A length of zero or less, as with reversed indexes, gives an empty string.
std::string TOrvTokenList::SubString(int from, int to) const {
    if (from < 0 || from >= Count() || to < 0 || to >= Count())
        throw EOrvParser("TOrvTokenList.SubString(" + Str(from) + "," + Str(to) + "): list index out of bounds!");
    const TOrvToken* a = tokens_[static_cast<size_t>(from)];
    const TOrvToken* b = tokens_[static_cast<size_t>(to)];
    int64_t begin = a->Pos - 1;
    int64_t len = static_cast<int64_t>(b->Pos) + static_cast<int64_t>(b->Value.size()) - a->Pos;
    if (len <= 0 || begin < 0 || static_cast<size_t>(begin) >= InputString.size()) return std::string();
    return InputString.substr(static_cast<size_t>(begin), static_cast<size_t>(len));
}

void TOrvTokenList::Assign(const TOrvTokenList& source) {
    if (&source == this) return;
    // Checked before anything is cleared, so a failure here leaves this list as it was.
    for (int i = 0; i < source.TokenTypeCount(); ++i)
        if (!source.tokenTypes_[static_cast<size_t>(i)])
            throw EOrvParser("Unassigned tokentype in src.TokenTypes(" + Str(i) + ")");
    // Tokens go before the kinds they point to.
    ClearTokens();
    tokenTypes_.clear();
    // The copy tokenizes with the general loop, whatever the source used.
    sqlScanner_ = false;
    InputString = source.InputString;
    // Kinds of the copy stand in for the source's in the copied tokens.
    std::vector<std::pair<const TOrvTokenType*, TOrvTokenType*>> kindMap;
    for (const auto& src : source.tokenTypes_) {
        // NewInstance is asked of the source kind itself, and the new kind belongs to this list.
        std::unique_ptr<TOrvTokenType> kind = src->NewInstance(this);
        kind->Assign(*src);
        kind->Name = src->Name;
        kindMap.emplace_back(src.get(), kind.get());
        AddTokenType(std::move(kind));
    }
    tokenTypeOps_->Assign(*source.tokenTypeOps_);
    tokenTypeOps_->Name = source.tokenTypeOps_->Name;
    kindMap.emplace_back(source.tokenTypeOps_.get(), tokenTypeOps_.get());
    // The UNKNOWN kind is not copied, only mapped, so that such tokens point at this list's own.
    kindMap.emplace_back(source.tokenTypeUnknown_.get(), tokenTypeUnknown_.get());
    opsRe_.reset();
    LevelTokens.Assign(source.LevelTokens);
    // The copied tokens keep the depth names they share with the source.
    levelNames_ = source.levelNames_;
    CurrentPos = source.CurrentPos;
    ReturnWhitespaceTokens = source.ReturnWhitespaceTokens;
    for (const auto& src : source.tokens_) {
        TOrvToken* t = AddToken();
        t->Assign(*src);
        // Without this exchange a copied token would point at a kind owned by the source and
        // dangle once the source is gone.
        for (const auto& [from, to] : kindMap)
            if (t->TokenType == from) {
                t->TokenType = to;
                break;
            }
    }
    // Partners are linked by index after all tokens exist: this list was emptied and refilled in
    // order, so equal indexes mean corresponding tokens.
    for (size_t i = 0; i < source.tokens_.size(); ++i)
        if (const TOrvToken* partner = source.tokens_[i]->OpenToken())
            if (partner->Index() >= 0 && partner->Index() < Count())
                tokens_[i]->SetOpenToken(tokens_[static_cast<size_t>(partner->Index())]);
}

// Puts the whole input on the first line, then one indented line per token in list order.
std::string TOrvTokenList::GetTraceString() const {
    std::string out = ClassName();
    if (!InputString.empty()) out += "(" + InputString + ")";
    out += "\r\n  Tokens:";
    for (const auto& t : tokens_) out += "\r\n    " + t->GetTraceString();
    return out;
}
