// The filtering data source: keeps per-field filter patterns for its dataset,
// turns them into one filter text and applies it the way the dataset's kind
// takes it (the named WHERE condition "USR" of a Firebird dataset's SELECT,
// the filter of a Firebird table, the filter list of an in-memory table, the
// plain filter of any other dataset); installs the dictionary's default
// filters when its dataset first browses; copies filter values into the
// defaults of the string fields; can be linked to a second source.
#pragma once

#include <string>

#include "fbclient/db.h"

// What an in-memory table takes from a data source: the filters by field.
class TOrvFiltrosIntf {
public:
    virtual ~TOrvFiltrosIntf() = default;
    virtual void SetFiltros(const TStringList& filtros) = 0;
};

// The marker of the platform's SQL dataset family, whose filter syntax knows
// no LIKE.
class TDBDataSetFamily {
public:
    virtual ~TDBDataSetFamily() = default;
};

// A filter text in the syntax of that family: NOT LIKE becomes "<>", LIKE "=",
// "%'" "*'" and "'%" "'*".
std::string DBDataSetFilter(const std::string& text);

class TOrvDataSource : public TDataSource {
public:
    explicit TOrvDataSource(TComponent* owner = nullptr);
    ~TOrvDataSource() override;
    const char* ClassName() const noexcept override { return "TOrvDataSource"; }

    // name=pattern per filtered field (the object slot's data: 1 compares
    // without case and accents), and the same with the column in SQL form.
    const TStringList& FiltrosCampo() const { return filtrosCampo_; }
    const TStringList& FiltrosSQL() const { return filtrosSQL_; }
    bool AutoPost = false;

    TOrvDataSource* LinkedDataSource() const { return linked_; }
    virtual void SetLinkedDataSource(TOrvDataSource* source);
    // Adds, replaces or (with an empty value) removes one field's filter; with
    // apply, applies them all ("Filtro incorrecto." and no filters left when
    // they cannot be applied).
    void AddFiltro(const std::string& nombreCampo, const std::string& value, bool sinMayusculas, bool fromLinked,
                   bool apply);
    void CopiaFiltros(TOrvDataSource* source);
    void LimpiaFiltros(bool fromLinked);
    // Builds the filter text and applies it; nothing without a dataset.
    void AplicaFiltros();
    // The text AplicaFiltros built last.
    const std::string& FilterText() const { return filterText_; }
    std::string GetNombreCampoSQL(const std::string& fieldName) const;
    virtual void NotifyDataLinks();

protected:
    void DoStateChange() override;

private:
    TStringList filtrosCampo_;
    TStringList filtrosSQL_;
    TOrvDataSource* linked_ = nullptr;
    TDataSet* defaultsInstalledFor_ = nullptr;
    std::string filterText_;
};
