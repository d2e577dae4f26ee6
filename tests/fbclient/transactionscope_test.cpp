// The transaction scope: what it starts it ends, by the end its routine
// chose for a normal exit and for an exception; a transaction the caller
// started is left alone.
#include "fbclient/transactionscope.h"
#include "foundation/sysutils.h"
#include "tests/fbclient/ibtestutil.h"

using namespace ibtest;

namespace {

// Counts over a connection of its own, so under Firebird it sees committed rows and not what
// another connection still holds open.
int RowCount(int id) {
    Conn c(TypesDb());
    return StrToInt(c.Scalar("select count(*) from T_ROWS where ID = " + std::to_string(id)));
}

void Insert(Conn& c, int id) {
    c.Sql("insert into T_ROWS (ID, NAME) values (" + std::to_string(id) + ", 'scope')")->ExecQuery();
}

TEST(TransactionScope, EndsWhatItStartedByTheRoutinesChoice) {
    struct Case {
        TScopeEnd normalEnd;
        TScopeEnd unwindEnd;
        bool raise;
        bool kept;
    };
    const Case cases[] = {
        {TScopeEnd::Commit, TScopeEnd::Rollback, false, true},
        {TScopeEnd::Commit, TScopeEnd::Rollback, true, false},
        {TScopeEnd::Rollback, TScopeEnd::Rollback, false, false},
        {TScopeEnd::Commit, TScopeEnd::Commit, true, true},
    };
    int id = 7000;
    for (const Case& k : cases) {
        // Ids run from 7001 to 7004, one per case, so a row that one case commits cannot enter the
        // next case's count.
        ++id;
        SCOPED_TRACE(id);
        Conn c(TypesDb());
        try {
            // The scope lives inside the try block, so its destructor has run before the checks
            // below, whether the block ends normally or by the throw.
            TTransactionScope scope(c.Tr.get(), k.normalEnd, k.unwindEnd);
            EXPECT_TRUE(scope.Started());
            EXPECT_TRUE(c.Tr->InTransaction());
            Insert(c, id);
            // Thrown after the insert, so the unwinding end decides: the second case rolls back
            // and counts 0, the fourth commits and counts 1.
            if (k.raise) throw Exception("failed");
        } catch (const Exception&) {}
        EXPECT_FALSE(c.Tr->InTransaction());
        EXPECT_EQ(RowCount(id), k.kept ? 1 : 0);
    }
}

TEST(TransactionScope, LeavesTheCallersTransactionAlone) {
    Conn c(TypesDb());
    c.Start();
    Insert(c, 7010);
    for (bool raise : {false, true}) {
        try {
            TTransactionScope scope(c.Tr.get());
            EXPECT_FALSE(scope.Started());
            scope.Commit();  // not the scope's to end
            scope.Rollback();
            if (raise) throw Exception("failed");
        } catch (const Exception&) {}
        EXPECT_TRUE(c.Tr->InTransaction());
    }
    c.Tr->Rollback();
    // One effective Commit in either round would have made the row permanent and this count 1.
    EXPECT_EQ(RowCount(7010), 0);
}

TEST(TransactionScope, ExplicitEndsAndRelease) {
    Conn c(TypesDb());
    {
        TTransactionScope scope(c.Tr.get());
        Insert(c, 7020);
        // Makes 7020 permanent but keeps the transaction open and in the scope's charge, so the
        // later Rollback undoes 7021 alone.
        scope.CommitRetaining();
        EXPECT_TRUE(scope.Started());
        EXPECT_TRUE(c.Tr->InTransaction());
        Insert(c, 7021);
        scope.Rollback();
        EXPECT_FALSE(scope.Started());
        EXPECT_FALSE(c.Tr->InTransaction());
    }
    EXPECT_EQ(RowCount(7020), 1);
    EXPECT_EQ(RowCount(7021), 0);
    {
        TTransactionScope scope(c.Tr.get(), TScopeEnd::Rollback);
        // After Release the destructor leaves the transaction open despite the Rollback chosen
        // above, so the test has to end it itself.
        scope.Release();
    }
    EXPECT_TRUE(c.Tr->InTransaction());
    c.Tr->Rollback();
    // Ended by someone else meanwhile: the scope has nothing left to end.
    {
        TTransactionScope scope(c.Tr.get());
        c.Tr->Rollback();
        EXPECT_NO_THROW(scope.Commit());
    }
    EXPECT_EQ(ErrorOf([] { TTransactionScope scope(nullptr); }), "Transaction not assigned");
}

}  // namespace
