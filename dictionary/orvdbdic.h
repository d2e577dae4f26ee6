// The data dictionary model of a dataset: the descriptions that the SELECT
// analysis yields (TOrvelFieldDesc, TOrvelTableDesc), the per-field entries
// (TCampo) and the dictionary itself (TDicInterno), and the foreign-key columns
// (TRel, TRels). No database access here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/classes.h"
#include "foundation/collections.h"
#include "fbclient/orvdicbase.h"
#include "foundation/variant.h"

// An owning list of objects of one class.
template <class T>
class TOwnedObjectList {
public:
    TOwnedObjectList() = default;
    TOwnedObjectList(const TOwnedObjectList&) = delete;
    TOwnedObjectList& operator=(const TOwnedObjectList&) = delete;
    TOwnedObjectList(TOwnedObjectList&&) noexcept = default;
    TOwnedObjectList& operator=(TOwnedObjectList&&) noexcept = default;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    T* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
    T* operator[](int index) const { return Items(index); }
    T* Last() const { return items_.empty() ? nullptr : items_.back().get(); }
    T* Add(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return items_.back().get();
    }
    T* Add() { return Add(std::make_unique<T>()); }
    void Delete(int index) { items_.erase(items_.begin() + index); }
    void Clear() { items_.clear(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::unique_ptr<T>> items_;
};

// One output column of an analysed SELECT, or one input parameter of a
// selectable procedure.
class TOrvelFieldDesc : public TObject {
public:
    TOrvelFieldDesc() = default;
    const char* ClassName() const noexcept override { return "TOrvelFieldDesc"; }
    void Assign(const TOrvelFieldDesc* source);

    std::string OutputName;
    std::string TableName;
    std::string TableAlias;
    std::string ColumnName;
    std::string ColumnAlias;
    bool Expanded = false;
};

// One FROM item of an analysed SELECT. The table name is read through the
// base's accessor, which the database services use too.
class TOrvelTableDesc : public TOrvelTableDescBase {
public:
    TOrvelTableDesc() = default;
    const char* ClassName() const noexcept override { return "TOrvelTableDesc"; }
    void Assign(const TOrvelTableDesc* source);

    std::string TableName() const override { return tableName_; }
    void SetTableName(std::string value) { tableName_ = std::move(value); }

    std::string MappedTableName;
    std::string TableAlias;

private:
    std::string tableName_;
};

using TOrvelFieldDescList = TOwnedObjectList<TOrvelFieldDesc>;
using TOrvelTableDescList = TOwnedObjectList<TOrvelTableDesc>;

// ---------------------------------------------------------------------------
// Dictionary entries
// ---------------------------------------------------------------------------

class TDicInterno;

// The kinds of the published properties of the dictionary classes.
enum class TDicPropKind { Text, Int32, Int16, Boolean, Variant };

// The dictionary entry of one dataset field. Its published properties are
// read and written by name (PublishedProperties, GetProp, SetProp) as well as
// through the members.
class TCampo : public TCollectionItem {
public:
    // Joins the collection, then Clear.
    explicit TCampo(TCollection* collection);
    // Leaves the name index, then the collection.
    ~TCampo() override;
    const char* ClassName() const noexcept override { return "TCampo"; }

    // Every property to its initial value; Campo through its setter, Posicion
    // directly (-1).
    void Clear();
    // nil traces "TCampo.Assign(nil)"; a TCampo copies all 56 properties; any
    // other class is ignored.
    void Assign(const TCollectionItem* source) override;

    const std::string& Campo() const noexcept { return campo_; }
    // Keeps the dictionary's name index in step.
    virtual void SetCampo(const std::string& value);
    int32_t Posicion() const noexcept { return posicion_; }
    // Clamped to 0 .. 999999.
    virtual void SetPosicion(int32_t value);

    // The dictionary the entry belongs to (nil when none).
    TDicInterno* Dictionary() const;

    std::string NombreTabla;
    std::string NombreCampo;
    std::string Etiqueta;
    std::string Descripcion;
    int32_t Anchura = 0;
    int32_t AnchuraPx = 0;
    bool SoloLectura = false;
    bool SoloLecturaSinc = false;
    bool Visible = true;
    int32_t Salto = 0;
    std::string Ayuda;
    std::string OjearTabla;
    std::string OjearDescCampo;
    int32_t OjearDescAnchura = 0;
    std::string OjearSQL;
    std::string OjearDatos;
    std::string OjearExcluir;
    std::string OjearCampo;
    std::string OjearMultiSelDelim;
    bool Codigo = false;
    bool CorregirCIF = false;
    bool EsCif = false;
    bool Sino = false;
    std::string ValDefecto;
    bool Numerador = false;
    bool Generador = false;
    bool Refrescar = false;
    bool TabGranTabla = false;
    std::string TabTitulo;
    bool TabProtegerNoNulo = false;
    bool UsLectura = false;
    bool UsEscritura = false;
    std::string FiltroPorDefecto;
    std::string FiltroDelSistema;
    int32_t MinScale = 0;
    std::string CampoEtiqueta;
    std::string AgrupConsolidacion;
    int16_t RDBFieldLength = 0;
    int16_t RDBFieldPrecision = 0;
    int16_t RDBFieldScale = 0;
    int16_t RDBFieldType = 0;
    int16_t RDBFieldSubType = 0;
    std::string NombreGrupo;
    int32_t PosX = -1;
    int32_t PosY = -1;
    bool ProtegerLectura = false;
    bool ProtegerEscritura = false;
    std::string CondProteger;
    bool EsContrasena = false;
    std::string Advertencia;
    bool Resaltado = false;
    bool WildCard = false;
    int16_t OrderByPos = 0;
    Variant ValorDefecto;

    struct TProp {
        const char* Name;
        TDicPropKind Kind;
        Variant (*Get)(const TCampo& campo);
        void (*Set)(TCampo& campo, const Variant& value);
    };
    // The 56 published properties in declaration order.
    static const std::vector<TProp>& PublishedProperties();
    static const TProp* FindProperty(std::string_view name);  // case-insensitive
    // False when the entry has no property of that name.
    bool GetProp(std::string_view name, Variant& value) const;
    bool SetProp(std::string_view name, const Variant& value);

private:
    std::string campo_;
    int32_t posicion_ = -1;
};

// The dictionary of one dataset: its entries (TCampo), the results of the
// SELECT analysis and the table-level settings.
class TDicInterno : public TCollection, public TDicInternoBase {
public:
    TDicInterno();
    ~TDicInterno() override;
    const char* ClassName() const noexcept override { return "TDicInterno"; }

    // Entries, lists and settings back to their initial values.
    void Clear();
    // nil traces "TDicInterno.Assign(nil)"; otherwise copies the entries and,
    // from another dictionary, the settings and the three lists.
    void Assign(const TCollection* source) override;

    TCampo* Add() { return static_cast<TCampo*>(TCollection::Add()); }
    // Raises "TDicInterno.GetCampo index out of bounds (i)".
    TCampo* GetCampo(int index) const;
    // By Campo, through the name index (not case-sensitive); nil when none.
    TCampo* BuscaCampo(std::string_view name) const;

    TOrvelFieldDesc* GetSelectedField(int index) const;
    TOrvelTableDesc* GetSelectedTable(int32_t index) const override;
    TOrvelFieldDesc* GetProcParam(int index) const;
    int32_t GetSelectedFieldCount() const { return SelectedFields_.Count(); }
    int32_t GetSelectedTableCount() const override { return SelectedTables_.Count(); }
    int32_t GetProcParamCount() const { return ProcParams_.Count(); }

    TOrvelFieldDescList& SelectedFields() { return SelectedFields_; }
    TOrvelTableDescList& SelectedTables() { return SelectedTables_; }
    TOrvelFieldDescList& ProcParams() { return ProcParams_; }
    const TOrvelFieldDescList& SelectedFields() const { return SelectedFields_; }
    const TOrvelTableDescList& SelectedTables() const { return SelectedTables_; }
    const TOrvelFieldDescList& ProcParams() const { return ProcParams_; }

    // nil until first needed.
    TStringList* MenusAdicionales() const { return menusAdicionales_.get(); }
    TStringList& NeedMenusAdicionales();

    // Recomputes ConAdvertencia.
    void UpdateAdvertencia();
    bool ConAdvertencia = false;

    // Sorted Campo names (duplicates ignored), each with its entry.
    const TStringList& IndiceCampos() const { return indiceCampos_; }

    std::string Titulo;
    bool GranTabla = false;
    bool ProtegerNoNulo = false;
    std::string TreeView;
    std::string CampoFiltrar;
    std::string SepararProc;
    std::string NombreGrupo;
    std::string Posicion;
    bool ExisteDicPersonal = false;
    bool LeerSiempre = false;
    bool SincDest = false;
    std::string SelectSQL;
    std::string FiltroDelSistema;

    struct TProp {
        const char* Name;
        TDicPropKind Kind;
        Variant (*Get)(const TDicInterno& dic);
        void (*Set)(TDicInterno& dic, const Variant& value);
    };
    // The published settings (the lists are read-only and not among them).
    static const std::vector<TProp>& PublishedProperties();
    bool GetProp(std::string_view name, Variant& value) const;
    bool SetProp(std::string_view name, const Variant& value);

private:
    friend class TCampo;
    TOrvelFieldDescList SelectedFields_;
    TOrvelTableDescList SelectedTables_;
    TOrvelFieldDescList ProcParams_;
    TStringList indiceCampos_;
    std::unique_ptr<TStringList> menusAdicionales_;
};

// One column of a foreign key of the dataset's table.
class TRel : public TCollectionItem {
public:
    explicit TRel(TCollection* collection) : TCollectionItem(collection) {}
    const char* ClassName() const noexcept override { return "TRel"; }
    // nil traces "TRel.Assign(nil)"; a TRel copies the six properties.
    void Assign(const TCollectionItem* source) override;

    std::string NomIndex;
    std::string Campo;
    int32_t Posicion = 0;
    std::string TablaRel;
    std::string CampoRel;
    bool Muestra = false;
};

class TRels : public TCollection {
public:
    TRels();
    const char* ClassName() const noexcept override { return "TRels"; }
    // nil traces "TRels.Assign(nil)"; otherwise the collection copy.
    void Assign(const TCollection* source) override;
    TRel* Add() { return static_cast<TRel*>(TCollection::Add()); }
    virtual TRel* GetRel(int index) const;
    virtual void SetRel(int index, const TRel* value);
};

// A dataset that keeps a dictionary of its own outside TIBCustomDataSet (the
// in-memory table).
class TDicInternoOwner {
public:
    virtual ~TDicInternoOwner() = default;
    virtual TDicInterno* GetDicInterno() const = 0;
};

// The entry of a field in the dictionary of a dataset (a TIBCustomDataSet or a
// TDicInternoOwner); nil for another class, without dictionary or without
// that name.
TCampo* GetCampoDic(TObject* dataset, std::string_view fieldName);

// The classes that can be created by name ("TDicInterno", "TRels"); nil for
// any other name.
std::unique_ptr<TObject> CreateDictionaryObjectByName(std::string_view className);
