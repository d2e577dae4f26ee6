// One unit of work on a transaction: starts it when it is not active and, at
// the end, ends only what it started.
#pragma once

#include "fbclient/ibdatabase.h"

// How a scope ends a transaction it started.
enum class TScopeEnd { Commit, Rollback };

// Uses a transaction for the length of a scope. A transaction that was
// already active when the scope began belongs to the caller and is left
// alone. One the scope started ends by NormalEnd when the scope is left
// normally and by UnwindEnd while an exception unwinds (a rollback unless the
// routine says otherwise); a failure of that end in the destructor is dropped,
// so a routine whose end must report failures calls Commit() or Rollback().
class TTransactionScope {
public:
    explicit TTransactionScope(TIBTransaction* transaction, TScopeEnd normalEnd = TScopeEnd::Commit,
                               TScopeEnd unwindEnd = TScopeEnd::Rollback);
    ~TTransactionScope();
    TTransactionScope(const TTransactionScope&) = delete;
    TTransactionScope& operator=(const TTransactionScope&) = delete;

    TIBTransaction* Transaction() const noexcept { return transaction_; }
    // True when the scope started the transaction and has not ended it yet.
    bool Started() const noexcept { return started_; }
    // End now, by commit or rollback, what the scope started (when it is
    // still active); failures propagate. After a failed end the transaction
    // is still the scope's, so leaving by that exception rolls it back.
    void Commit();
    void Rollback();
    // A retaining commit of what the scope started; it stays the scope's.
    void CommitRetaining();
    // The scope forgets the transaction: it stays as it is.
    void Release() noexcept { started_ = false; }

private:
    void End(TScopeEnd how);

    TIBTransaction* transaction_;
    TScopeEnd normalEnd_;
    TScopeEnd unwindEnd_;
    int uncaught_;
    bool started_ = false;
};
