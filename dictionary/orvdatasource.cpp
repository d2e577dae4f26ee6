/*
 * Turns field patterns held in two parallel lists, one keyed by the field name and one by its SQL
 * name, into a single condition text joined with AND. AddFiltro, CopiaFiltros and LimpiaFiltros
 * change the lists, and AplicaFiltros rebuilds the text, hands it to the dataset and refreshes the
 * field defaults. The same index must mean the same filter in both lists, so each change touches
 * both. Between linked sources, the fromLinked flag marks a call that came from the partner: it
 * updates the lists but neither goes back nor touches a dataset. A dataset reaching browse state
 * starts the first installation through DoStateChange.
 */
#include "dictionary/orvdatasource.h"

#include <vector>

#include "dbservices/orvlookup.h"
#include "dictionary/orvdbdic.h"
#include "dictionary/orvibdataset.h"
#include "dictionary/orvibfields.h"
#include "dictionary/orvibquery.h"
#include "dictionary/orvibtable.h"
#include "fbclient/orvsqltoken.h"
#include "foundation/orvutils.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

std::string DBDataSetFilter(const std::string& text) {
    // NOT LIKE has to go first: replacing LIKE earlier would leave "NOT =". For example, "A NOT
    // LIKE 'X%'" becomes "A <> 'X*'". A percent sign that is not next to a quote stays as it is.
    std::string s = StringReplace(text, "NOT LIKE", "<>", rfReplaceAll | rfIgnoreCase);
    s = StringReplace(s, "LIKE", "=", rfReplaceAll | rfIgnoreCase);
    s = StringReplace(s, "%'", "*'", rfReplaceAll);
    return StringReplace(s, "'%", "'*", rfReplaceAll);
}

TOrvDataSource::TOrvDataSource(TComponent* owner) : TDataSource(owner) {}

TOrvDataSource::~TOrvDataSource() {
    try {
        // The partner holds a plain pointer to this object, so the link is cut on both sides
        // before the object goes.
        SetLinkedDataSource(nullptr);
    } catch (...) {
        // Unlinking only clears pointers: nothing of value is lost.
    }
}

void TOrvDataSource::SetLinkedDataSource(TOrvDataSource* source) {
    if (source == linked_) return;
    TOrvDataSource* old = linked_;
    // Set before the calls below, because both sides call each other: the nested call finds its
    // link already in place and the recursion ends. Linking A to B makes A take B's filters; B
    // then sees that A already points to it and copies nothing. A former partner of either side is
    // released the same way.
    linked_ = source;
    if (old != nullptr && old->linked_ == this) old->SetLinkedDataSource(nullptr);
    if (source != nullptr && source->linked_ != this) {
        CopiaFiltros(source);
        source->SetLinkedDataSource(this);
    }
}

std::string TOrvDataSource::GetNombreCampoSQL(const std::string& fieldName) const {
    auto* ds = dynamic_cast<TIBCustomDataSet*>(DataSet());
    auto* dic = ds != nullptr ? dynamic_cast<TDicInterno*>(ds->DicInterno()) : nullptr;
    // With one table or none the bare name is unambiguous. Every later failure to find the column
    // also falls back to the name as given.
    if (dic == nullptr || dic->GetSelectedTableCount() <= 1) return fieldName;
    TField* field = ds->FindField(fieldName);
    if (field == nullptr) return fieldName;
    // FieldNo counts from 1 and the dictionary's selected fields from 0; a field number of 0 gives
    // -1 and is turned away by the range check.
    const int index = field->FieldNo() - 1;
    if (index < 0 || index >= dic->GetSelectedFieldCount()) return fieldName;
    const TOrvelFieldDesc* d = dic->GetSelectedField(index);
    if (d->ColumnName.empty()) return fieldName;
    // The alias takes precedence, since a table that has an alias in a SELECT must be referred to
    // by it. A column NOMBRE under alias C gives "C.NOMBRE".
    if (!d->TableAlias.empty()) return d->TableAlias + "." + d->ColumnName;
    if (!d->TableName.empty()) return d->TableName + "." + d->ColumnName;
    return d->ColumnName;
}

void TOrvDataSource::AddFiltro(const std::string& nombreCampo, const std::string& value, bool sinMayusculas,
                               bool fromLinked, bool apply) {
    if (linked_ != nullptr && !fromLinked) linked_->AddFiltro(nombreCampo, value, sinMayusculas, true, apply);
    const std::string expanded = ExpandVariables(value);
    // The variable expanded to nothing, so the filter would compare with an empty value; any
    // filter already stored for the field stays.
    if (value == "=@EMPRESA" && expanded == "=") return;
    const std::string sqlName = GetNombreCampoSQL(nombreCampo);
    if (UpperCase(sqlName) != UpperCase(nombreCampo))
        Trace(tlInfo,
              "TOrvDataSource.AddFiltro: NombreCampo " + nombreCampo + " se trata internamente como " + sqlName);
    // The position found here serves both lists. The expanded value only decides between removing
    // and storing; what is stored is the unexpanded pattern, so variables are resolved again at
    // each use.
    const int index = filtrosCampo_.IndexOfName(nombreCampo);
    const intptr_t flag = sinMayusculas ? 1 : 0;
    if (index >= 0 && expanded.empty()) {
        filtrosCampo_.Delete(index);
        filtrosSQL_.Delete(index);
    } else if (index >= 0) {
        filtrosCampo_.Put(index, nombreCampo + "=" + value);
        filtrosSQL_.Put(index, sqlName + "=" + value);
        filtrosCampo_.SetData(index, flag);
        filtrosSQL_.SetData(index, flag);
    } else if (!expanded.empty()) {
        filtrosCampo_.AddData(nombreCampo + "=" + value, flag);
        filtrosSQL_.AddData(sqlName + "=" + value, flag);
    }
    if (fromLinked || !apply) return;
    try {
        AplicaFiltros();
    } catch (const std::exception&) {
        try {
            // Clears both linked sources and reapplies the empty filter to this dataset, so the
            // rejected condition does not stay in the lists.
            LimpiaFiltros(false);
        } catch (const std::exception&) {
            // The filter that failed is what the caller hears of.
        }
        throw Exception("Filtro incorrecto.");
    }
}

void TOrvDataSource::CopiaFiltros(TOrvDataSource* source) {
    filtrosCampo_.Clear();
    filtrosSQL_.Clear();
    if (source != nullptr) {
        for (int i = 0; i < source->filtrosCampo_.Count(); ++i)
            filtrosCampo_.AddData(source->filtrosCampo_[i], source->filtrosCampo_.Data(i));
        for (int i = 0; i < source->filtrosSQL_.Count(); ++i)
            filtrosSQL_.AddData(source->filtrosSQL_[i], source->filtrosSQL_.Data(i));
    }
    // When both sources share one dataset, the lists are copied but not applied again to it.
    if (DataSet() == nullptr || (source != nullptr && source->DataSet() == DataSet())) return;
    try {
        AplicaFiltros();
    } catch (const std::exception&) {
        try {
            LimpiaFiltros(false);
        } catch (const std::exception&) {
            // The filter that failed is what the caller hears of.
        }
        throw Exception("Filtro incorrecto.");
    }
}

void TOrvDataSource::LimpiaFiltros(bool fromLinked) {
    // The partner only empties its lists; its own dataset is not refiltered here.
    if (linked_ != nullptr && !fromLinked) linked_->LimpiaFiltros(true);
    filtrosCampo_.Clear();
    filtrosSQL_.Clear();
    if (!fromLinked) AplicaFiltros();
}

void TOrvDataSource::NotifyDataLinks() { DataEvent(deDataSetChange, 0); }

void TOrvDataSource::AplicaFiltros() {
    TDataSet* ds = DataSet();
    // Filters without a dataset are kept for later and not applied.
    if (ds == nullptr) return;
    std::string text;
    for (int i = 0; i < filtrosSQL_.Count(); ++i) {
        // The global function is meant, which the member of the same name would otherwise hide. It
        // receives both the field name and the SQL name of the filter.
        const std::string condition = ::FilterText(ds, filtrosCampo_.Names(i), filtrosSQL_.Names(i),
                                                   filtrosSQL_.ValueFromIndex(i), filtrosSQL_.Data(i) == 1);
        text = AppendItem(text, "(" + condition + ")", " AND ");
    }
    filterText_ = text;
    // Defaults left by earlier filters are wiped first, so a field whose filter was removed does
    // not keep its old value.
    for (int i = 0; i < ds->FieldCount(); ++i)
        if (auto* s = dynamic_cast<TOrvIBStringField*>(ds->Fields()[i])) s->SetValorPorDefecto("");

    if (auto* table = dynamic_cast<TOrvIBTable*>(ds)) {
        const bool wasOpen = table->Active();
        table->Close();
        // Reopens the table if setting the filter throws. It is released before the normal Open,
        // so a failure there reaches the caller without a second attempt.
        TScopeExit reopen([table, wasOpen] {
            if (wasOpen && !table->Active()) table->Open();
        });
        table->SetFiltered(false);
        table->SetFilterText(text);
        if (!text.empty()) table->SetFiltered(true);
        reopen.Release();
        if (wasOpen) table->Open();
    } else if (auto* ib = dynamic_cast<TIBCustomDataSet*>(ds)) {
        bool ok = false;
        ib->DisableControls();
        {
            // Controls are enabled again on every way out of this block, before the dataset is
            // opened and the links are notified.
            TScopeExit enable([ib] { ib->EnableControls(); });
            try {
                ok = ib->SetSQLModifier(0, "USR", text, false);
            } catch (const EOrvParser& e) {
                throw Exception("Error al analizar la instrucción. Por favor, notifique Orvel.\r\n" +
                                ExceptionMessage(e));
            }
        }
        if (!ok) throw Exception("Filtro incorrecto.");
        ib->Open();
        NotifyDataLinks();
    } else {
        const std::string filter = dynamic_cast<TDBDataSetFamily*>(ds) != nullptr ? DBDataSetFilter(text) : text;
        if (!filter.empty()) {
            if (auto* memory = dynamic_cast<TOrvFiltrosIntf*>(ds))
                memory->SetFiltros(filtrosCampo_);
            else
                ds->SetFilterText(filter);
            ds->SetFiltered(true);
        }
    }
    // An empty text is not handed to the other kinds of dataset above, so switching filtering off
    // is what removes their last filter.
    if (text.empty() && ds->Filtered()) ds->SetFiltered(false);

    // The filtered values become the defaults of new records.
    auto* ib = dynamic_cast<TIBCustomDataSet*>(ds);
    for (int i = 0; i < ds->FieldCount(); ++i) {
        auto* field = dynamic_cast<TOrvIBStringField*>(ds->Fields()[i]);
        if (field == nullptr) continue;
        const int item = filtrosCampo_.IndexOfName(field->FieldName());
        if (item < 0) continue;
        // The last primary key column gets no default from its filter.
        if (ib != nullptr && !ib->PrimaryKeyFields.Empty() &&
            ib->PrimaryKeyFields[ib->PrimaryKeyFields.Count() - 1] == field->FieldName())
            continue;
        std::string v = ExpandVariables(filtrosCampo_.ValueFromIndex(item));
        if (field->Codigo) v = UpperCase(v);
        const size_t eq = v.find('=');
        // Only a single plain value can serve as a default: "=A01" gives "A01", while ">5", "A|B"
        // or "A=B" give an empty one.
        if (v.find_first_of(".<>&|") != std::string::npos || (eq != std::string::npos && eq != 0) || v == "''")
            v.clear();
        else if (!v.empty() && v[0] == '=')
            v.erase(0, 1);
        field->SetValorPorDefecto(v);
    }
}

void TOrvDataSource::DoStateChange() {
    TDataSet* ds = DataSet();
    if (ds != nullptr && ds->State() == dsBrowse && ds != defaultsInstalledFor_) {
        // Recorded before any filter is applied, because applying one can reopen the dataset and
        // bring control back here. Later returns to browse state skip the installation until a
        // different dataset is attached.
        defaultsInstalledFor_ = ds;
        if (linked_ != nullptr) {
            // A linked source takes over its partner's current filters instead of the dictionary
            // defaults.
            CopiaFiltros(linked_);
        } else {
            // Each filter reopens the dataset: the names are taken first.
            std::vector<std::string> names;
            for (int i = 0; i < ds->FieldCount(); ++i) names.push_back(ds->Fields()[i]->FieldName());
            for (const std::string& name : names) {
                std::string filter;
                if (auto* q = dynamic_cast<TOrvIBQuery*>(ds))
                    filter = q->GetFiltroPorDefecto(name);
                else if (auto* d = dynamic_cast<TOrvIBDataSet*>(ds))
                    filter = d->GetFiltroPorDefecto(name);
                if (!filter.empty()) AddFiltro(name, filter, false, false, true);
            }
        }
    }
    TDataSource::DoStateChange();
}
