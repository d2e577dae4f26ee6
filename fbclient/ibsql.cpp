/*
 * Runs one SQL statement through the client library, from preparing it to fetching its rows and
 * releasing it. Prepare replaces named parameters by question marks, then sizes params_ and
 * result_ from the server's description or from a statement taken out of StatementPool. ExecQuery
 * sends params_, Next brings row after row into result_, and Close ends the cursor but keeps the
 * statement prepared for another execution. A change of the text calls FreeHandle, which gives the
 * statement to the pool or drops it, so the next use prepares again. handle_, prepared_, open_ and
 * failed_ carry the state between these calls.
 */
#include "fbclient/ibsql.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "fbclient/ibblob.h"
#include "fbclient/orvsqlparser.h"

namespace {

// One generator per thread, because a shared one would need a lock.
std::mt19937& Random() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return gen;
}

// The entry at index: the area is longer than the one entry its type declares.
XSQLVAR* EntryAt(XSQLDA* da, size_t i) {
    char* base = reinterpret_cast<char*>(da) + offsetof(XSQLDA, sqlvar);
    return reinterpret_cast<XSQLVAR*>(base) + i;
}

// The entries as the server described them, without this object's buffers.
std::vector<XSQLVAR> Descriptions(XSQLDA* da, int count) {
    std::vector<XSQLVAR> out;
    if (da == nullptr) return out;
    // Bounded by sqln as well, the number of entries the area has room for.
    for (int i = 0; i < count && i < da->sqln; ++i) {
        XSQLVAR v = *EntryAt(da, static_cast<size_t>(i));
        // These point into buffers of the object that described the statement; a copy kept in the
        // pool can outlive them.
        v.sqldata = nullptr;
        v.sqlind = nullptr;
        out.push_back(v);
    }
    return out;
}

// Numbers are joined until there are enough digits, then cut: for a count of 8, 1234567 gives
// seven, so a second number is appended and its first digit completes the result.
std::string RandomDigits(size_t count) {
    std::string s;
    std::uniform_int_distribution<int32_t> dist(0, INT32_MAX);
    while (s.size() < count) s += std::to_string(dist(Random()));
    return s.substr(0, count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter pre-processing

namespace {

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

[[noreturn]] void ParseError(const char* detail) {
    IBError(std::string("SQL Parse Error:") + LineEnding + LineEnding + detail);
}

}  // namespace

// Copies the text in one pass, puts a plain ? for each parameter and collects the names in order.
// A name used twice is listed twice: "A = :X or B = :X" becomes "A = ? or B = ?" with X, X, so
// names and marks match by position. Quoted text and comments are copied unchanged, and a colon in
// them is no parameter.
std::string IBPreprocessSQL(std::string_view sql, bool generateNames, std::vector<std::string>& names) {
    enum State { Default, Comment, LineComment, InString };
    State state = Default;
    std::string out;
    out.reserve(sql.size() + 1);
    names.clear();
    const size_t n = sql.size();
    char quote = 0;
    bool recognize = true;
    // Words of the statement while it may still be EXECUTE BLOCK.
    bool watching = true;
    std::string word;
    std::vector<std::string> words;
    int generated = 0;
    // In EXECUTE BLOCK a colon behind AS marks a variable of the body and must reach the server
    // unchanged. The first two words tell whether the text is such a block; if so, the first later
    // word AS ends the recognition. In "EXECUTE BLOCK (A INTEGER = :A) AS" the :A still becomes a
    // parameter.
    auto endWord = [&] {
        if (!watching || word.empty()) return;
        words.push_back(UpperCase(word));
        word.clear();
        if (words.size() == 2 && !(words[0] == "EXECUTE" && words[1] == "BLOCK"))
            watching = false;
        else if (words.size() > 2 && words.back() == "AS") {
            recognize = false;
            watching = false;
        }
    };
    auto addWordChar = [&](char c) {
        if (!watching) return;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            endWord();
        else
            word += c;
    };
    size_t i = 0;
    while (i < n) {
        char c = sql[i];
        char next = i + 1 < n ? sql[i + 1] : '\0';
        switch (state) {
            case Default:
                if (c == '\'' || c == '"') {
                    quote = c;
                    state = InString;
                    out += c;
                    addWordChar(c);
                    ++i;
                } else if (c == '/' && next == '*') {
                    out += "/*";
                    endWord();
                    state = Comment;
                    i += 2;
                } else if (c == '-' && next == '-') {
                    out += "--";
                    endWord();
                    state = LineComment;
                    i += 2;
                } else if ((c == ':' || c == '?') && recognize) {
                    // Both marks may carry a name, so :ID and ?ID give the same result.
                    out += '?';
                    if (next == '"') {
                        // The search starts behind the opening quote, and the name is stored
                        // without its quotes, so it may contain blanks.
                        size_t close = sql.find('"', i + 2);
                        if (close == std::string_view::npos) ParseError("EOF in string detected");
                        names.emplace_back(sql.substr(i + 2, close - (i + 2)));
                        i = close + 1;
                    } else if (IsNameChar(next)) {
                        size_t j = i + 1;
                        while (j < n && IsNameChar(sql[j])) ++j;
                        names.emplace_back(sql.substr(i + 1, j - i - 1));
                        i = j;
                    } else if (generateNames) {
                        // The counter runs over unnamed marks only: "?, :B, ?" gives IBXParam0, B,
                        // IBXParam1.
                        names.push_back("IBXParam" + std::to_string(generated++));
                        ++i;
                    } else {
                        ParseError("Parameter name expected");
                    }
                } else {
                    out += c;
                    addWordChar(c);
                    ++i;
                }
                break;
            case Comment:
                if (c == '*' && next == '/') {
                    out += "*/";
                    state = Default;
                    i += 2;
                    break;
                }
                if (i + 1 >= n) ParseError("EOF in comment detected");
                out += c;
                ++i;
                break;
            case LineComment:
                out += c;
                if (c == '\n' || c == '\r') state = Default;
                ++i;
                break;
            case InString:
                if (c == quote) {
                    // A doubled quote stands for one quote inside the text and does not end it;
                    // both characters are copied.
                    if (next == quote) {
                        out += c;
                        out += next;
                        i += 2;
                    } else {
                        out += c;
                        state = Default;
                        ++i;
                    }
                    break;
                }
                if (i + 1 >= n) ParseError("EOF in string detected");
                out += c;
                ++i;
                break;
        }
    }
    // Reached when the text ends right behind an opening mark or a doubled quote, where the loop
    // had no further character to check. An open line comment is allowed at the end.
    if (state == InString) ParseError("EOF in string detected");
    if (state == Comment) ParseError("EOF in comment detected");
    return out;
}

// ---------------------------------------------------------------------------
// TIBSQL

TIBSQL::TIBSQL(TComponent* owner) : TComponent(owner) {
    CheckFbClientLoaded();
    base_ = std::make_unique<TIBBase>(this);
    // The handle belongs to the connection, so it is released while the connection still exists.
    base_->BeforeDatabaseDisconnect = [this](TObject*) {
        if (handle_) {
            Close();
            FreeHandle();
        }
    };
    // A prepared statement outlives its transaction but its cursor does not, so only the cursor is
    // closed.
    base_->BeforeTransactionEnd = [this](TObject*) {
        if (open_) Close();
    };
    base_->OwnerSetDatabase = [this](TIBDatabase* db) { SetDatabase(db); };
    sql_.SetOnChanging([this] { SQLChanging(); });
    sql_.SetOnChange([this] { SQLChanged(); });
    params_ = std::make_unique<TIBXSQLDA>(this);
    result_ = std::make_unique<TIBXSQLDA>(this);
    // The random digits keep cursor names apart for objects that have the same name or none.
    cursorName_ = Name() + RandomDigits(8);
    if (auto* db = dynamic_cast<TIBDatabase*>(owner))
        SetDatabase(db);
    else if (auto* tr = dynamic_cast<TIBTransaction*>(owner))
        SetTransaction(tr);
}

TIBSQL::~TIBSQL() {
    // A destructor must not throw, so errors are dropped; the handle is released even when closing
    // the cursor failed.
    try {
        if (open_) Close();
    } catch (...) {}
    try {
        if (handle_) FreeHandle();
    } catch (...) {}
    // The callbacks capture this object, so they are cut before its members go.
    sql_.SetOnChanging(nullptr);
    sql_.SetOnChange(nullptr);
    base_.reset();
}

void TIBSQL::SetSQL(const TStringList& value) {
    // Assigning the same text changes nothing and keeps the statement prepared.
    if (value.Text() == sql_.Text()) return;
    sql_.BeginUpdate();
    try {
        sql_.Assign(value);
    } catch (...) {
        sql_.EndUpdate();
        throw;
    }
    sql_.EndUpdate();
}

void TIBSQL::SetSQLText(std::string_view text) {
    TStringList l;
    l.SetText(text);
    SetSQL(l);
}

void TIBSQL::SQLChanging() {
    if (OnSQLChanging) OnSQLChanging(this);
    // The statement goes before the text changes, so a handle is not left behind for a text it was
    // not prepared from.
    if (handle_) FreeHandle();
}

void TIBSQL::SQLChanged() {
    // The parsed form, with the modifications made to it, is kept while the text equals the one it
    // was parsed from.
    if (parsed_ && parsedText_ != sql_.Text()) parsed_.reset();
    if (OnSQLChanged) OnSQLChanged(this);
}

// Raises for a status above 0, which includes the 100 that means no more rows. Callers to whom 100
// is normal pass raiseError as false or sort it out first.
ISC_STATUS TIBSQL::Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError) {
    if (TIBTransaction* t = Transaction()) return t->Call(status, vector, raiseError);
    if (raiseError && status > 0) IBSQLError(vector);
    return status;
}

void TIBSQL::IBSQLError(const ISC_STATUS* vector) {
    // Marks only a statement that was already prepared. FreeHandle then drops it rather than
    // giving it to the pool, and Plan and RowsAffected answer without asking the server.
    if (prepared_) failed_ = true;
    TIBDatabase* db = Database();
    IBDataBaseError(vector, db ? db->CodePage() : 0);
}

// Raises on an open statement even if it is prepared, and does nothing on a prepared one that is
// closed. A failure on the way leaves the object unprepared and without a handle.
void TIBSQL::Prepare() {
    if (open_) IBError("IBSQL Open");
    base_->RequireDatabase();
    base_->RequireTransaction();
    if (prepared_) return;
    std::string text = sql_.Text();
    if (Trim(text).empty()) IBError("Empty query");
    // Changes made through GetParsedSQL are sent in place of the text, while sql_ itself stays as
    // it was set.
    if (parsed_ && parsed_->Modified()) {
        text = parsed_->ModSql();
        if (text.empty()) throw Exception("OrvSQLParser error for sql: \"" + sql_.Text() + "\"");
    }
    std::string processed;
    if (ParamCheck) {
        std::vector<std::string> names;
        processed = IBPreprocessSQL(text, GenerateParamNames, names);
        // One entry per mark, in the order of the marks; a repeated name gets an entry for each
        // place.
        params_->SetCount(static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) params_->AddName(names[i], static_cast<int>(i));
    } else {
        processed = text;
    }
    // The library reads the text up to its first zero, so it is cut there to keep processedSql_,
    // the pool's key and what the server sees the same.
    size_t nul = processed.find('\0');
    if (nul != std::string::npos) processed.resize(nul);
    processedSql_.SetText(processed);
    if (Trim(processed).empty()) IBError("Empty query");
    std::string sent = base_->ConvertFromSys(processed);
    // What the previous statement left behind is cleared before TakeFromPool fills the same
    // members.
    reused_ = false;
    relationInfo_.reset();
    sentText_.clear();
    describedParams_.clear();
    describedColumns_.clear();
    if (StatementPool != nullptr && TakeFromPool(sent)) {
        sentText_ = std::move(sent);
        reused_ = true;
        prepared_ = true;
        failed_ = false;
        return;
    }

    // A statement kept in the pool keeps its cursor name on the server: a
    // new server statement of this object needs a name of its own.
    if (StatementPool != nullptr) {
        // Shared by all objects and atomic, so two threads cannot draw the same number.
        static std::atomic<uint64_t> lastCursor{0};
        cursorName_ = Name() + "C" + std::to_string(++lastCursor);
    }
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY sv{};
    try {
        // The library zeroes the handle variable of an alloc_statement2
        // statement at the detach; a statement that may go to the pool moves
        // to other variables, so it is allocated without that.
        if (StatementPool != nullptr)
            Call(api.isc_dsql_allocate_statement(sv, base_->GetDatabaseHandle(), &handle_), sv, true);
        else
            Call(api.isc_dsql_alloc_statement2(sv, base_->GetDatabaseHandle(), &handle_), sv, true);
        // The length 0 tells the library that the text ends with a zero. No output area is passed;
        // the columns are described further down.
        Call(api.isc_dsql_prepare(sv, base_->GetTransactionHandle(), &handle_, 0, sent.c_str(),
                                  static_cast<unsigned short>(Database()->SQLDialect()), nullptr),
             sv, true);
        char item = isc_info_sql_stmt_type;
        char reply[8] = {};
        Call(api.isc_dsql_sql_info(sv, &handle_, 1, &item, sizeof reply, reply), sv, true);
        if (reply[0] != isc_info_sql_stmt_type) IBError("Unknown error");
        int len = VaxInteger(reply + 1, 2);
        // The reply is an item code, two length bytes with the low one first, and the value: 4 0
        // followed by 1 0 0 0 is the type 1. The clamp to 4 bytes keeps the read within 3 + 4 = 7
        // of the 8 bytes.
        sqlType_ = static_cast<TIBSQLTypes>(VaxInteger(reply + 3, std::clamp(len, 0, 4)));
        switch (sqlType_) {
            case SQLGetSegment:
            case SQLPutSegment:
            case SQLStartTransaction:
                // Sets handle_ to 0, so the catch block below does not free the statement a second
                // time.
                FreeHandle();
                IBError("Not permitted");
            case SQLSelect:
            case SQLInsert:
            case SQLUpdate:
            case SQLDelete:
            case SQLDDL:
            case SQLExecProcedure:
            case SQLCommit:
            case SQLRollback:
            case SQLSelectForUpdate:
            case SQLSetGenerator:
                if (XSQLDA* da = params_->GetXSQLDA()) {
                    if (api.isc_dsql_describe_bind(sv, &handle_, SQLDA_VERSION1, da) > 0) IBSQLError(sv);
                }
                // Copied before Initialize makes the buffers, so the pool gets the server's plain
                // description.
                if (StatementPool != nullptr) describedParams_ = Descriptions(params_->GetXSQLDA(), params_->Count());
                params_->Initialize();
                if (sqlType_ == SQLSelect || sqlType_ == SQLExecProcedure || sqlType_ == SQLSelectForUpdate) {
                    // The number of columns is unknown yet, so one entry is offered first. With
                    // five columns the server reports sqld 5 against sqln 1, the area grows to 5
                    // and is described again; with none the count goes back to 0.
                    result_->SetCount(1);
                    Call(api.isc_dsql_describe(sv, &handle_, SQLDA_VERSION1, result_->GetXSQLDA()), sv, true);
                    XSQLDA* da = result_->GetXSQLDA();
                    if (da->sqld > da->sqln) {
                        result_->SetCount(da->sqld);
                        // The area is asked for again because SetCount may have replaced the one
                        // da points to.
                        Call(api.isc_dsql_describe(sv, &handle_, SQLDA_VERSION1, result_->GetXSQLDA()), sv, true);
                    } else if (da->sqld == 0) {
                        result_->SetCount(0);
                    }
                    if (StatementPool != nullptr)
                        describedColumns_ = Descriptions(result_->GetXSQLDA(), result_->Count());
                    result_->Initialize();
                }
                break;
            default:
                break;
        }
        prepared_ = true;
        failed_ = false;
        // Set last, since FreeHandle gives only a prepared statement with its sent text to the
        // pool.
        if (StatementPool != nullptr) sentText_ = std::move(sent);
    } catch (...) {
        // prepared_ is still false here, so the statement is dropped and not pooled. An error
        // while dropping must not replace the one being reported.
        if (handle_) {
            try {
                FreeHandle();
            } catch (...) {}
        }
        throw;
    }
}

// Executes with the current values in params_ and prepares first when needed. A result still open
// has to be closed before the next execution.
void TIBSQL::ExecQuery() {
    if (open_) IBError("IBSQL Open");
    if (!prepared_) Prepare();
    base_->RequireTransaction();
    if (!handle_) IBError("Invalid statement handle");
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY sv{};
    switch (sqlType_) {
        case SQLSelect:
            if (Singleton && result_->Count() > 0) {
                // The row arrives with the execution itself and no cursor is opened, so Next hands
                // it out once and Close has nothing to close on the server.
                ISC_STATUS rc = api.isc_dsql_execute2(sv, base_->GetTransactionHandle(), &handle_, SQLDA_VERSION1,
                                                      params_->GetXSQLDA(), result_->GetXSQLDA());
                // No row is the stream's end, not an error.
                bool none = rc == 100 || (rc > 0 && IBStatusHasCode(sv, isc_stream_eof));
                // A missing row can come as 100, which Call would raise as an error, so it is
                // sorted out before.
                if (!none) Call(rc, sv, true);
                open_ = singletonRow_ = true;
                bof_ = !none;
                eof_ = none;
                if (GoToFirstRecordOnExecute && !eof_) Next();
                break;
            }
            // Without an output area the execution opens a cursor, and the rows come through Next.
            Call(api.isc_dsql_execute2(sv, base_->GetTransactionHandle(), &handle_, SQLDA_VERSION1,
                                       params_->GetXSQLDA(), nullptr),
                 sv, true);
            Call(api.isc_dsql_set_cursor_name(sv, &handle_, cursorName_.c_str(), 0), sv, true);
            open_ = true;
            bof_ = true;
            eof_ = false;
            if (GoToFirstRecordOnExecute) Next();
            break;
        case SQLExecProcedure:
            Call(api.isc_dsql_execute2(sv, base_->GetTransactionHandle(), &handle_, SQLDA_VERSION1,
                                       params_->GetXSQLDA(), result_->GetXSQLDA()),
                 sv, true);
            // A procedure returns its single row with the execution; one without output columns
            // leaves the statement closed.
            if (result_->Count() > 0) {
                open_ = true;
                bof_ = true;
                eof_ = false;
                if (GoToFirstRecordOnExecute) Next();
            }
            break;
        default:
            Call(
                api.isc_dsql_execute(sv, base_->GetTransactionHandle(), &handle_, SQLDA_VERSION1, params_->GetXSQLDA()),
                sv, true);
            // Reached only after success, as Call raises on a failure.
            if (sqlType_ == SQLDDL)
                if (TIBDatabase* db = Database()) db->NoteDDL();
            break;
    }
}

// Returns result_ with the next row in it, or null at the end. Each fetch overwrites the same
// buffers, so values needed later must be copied before the next call.
TIBXSQLDA* TIBSQL::Next() {
    // Asking again after the end gives null without another call to the server.
    if (eof_) return nullptr;
    if (!open_) IBError("IBSQL Closed");
    if (sqlType_ == SQLExecProcedure || singletonRow_) {
        // bof_ is still set while the row has not been handed out; the second call finds it
        // cleared and reports the end.
        if (bof_) {
            bof_ = false;
            return result_.get();
        }
        eof_ = true;
        return nullptr;
    }
    ISC_STATUS_ARRAY sv;  // written by the library, read only on failure
    ISC_STATUS rc = FbApi().isc_dsql_fetch(sv, &handle_, SQLDA_VERSION1, result_->GetXSQLDA());
    // Not raised at once, because 100 and a cursor error both count as the end of the rows.
    Call(rc, sv, false);
    if (rc == 100 || (rc > 0 && IBStatusHasCode(sv, isc_dsql_cursor_err))) {
        eof_ = true;
        return nullptr;
    }
    if (rc > 0) {
        // The cursor is closed before the error is raised. Close uses a status vector of its own,
        // so the one from the fetch is still intact for the report.
        try {
            Close();
        } catch (...) {}
        IBSQLError(sv);
    }
    bof_ = false;
    return result_.get();
}

void TIBSQL::Close() {
    ISC_STATUS_ARRAY sv{};
    ISC_STATUS rc = 0;
    // Rows delivered with the execution, of a procedure or a singleton, have no cursor on the
    // server.
    if (handle_ && sqlType_ == SQLSelect && open_ && !singletonRow_) {
        rc = FbApi().isc_dsql_free_statement(sv, &handle_, DSQL_close);
        Call(rc, sv, false);
    }
    // Reset before an error is raised, so the object counts as closed even when the server
    // refused.
    eof_ = bof_ = open_ = singletonRow_ = false;
    // These two codes say that the statement or its cursor is already gone, which is what closing
    // wanted.
    if (rc > 0 && !IBStatusHasCode(sv, isc_bad_stmt_handle) && !IBStatusHasCode(sv, isc_dsql_cursor_close_err))
        IBSQLError(sv);
}

bool TIBSQL::TakeFromPool(const std::string& sent) {
    // A handle is valid only at the connection that made it.
    if (StatementPool->Database() != Database()) return false;
    std::unique_ptr<TIBPreparedStatement> st = StatementPool->Take(sent);
    if (!st) return false;
    const auto selectLike = [](uint8_t t) {
        return t == SQLSelect || t == SQLExecProcedure || t == SQLSelectForUpdate;
    };
    // The pool matches by text, but the same text can be kept with another parameter count:
    // prepared with ParamCheck off it may have 0 where this object found 1. Such a statement is
    // discarded, and Prepare asks the server for a new one.
    if (static_cast<int>(st->Params.size()) != params_->Count() || (!selectLike(st->SQLType) && !st->Columns.empty())) {
        StatementPool->Discard(std::move(st));
        return false;
    }
    handle_ = st->Handle;
    sqlType_ = static_cast<TIBSQLTypes>(st->SQLType);
    // The server statement keeps the cursor name it was given, so this object takes that name over
    // in place of its own.
    cursorName_ = st->CursorName;
    describedParams_ = std::move(st->Params);
    describedColumns_ = std::move(st->Columns);
    relationInfo_ = std::move(st->RelationInfo);
    // The buffers are made as after the server's own description.
    if (XSQLDA* da = params_->GetXSQLDA()) {
        // The check above made both counts equal, so the copies fit the area that Prepare sized.
        for (size_t i = 0; i < describedParams_.size(); ++i) *EntryAt(da, i) = describedParams_[i];
        da->sqld = static_cast<short>(describedParams_.size());
    }
    params_->Initialize();
    if (selectLike(st->SQLType)) {
        result_->SetCount(static_cast<int>(describedColumns_.size()));
        if (XSQLDA* da = result_->GetXSQLDA()) {
            for (size_t i = 0; i < describedColumns_.size(); ++i) *EntryAt(da, i) = describedColumns_[i];
            da->sqld = static_cast<short>(describedColumns_.size());
        }
        result_->Initialize();
    }
    return true;
}

// Leaves the object unprepared with empty params_ and result_, whether the pool takes the
// statement or the server drops it. References to parameters or fields obtained earlier must not
// be used afterwards.
void TIBSQL::FreeHandle() {
    TIBDatabase* db = Database();
    // Queries and data changes are kept; data definitions and transaction
    // statements are not worth it.
    const bool keepable = sqlType_ == SQLSelect || sqlType_ == SQLSelectForUpdate || sqlType_ == SQLExecProcedure ||
                          sqlType_ == SQLInsert || sqlType_ == SQLUpdate || sqlType_ == SQLDelete;
    if (keepable && handle_ && prepared_ && !failed_ && StatementPool != nullptr && !sentText_.empty() && db &&
        db->Connected() && !db->Disconnecting()) {
        ISC_STATUS_ARRAY sv{};
        bool cursorClosed = true;
        // The next user of the statement must find its cursor closed; when closing fails, the
        // statement is dropped below.
        if (sqlType_ == SQLSelect && open_)
            cursorClosed = FbApi().isc_dsql_free_statement(sv, &handle_, DSQL_close) == 0;
        if (cursorClosed) {
            auto st = std::make_unique<TIBPreparedStatement>();
            st->Handle = handle_;
            st->SQLType = sqlType_;
            st->CursorName = cursorName_;
            st->Params = describedParams_;
            st->Columns = describedColumns_;
            st->RelationInfo = relationInfo_;
            // A refusal by the pool leads on to the drop below, with the handle still held here.
            if (StatementPool->Give(db, sentText_, st)) {
                result_->SetCount(0);
                params_->SetCount(0);
                eof_ = bof_ = open_ = false;
                prepared_ = false;
                failed_ = false;
                // The pool owns the handle now; keeping it here would let a later drop destroy a
                // pooled statement.
                handle_ = 0;
                sentText_.clear();
                relationInfo_.reset();
                return;
            }
        }
        open_ = false;  // the cursor is closed or dropped with the statement below
    }
    sentText_.clear();
    relationInfo_.reset();
    result_->SetCount(0);
    params_->SetCount(0);
    ISC_STATUS_ARRAY sv{};
    ISC_STATUS rc = 0;
    if (handle_) {
        rc = FbApi().isc_dsql_free_statement(sv, &handle_, DSQL_drop);
        // The error waits until the members are reset, so the object can be prepared again even
        // after a failed drop.
        Call(rc, sv, false);
    }
    // Dropping the statement closes its cursor too.
    eof_ = bof_ = open_ = singletonRow_ = false;
    prepared_ = false;
    failed_ = false;
    handle_ = 0;
    // An invalid handle means that the server no longer knows the statement, so nothing is left to
    // drop.
    if (rc > 0 && !IBStatusHasCode(sv, isc_bad_stmt_handle)) IBSQLError(sv);
}

TIBXSQLDA& TIBSQL::Params() {
    if (!prepared_) Prepare();
    return *params_;
}

TIBXSQLVAR& TIBSQL::ParamByName(std::string_view name) { return Params().ByName(name); }

// The index counts from 0. The reference leads into result_, so it shows the row fetched last.
TIBXSQLVAR& TIBSQL::Fields(int index) {
    if (index < 0 || index >= result_->Count()) IBError(fmt::format("Field \"{}\" not found", index));
    return result_->GetXSQLVAR(index);
}

TIBXSQLVAR& TIBSQL::FieldByName(std::string_view name) {
    int i = GetFieldIndex(name);
    if (i < 0) IBError(fmt::format("Field \"{}\" not found", name));
    return result_->GetXSQLVAR(i);
}

// Answers an unknown name with null, where FieldByName raises.
TIBXSQLVAR* TIBSQL::FindField(std::string_view name) {
    int i = GetFieldIndex(name);
    return i < 0 ? nullptr : &result_->GetXSQLVAR(i);
}

std::string TIBSQL::Plan() {
    if (!prepared_ || failed_) return {};
    if (sqlType_ != SQLSelect && sqlType_ != SQLUpdate && sqlType_ != SQLDelete && sqlType_ != SQLSelectForUpdate)
        return {};
    ISC_STATUS_ARRAY sv{};
    char item = isc_info_sql_get_plan;
    // The library is offered 16384 bytes, which fit the short it takes as length; the last byte
    // stays zero.
    std::vector<char> reply(16385, 0);
    Call(FbApi().isc_dsql_sql_info(sv, &handle_, 1, &item, static_cast<short>(reply.size() - 1), reply.data()), sv,
         true);
    // A plan too long for the buffer comes back under another item code and ends in this error.
    if (reply[0] != isc_info_sql_get_plan) IBError("Unknown error");
    // The text starts behind three header bytes, so its length is limited to 16385 - 3 = 16382.
    int len = std::clamp(VaxInteger(reply.data() + 1, 2), 0, static_cast<int>(reply.size()) - 3);
    return base_->ConvertToSys(Trim(std::string_view(reply.data() + 3, static_cast<size_t>(len))));
}

int32_t TIBSQL::RowsAffected() {
    if (!prepared_ || failed_) return -1;
    ISC_STATUS_ARRAY sv{};
    char item = isc_info_sql_records;
    char reply[1049] = {};
    ISC_STATUS rc = FbApi().isc_dsql_sql_info(sv, &handle_, 1, &item, sizeof reply, reply);
    if (rc > 0) IBSQLError(sv);
    if (reply[0] != isc_info_sql_records) return -1;
    // The counters of the reply, each behind its item code and length.
    int32_t counts[4] = {-1, -1, -1, -1};  // insert, update, delete, select
    // The length in the reply does not count the three header bytes, and the end is held within
    // the buffer. Four counters of 7 bytes each and the end mark make 29, so end lies at 32.
    const char* end = reply + std::min<int>(3 + VaxInteger(reply + 1, 2), sizeof reply);
    for (const char* p = reply + 3; p + 3 <= end && *p != isc_info_end;) {
        char code = *p;
        int len = VaxInteger(p + 1, 2);
        // A counter that would reach past the end is not read; its count stays -1.
        if (p + 3 + len > end) break;
        int32_t value = VaxInteger(p + 3, std::clamp(len, 0, 4));
        switch (code) {
            case isc_info_req_insert_count:
                counts[0] = value;
                break;
            case isc_info_req_update_count:
                counts[1] = value;
                break;
            case isc_info_req_delete_count:
                counts[2] = value;
                break;
            case isc_info_req_select_count:
                counts[3] = value;
                break;
            default:
                break;
        }
        // Steps over code, length and value: 3 + 4 = 7 bytes for a counter of four bytes.
        p += 3 + len;
    }
    // Only the count of the statement's own kind is returned, so rows of another kind reported
    // with it do not mix in.
    switch (sqlType_) {
        case SQLInsert:
            return counts[0];
        case SQLUpdate:
            return counts[1];
        case SQLDelete:
            return counts[2];
        default:
            return -1;
    }
}

// Parses at the first call and keeps the result with the text it came from, which SQLChanged
// compares. The object stays owned here and goes when the text changes. Modifications take effect
// at the next Prepare, so a statement already prepared does not see them.
TOrvParsedSQL* TIBSQL::GetParsedSQL() {
    if (!parsed_) {
        std::string text = sql_.Text();
        parsed_ = TOrvParsedSQL::CreateFromSql(this, text);
        parsedText_ = std::move(text);
    }
    return parsed_.get();
}

// Runs the statement once for each set of values the input writes into params_. It prepares first,
// because the parameters are known only after that.
void TIBSQL::BatchInput(TIBBatchInput& input) {
    if (!prepared_) Prepare();
    input.Columns = params_.get();
    input.ReadyFile();
    if (sqlType_ == SQLInsert || sqlType_ == SQLUpdate || sqlType_ == SQLDelete || sqlType_ == SQLExecProcedure) {
        while (input.ReadParameters()) {
            ExecQuery();
            // A procedure with output columns is open after its execution, and the next ExecQuery
            // would refuse it.
            if (open_) Close();
        }
    }
}

void TIBSQL::BatchOutput(TIBBatchOutput& output) {
    if (open_) IBError("IBSQL Open");
    if (!prepared_) Prepare();
    // Other statements end here without output and without being executed.
    if (sqlType_ != SQLSelect) return;
    try {
        ExecQuery();
        output.Columns = result_.get();
        output.ReadyFile();
        // The loop writes the current row before it fetches the next, so the first row has to be
        // there already. It stops at the end of the rows or when WriteColumns returns false.
        if (!GoToFirstRecordOnExecute) Next();
        while (!Eof() && output.WriteColumns()) Next();
    } catch (...) {
        // An error while closing is dropped, so the caller gets the one that stopped the output.
        try {
            Close();
        } catch (...) {}
        throw;
    }
    Close();
}
