/*
 * Keeps prepared server statements of one connection and hands them out again by exact text. Give
 * puts a statement at the front of the list and evicts from the back; Take moves a match out, so a
 * statement is never shared between the list and a caller. Entries carry the attachment serial and
 * DDL count they were kept under, and Take compares both with the connection's present values.
 */
#include "fbclient/ibstatementpool.h"

#include "fbclient/ibdatabase.h"

// A capacity of 0 becomes 1, so Give never evicts the statement it has just added.
TIBStatementPool::TIBStatementPool(TIBDatabase* database, size_t capacity)
    : database_(database), capacity_(capacity > 0 ? capacity : 1) {}

// The owner closes the pool while its connection still stands; what is left
// here belongs to an attachment that is gone.
TIBStatementPool::~TIBStatementPool() = default;

// Runs with lock_ already held by the caller; the mutex is not recursive, so nothing here may lock
// it.
void TIBStatementPool::Drop(TIBPreparedStatement& statement, uint64_t serial) noexcept {
    // A handle of an earlier attachment died with it and may have been given
    // to another statement since: it is forgotten, never freed.
    if (statement.Handle == 0 || database_ == nullptr || !database_->Connected() ||
        database_->AttachmentSerial() != serial)
        return;
    ISC_STATUS_ARRAY sv{};
    (void)FbApi().isc_dsql_free_statement(sv, &statement.Handle, DSQL_drop);
    statement.Handle = 0;
}

std::unique_ptr<TIBPreparedStatement> TIBStatementPool::Take(std::string_view text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || database_ == nullptr || !database_->Connected()) return nullptr;
    const uint64_t serial = database_->AttachmentSerial();
    const uint64_t ddl = database_->DDLCount();
    // Stale entries met before a match are dropped on the way; those behind it stay until a later
    // scan or eviction.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->Serial != serial || it->DDL != ddl) {
            Drop(*it->Statement, it->Serial);
            it = entries_.erase(it);
            continue;
        }
        if (it->Text == text) {
            std::unique_ptr<TIBPreparedStatement> st = std::move(it->Statement);
            entries_.erase(it);
            ++reused_;
            return st;
        }
        ++it;
    }
    return nullptr;
}

bool TIBStatementPool::Give(TIBDatabase* database, const std::string& text,
                            std::unique_ptr<TIBPreparedStatement>& statement) {
    if (!statement || statement->Handle == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || database != database_ || database_ == nullptr || !database_->Connected() ||
        database_->Disconnecting())
        return false;
    const uint64_t serial = database_->AttachmentSerial();
    // The move comes after all the checks, so a false return leaves the caller's pointer
    // untouched.
    entries_.push_front(TEntry{text, serial, database_->DDLCount(), std::move(statement)});
    while (entries_.size() > capacity_) {
        Drop(*entries_.back().Statement, entries_.back().Serial);
        entries_.pop_back();
    }
    return true;
}

void TIBStatementPool::Discard(std::unique_ptr<TIBPreparedStatement> statement) noexcept {
    if (!statement) return;
    std::lock_guard<std::mutex> guard(lock_);
    Drop(*statement, database_ != nullptr ? database_->AttachmentSerial() : 0);
}

void TIBStatementPool::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    for (TEntry& e : entries_) Drop(*e.Statement, e.Serial);
    entries_.clear();
}

void TIBStatementPool::Close() {
    Clear();
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
}

void TIBStatementPool::Reopen() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = false;
}

// Stale entries count too until they are removed.
size_t TIBStatementPool::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

// Clear and Close do not reset this, and a statement later passed to Discard stays counted.
uint64_t TIBStatementPool::Reused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reused_;
}
