// Shared pieces of the metadata, condition, lookup, catalogue and dataset
// helper tests: the metadata fixture database, a connection on it, Firebird
// datasets, and a small read-only in-memory dataset (a dataset that is not one
// of the Firebird client layer).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fbclient/db.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "tests/support/testsupport.h"
#include "tests/support/vectordataset.h"
#include "foundation/trace.h"
#include "foundation/variant.h"

namespace metatest {

// The base fixture and the metadata fixture, made once per test program.
inline const std::string& MetaDb() {
    static std::string db =
        testsupport::CreateFixtureDatabase("dbservices_metadata", {"dbservices_base.sql", "dbservices_metadata.sql"});
    return db;
}

// A connection (WIN1252) and a read-committed transaction on it.
struct Conn {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;

    explicit Conn(const std::string& name = MetaDb(), bool open = true) {
        Db = std::make_unique<TIBDatabase>();
        Db->SetDatabaseName(name);
        Db->SetLoginPrompt(false);
        Db->Params().Add("user_name=" + testsupport::FbUser());
        Db->Params().Add("password=" + testsupport::FbPassword());
        Db->Params().Add("lc_ctype=WIN1252");
        Db->CheckCodePage();
        if (open) Db->Open();
        Tr = std::make_unique<TIBTransaction>();
        Tr->SetDefaultDatabase(Db.get());
        Tr->Params().SetText("read_committed\nrec_version\nnowait");
    }
    ~Conn() {
        try {
            if (Tr->InTransaction()) Tr->Rollback();
            Tr.reset();
            if (Db->Connected()) Db->Close();
        } catch (...) {}
    }
    std::unique_ptr<TIBDataSet> DataSet(const std::string& select) {
        auto ds = std::make_unique<TIBDataSet>();
        ds->SetDatabase(Db.get());
        ds->SetTransaction(Tr.get());
        ds->SetSelectSQLText(select);
        return ds;
    }
    // Runs a statement in a transaction of its own (committed); the first
    // column of the first row as text ("<none>" without a row). Without
    // parameters: array bounds such as [1:3] stay as written.
    std::string Scalar(const std::string& sql) {
        TIBTransaction t;
        t.SetDefaultDatabase(Db.get());
        t.StartTransaction();
        TIBSQL q;
        q.SetDatabase(Db.get());
        q.SetTransaction(&t);
        q.ParamCheck = false;
        q.SetSQLText(sql);
        q.ExecQuery();
        std::string r = "<none>";
        if (q.FieldCount() > 0 && !q.Eof()) r = q.Fields(0).IsNull() ? "<null>" : q.Fields(0).GetAsString();
        q.Close();
        t.Commit();
        return r;
    }
    void Exec(const std::string& sql) { Scalar(sql); }
};

using testsupport::TraceCapture;

// A read-only dataset over rows of variants.
class TMemDataSet : public testsupport::TVectorDataSet {
public:
    using TVectorDataSet::TVectorDataSet;
    const char* ClassName() const noexcept override { return "TMemDataSet"; }

protected:
    bool GetCanModify() const override { return false; }
};

}  // namespace metatest
