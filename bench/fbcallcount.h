// Counts the client library calls of a benchmark: the entry points of the
// loaded table are swapped for counting forwarders, so the calls per item of
// a run can be printed beside its rate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "fbclient/ibapi.h"

namespace fbcount {

enum Entry {
    kExecute,
    kExecute2,
    kFetch,
    kFree,
    kPrepare,
    kInfo,
    kCreateBlob,
    kOpenBlob,
    kPutSegment,
    kGetSegment,
    kCloseBlob,
    kBlobInfo,
    kCommitRetaining,
    kCommit,
    kCount
};

inline const char* const kNames[kCount] = {
    "execute",   "execute2",    "fetch",       "free_statement", "prepare",   "sql_info",         "create_blob",
    "open_blob", "put_segment", "get_segment", "close_blob",     "blob_info", "commit_retaining", "commit"};

inline std::array<std::atomic<uint64_t>, kCount>& Counters() {
    static std::array<std::atomic<uint64_t>, kCount> c{};
    return c;
}

template <int Id, class F>
F& Real() {
    static F f = nullptr;
    return f;
}

template <int Id, class R, class... A>
R Forward(A... a) {
    Counters()[Id].fetch_add(1, std::memory_order_relaxed);
    return Real<Id, R (*)(A...)>()(a...);
}

template <int Id, class R, class... A>
void Swap(R (*&slot)(A...)) {
    Real<Id, R (*)(A...)>() = slot;
    slot = &Forward<Id, R, A...>;
}

// Once, before the benchmark's first database call.
inline void Install() {
    // The table is the loader's own (non-const) object.
    auto& api = const_cast<TFbClientApi&>(FbApi());
    Swap<kExecute>(api.isc_dsql_execute);
    Swap<kExecute2>(api.isc_dsql_execute2);
    Swap<kFetch>(api.isc_dsql_fetch);
    Swap<kFree>(api.isc_dsql_free_statement);
    Swap<kPrepare>(api.isc_dsql_prepare);
    Swap<kInfo>(api.isc_dsql_sql_info);
    Swap<kCreateBlob>(api.isc_create_blob2);
    Swap<kOpenBlob>(api.isc_open_blob2);
    Swap<kPutSegment>(api.isc_put_segment);
    Swap<kGetSegment>(api.isc_get_segment);
    Swap<kCloseBlob>(api.isc_close_blob);
    Swap<kBlobInfo>(api.isc_blob_info);
    Swap<kCommitRetaining>(api.isc_commit_retaining);
    Swap<kCommit>(api.isc_commit_transaction);
}

struct Snapshot {
    std::array<uint64_t, kCount> v{};
};

inline Snapshot Take() {
    Snapshot s;
    for (int i = 0; i < kCount; ++i) s.v[static_cast<size_t>(i)] = Counters()[static_cast<size_t>(i)].load();
    return s;
}

// The calls between two snapshots per item, the ones that occurred.
inline std::string PerItem(const Snapshot& a, const Snapshot& b, int items) {
    std::string r;
    char buf[64];
    for (int i = 0; i < kCount; ++i) {
        uint64_t d = b.v[static_cast<size_t>(i)] - a.v[static_cast<size_t>(i)];
        if (d == 0) continue;
        std::snprintf(buf, sizeof buf, "%s%s %.2f", r.empty() ? "" : ", ", kNames[i],
                      static_cast<double>(d) / (items > 0 ? items : 1));
        r += buf;
    }
    return r;
}

}  // namespace fbcount
