// The dataset's life with its statements and transaction, and the system's
// extensions: SQL modifier, parameter memory, DB-key text, named lists, the
// previous record's value and the data dictionary it owns.
#include "tests/fbclient/dataset_testutil.h"

#include "fbclient/orvdicbase.h"

using dstest::Column;
using dstest::Committed;
using dstest::Env;

TEST(DatasetLife, TextChangesSettingsAndStatementKinds) {
    Env env;
    auto ds = env.DataSet("select ID from ESCRITO order by ID");
    ds->Open();
    int closes = 0;
    ds->AfterClose = [&](TDataSet*) { ++closes; };
    TStringList same;
    same.SetText("select ID from ESCRITO order by ID");
    ds->SetSelectSQL(same);  // the same text: nothing happens
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(ibtest::ErrorOf([&] { ds->SetUniDirectional(true); }), "Dataset open");
    auto other = ibtest::NewDatabase(dstest::Db());
    EXPECT_EQ(ibtest::ErrorOf([&] { ds->SetDatabase(other.get()); }), "Dataset open");
    ds->SetDatabase(env.Db());  // the same connection again: nothing happens
    // A change of the text, even line by line, closes and unprepares first.
    ds->SelectSQL().Add("rows 2");
    EXPECT_FALSE(ds->Active());
    EXPECT_FALSE(ds->Prepared());
    EXPECT_EQ(closes, 1);
    ds->Open();
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "2"}));
    ds->Close();

    // A procedure with output columns opens like a select; one without is executed.
    auto rows = env.DataSet("select * from FILAS(3)");
    rows->Open();
    EXPECT_EQ(Column(*rows, "ID"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rows->GetStatementType(), SQLSelect);
    auto exec = env.DataSet("execute procedure SIN_SALIDA(1)");
    std::string before = Committed("select IMPORTE from ESCRITO where ID = 1");
    exec->Open();
    EXPECT_TRUE(exec->IsEmpty());
    exec->Close();
    EXPECT_EQ(exec->GetStatementType(), SQLExecProcedure);
    exec->ExecSQL();
    env.Tr()->Commit();
    EXPECT_EQ(std::stod(Committed("select IMPORTE from ESCRITO where ID = 1")), std::stod(before) + 2);
    EXPECT_EQ(ibtest::ErrorOf([&] { ds->ExecSQL(); }), "use Open for a Select Statement");
    auto empty = env.DataSet("  ");
    EXPECT_EQ(ibtest::ErrorOf([&] { empty->Open(); }), "Empty query");
    auto bare = ibtest::NewDatabase(dstest::Db());
    auto noTr = std::make_unique<TIBDataSet>();
    noTr->SetDatabase(bare.get());
    noTr->SetSelectSQLText("select 1 from RDB$DATABASE");
    EXPECT_EQ(ibtest::ErrorOf([&] { noTr->Open(); }), "Transaction not assigned");
    dstest::ResetEscrito();
}

TEST(DatasetLife, OwnTransactionEndsWithTheLastDatasetAndOnlyAnExplicitCloseCommits) {
    dstest::ResetEscrito();
    Env env;
    auto a = env.DataSet("select ID from ESCRITO");
    a->SetInsertSQLText("insert into ESCRITO (ID, NOMBRE) values (:ID, 'por a')");
    auto b = env.DataSet("select ID from ARTICULO");
    a->Open();
    EXPECT_TRUE(env.Tr()->Active());  // opening started it
    b->Open();
    a->Append();
    a->FieldByName("ID")->SetAsInteger(10);
    a->Post();
    b->Close();
    EXPECT_TRUE(env.Tr()->Active()) << "b did not start it";
    a->Close();
    EXPECT_FALSE(env.Tr()->Active());  // a started it and was the last: committed
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 10"), "por a");
    // Closed while another dataset still reads in it, a leaves the end to the caller.
    a->Open();
    b->Open();
    a->Close();
    EXPECT_TRUE(env.Tr()->Active());
    b->Close();
    EXPECT_TRUE(env.Tr()->Active());
    env.Tr()->Commit();

    // Freed with work of its own transaction pending: rolled back, not committed.
    auto c = env.DataSet("select ID from ESCRITO");
    c->SetInsertSQLText("insert into ESCRITO (ID, NOMBRE) values (:ID, 'por c')");
    c->Open();
    c->Append();
    c->FieldByName("ID")->SetAsInteger(11);
    c->Post();
    c.reset();
    EXPECT_FALSE(env.Tr()->Active());
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 11"), "0");

    // A close that runs while an exception unwinds rolls back as well.
    auto d = env.DataSet("select ID from ESCRITO");
    d->SetInsertSQLText("insert into ESCRITO (ID, NOMBRE) values (:ID, 'por d')");
    try {
        struct CloseOnExit {
            TIBDataSet* ds;
            ~CloseOnExit() { ds->Close(); }
        } guard{d.get()};
        d->Open();
        d->Append();
        d->FieldByName("ID")->SetAsInteger(12);
        d->Post();
        throw Exception("task failed");
    } catch (const Exception&) {}
    EXPECT_FALSE(env.Tr()->Active());
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 12"), "0");

    // A failed open ends the transaction it started without committing.
    auto e = env.DataSet("select ID from ESCRITO where ID = :ID");
    e->SetSelectSQLText("select ID from NO_SUCH_TABLE");
    EXPECT_THROW(e->Open(), EIBInterBaseError);
    EXPECT_FALSE(env.Tr()->Active());
    EXPECT_FALSE(e->Active());

    // A transaction the caller had open stays open.
    env.Tr()->StartTransaction();
    a->Open();
    a->Close();
    EXPECT_TRUE(env.Tr()->Active());
    env.Tr()->Rollback();
}

TEST(DatasetLife, GridFilterEndsWithTheClose) {
    Env env;
    auto ds = env.DataSet("select ID from ESCRITO");
    ds->OnFilterRecord = [](TDataSet*, bool& accept) { accept = true; };
    ds->SetFiltered(true);
    ds->Open();
    ds->Close();
    EXPECT_TRUE(ds->Filtered());  // an ordinary filter stays
    ds->GridFiltered = true;
    ds->Open();
    ds->Close();
    EXPECT_FALSE(ds->Filtered());
    EXPECT_FALSE(ds->Active());  // switched off while closed: not reopened
}

TEST(DatasetLife, TransactionEndClosesAndTellsTheDataset) {
    Env env;
    auto ds = env.DataSet("select ID from ESCRITO");
    TObject* sender = nullptr;
    ds->BeforeTransactionEnd = [&](TObject* s) { sender = s; };
    env.Tr()->StartTransaction();
    ds->Open();
    env.Tr()->Commit();
    EXPECT_FALSE(ds->Active());
    ASSERT_NE(sender, nullptr);
    auto* base = dynamic_cast<TIBBase*>(sender);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->Owner(), ds.get());
    ds->Open();  // the statements prepare themselves again
    EXPECT_FALSE(ds->IsEmpty());
    ds->Close();
}

TEST(DatasetExtensions, SQLModifierKeepsParametersAndUndoesWhatTheServerRejects) {
    dstest::ResetEscrito();
    Env env;
    env.Tr()->StartTransaction();
    auto ds = env.DataSet("select ID, NOMBRE from ESCRITO where IMPORTE >= :MINIMO order by ID");
    ds->Prepare();
    ds->Params().ByName("MINIMO").SetAsDouble(2);
    ds->Open();
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"2", "3"}));

    EXPECT_TRUE(ds->SetSQLModifier(0, "USR", "ID < 3", false));
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(ds->Params().ByName("MINIMO").GetAsDouble(), 2.0);
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"2"}));

    // The server rejects the condition: false, and the previous one is back.
    EXPECT_FALSE(ds->SetSQLModifier(0, "USR", "NO_SUCH_COLUMN = 1", false));
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(ds->Params().ByName("MINIMO").GetAsDouble(), 2.0);

    // An ORDER BY item, and the removal of the condition.
    EXPECT_TRUE(ds->SetSQLModifier(1, "ORD", "ID desc", true));
    EXPECT_TRUE(ds->SetSQLModifier(0, "USR", "", false));
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"3", "2"}));
    env.Tr()->Commit();

    // A statement that is no SELECT stays as it is.
    auto exec = env.DataSet("execute procedure SIN_SALIDA(2)");
    EXPECT_TRUE(exec->SetSQLModifier(0, "USR", "ID = 1", false));
    EXPECT_EQ(Trim(exec->SelectSQL().Text()), "execute procedure SIN_SALIDA(2)");
    // A text the parser cannot read raises.
    auto broken = env.DataSet("select ID");
    EXPECT_THROW(broken->SetSQLModifier(0, "USR", "1 = 1", false), Exception);
}

TEST(DatasetExtensions, SavedParametersSurviveAnotherPreparation) {
    Env env;
    env.Tr()->StartTransaction();
    auto ds = env.DataSet("select ID from ESCRITO where ID = :ID or NOMBRE = :NAME or ID = :OTRO");
    ds->Prepare();
    ds->Params().ByName("ID").SetAsLong(7);
    ds->Params().ByName("NAME").Clear();
    ds->Params().ByName("OTRO").SetAsLong(3);
    ds->SaveParamValues();
    EXPECT_EQ(ds->SavedParams.Count(), 3);
    ds->SavedParams.Delete(ds->SavedParams.IndexOf("OTRO"));  // a parameter not saved
    ds->UnPrepare();
    ds->SelectSQL().Add(" ");  // a new text: prepared anew, values gone
    ds->Prepare();
    ds->Params().ByName("OTRO").SetAsLong(3);
    ds->RestoreParamValues();
    EXPECT_EQ(ds->Params().ByName("ID").GetAsLong(), 7);
    EXPECT_TRUE(ds->Params().ByName("NAME").IsNull());
    EXPECT_TRUE(ds->Params().ByName("OTRO").IsNull());
    env.Tr()->Rollback();
}

TEST(DatasetExtensions, DBKeyTextNamedListsAndPriorValue) {
    const uint8_t key[8] = {0, 0, 0, 0x81, 0, 0, 0, 1};
    EXPECT_EQ(TIBCustomDataSet::DBKeyToHex(key), "0000008100000001");
    const uint8_t zero[8] = {};
    EXPECT_EQ(TIBCustomDataSet::DBKeyToHex(zero), "");

    dstest::ResetEscrito();
    Env env;
    auto ds = env.DataSet("select ID, NOMBRE from ESCRITO order by ID");
    ds->SetDeleteSQLText("delete from ESCRITO where ID = :ID");
    EXPECT_TRUE(ds->AddNamedList("Lista"));
    EXPECT_FALSE(ds->AddNamedList("LISTA"));
    ASSERT_NE(ds->NamedList("lista"), nullptr);
    ds->NamedList("lista")->Add("x");
    EXPECT_EQ(ds->NamedList("LISTA")->Count(), 1);
    EXPECT_EQ(ds->NamedList("otra"), nullptr);

    ds->SetCachedUpdates(true);
    ds->Open();
    EXPECT_TRUE(ds->GetPriorRecordValue(ds->FieldByName("NOMBRE")).IsEmpty());  // first record
    ds->Next();
    EXPECT_EQ(ds->GetPriorRecordValue(ds->FieldByName("NOMBRE")).AsString(), "primero");
    ds->Delete();  // record 2 goes
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);
    EXPECT_EQ(ds->GetPriorRecordValue(ds->FieldByName("NOMBRE")).AsString(), "primero");
    EXPECT_EQ(ds->GetPriorRecordValue(ds->FieldByName("ID")).AsInteger(), 1);
    ds->CancelUpdates();
    env.Tr()->Rollback();
}

namespace {
int dictionariesFreed = 0;
class TTestTable : public TOrvelTableDescBase {
public:
    explicit TTestTable(std::string n) : name_(std::move(n)) {}
    std::string TableName() const override { return name_; }

private:
    std::string name_;
};
class TTestDic : public TDicInternoBase {
public:
    ~TTestDic() override { ++dictionariesFreed; }
    std::vector<TTestTable> Tables;
    int32_t GetSelectedTableCount() const override { return static_cast<int32_t>(Tables.size()); }
    TOrvelTableDescBase* GetSelectedTable(int32_t index) const override {
        CheckSelectedTableIndex(index);
        return const_cast<TTestTable*>(&Tables[static_cast<size_t>(index)]);
    }
};
}  // namespace

TEST(DatasetExtensions, TheDatasetOwnsItsDictionary) {
    dictionariesFreed = 0;
    {
        Env env;
        auto ds = env.DataSet("select ID from ESCRITO");
        auto first = std::make_unique<TTestDic>();
        first->Tables.emplace_back("ESCRITO");
        TTestDic* raw = first.get();
        ds->SetDicInterno(std::move(first));
        EXPECT_EQ(ds->DicInterno(), raw);
        EXPECT_EQ(ds->DicInterno()->GetSelectedTableCount(), 1);
        EXPECT_EQ(ds->DicInterno()->GetSelectedTable(0)->TableName(), "ESCRITO");
        EXPECT_EQ(ibtest::ErrorOf([&] { ds->DicInterno()->GetSelectedTable(1); }),
                  "TDicInterno.GetSelectedTable index out of bounds (1)");
        ds->SetDicInterno(std::unique_ptr<TDicInternoBase>(raw));  // the same one again: kept
        EXPECT_EQ(dictionariesFreed, 0);
        ds->SetDicInterno(std::make_unique<TTestDic>());
        EXPECT_EQ(dictionariesFreed, 1);
    }
    EXPECT_EQ(dictionariesFreed, 2);

    // The code field of the dictionary layer stores codes trimmed and upper-cased.
    Env env;
    auto ds = env.DataSet("select CODIGO from ARTICULO order by ID");
    ds->SetModifySQLText("update ARTICULO set CODIGO = :CODIGO where CODIGO = :OLD_CODIGO");
    auto f = std::make_unique<TOrvIBStringFieldBase>();
    f->SetFieldName("CODIGO");
    f->SetSize(10);
    f->Codigo = true;
    TField* code = ds->AddField(std::move(f));
    ds->Open();
    ds->Edit();
    code->SetAsString("  ab12 ");
    EXPECT_EQ(code->AsString(), "AB12");
    ds->Cancel();
    env.Tr()->Rollback();
}
