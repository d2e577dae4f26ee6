/*
 * Fills a spreadsheet template with query rows. A cell holding a reference such as A:NOMBRE;1
 * names a data source, a column and a record, and the merge replaces it with the value, spreading
 * over more columns and lines when the reference asks for it. TSheetDatos loads the sources of one
 * document and passes each cell text to the TSheetDato that owns it. That item splits the text by
 * its pattern, moves its query to the record and returns the field. The queries share one
 * transaction and keep their cursor between cells, so they are opened before any cell is resolved.
 */
#include "batch/unitsheetdatos.h"

#include <set>
#include <utility>

#include "dictionary/orvdbdic.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

namespace {

// With this pattern the text A:NOMBRE;2 means source A, column NOMBRE, second record. It applies
// when neither the source nor its document gives a pattern.
const char* const kPatronDefecto = "%DS%:%CN%;%L#%";
// The source's own PATRON wins over the document's, which serves as the common default.
const char* const kSelectDatos =
    "select a.COD_DOC, a.CODIGO, a.SQL_SELECT, COALESCE(a.PATRON, b.PATRON) as PATRON from KX_DOC_DATOS a join "
    "KX_DOC b on a.COD_DOC = b.CODIGO where a.COD_DOC = :COD_DOC order by a.CODIGO ";
const char* const kSelectParam =
    "select * from KX_DOC_DATOS_PARAM where COD_DOC = :COD_DOC and COD_DATOS = :COD_DATOS and NOMBRE = :NOMBRE ";
// Read in place of the source's own statement when that one is an EXECUTE, which runs first.
const char* const kSelectTablaDinamica = "select * from TABLA_DINAMICA order by NRO_LINEA";
const std::string Q = "\"";

bool IsInteger(const std::string& s, int& value) { return TryStrToInt(s, value); }

}  // namespace

// ---------------------------------------------------------------------------
// TSheetDato
// ---------------------------------------------------------------------------

TSheetDato::TSheetDato(TCollection* collection)
    : TCollectionItem(collection),
      query_(std::make_unique<TOrvIBQuery>()),
      dataSource_(std::make_unique<TOrvDataSource>()) {
    query_->Level = 0;
    dataSource_->SetDataSet(query_.get());
    // The query takes its connection from the collection at creation, so the collection must
    // already hold its transaction when an item is added. Without one the query stays unbound.
    if (TSheetDatos* datos = Datos(); datos && datos->Transaction()) {
        query_->SetDatabase(datos->Transaction()->DefaultDatabase());
        query_->SetTransaction(datos->Transaction());
    }
}

TSheetDato::~TSheetDato() {
    try {
        query_->Close();
    } catch (...) {
        // Closing only gives back the cursor; the transaction's owner ends it.
    }
}

// Null when the item belongs to no collection or to one of another kind, so callers test the
// result.
TSheetDatos* TSheetDato::Datos() const { return dynamic_cast<TSheetDatos*>(Collection()); }

// Copies the definition of the source, not its open cursor or its transaction. CODIGO goes before
// the pattern because SetPatron checks the pattern against the code.
void TSheetDato::Assign(const TCollectionItem* source) {
    const auto* src = dynamic_cast<const TSheetDato*>(source);
    if (!src) {
        TCollectionItem::Assign(source);
        return;
    }
    COD_DOC = src->COD_DOC;
    CODIGO = src->CODIGO;
    query_->SetSQLText(src->query_->SQL().Text());
    executeSQL_ = src->executeSQL_;
    SetPatron(src->patron_);
}

// Checks a pattern from left to right and cuts it into its parts. For %DS%:%CN%;%L#% the first
// separator is ":", the column is given by name, the second separator is ";" and the line by
// number. With %LNCODIGO% as the last part, the line is instead found by the value of column
// CODIGO. A pattern that breaks a rule raises an exception naming it and the source.
void TSheetDato::SetPatron(const std::string& patron) {
    if (patron == patron_) return;
    patron_ = patron;
    separador1_.clear();
    separador2_.clear();
    columnaPorNombre_ = false;
    columnaLinea_.clear();
    const std::string head = "El patrón " + Q + patron + Q + " de la fuente de datos " + CODIGO;
    auto fail = [&](const std::string& tail) { throw Exception(head + tail); };

    if (!StartsStr("%DS%", patron)) fail(" no empieza por %DS%.");
    // Skips the four characters of %DS%; from here each search for % finds the next opening or
    // closing mark.
    std::string rest = patron.substr(4);
    size_t p = rest.find('%');
    if (p == std::string::npos) fail(" no lleva ninguna referencia ni para la columna ni para la línea.");
    std::string sep1 = rest.substr(0, p);
    if (sep1.empty())
        fail(
            " es erróneo: no se ha puesto ningún saperador entre la referencia para la fuente de datos y la referencia "
            "para la columna.");
    // FindField takes the text before the first occurrence of this separator as the source code,
    // so a code containing it could not be matched. CODIGO must therefore be set before the
    // pattern.
    if (CODIGO.find(sep1) != std::string::npos)
        fail(" es erróneo: el primer separador " + Q + sep1 + Q + " aparece en el nombre de la fuente de datos.");
    rest = rest.substr(p + 1);
    p = rest.find('%');
    if (p == std::string::npos) fail(" es erróneo: falta un " + Q + "%" + Q + ".");
    std::string col = rest.substr(0, p);
    bool byName = false;
    if (col == "CN")
        byName = true;
    else if (col != "C#")
        fail(" es erróneo: la segunda referencia (%...%) tiene que ser para la columna con valor " + Q + "C#" + Q +
             " o " + Q + "CN" + Q + ".");
    rest = rest.substr(p + 1);
    p = rest.find('%');
    if (p == std::string::npos) fail(" no lleva ninguna referencia para la línea.");
    std::string sep2 = rest.substr(0, p);
    if (sep2.empty())
        fail(" es erróneo: no se ha puesto ningún separador entre la referencia para la columna y para la línea.");
    // The column name ends where this separator is first found. A first character that can be part
    // of a name would make that end ambiguous.
    char c0 = sep2[0];
    if ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || (c0 >= '0' && c0 <= '9') || c0 == '_' || c0 == '$')
        fail(" es erróneo: el segundo separador " + Q + sep2 + Q +
             " no puede empezar ni con una letra, ni con un número ni con " + Q + "_" + Q + " o " + Q + "$" + Q + ".");
    rest = rest.substr(p + 1);
    p = rest.find('%');
    if (p == std::string::npos) fail(" es erróneo: falta un " + Q + "%" + Q + ".");
    std::string line = rest.substr(0, p);
    std::string lineColumn;
    // L# counts records from 1, with 0 for the titles; LN followed by a column name selects the
    // record whose column has the given value.
    if (line != "L#") {
        if (!StartsStr("LN", line))
            fail(" es erróneo: la tercera referencia (%...%) tiene que ser para la línea con valor " + Q + "L#" + Q +
                 " o " + Q + "LN..." + Q + ".");
        lineColumn = line.substr(2);
    }
    if (!Trim(rest.substr(p + 1)).empty())
        fail(" es erróneo: detrás de la referencia de línea no puede haber más carácteres.");
    // Stored only once the whole pattern has passed the checks.
    separador1_ = sep1;
    separador2_ = sep2;
    columnaPorNombre_ = byName;
    columnaLinea_ = lineColumn;
    // The separator common to the collection depends on this item too, so it is worked out again.
    if (TSheetDatos* datos = Datos()) datos->UpdateSeparador();
}

// Gives each parameter of the prepared query its value from KX_DOC_DATOS_PARAM. A row naming a
// recipient column takes the value from the current recipient; otherwise, or when there is no
// recipient list, the fixed VALOR is used. The query must be prepared with its final text first,
// since the parameters come from it.
void TSheetDato::PonerParams(TDataSet* recipients) {
    Trace(tlTrace, "PonerParams...");
    TIBSQL q;
    q.SetDatabase(query_->Database());
    q.SetTransaction(query_->Transaction());
    q.SetSQLText(kSelectParam);
    TIBXSQLDA& params = query_->Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params.GetXSQLVAR(i);
        const std::string name = p.Name();
        auto find = [&](const std::string& n) {
            // The same statement serves several lookups, so its previous cursor is closed before
            // new values are set.
            q.Close();
            q.ParamByName("COD_DOC").SetAsString(COD_DOC);
            q.ParamByName("COD_DATOS").SetAsString(CODIGO);
            q.ParamByName("NOMBRE").SetAsString(n);
            q.ExecQuery();
            return !q.Eof();
        };
        // The name is tried as written and then in upper case. A parameter with no row under
        // either stops the merge instead of running with an unset value.
        if (!find(name) && !find(UpperCase(name)))
            throw Exception("No existe el parámetro " + name + " en la tabla de los parámetros.");
        std::string column = q.FieldByName("NOMBRE_CAMPO_DSET").IsNull()
                                 ? std::string()
                                 : q.FieldByName("NOMBRE_CAMPO_DSET").GetAsString();
        if (!column.empty() && recipients) {
            TField* f = recipients->FindField(column);
            if (!f)
                throw Exception("No existe el campo " + column + " usado en el parámetro " + name +
                                " en los campos devueltos por la lista de destinatarios.");
            if (f->IsNull())
                p.Clear();
            else
                p.SetAsVariant(f->Value());
        } else if (q.FieldByName("VALOR").IsNull()) {
            p.Clear();
        } else {
            std::string valor = q.FieldByName("VALOR").GetAsString();
            TDateTime date = 0;
            // A date left at 0 means that the text did not give one, and it is then bound
            // unchanged as text.
            ParseFecha(valor, date, "_FE", Now());
            if (date != 0)
                p.SetAsDateTime(date);
            else
                p.SetAsString(valor);
        }
    }
    q.Close();
}

// An already open query is left alone: its parameters are not set again and an EXECUTE statement
// is not repeated.
void TSheetDato::AbrirDatos(TDataSet* recipients) {
    if (query_->Active()) return;
    // The statement runs first, with its own parameters, and the query is then pointed at
    // TABLA_DINAMICA to read the rows. That select has no parameters, so the second PonerParams
    // below has nothing to set for it.
    if (!executeSQL_.empty()) {
        query_->SetSQLText(executeSQL_);
        query_->Prepare();
        PonerParams(recipients);
        query_->ExecSQL();
        query_->SetSQLText(kSelectTablaDinamica);
    }
    query_->Prepare();
    PonerParams(recipients);
    // The query's open commits the work done before it in this transaction,
    // keeping its context (CommitAlAbrir).
    query_->Open();
    // Hidden columns are skipped when a reference spreads over several columns. Those with a
    // dictionary entry of their own, not a wildcard one, are shown so that they take part.
    if (query_->DicInterno()) {
        for (const auto& f : query_->Fields())
            if (!f->Visible()) {
                TCampo* campo = GetCampoDic(query_.get(), f->FieldName());
                if (campo && !campo->WildCard) f->SetVisible(true);
            }
    }
}

// Resolves a cell text and, as a side effect, leaves the query on the record it names. Null means
// that the text is not for this source, or that its line or column does not exist; a text that
// matches the source but has malformed numbers raises an exception. The counts stay at 1 unless
// the text gives them.
TField* TSheetDato::FindField(const std::string& text, int& lineCount, int& colCount, bool& isTitle) {
    if (patron_.empty())
        throw Exception("TSheetDato.FindField error interno: no se ha definido ningún patron para el código " + CODIGO);
    Trace(tlTrace, "TSheetDato.FindField(" + text + ")...");
    lineCount = 1;
    colCount = 1;
    isTitle = false;
    size_t p1 = text.find(separador1_);
    if (p1 == std::string::npos || text.substr(0, p1) != CODIGO) return nullptr;
    Trace(tlTrace, "DS " + CODIGO + "(patron " + patron_ + "): buscar la referencia " + text);
    std::string rest = text.substr(p1 + separador1_.size());
    size_t p2 = rest.find(separador2_);
    if (p2 == std::string::npos) return nullptr;
    std::string colText = rest.substr(0, p2);
    rest = rest.substr(p2 + separador2_.size());
    std::string lineText = rest;
    // Two counts may follow the line, columns first: A:NOMBRE;3;2;5 asks for two columns and five
    // lines from record 3. A line count of -1 goes on until the data and the repeated reference
    // cells end.
    size_t p3 = rest.find(separador2_);
    if (p3 != std::string::npos) {
        lineText = rest.substr(0, p3);
        std::string counts = rest.substr(p3 + separador2_.size());
        size_t p4 = counts.find(separador2_);
        const std::string ref = "Error al dereferenciar el enlace " + Q + text + Q + ": ";
        if (p4 == std::string::npos) throw Exception(ref + "Falta el número de líneas.");
        if (!IsInteger(counts.substr(0, p4), colCount) || !IsInteger(counts.substr(p4 + separador2_.size()), lineCount))
            throw Exception(ref + "Número de columnas o líneas no es numérico.");
    }
    const std::string mismatch = "El valor de la celda (" + Q + text + Q + ") y el patron (" + Q + patron_ + Q +
                                 ") de la fuente de datos " + CODIGO + " no coinciden";
    TOrvIBQuery* ds = query_.get();
    if (!columnaLinea_.empty()) {
        if (lineText == "ORV$TITULO") {
            ds->First();
            isTitle = true;
        } else {
            TField* key = ds->FindField(columnaLinea_);
            if (!key)
                throw Exception("Fuente de datos " + CODIGO + ": No existe el campo " + Q + columnaLinea_ + Q +
                                " utilizado en el patron " + Q + patron_ + Q + ".");
            // Past the end (after a spread over every record) the last record is no longer current.
            if (key->AsString() != lineText || ds->Eof()) {
                Trace(tlTrace, "DSet " + CODIGO + ": Goto linea " + columnaLinea_ + "=" + Q + lineText + Q);
                if (!ds->Locate(columnaLinea_, Variant(lineText), 0)) {
                    Trace(tlTrace, "...Clave no existe.");
                    return nullptr;
                }
            }
        }
    } else {
        int n = 0;
        if (!IsInteger(lineText, n) || n < 0) throw Exception(mismatch);
        if (n == 0) {
            ds->First();
            // Here too the move is made only when needed. For n = 3 the query goes to the first
            // record and advances 2; in a set of two records the check after the move fails and
            // the result is null.
            isTitle = true;
        } else if (ds->RecNo() != n || ds->Eof()) {
            Trace(tlTrace, "DSet " + CODIGO + ": Goto linea " + std::to_string(n));
            ds->First();
            if (n > 1) ds->MoveBy(n - 1);
            if (ds->RecNo() != n || ds->Eof()) {
                Trace(tlTrace, "Linea no existe.");
                return nullptr;
            }
        }
    }
    TField* field = nullptr;
    if (columnaPorNombre_) {
        field = ds->FindField(colText);
    } else {
        int idx = 0;
        if (!IsInteger(colText, idx)) throw Exception(mismatch);
        // Column numbers start at 0, unlike record numbers: under a C# pattern A:0;1 is the first
        // column of the first record.
        if (idx < 0 || idx >= ds->FieldCount())
            throw Exception("El valor de la celda (" + Q + text + Q + ") con referencia a la fuente de datos " +
                            CODIGO + " hace referencia a una columna que no existe.");
        field = ds->Fields()[idx];
    }
    if (!field) Trace(tlTrace, "No se puede encontrar el campo al que hace referencia la celda");
    return field;
}

// ---------------------------------------------------------------------------
// TSheetDatos
// ---------------------------------------------------------------------------

TSheetDatos::TSheetDatos() : TCollection([](TCollection* c) { return new TSheetDato(c); }) {}

// Loads the sources of a document in order of CODIGO. An empty code leaves the collection empty
// but tied to the transaction.
TSheetDatos::TSheetDatos(TIBTransaction* transaction, const std::string& codDoc) : TSheetDatos() {
    if (!transaction) throw Exception("TSheetDatos.Create: aTr no puede ser nil.");
    // Set before any Add, because each new item reads it to connect its query.
    transaction_ = transaction;
    if (codDoc.empty()) return;
    // Committed once read when started here; a failed read is rolled back.
    TTransactionScope work(transaction_, TScopeEnd::Rollback);
    TIBSQL q;
    q.SetDatabase(transaction_->DefaultDatabase());
    q.SetTransaction(transaction_);
    q.SetSQLText(kSelectDatos);
    q.ParamByName("COD_DOC").SetAsString(codDoc);
    q.ExecQuery();
    while (!q.Eof()) {
        auto* dato = static_cast<TSheetDato*>(Add());
        dato->COD_DOC = q.FieldByName("COD_DOC").GetAsString();
        dato->CODIGO = q.FieldByName("CODIGO").GetAsString();
        std::string sql =
            q.FieldByName("SQL_SELECT").IsNull() ? std::string() : q.FieldByName("SQL_SELECT").GetAsString();
        // Only the comparison uses the trimmed upper-case text; the statement is kept as written.
        // An EXECUTE statement is held apart because AbrirDatos has to run it before it can open a
        // select.
        if (StartsStr("EXECUTE", UpperCase(Trim(sql))))
            dato->SetExecuteSQL(sql);
        else
            dato->Query()->SetSQLText(sql);
        std::string patron = q.FieldByName("PATRON").IsNull() ? std::string() : q.FieldByName("PATRON").GetAsString();
        // Comes after CODIGO is set, since the pattern is checked against it.
        dato->SetPatron(patron.empty() ? kPatronDefecto : patron);
        q.Next();
    }
    q.Close();
    work.Commit();
}

// The transaction is taken over before the items, so that items created during the copy connect to
// it. The separator is computed at the end because an item whose pattern did not change does not
// refresh it.
void TSheetDatos::Assign(const TCollection* source) {
    if (const auto* src = dynamic_cast<const TSheetDatos*>(source)) transaction_ = src->transaction_;
    TCollection::Assign(source);
    UpdateSeparador();
}

// The unchecked cast relies on the factory given to the base class, which creates TSheetDato
// items.
TSheetDato* TSheetDatos::GetItem(int index) const { return static_cast<TSheetDato*>(Items(index)); }

void TSheetDatos::SetItem(int index, const TSheetDato* item) { GetItem(index)->Assign(item); }

TSheetDato* TSheetDatos::FindDato(const std::string& code) const {
    for (int i = 0; i < Count(); ++i)
        if (GetItem(i)->CODIGO == code) return GetItem(i);
    return nullptr;
}

TSheetDato* TSheetDatos::FindDatoByDataSet(const TDataSet* dataSet) const {
    for (int i = 0; i < Count(); ++i)
        if (GetItem(i)->Query() == dataSet) return GetItem(i);
    return nullptr;
}

// Keeps a separator only when the items agree on it: ":" and ":" give ":", while ":" and "#" give
// an empty one, which makes FindField ask the items one by one.
void TSheetDatos::UpdateSeparador() {
    separador_.clear();
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = GetItem(i)->Separador1();
        if (i == 0) {
            separador_ = s;
        } else if (s != separador_) {
            separador_.clear();
            return;
        }
    }
}

void TSheetDatos::AbrirDatos(TDataSet* recipients) {
    for (int i = 0; i < Count(); ++i) GetItem(i)->AbrirDatos(recipients);
}

// With a common separator, a text without it is rejected at once and the part before it picks the
// source by exact code. Without one, the first source that returns a field wins.
TField* TSheetDatos::FindField(const std::string& text, int& lineCount, int& colCount, bool& isTitle) {
    lineCount = 1;
    colCount = 1;
    isTitle = false;
    if (!separador_.empty()) {
        size_t p = text.find(separador_);
        if (p == std::string::npos) return nullptr;
        TSheetDato* dato = FindDato(text.substr(0, p));
        return dato ? dato->FindField(text, lineCount, colCount, isTitle) : nullptr;
    }
    for (int i = 0; i < Count(); ++i)
        if (TField* f = GetItem(i)->FindField(text, lineCount, colCount, isTitle)) return f;
    return nullptr;
}

// Merges the data into a copy of the template and returns it as a new stream owned by the caller;
// the template's content is not changed. The file name gives the format for reading. Cells that do
// not resolve to a field keep their text.
std::unique_ptr<TMemoryStream> TSheetDatos::Fusionar(const std::string& fileName, TStream& workbook,
                                                     TDataSet* recipients) {
    Trace(tlTrace, "TSheetDatos.Fusionar(" + fileName + ")...");
    // Opened before the template is read, so a missing parameter or a failing query ends the merge
    // before any cell is handled.
    AbrirDatos(recipients);
    TsSpreadsheetFormat format = FormatFromFileName(fileName);
    std::string bytes;
    // The caller may have left the stream at any position, and the whole workbook is needed.
    workbook.SetPosition(0);
    bytes.resize(static_cast<size_t>(workbook.Size()));
    if (!bytes.empty()) workbook.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TsWorkbook book;
    book.ReadFromStream(bytes, format);

    for (int s = 0; s < book.GetWorksheetCount(); ++s) {
        TsWorksheet& ws = book.GetWorksheetByIndex(s);
        // Cells the merge wrote are data, not references, even when they look like one.
        std::set<std::pair<int32_t, int32_t>> written;
        // An inserted row pushes down the cells at or below it, so their marks must follow: after
        // an insert at row 4, a mark at 4,1 becomes 5,1. Otherwise the walk would skip the wrong
        // cells and could take a written value for a reference.
        auto rowInserted = [&](int32_t at) {
            std::set<std::pair<int32_t, int32_t>> moved;
            for (const auto& [r, c] : written) moved.insert({r >= at ? r + 1 : r, c});
            written.swap(moved);
        };
        auto colInserted = [&](int32_t at) {
            std::set<std::pair<int32_t, int32_t>> moved;
            for (const auto& [r, c] : written) moved.insert({r, c >= at ? c + 1 : c});
            written.swap(moved);
        };
        int32_t R = 0, C = 0;
        for (bool more = ws.FindFirstCell(R, C); more; more = ws.FindNextCell(R, C)) {
            if (written.count({R, C})) continue;
            Trace(tlTrace, "Cell " + std::to_string(R) + ":" + std::to_string(C));
            const std::string T = ws.ReadAsText(R, C);
            int lineCount = 1, colCount = 1;
            bool isTitle = false;
            TField* field = FindField(T, lineCount, colCount, isTitle);
            if (!field) continue;
            TDataSet* ds = field->DataSet();
            std::vector<TField*> fields;
            // Starts at the referenced field and goes on through the visible ones in query order.
            // The referenced field counts even when hidden, because the template names it
            // explicitly.
            for (int i = field->Index(); i < ds->FieldCount() && static_cast<int>(fields.size()) < colCount; ++i) {
                TField* f = ds->Fields()[i];
                if (f == field || f->Visible()) fields.push_back(f);
            }
            Trace(tlTrace, "Campos a insertar para la referencia " + T + " de la celda " + std::to_string(R) + ";" +
                               std::to_string(C) + ":");
            for (TField* f : fields) Trace(tlTrace, "  " + f->FieldName());
            int32_t r = R;
            for (int j = 0; lineCount == -1 || j < lineCount; ++j) {
                int32_t k = C;
                if (isTitle || !ds->Eof()) {
                    for (size_t p = 0; p < fields.size(); ++p) {
                        // Cells repeating the same reference text are room reserved by the
                        // template and are overwritten; otherwise room is made. Columns are
                        // inserted on the first line only and a row only at the first field of a
                        // line. For a reference in one cell asking for 2 columns and 3 lines, this
                        // inserts one column and two rows; if the template repeats the text over
                        // the whole 2 by 3 block, nothing is inserted.
                        if (ws.ReadAsText(r, k) != T && (j == 0 || p == 0)) {
                            if (p > 0) {
                                Trace(tlTrace, "Insertar nueva columna " + std::to_string(k));
                                ws.InsertCol(k);
                                colInserted(k);
                            } else {
                                Trace(tlTrace, "Insertar nueva línea " + std::to_string(r));
                                ws.InsertRow(r);
                                rowInserted(r);
                            }
                        }
                        EscribirCelda(fields[p], ws, isTitle, r, k);
                        // Marked after the insertion has shifted the earlier marks, so this
                        // position is already the final one for now.
                        written.insert({r, k});
                        ++k;
                    }
                }
                // Clears reserved cells left over to the right of the written fields. Once the
                // records have run out it clears the reserved lines as well, so no reference text
                // stays in the block.
                for (;;) {
                    const TsCell* copy = ws.FindCell(r, k);
                    if (!copy || ws.ReadAsText(r, k) != T) break;
                    Trace(tlTrace, "Erase cell " + std::to_string(r) + ":" + std::to_string(k));
                    ws.EraseCell(r, k);
                    written.insert({r, k});
                    ++k;
                }
                if (k == C) break;  // nothing written or erased: the lines end here
                ++r;
                // The title line uses no record, so the query stays on the first one for the next
                // line. After the last record Next leaves the query at its end, which is why
                // FindField also tests Eof before trusting the current record.
                if (isTitle)
                    isTitle = false;
                else if (!ds->Eof())
                    ds->Next();
            }
        }
    }
    auto out = std::make_unique<TMemoryStream>(book.WriteToStream());
    Trace(tlTrace, "...TSheetDatos.Fusionar(" + fileName + ")");
    return out;
}

// Writes one field in the cell type that fits its data, so that numbers and dates remain usable in
// formulas instead of becoming text.
void EscribirCelda(TField* field, TsWorksheet& worksheet, bool isTitle, int32_t row, int32_t col) {
    const std::string at = "Cell " + std::to_string(row) + "," + std::to_string(col) + ": ";
    if (isTitle) {
        Trace(tlTrace, at + "Escribir etiqueta " + field->DisplayLabel());
        worksheet.WriteText(row, col, field->DisplayLabel());
        return;
    }
    // Erasing also removes the reference text that the cell may still hold; skipping a null would
    // leave it visible in the result.
    if (field->IsNull()) {
        Trace(tlTrace, at + "Erase");
        worksheet.EraseCell(row, col);
        return;
    }
    Trace(tlTrace, at + "Escribir valor " + field->AsString());
    switch (field->DataType()) {
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftFloat:
        case ftBCD:
            worksheet.WriteNumber(row, col, field->AsFloat());
            break;
        case ftBoolean:
            worksheet.WriteBoolValue(row, col, field->AsBoolean());
            break;
        case ftCurrency:
            worksheet.WriteCurrency(row, col, field->AsCurrency());
            break;
        case ftDate:
        case ftTime:
        case ftDateTime:
            worksheet.WriteDateTime(row, col, field->AsDateTime());
            break;
        // Types without a case of their own, strings among them, are written as text.
        default:
            worksheet.WriteText(row, col, field->AsString());
            break;
    }
}
