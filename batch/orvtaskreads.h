// The reads that every recipient row of a batch task repeats: the task's own
// definitions (recipients, placeholders, documents and their parameters,
// export formats, column labels), kept for the task (TTaskReads).
//
// Both connections of a task read in snapshot transactions that stay open
// through the task (a retaining commit keeps the snapshot): the same select
// with the same values on the same snapshot gives the same rows, so the rows
// read for the first recipient row serve the others. What keeps them sound:
// - a transaction that ends and starts again is a new snapshot, read afresh;
// - a transaction that is not a snapshot (read committed) is read every time;
// - in a read-write transaction the task's own statements may change what it
//   sees: whoever runs one there calls Forget, and its rows are read again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/variant.h"

class TIBQuery;
class TIBTransaction;

// The rows of one select as it was read: each column's text (AsString),
// whether it was null and, for a blob, its bytes as stored.
class TKeptRows {
public:
    struct TValue {
        bool Null = true;
        std::string Text;  // empty when null
        std::string Raw;   // blob columns only
    };

    int Count() const { return static_cast<int>(rows_.size()); }
    bool Empty() const { return rows_.empty(); }
    // A column the select does not give raises as the dataset's FieldByName does.
    const TValue& Value(int row, std::string_view column) const;
    const std::string& Text(int row, std::string_view column) const { return Value(row, column).Text; }
    bool IsNull(int row, std::string_view column) const { return Value(row, column).Null; }
    bool Flag(int row, std::string_view column) const { return Text(row, column) == "S"; }
    // Whether the column is a blob column (absent columns are not).
    bool IsBlob(std::string_view column) const;

    // Reads the open query's rows from where it stands to its end.
    static std::shared_ptr<const TKeptRows> ReadFrom(TIBQuery& query);

private:
    int ColumnIndex(std::string_view column) const;
    std::vector<std::string> names_;
    std::vector<bool> blobs_;
    std::vector<std::vector<TValue>> rows_;
};

class TTaskReads {
public:
    using TParams = std::vector<std::pair<std::string, Variant>>;

    // The rows of sql with the parameters bound by name, read through query
    // (its text set, its parameters bound, opened and closed) unless the same
    // select with the same values was read before on the same snapshot of
    // the query's transaction. The rows stay valid for the holder of the
    // pointer whatever is forgotten meanwhile.
    std::shared_ptr<const TKeptRows> Select(TIBQuery* query, const std::string& sql, const TParams& params);
    // The task's own statements may have changed what the transaction sees.
    void Forget(const TIBTransaction* transaction);
    // Everything: the task is over.
    void Clear() { entries_.clear(); }
    // Selects answered from the rows kept.
    uint64_t Reused() const { return reused_; }

private:
    // The rows read in one snapshot of a transaction, per select and values.
    struct TTransactionRows {
        uint64_t Serial = 0;
        std::map<std::string, std::shared_ptr<const TKeptRows>> Rows;
    };
    std::map<const TIBTransaction*, TTransactionRows> entries_;
    uint64_t reused_ = 0;
};
