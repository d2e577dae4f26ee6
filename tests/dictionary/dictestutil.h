// Shared by the dictionary tests: one fixture database per test process with
// an open connection and transaction, and a parser bound to it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "dictionary/parserselect.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace dictest {

// The fixture database (tables, a view, selectable procedures, the debug log).
// Made once per test program and dropped at its end.
inline const std::string& FixtureDatabase() {
    struct Holder {
        std::string Name =
            testsupport::CreateFixtureDatabase("dictionary_parser", {"dbservices_base.sql", "dictionary_parser.sql"});
        ~Holder() { testsupport::DropDatabase(Name); }
    };
    static const Holder holder;
    return holder.Name;
}

inline std::unique_ptr<TIBDatabase> Connect(const std::string& name = FixtureDatabase()) {
    auto db = std::make_unique<TIBDatabase>();
    db->SetDatabaseName(name);
    db->Params().Add("user_name=" + testsupport::FbUser());
    db->Params().Add("password=" + testsupport::FbPassword());
    db->Params().Add("lc_ctype=WIN1252");
    db->SetLoginPrompt(false);
    db->Open();
    return db;
}

// A connection with a started transaction.
struct Connection {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;

    Connection() : Db(Connect()), Tr(std::make_unique<TIBTransaction>()) {
        Tr->SetDefaultDatabase(Db.get());
        Tr->StartTransaction();
    }
    ~Connection() {
        try {
            if (Tr->InTransaction()) Tr->Commit();
        } catch (...) {}
    }
};

// A parser whose tree reads the catalogue through a live transaction.
class ParserHarness {
public:
    explicit ParserHarness(TIBTransaction* transaction) {
        userData_.Query->SetTransaction(transaction);
        parser_ = std::make_unique<TSelectParser>(&userData_, SelectKeywordTable, &lexer_, &input_, &output_);
    }

    // "" when the text is accepted, else the message of the failure.
    std::string Check(const std::string& text) {
        try {
            Parse(text);
            return "";
        } catch (const std::exception& e) { return e.what(); }
    }

    // The root of an accepted text (raises on failure).
    TSelectExpr* Parse(const std::string& text) {
        input_.Clear();
        input_.WriteString(text);
        input_.SetPosition(0);
        parser_->Reinit(&userData_, SelectKeywordTable, &lexer_, &input_, &output_);
        parser_->Parse();
        return parser_->SelectExpr;
    }

    TSelectParser& Parser() { return *parser_; }
    TSelectParserUserData& UserData() { return userData_; }

private:
    TSelectParserUserData userData_;
    TSelectLexer lexer_;
    TMemoryStream input_;
    TMemoryStream output_;
    std::unique_ptr<TSelectParser> parser_;
};

using testsupport::TraceCapture;

}  // namespace dictest
