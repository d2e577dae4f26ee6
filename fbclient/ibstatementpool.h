// Prepared statements kept for reuse on one connection (TIBStatementPool).
//
// A statement that is unprepared (its text changes, its transaction ends, its
// object is freed) can hand its server statement to a pool instead of
// dropping it; the next statement of the same connection that prepares the
// same text takes it over and skips the server's prepare. Only statements
// that name the pool take part. A statement is kept only for the attachment
// it was prepared on: after a reconnect the pool forgets what it held, and
// after a data definition run through the connection it drops what it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fbclient/ibapi.h"

class TIBDatabase;

// What a dataset learnt from the catalogue about the columns of one relation
// of its select (computed columns and columns with a default).
struct TIBRelationFieldInfo {
    struct TEntry {
        std::string FieldName;
        bool HasDefault = false;
        bool Computed = false;
    };
    std::string Name;
    std::vector<TEntry> Entries;
};

// A server statement with what its preparation told: its type and the
// descriptions of its parameters and columns as the server gave them.
struct TIBPreparedStatement {
    isc_stmt_handle Handle = 0;
    uint8_t SQLType = 0;
    std::string CursorName;
    std::vector<XSQLVAR> Params;   // data and indicator pointers cleared
    std::vector<XSQLVAR> Columns;  // the same
    // Filled by the dataset that opened the statement, when it did.
    std::shared_ptr<const std::vector<TIBRelationFieldInfo>> RelationInfo;
};

class TIBStatementPool {
public:
    // Capacity: the most statements kept; the least recently kept goes first.
    explicit TIBStatementPool(TIBDatabase* database, size_t capacity = 16);
    ~TIBStatementPool();
    TIBStatementPool(const TIBStatementPool&) = delete;
    TIBStatementPool& operator=(const TIBStatementPool&) = delete;

    TIBDatabase* Database() const { return database_; }
    // The statement prepared for exactly this text on the current attachment,
    // or none.
    std::unique_ptr<TIBPreparedStatement> Take(std::string_view text);
    // Keeps the statement (the pool owns it from now on) and returns true;
    // false when it cannot be kept (another connection, a closed or closing
    // one, a closed pool): the caller still owns it and drops it.
    bool Give(TIBDatabase* database, const std::string& text, std::unique_ptr<TIBPreparedStatement>& statement);
    // Drops a statement taken from the pool that the taker cannot use.
    void Discard(std::unique_ptr<TIBPreparedStatement> statement) noexcept;
    // Drops every statement kept (on the server while the attachment that
    // prepared it is still open) and keeps none until Reopen.
    void Close();
    void Reopen();
    // Drops every statement kept; the pool stays usable.
    void Clear();
    size_t Count() const;
    // Statements taken over instead of prepared, since the pool was made.
    uint64_t Reused() const;

private:
    struct TEntry {
        std::string Text;
        uint64_t Serial = 0;
        uint64_t DDL = 0;  // the connection's DDLCount when it was kept
        std::unique_ptr<TIBPreparedStatement> Statement;
    };
    void Drop(TIBPreparedStatement& statement, uint64_t serial) noexcept;

    TIBDatabase* database_;
    size_t capacity_;
    bool closed_ = false;
    uint64_t reused_ = 0;
    mutable std::mutex lock_;
    std::list<TEntry> entries_;  // most recently kept first
};
