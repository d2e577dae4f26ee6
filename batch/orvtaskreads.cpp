/*
 * Runs selects and keeps their rows in memory, so that the same select repeated within one
 * snapshot is answered without the database. TTaskReads::Select finds kept rows by transaction,
 * serial and a key of SQL text and parameters; otherwise it runs the query and TKeptRows::ReadFrom
 * copies the result. The rows are shared and read-only, so a caller may go on using them after the
 * cache has dropped them.
 */
#include "batch/orvtaskreads.h"

#include <fmt/format.h>

#include "fbclient/dbfields.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "foundation/sysutils.h"

// ---------------------------------------------------------------------------
// TKeptRows
// ---------------------------------------------------------------------------

int TKeptRows::ColumnIndex(std::string_view column) const {
    // Names compare without regard to case; of two columns with the same name the first is found.
    for (size_t i = 0; i < names_.size(); ++i)
        if (CompareText(names_[i], column) == 0) return static_cast<int>(i);
    return -1;
}

// An unknown column raises a database error and a row out of range throws from at(), whereas
// IsBlob answers false for an unknown column.
const TKeptRows::TValue& TKeptRows::Value(int row, std::string_view column) const {
    const int i = ColumnIndex(column);
    if (i < 0) DatabaseError(fmt::format("Field '{}' not found", column));
    return rows_.at(static_cast<size_t>(row))[static_cast<size_t>(i)];
}

bool TKeptRows::IsBlob(std::string_view column) const {
    const int i = ColumnIndex(column);
    return i >= 0 && blobs_[static_cast<size_t>(i)];
}

// Reads from the current row to the end, so the query must already be open; closing it is left to
// the caller.
std::shared_ptr<const TKeptRows> TKeptRows::ReadFrom(TIBQuery& query) {
    auto kept = std::make_shared<TKeptRows>();
    const int n = query.FieldCount();
    for (int i = 0; i < n; ++i) {
        kept->names_.push_back(query.Fields()[i]->FieldName());
        kept->blobs_.push_back(dynamic_cast<TBlobField*>(query.Fields()[i]) != nullptr);
    }
    while (!query.Eof()) {
        std::vector<TValue> row(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            TField* f = query.Fields()[i];
            TValue& v = row[static_cast<size_t>(i)];
            v.Null = f->IsNull();
            // A NULL keeps its text empty, so only the Null flag tells it from an empty string.
            if (v.Null) continue;
            v.Text = f->AsString();
            if (auto* blob = dynamic_cast<TBlobField*>(f)) v.Raw = blob->GetRawContent();
        }
        kept->rows_.push_back(std::move(row));
        query.Next();
    }
    return kept;
}

// ---------------------------------------------------------------------------
// TTaskReads
// ---------------------------------------------------------------------------

namespace {

// Under these isolation levels other transactions' later commits stay unseen; under read committed
// a repeated select could see them, so its rows are not kept.
bool IsSnapshot(const TIBTransaction& tr) {
    return tr.Params().IndexOf("concurrency") >= 0 || tr.Params().IndexOf("consistency") >= 0;
}

// The type number keeps an integer 1 apart from the text "1", and a NULL lacks the colon that an
// empty string still gets.
std::string Key(const std::string& sql, const TTaskReads::TParams& params) {
    std::string key = sql;
    for (const auto& [name, value] : params) {
        key += '\x1f';
        key += name + "=" + std::to_string(static_cast<int>(value.VarType()));
        if (!value.IsClear()) key += ":" + value.AsString();
    }
    return key;
}

// A task reads a handful of selects; one that sees many keeps the latest.
constexpr size_t MaxKeptSelects = 1024;

}  // namespace

std::shared_ptr<const TKeptRows> TTaskReads::Select(TIBQuery* query, const std::string& sql,
                                                    const TParams& params) {
    TIBTransaction* tr = query->Transaction();
    // Serial 0 stands for rows that must not be kept: both the lookup and the storing are skipped.
    const uint64_t serial = tr != nullptr && IsSnapshot(*tr) ? tr->Serial() : 0;
    std::string key;
    if (serial != 0) {
        key = Key(sql, params);
        auto found = entries_.find(tr);
        // A different serial means the rows belong to an earlier snapshot of the same transaction
        // object, so they are not used.
        if (found != entries_.end() && found->second.Serial == serial) {
            auto it = found->second.Rows.find(key);
            if (it != found->second.Rows.end()) {
                ++reused_;
                return it->second;
            }
        }
    }
    query->SetSQLText(sql);
    for (const auto& [name, value] : params) query->ParamByName(name).SetAsVariant(value);
    std::shared_ptr<const TKeptRows> rows;
    try {
        query->Open();
        rows = TKeptRows::ReadFrom(*query);
        query->Close();
    } catch (...) {
        try {
            if (query->Active()) query->Close();
        } catch (...) {
            // The select's own failure is the one to report.
        }
        throw;
    }
    // Kept only when the snapshot it was read in is still the transaction's.
    if (serial != 0 && tr->Serial() == serial) {
        TTransactionRows& kept = entries_[tr];
        // A new snapshot, or a store when 1024 selects are already kept, empties the whole set
        // before this one goes in.
        if (kept.Serial != serial || kept.Rows.size() >= MaxKeptSelects) {
            kept.Rows.clear();
            kept.Serial = serial;
        }
        kept.Rows[key] = rows;
    }
    return rows;
}

void TTaskReads::Forget(const TIBTransaction* transaction) { entries_.erase(transaction); }
