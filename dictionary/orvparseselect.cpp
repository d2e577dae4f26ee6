/*
 * Breaks a dataset's or statement's SELECT text down into descriptions of its columns, its tables
 * and, on request, its procedure parameters, filling lists that the caller supplies. ParseSelect
 * fetches the text, runs a parser shared by the whole process over it and copies the result into
 * those lists, giving each column a distinguishing output name. The lexer and parser live in the
 * analysis state and are reused, so the work from fetching the text to logging a failure runs
 * under that state's lock. Failures come back as false with emptied lists, after being traced and,
 * when the transaction is active, recorded in the debug log.
 */
#include "dictionary/orvparseselect.h"

#include <mutex>

#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibquery.h"
#include "foundation/codepage.h"
#include "fbclient/ibsql.h"
#include "dbservices/orvcatalog.h"
#include "dbservices/orvdbutils.h"
#include "dictionary/orvselectanalysis.h"
#include "dictionary/parserselect.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// The names of the dataset's fields (calculated fields left out) or of the
// statement's result columns.
std::vector<std::string> DatasetFieldNames(TObject* dataset) {
    std::vector<std::string> names;
    if (auto* ds = dynamic_cast<TIBCustomDataSet*>(dataset)) {
        for (int i = 0; i < ds->Fields().Count(); ++i) {
            TField* field = ds->Fields()[i];
            if (field->FieldKind() == fkCalculated) continue;
            names.push_back(field->FieldName());
        }
    } else if (auto* sql = dynamic_cast<TIBSQL*>(dataset)) {
        // A statement that is neither prepared nor open has no columns to read yet, so the list
        // stays empty and CheckFields has nothing to compare.
        if (sql->Prepared() || sql->Open())
            for (int i = 0; i < sql->FieldCount(); ++i) names.push_back(sql->Fields(i).Name());
    }
    return names;
}

// Information only: a dataset field that no description accounts for.
void CheckFields(TObject* dataset, const TOrvelFieldDescList& fields, const std::string& text) {
    if (fields.Empty()) return;
    for (const std::string& name : DatasetFieldNames(dataset)) {
        const std::string quoted = "\"" + name + "\"";
        for (int i = 0; i < fields.Count(); ++i) {
            const TOrvelFieldDesc* desc = fields[i];
            // A prefix is enough for the column name: field NAME_1 is accounted for by column
            // NAME. The quoted forms are tried too, because a description may hold its identifier
            // with the double quotes while the field name comes without them.
            if (!desc->ColumnName.empty() &&
                (name.compare(0, desc->ColumnName.size(), desc->ColumnName) == 0 || quoted == desc->ColumnName ||
                 name == desc->ColumnAlias || quoted == desc->ColumnAlias))
                break;
            // A match leaves the loop early, so the last entry gets here only when neither it nor
            // an earlier one matched.
            if (i == fields.Count() - 1 && !desc->ColumnName.empty())
                Trace(tlError, "ParseSelect: Falta la entrada correspondiente para el campo " + name + " en el sql '" +
                                   text + "'");
        }
    }
}

// Traces whatever was gathered before the failure, then clears it, so the partial result survives
// in the trace but not in the caller's lists. procParams may be null.
void TraceAndEmpty(TOrvelFieldDescList& fields, TOrvelTableDescList& tables, TOrvelFieldDescList* procParams) {
    for (int i = 0; i < fields.Count(); ++i) {
        const TOrvelFieldDesc* d = fields[i];
        Trace(tlTrace, "Campo " + IntToStr(i) + ": " + d->TableAlias + "(" + d->TableName + ")." + d->ColumnName +
                           " as " + d->ColumnAlias);
    }
    fields.Clear();
    for (int i = 0; i < tables.Count(); ++i) {
        const TOrvelTableDesc* d = tables[i];
        Trace(tlTrace, "Tabla " + IntToStr(i) + ": " + d->TableAlias + "(" + d->TableName() + ")");
    }
    tables.Clear();
    if (procParams == nullptr) return;
    for (int i = 0; i < procParams->Count(); ++i) {
        const TOrvelFieldDesc* d = (*procParams)[i];
        Trace(tlTrace, "Parametro " + IntToStr(i) + ": " + d->ColumnName + " para proc. " + d->TableAlias + "(" +
                           d->TableName + ").");
    }
    procParams->Clear();
}

// The message and the text in rows of at most 255 characters, numbered by the
// position (from 1, in characters) where each piece starts. The pieces end on
// character boundaries, so none carries half a character into the log.
void RecordFailure(TIBTransaction* transaction, const std::string& message, const std::string& text) {
    try {
        RegistraDepuracion("EXCEPCION ParseSelect mensaje", std::string(Utf8TruncateChars(message, 255)), transaction);
        size_t byte = 0;
        int64_t position = 1;
        while (byte < text.size()) {
            const size_t start = byte;
            for (int n = 0; n < 255 && byte < text.size(); ++n) {
                const size_t len = Utf8SequenceLength(text, byte);
                // A length of 0 still advances one byte; without that, the loops would never get
                // past such a position.
                byte += len == 0 ? 1 : len;
            }
            RegistraDepuracion("EXCEPCION ParseSelect sql (" + IntToStr(position) + ")",
                               text.substr(start, byte - start), transaction);
            // A text of 600 characters gives three rows, numbered 1, 256 and 511.
            position += 255;
        }
    } catch (...) {
        // The debug log is a help, not a duty: the analysis has failed already.
    }
}

// The process-wide lexer and parser, made at the first analysis and kept;
// the caller holds the analysis lock.
TSelectParser* PrepareParser(TSelectParserUserData* userData, TStream* input, TStream* output) {
    TSelectAnalysisState& state = TSelectAnalysisState::Instance();
    TSelectLexer* lexer = state.Lexer();
    TSelectParser* parser = state.Parser();
    if (lexer == nullptr || parser == nullptr) {
        auto newLexer = std::make_unique<TSelectLexer>(nullptr);
        auto newParser = std::make_unique<TSelectParser>(userData, SelectKeywordTable, newLexer.get(), input, output);
        // The plain pointer is taken before the move, which leaves newParser empty; from then on
        // the state owns both objects.
        parser = newParser.get();
        state.SetLexerAndParser(std::move(newLexer), std::move(newParser));
        return parser;
    }
    // The user data and both streams are locals of ParseSelect, so a reused parser must be given
    // the current ones before each run.
    parser->Reinit(userData, SelectKeywordTable, lexer, input, output);
    return parser;
}

}  // namespace

bool ParseSelect(TObject* dataset, TOrvelFieldDescList* fields, TOrvelTableDescList* tables,
                 TOrvelFieldDescList* procParams) {
    // This return comes before any clearing, so here the lists that were passed keep their
    // contents; the later false returns leave them empty.
    if (fields == nullptr || tables == nullptr) return false;
    fields->Clear();
    tables->Clear();
    if (procParams != nullptr) procParams->Clear();
    if (dynamic_cast<TIBCustomDataSet*>(dataset) == nullptr && dynamic_cast<TIBSQL*>(dataset) == nullptr) return false;

    // Declared outside the try blocks so that the handler can still log the text and use the
    // transaction.
    std::string text;
    TIBTransaction* transaction = nullptr;
    try {
        // Taken inside the outer try, so a failure to lock also ends as false, and outside the
        // inner one, so the inner handler still runs under the lock.
        std::lock_guard<std::recursive_mutex> lock(TSelectAnalysisState::Instance().Lock());
        try {
            text = GetSelectSQL(dynamic_cast<TComponent*>(dataset));
            // Letter case is ignored, so "Select" passes. Any other opening, such as WITH, returns
            // false quietly, with no error traced or recorded.
            if (UpperCase(Trim(Copy(text, 1, 6))) != "SELECT") return false;
            Trace(tlTrace, "ParseSelect(" + text + ")");

            transaction = GetDatasetTransaction(dataset);
            // The query in the user data works on this transaction, so it must already be active.
            // The exception goes to the handler below, which then skips the debug log for the same
            // reason.
            if (transaction == nullptr || !transaction->InTransaction())
                throw Exception("ParseSelect: La transacción de aIBCustomDataset no está asignada o no está abierta");

            TSelectParserUserData userData;
            userData.Query->SetTransaction(transaction);
            TMemoryStream input(text);
            TMemoryStream output;
            TSelectParser* parser = PrepareParser(&userData, &input, &output);
            parser->Parse();
            TSelectExpr* expr = parser->SelectExpr;
            if (expr == nullptr) throw Exception("ParseSelect: the parser gave no statement");

            for (int i = 0; i < expr->SelectedFieldCount(); ++i) {
                TOrvelFieldDesc* desc = fields->Add();
                desc->Assign(expr->SelectedField(i));
                const std::string base = desc->ColumnAlias.empty() ? desc->ColumnName : desc->ColumnAlias;
                std::string candidate = base;
                int counter = 0;
                // Compares with the earlier entries only; the bound leaves out the one just added.
                // Three columns called ID become ID, ID1 and ID2: the third meets ID and turns
                // into ID1, then meets ID1 and turns into ID2. Columns with neither alias nor name
                // start from an empty base, giving an empty name, then 1, then 2.
                for (int j = 0; j < fields->Count() - 1; ++j) {
                    if ((*fields)[j]->OutputName == candidate) {
                        ++counter;
                        candidate = base + IntToStr(counter);
                    }
                }
                desc->OutputName = candidate;
            }
            for (int i = 0; i < expr->SelectedTableCount(); ++i) tables->Add()->Assign(expr->SelectedTable(i));
            if (procParams != nullptr)
                for (int i = 0; i < expr->ProcParamCount(); ++i) procParams->Add()->Assign(expr->ProcParam(i));

            // Has no say in the result: a field without a description is traced and the analysis
            // still returns true.
            CheckFields(dataset, *fields, text);
            Trace(tlTrace, "SelectParser success: " + text);
            return true;
        } catch (const std::exception& e) {
            const std::string message = ExceptionMessage(e);
            Trace(tlError, message);
            Trace(tlInfo, text);
            TraceAndEmpty(*fields, *tables, procParams);
            if (transaction != nullptr && transaction->InTransaction()) RecordFailure(transaction, message, text);
            return false;
        }
    } catch (...) {
        // Nothing leaves the analysis (not even a failure to lock or to trace).
        fields->Clear();
        // Clears again because the exception may have come out of the inner handler itself, before
        // TraceAndEmpty had finished, or be of a type that handler does not catch.
        tables->Clear();
        if (procParams != nullptr) procParams->Clear();
        return false;
    }
}
