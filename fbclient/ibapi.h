// The Firebird client library, reached through a table of entry points loaded
// at run time (so a machine without the library reports it instead of failing
// to start), and the errors of the client layer: misuse of the components
// (EIBClientError) and errors reported by the server or the library
// (EIBInterBaseError, with the SQL code, the Firebird error code and the
// interpreted message lines).
#pragma once

#include <ibase.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sysutils.h"

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Base of the client layer's errors.
class EIBError : public Exception {
public:
    explicit EIBError(std::string message, int64_t sqlCode = 0) : Exception(std::move(message)), sqlCode_(sqlCode) {}
    const char* ClassName() const noexcept override { return "EIBError"; }
    int64_t SQLCode() const noexcept { return sqlCode_; }

private:
    int64_t sqlCode_;
};

// Misuse of a component (English texts of the component set).
class EIBClientError : public EIBError {
public:
    using EIBError::EIBError;
    const char* ClassName() const noexcept override { return "EIBClientError"; }
};

// An error of the server or the client library, from a status vector.
class EIBInterBaseError : public EIBError {
public:
    EIBInterBaseError(std::string message, int64_t sqlCode, int64_t ibErrorCode, std::string sqlState,
                      std::vector<int64_t> gdsCodes)
        : EIBError(std::move(message), sqlCode),
          ibErrorCode_(ibErrorCode),
          sqlState_(std::move(sqlState)),
          gdsCodes_(std::move(gdsCodes)) {}
    const char* ClassName() const noexcept override { return "EIBInterBaseError"; }
    // The first Firebird error code of the status vector (isc_... constants).
    int64_t IBErrorCode() const noexcept { return ibErrorCode_; }
    // The five-character SQLSTATE of the status vector.
    const std::string& SQLState() const noexcept { return sqlState_; }
    // Every error code the status vector holds, in order.
    const std::vector<int64_t>& GDSCodes() const noexcept { return gdsCodes_; }
    bool HasGDSCode(int64_t code) const noexcept;

private:
    int64_t ibErrorCode_;
    std::string sqlState_;
    std::vector<int64_t> gdsCodes_;
};

// The code page of a connection whose character set is NONE: its texts pass
// unconverted.
constexpr uint16_t IBCodePageNone = 65535;

// Raises EIBClientError with the text.
[[noreturn]] void IBError(const std::string& message);
// Raises the error of a status vector as EIBInterBaseError. The message lines
// come from fb_interpret and are taken as texts of the code page given (the
// connection's), converted to the system code page; IBCodePageNone or 0 leaves
// their bytes as they are.
[[noreturn]] void IBDataBaseError(const ISC_STATUS* status, uint16_t codePage);
// The message lines of a status vector, joined by line breaks (for callers that
// only report).
std::string IBStatusText(const ISC_STATUS* status, uint16_t codePage);
// Whether a status vector holds an error, and whether it holds a given code.
bool IBStatusIsError(const ISC_STATUS* status);
bool IBStatusHasCode(const ISC_STATUS* status, ISC_STATUS code);

// ---------------------------------------------------------------------------
// The client library
// ---------------------------------------------------------------------------

// The entry points the client layer calls, with the signatures of ibase.h.
struct TFbClientApi {
#define ORV_FB_ENTRY(name) decltype(&::name) name = nullptr
    ORV_FB_ENTRY(isc_attach_database);
    ORV_FB_ENTRY(isc_detach_database);
    ORV_FB_ENTRY(isc_database_info);
    ORV_FB_ENTRY(isc_start_multiple);
    ORV_FB_ENTRY(isc_commit_transaction);
    ORV_FB_ENTRY(isc_rollback_transaction);
    ORV_FB_ENTRY(isc_commit_retaining);
    ORV_FB_ENTRY(isc_rollback_retaining);
    ORV_FB_ENTRY(isc_dsql_alloc_statement2);
    ORV_FB_ENTRY(isc_dsql_allocate_statement);
    ORV_FB_ENTRY(isc_dsql_prepare);
    ORV_FB_ENTRY(isc_dsql_describe_bind);
    ORV_FB_ENTRY(isc_dsql_describe);
    ORV_FB_ENTRY(isc_dsql_sql_info);
    ORV_FB_ENTRY(isc_dsql_execute);
    ORV_FB_ENTRY(isc_dsql_execute2);
    ORV_FB_ENTRY(isc_dsql_set_cursor_name);
    ORV_FB_ENTRY(isc_dsql_fetch);
    ORV_FB_ENTRY(isc_dsql_free_statement);
    ORV_FB_ENTRY(isc_create_blob2);
    ORV_FB_ENTRY(isc_open_blob2);
    ORV_FB_ENTRY(isc_get_segment);
    ORV_FB_ENTRY(isc_put_segment);
    ORV_FB_ENTRY(isc_close_blob);
    ORV_FB_ENTRY(isc_cancel_blob);
    ORV_FB_ENTRY(isc_blob_info);
    ORV_FB_ENTRY(isc_vax_integer);
    ORV_FB_ENTRY(isc_portable_integer);
    ORV_FB_ENTRY(isc_decode_sql_date);
    ORV_FB_ENTRY(isc_decode_sql_time);
    ORV_FB_ENTRY(isc_decode_timestamp);
    ORV_FB_ENTRY(isc_encode_sql_date);
    ORV_FB_ENTRY(isc_encode_sql_time);
    ORV_FB_ENTRY(isc_encode_timestamp);
    ORV_FB_ENTRY(isc_sqlcode);
    ORV_FB_ENTRY(fb_interpret);
    ORV_FB_ENTRY(fb_sqlstate);
    ORV_FB_ENTRY(isc_service_attach);
    ORV_FB_ENTRY(isc_service_detach);
    ORV_FB_ENTRY(isc_service_query);
#undef ORV_FB_ENTRY
};

// The text raised when the client library cannot be loaded.
extern const char* const SFirebirdLibraryNotFound;

// The file name the loader opens: the environment variable ORVEL_FBCLIENT_LIB
// when set, otherwise "libfbclient.so.2" (then "libfbclient.so") from the
// library search path.
std::string FbClientLibraryName();
// Loads the library once per process; true when it and every entry point were
// found. Later calls give the first answer.
bool TryLoadFbClient();
// Raises EIBClientError SFirebirdLibraryNotFound unless the library is loaded.
void CheckFbClientLoaded();
// The entry points; raises like CheckFbClientLoaded when the library is missing.
const TFbClientApi& FbApi();

// The calendar date of a Firebird date (days since 1858-11-17) in the
// proleptic Gregorian calendar, as isc_decode_sql_date gives it, computed
// without a library call (the hot path of reading rows as text).
void DecodeIscDate(ISC_DATE date, int& year, int& month, int& day);

// The 32-bit little-endian integer of an info reply (isc_vax_integer), read
// without a library call.
int32_t VaxInteger(const char* p, int length);
