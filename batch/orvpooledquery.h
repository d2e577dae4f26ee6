// A pooled query of a connection, handed back however the step ends.
#pragma once

#include <memory>

#include "dbservices/orvdb.h"
#include "fbclient/ibquery.h"

class TPooledQuery {
public:
    TPooledQuery(TOrvDB* db, bool readWrite)
        : db_(db), rw_(readWrite), q_(readWrite ? db->NewRWQuery() : db->NewROQuery()) {}
    // Of a connection member: nothing is handed back when the connection has
    // been let go before the scope ends.
    TPooledQuery(const std::unique_ptr<TOrvDB>& db, bool readWrite) : TPooledQuery(db.get(), readWrite) {
        holder_ = &db;
    }
    ~TPooledQuery() {
        TOrvDB* db = holder_ != nullptr ? holder_->get() : db_;
        if (db == nullptr) return;
        try {
            if (q_->Active()) q_->Close();
            if (rw_)
                db->FreeRWQuery(q_);
            else
                db->FreeROQuery(q_);
        } catch (...) {}
    }
    TPooledQuery(const TPooledQuery&) = delete;
    TPooledQuery& operator=(const TPooledQuery&) = delete;
    TIBQuery* get() const { return q_; }
    TIBQuery* operator->() const { return q_; }

private:
    TOrvDB* db_;
    const std::unique_ptr<TOrvDB>* holder_ = nullptr;
    bool rw_;
    TIBQuery* q_;
};
