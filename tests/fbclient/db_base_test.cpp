// The dataset base on a small in-memory dataset: navigation and buffers,
// bookmarks, editing with its events, calculated fields, validation, field
// types and conversions, persistent fields, data sources and links.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "foundation/codepage.h"
#include "fbclient/db.h"
#include "tests/support/vectordataset.h"

namespace {

using testsupport::TVectorDataSet;

// Builds a closed dataset with rows 1 to n, row i holding ID i and NAME "n" plus i. It is left
// closed so that a test can add fields, handlers or a name before Open. With n = 0 it has columns
// but no rows.
std::unique_ptr<TVectorDataSet> MakeNumbers(int n) {
    auto ds = std::make_unique<TVectorDataSet>();
    ds->Columns = {{"ID", ftInteger}, {"NAME", ftString, 10}};
    for (int i = 1; i <= n; ++i) ds->Rows.push_back({Variant(i), Variant("n" + std::to_string(i))});
    return ds;
}

// Reads the IDs by walking the real cursor from First to Eof, so the caller's position is lost and
// the dataset ends on its last record. Check the current record before calling it.
std::vector<int> Ids(TDataSet& ds) {
    std::vector<int> r;
    ds.First();
    while (!ds.Eof()) {
        r.push_back(ds.FieldByName("ID")->AsInteger());
        ds.Next();
    }
    return r;
}

// A link that records what it is told.
class TRecordingLink : public TDataLink {
public:
    // Kept in the order of the calls, so tests can compare the whole sequence and not just whether
    // a call came.
    std::vector<std::string> Events;

protected:
    // The state is read during the call, so one handler records both opening and closing.
    void ActiveChanged() override { Events.push_back(Active() ? "active" : "inactive"); }
    // A null field means the record as a whole changed, not one field of it.
    void RecordChanged(TField* f) override { Events.push_back(f ? "field:" + f->FieldName() : "record"); }
    void DataSetScrolled(int d) override { Events.push_back("scroll:" + std::to_string(d)); }
    void DataSetChanged() override { Events.push_back("changed"); }
    void EditingChanged() override { Events.push_back(Editing() ? "editing" : "not editing"); }
};

}  // namespace

TEST(DbBase, NavigationFlagsAndMoveBy) {
    auto ds = MakeNumbers(3);
    ds->Open();
    // Bof is set right after Open although record 1 is current. The flags tell about the end
    // reached, not about a missing record.
    EXPECT_TRUE(ds->Bof());
    EXPECT_FALSE(ds->Eof());
    EXPECT_EQ(ds->RecNo(), 1);
    EXPECT_EQ(ds->MoveBy(5), 2);  // only two more records
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);
    ds->Next();  // at the end: stays
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);
    // Record 3 was still current while Eof was set, so Prior goes to 2 and not back to 3.
    ds->Prior();
    EXPECT_FALSE(ds->Eof());
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);
    // MoveBy returns the signed distance really moved: from record 2 only one step back is
    // possible, hence -1.
    EXPECT_EQ(ds->MoveBy(-5), -1);
    EXPECT_TRUE(ds->Bof());
    // Last sets Eof at once, without a further Next.
    ds->Last();
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->RecNo(), 3);
    EXPECT_EQ(Ids(*ds), (std::vector<int>{1, 2, 3}));
}

TEST(DbBase, EmptyDatasetIsAtBothEnds) {
    auto ds = MakeNumbers(0);
    ds->Open();
    EXPECT_TRUE(ds->IsEmpty());
    EXPECT_TRUE(ds->Bof());
    EXPECT_TRUE(ds->Eof());
    // Without a record a field reads as null instead of throwing. Delete needs a record, so it
    // does throw.
    EXPECT_TRUE(ds->FieldByName("ID")->IsNull());
    EXPECT_THROW(ds->Delete(), EDatabaseError);
}

TEST(DbBase, OpenCloseEventsAndDefaultFields) {
    auto ds = MakeNumbers(2);
    ds->SetName("Numbers");
    ds->Open();
    // AfterScroll closes the sequence because opening puts the cursor on a first record.
    EXPECT_EQ(ds->Log, (std::vector<std::string>{"BeforeOpen", "InternalOpen", "AfterOpen", "AfterScroll"}));
    EXPECT_EQ(ds->FieldCount(), 2);
    // No field was added by hand, so Open made one for each column, with the class chosen from the
    // column type.
    EXPECT_STREQ(ds->Fields()[0]->ClassName(), "TIntegerField");
    EXPECT_EQ(ds->Fields()[1]->Index(), 1);
    ds->Log.clear();
    ds->Close();
    EXPECT_EQ(ds->Log, (std::vector<std::string>{"BeforeClose", "InternalClose", "AfterClose"}));
    EXPECT_EQ(ds->FieldCount(), 0);  // default fields go with the cursor
    // The dataset's name is put before the message. A dataset without a name gives the bare text,
    // as the test of persistent fields shows.
    try {
        ds->FieldByName("ID");
        FAIL();
    } catch (const EDatabaseError& e) { EXPECT_EQ(e.Message(), "Numbers: Field 'ID' not found"); }
}

TEST(DbBase, BookmarksReturnToTheRecord) {
    auto ds = MakeNumbers(5);
    ds->Open();
    ds->MoveBy(3);
    TBookmark b = ds->GetBookmark();
    // The size is checked with ASSERT because the steps below depend on a usable bookmark.
    ASSERT_EQ(b.size(), 4u);
    ds->First();
    ds->GotoBookmark(b);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 4);
    // An empty bookmark sorts after a real one, and two empty ones are equal. No record has to be
    // looked up for these answers.
    EXPECT_EQ(ds->CompareBookmarks(b, TBookmark()), -1);
    EXPECT_EQ(ds->CompareBookmarks(TBookmark(), b), 1);
    EXPECT_EQ(ds->CompareBookmarks(TBookmark(), TBookmark()), 0);
}

TEST(DbBase, EditPostCancelAndTheirEvents) {
    auto ds = MakeNumbers(3);
    ds->Open();
    ds->Next();
    // Drops the events of Open and Next, so the log below holds only those of Edit and Post.
    ds->Log.clear();
    ds->Edit();
    EXPECT_EQ(ds->State(), dsEdit);
    ds->FieldByName("NAME")->SetAsString("changed");
    EXPECT_TRUE(ds->Modified());
    ds->Post();
    EXPECT_EQ(ds->Log,
              (std::vector<std::string>{"BeforeEdit", "AfterEdit", "BeforePost", "InternalPost", "AfterPost"}));
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "changed");
    // Post stays on the edited record and does not scroll, which is also why the log has no scroll
    // events.
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);

    ds->Edit();
    ds->FieldByName("NAME")->SetAsString("dropped");
    ds->Cancel();
    EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "changed");

    // Moving away from an unmodified edit cancels it; from a modified one posts it.
    ds->Edit();
    // Cleared after Edit so that the first entry is what Next itself caused.
    ds->Log.clear();
    ds->Next();
    EXPECT_EQ(ds->Log.front(), "BeforeCancel");
    ds->Edit();
    ds->FieldByName("NAME")->SetAsString("by move");
    // The edit is on record 3. Prior posts it while moving to 2, and Next comes back to 3 to read
    // the stored value.
    ds->Prior();
    ds->Next();
    EXPECT_EQ(ds->FieldByName("NAME")->AsString(), "by move");
}

TEST(DbBase, InsertAppendDelete) {
    auto ds = MakeNumbers(3);
    ds->Open();
    ds->Next();  // on 2
    ds->Log.clear();
    // Insert opens a slot before the current record, so 10 will land between 1 and 2.
    ds->Insert();
    EXPECT_EQ(ds->Log,
              (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}));
    EXPECT_TRUE(ds->FieldByName("ID")->IsNull());
    ds->FieldByName("ID")->SetAsInteger(10);
    ds->Post();
    EXPECT_EQ(Ids(*ds), (std::vector<int>{1, 10, 2, 3}));

    // Append puts the record at the end wherever the cursor is, and after Post the cursor stays on
    // it.
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(20);
    ds->Post();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 20);
    EXPECT_EQ(Ids(*ds), (std::vector<int>{1, 10, 2, 3, 20}));

    // Cancelling an insert leaves the dataset as it was, on the record it was on.
    ds->First();
    // Second place is now held by 10, so Cancel has to return there and not to ID 2.
    ds->Next();
    ds->Insert();
    ds->FieldByName("ID")->SetAsInteger(99);
    ds->Cancel();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 10);
    EXPECT_EQ(Ids(*ds), (std::vector<int>{1, 10, 2, 3, 20}));

    ds->First();
    ds->Next();
    ds->Delete();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);  // the next record becomes current
    // Last is on 20. Deleting it leaves no next record, so 3 becomes current.
    ds->Last();
    ds->Delete();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);  // the last goes: the one before it
    EXPECT_EQ(Ids(*ds), (std::vector<int>{1, 2, 3}));
}

TEST(DbBase, ReadOnlyDatasetAndFieldRefuseChanges) {
    auto ds = MakeNumbers(1);
    ds->ReadOnlyData = true;
    ds->Open();
    EXPECT_THROW(ds->Edit(), EDatabaseError);
    EXPECT_THROW(ds->Insert(), EDatabaseError);
    // Lifted while the dataset is open, so that Edit succeeds and the refusals below come from the
    // field's own flag.
    ds->ReadOnlyData = false;
    ds->FieldByName("ID")->SetReadOnly(true);
    ds->Edit();
    EXPECT_THROW(ds->FieldByName("ID")->SetAsInteger(3), EDatabaseError);
    // Clear counts as a write and meets the same check as setting a value.
    EXPECT_THROW(ds->FieldByName("ID")->Clear(), EDatabaseError);
    ds->Cancel();
    // Writing outside the edit states is the dataset's refusal.
    EXPECT_THROW(ds->FieldByName("NAME")->SetAsString("x"), EDatabaseError);
    // The dataset is back in browse state after Cancel, and Post has nothing to post there.
    EXPECT_THROW(ds->Post(), EDatabaseError);
}

TEST(DbBase, OnNewRecordFailureLeavesBrowseState) {
    auto ds = MakeNumbers(2);
    // The handler runs inside Insert, when the dataset has already begun to leave its record.
    ds->OnNewRecord = [](TDataSet*) { throw Exception("no new records today"); };
    ds->Open();
    ds->Next();
    EXPECT_THROW(ds->Insert(), Exception);
    // The half-made insert is undone: the state is browse again and record 2 is current, as before
    // the call.
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);
}

TEST(DbBase, PostErrorEventDecidesRetryAbortOrFail) {
    // One answer of the handler and its outcome: how many posts fail first, whether the post
    // succeeds in the end, and whether it ends in EAbort.
    struct Case {
        TDataAction action;
        int failures;
        bool posted;
        bool aborted;
    };
    // With daRetry and two failures, Post tries three times: the handler is asked after the first
    // and second, and the third succeeds. The other answers stop at the first failure.
    for (const Case& c :
         {Case{daRetry, 2, true, false}, Case{daAbort, 1, false, true}, Case{daFail, 1, false, false}}) {
        auto ds = MakeNumbers(1);
        ds->FailPosts = c.failures;
        int calls = 0;
        ds->OnPostError = [&](TDataSet*, const Exception& e, TDataAction& a) {
            EXPECT_EQ(e.Message(), "busy");
            ++calls;
            a = c.action;
        };
        ds->Open();
        ds->Edit();
        ds->FieldByName("ID")->SetAsInteger(5);
        if (c.posted) {
            ds->Post();
            EXPECT_EQ(ds->State(), dsBrowse);
            EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 5);
        } else if (c.aborted) {
            EXPECT_THROW(ds->Post(), EAbort);
            // A failed post leaves the edit open, so the typed values are not lost and can be
            // corrected or cancelled.
            EXPECT_EQ(ds->State(), dsEdit);
        } else {
            EXPECT_THROW(ds->Post(), EDatabaseError);
            EXPECT_EQ(ds->State(), dsEdit);
        }
        // The handler is asked once for each failed try: twice for the retry case, once for the
        // others.
        EXPECT_EQ(calls, c.failures);
    }
}

TEST(DbBase, CalculatedFieldsFollowTheirSources) {
    auto ds = std::make_unique<TVectorDataSet>();
    ds->Columns = {{"A", ftInteger}, {"B", ftInteger}};
    // The second row has a null B, to show what a calculated field reads when the handler does not
    // set it.
    ds->Rows = {{Variant(2), Variant(3)}, {Variant(10), Variant::Null()}};
    // Persistent fields: two data fields and a calculated one.
    auto a = std::make_unique<TIntegerField>();
    a->SetFieldName("A");
    auto b = std::make_unique<TIntegerField>();
    b->SetFieldName("B");
    auto sum = std::make_unique<TLargeintField>();
    sum->SetFieldName("SUM");
    sum->SetFieldKind(fkCalculated);
    auto label = std::make_unique<TStringField>();
    label->SetFieldName("LABEL");
    label->SetSize(12);
    label->SetFieldKind(fkCalculated);
    ds->AddField(std::move(a));
    ds->AddField(std::move(b));
    // AddField takes over the object, so the local pointer is empty afterwards. The returned
    // pointer is the one to use from here on.
    TField* s = ds->AddField(std::move(sum));
    TField* l = ds->AddField(std::move(label));
    int calls = 0;
    ds->OnCalcFields = [&](TDataSet* d) {
        ++calls;
        TField* fb = d->FieldByName("B");
        // With B null, SUM is not assigned and must read null on the second row, not the 5 of the
        // first. LABEL is set either way.
        if (!fb->IsNull()) d->FieldByName("SUM")->SetAsLargeInt(d->FieldByName("A")->AsInteger() + fb->AsInteger());
        d->FieldByName("LABEL")->SetAsString("A=" + d->FieldByName("A")->AsString());
    };
    ds->Open();
    EXPECT_FALSE(ds->DefaultFields());
    // Each value and its flag; a text of 12 characters of the program's own
    // takes up to four bytes a character and its end.
    EXPECT_EQ(ds->CalcFieldsSize(), (8 + 1) + (12 * 4 + 1 + 1));
    EXPECT_EQ(s->AsLargeInt(), 5);
    EXPECT_EQ(l->AsString(), "A=2");
    ds->Next();
    EXPECT_TRUE(s->IsNull());
    EXPECT_EQ(l->AsString(), "A=10");
    ds->Edit();
    int before = calls;
    // Changing a source field runs the handler at once, before any Post: 10 + 1 gives 11.
    ds->FieldByName("B")->SetAsInteger(1);
    EXPECT_GT(calls, before);
    EXPECT_EQ(s->AsLargeInt(), 11);
    ds->Cancel();
    ds->Close();
    EXPECT_EQ(ds->FieldCount(), 4);  // persistent fields stay
}

TEST(DbBase, PersistentFieldsAreCheckedAgainstTheDefinitions) {
    auto ds = MakeNumbers(1);
    // AddField accepts the wrong class, because the definitions are compared only at Open.
    auto f = std::make_unique<TIntegerField>();
    f->SetFieldName("NAME");  // a text column
    ds->AddField(std::move(f));
    EXPECT_THROW(ds->Open(), EDatabaseError);
    // A failed Open must leave the dataset closed, not half open.
    EXPECT_FALSE(ds->Active());

    auto ds2 = MakeNumbers(1);
    auto g = std::make_unique<TIntegerField>();
    g->SetFieldName("MISSING");
    ds2->AddField(std::move(g));
    try {
        ds2->Open();
        FAIL();
    } catch (const EDatabaseError& e) { EXPECT_EQ(e.Message(), "Field 'MISSING' not found"); }
    // FindField finds the field although no column matches it, as it looks through the dataset's
    // own fields. With it gone the list is empty and Open makes default fields.
    ds2->RemoveField(ds2->FindField("MISSING"));
    ds2->Open();
    EXPECT_THROW(ds2->AddField(std::make_unique<TIntegerField>()), EDatabaseError);  // open
}

TEST(DbBase, ValidateSeesTheNewValueAndCanRefuseIt) {
    auto ds = MakeNumbers(1);
    ds->Open();
    TField* id = ds->FieldByName("ID");
    std::vector<int> seen;
    // While the handler runs, reading the field gives the value being set and not the stored one.
    // Throwing refuses it.
    id->OnValidate = [&](TField* f) {
        seen.push_back(f->AsInteger());
        if (f->AsInteger() < 0) throw EDatabaseError("negative");
    };
    int changes = 0;
    id->OnChange = [&](TField*) { ++changes; };
    ds->Edit();
    id->SetAsInteger(7);
    // The handler sees -1 and throws, so the field keeps 7 and OnChange does not run. That gives
    // two values seen but only one change.
    EXPECT_THROW(id->SetAsInteger(-1), EDatabaseError);
    EXPECT_EQ(id->AsInteger(), 7);
    EXPECT_EQ(seen, (std::vector<int>{7, -1}));
    EXPECT_EQ(changes, 1);
    ds->Post();
}

TEST(DbBase, FieldConversions) {
    auto ds = std::make_unique<TVectorDataSet>();
    // One column for each field type, so a single row can check the class, the text and the
    // conversions of them all.
    ds->Columns = {{"S", ftString, 6}, {"SI", ftSmallint}, {"I", ftInteger}, {"L", ftLargeint},  {"F", ftFloat},
                   {"C", ftBCD, 2},    {"D", ftDate},      {"T", ftTime},    {"DT", ftDateTime}, {"B", ftBoolean}};
    // Currency is given in ten-thousandths: 123450 stands for 12.345. The date and time of
    // 29/12/1899 06:00 lies before day 0 and is stored as -1.25.
    ds->Rows = {{Variant("abc"), Variant(-7), Variant(123456), Variant(int64_t(1) << 40), Variant(2.5),
                 Variant::FromCurrencyScaled(123450), Variant::FromDate(EncodeDate(2024, 2, 29)),
                 Variant::FromDate(EncodeTime(13, 45, 30, 250)),
                 Variant::FromDate(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0)), Variant(true)},
                {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(),
                 Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()}};
    ds->Open();
    // The table serves twice: for the values of the first row and, by name only, for the nulls of
    // the second.
    struct Case {
        const char* name;
        const char* text;
        const char* cls;
    };
    const Case cases[] = {
        {"S", "abc", "TStringField"},
        {"SI", "-7", "TSmallintField"},
        {"I", "123456", "TIntegerField"},
        {"L", "1099511627776", "TLargeintField"},
        {"F", "2.5", "TFloatField"},
        {"C", "12.345", "TBCDField"},
        {"D", "29/02/2024", "TDateField"},
        {"T", "13:45:30", "TTimeField"},
        {"DT", "29/12/1899 06:00:00", "TDateTimeField"},
        {"B", "True", "TBooleanField"},
    };
    for (const auto& c : cases) {
        TField* f = ds->FieldByName(c.name);
        EXPECT_STREQ(f->ClassName(), c.cls) << c.name;
        EXPECT_EQ(f->AsString(), c.text) << c.name;
    }
    // The variant keeps the field's own type, smallint or currency, and is not widened to a
    // general number.
    EXPECT_EQ(ds->FieldByName("SI")->AsVariant().VarType(), varSmallint);
    EXPECT_EQ(ds->FieldByName("C")->AsVariant().VarType(), varCurrency);
    EXPECT_DOUBLE_EQ(ds->FieldByName("C")->AsCurrency(), 12.345);
    // Reading a fraction as an integer gives 12 for 12.345.
    EXPECT_EQ(ds->FieldByName("C")->AsInteger(), 12);
    EXPECT_THROW(ds->FieldByName("L")->AsInteger(), EDatabaseError);  // beyond 32 bits
    EXPECT_DOUBLE_EQ(ds->FieldByName("DT")->AsDateTime(), EncodeDateTime(1899, 12, 29, 6, 0, 0, 0));
    EXPECT_THROW(ds->FieldByName("D")->AsBoolean(), EDatabaseError);

    ds->Edit();
    ds->FieldByName("S")->SetAsString("longer than six");
    EXPECT_EQ(ds->FieldByName("S")->AsString(), "longer");  // what fits is kept
    // A smallint ends at 32767, so 40000 is refused and not wrapped. The lower limit, -32768, is
    // accepted below.
    EXPECT_THROW(ds->FieldByName("SI")->SetAsInteger(40000), EDatabaseError);
    ds->FieldByName("SI")->SetAsString("-32768");
    EXPECT_EQ(ds->FieldByName("SI")->AsInteger(), -32768);
    // In ten-thousandths this is -0.5, which becomes -1. A half is rounded away from zero here,
    // unlike the integer field below.
    ds->FieldByName("C")->SetAsString("-0.00005");
    EXPECT_EQ(ds->FieldByName("C")->AsString(), "-0.0001");
    ds->FieldByName("C")->SetAsVariant(Variant("7.1"));
    EXPECT_EQ(ds->FieldByName("C")->AsString(), "7.1");
    // Empty text in a number field means null, not zero.
    ds->FieldByName("F")->SetAsString("");
    EXPECT_TRUE(ds->FieldByName("F")->IsNull());
    ds->FieldByName("I")->SetAsFloat(2.5);  // banker's rounding, as the platform
    EXPECT_EQ(ds->FieldByName("I")->AsInteger(), 2);
    ds->FieldByName("D")->SetAsString("01/01/0001");
    EXPECT_EQ(ds->FieldByName("D")->AsString(), "01/01/0001");
    // A single letter is enough for False, but a word that is neither value throws.
    ds->FieldByName("B")->SetAsString("f");
    EXPECT_FALSE(ds->FieldByName("B")->AsBoolean());
    EXPECT_THROW(ds->FieldByName("B")->SetAsString("maybe"), EDatabaseError);
    // The format changes DisplayText alone. AsString keeps the plain number, so it can be read
    // back.
    ds->FieldByName("I")->SetDisplayFormat("#,##0.00");
    ds->FieldByName("I")->SetAsInteger(1234);
    EXPECT_EQ(ds->FieldByName("I")->DisplayText(), "1,234.00");
    EXPECT_EQ(ds->FieldByName("I")->AsString(), "1234");
    ds->Post();

    ds->Next();
    for (const auto& c : cases) {
        TField* f = ds->FieldByName(c.name);
        EXPECT_TRUE(f->IsNull()) << c.name;
        EXPECT_EQ(f->AsString(), "") << c.name;
        EXPECT_TRUE(f->AsVariant().IsNull()) << c.name;
    }
    // A null read as a number gives 0, so IsNull is needed to tell it from a stored zero.
    EXPECT_EQ(ds->FieldByName("I")->AsInteger(), 0);
}

TEST(DbBase, StringFieldConvertsFromItsCodePage) {
    auto ds = std::make_unique<TVectorDataSet>();
    ds->Columns = {{"S", ftString, 4}};
    ds->Rows = {{Variant(std::string("a\xF1\x80", 3))}};  // "añ€" in code page 1252
    auto f = std::make_unique<TStringField>();
    f->SetFieldName("S");
    // Size counts characters, which in this code page are one byte each.
    f->SetSize(4);
    f->SetCodePage(CP_WIN1252);
    TField* s = ds->AddField(std::move(f));
    ds->Open();
    EXPECT_EQ(s->AsString(), "a\xC3\xB1\xE2\x82\xAC");
    ds->Edit();
    // The text is ten bytes in UTF-8, but the limit is applied to characters, so four letters stay
    // whole and none is cut in half.
    s->SetAsString("\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA");  // five letters: four fit
    EXPECT_EQ(s->AsString(), "\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3");
    std::string raw;
    // GetRawValue is called on the string class, hence the cast. It returns the stored bytes, one
    // for each of the four letters.
    ASSERT_TRUE(static_cast<TStringField*>(s)->GetRawValue(raw));
    EXPECT_EQ(raw, "\xE1\xE9\xED\xF3");
    ds->Cancel();
}

TEST(DbBase, DateForms) {
    // Day 0 of a TDateTime is 30/12/1899. The time stamp counts from 1/1/0001 as day 1, which
    // makes that same day 693594.
    EXPECT_EQ(DateTimeToTimeStamp(0.0).Date, 693594);
    EXPECT_EQ(DateTimeToTimeStamp(EncodeDate(1, 1, 1)).Date, 1);
    // The day number is part of the count: day 1 gives 86400000 milliseconds, and the one
    // millisecond after midnight is added to it.
    EXPECT_DOUBLE_EQ(DateTimeToMSecs(EncodeDateTime(1, 1, 1, 0, 0, 0, 1)), 86400001.0);
    // The value is -1.75: day -1, with 0.75 of a day counted forward. Plain arithmetic on the
    // negative number would give the wrong time, so the round trip below checks it.
    TDateTime v = EncodeDateTime(1899, 12, 29, 18, 0, 0, 0);  // before day 0: negative with positive time
    EXPECT_DOUBLE_EQ(MSecsToDateTime(DateTimeToMSecs(v)), v);
    TTimeStamp ts = DateTimeToTimeStamp(v);
    // One day before 693594, with the time still counted up from midnight.
    EXPECT_EQ(ts.Date, 693593);
    EXPECT_EQ(ts.Time, 18 * 3600000);
}

TEST(DbBase, DataLinksFollowStateAndMoves) {
    auto ds = MakeNumbers(3);
    TDataSource src;
    src.SetDataSet(ds.get());
    TRecordingLink link;
    link.SetDataSource(&src);
    std::vector<TDataSetState> states;
    // OnStateChange comes only when the state changes, so the move and the field write add nothing
    // to the list.
    src.OnStateChange = [&](TObject*) { states.push_back(src.State()); };
    ds->Open();
    ds->Next();
    ds->Edit();
    ds->FieldByName("NAME")->SetAsString("x");
    ds->Post();
    ds->Close();
    // The single step of Next is reported as scroll:1, and the write to NAME names its field. Post
    // ends the editing before it reports the change.
    EXPECT_EQ(link.Events, (std::vector<std::string>{"active", "scroll:1", "editing", "record", "field:NAME",
                                                     "not editing", "changed", "inactive"}));
    EXPECT_EQ(states, (std::vector<TDataSetState>{dsBrowse, dsEdit, dsBrowse, dsInactive}));
}

TEST(DbBase, DisabledControlsGetOneChangeAtTheEnd) {
    auto ds = MakeNumbers(5);
    TDataSource src;
    src.SetDataSet(ds.get());
    TRecordingLink link;
    link.SetDataSource(&src);
    ds->Open();
    link.Events.clear();
    ds->DisableControls();
    // Disabling is counted, so the two calls need two EnableControls before the links hear
    // anything.
    ds->DisableControls();
    ds->Next();
    ds->Last();
    ds->EnableControls();
    EXPECT_TRUE(link.Events.empty());
    EXPECT_TRUE(ds->ControlsDisabled());
    ds->EnableControls();
    // Both moves are folded into one general change, with no scroll events to replay.
    EXPECT_EQ(link.Events, (std::vector<std::string>{"changed"}));
    // Closed and reopened while disabled: the links see the new state.
    link.Events.clear();
    ds->DisableControls();
    ds->Close();
    ds->Open();
    ds->EnableControls();
    // Closing and opening within the block are not reported one by one: the links get neither
    // inactive nor active.
    EXPECT_EQ(link.Events, (std::vector<std::string>{"changed"}));
}

TEST(DbBase, MasterLinkReportsMovesAndFieldChanges) {
    auto master = MakeNumbers(3);
    TDataSource src;
    src.SetDataSet(master.get());
    TVectorDataSet detail;
    TMasterDataLink link(&detail);
    int changes = 0, disables = 0;
    link.OnMasterChange = [&](TObject*) { ++changes; };
    link.OnMasterDisable = [&](TObject*) { ++disables; };
    // The names are given before the master has any fields. They are turned into fields when it
    // opens.
    link.SetFieldNames("ID");
    link.SetDataSource(&src);
    master->Open();
    ASSERT_EQ(link.Fields().size(), 1u);
    EXPECT_EQ(link.Fields()[0]->FieldName(), "ID");
    // Opening may report more than one change, so the later checks count from here and not from
    // zero.
    int afterOpen = changes;
    EXPECT_GE(afterOpen, 1);
    master->Next();
    EXPECT_EQ(changes, afterOpen + 1);
    master->Edit();
    // Taken after Edit, so that whatever Edit itself reports does not count as a field change.
    int inEdit = changes;
    master->FieldByName("NAME")->SetAsString("z");  // not a link field
    EXPECT_EQ(changes, inEdit);
    master->FieldByName("ID")->SetAsInteger(50);
    EXPECT_EQ(changes, inEdit + 1);
    master->Cancel();
    master->Close();
    EXPECT_EQ(disables, 1);
    // The master's default fields go when it closes, so the link must not keep pointers to them.
    EXPECT_TRUE(link.Fields().empty());
}

TEST(DbBase, SourcesAndLinksSurviveEachOthersEnd) {
    // The link is declared outside the block so that it outlives both the dataset and the source.
    auto link = std::make_unique<TRecordingLink>();
    {
        auto ds = MakeNumbers(1);
        auto src = std::make_unique<TDataSource>();
        src->SetDataSet(ds.get());
        link->SetDataSource(src.get());
        ds->Open();
        // The dataset goes first, while the source still points to it. The source has to be told,
        // and the link through it.
        ds.reset();  // the source loses its dataset
        EXPECT_EQ(src->DataSet(), nullptr);
        EXPECT_FALSE(link->Active());
    }
    EXPECT_EQ(link->DataSource(), nullptr);  // the source went
    EXPECT_EQ(link->DataSet(), nullptr);
}

TEST(DbBase, CircularDataSourceIsRefused) {
    // A dataset whose master is given by a data source.
    class TDetail : public TVectorDataSet {
    public:
        TDataSource* Master = nullptr;
        TDataSource* GetDataSource() const override { return Master; }
    };
    TDetail a, b;
    TDataSource srcA, srcB;
    // Set before srcB shows anything, so there is no circle yet. It would run from srcB to b, to
    // srcA, to a, and back to srcB.
    a.Master = &srcB;  // a follows b
    srcA.SetDataSet(&a);
    b.Master = &srcA;  // b follows a: showing b in srcB closes the circle
    EXPECT_THROW(srcB.SetDataSet(&b), EDatabaseError);
    EXPECT_EQ(srcB.DataSet(), nullptr);
    // The question follows the sources from the one given: srcA shows a, so it is true. srcB shows
    // nothing after the refusal, so it is false although a has it as master.
    EXPECT_TRUE(a.IsLinkedTo(&srcA));
    EXPECT_FALSE(a.IsLinkedTo(&srcB));
}

TEST(DbBase, FieldListAndValues) {
    auto ds = MakeNumbers(2);
    ds->Open();
    // Spaces around the names are ignored, and the fields come in the order of the list.
    auto list = ds->GetFieldList(" ID ; NAME");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]->FieldName(), "NAME");
    // Several names give an array in the order asked. A single name, as below, gives the plain
    // value, and its case does not matter.
    Variant v = ds->GetFieldValues("ID;NAME");
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v[0].AsInteger(), 1);
    EXPECT_EQ(v[1].AsString(), "n1");
    EXPECT_EQ(ds->GetFieldValues("name").AsString(), "n1");
    EXPECT_THROW(ds->GetFieldList("ID;NOPE"), EDatabaseError);
}

TEST(DbBase, DateTextsMatchTheFormatRoutines) {
    auto ds = std::make_unique<TVectorDataSet>();
    ds->Columns = {{"D", ftDate}, {"T", ftTime}, {"DT", ftDateTime}};
    // Chosen at the edges: the first day and its first millisecond, both sides of day 0, the last
    // millisecond of a day, a leap day, and the last year of four digits.
    const TDateTime values[] = {
        EncodeDateTime(1, 1, 1, 0, 0, 0, 0),          EncodeDateTime(1, 1, 1, 0, 0, 0, 1),
        EncodeDateTime(1899, 12, 29, 18, 0, 0, 0),    EncodeDateTime(1899, 12, 30, 0, 0, 0, 0),
        EncodeDateTime(1900, 2, 28, 23, 59, 59, 999), EncodeDateTime(2000, 2, 29, 12, 0, 0, 0),
        EncodeDateTime(2024, 12, 31, 0, 0, 0, 400),   EncodeDateTime(9999, 12, 31, 23, 59, 59, 0),
    };
    // The same value goes into all three columns, so each field type has to take its own part of
    // it.
    for (TDateTime v : values) ds->Rows.push_back({Variant::FromDate(v), Variant::FromDate(v), Variant::FromDate(v)});
    ds->Open();
    for (TDateTime v : values) {
        // Names the value in any failure below, since the same checks run for every row.
        SCOPED_TRACE(FloatToStr(v));
        TDateTime stored = ds->FieldByName("DT")->AsDateTime();
        // The expected text comes from the field's own date and not from v, so only the formatting
        // is compared.
        EXPECT_EQ(ds->FieldByName("D")->AsString(), DateToStr(ds->FieldByName("D")->AsDateTime()));
        EXPECT_EQ(ds->FieldByName("T")->AsString(), TimeToStr(ds->FieldByName("T")->AsDateTime()));
        EXPECT_EQ(ds->FieldByName("DT")->AsString(), DateTimeToStr(stored));
        EXPECT_DOUBLE_EQ(stored, v);
        ds->Next();
    }
    ds->First();
    ds->FieldByName("DT")->SetDisplayFormat("yyyy-mm-dd hh:nn:ss.zzz");
    EXPECT_EQ(ds->FieldByName("DT")->DisplayText(), "0001-01-01 00:00:00.000");
    // At midnight AsString leaves the time out, while the display format above writes every part
    // it names.
    EXPECT_EQ(ds->FieldByName("DT")->AsString(), "01/01/0001");
}
