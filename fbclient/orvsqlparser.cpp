/*
 * Cuts the token list of a SELECT into clause objects and joins them back into SQL text with added
 * WHERE conditions and ORDER BY items. CreateFromSql tokenizes the text and looks for the SELECT,
 * whose Analyze gives the clauses ranges of token indexes in one shared list. SetModifier then
 * stores named values with the Where or OrderBy clause, and GetModSql walks the tree to build the
 * result. A parent owns its clauses through its components, and pointers such as Where only refer
 * to them. Analysing again frees the clauses with the modifiers they hold, so modifiers must be
 * set afterwards.
 */
#include "fbclient/orvsqlparser.h"

#include <algorithm>

#include "foundation/trace.h"

namespace {

void TraceLine(std::string_view msg) { Trace(tlTrace, msg); }

// An empty item adds no separator either, so a clause without text leaves no gap in the joined
// SQL.
void JoinTo(std::string& list, const std::string& item, const std::string& sep) {
    if (item.empty()) return;
    if (list.empty())
        list = item;
    else
        list += sep + item;
}

std::string Str(int64_t v) { return IntToStr(v); }

}  // namespace

// ---------------------------------------------------------------------------
// TOrvParsedSQLBase
// ---------------------------------------------------------------------------

TOrvParsedSQLBase::TOrvParsedSQLBase(TObject* owner) : owner_(owner) {
    // The delimiter is copied once, at construction; a nested clause does not follow a later
    // change in its parent.
    if (auto* parent = dynamic_cast<TOrvParsedSQLBase*>(owner)) Delimiter = parent->Delimiter;
}

TOrvParsedSQLBase::~TOrvParsedSQLBase() {
    // Clauses first (they refer to the token list), then the list itself.
    components_.clear();
}

// No owner, or an owner that is not a parsed clause, makes this the root. GetModSql traces only
// there, not again for nested clauses.
bool TOrvParsedSQLBase::IsTop() const { return dynamic_cast<TOrvParsedSQLBase*>(owner_) == nullptr; }

// Both ends are inclusive. A last below first counts as an empty range: 0 and -1 pass even for an
// empty list and give empty text.
void TOrvParsedSQLBase::Setup(TOrvTokenList* tokenList, int first, int last) {
    if (!tokenList) throw EOrvParser("TOrvParsedSQLBase.Create critical error: aTokenList unassigned.");
    if (first < 0 || last >= tokenList->Count())
        throw EOrvParser("TOrvParsedSQLBase.Create critical error: aTokenFrom(" + Str(first) + ") or aTokenTo(" +
                         Str(last) + ") out of range.");
    tokenList_ = tokenList;
    tokenFrom_ = first;
    tokenTo_ = last;
    sql_ = last >= first ? tokenList->SubString(first, last) : std::string();
    // Must come last, as the analysis reads the list, the range and, for its error messages, the
    // text set above.
    Analyze();
}

// Takes ownership and returns a plain pointer, which stays valid as more components are added
// because the vector moves only the owners. A child without a list gets this one's, but no token
// range.
TOrvParsedSQLBase* TOrvParsedSQLBase::AdoptComponent(std::unique_ptr<TOrvParsedSQLBase> child) {
    if (!child->tokenList_) child->tokenList_ = tokenList_;
    components_.push_back(std::move(child));
    return components_.back().get();
}

// Destroys the child, so the caller must reset its own pointers to it. A child that is not among
// the components is ignored.
void TOrvParsedSQLBase::FreeComponent(TOrvParsedSQLBase* child) {
    auto it = std::find_if(components_.begin(), components_.end(),
                           [child](const std::unique_ptr<TOrvParsedSQLBase>& c) { return c.get() == child; });
    if (it != components_.end()) components_.erase(it);
}

void TOrvParsedSQLBase::Analyze() {}

// Kind 0 holds WHERE conditions and kind 1 ORDER BY items. Another kind has no list here.
TOrvStringList* TOrvParsedSQLBase::GetModList(int kind) {
    if (kind == 0) return &whereMods_;
    if (kind == 1) return &orderMods_;
    return nullptr;
}

const TOrvStringList* TOrvParsedSQLBase::GetModList(int kind) const {
    return const_cast<TOrvParsedSQLBase*>(this)->GetModList(kind);
}

// Asks this object first, then its owners upwards, and stops at an owner that is not a parsed
// clause.
TOrvStringList* TOrvParsedSQLBase::FindModList(int kind) {
    for (TOrvParsedSQLBase* p = this; p; p = dynamic_cast<TOrvParsedSQLBase*>(p->owner_))
        if (TOrvStringList* list = p->GetModList(kind)) return list;
    return nullptr;
}

bool TOrvParsedSQLBase::SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                                    std::string& oldValue) {
    oldValue.clear();
    TOrvStringList* list = FindModList(kind);
    if (!list) return false;
    oldValue = list->Values(name);
    // Replacing drops all modifiers of the kind, not just the one of this name. The mark 1 tells
    // the clause's GetModSql to leave out the original text; if value is empty the entry is
    // skipped there and the original text returns.
    if (replace) {
        list->Clear();
        list->AddData(std::string(name) + "=" + std::string(value), 1);
        return true;
    }
    // Without replace the other names keep their values. An empty value for a name not in the list
    // changes nothing.
    int i = list->IndexOfName(name);
    if (i >= 0)
        list->SetValueFromIndex(i, value);  // keeps the entry's mark; empty deletes
    else if (!value.empty())
        list->Add(std::string(name) + "=" + std::string(value));
    return true;
}

// Searches the whole tree, since modifiers sit in the clauses. An entry counts even when its value
// is empty.
bool TOrvParsedSQLBase::GetModified() const {
    if (whereMods_.Count() > 0 || orderMods_.Count() > 0) return true;
    for (const auto& c : components_)
        if (c->GetModified()) return true;
    return false;
}

std::string TOrvParsedSQLBase::GetModSql() const {
    const bool top = IsTop();
    if (top && TraceWanted(tlTrace)) TraceLine(std::string(ClassName()) + "(TOrvParsedSQLBase).GetModSql...");
    std::string result;
    for (const auto& c : components_) JoinTo(result, c->GetModSql(), Delimiter);
    // A clause without components, or whose components give no text, returns its source text.
    if (result.empty()) result = sql_;
    if (top && TraceWanted(tlTrace))
        TraceLine("..." + std::string(ClassName()) + "(TOrvParsedSQLBase).GetModSql: " + result);
    return result;
}

std::string TOrvParsedSQLBase::GetTraceString() const {
    std::string out;
    if (!Name.empty())
        out = Name + "[" + ClassName() + "]: " + sql_;
    else
        out = std::string(ClassName()) + ": " + sql_;
    if (ownedTokenList_) out += "\r\nTokenList: " + ownedTokenList_->GetTraceString();
    return out;
}

// Copies text, range and modifiers but not the components. The token list is shared, so the one
// that source refers to must outlive its use here.
void TOrvParsedSQLBase::Assign(const TOrvParsedSQLBase& source) {
    if (&source == this) return;
    sql_ = source.sql_;
    // A list this object built stays owned (its clauses still refer to it).
    tokenList_ = source.tokenList_;
    tokenFrom_ = source.tokenFrom_;
    tokenTo_ = source.tokenTo_;
    whereMods_.Assign(source.whereMods_);
    orderMods_.Assign(source.orderMods_);
}

// ---------------------------------------------------------------------------
// Clauses with modifiers
// ---------------------------------------------------------------------------

namespace {
// The values of a modifier list in order (empty ones skipped), and whether
// the first of them was set with the replace mark.
std::vector<std::string> ModValues(const TOrvStringList& list, bool& replaceMark) {
    std::vector<std::string> values;
    replaceMark = false;
    for (int i = 0; i < list.Count(); ++i) {
        std::string v = list.ValueFromIndex(i);
        if (v.empty()) continue;
        // Only the first non-empty entry decides: values behind a replacing one join it, and the
        // original clause stays out.
        if (values.empty()) replaceMark = list.Data(i) == 1;
        values.push_back(std::move(v));
    }
    return values;
}
}  // namespace

// Conditions are bracketed one by one and the original as a whole, so an OR inside either cannot
// change the meaning of the AND between them. Apart from spacing, "WHERE a = 1 OR b = 2" with the
// values "c = 3" and "d = 4" becomes "WHERE (a = 1 OR b = 2) AND ((c = 3) AND (d = 4))".
std::string TOrvParsedSQLWhere::GetModSql() const {
    std::string own = TOrvParsedSQLBase::GetModSql();
    bool mark;
    std::vector<std::string> values = ModValues(whereMods_, mark);
    if (values.empty()) return own;
    std::string conds;
    for (const auto& v : values) conds += (conds.empty() ? "(" : " AND (") + v + ")";
    if (own.empty() || mark) return "WHERE " + conds;
    std::string existing;
    // Starts one token later to leave out the WHERE keyword, which the result writes itself.
    if (tokenList_ && tokenFrom_ >= 0 && tokenFrom_ + 1 <= tokenTo_)
        existing = tokenList_->SubString(tokenFrom_ + 1, tokenTo_);
    return "WHERE (" + existing + ") AND (" + conds + ")";
}

// Added items sort after the original ones: "ORDER BY a" with the value "b DESC" gives "ORDER BY
// a,b DESC".
std::string TOrvParsedSQLOrderBy::GetModSql() const {
    std::string own = TOrvParsedSQLBase::GetModSql();
    bool mark;
    std::vector<std::string> values = ModValues(orderMods_, mark);
    if (values.empty()) return own;
    std::string items;
    for (const auto& v : values) {
        if (!items.empty()) items += ',';
        items += v;
    }
    if (own.empty() || mark) return "ORDER BY " + items;
    return own + "," + items;
}

// ---------------------------------------------------------------------------
// TOrvParsedSQLSelect
// ---------------------------------------------------------------------------

TOrvParsedSQLSelect::TOrvParsedSQLSelect(TObject* owner) : TOrvParsedSQLBase(owner) {}

// The components own the clauses, so every pointer to them is cleared before they are freed.
void TOrvParsedSQLSelect::FreeClauses() {
    CTE = nullptr;
    Select = nullptr;
    From = nullptr;
    Where = nullptr;
    GroupBy = nullptr;
    Having = nullptr;
    Plan = nullptr;
    Unions.clear();
    OrderBy = nullptr;
    Rows = nullptr;
    while (!Components().empty()) FreeComponent(Components().back().get());
}

namespace {
// The clause keywords as searches, built once per thread: building them for
// every statement cost more than the search. Only the search itself uses
// them (the clauses are made after it), so one set per thread suffices.
enum { sWith, sSelect, sFrom, sWhere, sGroupBy, sHaving, sPlan, sUnion, sOrderBy, sRows };
// The searches must be added in the order of the enum above, because Analyze picks the clause by
// the position of its search.
TOrvTokenSearchList& ClauseSearches() {
    thread_local TOrvTokenSearchList searches;
    if (searches.GetCount() == 0) {
        searches.Sorted = true;
        searches.Add("WITH", false);
        searches.Add("SELECT", false);
        searches.Add("FROM", false);
        searches.Add("WHERE", false);
        searches.Add("GROUP,BY", false);
        searches.Add("HAVING", false);
        searches.Add("PLAN", false);
        searches.Add("UNION", true);
        searches.Add("ORDER,BY", false);
        searches.Add("ROWS", false);
    }
    // The results of the previous statement are dropped first; they point to tokens of a list that
    // may be gone.
    for (int s = 0; s < searches.GetCount(); ++s) searches.GetSearch(s)->TokensFound.clear();
    return searches;
}

// An index outside the list gives false, so callers can look at the next token without checking
// for the end.
bool IsBareWord(const TOrvTokenList& list, int index, const char* word) {
    if (index < 0 || index >= list.Count()) return false;
    const TOrvToken* t = list.GetToken(index);
    return (t->Attributes & otaBareWord) != 0 && t->Token == word;
}
}  // namespace

void TOrvParsedSQLSelect::Analyze() {
    if (TraceWanted(tlTrace)) TraceLine("TOrvParsedSQLSelect.Analyze...");
    FreeClauses();
    UnionSelect = false;
    UnionAll = false;
    if (!tokenList_ || tokenFrom_ < 0) return;
    const TOrvTokenList& list = *tokenList_;

    int start = tokenFrom_;
    // The range of a UNION part begins with its own UNION keyword. The search has to start behind
    // it, or the part would find itself again and create a child over the same range without end.
    if (IsBareWord(list, start, "UNION")) {
        UnionSelect = true;
        ++start;
        if (IsBareWord(list, start, "ALL")) {
            ++start;
            UnionAll = true;
        } else if (IsBareWord(list, start, "DISTINCT")) {
            // DISTINCT sets no flag: it is what a plain UNION means, so the regenerated text omits
            // the word.
            ++start;
        }
    }

    struct Hit {
        int index;
        int search;
    };
    // Copied out before any child is made, since analysing a UNION part clears and refills the
    // same searches of this thread.
    std::vector<Hit> hits;
    {
        TOrvTokenSearchList& searches = ClauseSearches();
        // Clause keywords count only outside brackets and only as bare words:
        // never a string literal or a quoted name spelled like one.
        static const TOrvLevelFilter depth0{{"(", Variant(int32_t(0))}};
        if (start <= tokenTo_) tokenList_->FindTokens(&searches, depth0, otaBareWord, start, 0, tokenTo_);
        for (int s = 0; s < searches.GetCount(); ++s)
            for (TOrvToken* t : searches.GetSearch(s)->TokensFound)
                if (t->Index() <= tokenTo_) hits.push_back({t->Index(), s});
    }
    // A clause ends at the token before the next hit, so hits must be in text order. They are
    // gathered search by search, which is why the searches follow the clause order of SQL. Hits at
    // tokens 0, 2 and 4 with tokenTo_ 7 give the ranges 0-1, 2-3 and 4-7.
    for (size_t h = 0; h < hits.size(); ++h) {
        int first = hits[h].index;
        int last = h + 1 < hits.size() ? hits[h + 1].index - 1 : tokenTo_;
        switch (hits[h].search) {
            case sWith:
                CTE = CreateChild<TOrvParsedSQLCTE>(this, tokenList_, first, last);
                break;
            case sSelect:
                Select = CreateChild<TOrvParsedSQLSelectFlds>(this, tokenList_, first, last);
                break;
            case sFrom:
                From = CreateChild<TOrvParsedSQLTabs>(this, tokenList_, first, last);
                break;
            case sWhere:
                Where = CreateChild<TOrvParsedSQLWhere>(this, tokenList_, first, last);
                break;
            case sGroupBy:
                GroupBy = CreateChild<TOrvParsedSQLGroupBy>(this, tokenList_, first, last);
                break;
            case sHaving:
                Having = CreateChild<TOrvParsedSQLHaving>(this, tokenList_, first, last);
                break;
            case sPlan:
                Plan = CreateChild<TOrvParsedSQLPlan>(this, tokenList_, first, last);
                break;
            case sUnion:
                // An ORDER BY or ROWS hit after the UNION ends the part's range and stays with
                // this SELECT, where it applies to the whole union.
                Unions.push_back(CreateChild<TOrvParsedSQLSelect>(this, tokenList_, first, last));
                break;
            case sOrderBy:
                OrderBy = CreateChild<TOrvParsedSQLOrderBy>(this, tokenList_, first, last);
                break;
            case sRows:
                Rows = CreateChild<TOrvParsedSQLRows>(this, tokenList_, first, last);
                break;
            default:
                break;
        }
    }
    // Both checks run for a UNION part too, so one incomplete part fails the whole statement.
    if (!Select) throw EOrvParser("TOrvParsedSQLSelect.Analyze error: No select fields found in \"" + sql_ + "\"");
    if (!From) throw EOrvParser("TOrvParsedSQLSelect.Analyze error: No select tables found in \"" + sql_ + "\"");
    if (TraceWanted(tlTrace)) TraceLine("...TOrvSQLSelect.Analyze");
}

bool TOrvParsedSQLSelect::SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                                      std::string& oldValue) {
    oldValue.clear();
    if (kind == 0) {
        // A missing clause is created empty, so its text comes from the modifiers alone; if it
        // gets no value it adds nothing to the SQL. Conditions go to this SELECT, not to its UNION
        // parts.
        if (!Where)
            Where = static_cast<TOrvParsedSQLWhere*>(AdoptComponent(std::make_unique<TOrvParsedSQLWhere>(this)));
        return Where->SetModifier(kind, name, value, replace, oldValue);
    }
    if (kind == 1) {
        if (!OrderBy)
            OrderBy = static_cast<TOrvParsedSQLOrderBy*>(AdoptComponent(std::make_unique<TOrvParsedSQLOrderBy>(this)));
        return OrderBy->SetModifier(kind, name, value, replace, oldValue);
    }
    return false;
}

// Clauses are written in SQL order rather than component order: a WHERE created by SetModifier is
// the last component, yet has to stand before an existing ORDER BY.
std::string TOrvParsedSQLSelect::GetModSql() const {
    std::string result;
    if (UnionSelect) result = UnionAll ? "UNION" + Delimiter + "ALL" : "UNION";
    auto add = [&](const TOrvParsedSQLBase* clause) {
        if (clause) JoinTo(result, clause->GetModSql(), Delimiter);
    };
    add(CTE);
    add(Select);
    add(From);
    add(Where);
    add(GroupBy);
    add(Having);
    add(Plan);
    for (const TOrvParsedSQLSelect* part : Unions) add(part);
    add(OrderBy);
    add(Rows);
    return result;
}

// ---------------------------------------------------------------------------
// TOrvParsedSQL
// ---------------------------------------------------------------------------

TOrvParsedSQL::TOrvParsedSQL(TObject* owner) : TOrvParsedSQLBase(owner) {}

// Text without tokens, or a statement that is not a SELECT, is no error: there is then no SELECT
// object, and GetModSql returns the text as given.
std::unique_ptr<TOrvParsedSQL> TOrvParsedSQL::CreateFromSql(TObject* owner, std::string_view sql) {
    auto parsed = std::make_unique<TOrvParsedSQL>(owner);
    parsed->sql_ = std::string(sql);
    parsed->ownedTokenList_ = CreateSQLTokenList();
    parsed->tokenList_ = parsed->ownedTokenList_.get();
    TOrvTokenList& list = *parsed->tokenList_;
    list.Tokenize(sql);
    if (list.Count() > 0) {
        // A line comment that runs to the end of the text gets its line feed in
        // the model: text joined after it (a new WHERE, an ORDER BY item) must
        // not end up inside the comment.
        TOrvToken* last = list.GetToken(list.Count() - 1);
        if (last->TokenType && last->TokenType->Name == "COMMENT" && StartsStr("--", last->Value) &&
            !EndsStr("\n", last->Value)) {
            // The list's input and the token are extended alike, while sql_ keeps the text as
            // passed in.
            list.InputString += '\n';
            last->Value += '\n';
            last->Token += '\n';
        }
        parsed->tokenFrom_ = 0;
        parsed->tokenTo_ = list.Count() - 1;
    }
    // Has to follow the line feed step, because the clauses take their text from the list when
    // they are set up.
    parsed->Analyze();
    return parsed;
}

void TOrvParsedSQL::Analyze() {
    // The old SELECT is freed first; left among the components, it would be joined into the result
    // beside the new one.
    if (selectSql_) FreeComponent(selectSql_);
    selectSql_ = nullptr;
    selectFrom_ = -1;
    if (!tokenList_ || tokenList_->Count() == 0) return;
    // Comments before the statement do not hide it.
    int k = 0;
    while (k < tokenList_->Count()) {
        const TOrvToken* t = tokenList_->GetToken(k);
        if (!(t->IsWhitespace || (t->TokenType && t->TokenType->Name == "COMMENT"))) break;
        ++k;
    }
    // Other statements leave selectSql_ null, and SetModifier then returns false.
    if (!IsBareWord(*tokenList_, k, "WITH") && !IsBareWord(*tokenList_, k, "SELECT")) return;
    selectSql_ = CreateChild<TOrvParsedSQLSelect>(this, tokenList_, k, tokenList_->Count() - 1);
    selectFrom_ = k;
}

bool TOrvParsedSQL::SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                                std::string& oldValue) {
    oldValue.clear();
    if (!selectSql_) return false;
    return selectSql_->SetModifier(kind, name, value, replace, oldValue);
}

std::string TOrvParsedSQL::GetModSql() const {
    std::string result = TOrvParsedSQLBase::GetModSql();
    // Leading comments stay in front of the regenerated SELECT.
    if (selectSql_ && selectFrom_ > 0) {
        const TOrvToken* first = tokenList_->GetToken(selectFrom_);
        // The SELECT's range starts at its first keyword, so the text before it must be put back.
        // Pos counts from 1: a SELECT at position 11 has 10 characters in front.
        result = tokenList_->InputString.substr(0, static_cast<size_t>(first->Pos - 1)) + result;
    }
    return result;
}
