// A pooled query of a connection, handed back however the step ends.
#pragma once

#include "dbservices/orvdb.h"
#include "fbclient/ibquery.h"

class TPooledQuery {
public:
    TPooledQuery(TOrvDB* db, bool readWrite)
        : db_(db), rw_(readWrite), q_(readWrite ? db->NewRWQuery() : db->NewROQuery()) {}
    ~TPooledQuery() {
        try {
            if (q_->Active()) q_->Close();
            if (rw_)
                db_->FreeRWQuery(q_);
            else
                db_->FreeROQuery(q_);
        } catch (...) {}
    }
    TPooledQuery(const TPooledQuery&) = delete;
    TPooledQuery& operator=(const TPooledQuery&) = delete;
    TIBQuery* get() const { return q_; }
    TIBQuery* operator->() const { return q_; }

private:
    TOrvDB* db_;
    bool rw_;
    TIBQuery* q_;
};
