// Counts the client library calls of a benchmark and the time spent in them:
// the entry points of the loaded table are swapped for counting forwarders,
// so the calls per item of a run, and how much of it waited on the server,
// can be printed beside its rate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// Nanoseconds spent inside each entry point.
inline std::array<std::atomic<uint64_t>, kCount>& Nanos() {
    static std::array<std::atomic<uint64_t>, kCount> n{};
    return n;
}

template <int Id, class F>
F& Real() {
    static F f = nullptr;
    return f;
}

template <int Id, class R, class... A>
R Forward(A... a) {
    Counters()[Id].fetch_add(1, std::memory_order_relaxed);
    auto t0 = std::chrono::steady_clock::now();
    R r = Real<Id, R (*)(A...)>()(a...);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    Nanos()[Id].fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
    return r;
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
    std::array<uint64_t, kCount> ns{};
};

inline Snapshot Take() {
    Snapshot s;
    for (size_t i = 0; i < kCount; ++i) {
        s.v[i] = Counters()[i].load();
        s.ns[i] = Nanos()[i].load();
    }
    return s;
}

// Seconds spent in the client library between two snapshots: the total and
// the entries that took at least a hundredth of it.
inline std::string TimeIn(const Snapshot& a, const Snapshot& b) {
    uint64_t total = 0;
    for (size_t i = 0; i < kCount; ++i) total += b.ns[i] - a.ns[i];
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(total) / 1e9);
    std::string r = buf, parts;
    for (size_t i = 0; i < kCount; ++i) {
        uint64_t d = b.ns[i] - a.ns[i];
        if (d == 0 || d * 100 < total) continue;
        std::snprintf(buf, sizeof buf, "%s%s %.2f s", parts.empty() ? "" : ", ", kNames[i],
                      static_cast<double>(d) / 1e9);
        parts += buf;
    }
    return parts.empty() ? r : r + " (" + parts + ")";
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
