// The connection the database benchmarks open: the test server's login and
// the code page the system speaks to Firebird.
#pragma once

#include <string>

#include "fbclient/ibdatabase.h"
#include "tests/support/testsupport.h"

inline void OpenBenchDatabase(TIBDatabase& db, const std::string& dbName) {
    db.SetDatabaseName(dbName);
    db.Params().Add("user_name=" + testsupport::FbUser());
    db.Params().Add("password=" + testsupport::FbPassword());
    db.Params().Add("lc_ctype=WIN1252");
    db.SetLoginPrompt(false);
    db.Open();
}
