// The dictionary reader: fills the data dictionary of one dataset from the
// dictionary tables (Z_DIC_TABLAS, z_dic_campos, z_campos_protegidos, the form
// layouts, the temporary-table map, the dynamic table's titles), the
// extension procedure z_get_dic_campos_ext, the synchronised-column list of
// Z_SINC_CAMPOS_RO and the catalogue; and returns the primary-key columns of
// the dataset's main table.
#pragma once

#include "dictionary/orvdbdic.h"

// dataset: a TIBCustomDataSet, a TIBSQL or an in-memory table; dic: the
// (cleared) dictionary to fill; fromTable forces the table mode (every column
// of the main table); keyFields (may be nil) receives the key columns when
// the main table is a table. Always 0. Database errors pass to the caller
// after the clean-up.
int LeeDicInt(TObject* dataset, TDicInterno* dic, bool fromTable, TStringList* keyFields);

// The application code of the connection as the reader keeps it: read once
// per process (on the first transaction that asks), never refreshed.
std::string DicApplicationCode(TIBTransaction* transaction);
