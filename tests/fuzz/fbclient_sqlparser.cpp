// libFuzzer target: the SQL tokenizer and the clause splitter on any bytes.
// Refusals (EOrvParser) are fine; anything else that escapes, a memory fault,
// or a broken invariant of the token list or of the regenerated text is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fbclient/orvsqlparser.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckTokens(const TOrvTokenList& list) {
    const std::string& in = list.InputString;
    int64_t previousEnd = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TOrvToken* t = list.GetToken(i);
        Check(t->Index() == i);
        Check(t->Pos >= 1 && !t->Value.empty());
        size_t at = static_cast<size_t>(t->Pos - 1);
        // Tokens are the input's own bytes, in order, without overlap.
        Check(at + t->Value.size() <= in.size());
        Check(std::string_view(in).substr(at, t->Value.size()) == t->Value);
        Check(static_cast<int64_t>(at) >= previousEnd);
        previousEnd = static_cast<int64_t>(at + t->Value.size());
        // Bracket links point both ways.
        if (t->OpenToken()) Check(t->OpenToken()->CloseToken() == t && t->OpenToken()->Index() < i);
        if (t->CloseToken()) Check(t->CloseToken()->OpenToken() == t && t->CloseToken()->Index() > i);
    }
}

// The depth of every token counted afresh: the opening brackets before it
// less the closing ones up to and including it.
void CheckDepths(const TOrvTokenList& list) {
    int32_t depth = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TOrvToken* t = list.GetToken(i);
        const bool op = t->TokenType == list.TokenTypeOps() && !t->IsWhitespace;
        if (op && t->Token == ")") --depth;
        Check(t->LevelVars.Count() == 1 && t->LevelVars[0] == "(");
        Check(t->LevelVars.GetVarByName("(").AsInteger() == depth);
        Check(t->LevelVars.Vars().GetVarByName("(").AsInteger() == depth);
        if (op && t->Token == "(") ++depth;
    }
}

// Every hit of a search under a depth filter stands at that depth.
void CheckHitDepths(const TOrvTokenSearchList& searches, int32_t depth) {
    for (int s = 0; s < searches.GetCount(); ++s)
        for (const TOrvToken* t : searches.GetSearch(s)->TokensFound)
            Check(t->LevelVars.GetVarByName("(").AsInteger() == depth);
}

// The tokens of the SQL scanner and those of the kinds' patterns (a copy of
// the list reads them so) agree in every field, and so does a refusal.
std::string Describe(std::string_view text, bool patterns) {
    auto sql = CreateSQLTokenList();
    TOrvTokenList copy;
    TOrvTokenList* list = sql.get();
    if (patterns) {
        copy.Assign(*sql);
        list = &copy;
    }
    try {
        list->Tokenize(text);
    } catch (const EOrvParser& e) { return std::string("refused: ") + e.what() + " " + std::to_string(e.Pos); }
    std::string out;
    for (int i = 0; i < list->Count(); ++i) {
        const TOrvToken* t = list->GetToken(i);
        out += t->TokenType->Name + "|" + t->Value + "|" + t->Token + "|" + t->Prefix + "|" + t->Postfix + "|" +
               std::to_string(t->Row) + ":" + std::to_string(t->Col) + ":" + std::to_string(t->Pos) + "|" +
               std::to_string(t->IsWhitespace) + std::to_string(t->Attributes) + "|" + t->LevelVars.Text() + "|" +
               std::to_string(t->OpenToken() ? t->OpenToken()->Index() : -1) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // An empty text tokenizes the list's previous input again: nothing to compare.
    if (!text.empty()) Check(Describe(text, false) == Describe(text, true));

    try {
        auto list = CreateSQLTokenList();
        list->Tokenize(text);
        CheckTokens(*list);
        CheckDepths(*list);
        if (list->Count() > 0) {
            int n = list->Count();
            int a = static_cast<int>(size % static_cast<size_t>(n));
            int b = static_cast<int>((size / 3) % static_cast<size_t>(n));
            std::string sub = list->SubString(a, b);
            Check(sub.size() <= list->InputString.size());
            TOrvTokenSearchList searches;
            searches.Sorted = (size & 1) != 0;
            searches.Add("SELECT", false);
            searches.Add("GROUP,BY", true);
            searches.Add("(", true);
            list->FindTokens(&searches, {{"(", Variant(int32_t(0))}}, 0, a, 0);
            CheckHitDepths(searches, 0);
            TOrvTokenSearchList inner;
            inner.Add("SELECT", true);
            inner.Add("FROM", true);
            const int32_t depth = static_cast<int32_t>(size % 3);
            list->FindTokens(&inner, {{"(", Variant(depth)}}, otaBareWord, 0, 0);
            CheckHitDepths(inner, depth);
            list->FindTokens("FROM", {}, otaBareWord, b, 1);
        }
    } catch (const EOrvParser&) {}

    try {
        auto parsed = TOrvParsedSQL::CreateFromSql(nullptr, text);
        CheckTokens(*parsed->TokenList());
        std::string unmodified = parsed->ModSql();
        Check(!parsed->Modified());
        std::string old;
        bool applied = parsed->SetModifier(0, "F", "x = 1", false, old);
        Check(applied == (parsed->SelectSql() != nullptr));
        parsed->SetModifier(1, "O", "2 desc", (size & 2) != 0, old);
        std::string modified = parsed->ModSql();
        if (applied) {
            Check(parsed->Modified());
            Check(modified.find("(x = 1)") != std::string::npos);
            // Undo brings back the text regenerated before.
            parsed->SetModifier(0, "F", "", false, old);
            Check(old == "x = 1");
            parsed->SetModifier(1, "O", "", false, old);
            if (!parsed->Modified()) Check(parsed->ModSql() == unmodified);
        } else {
            Check(modified == std::string(text));
        }
    } catch (const EOrvParser&) {}
    return 0;
}
