/*
 * Starts the given transaction only when none is active and records that in started_, on which
 * later commits, rollbacks and the destructor depend. Explicit ends and the destructor's end all
 * pass through End.
 */
#include "fbclient/transactionscope.h"

#include <exception>

#include "foundation/sysutils.h"
#include "foundation/trace.h"

TTransactionScope::TTransactionScope(TIBTransaction* transaction, TScopeEnd normalEnd, TScopeEnd unwindEnd)
    : transaction_(transaction), normalEnd_(normalEnd), unwindEnd_(unwindEnd), uncaught_(std::uncaught_exceptions()) {
    if (transaction_ == nullptr) IBError("Transaction not assigned");
    if (!transaction_->InTransaction()) {
        transaction_->StartTransaction();
        started_ = true;
    }
}

TTransactionScope::~TTransactionScope() {
    if (!started_) return;
    try {
        // Comparing with the count taken at construction, not with zero, lets a scope opened in a
        // destructor during unwinding (1 then, 1 now) still end normally.
        End(std::uncaught_exceptions() > uncaught_ ? unwindEnd_ : normalEnd_);
    } catch (const std::exception& e) {
        // Cannot propagate from here; the exception already unwinding (if any)
        // is what the caller hears, so the failed end at least reaches the trace.
        try {
            Trace(tlError, "No se puede terminar la transacción tras un error: " + ExceptionMessage(e));
        } catch (...) {}
    } catch (...) {}
}

void TTransactionScope::End(TScopeEnd how) {
    if (!started_) return;
    if (transaction_->InTransaction()) {
        if (how == TScopeEnd::Commit)
            transaction_->Commit();
        else
            transaction_->Rollback();
    }
    // Reached only when the end did not throw, so after a failed Commit the destructor still has a
    // transaction to end.
    started_ = false;
}

void TTransactionScope::Commit() { End(TScopeEnd::Commit); }

void TTransactionScope::Rollback() { End(TScopeEnd::Rollback); }

void TTransactionScope::CommitRetaining() {
    if (started_ && transaction_->InTransaction()) transaction_->CommitRetaining();
}
