// Lookup settings of dictionary fields, the maps from Firebird column types to
// dataset field types, and the filter texts that turn a search pattern typed
// for one field into a condition (SQL for the Firebird datasets, a filter
// expression for any other dataset). Plain routines without shared state.
#pragma once

#include <cstdint>
#include <string>

#include "fbclient/db.h"

class TIBTransaction;

// ---------------------------------------------------------------------------
// Lookup key of a dictionary field
// ---------------------------------------------------------------------------

// Finds the key field of a field's lookup: from the primary key of OjearTabla
// ("TABLE" or "TABLE:F1;F2", the fields after ":" being supplied by the lookup
// itself) or from the first column of OjearSQL. Never raises: failures are
// traced at tlError and leave the outputs as far as they were set.
void PrimerCampoSel(TIBTransaction* Tr, std::string& OjearTabla, std::string& OjearSQL, std::string& OjearDatos,
                    std::string& OjearExcluir, std::string& OjearCampo);
// The same, answering the key column.
std::string ResolveOjearTabla(TIBTransaction* Tr, std::string& OjearTabla, std::string& OjearSQL,
                              std::string& OjearDatos, std::string& OjearExcluir);

// ---------------------------------------------------------------------------
// Type maps
// ---------------------------------------------------------------------------

// From a statement column's SQL type code (the nullable bit is ignored). The
// fourth argument is not used.
TFieldType SQLTypeToFieldType(int SQLType, int SubType, int Length, int Unused, int Scale, int& Size, int& Precision);
// From the RDB$FIELD_TYPE codes of the system tables (the scale may come with
// either sign). The fourth argument is not used.
TFieldType RDBTypeToFieldType(int FieldType, int SubType, int Length, int Unused, int Scale, int& Size, int& Precision);

// ---------------------------------------------------------------------------
// Filter texts
// ---------------------------------------------------------------------------

// The case- and accent-insensitive form of a field expression for a text or
// memo field of a Firebird dataset; the expression unchanged otherwise.
std::string CaseAccentInsensitiveExpr(const TField* Field, const std::string& Expression);

// Turns the pattern typed for one field into a condition on FieldExpr: "="
// "<>" "<" ">" "<=" ">=", LIKE by default for texts, "?" contains, "¿" does
// not contain, "a..b" ranges, "," or "|" for or, "*" or "&" for and, two
// single quotes for an empty field. Values become SQL literals with their
// quotes doubled. Firebird datasets get SQL (dates as ISO literals), other
// datasets a filter expression with the field in brackets.
void FilterText(TDataSet* DataSet, const std::string& FieldName, const std::string& FieldExpr,
                const std::string& Pattern, bool CaseAccentInsensitive, std::string& Result);
std::string FilterText(TDataSet* DataSet, const std::string& FieldName, const std::string& FieldExpr,
                       const std::string& Pattern, bool CaseAccentInsensitive);
