/*
 * Builds a text picture of a dataset for tracing and reopens a dataset while holding its place.
 * The dump walks from the name through the parameters and the SQL to the fields, and leaves out
 * what the dataset cannot give in its present state. The refresh takes its key from the current
 * record before closing, because after that the values are gone, and looks the key up again once
 * the data has been reopened.
 */
#include "dbservices/orvdsutils.h"

#include <vector>

#include "fbclient/db.h"
#include "fbclient/ibcustomdataset.h"
#include "fbclient/ibquery.h"
#include "fbclient/ibsql.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"

namespace {

const char* const CRLF = "\r\n";

void AppendParams(TIBXSQLDA& params, std::string& text) {
    text += "Parameters:";
    text += CRLF;
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        Variant value = p.IsNull() ? Variant::Null() : p.GetAsVariant();
        text += "  " + p.Name() + "=" + VariantToText(value, false) + CRLF;
    }
}

}  // namespace

void DumpDataset(TDataSet* DataSet, std::string& Text) {
    if (DataSet == nullptr) {
        Text = "Dataset not assigned";
        return;
    }
    std::string text = "Dataset " + DataSet->Name() + "..." + CRLF;
    std::string sql;
    // A dataset of neither class leaves sql empty, and its "SQL: " line is still written.
    if (auto* q = dynamic_cast<TIBQuery*>(DataSet)) {
        if (q->Prepared()) AppendParams(q->Params(), text);
        sql = q->SQL().Text();
    } else if (auto* d = dynamic_cast<TIBDataSet*>(DataSet)) {
        if (d->Prepared()) AppendParams(d->Params(), text);
        sql = d->SelectSQL().Text();
    }
    // The statement's own line breaks end its lines; the last one ends the item.
    text += "SQL: " + sql;
    // The size test comes first because size() - 2 would wrap round for a text of fewer than two
    // characters and make compare throw.
    if (sql.size() < 2 || sql.compare(sql.size() - 2, 2, CRLF) != 0) text += CRLF;
    if (DataSet->Active()) {
        text += "Fields:";
        text += CRLF;
        for (int i = 0; i < DataSet->FieldCount(); ++i) {
            TField* f = DataSet->Fields()[i];
            Variant value = f->IsNull() ? Variant::Null() : f->AsVariant();
            text += "  " + f->FieldName() + "=" + VariantToText(value, false) + CRLF;
        }
    } else {
        text += "...no activo.";
    }
    // The caller's text is replaced only here, so an exception raised while reading a value leaves
    // it as it was.
    Text = std::move(text);
}

std::string DumpDataset(TDataSet* DataSet) {
    std::string t;
    DumpDataset(DataSet, t);
    return t;
}

void RefreshKeepPosition(TDataSet* DataSet, bool KeepPosition) {
    if (DataSet == nullptr || !DataSet->Active()) return;
    DataSet->DisableControls();
    // The guard turns the controls back on even when Close, Open or Locate throws, so the calls
    // stay paired.
    TScopeExit enable([DataSet] { DataSet->EnableControls(); });

    std::string keyFields;
    Variant keyValues;
    // Bof and Eof together mean an empty dataset, which has no record to come back to.
    if (KeepPosition && !(DataSet->Bof() && DataSet->Eof())) {
        std::vector<Variant> values;
        auto add = [&](TField* f) {
            if (!keyFields.empty()) keyFields += ";";
            keyFields += f->FieldName();
            values.push_back(f->IsNull() ? Variant::Null() : f->AsVariant());
        };
        if (auto* ib = dynamic_cast<TIBCustomDataSet*>(DataSet)) {
            std::string dbKey = ib->GetDBKeyHex().AsString();
            if (!dbKey.empty()) {
                keyFields = "IBX_INTERNAL_DBKEY";
                keyValues = Variant(dbKey);
            } else {
                for (int i = 0; i < ib->PrimaryKeyFields.Count(); ++i)
                    if (TField* f = ib->FindField(ib->PrimaryKeyFields[i])) add(f);
            }
        }
        // Reached when there was neither a DB key nor a usable primary-key field, and for datasets
        // of other classes.
        if (keyFields.empty())
            for (int i = 0; i < DataSet->FieldCount(); ++i) add(DataSet->Fields()[i]);
        if (keyValues.IsEmpty() && !values.empty()) keyValues = Variant::ArrayOf(values);
    }

    DataSet->Close();
    DataSet->Open();
    // Without a key, the cursor stays where Open left it.
    if (!keyFields.empty() && !DataSet->Locate(keyFields, keyValues, 0)) DataSet->First();
}
