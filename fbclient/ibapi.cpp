/*
 * Binds the Firebird client's entry points at run time, turns status vectors into exceptions, and
 * decodes info integers and dates locally. Callers reach the library through FbApi, which loads it
 * on first use and afterwards reads one atomic pointer to the filled table. When a call fails, its
 * status vector goes to IBDataBaseError, which gathers the SQL code, SQLSTATE, error codes and
 * message text and throws them as one exception. The status helpers that interpret messages go
 * through FbApi themselves, while the code scans and the two decoders need no library.
 */
#include "fbclient/ibapi.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/codepage.h"

const char* const SFirebirdLibraryNotFound =
    "Firebird library not found in the path. Please install Firebird to use this functionality";

// ---------------------------------------------------------------------------
// Errors

bool EIBInterBaseError::HasGDSCode(int64_t code) const noexcept {
    for (int64_t c : gdsCodes_)
        if (c == code) return true;
    return false;
}

void IBError(const std::string& message) { throw EIBClientError(message); }

// A successful call that only carries warnings also starts with 1 but has 0 in the second slot, so
// both slots are tested.
bool IBStatusIsError(const ISC_STATUS* status) { return status[0] == 1 && status[1] > 0; }

bool IBStatusHasCode(const ISC_STATUS* status, ISC_STATUS code) {
    // Walk the clusters of the vector: argument type, then its value(s).
    const ISC_STATUS* p = status;
    while (*p != isc_arg_end) {
        ISC_STATUS type = *p++;
        if (type == isc_arg_gds) {
            if (*p == code) return true;
            ++p;
        } else if (type == isc_arg_cstring) {
            // A counted string takes two slots after its type, length and pointer, where the other
            // types take one. Skipping just one would read the pointer as the next argument type
            // and put the walk out of step.
            p += 2;
        } else {
            ++p;
        }
    }
    return false;
}

namespace {

std::string ToSys(std::string_view text, uint16_t codePage) {
    if (codePage == 0 || codePage == IBCodePageNone) return std::string(text);
    return CodePageToUtf8(text, codePage);
}

// fb_interpret moves p to the next message on each call and returns 0 when none is left, so the
// caller's own pointer stays at the start of the vector.
std::vector<std::string> InterpretLines(const ISC_STATUS* status) {
    std::vector<std::string> lines;
    const TFbClientApi& api = FbApi();
    const ISC_STATUS* p = status;
    char buf[1024];
    while (api.fb_interpret(buf, sizeof buf, &p) > 0) lines.emplace_back(buf);
    return lines;
}

std::vector<int64_t> GdsCodes(const ISC_STATUS* status) {
    std::vector<int64_t> codes;
    const ISC_STATUS* p = status;
    while (*p != isc_arg_end) {
        ISC_STATUS type = *p++;
        if (type == isc_arg_gds)
            codes.push_back(*p++);
        else if (type == isc_arg_cstring)
            p += 2;
        else
            ++p;
    }
    return codes;
}

}  // namespace

std::string IBStatusText(const ISC_STATUS* status, uint16_t codePage) {
    std::string text;
    for (const std::string& line : InterpretLines(status)) {
        if (!text.empty()) text += LineEnding;
        text += line;
    }
    return ToSys(text, codePage);
}

void IBDataBaseError(const ISC_STATUS* status, uint16_t codePage) {
    const TFbClientApi& api = FbApi();
    int64_t sqlCode = api.isc_sqlcode(status);
    char state[8] = {};
    api.fb_sqlstate(state, status);
    std::vector<int64_t> codes = GdsCodes(status);
    // Taken before codes is moved into the exception below. It is 0 when the vector holds no error
    // code.
    int64_t first = codes.empty() ? 0 : codes.front();
    std::string message = IBStatusText(status, codePage);
    if (message.empty()) message = "Unknown Firebird error " + IntToStr(first);
    throw EIBInterBaseError(std::move(message), sqlCode, first, state, std::move(codes));
}

// ---------------------------------------------------------------------------
// The client library

namespace {

// State of the single load attempt; api may be used only once loaded is true.
struct Loader {
    std::once_flag once;
    bool loaded = false;
    void* handle = nullptr;
    TFbClientApi api;
};

Loader& TheLoader() {
    static Loader loader;
    return loader;
}

// The table once loaded: the hot paths read it without the once-flag.
std::atomic<const TFbClientApi*> loadedApi{nullptr};

// Stores the symbol's address under the type of the slot, or null when the library does not export
// it, and reports which.
template <class F>
bool Bind(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    return slot != nullptr;
}

void Load(Loader& l) {
    std::string name = FbClientLibraryName();
    // The library stays loaded for the life of the process: handles and
    // callbacks of the client may outlive any one component.
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The second name is tried only when the environment variable is absent, so a library chosen
    // there is not silently replaced by another.
    if (!h && std::getenv("ORVEL_FBCLIENT_LIB") == nullptr) h = dlopen("libfbclient.so", RTLD_NOW | RTLD_LOCAL);
    // Returning normally still completes the call_once, so the failure is remembered and the
    // search is not repeated.
    if (!h) return;
    TFbClientApi& a = l.api;
    bool ok = true;
// The entry point's name serves both as the symbol string and as the table member. Bind stands
// before "&& ok" so that it runs even after an earlier symbol was missing.
#define ORV_BIND(fn) ok = Bind(h, #fn, a.fn) && ok
    ORV_BIND(isc_attach_database);
    ORV_BIND(isc_detach_database);
    ORV_BIND(isc_database_info);
    ORV_BIND(isc_start_multiple);
    ORV_BIND(isc_commit_transaction);
    ORV_BIND(isc_rollback_transaction);
    ORV_BIND(isc_commit_retaining);
    ORV_BIND(isc_rollback_retaining);
    ORV_BIND(isc_dsql_alloc_statement2);
    ORV_BIND(isc_dsql_allocate_statement);
    ORV_BIND(isc_dsql_prepare);
    ORV_BIND(isc_dsql_describe_bind);
    ORV_BIND(isc_dsql_describe);
    ORV_BIND(isc_dsql_sql_info);
    ORV_BIND(isc_dsql_execute);
    ORV_BIND(isc_dsql_execute2);
    ORV_BIND(isc_dsql_set_cursor_name);
    ORV_BIND(isc_dsql_fetch);
    ORV_BIND(isc_dsql_free_statement);
    ORV_BIND(isc_create_blob2);
    ORV_BIND(isc_open_blob2);
    ORV_BIND(isc_get_segment);
    ORV_BIND(isc_put_segment);
    ORV_BIND(isc_close_blob);
    ORV_BIND(isc_cancel_blob);
    ORV_BIND(isc_blob_info);
    ORV_BIND(isc_vax_integer);
    ORV_BIND(isc_portable_integer);
    ORV_BIND(isc_decode_sql_date);
    ORV_BIND(isc_decode_sql_time);
    ORV_BIND(isc_decode_timestamp);
    ORV_BIND(isc_encode_sql_date);
    ORV_BIND(isc_encode_sql_time);
    ORV_BIND(isc_encode_timestamp);
    ORV_BIND(isc_sqlcode);
    ORV_BIND(fb_interpret);
    ORV_BIND(fb_sqlstate);
    ORV_BIND(isc_service_attach);
    ORV_BIND(isc_service_detach);
    ORV_BIND(isc_service_query);
#undef ORV_BIND
    // One missing entry point rejects the whole library. The table is reset because its pointers
    // would lead into the library just closed.
    if (!ok) {
        dlclose(h);
        l.api = TFbClientApi{};
        return;
    }
    l.handle = h;
    l.loaded = true;
    // Published last: the release store pairs with the acquire load in FbApi, so a thread that
    // sees the pointer also sees every entry filled.
    loadedApi.store(&l.api, std::memory_order_release);
}

}  // namespace

std::string FbClientLibraryName() {
    const char* env = std::getenv("ORVEL_FBCLIENT_LIB");
    if (env && *env) return env;
    return "libfbclient.so.2";
}

bool TryLoadFbClient() {
    Loader& l = TheLoader();
    std::call_once(l.once, [&l] { Load(l); });
    return l.loaded;
}

void CheckFbClientLoaded() {
    if (!TryLoadFbClient()) IBError(SFirebirdLibraryNotFound);
}

const TFbClientApi& FbApi() {
    // Null until a load has succeeded; the slower path below then loads, waits for a load running
    // in another thread, or raises.
    if (const TFbClientApi* api = loadedApi.load(std::memory_order_acquire)) return *api;
    CheckFbClientLoaded();
    return TheLoader().api;
}

// Builds the value from the highest byte down, so the first byte ends up lowest. Bytes FE FF with
// length 2 give 0xFFFE, which the sign extension turns into 0xFFFFFFFE, or -2. A length of 0 gives
// 0.
int32_t VaxInteger(const char* p, int length) {
    uint32_t v = 0;
    for (int i = length - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    if (length > 0 && length < 4 && (static_cast<unsigned char>(p[length - 1]) & 0x80))
        v |= ~0u << (8 * length);  // sign-extend a shorter value
    return static_cast<int32_t>(v);
}

// Years are counted from March, which puts the leap day at the end of the year. Date 0 gives z
// 678881, era 4, day of era 94493, year of era 258, day of year 261 and month index 8, hence 17
// November 1858.
void DecodeIscDate(ISC_DATE date, int& year, int& month, int& day) {
    // Days since 0000-03-01, counted in 400-year eras of 146097 days.
    int64_t z = static_cast<int64_t>(date) + 678881;  // 1858-11-17 is day 678881 after 0000-03-01
    // Division truncates toward zero, so negative values are shifted first to round down: z = -1
    // gives era -1 and day of era 146096.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;                                       // day of era, 0..146096
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // year of era, 0..399
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // day of the March-based year
    int64_t mp = (5 * doy + 2) / 153;                                     // month from March, 0..11
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}
