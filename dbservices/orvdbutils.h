// The shared database routines: database names, query and stored-procedure
// helpers, the event and debug logs, query preparation with date macros and
// positional parameters; through the headers included at the end, the SQL
// script reader, server information, connection set-up and the client of the
// companion service that runs beside every database server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "foundation/variant.h"

class TIBDatabase;
class TIBTransaction;
class TIBSQL;
class TIBQuery;

// ---------------------------------------------------------------------------
// Database names
// ---------------------------------------------------------------------------

// Cuts a Firebird database name into its parts; true when the name has no
// server part (Server is then "localhost"). A first ":" at position 1 or 2 (a
// drive letter) belongs to a local path.
bool SplitDBName(const std::string& name, std::string& Server, std::string& Service, std::string& Folder,
                 std::string& FileName, std::string& Path);
// The full name of another database on the server of the given one.
void DBNameOnSameServer(const std::string& name, const std::string& other, std::string& result);
std::string DBNameOnSameServer(const std::string& name, const std::string& other);

// ---------------------------------------------------------------------------
// Query helpers and database logging
// ---------------------------------------------------------------------------

std::string QuoteIdent(const std::string& Ident, bool CaseSensitive);
std::string UnquoteIdent(const std::string& Ident);
void RegistraDepuracion(const std::string& Objeto, const std::string& Texto, TIBTransaction* Tr);
void LogEvento(TTraceLevel Level, const std::string& ObjType, const std::string& Key, const std::string& Name,
               const std::string& Extra, const std::string& Msg, const std::string& Detail, TIBTransaction* Tr,
               bool Flag);
TDateTime GetServerDate(TIBTransaction* Tr);
TDateTime GetServerNow(TIBTransaction* Tr);
// Raises EIBError for a status vector that holds an error; nothing otherwise.
void RaiseStatusError(const std::string& Msg, const intptr_t* StatusVector);
int64_t GetGeneratorValue(TIBTransaction* Tr, const std::string& GeneratorName);
// Runs a stored procedure with its inputs bound by position; Outputs receives
// a variant array of the output columns (empty when there are none).
void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining,
              Variant& Outputs);
void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining = false);
// The Spanish event level name as Z_LOG_MSG receives it (trimmed, upper case).
std::string EventLevelName(TTraceLevel Level);
// What a text column counts of a text sent over the connection: its
// characters, or, over a connection without character set (whose bytes the
// server stores as they come), its bytes.
size_t ColumnLength(const std::string& text, uint16_t connectionCodePage);
// The text as a column of that length holds it, in whole characters.
std::string CutToColumn(const std::string& text, size_t length, uint16_t connectionCodePage);
// Forgets the cached input-parameter lists of ExecProc (all databases).
void ClearProcParamCache();

// ---------------------------------------------------------------------------
// Query preparation with date macros and positional parameters
// ---------------------------------------------------------------------------

void PrepareQuery(TIBQuery* Query, const std::string& SQL, const std::vector<Variant>& Values,
                  const TStringList* NamedParams, bool SkipCheck, TDateTime RefDate);

// The script reader, server information, connection set-up, companion-service
// client, catalogue, condition, lookup and dataset routines of this unit are
// kept in headers of their own; callers of the unit reach them through this one.
#include "dbservices/orvcatalog.h"
#include "dbservices/orvcompanion.h"
#include "dbservices/orvcondition.h"
#include "dbservices/orvconnection.h"
#include "dbservices/orvdsutils.h"
#include "dbservices/orvlookup.h"
#include "dbservices/orvscriptreader.h"
#include "dbservices/orvserverinfo.h"
