// Shared pieces of the client layer's tests: fixture databases made once per
// test program, connections with the test server's credentials, and a
// statement runner.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "tests/support/testsupport.h"

namespace ibtest {

// The connection string of a fixture database built from the scripts; made on
// first use, kept for the rest of the test program and dropped at its end.
inline std::string FixtureDb(const std::string& name, const std::vector<std::string>& scripts, int dialect = 3) {
    struct Made {
        std::map<std::string, std::string> dbs;
        ~Made() {
            for (const auto& [n, db] : dbs) testsupport::DropDatabase(db);
        }
    };
    static Made made;
    auto it = made.dbs.find(name);
    if (it != made.dbs.end()) return it->second;
    std::string db = testsupport::CreateFixtureDatabase(name, scripts, dialect);
    made.dbs[name] = db;
    return db;
}

inline std::string TypesDb() { return FixtureDb("fbclient_types", {"fbclient_types.sql"}); }
inline std::string SecondDb() { return FixtureDb("fbclient_second", {"fbclient_second.sql"}); }
inline std::string Dialect1Db() { return FixtureDb("fbclient_dialect1", {"fbclient_dialect1.sql"}, 1); }

// A connection (not yet open) with the test server's user and password.
inline std::unique_ptr<TIBDatabase> NewDatabase(const std::string& name, const std::string& lcCtype = "WIN1252") {
    auto db = std::make_unique<TIBDatabase>();
    db->SetDatabaseName(name);
    db->Params().Add("user_name=" + testsupport::FbUser());
    db->Params().Add("password=" + testsupport::FbPassword());
    if (!lcCtype.empty()) db->Params().Add("lc_ctype=" + lcCtype);
    db->SetLoginPrompt(false);
    return db;
}

// One open connection with a default transaction.
struct Conn {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;

    explicit Conn(const std::string& name, const std::string& lcCtype = "WIN1252") {
        Db = NewDatabase(name, lcCtype);
        Tr = std::make_unique<TIBTransaction>();
        Tr->SetDefaultDatabase(Db.get());
        Db->SetDefaultTransaction(Tr.get());
        Db->Open();
    }
    ~Conn() {
        Tr.reset();
        Db.reset();
    }
    std::unique_ptr<TIBSQL> Sql(const std::string& text) {
        auto q = std::make_unique<TIBSQL>();
        q->SetDatabase(Db.get());
        q->SetTransaction(Tr.get());
        q->SetSQLText(text);
        return q;
    }
    void Start() {
        if (!Tr->Active()) Tr->StartTransaction();
    }
    // Executes a statement (starting the transaction when needed).
    void Exec(const std::string& text) {
        Start();
        auto q = Sql(text);
        q->ExecQuery();
    }
    // The first column of the first row as text.
    std::string Scalar(const std::string& text) {
        Start();
        auto q = Sql(text);
        q->ExecQuery();
        EXPECT_FALSE(q->Eof()) << text;
        return q->Eof() ? std::string() : q->Fields(0).GetAsString();
    }
};

// The message of the exception a callable raises ("" when none).
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) { return ExceptionMessage(e); }
    return "";
}

}  // namespace ibtest
