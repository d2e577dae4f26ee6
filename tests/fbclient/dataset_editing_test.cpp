// Editing through the dataset's statements (OLD_, NEW_ and DB-key
// parameters), checked by a separate connection; refresh after post; blobs;
// the generator binding; cached updates with revert and cancel.
#include "tests/fbclient/dataset_testutil.h"

using dstest::Column;
using dstest::Committed;
using dstest::Env;

namespace {

const char* const EscritoSelect =
    "select E.ID, E.NOMBRE, E.IMPORTE, E.FECHA, E.ESTADO, E.NOTAS, E.RDB$DB_KEY as IBX_INTERNAL_DBKEY "
    "from ESCRITO E order by E.ID";

// The dataset comes back closed, so a test can still set the generator, the update object or
// cached updates before Open().
std::unique_ptr<TIBDataSet> Escrito(Env& env) {
    auto ds = env.DataSet(EscritoSelect);
    // ESTADO is left out on purpose: the server fills in its default, and the refresh statement
    // brings that value into the buffer.
    ds->SetInsertSQLText(
        "insert into ESCRITO (ID, NOMBRE, IMPORTE, FECHA, NOTAS) values (:ID, :NOMBRE, :IMPORTE, :FECHA, :NOTAS)");
    // :OLD_ID carries the key as it was read and :ID the key as edited. Changing 2 to 20 runs "set
    // ID = 20 where ID = 2"; with :ID in both places the statement would look for row 20 and find
    // none.
    ds->SetModifySQLText(
        "update ESCRITO set ID = :ID, NOMBRE = :NEW_NOMBRE, IMPORTE = :IMPORTE, FECHA = :FECHA, NOTAS = :NOTAS "
        "where ID = :OLD_ID");
    // The parameter is filled from the select's IBX_INTERNAL_DBKEY column, so the select must keep
    // that alias for a delete to find its row.
    ds->SetDeleteSQLText("delete from ESCRITO where RDB$DB_KEY = :IBX_INTERNAL_DBKEY");
    // Searches by the current :ID, so it finds the row after its key has changed. The column list
    // matches the one in EscritoSelect; keep the two in step.
    ds->SetRefreshSQLText(
        "select E.ID, E.NOMBRE, E.IMPORTE, E.FECHA, E.ESTADO, E.NOTAS, E.RDB$DB_KEY as IBX_INTERNAL_DBKEY "
        "from ESCRITO E where E.ID = :ID");
    return ds;
}

}  // namespace

// Starts from rows 1, 2 and 3, turns 2 into 20, adds 4 and deletes 1, which leaves 3, 4 and 20.
TEST(DatasetEditing, InsertModifyDeleteThroughTheStatements) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    ds->Open();
    // Modify the key itself: the statement finds the row by its old value.
    ds->Next();
    ds->Edit();
    ds->FieldByName("ID")->SetAsInteger(20);
    ds->FieldByName("NOMBRE")->SetAsString("segundo \xC3\xB1");
    ds->FieldByName("IMPORTE")->SetAsString("2.75");
    ds->Post();
    // Without cached updates the post has already sent the change, so the record counts as
    // unmodified again.
    EXPECT_EQ(ds->UpdateStatus(), usUnmodified);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 20);

    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(4);
    ds->FieldByName("NOMBRE")->SetAsString("cuarto");
    // The last argument is 10 milliseconds. It is checked on the server and again after reopening,
    // so a conversion that cut the time to whole seconds would fail.
    ds->FieldByName("FECHA")->SetAsDateTime(EncodeDateTime(2024, 5, 6, 7, 8, 9, 10));
    ds->FieldByName("NOTAS")->SetAsString("nota \xE2\x82\xAC");
    ds->Post();
    // The row was read again after the post: the server's default is in.
    EXPECT_EQ(ds->FieldByName("ESTADO")->AsString(), "A");
    EXPECT_EQ(ds->RecordCount(), 4);

    ds->First();
    ds->Delete();  // by DB key
    // The cursor lands on the record after the deleted one. That is 20, still in the place where 2
    // was read: the buffer isn't sorted again after an edit, and the select's order shows up on
    // the next Open().
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 20);
    EXPECT_EQ(ds->RecordCount(), 3);

    env.Tr()->Commit();
    EXPECT_FALSE(ds->Active());  // the end of the transaction closed the dataset
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 1"), "0");
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 2"), "0");
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 20"), "segundo \xC3\xB1");
    EXPECT_EQ(Committed("select IMPORTE from ESCRITO where ID = 20"), "2.75");
    EXPECT_EQ(Committed("select NOTAS from ESCRITO where ID = 4"), "nota \xE2\x82\xAC");
    EXPECT_EQ(Committed("select extract(millisecond from FECHA) from ESCRITO where ID = 4"), "10");
    EXPECT_EQ(Committed("select ESTADO from ESCRITO where ID = 4"), "A");

    // Opened again, the dataset shows what was written.
    ds->Open();
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"3", "4", "20"}));
    ds->Locate("ID", Variant(4), 0);
    EXPECT_EQ(ds->FieldByName("NOTAS")->AsString(), "nota \xE2\x82\xAC");
    EXPECT_DOUBLE_EQ(ds->FieldByName("FECHA")->AsDateTime(), EncodeDateTime(2024, 5, 6, 7, 8, 9, 10));
}

TEST(DatasetEditing, BlobWrittenThroughItsStream) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    ds->Open();
    ds->Edit();
    {
        // Both writes go to one stream and join into a single text. The block destroys the stream
        // before the field is read and the record posted.
        std::unique_ptr<TStream> s = ds->CreateBlobStream(ds->FieldByName("NOTAS"), bmWrite);
        s->WriteString("primera parte, ");
        s->WriteString("segunda parte");
    }
    EXPECT_TRUE(ds->Modified());
    EXPECT_EQ(ds->FieldByName("NOTAS")->AsString(), "primera parte, segunda parte");
    ds->Post();
    // Reading a blob and posting again keeps it.
    ds->Edit();
    EXPECT_EQ(ds->FieldByName("NOTAS")->AsString(), "primera parte, segunda parte");
    // Just NOMBRE changes, but the update statement also sets NOTAS, so the post has to send the
    // blob again from what the dataset holds.
    ds->FieldByName("NOMBRE")->SetAsString("otro");
    ds->Post();
    // An emptied blob becomes NULL.
    ds->Next();
    ds->Edit();
    ds->FieldByName("NOTAS")->SetAsString("");
    ds->Post();
    env.Tr()->Commit();
    EXPECT_EQ(Committed("select NOTAS from ESCRITO where ID = 1"), "primera parte, segunda parte");
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 1"), "otro");
    EXPECT_EQ(Committed("select NOTAS from ESCRITO where ID = 2"), "<null>");
}

TEST(DatasetEditing, FailedPostKeepsTheEditAndCancelRestores) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    ds->Open();
    ds->Edit();
    ds->FieldByName("ID")->SetAsInteger(2);  // the key of the next row
    // The server refuses "set ID = 2 where ID = 1" because row 2 exists. The dataset must then
    // stay in dsEdit with the typed value, so that the caller can correct it and post again, or
    // cancel.
    EXPECT_THROW(ds->Post(), EIBInterBaseError);
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 2);
    ds->Cancel();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 1);

    // Cancelling an insert leaves no record behind.
    ds->Last();
    ds->Insert();
    ds->FieldByName("ID")->SetAsInteger(9);
    ds->Cancel();
    EXPECT_EQ(ds->RecordCount(), 3);
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "2", "3"}));
    env.Tr()->Rollback();
}

TEST(DatasetEditing, MissingStatementsAreNamed) {
    Env env;
    auto ro = env.DataSet(EscritoSelect);
    ro->Open();
    // With no insert, update or delete text at all, the dataset counts as read-only and Edit()
    // stops in the base class, before any message about a particular statement.
    EXPECT_FALSE(ro->CanModify());
    EXPECT_THROW(ro->Edit(), EDatabaseError);  // the base: a read-only dataset

    auto onlyInsert = env.DataSet(EscritoSelect);
    // One statement is enough to make the dataset modifiable. Edit() then passes the read-only
    // check and fails on the missing update text instead.
    onlyInsert->SetInsertSQLText("insert into ESCRITO (ID) values (:ID)");
    onlyInsert->Open();
    // Pairs an operation with the message it must raise. The lambdas hold onlyInsert by reference,
    // so the table must not outlive it.
    struct Case {
        std::function<void()> op;
        const char* message;
    };
    const Case cases[] = {
        {[&] { onlyInsert->Edit(); }, "Cannot update. (No update query)"},
        {[&] { onlyInsert->Delete(); }, "Cannot delete from dataset. (No delete query)"},
        {[&] { onlyInsert->Refresh(); }, "Cannot refresh row. (No refresh query)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ibtest::ErrorOf(c.op), c.message);
    // Insert() needs its own dataset, because onlyInsert has the very statement that must be
    // missing here.
    auto onlyDelete = env.DataSet(EscritoSelect);
    onlyDelete->SetDeleteSQLText("delete from ESCRITO where ID = :ID");
    onlyDelete->Open();
    EXPECT_EQ(ibtest::ErrorOf([&] { onlyDelete->Insert(); }), "Cannot insert into dataset. (No insert query)");
    env.Tr()->Rollback();
}

TEST(DatasetEditing, GeneratorOnNewRecordAndOnPost) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    ds->GeneratorField().Generator = "GEN_ESCRITO";
    ds->GeneratorField().Field = "ID";
    ds->Open();
    ds->Append();
    // By default the number is drawn when the record is created. The generator stands at 100 after
    // the reset and moves by 1, giving 101.
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 101);  // at once
    ds->FieldByName("NOMBRE")->SetAsString("gen 1");
    ds->Post();

    ds->GeneratorField().ApplyOnEvent = gaeOnPostRecord;
    ds->Append();
    // With gaeOnPostRecord the key stays NULL while the record is being edited, and the post draws
    // 102.
    EXPECT_TRUE(ds->FieldByName("ID")->IsNull());
    ds->FieldByName("NOMBRE")->SetAsString("gen 2");
    ds->Post();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 102);
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(500);  // a key already given is kept
    ds->Post();
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 500);

    ds->GeneratorField().SetIncrement(0);  // reads the current value without moving it
    // Still 102: posting the record with the given key 500 drew no number.
    EXPECT_EQ(ds->GeneratorField().GetNextValue(env.Db(), env.Tr()), 102);
    EXPECT_EQ(ds->GeneratorField().GetNextValue(env.Db(), env.Tr()), 102);
    try {
        ds->GeneratorField().SetIncrement(-1);
        FAIL();
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "A Generator Increment cannot be negative"); }
    // The refused -1 leaves the earlier increment of 0 in place.
    EXPECT_EQ(ds->GeneratorField().Increment(), 0);
    EXPECT_EQ(ibtest::ErrorOf([&] { ds->GeneratorField().GetNextValue(nullptr, env.Tr()); }), "Cannot set database");
    EXPECT_EQ(ibtest::ErrorOf([&] { ds->GeneratorField().GetNextValue(env.Db(), nullptr); }), "Cannot set transaction");
    ds->GeneratorField().Generator = "GEN_ESCRITO,1) from RDB$DATABASE union select 1";
    // A generator name that is more than an identifier raises EIBClientError, unlike the
    // EIBInterBaseError seen when the server refuses a statement. The transaction remains usable
    // for the commit that follows.
    EXPECT_THROW(ds->GeneratorField().GetNextValue(env.Db(), env.Tr()), EIBClientError);
    env.Tr()->Commit();
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 101"), "gen 1");
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 102"), "gen 2");
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 500"), "1");
}

TEST(DatasetEditing, CachedUpdatesStayInTheCache) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    ds->Open();
    // The open state matters for switching on; the end of this test switches cached updates off
    // while the dataset is open.
    EXPECT_THROW(ds->SetCachedUpdates(true), EIBClientError) << "switching on needs a closed dataset";
    ds->Close();
    ds->SetCachedUpdates(true);
    ds->Open();
    ds->Edit();  // record 1 modified
    ds->FieldByName("NOMBRE")->SetAsString("uno cambiado");
    ds->Post();
    EXPECT_EQ(ds->UpdateStatus(), usModified);
    ds->Next();
    ds->Delete();  // record 2 deleted
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), 3);
    ds->Append();  // a new record
    ds->FieldByName("ID")->SetAsInteger(7);
    ds->FieldByName("NOMBRE")->SetAsString("nuevo");
    ds->Post();
    EXPECT_EQ(ds->UpdateStatus(), usInserted);
    EXPECT_TRUE(ds->UpdatesPending());
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "3", "7"}));
    // Three read, less the deleted 2, plus the new 7.
    EXPECT_EQ(ds->RecordCount(), 3);
    // Nothing reached the database.
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 1"), "primero");
    EXPECT_EQ(Committed("select count(*) from ESCRITO"), "3");

    // Reverting the modified record brings its previous version back.
    ds->First();
    ds->RevertRecord();
    EXPECT_EQ(ds->FieldByName("NOMBRE")->AsString(), "primero");
    EXPECT_EQ(ds->UpdateStatus(), usUnmodified);

    // Deleting a record inserted under cached updates makes it uninserted.
    ds->Locate("ID", Variant(7), 0);
    // Record 7 exists in the cache alone, so deleting it leaves nothing to send. The deletion of
    // record 2 is still pending, and the list therefore shows 1 and 3.
    ds->Delete();
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "3"}));

    // Adds an insert and a modification to the pending deletion of 2, so that CancelUpdates() has
    // to undo all three kinds at once.
    ds->Append();
    ds->FieldByName("ID")->SetAsInteger(8);
    ds->Post();
    ds->First();
    ds->Edit();
    ds->FieldByName("NOMBRE")->SetAsString("otra vez");
    ds->Post();
    // Cancelling the updates restores what was read and drops what was added.
    ds->CancelUpdates();
    EXPECT_FALSE(ds->UpdatesPending());
    EXPECT_EQ(Column(*ds, "ID"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Column(*ds, "NOMBRE"), (std::vector<std::string>{"primero", "segundo", "tercero"}));
    EXPECT_EQ(ds->RecordCount(), 3);

    // Switching cached updates off cancels what is pending too.
    ds->Edit();
    ds->FieldByName("NOMBRE")->SetAsString("pendiente");
    ds->Post();
    // Nothing was applied, so the buffer must return to the value read from the server and not
    // keep "pendiente".
    ds->SetCachedUpdates(false);
    EXPECT_EQ(ds->FieldByName("NOMBRE")->AsString(), "primero");
    env.Tr()->Rollback();
    EXPECT_EQ(Committed("select count(*) from ESCRITO"), "3");
}

namespace {
// An update object that records what it is asked to write.
class TRecordingUpdate : public TIBDataSetUpdateObject {
public:
    // A plain link to the dataset being served, without ownership; SetDataSet() replaces or clears
    // it.
    TIBCustomDataSet* DataSet = nullptr;
    // Indexed directly by TUpdateKind, so the three kinds must have the values 0 to 2.
    TStringList Texts[3];
    std::vector<TUpdateKind> Applied;
    TIBCustomDataSet* GetDataSet() const override { return DataSet; }
    void SetDataSet(TIBCustomDataSet* ds) override { DataSet = ds; }
    // Logs the kind and ignores the record buffer. No SQL runs here, which is how the test can
    // tell a post routed to the object from one the dataset executed.
    void Apply(TUpdateKind kind, TRecordBuffer) override { Applied.push_back(kind); }
    // Returns a reference to the stored list, so a text placed in Texts is what a caller of
    // GetSQL() sees.
    TStringList& GetSQL(TUpdateKind kind) override { return Texts[kind]; }
};
}  // namespace

TEST(DatasetEditing, UpdateObjectTakesThePostsAndServesOneDataset) {
    dstest::ResetEscrito();
    Env env;
    auto ds = Escrito(env);
    auto second = Escrito(env);
    TRecordingUpdate upd;
    // This text is not executed, since Apply() just logs the kind.
    upd.Texts[ukModify].SetText("update ESCRITO set NOMBRE = :NOMBRE where ID = :ID");
    ds->SetUpdateObject(&upd);
    EXPECT_EQ(upd.DataSet, ds.get());
    ds->Open();
    ds->Edit();
    ds->FieldByName("NOMBRE")->SetAsString("por el objeto");
    ds->Post();
    ds->Append();  // no insert text in the object: the post still goes to it
    ds->FieldByName("ID")->SetAsInteger(50);
    ds->Post();
    ds->First();
    ds->Delete();  // no delete text in the object: the dataset's statement deletes
    // Both posts arrived in order, and the delete is absent because the dataset's own statement
    // handled it.
    EXPECT_EQ(upd.Applied, (std::vector<TUpdateKind>{ukModify, ukInsert}));
    env.Tr()->Commit();
    EXPECT_EQ(Committed("select NOMBRE from ESCRITO where ID = 1"), "<none>");  // deleted by the statement
    EXPECT_EQ(Committed("select count(*) from ESCRITO where ID = 50"), "0");    // the object wrote nothing

    // Both ends of the link must change: the object points to the new dataset, and the old dataset
    // forgets the object.
    second->SetUpdateObject(&upd);  // moves to the second dataset
    EXPECT_EQ(upd.DataSet, second.get());
    EXPECT_EQ(ds->UpdateObject(), nullptr);
    EXPECT_EQ(second->UpdateObject(), &upd);
    // upd is declared after both datasets and so is destroyed before them; clearing the link here
    // means neither dataset still refers to it.
    second->SetUpdateObject(nullptr);
    EXPECT_EQ(upd.DataSet, nullptr);
}

TEST(DatasetEditing, NewRecordNumberAndTheMasterValuesOfEveryKind) {
    dstest::ResetEscrito();
    Env env;
    // No row has a negative key in this table, so the dataset opens empty.
    auto empty = env.DataSet("select ID from ESCRITO where ID < 0");
    empty->SetInsertSQLText("insert into ESCRITO (ID) values (:ID)");
    empty->Open();
    empty->Insert();
    EXPECT_EQ(empty->RecNo(), 0);  // a new record has no number until a field is given
    empty->FieldByName("ID")->SetAsInteger(60);
    EXPECT_EQ(empty->RecNo(), 1);
    empty->Cancel();
    EXPECT_TRUE(empty->IsEmpty());

    // A detail whose parameters take currency, date and date-time values of its master.
    auto master = env.DataSet("select ID, PRECIO, ALTA, MODIFICADO, NOMBRE, CANTIDAD from ARTICULO where ID = 1");
    TDataSource src;
    src.SetDataSet(master.get());
    // The parameters bear the names of the master's fields and take their values. Every comparison
    // is an equality, so a value altered on the way, such as MODIFICADO losing its milliseconds,
    // would leave the detail empty.
    auto detail = env.DataSet(
        "select ID from ARTICULO where PRECIO = :PRECIO and ALTA = :ALTA and MODIFICADO = :MODIFICADO and "
        "NOMBRE = :NOMBRE and CANTIDAD = :CANTIDAD");
    detail->SetDataSource(&src);
    // The master opens first, because the detail needs its current record for the parameter
    // values.
    master->Open();
    detail->Open();
    EXPECT_EQ(Column(*detail, "ID"), (std::vector<std::string>{"1"}));
    env.Tr()->Rollback();
}

TEST(DatasetEditing, ClosingTheConnectionClosesTheDataset) {
    Env env;
    auto ds = env.DataSet("select ID from ESCRITO");
    int told = 0;
    // Counts the calls, to show that one disconnect is announced once.
    ds->BeforeDatabaseDisconnect = [&](TObject*) { ++told; };
    ds->Open();
    EXPECT_TRUE(ds->Prepared());
    env.Db()->Close();
    EXPECT_FALSE(ds->Active());
    // A commit closes the dataset; losing the connection also takes away the prepared statement,
    // so the next Open() has to connect and prepare again.
    EXPECT_FALSE(ds->Prepared());
    EXPECT_EQ(told, 1);
    ds->Open();  // opening connects again
    EXPECT_TRUE(env.Db()->Connected());
    EXPECT_FALSE(ds->IsEmpty());
    ds->Close();
}
