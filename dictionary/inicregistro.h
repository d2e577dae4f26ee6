// New-record initialisation of the dictionary-aware datasets: the fields'
// default values (literals, or "A:" / "P:" defaults computed by a stored
// procedure) and the line number of the dataset's numbered field, given by
// the dataset or by the procedure UT_GEN_NRO_LINEA.
#pragma once

class TDataSet;
class TField;

// keyPass false: a record is being created; true: it is being posted as an
// insert (the key fields still empty get their "P:" defaults). Errors of the
// creation pass's defaults are swallowed; every other error raises.
void InicRegistro(TDataSet* dataset, bool keyPass);
