// Database helpers of the application tests.
#pragma once

#include <string>
#include <vector>

#include "fbclient/ibsql.h"
#include "dbservices/orvdb.h"
#include "tests/support/testsupport.h"

namespace apptest {

// The rows of a select, each column as text ("<null>" for null), read over a
// connection of its own.
inline std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) {
    TOrvDB conn(db, testsupport::FbUser(), "", testsupport::FbPassword(), "", true, false);
    TIBSQL& st = *conn.DefaultROSql();
    st.SetSQLText(sql);
    st.ExecQuery();
    std::vector<std::vector<std::string>> rows;
    for (; !st.Eof(); st.Next()) {
        std::vector<std::string> row;
        for (int i = 0; i < st.FieldCount(); ++i)
            row.push_back(st.Fields(i).IsNull() ? "<null>" : st.Fields(i).GetAsString());
        rows.push_back(row);
    }
    st.Close();
    return rows;
}

inline std::string QueryOne(const std::string& db, const std::string& sql) {
    auto rows = Query(db, sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

}  // namespace apptest
