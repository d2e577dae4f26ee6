// The parse objects: the owning master list, the non-owning lists and the
// holder of database, transaction and query.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/dictionary/dictestutil.h"
#include "dictionary/parserobjects.h"

namespace {

// Number of Counted objects alive. It is shared by the whole process, so a test sets it to 0
// before relying on it.
int g_alive = 0;

// Counts itself in and out. The destructor overrides a virtual one, so the count is also right
// when the object is deleted through a base pointer.
class Counted : public TParserBaseObject {
public:
    Counted() { ++g_alive; }
    ~Counted() override { --g_alive; }
};

// Returns the message of the exception, or a fixed text if nothing was thrown, so that a missing
// exception shows up as a readable mismatch of strings.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) { return e.what(); }
    return "<no error>";
}

}  // namespace

TEST(ParserMasterList, FreesEveryObjectOnceAndListsOwnNothing) {
    g_alive = 0;
    {
        TParserMasterList ml;
        TParserObjectList* a = TParserObjectList::Create(&ml);
        TParserObjectList* b = TParserObjectList::Create(&ml);
        for (int i = 0; i < 3; ++i) {
            Counted* c = ml.New<Counted>();
            a->Add(c);
            b->Add(c);
        }
        // Now a has six entries that point to three objects, and b points to the same three. Were
        // the lists owners, each object would be deleted several times.
        a->AddList(b);
        EXPECT_EQ(g_alive, 3);
        // Two lists and three Counted objects. Adding to a list registers nothing; only creation
        // through the master list does.
        EXPECT_EQ(ml.Count(), 5);
        ml.Clear();
        EXPECT_EQ(g_alive, 0);
        EXPECT_EQ(ml.Count(), 0);
        // The master list can be used again after Clear. This object is left for its destructor to
        // free.
        ml.New<Counted>();
        EXPECT_EQ(g_alive, 1);
    }
    EXPECT_EQ(g_alive, 0);  // freeing the list frees what it holds
}

TEST(ParserObjectList, AddListInsertAndNil) {
    TParserMasterList ml;
    TParserObjectList* a = TParserObjectList::Create(&ml);
    TParserObjectList* b = TParserObjectList::Create(&ml);
    TParserVar* x = TParserVar::Create(&ml, "X");
    TParserVar* y = TParserVar::Create(&ml, "Y");
    a->Add(x);
    a->AddList(nullptr);
    // A null list adds nothing, whereas the null item below is stored and takes a place. The
    // parser relies on such entries for procedure arguments.
    EXPECT_EQ(a->Count(), 1);
    b->Add(nullptr);
    b->Add(y);
    a->AddList(b);
    ASSERT_EQ(a->Count(), 3);
    EXPECT_EQ(a->Items(0), x);
    EXPECT_EQ(a->Items(1), nullptr);
    EXPECT_EQ(a->Items(2), y);
    EXPECT_EQ(b->Count(), 2);  // unchanged
    // The list is now Y, X, null, Y: four entries, with the same object in it twice.
    a->InsertFront(y);
    EXPECT_EQ(a->Items(0), y);
    // Adding a list to itself doubles it from 4 to 8 entries; the copy has to stop at the length
    // the list had at the start, or it would not end.
    a->AddList(a);
    EXPECT_EQ(a->Count(), 8);
    EXPECT_THROW(a->Items(8), EListError);
    EXPECT_THROW(a->Items(-1), EListError);
}

TEST(ParserIBDBObject, ComponentChecks) {
    // The checks are met one at a time: each step supplies what the previous message asked for and
    // so reaches the next one.
    TParserMasterList ml;
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, nullptr); }),
              "TParserIBDBObject.Create: aIBDBObject is not assigned");
    TParserVar other("x");
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &other); }),
              "TParserIBDBObject.Create: aIBDBObject must be of IB type");

    // Components that are not ready.
    TIBDatabase idleDb;
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &idleDb); }),
              "TParserIBDBObject.Create: aIBDBObject (IBDatabase) has no default transaction");
    TIBTransaction idleTr;
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &idleTr); }),
              "TParserIBDBObject.Create: aIBDBObject (IBTransaction) has no database assigned");
    // With a transaction present, the database check gets as far as the connection.
    idleDb.SetDefaultTransaction(&idleTr);
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &idleDb); }),
              "TParserIBDBObject.Create: aIBDBObject (IBDatabase) is not connected");
    idleTr.SetDefaultDatabase(&idleDb);
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &idleTr); }),
              "TParserIBDBObject.Create: aIBDBObject (IBTransaction), the default database is not connected");
    TIBQuery query;
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &query); }),
              "TParserIBDBObject.Create: aIBDBObject (IBQuery) has no database assigned");
    {
        // A separate database is needed here, because idleDb has a default transaction by now and
        // this case needs a query without one.
        TIBDatabase lonely;
        TIBQuery q;
        q.SetDatabase(&lonely);
        ASSERT_EQ(q.Transaction(), nullptr);
        EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &q); }),
                  "TParserIBDBObject.Create: aIBDBObject (IBQuery) has no transaction assigned");
        q.SetDatabase(nullptr);
    }
    query.SetDatabase(&idleDb);
    query.SetTransaction(&idleTr);
    EXPECT_EQ(ErrorOf([&] { TParserIBDBObject::Create(&ml, &query); }),
              "TParserIBDBObject.Create: aIBDBObject (IBQuery), the database is not connected");
    EXPECT_EQ(query.Database(), &idleDb);  // left untouched
    EXPECT_EQ(query.Transaction(), &idleTr);
    // Locals are destroyed in reverse order, so idleTr would go while idleDb still refers to it.
    // The links are undone by hand first.
    query.SetTransaction(nullptr);
    query.SetDatabase(nullptr);
    idleDb.SetDefaultTransaction(nullptr);
    idleTr.SetDefaultDatabase(nullptr);
}

TEST(ParserIBDBObject, TakesOrMakesItsQuery) {
    dictest::Connection conn;
    TParserMasterList ml;

    // A database is accepted as a source only if it has a default transaction, as the test above
    // shows.
    conn.Db->SetDefaultTransaction(conn.Tr.get());
    TParserIBDBObject* fromDb = TParserIBDBObject::Create(&ml, conn.Db.get());
    EXPECT_TRUE(fromDb->OwnsQuery);
    ASSERT_NE(fromDb->Query, nullptr);
    EXPECT_EQ(fromDb->Database, conn.Db.get());
    EXPECT_EQ(fromDb->Transaction, conn.Tr.get());
    EXPECT_EQ(fromDb->Query->Transaction(), conn.Tr.get());

    TParserIBDBObject* fromTr = TParserIBDBObject::Create(&ml, conn.Tr.get());
    EXPECT_TRUE(fromTr->OwnsQuery);
    EXPECT_EQ(fromTr->Database, conn.Db.get());
    // Two holders on the same connection do not share a query; each makes its own.
    EXPECT_NE(fromTr->Query, fromDb->Query);

    TIBQuery query;
    query.SetDatabase(conn.Db.get());
    query.SetTransaction(conn.Tr.get());
    TParserIBDBObject* fromQuery = TParserIBDBObject::Create(&ml, &query);
    EXPECT_FALSE(fromQuery->OwnsQuery);
    EXPECT_EQ(fromQuery->Query, &query);
    EXPECT_EQ(fromQuery->Transaction, conn.Tr.get());
    ml.Clear();  // frees the two owned queries, not the caller's
    // Reading the caller's query after Clear shows that it was neither freed nor detached.
    EXPECT_EQ(query.Transaction(), conn.Tr.get());
    conn.Db->SetDefaultTransaction(nullptr);
}
