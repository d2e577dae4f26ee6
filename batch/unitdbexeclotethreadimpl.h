// Helpers shared by the sources of the batch thread (TDBExecLoteThread):
// unitdbexeclotethread.cpp and unitdbexeclotescript.cpp.
#pragma once

#include <memory>
#include <string>

#include "batch/orvpooledquery.h"
#include "dbservices/orvdb.h"
#include "fbclient/db.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"

namespace dbexeclote {

inline const char* const CRLF = "\r\n";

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
