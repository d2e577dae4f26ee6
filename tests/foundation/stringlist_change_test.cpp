// Change notifications of TStringList: which operations announce a change, that
// an update groups them, that a refusing handler prevents the change, and that
// copies do not carry the handlers.
#include <gtest/gtest.h>

#include "foundation/classes.h"

namespace {

// The handlers capture this, so a Counter must stay in place and outlive every change made to the
// list it is hooked to.
struct Counter {
    int changing = 0;
    int changed = 0;
    void Hook(TStringList& l) {
        l.SetOnChanging([this] { ++changing; });
        l.SetOnChange([this] { ++changed; });
    }
};

TEST(StringListChange, EachMutatorAnnouncesOneChange) {
    struct Case {
        const char* what;
        void (*op)(TStringList&);
    };
    // Each operation gets its own list of two lines, so indexes 0 and 1 are valid and "a" exists
    // while "c" does not. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    const Case cases[] = {
        {"Add", [](TStringList& l) { l.Add("x"); }},
        {"Insert", [](TStringList& l) { l.Insert(0, "x"); }},
        {"Put", [](TStringList& l) { l.Put(0, "x"); }},
        {"Delete", [](TStringList& l) { l.Delete(0); }},
        {"Clear", [](TStringList& l) { l.Clear(); }},
        {"Exchange", [](TStringList& l) { l.Exchange(0, 1); }},
        {"Move", [](TStringList& l) { l.Move(0, 1); }},
        {"SetValue new", [](TStringList& l) { l.SetValue("c", "3"); }},
        {"SetValue existing", [](TStringList& l) { l.SetValue("a", "9"); }},
        {"SetValue remove", [](TStringList& l) { l.SetValue("a", ""); }},
        {"SetText", [](TStringList& l) { l.SetText("p\nq\nr"); }},
        {"Assign", [](TStringList& l) { l.Assign(TStringList{"z"}); }},
        {"operator=", [](TStringList& l) { l = TStringList{"z"}; }},
        {"Sort", [](TStringList& l) { l.Sort(); }},
    };
    for (const Case& c : cases) {
        TStringList l{"a=1", "b=2"};
        Counter n;
        // Hooking comes after the list is filled, so the two starting lines are not counted.
        n.Hook(l);
        c.op(l);
        // Exactly one, even for SetText with its three lines: a count per line would give more.
        EXPECT_EQ(n.changing, 1) << c.what;
        EXPECT_EQ(n.changed, 1) << c.what;
    }
}

TEST(StringListChange, RefusalKeepsTheListAndCopiesDropHandlers) {
    TStringList l{"a=1"};
    l.SetOnChanging([] { throw Exception("refused"); });
    EXPECT_THROW(l.Add("b=2"), Exception);
    EXPECT_THROW(l.SetValue("a", "5"), Exception);
    EXPECT_THROW(l.SetText("x"), Exception);
    // Checked after all three refusals, so an operation that altered the list before asking the
    // handler would show here.
    EXPECT_EQ(l.Text(), "a=1\r\n");
    TStringList copy(l);
    copy.Add("b=2");  // no handler on the copy
    EXPECT_EQ(copy.Count(), 2);
    // Clearing an empty list changes nothing and announces nothing.
    TStringList empty;
    Counter n;
    n.Hook(empty);
    empty.Clear();
    EXPECT_EQ(n.changing + n.changed, 0);
}

// Both assignments take every setting of the source along with its lines, and
// keep the target's own handlers.
TEST(StringListChange, AssignmentsCarryTheSettings) {
    // The source is built anew in each pass, because the move may leave it without its contents.
    for (bool move : {false, true}) {
        TStringList src;
        // Duplicates and sorting are set before the lines go in. Adding b:2, a:1, a:1 therefore
        // gives a:1, a:1, b:2, with the repeated line kept.
        src.SetDuplicates(dupAccept);
        src.SetCaseSensitive(true);
        src.SetSorted(true);
        src.SetNameValueSeparator(':');
        src.SetDelimiter(';');
        src.SetQuoteChar('\'');
        src.SetStrictDelimiter(true);
        src.SetLineBreak("|");
        src.Add("b:2");
        src.Add("a:1");
        src.Add("a:1");
        TStringList dst;
        Counter n;
        n.Hook(dst);
        if (move)
            dst = std::move(src);
        else
            dst = src;
        EXPECT_EQ(dst.Text(), "a:1|a:1|b:2|") << move;
        EXPECT_TRUE(dst.Sorted()) << move;
        EXPECT_EQ(dst.Duplicates(), dupAccept) << move;
        EXPECT_TRUE(dst.CaseSensitive()) << move;
        // This finds "2" only if the ':' separator came along; with '=' the line "b:2" has no name
        // "b".
        EXPECT_EQ(dst.Values("b"), "2") << move;
        EXPECT_EQ(dst.Delimiter(), ';') << move;
        EXPECT_EQ(dst.QuoteChar(), '\'') << move;
        EXPECT_TRUE(dst.StrictDelimiter()) << move;
        EXPECT_EQ(dst.LineBreak(), "|") << move;
        // Three lines and eight settings arrive as a single change.
        EXPECT_EQ(n.changing, 1) << move;
        EXPECT_EQ(n.changed, 1) << move;
        dst.Add("c:3");
        // One change from the assignment plus one from this Add makes two; handlers lost or
        // replaced by the source's would leave the count at 1.
        EXPECT_EQ(n.changed, 2) << move << ": the target keeps its handler";
    }
}

}  // namespace
