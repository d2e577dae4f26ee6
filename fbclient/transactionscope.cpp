#include "fbclient/transactionscope.h"

#include <exception>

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
        End(std::uncaught_exceptions() > uncaught_ ? unwindEnd_ : normalEnd_);
    } catch (...) {}  // dropped: the class comment says who must hear of it
}

void TTransactionScope::End(TScopeEnd how) {
    if (!started_) return;
    if (transaction_->InTransaction()) {
        if (how == TScopeEnd::Commit)
            transaction_->Commit();
        else
            transaction_->Rollback();
    }
    started_ = false;
}

void TTransactionScope::Commit() { End(TScopeEnd::Commit); }

void TTransactionScope::Rollback() { End(TScopeEnd::Rollback); }

void TTransactionScope::CommitRetaining() {
    if (started_ && transaction_->InTransaction()) transaction_->CommitRetaining();
}
