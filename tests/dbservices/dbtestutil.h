// Helpers of the database-services tests: a trace capture and the fixture
// databases.
#pragma once

#include <string>

#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace dbtest {

using testsupport::TraceCapture;

}  // namespace dbtest

#include <memory>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"

namespace dbtest {

// The fixture database of these tests, made once per test program.
inline const std::string& BaseDatabase() {
    static std::string db = testsupport::CreateFixtureDatabase("dbservices_base", {"dbservices_base.sql"});
    return db;
}
inline const std::string& NoConexionDatabase() {
    static std::string db = testsupport::CreateFixtureDatabase("dbservices_noconexion", {"dbservices_noconexion.sql"});
    return db;
}

// A plain connection and transaction of the client layer.
struct RawConnection {
    std::unique_ptr<TIBDatabase> db;
    std::unique_ptr<TIBTransaction> tr;

    explicit RawConnection(const std::string& name, const std::string& charset = "WIN1252",
                           const std::string& trParams = "read_committed\nrec_version\nnowait") {
        db = std::make_unique<TIBDatabase>();
        db->SetDatabaseName(name);
        db->SetLoginPrompt(false);
        db->Params().Add("user_name=" + testsupport::FbUser());
        db->Params().Add("password=" + testsupport::FbPassword());
        if (!charset.empty()) db->Params().Add("lc_ctype=" + charset);
        db->CheckCodePage();
        db->Open();
        tr = std::make_unique<TIBTransaction>();
        tr->SetDefaultDatabase(db.get());
        tr->Params().SetText(trParams);
    }
    ~RawConnection() {
        try {
            if (tr->InTransaction()) tr->Rollback();
            tr.reset();
            if (db->Connected()) db->Close();
        } catch (...) {}
    }
    // Runs a statement in its own transaction (committed); the first column
    // of the first row as text (empty when none).
    std::string Scalar(const std::string& sql) {
        TIBTransaction t;
        t.SetDefaultDatabase(db.get());
        t.StartTransaction();
        TIBSQL q;
        q.SetDatabase(db.get());
        q.SetTransaction(&t);
        q.SetSQLText(sql);
        q.ExecQuery();
        std::string r = (q.FieldCount() > 0 && !q.Eof()) ? q.Fields(0).GetAsString() : std::string();
        q.Close();
        t.Commit();
        return r;
    }
    void Exec(const std::string& sql) { Scalar(sql); }
};

}  // namespace dbtest
