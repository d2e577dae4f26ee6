// Two routines that work on a dataset from outside: a text of its state for
// the trace (name, parameters, SQL, current field values), and a refresh that
// comes back to the record that was current.
#pragma once

#include <string>

class TDataSet;

// "Dataset NAME...", the parameters of a prepared query or dataset, "SQL: "
// and its text, and "Fields:" with the current values (or "...no activo.");
// lines end with CR LF. "Dataset not assigned" for none. Raises nothing of
// its own.
void DumpDataset(TDataSet* DataSet, std::string& Text);
std::string DumpDataset(TDataSet* DataSet);

// Reopens an active dataset; with KeepPosition it comes back to the same
// record by its DB key, else by its primary-key fields, else by all its
// fields (a record that is gone leaves the first one current). Controls are
// disabled meanwhile. Errors of closing, opening and locating pass on.
void RefreshKeepPosition(TDataSet* DataSet, bool KeepPosition);
