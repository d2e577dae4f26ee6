// Names read from the Firebird catalogue (triggers, tables and views,
// procedures, indices, key and check constraints, domains) into string lists,
// each name written as an SQL identifier; and what a dataset says from outside:
// the text of its SELECT, its transaction and the name of its main table.
#pragma once

#include <string>

#include "foundation/classes.h"

class TIBDatabase;
class TIBTransaction;

// Every reader empties the list and fills it, on the database's default
// transaction (started when inactive and then rolled back at the end; an
// active one stays active). A missing database or list raises
// "WRONG_PARAMETER" before anything is read. Server errors pass to the caller.

// Triggers of the user (not CHECK_, RDB$ or IBE$ ones); with TriggerTables
// also "trigger=table" entries in a sorted list.
void ReadTriggerList(TIBDatabase* Database, TStringList* List, TStringList* TriggerTables = nullptr);
// Tables, or views, of the system or of the user, by name.
void ReadTableList(TIBDatabase* Database, TStringList* List, bool System, bool Views);
void ReadProcedureList(TIBDatabase* Database, TStringList* List);
// Indices that back no constraint.
void ReadIndexList(TIBDatabase* Database, TStringList* List);
// Primary and foreign keys as "table:constraint".
void ReadConstraintList(TIBDatabase* Database, TStringList* List);
// Check constraints as "table:constraint".
void ReadCheckConstraintList(TIBDatabase* Database, TStringList* List);
// Domains of the user (not the server's RDB$ ones).
void ReadDomainList(TIBDatabase* Database, TStringList* List);

// The statement text of a dataset (its published SQL or SelectSQL); empty,
// with a warning in the trace, for a dataset without either.
std::string GetSelectSQL(TComponent* DataSet);
void GetSelectSQL(TComponent* DataSet, std::string& Text);
// The dataset's published Transaction (or IBTransaction); none without one.
TIBTransaction* GetDatasetTransaction(TObject* Object);
// The table after the main FROM of a SELECT (or WITH) text, upper-cased,
// quotes kept; empty for other statements.
std::string GetTableNameFromSQL(const std::string& SQL);
// The main table of a dataset, statement or memory table: its published
// TableName, else the first table its dictionary found in the SELECT, else
// the table named in its SELECT text. Empty for other objects.
std::string GetDatasetTableName(TObject* Object);
void GetDatasetTableName(TObject* Object, std::string& Name);
