// Shared by the tests of the dictionary reader, the field classes and the
// dictionary-aware datasets: the database with the dictionary tables (made
// once per test program), connections that register the application code,
// and statements run on a test's own transaction.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "tests/dictionary/dictestutil.h"
#include "tests/support/testsupport.h"

namespace dicdb {

inline const std::string& DictionaryDatabase() {
    struct Holder {
        std::string Name =
            testsupport::CreateFixtureDatabase("dictionary_dic", {"dbservices_base.sql", "dictionary_dic.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

// The base fixture alone: a database without Z_DIC_TABLAS.
inline const std::string& PlainDatabase() {
    struct Holder {
        std::string Name = testsupport::CreateFixtureDatabase("dictionary_plain", {"dbservices_base.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

using dictest::Connect;

// A connection with a started transaction; what a test writes is rolled back
// at its end. The connection registers the application code "TESTAPP", which
// the reader reads once per process.
struct Connection {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;

    // reset: empty the fixture's tables first (a second connection of a test
    // passes false).
    explicit Connection(const std::string& name = DictionaryDatabase(), bool reset = true) : Db(Connect(name)) {
        Tr = std::make_unique<TIBTransaction>();
        Tr->SetDefaultDatabase(Db.get());
        Db->SetDefaultTransaction(Tr.get());
        Tr->StartTransaction();
        if (name == DictionaryDatabase() && reset) {
            // Datasets commit after opening: every test starts from empty tables.
            for (const char* table :
                 {"Z_DIC_TABLAS", "Z_DIC_CAMPOS", "Z_CAMPOS_PROTEGIDOS", "Z_FORM_CAMPO", "Z_FORM_CAMPO_USUARIO",
                  "Z_TABLAS_TEMPORALES", "Z_DIC_CAMPOS_EXT", "Z_SINC_RO", "ARTICULOS", "FAMILIAS", "STOCK",
                  "W_ARTICULOS", "PEDIDOS_LIN", "TABLA_DINAMICA_CAB", "TABLA_DINAMICA", "UT_GEN_LLAMADAS"})
                Exec(std::string("delete from ") + table);
            Exec("execute procedure Z_SET_CONEXION('TESTAPP', 'SYSDBA', 'host', '1', 0, '')");
            Tr->CommitRetaining();
        }
    }
    ~Connection() {
        try {
            if (Tr->InTransaction()) Tr->Rollback();
        } catch (...) {}
    }

    void Exec(const std::string& sql) {
        TIBSQL q;
        q.SetDatabase(Db.get());
        q.SetTransaction(Tr.get());
        q.SetSQLText(sql);
        q.ExecQuery();
        q.Close();
    }
    std::string Value(const std::string& sql) {
        TIBSQL q;
        q.SetDatabase(Db.get());
        q.SetTransaction(Tr.get());
        q.SetSQLText(sql);
        q.ExecQuery();
        std::string v = q.Eof() ? "<none>" : (q.Fields(0).IsNull() ? "<null>" : q.Fields(0).GetAsString());
        q.Close();
        return v;
    }
};

}  // namespace dicdb
