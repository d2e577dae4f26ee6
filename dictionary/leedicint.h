// The dictionary reader: fills the data dictionary of one dataset from the
// dictionary tables (Z_DIC_TABLAS, z_dic_campos, z_campos_protegidos, the form
// layouts, the temporary-table map, the dynamic table's titles), the
// extension procedure z_get_dic_campos_ext, the synchronised-column list of
// Z_SINC_CAMPOS_RO and the catalogue; and returns the primary-key columns of
// the dataset's main table.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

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

// The dictionary reads of one unit of work on one thread, such as a batch
// task: while a scope is open, LeeDicInt gives a dataset that it has read
// before in the scope (the same statement, class, names, fields and
// transaction, on the same attachment) a copy of that dictionary instead of
// reading the dictionary tables again. Nothing outlives the scope, so a
// change of the dictionary tables is seen by the next scope; a dictionary
// marked LeerSiempre is always read. Scopes nest: the innermost one serves.
class TDicReadScope {
public:
    TDicReadScope();
    ~TDicReadScope();
    TDicReadScope(const TDicReadScope&) = delete;
    TDicReadScope& operator=(const TDicReadScope&) = delete;

    // The scope open on this thread, or none.
    static TDicReadScope* Current();
    // Reads answered from the scope.
    size_t Reused() const { return reused_; }

    // Used by LeeDicInt.
    bool Replay(const std::string& key, TDicInterno* dic, TStringList* keyFields);
    void Keep(const std::string& key, const TDicInterno& dic, const TStringList* keyFields);

private:
    struct TEntry {
        TDicInterno Dic;
        bool KeysRead = false;
        TStringList KeyFields;
    };
    TDicReadScope* outer_;
    std::map<std::string, std::unique_ptr<TEntry>> entries_;
    size_t reused_ = 0;
};
