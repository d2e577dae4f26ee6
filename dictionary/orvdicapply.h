// Bringing the data dictionary into a dataset: reading it (LeeDicInterno,
// CargaDicDataSet), the foreign keys of the dataset's table (LeeRelaciones,
// BuscaRelCampo), literal defaults folded into the INSERT statement
// (InsertaValDef), the settings written into the dataset and its fields by
// published-property name (AplicaDiccionario) and the field order by
// dictionary position (OrdenaCamposDic).
#pragma once

#include <string>

#include "dictionary/orvdbdic.h"

class TDataSet;
class TField;

// What the dictionary-aware datasets (query, dataset, table) give the
// dictionary routines besides their published properties.
class TOrvDicDataSetIntf {
public:
    virtual ~TOrvDicDataSetIntf() = default;
    // The foreign-key columns of the dataset's table.
    virtual TRels& Relaciones() = 0;
    // The INSERT statement the literal defaults go into; nil when the class has none.
    virtual TStringList* InsertSQLLines() { return nullptr; }
    // Condition texts with the field each protects; nil when the class keeps none.
    virtual TStringList* CamposProtegidos() { return nullptr; }
    // Switches numbering new records from a generator on (classes that can).
    virtual void SetGeneratedKeys(bool /*on*/) {}
};

// Clears (or creates and hands over) the dataset's dictionary and reads it
// with its primary-key fields. Always 0.
int LeeDicInterno(TObject* dataset, bool fromTable);
// The full load of a dictionary-aware dataset: dictionary, table name when
// empty, literal defaults into the INSERT statement, foreign keys.
void CargaDicDataSet(TObject* dataset);
// Refills the dataset's relations from the catalogue (a read on the
// database's default transaction, started and committed here when inactive).
void LeeRelaciones(TObject* dataset);
// True when the entry's default no longer needs applying at record creation.
bool InsertaValDef(TObject* dataset, const std::string& fieldName, const std::string& defaultText);
// Reads the main table's name and nothing else (the older dictionary is gone).
void LeeValoresDefecto(TObject* dataset);
// The foreign key that a field ends: the referenced table and column, and the
// earlier columns of the key (";"-joined, nearest first) on both sides.
bool BuscaRelCampo(TObject* dataset, const std::string& fieldName, std::string& tablaRel,
                   std::string& camposRelAnteriores, std::string& camposAnteriores, std::string& campoRel);
// Writes the dictionary's settings into the dataset and its fields.
void AplicaDiccionario(TObject* dataset);
// Puts the fields in the order of their entries' positions.
void OrdenaCamposDic(TObject* dataset);
// Ascending Posicion, -1 after every other value.
int CompareCampoPosicion(const TCampo* a, const TCampo* b);
