/*
 * Fills a new record in two passes over the same dataset. The creation pass applies literal and
 * "A:" defaults and a ready-made number; the key pass, at posting, evaluates the "P:" defaults of
 * primary key fields that are still null and then asks the database for a line number. The order
 * matters in the key pass, because the line number is looked up within the values of the preceding
 * key fields. Settings travel as published properties of the dataset and its fields.
 */
#include "dictionary/inicregistro.h"

#include <memory>
#include <string>

#include "dbservices/ibfbtable.h"
#include "dbservices/orvcatalog.h"
#include "dbservices/orvdbutils.h"
#include "dictionary/orvpublished.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibsql.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// Doubling the quotes keeps the literal whole: O'Neil becomes 'O''Neil'.
std::string Quoted(const std::string& s) { return "'" + StringReplace(s, "'", "''", rfReplaceAll) + "'"; }

// True for an "A:" or "P:" default (with or without a value resulting).
bool EvaluaValorDefectoProc(TDataSet* dataset, const std::string& table, TField* field, const std::string& text) {
    // False tells the caller that the text is a literal to be assigned as it stands.
    if (!StartsStr("P:", text) && !StartsStr("A:", text)) return false;
    auto* ib = dynamic_cast<TIBCustomDataSet*>(dataset);
    std::string statement;
    // Only the first "=" separates the name from the statement, so the statement may contain more
    // of them.
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        statement = text.substr(eq + 1);
    } else {
        // Generated once and kept in the field's default for later records.
        if (ib == nullptr || ib->Database() == nullptr) return true;
        // For "P:MI_PROC" the name is MI_PROC. The default is then rewritten as "P:MI_PROC=" plus
        // the statement, so the next record finds the "=" and skips this step.
        TIBFBTable procedure(ib->Database(), text.substr(2));
        statement = procedure.GetExecuteSQL();
        SetPublishedProp(field, "ValorPorDefecto", Variant(text + "=" + statement));
    }
    if (statement.empty() || ib == nullptr) return true;
    TIBSQL q;
    q.SetDatabase(ib->Database());
    q.SetTransaction(ib->Transaction());
    q.SetSQLText(statement);
    q.Prepare();
    // Parameters are filled by name: P_COD_PAIS loses its prefix and takes the record's field
    // COD_PAIS, the three table names take the dataset's table, and a name that matches no field
    // becomes null. The fields it reads must therefore have their values already.
    for (int i = 0; i < q.Params().Count(); ++i) {
        TIBXSQLVAR& p = q.Params()[i];
        std::string name = p.Name();
        if (StartsText("P_", name)) name = name.substr(2);
        if (SameText(name, "TABLA") || SameText(name, "NOMBRE_TABLA") || SameText(name, "NOM_TABLA")) {
            p.SetAsString(table);
        } else if (TField* f = dataset->FindField(name)) {
            p.SetAsVariant(f->AsVariant());
        } else {
            p.Clear();
        }
    }
    q.ExecQuery();
    // Only the first column of the first row counts; without a row the field keeps its value.
    if (!q.Eof() && q.FieldCount() > 0) {
        Trace(tlTrace, "  " + statement + ": " + q.Fields(0).GetAsString());
        field->SetAsVariant(q.Fields(0).GetAsVariant());
    }
    q.Close();
    return true;
}

}  // namespace

void InicRegistro(TDataSet* dataset, bool keyPass) {
    if (dataset == nullptr) return;
    const std::string table = GetDatasetTableName(dataset);
    const bool postSoloAlCambiar = GetPublishedBool(dataset, "PostSoloAlCambiar");

    if (!keyPass) {
        for (int i = 0; i < dataset->FieldCount(); ++i) {
            TField* field = dataset->Fields()[i];
            Variant def;
            // "P:" defaults are left out here; the key pass evaluates them, for primary key fields
            // only.
            if (GetPublishedProp(field, "ValorPorDefecto", def) && !def.AsString().empty() &&
                !StartsStr("P:", def.AsString())) {
                const std::string text = def.AsString();
                // Defaults are the system's own values: a read-only field (the
                // fixed value of an excluded field) takes its default too.
                const bool wasReadOnly = field->ReadOnly();
                field->SetReadOnly(false);
                // Restores the flag when the block is left, also when the assignment throws.
                TScopeExit restore([field, wasReadOnly] { field->SetReadOnly(wasReadOnly); });
                try {
                    Trace(tlTrace, "InicRegistro " + table + "." + field->FieldName() + " con " + text);
                    if (!EvaluaValorDefectoProc(dataset, table, field, text)) field->SetAsVariant(Variant(text));
                } catch (const std::exception&) {
                    // A default that does not fit leaves the field as it was.
                }
            }
            if (dynamic_cast<TFloatField*>(field) != nullptr && postSoloAlCambiar) field->SetAsFloat(0);
        }
    } else if (auto* ib = dynamic_cast<TIBCustomDataSet*>(dataset)) {
        for (int k = 0; k < ib->PrimaryKeyFields.Count(); ++k) {
            TField* field = dataset->FindField(ib->PrimaryKeyFields[k]);
            Variant def;
            // A key that already has a value is kept; only a null one is computed. There is no
            // catch around the evaluation below, so a failing procedure stops the posting.
            if (field == nullptr || !field->IsNull() || !GetPublishedProp(field, "ValorPorDefecto", def) ||
                !StartsStr("P:", def.AsString()))
                continue;
            Trace(tlTrace, "InicRegistro pk " + table + "." + field->FieldName() + " con " + def.AsString());
            EvaluaValorDefectoProc(dataset, table, field, def.AsString());
        }
    }

    Variant campoIncV;
    if (!GetPublishedProp(dataset, "CampoInc", campoIncV)) return;
    const std::string campoInc = campoIncV.AsString();
    if (campoInc.empty()) return;
    std::string value = GetPublishedText(dataset, "CampoIncValor");
    // A plain value such as "10" is the number itself and is set at creation. "lastVal:10" carries
    // the last number used (the prefix is 8 characters) and waits for the key pass.
    const bool lastValue = StartsStr("lastVal:", value);
    if (lastValue) value = value.substr(8);
    TField* numbered = dataset->FindField(campoInc);

    if (!keyPass && !lastValue) {
        if (numbered == nullptr) return;
        Trace(tlTrace, "InicRegistro poner campo incr. " + table + "." + campoInc + " con " + value);
        numbered->SetAsLargeInt(StrToInt64(value));
    } else if (keyPass && lastValue && numbered != nullptr && numbered->IsNull()) {
        try {
            auto* ib = dynamic_cast<TIBCustomDataSet*>(dataset);
            std::string condition;
            if (ib != nullptr) {
                // The last key field is left out of the condition: with keys A, B and C it covers
                // A and B, and with a single key it stays empty.
                for (int k = 0; k + 1 < ib->PrimaryKeyFields.Count(); ++k) {
                    TField* key = dataset->FindField(ib->PrimaryKeyFields[k]);
                    if (key == nullptr) continue;
                    // A null key would leave the search without its scope, so the posting fails
                    // instead of numbering across other groups.
                    if (key->IsNull())
                        throw Exception("No se puede averiguar ningún valor para " + campoInc +
                                        ": No se ha inicializado la clave " + key->FieldName());
                    std::string item;
                    if (dynamic_cast<TNumericField*>(key) != nullptr) {
                        std::string t = key->AsString();
                        // The text may carry a decimal comma, which SQL would read as a separator:
                        // 12,5 becomes 12.5.
                        if (size_t comma = t.find(','); comma != std::string::npos) t[comma] = '.';
                        item = key->FieldName() + "=" + t;
                    } else if (dynamic_cast<TDateTimeField*>(key) != nullptr) {
                        item = key->FieldName() + "='" + DateTimeToISO(key->AsDateTime()) + "'";
                    } else {
                        item = key->FieldName() + "=" + Quoted(key->AsString());
                    }
                    condition = condition.empty() ? item : condition + " and " + item;
                }
            }
            Variant manualV;
            const bool manual = GetPublishedProp(dataset, "InsercionManual", manualV) && manualV.AsBoolean();
            const std::string sn = manual ? "S" : "N";
            // The mark holds for one insertion. It is read first and cleared before the call, so
            // it does not survive a failing procedure.
            SetPublishedProp(dataset, "InsercionManual", false);
            Trace(tlTrace, "InicRegistro poner campo incr. " + table + "." + campoInc + " usando UT_GEN_NRO_LINEA");
            const int64_t last = StrToInt64(value);
            Variant outputs;
            ExecProc(ib != nullptr ? ib->Transaction() : nullptr, "UT_GEN_NRO_LINEA",
                     VarArrayOf({Variant(table), Variant(campoInc), Variant(last), Variant(condition), Variant(sn)}),
                     false, outputs);
            // The result may come as an array or as a single value; the first output is the
            // number.
            const int64_t number = outputs.IsArray() ? outputs[outputs.LowBound()].AsInt64() : outputs.AsInt64();
            numbered->SetAsLargeInt(number);
            Trace(tlTrace, "UT_GEN_NRO_LINEA(" + table + ", " + campoInc + ", " + value + ", " + condition + ", " + sn +
                               "): " + IntToStr(number));
        } catch (const std::exception& e) {
            throw Exception("No se puede averiguar ningún valor para " + campoInc + ": " + ExceptionMessage(e));
        }
    }
}
