// libFuzzer target: the SELECT lexer and parser, and the column resolution of
// what they accept.
//
// The tree's FROM items need a connected database (they read the catalogue
// through it), so the target attaches once to a scratch database on the local
// test server, creating it with isql-fb when it is missing:
//   ORVEL_FB_PASSWORD (default masterkey), ORVEL_FB_DBDIR (default /tmp/orvel-fbtest).
// Run: fuzz_dictionary_selectparser -max_total_time=60 [corpus folder]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "dictionary/parserselect.h"

namespace {

std::string Env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : def;
}

struct Target {
    std::unique_ptr<TIBDatabase> Db;
    std::unique_ptr<TIBTransaction> Tr;
    std::unique_ptr<TSelectParserUserData> UserData;
    std::unique_ptr<TSelectLexer> Lexer;
    std::unique_ptr<TSelectParser> Parser;
    TMemoryStream Input;
    TMemoryStream Output;
};

Target* Setup() {
    const std::string password = Env("ORVEL_FB_PASSWORD", "masterkey");
    const std::string path = Env("ORVEL_FB_DBDIR", "/tmp/orvel-fbtest") + "/fuzz_dictionary.fdb";
    const std::string name = "localhost:" + path;
    if (access(path.c_str(), F_OK) != 0) {
        const std::string script = "create database '" + name + "' user 'SYSDBA' password '" + password +
                                   "';\ncreate table T (A integer, B varchar(10));\ncommit;\n";
        FILE* isql = popen("isql-fb -q >/dev/null 2>&1", "w");
        if (isql == nullptr) std::abort();
        std::fwrite(script.data(), 1, script.size(), isql);
        pclose(isql);
    }
    auto* t = new Target();
    t->Db = std::make_unique<TIBDatabase>();
    t->Db->SetDatabaseName(name);
    t->Db->Params().Add("user_name=SYSDBA");
    t->Db->Params().Add("password=" + password);
    t->Db->Params().Add("lc_ctype=WIN1252");
    t->Db->SetLoginPrompt(false);
    t->Db->Open();
    t->Tr = std::make_unique<TIBTransaction>();
    t->Tr->SetDefaultDatabase(t->Db.get());
    t->Tr->StartTransaction();
    t->UserData = std::make_unique<TSelectParserUserData>();
    t->UserData->Query->SetTransaction(t->Tr.get());
    t->Lexer = std::make_unique<TSelectLexer>();
    t->Parser =
        std::make_unique<TSelectParser>(t->UserData.get(), SelectKeywordTable, t->Lexer.get(), &t->Input, &t->Output);
    return t;
}

Target& Get() {
    static Target* target = [] {
        try {
            return Setup();
        } catch (const std::exception& e) {
            // Without the server the target cannot run at all: say why.
            std::fprintf(stderr, "fuzz_dictionary_selectparser: cannot attach the scratch database: %s\n", e.what());
            std::exit(2);
        }
    }();
    return *target;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Target& t = Get();
    t.Input.Clear();
    t.Input.WriteBuffer(data, static_cast<int64_t>(size));
    t.Input.SetPosition(0);
    t.Parser->Reinit(t.UserData.get(), SelectKeywordTable, t.Lexer.get(), &t.Input, &t.Output);
    try {
        t.Parser->Parse();
        TSelectExpr* e = t.Parser->SelectExpr;
        // Resolution without catalogue reads for stars over unknown names is
        // cheap; the catalogue is read for names the fuzzer happens to give.
        if (e != nullptr) {
            e->SelectedFieldCount();
            e->SelectedTableCount();
            e->ProcParamCount();
        }
    } catch (const Exception&) {
        // Refused texts and tree errors are expected results.
    }
    return 0;
}
