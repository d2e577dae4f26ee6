// The descending string list, the named-variant store, the socket trace hook
// and the code-page table.
#include <gtest/gtest.h>

#include "foundation/orvbase.h"
#include "foundation/orvclassesbase.h"

namespace {

// Reads the entries by index from 0 to Count() - 1, so a comparison with an expected vector checks
// their order as well as their texts.
std::vector<std::string> Texts(const TStringList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.Count(); ++i) out.push_back(l[i]);
    return out;
}

using V = std::vector<std::string>;

TEST(OrvStringList, SortDescendingAndBack) {
    TOrvStringList l;
    l.SetSortDesc(true);
    l.SetSorted(true);
    for (const char* s : {"a", "c", "b"}) l.Add(s);
    EXPECT_EQ(Texts(l), (V{"c", "b", "a"}));
    int idx = -1;
    // Find has to follow the reversed order too: in c, b, a the entry "b" sits at index 1 and "a"
    // at index 2.
    EXPECT_TRUE(l.Find("b", idx));
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(l.IndexOf("a"), 2);
    // A new entry goes into its descending place.
    l.Add("bb");
    // "bb" sorts after "b" in ascending order, so in descending order it stands before it, between
    // "c" and "b".
    EXPECT_EQ(Texts(l), (V{"c", "bb", "b", "a"}));

    // Changing the direction of a list that is already sorted must reorder its entries at once.
    // "b" stood at index 2 in c, bb, b, a and moves to index 1 in a, b, bb, c, so the Find below
    // also shows that the search follows the new direction.
    l.SetSortDesc(false);
    EXPECT_EQ(Texts(l), (V{"a", "b", "bb", "c"}));
    EXPECT_TRUE(l.Find("b", idx));
    EXPECT_EQ(idx, 1);
    EXPECT_FALSE(l.SortDesc());
}

TEST(OrvStringList, DescendingFollowsTheCaseSetting) {
    TOrvStringList l;
    l.SetSortDesc(true);
    // The case setting decides what counts as a duplicate. If case mattered, all four texts would
    // differ and stay; here the first spelling, "A", is the one kept.
    l.SetCaseSensitive(false);
    l.SetDuplicates(dupIgnore);
    l.SetSorted(true);
    for (const char* s : {"b", "A", "c", "a"}) l.Add(s);
    EXPECT_EQ(Texts(l), (V{"c", "b", "A"}));  // "a" equals "A" and is ignored
}

TEST(OrvVarSL, MissingNameIsUnassignedAndWriteAdds) {
    TOrvVarSL s;
    EXPECT_TRUE(s.Sorted());
    EXPECT_EQ(s.Duplicates(), dupIgnore);
    EXPECT_TRUE(s.CaseSensitive());
    // An unknown name reads as unassigned, not as null. A caller can thus tell it from a name such
    // as "Z" below, which is present and holds a null.
    Variant v = s.GetVarByName("NOPE");
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_FALSE(v.IsNull());
    // Four writes, three names: the second write to "M" replaces 1 with 2, and sorting puts "B" in
    // front although it came later.
    s.SetVarByName("M", 1);
    s.SetVarByName("B", "x");
    s.SetVarByName("Z", Variant::Null());
    s.SetVarByName("M", 2);
    EXPECT_EQ(Texts(s), (V{"B", "M", "Z"}));
    EXPECT_EQ(s.GetVarByName("M").AsInteger(), 2);
    EXPECT_TRUE(s.GetVarByName("Z").IsNull());
}

TEST(OrvVarSL, AddVarOfAnExistingNameReplacesItsValue) {
    TOrvVarSL s;
    // AddVar returns the index of the entry. For a name already present that is the old index, and
    // the value there changes from 1 to 7 while the count stays 1.
    int first = s.AddVar("P", 1);
    int again = s.AddVar("P", 7);
    EXPECT_EQ(first, again);
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.GetVar(first).AsInteger(), 7);
    // Case-sensitive by default: P and p are two names.
    s.AddVar("p", 3);
    EXPECT_EQ(s.Count(), 2);
    EXPECT_EQ(s.GetVarByName("P").AsInteger(), 7);
    EXPECT_EQ(s.GetVarByName("p").AsInteger(), 3);
}

TEST(OrvVarSL, CreateWithSettings) {
    // The arguments are the duplicate mode, the sorted flag and the case flag. With dupAccept the
    // request for an unsorted list is kept, so the entries stay in the order added and "b" appears
    // twice, each with its own value: 1 at index 0 and 3 at index 2.
    TOrvVarSL accept(dupAccept, false, true);
    EXPECT_FALSE(accept.Sorted());
    accept.AddVar("b", 1);
    accept.AddVar("a", 2);
    accept.AddVar("b", 3);
    EXPECT_EQ(Texts(accept), (V{"b", "a", "b"}));
    EXPECT_EQ(accept.GetVar(2).AsInteger(), 3);

    TOrvVarSL error(dupError, false, false);
    EXPECT_TRUE(error.Sorted());  // duplicate handling needs a sorted list
    EXPECT_FALSE(error.CaseSensitive());
    error.AddVar("b", 1);
    error.AddVar("a", 2);
    EXPECT_EQ(Texts(error), (V{"a", "b"}));
    // This store ignores case, so "B" collides with the stored "b", and dupError turns the
    // collision into an exception.
    EXPECT_THROW(error.AddVar("B", 3), EStringListError);

    TOrvVarSL ignore(dupIgnore, false, true);
    EXPECT_TRUE(ignore.Sorted());
}

TEST(OrvVarSL, EntriesWithoutAValueObject) {
    TOrvVarSL s;
    // Add stores the text without a value object. GetVar must cope with that and report
    // unassigned, and SetVar must create the object on the first write, which the ObjectAs check
    // confirms.
    int i = s.Add("plain");  // through the inherited list operation
    EXPECT_TRUE(s.GetVar(i).IsEmpty());
    s.SetVar(i, "now set");
    EXPECT_EQ(s.GetVar(i).AsString(), "now set");
    EXPECT_NE(s.ObjectAs<TOrvVarObj>(i), nullptr);
    // The list has one entry, so 5 lies past its end; an index out of range on either side raises
    // instead of giving an unassigned value.
    EXPECT_THROW(s.GetVar(5), EStringListError);
    EXPECT_THROW(s.SetVar(-1, 1), EStringListError);
}

TEST(OrvVarSL, MatchesAFilter) {
    TOrvVarSL store;
    store.SetVarByName("A", 1);
    store.SetVarByName("B", "x");
    auto filter = [](std::initializer_list<std::pair<const char*, Variant>> items) {
        auto f = std::make_unique<TOrvVarSL>();
        for (const auto& it : items) f->SetVarByName(it.first, it.second);
        return f;
    };
    struct Case {
        std::unique_ptr<TOrvVarSL> f;
        bool expected;
    };
    // A store matches when it holds each name of the filter with an equal value. {A: 1, B: "y"}
    // fails on B although A agrees, and an empty filter matches because it sets no condition. A
    // value left unassigned in the filter is still compared, so it does not match "x".
    Case cases[] = {
        {filter({{"A", 1}}), true},
        {filter({{"A", 2}}), false},
        {filter({{"C", 1}}), false},
        {filter({}), true},
        {filter({{"A", 1}, {"B", "x"}}), true},
        {filter({{"A", 1}, {"B", "y"}}), false},
        {filter({{"A", "1"}}), true},  // the variant equality converts the text
        {filter({{"a", 1}}), false},   // names are case-sensitive
        {filter({{"B", Variant()}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(store.Matches(c.f.get()), c.expected) << c.f->TraceString();
    EXPECT_TRUE(store.Matches(nullptr));
}

TEST(OrvVarSL, AssignAndCopiesAreIndependent) {
    TOrvVarSL src(dupAccept, false, false);
    src.AddVar("b", "x");
    src.AddVar("a", 5);
    TOrvVarSL dst;
    dst.SetVarByName("old", 1);
    // Assign replaces the old entry and takes over the settings with the content. If dst stayed
    // sorted, as it is by default, the names would read a, b instead of b, a.
    dst.Assign(src);
    EXPECT_EQ(Texts(dst), (V{"b", "a"}));
    EXPECT_FALSE(dst.Sorted());
    EXPECT_EQ(dst.Duplicates(), dupAccept);
    EXPECT_FALSE(dst.CaseSensitive());
    dst.SetVar(0, "changed");
    EXPECT_EQ(src.GetVar(0).AsString(), "x");

    // A copied store owns copies of the values too.
    TOrvVarSL copy = src;
    copy.SetVarByName("a", 6);
    EXPECT_EQ(src.GetVarByName("a").AsInteger(), 5);
    // Assigning to an existing store must copy the value objects just as the copy constructor
    // does; if the two shared them, the write of "y" would show up in src.
    TOrvVarSL assigned;
    assigned = src;
    assigned.SetVar(0, "y");
    EXPECT_EQ(src.GetVar(0).AsString(), "x");
}

TEST(OrvVarSL, TraceString) {
    TOrvVarSL s;
    EXPECT_EQ(s.TraceString(), "");
    s.SetVarByName("b", 5);
    s.SetVarByName("a", "x");
    // The form is name:[value], joined by commas in list order. Text carries a type prefix and the
    // integer does not.
    EXPECT_EQ(s.TraceString(), "a:[(String) x],b:[5]");
    s.SetVarByName("c", Variant::Null());
    s.Add("d");
    EXPECT_EQ(s.TraceString(), "a:[(String) x],b:[5],c:[<null>],d:[<unassigned>]");
}

TEST(OrvSocketTraceHook, ReportsTheBytesMoved) {
    TOrvSocketTraceHook hook;
    std::vector<std::pair<const void*, std::string>> recv, sent;
    std::string buf(512, 'r');
    buf[0] = '\0';  // bytes pass unchanged, NUL included
    // Without handlers nothing happens.
    hook.Received(&hook, buf.data(), 512);
    hook.Sent(&hook, buf.data(), 100, 150);

    hook.OnRecvData = [&](const void* s, std::string_view d) { recv.emplace_back(s, std::string(d)); };
    hook.OnSendData = [&](const void* s, std::string_view d) { sent.emplace_back(s, std::string(d)); };
    // The result is the number of bytes received. With 0 or -1 nothing arrived, so no event may
    // fire.
    for (int64_t result : {0, -1}) hook.Received(&hook, buf.data(), result);
    EXPECT_TRUE(recv.empty());
    hook.Received(&hook, buf.data(), 512);
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0].first, &hook);
    EXPECT_EQ(recv[0].second, buf);

    struct Case {
        int64_t count, result;
        // The size reported is the smaller of count and result: 150 for a count of 100 reports
        // 100, and a partial send of 40 reports 40. If either is zero or negative, there is no
        // event.
        size_t reported;  // 0: no event
    } cases[] = {{100, 150, 100}, {100, 40, 40}, {100, 0, 0}, {100, -1, 0}, {0, 10, 0}};
    for (const Case& c : cases) {
        sent.clear();
        hook.Sent(&hook, buf.data(), c.count, c.result);
        if (c.reported == 0) {
            EXPECT_TRUE(sent.empty()) << c.count << "/" << c.result;
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].second, buf.substr(0, c.reported));
        }
    }
}

TEST(CodePageTable, RowsAndLookup) {
    // The loop below indexes three rows, so a table of another size has to stop the test here.
    ASSERT_EQ(std::size(CPIdentifiers), 3u);
    struct Row {
        uint16_t cp;
        const char* shortName;
        const char* fb;
    } rows[] = {{65001, "utf8", "UNICODE_FSS"}, {1252, "cp1252", "WIN1252"}, {28591, "iso88591", "ISO8859_1"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(CPIdentifiers[i].CodePage, rows[i].cp);
        EXPECT_STREQ(CPIdentifiers[i].ShortName, rows[i].shortName);
        EXPECT_STREQ(CPIdentifiers[i].FirebirdName, rows[i].fb);
        EXPECT_EQ(FindCodePage(rows[i].fb), rows[i].cp);
        // Comparing addresses shows that the lookup returns a reference to the table row itself,
        // not to a copy.
        EXPECT_EQ(&FindCPIdentifier(rows[i].fb), &CPIdentifiers[i]);
    }
    // The lookup wants the exact Firebird name: "win1252" fails because of its case, and "UTF8"
    // because the row for 65001 is named UNICODE_FSS.
    for (const char* unknown : {"UTF8", "NONE", "win1252", ""}) {
        try {
            FindCodePage(unknown);
            ADD_FAILURE() << unknown;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), std::string("El CodePage ") + unknown + " no está definido en orvclasses.");
        }
    }
}

}  // namespace
