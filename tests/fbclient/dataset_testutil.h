// Shared pieces of the dataset tests: the fixture database, a connection with
// its transaction, datasets on it, and reads through a connection of their
// own (what another user would see).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fbclient/ibcustomdataset.h"
#include "tests/fbclient/ibtestutil.h"

namespace dstest {

inline std::string Db() { return ibtest::FixtureDb("fbclient_dataset", {"fbclient_dataset.sql"}); }

struct Env {
    ibtest::Conn C;
    explicit Env(const std::string& trParams = "read_committed\nrec_version\nnowait") : C(dstest::Db()) {
        C.Tr->Params().SetText(trParams);
    }
    TIBDatabase* Db() const { return C.Db.get(); }
    TIBTransaction* Tr() const { return C.Tr.get(); }
    std::unique_ptr<TIBDataSet> DataSet(const std::string& select) {
        auto ds = std::make_unique<TIBDataSet>();
        ds->SetDatabase(C.Db.get());
        ds->SetTransaction(C.Tr.get());
        ds->SetSelectSQLText(select);
        return ds;
    }
};

// The first column of the first row through a connection of its own; "<none>"
// without a row, "<null>" for NULL.
inline std::string Committed(const std::string& sql) {
    ibtest::Conn other(Db());
    other.Tr->Params().SetText("read_committed\nrec_version\nnowait");
    other.Start();
    auto q = other.Sql(sql);
    q->ExecQuery();
    std::string r = q->Eof() ? "<none>" : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).GetAsString());
    q->Close();
    other.Tr->Commit();
    return r;
}

// Puts the writable table back to its three rows.
inline void ResetEscrito() {
    ibtest::Conn c(Db());
    c.Exec("delete from ESCRITO");
    c.Exec("insert into ESCRITO (ID, NOMBRE, IMPORTE) values (1, 'primero', 1.00)");
    c.Exec("insert into ESCRITO (ID, NOMBRE, IMPORTE) values (2, 'segundo', 2.00)");
    c.Exec("insert into ESCRITO (ID, NOMBRE, IMPORTE) values (3, 'tercero', 3.00)");
    c.Exec("set generator GEN_ESCRITO to 100");
    c.Tr->Commit();
}

// The values of a field over the whole dataset, from the first record.
inline std::vector<std::string> Column(TDataSet& ds, const std::string& field) {
    std::vector<std::string> r;
    ds.First();
    while (!ds.Eof()) {
        r.push_back(ds.FieldByName(field)->AsString());
        ds.Next();
    }
    return r;
}

}  // namespace dstest
