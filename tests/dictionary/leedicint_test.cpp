// The dictionary reader on the dictionary fixture: statement and table mode,
// grouping with aliases, the sources of every setting and their precedence,
// the dynamic table and the form layouts; and the application code read once.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dictionary/leedicint.h"
#include "dictionary/orvselectanalysis.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibtable.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

using V = std::vector<std::string>;

// Lists the entries in dictionary order as column:table.field, so a comparison checks the order as
// well as the content. A column renamed in the statement gives NOMBRE:ARTICULOS.DESCRIPCION, and
// an entry without a base column ends in a colon and a dot.
V Names(const TDicInterno& dic) {
    V out;
    for (int i = 0; i < dic.Count(); ++i) {
        const TCampo* c = dic.GetCampo(i);
        out.push_back(c->Campo() + ":" + c->NombreTabla + "." + c->NombreCampo);
    }
    return out;
}

// Holds one query, its dictionary and its key columns, all refilled by Read. The form is the owner
// of the query and lends its name to the layout lookup, so a test that needs a layout names the
// form before reading. Reverse destruction order removes the query before the connection and the
// form it refers to.
class LeeDicIntTest : public ::testing::Test {
protected:
    void SetUp() override { c_ = std::make_unique<dicdb::Connection>(); }

    // Reads the dictionary of a query over the text.
    void Read(const std::string& sql, bool fromTable = false) {
        // The assignment destroys the previous query before the new one gets its name, so the form
        // does not own two components called QDATOS at the same time.
        query_ = std::make_unique<TIBQuery>(&form_);
        query_->SetName("QDATOS");
        query_->SetDatabase(c_->Db.get());
        query_->SetTransaction(c_->Tr.get());
        query_->SetSQLText(sql);
        // Both results are emptied first, which lets a test call Read several times and look at
        // the last statement alone.
        dic_.Clear();
        keys_.Clear();
        EXPECT_EQ(LeeDicInt(query_.get(), &dic_, fromTable, &keys_), 0);
    }
    // Throwing makes a missing column fail the test with its name instead of dereferencing a null
    // pointer.
    TCampo& Entry(const std::string& name) {
        TCampo* e = dic_.BuscaCampo(name);
        if (e == nullptr) throw std::runtime_error("no entry " + name);
        return *e;
    }

    TComponent form_;
    std::unique_ptr<dicdb::Connection> c_;
    std::unique_ptr<TIBQuery> query_;
    TDicInterno dic_;
    TStringList keys_;
};

TEST_F(LeeDicIntTest, WithoutDictionaryTablesOnlyTheKeysAreRead) {
    dicdb::Connection plain(dicdb::PlainDatabase());
    TIBQuery q;
    q.SetDatabase(plain.Db.get());
    q.SetTransaction(plain.Tr.get());
    q.SetSQLText("select ID_CONEXION, USUARIO from Z_CONEXION");
    TDicInterno dic;
    TStringList keys;
    // The stale key shows that the list is replaced, not appended to: one key, ID_CONEXION, is
    // left even though there are no dictionary entries.
    keys.Add("old");
    LeeDicInt(&q, &dic, false, &keys);
    EXPECT_EQ(dic.Count(), 0);
    ASSERT_EQ(keys.Count(), 1);
    EXPECT_EQ(keys[0], "ID_CONEXION");
}

// Both calls return 0 without raising. The query in the second one has neither a database nor a
// text, so the null dictionary has to be noticed before the query is used.
TEST_F(LeeDicIntTest, WrongObjectOrNoDictionaryDoesNothing) {
    TComponent other;
    TDicInterno dic;
    EXPECT_EQ(LeeDicInt(&other, &dic, false, nullptr), 0);
    TIBQuery q;
    EXPECT_EQ(LeeDicInt(&q, nullptr, false, nullptr), 0);
    EXPECT_EQ(dic.Count(), 0);
}

TEST_F(LeeDicIntTest, OneTableStatementNamesEntriesAfterOutputColumns) {
    c_->Exec(
        "insert into Z_DIC_TABLAS (NOMBRE, DESCRIPCION, GRAN_TABLA, PROTEGER_NO_NULO, TREE_VIEW) values ('ARTICULOS', "
        "'Artículos', 'S', 'N', 'TV')");
    // Some columns pack or transform their value: NOMBRE:25 splits into the lookup field and its
    // width 25, and -3 digits becomes a MinScale of 3. CLAVE below has a row without that number
    // and keeps -1.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA, ANCHURA, POSICION, VISIBLE, OJEAR_DESC, "
        "MIN_NRO_DIGITOS, ES_CONTRASENA, AYUDA) values ('ARTICULOS', 'DESCRIPCION', 'Descripción', 30, 2, 'N', "
        "'NOMBRE:25', -3, 'S', 'ayuda')");
    c_->Exec("insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VISIBLE) values ('ARTICULOS', 'CLAVE', 'S')");
    // One row here has two effects: the column CLAVE becomes read-only for synchronisation, and
    // SincDest is set for the dictionary as a whole.
    c_->Exec("insert into Z_SINC_RO values ('ARTICULOS', 'CLAVE')");
    // A row with a null NOMBRE_CAMPO carries settings of the table itself. The menu text holds one
    // item per line, so the line feed between M1 and M2 yields two entries.
    c_->Exec(
        "insert into Z_DIC_CAMPOS_EXT (NOMBRE_TABLA, NOMBRE_CAMPO, S_SELECT_SQL, S_MENU_ADICIONAL) values "
        "('ARTICULOS', null, 'select 1', 'M1' || ascii_char(10) || 'M2')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS_EXT (NOMBRE_TABLA, NOMBRE_CAMPO, S_COD_AGRUP_CONSOLIDACION, S_FILTRO_POR_DEFECTO, "
        "S_FILTRO_DEL_SISTEMA) values ('ARTICULOS', 'COD_ARTICULO', 'AG', '=01', 'A*')");
    Read("select COD_ARTICULO, DESCRIPCION as NOMBRE, CLAVE, PRECIO from ARTICULOS");

    // Entries are called after the output column, so DESCRIPCION is found as NOMBRE, while its
    // settings are still looked up under the table's own column name.
    EXPECT_EQ(Names(dic_), (V{"COD_ARTICULO:ARTICULOS.COD_ARTICULO", "NOMBRE:ARTICULOS.DESCRIPCION",
                              "CLAVE:ARTICULOS.CLAVE", "PRECIO:ARTICULOS.PRECIO"}));
    EXPECT_EQ(dic_.Titulo, "Artículos");
    EXPECT_TRUE(dic_.GranTabla);
    EXPECT_FALSE(dic_.ProtegerNoNulo);
    EXPECT_EQ(dic_.TreeView, "TV");
    EXPECT_EQ(dic_.SelectSQL, "select 1");
    ASSERT_NE(dic_.MenusAdicionales(), nullptr);
    EXPECT_EQ(dic_.MenusAdicionales()->Count(), 2);
    EXPECT_TRUE(dic_.SincDest);
    EXPECT_EQ(keys_.Count(), 1);

    TCampo& desc = Entry("NOMBRE");
    EXPECT_EQ(desc.Etiqueta, "Descripción");
    EXPECT_EQ(desc.Anchura, 30);
    EXPECT_EQ(desc.Posicion(), 2);
    EXPECT_TRUE(desc.Visible);  // 'N' leaves it shown
    EXPECT_EQ(desc.OjearDescCampo, "NOMBRE");
    EXPECT_EQ(desc.OjearDescAnchura, 25);
    EXPECT_EQ(desc.MinScale, 3);
    EXPECT_TRUE(desc.EsContrasena);
    EXPECT_EQ(desc.Ayuda, "ayuda");
    EXPECT_EQ(desc.TabTitulo, "Artículos");
    EXPECT_TRUE(desc.TabGranTabla);
    EXPECT_FALSE(Entry("CLAVE").Visible);  // 'S' hides
    EXPECT_TRUE(Entry("CLAVE").SoloLecturaSinc);
    EXPECT_EQ(Entry("CLAVE").MinScale, -1);
    TCampo& cod = Entry("COD_ARTICULO");
    EXPECT_EQ(cod.AgrupConsolidacion, "AG");
    EXPECT_EQ(cod.FiltroPorDefecto, "=01");
    // The pattern A* is turned into a condition that names the column. With a single table in the
    // statement the column stays unqualified, hence the check that there is no dot. As the only
    // filter of the statement, it is also the filter of the whole dictionary.
    EXPECT_NE(cod.FiltroDelSistema.find("COD_ARTICULO"), std::string::npos);
    EXPECT_EQ(cod.FiltroDelSistema.find("."), std::string::npos) << cod.FiltroDelSistema;
    EXPECT_EQ(dic_.FiltroDelSistema, cod.FiltroDelSistema);
    // A query is not a TIBDataSet: no domain rules.
    EXPECT_FALSE(cod.Codigo);
    // The scale is kept as a positive number of decimals. Neither it nor the warning comes from a
    // row inserted above, and one column with a warning is enough to set ConAdvertencia.
    EXPECT_EQ(Entry("PRECIO").RDBFieldScale, 4);
    EXPECT_EQ(Entry("PRECIO").Advertencia, "Precio sin IVA");
    EXPECT_TRUE(dic_.ConAdvertencia);
}

TEST_F(LeeDicIntTest, TwoTablesCarryTheAliasAndPositionsOnlyForTheMainTable) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, POSICION, ETIQUETA) values ('ARTICULOS', "
        "'DESCRIPCION', 3, 'Desc')");
    // The position 1 given to CANTIDAD must be ignored, because STOCK is the joined table; its
    // label is still taken.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, POSICION, ETIQUETA) values ('STOCK', 'CANTIDAD', 1, "
        "'Cant')");
    c_->Exec(
        "insert into Z_DIC_CAMPOS_EXT (NOMBRE_TABLA, NOMBRE_CAMPO, S_FILTRO_DEL_SISTEMA) values ('STOCK', "
        "'CANTIDAD', '>0')");
    Read(
        "select a.COD_ARTICULO, a.DESCRIPCION, s.CANTIDAD, s.DESCRIPCION from ARTICULOS a join STOCK s on "
        "s.COD_ARTICULO = a.COD_ARTICULO");
    // DESCRIPCION is selected from both tables, and the second one gets the output name
    // DESCRIPCION1, which keeps the two entries apart.
    EXPECT_EQ(Names(dic_), (V{"COD_ARTICULO:ARTICULOS.COD_ARTICULO", "DESCRIPCION:ARTICULOS.DESCRIPCION",
                              "CANTIDAD:STOCK.CANTIDAD", "DESCRIPCION1:STOCK.DESCRIPCION"}));
    EXPECT_EQ(Entry("DESCRIPCION").Posicion(), 3);
    EXPECT_EQ(Entry("CANTIDAD").Posicion(), -1);  // not the main table
    EXPECT_EQ(Entry("CANTIDAD").Etiqueta, "Cant");
    // With two tables a bare column name could be ambiguous, so the filter is qualified with the
    // alias, written in capitals although the statement has a small s.
    EXPECT_NE(Entry("CANTIDAD").FiltroDelSistema.find("S.CANTIDAD"), std::string::npos)
        << Entry("CANTIDAD").FiltroDelSistema;
    EXPECT_TRUE(Entry("DESCRIPCION").TabTitulo.empty());
}

TEST_F(LeeDicIntTest, AColumnSelectedTwiceYieldsOneEntryNamedAfterTheFirst) {
    Read("select COD_ARTICULO, DESCRIPCION as D1, DESCRIPCION as D2 from ARTICULOS");
    // Entries stand for table columns rather than output columns: D1 and D2 share one source, and
    // the first name is kept.
    EXPECT_EQ(Names(dic_), (V{"COD_ARTICULO:ARTICULOS.COD_ARTICULO", "D1:ARTICULOS.DESCRIPCION"}));
}

TEST_F(LeeDicIntTest, AColumnNameWithAQuoteStillReads) {
    // The quote in the column name is doubled in this literal. The reader meets the name
    // undoubled, as O'X, and has to escape it itself wherever it puts it into a statement.
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, ETIQUETA) values ('COMILLAS', 'O''X', 'Con comilla')");
    Read("select \"O'X\", B from COMILLAS", true);
    EXPECT_EQ(Names(dic_), (V{"O'X:COMILLAS.O'X", "B:COMILLAS.B"}));
    EXPECT_EQ(Entry("O'X").Etiqueta, "Con comilla");
}

TEST_F(LeeDicIntTest, TemporaryTableInTableModeReadsTheMappedTable) {
    c_->Exec("insert into Z_TABLAS_TEMPORALES values ('W_ARTICULOS', 'ARTICULOS')");
    // The capture has to exist before Read, since the mapping message is written while the
    // dictionary is being read.
    testsupport::TraceCapture trace(2);
    Read("select * from W_ARTICULOS", true);
    EXPECT_TRUE(trace.Contains("  tabla temporal principal W_ARTICULOS->ARTICULOS"));
    V names = Names(dic_);
    ASSERT_GE(names.size(), 3u);
    // The two leading entries have no base table or field, yet they do carry labels.
    EXPECT_EQ(names[0], "NOMBRE_INSTALACION:.");
    EXPECT_EQ(names[1], "COD_USUARIO:.");
    EXPECT_EQ(Entry("NOMBRE_INSTALACION").Etiqueta, "Empresa");
    EXPECT_EQ(Entry("COD_USUARIO").Etiqueta, "Usuario");
    EXPECT_EQ(Entry("PRECIO").NombreTabla, "ARTICULOS");
    // Two leading entries plus the 11 columns of ARTICULOS, the same 11 that a read of that table
    // in table mode gives further down.
    EXPECT_EQ(names.size(), 2u + 11u);
    EXPECT_EQ(keys_.Count(), 1);
    EXPECT_EQ(keys_[0], "COD_ARTICULO");
}

TEST_F(LeeDicIntTest, ProtectionOfTheUserWinsOverPublic) {
    struct Case {
        const char* Rows;  // user row ; public row (L,E) or "-"
        bool Lectura, Escritura, SoloLectura;
        const char* Cond;
    };
    // S permits and N refuses, so each N turns into a protection flag. A user row replaces the
    // PUBLIC row completely instead of being merged with it. A write refusal makes the column
    // read-only, but not when it carries a condition: X=1 is kept in CondProteger and SoloLectura
    // stays false.
    const Case cases[] = {
        {"S,S;N,N", false, false, false, ""},  // the user may: PUBLIC's refusal does not count
        {"-;N,N", true, true, true, ""},       // only PUBLIC
        {"S,N;-", false, true, true, ""},      // write protected, so read-only
        {"S,N,X=1;-", false, true, false, "X=1"}, {"-;-", false, false, false, ""},
    };
    for (const Case& k : cases) {
        c_->Exec("delete from Z_CAMPOS_PROTEGIDOS");
        const std::string rows = k.Rows;
        const std::string user = rows.substr(0, rows.find(';'));
        const std::string pub = rows.substr(rows.find(';') + 1);
        auto insert = [&](const std::string& who, const std::string& spec) {
            // A dash means no row at all. Returning here also keeps substr(2, 1) from throwing on
            // a text of one character.
            if (spec == "-") return;
            // The specification is cut at fixed offsets: S,N,X=1 gives S at 0, N at 2 and the
            // condition from 4 onwards. Without a condition the column is stored as null.
            const std::string l = spec.substr(0, 1), e = spec.substr(2, 1);
            const std::string cond = spec.size() > 4 ? "'" + spec.substr(4) + "'" : "null";
            c_->Exec("insert into Z_CAMPOS_PROTEGIDOS values ('ARTICULOS', 'CLAVE', '" + who + "', '" + l + "', '" + e +
                     "', " + cond + ")");
        };
        // SYSDBA is the user that the connection registered for itself, so its row counts as the
        // user's own.
        insert("SYSDBA", user);
        insert("PUBLIC", pub);
        Read("select CLAVE from ARTICULOS");
        TCampo& e = Entry("CLAVE");
        EXPECT_EQ(e.ProtegerLectura, k.Lectura) << k.Rows;
        EXPECT_EQ(e.ProtegerEscritura, k.Escritura) << k.Rows;
        EXPECT_EQ(e.SoloLectura, k.SoloLectura) << k.Rows;
        EXPECT_EQ(e.CondProteger, k.Cond) << k.Rows;
    }
}

TEST_F(LeeDicIntTest, DynamicTableTitlesAtLinesTwoAndFive) {
    c_->Exec("insert into TABLA_DINAMICA_CAB values (2, 'Dos', 'B')");
    c_->Exec("insert into TABLA_DINAMICA_CAB values (5, 'Cinco', 'Z')");
    c_->Exec("insert into TABLA_DINAMICA_CAB values (2000, 'Fuera', '')");
    Read("select NRO_LINEA, TITULO_1, TITULO_2, V1, V2, V3, V5 from TABLA_DINAMICA");
    // Headings are data that can change between two reads, so such a dictionary is marked to be
    // read again each time.
    EXPECT_TRUE(dic_.LeerSiempre);
    EXPECT_EQ(Entry("V2").Etiqueta, "Dos B");
    EXPECT_TRUE(Entry("V2").Visible);
    EXPECT_FALSE(Entry("V1").Visible);
    EXPECT_FALSE(Entry("V3").Visible);
    EXPECT_TRUE(Entry("V3").Etiqueta.empty());
    EXPECT_EQ(Entry("V5").Etiqueta, "Cinco Z");
    EXPECT_TRUE(Entry("TITULO_1").Etiqueta.empty());  // line 0 is empty
    EXPECT_FALSE(Entry("TITULO_2").Visible);          // no row with TITULO_2 yet
    // TITULO_2 is shown as soon as some row of the table has a value in it, which takes a second
    // read to notice.
    c_->Exec("insert into TABLA_DINAMICA (NRO_LINEA, TITULO_2) values (1, 'x')");
    Read("select TITULO_2 from TABLA_DINAMICA");
    EXPECT_TRUE(Entry("TITULO_2").Visible);
}

TEST_F(LeeDicIntTest, TheUsersFormLayoutWinsPerColumn) {
    // The layout rows are stored under FORMARTICULOS; the numeric suffix of the form's name has to
    // be dropped to find them.
    form_.SetName("FORMARTICULOS_2");
    c_->Exec(
        "insert into Z_FORM_CAMPO values ('TESTAPP', 'FORMARTICULOS', 'QDATOS', 'DESCRIPCION', 'N', 10, 20, 100, 4, "
        "0)");
    // FALTA is not a column of the statement. Its layout row still creates an entry, and the
    // mismatch is reported in the trace.
    c_->Exec(
        "insert into Z_FORM_CAMPO values ('TESTAPP', 'FORMARTICULOS', 'QDATOS', 'FALTA', 'S', null, null, null, null, "
        "2)");
    // Nulls in the user's row fall back to the general layout column by column: PosX 10, width 100
    // and position 4 come from there, while PosY 33 and order 1 are the user's. The S means shown
    // here, whereas S in Z_DIC_CAMPOS.VISIBLE hides the column.
    c_->Exec(
        "insert into Z_FORM_CAMPO_USUARIO values ('TESTAPP', 'FORMARTICULOS', 'QDATOS', 'DESCRIPCION', 'SYSDBA', "
        "'S', null, 33, null, null, 1)");
    // Another user's layout for the same column, filled with different values so that a lookup
    // without the user name would show up below.
    c_->Exec(
        "insert into Z_FORM_CAMPO_USUARIO values ('TESTAPP', 'FORMARTICULOS', 'QDATOS', 'DESCRIPCION', 'OTRO', 'N', "
        "99, 99, 99, 9, 9)");
    testsupport::TraceCapture trace(2);
    Read("select COD_ARTICULO, DESCRIPCION from ARTICULOS");
    EXPECT_EQ(DicApplicationCode(c_->Tr.get()), "TESTAPP");
    TCampo& d = Entry("DESCRIPCION");
    EXPECT_TRUE(d.Visible);
    EXPECT_EQ(d.PosX, 10);
    EXPECT_EQ(d.PosY, 33);
    EXPECT_EQ(d.AnchuraPx, 100);
    EXPECT_EQ(d.Posicion(), 4);
    EXPECT_EQ(d.OrderByPos, 1);
    EXPECT_TRUE(dic_.ExisteDicPersonal);
    EXPECT_EQ(Entry("FALTA").OrderByPos, 2);
    EXPECT_TRUE(
        trace.Contains("LeeDicInterno no encuentra el dic. interno para el formulario FORMARTICULOS, el "
                       "dataset QDATOS y el campo FALTA"));
    EXPECT_TRUE(trace.Contains("Leer TESTAPP.FORMARTICULOS.QDATOS.DESCRIPCION.Posicion: 4"));
}

TEST_F(LeeDicIntTest, DomainRulesForTablesAndDefaults) {
    c_->Exec(
        "insert into Z_DIC_CAMPOS (NOMBRE_TABLA, NOMBRE_CAMPO, VALOR_DEFECTO, REFRESCAR, OJEAR_TABLA) values "
        "('ARTICULOS', 'ACTIVO', 'N', 'S', 'FAMILIAS/;')");
    // Reading through a TIBTable brings in the rules of the column itself: Codigo is set on
    // COD_ARTICULO here, while a query over the same column leaves it false.
    TIBTable t;
    t.SetDatabase(c_->Db.get());
    t.SetTransaction(c_->Tr.get());
    t.SetTableName("ARTICULOS");
    TDicInterno dic;
    LeeDicInt(&t, &dic, true, nullptr);
    ASSERT_NE(dic.BuscaCampo("ACTIVO"), nullptr);
    const TCampo& activo = *dic.BuscaCampo("ACTIVO");
    EXPECT_TRUE(activo.Sino);
    EXPECT_TRUE(activo.Codigo);
    EXPECT_EQ(activo.ValDefecto, "N");
    EXPECT_TRUE(activo.Refrescar);
    // The lookup setting FAMILIAS/; is split at the slash into the table and the delimiter used
    // for multiple selection.
    EXPECT_EQ(activo.OjearTabla, "FAMILIAS");
    EXPECT_EQ(activo.OjearMultiSelDelim, ";");
    EXPECT_TRUE(dic.BuscaCampo("CIF")->EsCif);
    EXPECT_TRUE(dic.BuscaCampo("CIF")->CorregirCIF);
    EXPECT_TRUE(dic.BuscaCampo("COD_ARTICULO")->Codigo);
    EXPECT_FALSE(dic.BuscaCampo("DESCRIPCION")->Codigo);
}

TEST_F(LeeDicIntTest, AStartedTransactionIsCommittedOnlyWhenTheReaderStartedIt) {
    // With no transaction running, the reader has to start one and must also end it, leaving the
    // transaction as it was found.
    c_->Tr->Commit();
    TIBQuery q;
    q.SetDatabase(c_->Db.get());
    q.SetTransaction(c_->Tr.get());
    q.SetSQLText("select COD_ARTICULO from ARTICULOS");
    TDicInterno dic;
    LeeDicInt(&q, &dic, true, nullptr);
    EXPECT_FALSE(c_->Tr->InTransaction());
    // Table mode describes the whole table, so all 11 columns appear although the statement
    // selects a single one.
    EXPECT_EQ(dic.Count(), 11);
    c_->Tr->StartTransaction();
}

TEST_F(LeeDicIntTest, DictionariesReadOnManyThreadsSeeOneApplicationCode) {
    c_->Exec(
        "insert into Z_FORM_CAMPO values ('TESTAPP', 'FORMARTICULOS', 'QDATOS', 'DESCRIPCION', 'S', 10, 20, 100, 4, "
        "0)");
    // The threads read on connections of their own, which cannot see this row until it is
    // committed.
    c_->Tr->CommitRetaining();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each of them writes to its own element and no lock is
    // needed; the results are read after the joins.
    std::vector<std::string> codes(4), posX(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // An exception that left the thread function would end the whole program. Its message
            // is stored in place of the code, so the comparison below fails and shows it.
            try {
                // The tables must not be emptied here: that would delete the committed layout row
                // and collide with the other threads. Skipping the reset also skips registering
                // the application code, so the next line does it for this connection.
                dicdb::Connection own(dicdb::DictionaryDatabase(), false);
                own.Exec("execute procedure Z_SET_CONEXION('TESTAPP', 'SYSDBA', 'host', '1', 0, '')");
                TComponent form;
                form.SetName("FORMARTICULOS");
                TIBQuery q(&form);
                q.SetName("QDATOS");
                q.SetDatabase(own.Db.get());
                q.SetTransaction(own.Tr.get());
                q.SetSQLText("select COD_ARTICULO, DESCRIPCION from ARTICULOS");
                TDicInterno dic;
                LeeDicInt(&q, &dic, false, nullptr);
                codes[static_cast<size_t>(i)] = DicApplicationCode(own.Tr.get());
                if (TCampo* e = dic.BuscaCampo("DESCRIPCION")) posX[static_cast<size_t>(i)] = std::to_string(e->PosX);
            } catch (const std::exception& e) { codes[static_cast<size_t>(i)] = e.what(); }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(codes[static_cast<size_t>(i)], "TESTAPP") << i;
        EXPECT_EQ(posX[static_cast<size_t>(i)], "10") << i;
    }
    // One lexer and one parser serve every analysis of the process.
    TSelectAnalysisState& state = TSelectAnalysisState::Instance();
    ASSERT_NE(state.Parser(), nullptr);
    // The address is compared after one more read, which shows that the parser is reused and not
    // created again for each analysis.
    const TSelectParser* parser = state.Parser();
    Read("select COD_ARTICULO from ARTICULOS");
    EXPECT_EQ(state.Parser(), parser);
    EXPECT_NE(state.Lexer(), nullptr);
    // The layout row was committed, so the rollback at the end of the connection would not remove
    // it.
    c_->Exec("delete from Z_FORM_CAMPO");
    c_->Tr->CommitRetaining();
}

// A failed read must not be remembered: the first call raises and counts 1, then eight threads
// share one successful read, which makes 2.
TEST(ReadOnceText, OneReadForManyThreadsAndARetryAfterAFailure) {
    TReadOnceText text;
    std::atomic<int> reads{0};
    EXPECT_THROW(text.Get([&]() -> std::string {
        ++reads;
        throw std::runtime_error("no connection");
    }),
                 std::runtime_error);
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[static_cast<size_t>(i)] = text.Get([&] {
                ++reads;
                // The text depends on the thread, so a second successful read would store a
                // different value and be caught by the comparison with seen[0]. Which thread wins
                // does not matter.
                return std::string("APP") + std::to_string(i);
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads.load(), 2);
    for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
