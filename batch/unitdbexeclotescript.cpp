/*
 * Turns the current row of the open recipient query m_qLD into an e-mail, into statement
 * parameters and, through a script, into the content of a document. A script is split into
 * statements, each a batch command or SQL; the bodies of IF and FOREACH come back through the same
 * path with their values. A select ends as a PDF, as an export in m_docActual or as plain text in
 * m_textDoc, as m_diseno and m_codFormatoExport decide. The task and document fields (m_codLote,
 * m_nroLinea, m_nroLinDoc) must be set first, since the parameter reads go by them.
 */
#include "batch/unitdbexeclotethread.h"

#include <cctype>

#include "batch/orvbatchscript.h"
#include "batch/unitdbexeclotethreadimpl.h"
#include "dbservices/orvdb.h"
#include "dbservices/orvdbutils.h"
#include "dictionary/orvparseselect.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibquery.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// The batch thread's recipient rows and parameters, document scripts and SYLK /
// delimited-text export; its run, tasks, results and delivery are in
// unitdbexeclotethread.cpp.
using namespace dbexeclote;

namespace {

const char* const FormatSQL =
    "select c.CODIGO,        c.ES_EXCEL, c.ES_TEXTO, c.TEXTO_DELIMITADOR, c.TEXTO_SEPARADOR_CAMPOS,        "
    "c.TEXTO_SEPARADOR_DECIMALES, c.TEXTO_FORMATO_FECHA,        c.TEXTO_FORMATO_HORA, c.LINEA_DE_TITULO, "
    "c.LINEA_DE_PIE,        c.NOM_FICHERO_ANEXO_FECHA, c.COMPROBAR_TAMANO, c.NOM_FICHERO_EXTENSION   from "
    "Z_FORMATO_EXPORT c   where c.CODIGO = :codFormato ";

// "," separated items: is item one of them (compared exactly)?
bool HasListItem(const std::string& list, const std::string& item) {
    // With the list "a,b" and the item "b", the first round compares "a" and moves start to 2; the
    // second finds no comma, takes the end of the list as the item's end and matches. Blanks and
    // case count. An empty list still gets one round, over one empty item.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, item) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A parameter as the statement writes it: the client layer keeps its name in
// upper case, the document's parameter rows may not.
std::string WrittenParamName(const std::string& sql, const std::string& name) {
    // The search runs on upper-case copies, and the name is then cut from the original text at the
    // same offset. When the statement does not hold it, the name comes back unchanged.
    const std::string upper = UpperCase(sql);
    const std::string wanted = ":" + UpperCase(name);
    for (size_t p = upper.find(wanted); p != std::string::npos; p = upper.find(wanted, p + 1)) {
        const size_t end = p + wanted.size();
        const char next = end < upper.size() ? upper[end] : ' ';
        // The match must end where the name ends: for CODLOTE in "A = :codLote2 and B = :codLote",
        // the first match is followed by 2 and passed over, the second gives codLote.
        if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '$'))
            return sql.substr(p + 1, name.size());
    }
    return name;
}

}  // namespace

// ===========================================================================
// Recipient rows and parameters
// ===========================================================================

void TDBExecLoteThread::SubstEmailParams(TOrvEmail& email, std::string& key) {
    // Works on the row m_qLD stands on, so CuerpoTarea can also call it after moving on, to see
    // the next row's e-mail. The texts and addresses of email are built anew from the task's
    // templates, whatever it held before.
    Trace(tlTrace, "SubstEmailParams...");
    if (m_qLD == nullptr || !m_qLD->Active())
        throw Exception("SubstEmailParams error interno: m_qLD no asignado o no activo.");
    email.Subject = m_emailAsunto;
    email.BodyPrefix = m_emailCuerpoPrefijo;
    email.Body = m_emailCuerpo;
    email.Signature = m_emailCuerpoFirma;
    email.To.clear();
    email.Cc.clear();
    email.Bcc.clear();
    email.Headers.Clear();

    TPooledQuery pooledQ(m_orvDB, false);
    const TTaskReads::TParams task = {{"COD_LOTE", m_codLote}, {"NRO_LIN_TAREA", m_nroLinea}};
    const auto recipients = m_taskReads.Select(
        pooledQ.get(),
        "select * from QV_TAREA_DEST where COD_LOTE = :COD_LOTE and NRO_LIN_TAREA = :NRO_LIN_TAREA order by "
        "NRO_LINEA ",
        task);
    for (int r = 0; r < recipients->Count(); ++r) {
        const std::string type = recipients->Text(r, "TIPO_DESTINATARIO");
        std::string address = Trim(recipients->Text(r, "DESTINATARIO"));
        const std::string column = Trim(recipients->Text(r, "NOMBRE_CAMPO_DSET"));
        // A field named by the recipient line wins over its fixed address, but a null field leaves
        // the fixed one in place. A field the list does not give is an error, not an empty
        // address.
        if (!column.empty()) {
            TField* f = m_qLD->FindField(column);
            if (f == nullptr)
                throw Exception("No existe el campo " + column + " usado en el destinatario de tipo " + type + ".");
            if (!f->IsNull()) address = f->AsString();
        }
        // An address goes once into a list, though the same one may stand in both To and Cc. Other
        // types, blank addresses and repeats are left out without an error.
        std::string* list = type == "TO" ? &email.To : type == "CC" ? &email.Cc : type == "BCC" ? &email.Bcc : nullptr;
        if (list != nullptr && !address.empty() && !HasListItem(*list, address))
            *list = AppendItem(*list, address, ",");
    }

    const auto placeholders = m_taskReads.Select(
        pooledQ.get(), "select * from QV_TAREA_PARAM where COD_LOTE = :COD_LOTE and NRO_LIN_TAREA = :NRO_LIN_TAREA ",
        task);
    for (int r = 0; r < placeholders->Count(); ++r) {
        const std::string placeholder = "{" + placeholders->Text(r, "NOMBRE") + "}";
        std::string value = placeholders->Text(r, "VALOR");
        const std::string column = Trim(placeholders->Text(r, "NOMBRE_CAMPO_DSET"));
        if (!column.empty()) {
            TField* f = m_qLD->FindField(column);
            if (f == nullptr)
                throw Exception("No existe el campo " + column + " usado en el parámetro " + placeholder +
                                " en los campos devueltos por la lista de destinatarios.");
            if (!f->IsNull()) value = f->AsString();
        }
        TDateTime date = 0;
        ParseFecha(value, date, "_FE", m_fechaExec);
        if (date != 0) value = FormatDateTime("dd/mm/yyyy", date);
        // The replacements run one after another, so a value put in by an earlier parameter may
        // itself contain the placeholder of a later one.
        for (std::string* t : {&email.Subject, &email.BodyPrefix, &email.Body, &email.Signature})
            *t = StringReplace(*t, placeholder, value, rfReplaceAll);
    }
    // Comes after the placeholders: \{x} ends as {x} when the task has no parameter x.
    for (std::string* t : {&email.Subject, &email.BodyPrefix, &email.Body, &email.Signature})
        *t = StringReplace(*t, "\\{", "{", rfReplaceAll);
    // CuerpoTarea joins consecutive rows with equal keys into one e-mail. The subject and the
    // addresses count in full, the three body parts by their shortened text.
    key = email.Subject + "|" + TruncateWithSuffix(email.BodyPrefix, 60, "...") + "|" +
          TruncateWithSuffix(email.Body, 60, "...") + "|" + TruncateWithSuffix(email.Signature, 60, "...") + "|" +
          email.To + "|" + email.Cc + "|" + email.Bcc + "|";
    Trace(tlTrace, "...SubstEmailParams: " + key);
}

// Fills the {NOMBRE} placeholders of an attachment's file name from the parameters of document
// line m_nroLinDoc, which must be set before the call.
std::string TDBExecLoteThread::SubstParamListaDest(const std::string& text) {
    Trace(tlTrace, "SubstParamListaDest(" + text + ")...");
    if (m_qLD == nullptr || !m_qLD->Active())
        throw Exception("SubstParamListaDest error interno: m_qLD no asignado o no activo.");
    std::string result = text;
    TPooledQuery pooledQ(m_orvDB, false);
    const auto params = m_taskReads.Select(
        pooledQ.get(),
        "select * from QV_DOC_PARAM where COD_LOTE = :COD_LOTE and NRO_LIN_TAREA = :NRO_LIN_TAREA and NRO_LIN_DOC = "
        ":NRO_LIN_DOC ",
        {{"COD_LOTE", m_codLote}, {"NRO_LIN_TAREA", m_nroLinea}, {"NRO_LIN_DOC", m_nroLinDoc}});
    for (int r = 0; r < params->Count(); ++r) {
        // With neither a value nor a field the placeholder stays in the text as written; an empty
        // value that is not null removes it.
        if (params->IsNull(r, "VALOR") && params->IsNull(r, "NOMBRE_CAMPO_DSET")) continue;
        const std::string placeholder = "{" + params->Text(r, "NOMBRE") + "}";
        Trace(tlTrace, "..." + placeholder + "...");
        std::string value = params->Text(r, "VALOR");
        const std::string column = Trim(params->Text(r, "NOMBRE_CAMPO_DSET"));
        if (!column.empty()) {
            TField* f = m_qLD->FindField(column);
            if (f == nullptr)
                throw Exception("No existe el campo " + column + " usado en el parámetro " + placeholder +
                                " en los campos devueltos por la lista de destinatarios.");
            // Unlike in SubstEmailParams, a null field does not fall back to VALOR but gives an
            // empty text. Trailing blanks of a padded column would otherwise end up in the file
            // name.
            value = f->IsNull() ? std::string() : TrimRight(f->AsString());
        }
        TDateTime date = 0;
        ParseFecha(value, date, "_FE", m_fechaExec);
        if (date != 0) value = FormatDateTime("dd/mm/yyyy", date);
        result = StringReplace(result, placeholder, value, rfReplaceAll);
    }
    Trace(tlTrace, "...SubstParamListaDest: " + result);
    return result;
}

// Binds what PrepareQuery left open. positionalCount is how many positional values the preparation
// was given: with 2, the parameters _0 and _1 are left alone and _2 is looked up like a named one.
void TDBExecLoteThread::PonerParamsListaDest(TIBQuery* query, size_t positionalCount) {
    Trace(tlTrace, "PonerParamsListaDest...");
    if (m_qLD == nullptr || !m_qLD->Active())
        throw Exception("PonerParamsListaDest error interno: m_qLD no asignado o no activo.");
    TIBXSQLDA& params = query->Params();
    if (params.Count() == 0) return;
    TIBQuery* q = m_orvDB->GetDefaultROQuery();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        const std::string name = WrittenParamName(query->SQL().Text(), p.Name());
        // What the preparation gave a value (date macros, positional values)
        // keeps it: the document's parameters fill only the rest.
        if (StartsStr("$FE", name)) continue;
        if (name.size() > 1 && name[0] == '_') {
            int32_t k;
            if (TryStrToInt(name.substr(1), k) && k >= 0 && static_cast<size_t>(k) < positionalCount) continue;
        }
        // lookUp leaves its last result in row, so the short-circuit below matters: a hit under
        // the written name keeps its row, and the upper-case name is tried after a miss.
        std::shared_ptr<const TKeptRows> row;
        auto lookUp = [&](const std::string& n) {
            row = m_taskReads.Select(
                q,
                "select * from QV_DOC_PARAM where COD_LOTE = :COD_LOTE and NRO_LIN_TAREA = :NRO_LIN_TAREA and "
                "NRO_LIN_DOC = :NRO_LIN_DOC and NOMBRE = :NOMBRE ",
                {{"COD_LOTE", m_codLote}, {"NRO_LIN_TAREA", m_nroLinea}, {"NRO_LIN_DOC", m_nroLinDoc}, {"NOMBRE", n}});
            return !row->Empty();
        };
        if (!lookUp(name) && !lookUp(UpperCase(name)))
            throw Exception("No existe el parámetro " + name + " en la tabla de los parámetros del comando.");
        const std::string column = Trim(row->Text(0, "NOMBRE_CAMPO_DSET"));
        const std::string valor = row->Text(0, "VALOR");
        // The order is field, fixed value, null. A named field decides even when it is null,
        // without falling back to VALOR, and is bound as its own variant value; a fixed value is
        // bound as a date when ParseFecha recognises one and as text otherwise.
        if (!column.empty()) {
            TField* f = m_qLD->FindField(column);
            if (f == nullptr)
                throw Exception("No existe el campo " + column + " usado en el parámetro " + name +
                                " en los campos devueltos por la lista de destinatarios.");
            if (f->IsNull())
                p.Clear();
            else
                p.SetAsVariant(f->Value());
        } else if (!valor.empty()) {
            TDateTime date = 0;
            ParseFecha(valor, date, "_FE", m_fechaExec);
            if (date != 0)
                p.SetAsDateTime(date);
            else
                p.SetAsString(valor);
        } else {
            p.Clear();
        }
    }
}

// ===========================================================================
// Document scripts
// ===========================================================================

void TDBExecLoteThread::EjecutarScript(const std::string& script, const Variant& values) {
    // The statements run in order, so a failure leaves the later ones unrun. term and lineNo live
    // outside the loop so that each ParseInput call goes on from the one before. An empty
    // statement ends the script.
    TMemoryStream stream(script);
    char term = ';';
    int lineNo = 0;
    for (;;) {
        int stmtLine = 0;
        std::string stmt;
        ParseInput(stream, term, lineNo, stmtLine, 0, 65535, stmt);
        if (stmt.empty()) break;
        InternalEjecutarScript(stmt, values);
    }
}

// values are the positional values in scope: none for a document's own script, and for a FOREACH
// body the outer ones followed by the row's columns. They are substituted before the command is
// recognised, so a command's arguments may come from them.
void TDBExecLoteThread::InternalEjecutarScript(const std::string& statement, const Variant& values) {
    Trace(tlTrace, "InternalEjecutarScript >" + statement + "< (" + VariantToText(values, false) + ")...");
    try {
        if (!m_orvDBCon) throw Exception("InternalEjecutarScript error interno: m_orvDBCon sin asignar.");
        const std::string s = Trim(SubstituteParams(statement, values, &m_params, m_fechaExec));
        if (!s.empty()) {
            TStringList params;
            std::string command;
            ParseCommand(s, params, command);
            const std::string first = params.Count() > 0 ? UpperCase(params[0]) : std::string();
            // The two switches hold for the rest of the task; EjecutarTarea loads them again for
            // the next one. Anything but OFF, even a missing argument, switches on. A SET of
            // another name goes on to EjecutarSQL.
            if (command == "SET" && (first == "PARAR_ON_ERROR" || first == "FALLO_ENVIO_ES_ERROR")) {
                const bool value = !(params.Count() > 1 && UpperCase(params[1]) == "OFF");
                if (first == "PARAR_ON_ERROR")
                    m_pararOnError = value;
                else
                    m_falloEnvioEsError = value;
            } else if (command == "IF") {
                // params holds the condition, the script for true and the script for false; an
                // empty branch does nothing.
                const bool holds = EvaluaComparacion(params[0]);
                if (holds && !params[1].empty())
                    EjecutarScript(params[1], values);
                else if (!holds && !params[2].empty())
                    EjecutarScript(params[2], values);
            } else if (command == "FOREACH") {
                TPooledQuery pooledFq(m_orvDBCon, false);
                TIBQuery* fq = pooledFq.get();
                std::vector<Variant> outer = VarArrayToDynArray(values);
                PrepareQuery(fq, params[0], outer, nullptr, false, m_fechaExec);
                PonerParamsListaDest(fq, outer.size());
                fq->Open();
                while (!fq->Eof()) {
                    // The row's columns follow the outer values: with 2 outer values and a select
                    // of 3 columns the body gets 5, the columns at positions 2 to 4. Starting from
                    // outer for each row keeps the columns of earlier rows out.
                    std::vector<Variant> inner = outer;
                    for (int i = 0; i < fq->FieldCount(); ++i) inner.push_back(fq->Fields()[i]->Value());
                    EjecutarScript(params[1], Variant::ArrayOf(inner));
                    fq->Next();
                }
                fq->Close();
            } else if (command == "CREARXML") {
                // The kept rows are dropped before the step runs, so they are gone even when it
                // raises half-way. The other steps that may change the task's data keep the same
                // order.
                ForgetTaskWork();
                TStringList names;
                std::vector<Variant> refs;
                std::string list = params[1];
                std::string item;
                // Splits name and value pairs at the semicolons. An empty item is skipped for both
                // lists, so names and refs keep the same length and order.
                while (GetToken(list, item, TOrvCharSet{';'})) {
                    if (item.empty()) continue;
                    names.Add(NameOfPair(item, TOrvCharSet{}));
                    refs.push_back(ParamRefValue(ValueOfPair(item, TOrvCharSet{}), values, ":"));
                }
                CrearXML(params[0], names, refs);
            } else if (command == "RECIBIREMAIL") {
                ForgetTaskWork();
                LeerEmails(params[0]);
            } else if (command == "ENVIAREMAILDIRECTO") {
                const std::string fecha = Trim(params[0]);
                if (!fecha.empty()) {
                    // Just the format is checked, before any mail goes out, and the text itself is
                    // handed on. An empty date is allowed.
                    try {
                        (void)StringToDateTime(fecha, "yyyy-mm-dd");
                    } catch (const std::exception&) {
                        throw Exception("Formato de fecha del comando '" + statement + "' erróneo.");
                    }
                }
                ForgetTaskWork();
                EnviarEmailDirecto(fecha);
            } else {
                EjecutarSQL(s, values);
            }
        }
        Trace(tlTrace, "...InternalEjecutarScript(" + statement + "): OK");
    } catch (...) {
        Trace(tlTrace, "...InternalEjecutarScript(" + statement + "): EXCEPCION");
        throw;
    }
}

// Binding takes two steps: PrepareQuery handles the positional values, then PonerParamsListaDest
// fills the rest from the document's parameters and the recipient row. The statement type is asked
// of the prepared query and decides whether rows are read or the statement is executed.
void TDBExecLoteThread::EjecutarSQL(const std::string& statement, const Variant& values) {
    // A pooled query: a statement run for every recipient row stays prepared.
    TPooledQuery q(m_orvDBCon, true);
    EnsureStarted(m_orvDBCon->RWTransaction());
    Trace(tlTrace, "PrepareQuery...");
    Trace(tlTrace, statement);
    std::vector<Variant> vals = VarArrayToDynArray(values);
    PrepareQuery(q.get(), statement, vals, nullptr, true, 0);
    Trace(tlTrace, q->SQL().Text());
    PonerParamsListaDest(q.get(), vals.size());
    const TIBSQLTypes type = q->GetStatementType();
    const bool isSelect = type == SQLSelect || type == SQLSelectForUpdate;
    const bool isProc = type == SQLExecProcedure;
    if (Terminated()) return;
    if (isSelect) {
        // A design takes precedence over an export format. With neither, the rows are added to
        // m_textDoc, so several selects of a script share one text, whereas CrearSylk refuses a
        // second export.
        if (m_diseno)
            CrearPdf(q.get());
        else if (!m_codFormatoExport.empty())
            CrearSylk(q.get());
        else {
            q->Open();
            // The labels are set while the query is open and before the header, which writes them
            // as the column titles.
            LeerDiccionario(q.get());
            GuardarQueryHeader(q.get());
            while (!q->Eof()) {
                GuardarQueryLine(q.get());
                q->Next();
            }
            q->Close();
            m_textDoc += std::string("#  OK") + CRLF;
        }
        return;
    }
    Trace(tlTrace, "...ejecutando non-select...");
    ForgetTaskWork();
    if (isProc) {
        q->Open();
        GuardarQueryHeader(q.get());
        Trace(tlTrace, "...abierto...");
        GuardarQueryLine(q.get());
        q->Close();
        m_textDoc += std::string("#  OK") + CRLF;
    } else {
        // The query is not open here, so the header holds the SQL and its parameters but no column
        // titles. The OK line follows once the statement has run without raising.
        GuardarQueryHeader(q.get());
        q->ExecSQL();
        m_textDoc += std::string("#  OK") + CRLF;
        Trace(tlTrace, "...ejecutado...");
    }
}

// Writes the statement as lines that start with #, which tells them from the data lines below. An
// open query adds its titles as a last # line, with tabs between them as in GuardarQueryLine.
void TDBExecLoteThread::GuardarQueryHeader(TIBQuery* query) {
    Trace(tlTrace, "GuardarQueryHeader...");
    if (!m_textDoc.empty()) m_textDoc += std::string(CRLF) + CRLF;
    const std::string banner = "#" + std::string(54, '*');
    m_textDoc += banner + CRLF + banner + CRLF + "# SQL: ";
    Trace(tlTrace, query->SQL().Text());
    for (const auto& line : query->SQL()) {
        Trace(tlTrace, line.Str);
        m_textDoc += std::string(CRLF) + "# " + StringReplace(line.Str, "\n", "\n# ", rfReplaceAll);
    }
    TIBXSQLDA& params = query->Params();
    for (int i = 0; i < params.Count(); ++i) {
        Trace(tlTrace, params[i].Name());
        m_textDoc += std::string(CRLF) + "#  " + params[i].Name() + ": " + VariantToText(params[i].Value(), false);
    }
    if (query->Active()) {
        m_textDoc += std::string(CRLF) + "#";
        for (int i = 0; i < query->FieldCount(); ++i) {
            if (i > 0) m_textDoc += "\t";
            m_textDoc += ExportFieldTitle(*query->Fields()[i]);
        }
    }
    m_textDoc += CRLF;
}

void TDBExecLoteThread::GuardarQueryLine(TIBQuery* query) {
    for (int i = 0; i < query->FieldCount(); ++i) {
        if (i > 0) m_textDoc += "\t";
        m_textDoc += VariantToText(query->Fields()[i]->Value(), true);
    }
    m_textDoc += CRLF;
}

// Traces for BeforeTransactionEnd which query's transaction is ending. A sender that is null, not
// a TIBBase or without an owner is passed over silently.
void TDBExecLoteThread::LogEndTransaction(TObject* sender) {
    auto* base = dynamic_cast<TIBBase*>(sender);
    if (base == nullptr || base->Owner() == nullptr) return;
    std::string text = "para ";
    if (auto* ds = dynamic_cast<TDataSet*>(base->Owner())) text += ds->Name() + " ";
    text += "[" + std::string(base->Owner()->ClassName()) + "]";
    Trace(tlTrace, "End transacción" + text);
}

// ===========================================================================
// SYLK and delimited-text export
// ===========================================================================

void TDBExecLoteThread::CrearSylk(TIBQuery* query) {
    // Streams the select into the form that m_formato describes. m_docActual must be empty, as a
    // document gives one attachment. On a failure the half-written attachment is dropped first and
    // the query closed after it.
    Trace(tlTrace, "CrearSylk...");
    try {
        if (m_docActual)
            throw Exception(
                "Error al crear el adjunto: El comando de la tarea crea varios adjuntos, que no está permitido.");
        LeerFormato();
        m_docActual = std::make_unique<TMemoryStream>();
        try {
            // One pass over the rows: nothing of them is kept but the document.
            query->SetUniDirectional(true);
            query->Open();
            LeerDiccionario(query);
            if (Terminated()) {
                query->Close();
                return;
            }
            // The rows go to the spill stream, and the export is moved to m_docActual once it is
            // complete. The totals are written while the query is still open, the end after it is
            // closed.
            TOrvSpillStream spill;
            TOrvExportWriter writer(m_formato, spill);
            writer.WriteSylkHeader();
            writer.WriteExportTitle(*query);
            while (!Terminated() && !query->Eof()) {
                writer.WriteExportRow(*query);
                query->Next();
            }
            writer.WriteExportTotals(*query);
            query->Close();
            writer.WriteExportEnd();
            spill.MoveTo(*m_docActual);
            const int64_t size = m_docActual->Size();
            // A limit of 0 means none. With a limit of 1000, a size of 1000 passes and 1001
            // raises, but just for formats that ask for the check.
            if (m_formato.ComprobarTamano && m_maxFileSize > 0 && size > m_maxFileSize)
                throw Exception("El tamaño del adjunto es demasiado grande (" + IntToStr(size) + ")");
        } catch (...) {
            m_docActual.reset();
            throw;
        }
        Trace(tlTrace, "...CrearSylk OK");
    } catch (...) {
        // A failing close is traced and swallowed, so that the rethrow below still carries the
        // first error.
        try {
            if (query->Active()) query->Close();
        } catch (const std::exception& e) { Trace(tlError, "...CrearSylk: " + ExceptionMessage(e)); }
        Trace(tlError, "...CrearSylk EXCEPTION");
        throw;
    }
}

// Loads the format m_codFormatoExport into m_formato and rewrites m_nomAdjunto with the date
// suffix and extension it asks for.
void TDBExecLoteThread::LeerFormato() {
    Trace(tlTrace, "LeerFormato...");
    if (!m_orvDB) {
        Trace(tlError, "LeerFormato error: not assigned m_orvDB.");
        return;
    }
    TPooledQuery pooledQ(m_orvDB, false);
    try {
        const auto f = m_taskReads.Select(pooledQ.get(), FormatSQL, {{"codFormato", m_codFormatoExport}});
        // Without its row the document would silently take the previous export's format.
        if (f->Empty()) throw Exception("No existe el formato de exportación " + m_codFormatoExport);
        m_formato.Codigo = f->Text(0, "CODIGO");
        m_formato.EsExcel = f->Flag(0, "ES_EXCEL");
        m_formato.EsTexto = f->Flag(0, "ES_TEXTO");
        m_formato.Delimitador = f->Text(0, "TEXTO_DELIMITADOR");
        m_formato.SeparadorCampos = f->Text(0, "TEXTO_SEPARADOR_CAMPOS");
        m_formato.SeparadorDecimales = f->Text(0, "TEXTO_SEPARADOR_DECIMALES");
        m_formato.FormatoFecha = f->Text(0, "TEXTO_FORMATO_FECHA");
        m_formato.FormatoHora = f->Text(0, "TEXTO_FORMATO_HORA");
        m_formato.LineaTitulo = f->Flag(0, "LINEA_DE_TITULO");
        m_formato.LineaPie = f->Flag(0, "LINEA_DE_PIE");
        m_formato.NomFicheroAnexoFecha = f->Text(0, "NOM_FICHERO_ANEXO_FECHA");
        m_formato.ComprobarTamano = f->Flag(0, "COMPROBAR_TAMANO");
        m_formato.CodePage = 1252;
        // The extension comes from the format, then from the attachment's own name, then from the
        // kind of export, so it is not empty when its first character is read. The name ventas.txt
        // with the format extension csv gives .csv and, without a date suffix, ventas.csv.
        std::string ext = f->Text(0, "NOM_FICHERO_EXTENSION");
        if (ext.empty()) ext = ExtractFileExt(m_nomAdjunto);
        if (ext.empty()) ext = m_formato.EsExcel ? ".slk" : ".txt";
        if (ext[0] != '.') ext = "." + ext;
        m_formato.Extension = ext;
        const std::string base = ChangeFileExt(m_nomAdjunto, "");
        std::string suffix;
        if (!m_formato.NomFicheroAnexoFecha.empty()) {
            TDateTime date = 0;
            std::string format;
            ParseDateSuffix(m_formato.NomFicheroAnexoFecha, ServerNow(), date, format);
            if (!format.empty()) suffix = "_" + FormatDateTime(format, date);
        }
        m_nomAdjunto = base + suffix + ext;
        Trace(tlTrace, "...LeerFormato");
    } catch (const std::exception& e) {
        Trace(tlError, "...EXCEPCION en LeerFormato: " + ExceptionMessage(e));
        throw;
    }
}

// ParseSelect tells which table and column each output field comes from; a select it cannot
// analyse yields no fields and keeps its plain titles. The labels are kept by m_taskReads, so a
// select repeated for each recipient row does not look them up again on the same snapshot.
void TDBExecLoteThread::LeerDiccionario(TIBQuery* query) {
    Trace(tlTrace, "LeerDiccionario...");
    if (query == nullptr || !query->Active() || !m_orvDB) {
        Trace(tlError, "LeerDiccionario error: q not active or not assigned m_orvDB.");
        return;
    }
    TOrvelFieldDescList fields;
    TOrvelTableDescList tables;
    ParseSelect(query, &fields, &tables, nullptr);
    if (fields.Count() == 0) Trace(tlTrace, "LeerDiccionario: No se podía analizar la instrucción.");
    TPooledQuery pooledDq(m_orvDB, false);
    for (int i = 0; i < fields.Count(); ++i) {
        const TOrvelFieldDesc* desc = fields[i];
        Trace(tlTrace, "LeerDiccionario: " + desc->TableName + "." + desc->ColumnName);
        try {
            const auto labels = m_taskReads.Select(
                pooledDq.get(),
                "select ETIQUETA from Z_DIC_CAMPOS where NOMBRE_TABLA = :nombreTabla and NOMBRE_CAMPO = :nombreCampo ",
                {{"nombreTabla", desc->TableName}, {"nombreCampo", desc->ColumnName}});
            if (labels->Empty()) {
                Trace(tlTrace, "LeerDiccionario: no tiene etiqueta.");
            } else {
                const std::string label = labels->Text(0, "ETIQUETA");
                // The label is found by table and column but set by output name, as the select may
                // rename the column.
                query->FieldByName(desc->OutputName)->SetDisplayLabel(label);
                Trace(tlTrace, "LeerDiccionario: Etiqueta " + label);
            }
        } catch (const std::exception& e) {
            // A label that cannot be set leaves the field's name as its title.
            Trace(tlTrace, "LeerDiccionario: " + ExceptionMessage(e));
        }
    }
    Trace(tlTrace, "...LeerDiccionario");
}
