// The dictionary's reads on a transaction handed to them: start it when it is
// not active and, in that case alone, commit it when the read ends, also when
// it ends by an exception. A transaction that was active is left as it was.
#pragma once

#include "fbclient/ibdatabase.h"

class TDicReadTransaction {
public:
    explicit TDicReadTransaction(TIBTransaction* transaction) : transaction_(transaction) {
        if (transaction_ != nullptr && !transaction_->InTransaction()) {
            transaction_->StartTransaction();
            started_ = true;
        }
    }
    ~TDicReadTransaction() {
        if (!started_) return;
        try {
            if (transaction_->InTransaction()) transaction_->Commit();
        } catch (...) {
            // A read-only unit of work: nothing of it is lost when its end fails.
        }
    }
    TDicReadTransaction(const TDicReadTransaction&) = delete;
    TDicReadTransaction& operator=(const TDicReadTransaction&) = delete;
    bool Started() const { return started_; }
    // Ends what this object started, passing the failure on.
    void Commit() {
        if (started_ && transaction_->InTransaction()) transaction_->Commit();
        started_ = false;
    }

private:
    TIBTransaction* transaction_;
    bool started_ = false;
};
