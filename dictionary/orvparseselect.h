// The SELECT analysis of a dataset: which output columns its statement yields
// and from which table and column each comes, which tables, views, procedures
// and derived tables its FROM list names, and which procedure input parameters
// it binds to which variables.
#pragma once

#include "dictionary/orvdbdic.h"

// Analyses the statement of a TIBCustomDataSet or a TIBSQL into the three
// lists (emptied first; procParams may be nil). True only after a successful
// analysis; never raises: every failure is traced, recorded through
// Z_REGISTRA_DEPURACION in the dataset's transaction and leaves the lists empty.
// Runs under the process-wide SELECT-analysis lock.
bool ParseSelect(TObject* dataset, TOrvelFieldDescList* fields, TOrvelTableDescList* tables,
                 TOrvelFieldDescList* procParams);
