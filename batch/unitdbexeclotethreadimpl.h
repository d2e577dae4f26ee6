// Helpers shared by the sources of the batch thread (TDBExecLoteThread):
// unitdbexeclotethread.cpp and unitdbexeclotescript.cpp.
#pragma once

#include <memory>
#include <string>

#include "dbservices/orvdb.h"
#include "fbclient/db.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"

namespace dbexeclote {

inline const char* const CRLF = "\r\n";

// A pooled query of a connection member, handed back when the scope ends,
// unless the connection has been let go by then.
class TPooledQuery {
public:
    TPooledQuery(const std::unique_ptr<TOrvDB>& db, bool readWrite)
        : db_(db), rw_(readWrite), q_(readWrite ? db->NewRWQuery() : db->NewROQuery()) {}
    ~TPooledQuery() {
        if (!db_) return;
        try {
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
    const std::unique_ptr<TOrvDB>& db_;
    bool rw_;
    TIBQuery* q_;
};

// A column's text; empty for null.
inline std::string Text(TDataSet* q, const char* name) {
    TField* f = q->FieldByName(name);
    return f->IsNull() ? std::string() : f->AsString();
}

inline bool Flag(TDataSet* q, const char* name) { return Text(q, name) == "S"; }

// A transaction the task works in is started by the task, never by a query:
// a query that starts one ends it when it closes.
inline void EnsureStarted(TIBTransaction* tr) {
    if (tr != nullptr && !tr->InTransaction()) tr->StartTransaction();
}

}  // namespace dbexeclote
