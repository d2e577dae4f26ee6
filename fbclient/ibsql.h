// One SQL statement on a Firebird connection (TIBSQL), with its parameter and
// result sets (TIBXSQLDA) and their typed entries (TIBXSQLVAR).
//
// The statement turns ":name" parameters into positional markers, prepares on
// its database within its transaction, executes, and walks the rows of a
// SELECT (or the output row of an EXECUTE PROCEDURE). It can keep a parsed
// copy of its text (TOrvParsedSQL) on which named WHERE conditions and ORDER BY
// items are set; Prepare then sends the regenerated text. Every text crossing
// the connection is converted between UTF-8 and the connection's code page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibstatementpool.h"
#include "fbclient/ibxsqlda.h"
#include "foundation/variant.h"

class TOrvParsedSQL;

// Statement types (the server's isc_info_sql_stmt codes).
enum TIBSQLTypes : uint8_t {
    SQLUnknown = 0,
    SQLSelect = 1,
    SQLInsert = 2,
    SQLUpdate = 3,
    SQLDelete = 4,
    SQLDDL = 5,
    SQLGetSegment = 6,
    SQLPutSegment = 7,
    SQLExecProcedure = 8,
    SQLStartTransaction = 9,
    SQLCommit = 10,
    SQLRollback = 11,
    SQLSelectForUpdate = 12,
    SQLSetGenerator = 13,
};

// ---------------------------------------------------------------------------
// Batch input and output (rows handed in or out one at a time)
// ---------------------------------------------------------------------------

class TIBBatchInput {
public:
    virtual ~TIBBatchInput() = default;
    TIBXSQLDA* Columns = nullptr;
    virtual void ReadyFile() = 0;
    // Fills Columns with the next row's values; false when there are no more.
    virtual bool ReadParameters() = 0;
};

class TIBBatchOutput {
public:
    virtual ~TIBBatchOutput() = default;
    TIBXSQLDA* Columns = nullptr;
    virtual void ReadyFile() = 0;
    // Takes the current row; false to stop.
    virtual bool WriteColumns() = 0;
};

// ---------------------------------------------------------------------------
// Parameter pre-processing
// ---------------------------------------------------------------------------

// Replaces ":name" and ":"quoted name"" markers by "?" outside strings and
// comments ('...', "...", /* */ and -- line comments) and collects the names
// in order (duplicates included). A marker without a name raises "SQL Parse
// Error:" + two line breaks + "Parameter name expected" unless generateNames
// (then it is named IBXParam0, IBXParam1, ...). After EXECUTE BLOCK, markers
// after the word AS are left alone (they are the block's variables).
std::string IBPreprocessSQL(std::string_view sql, bool generateNames, std::vector<std::string>& names);

// ---------------------------------------------------------------------------
// TIBSQL
// ---------------------------------------------------------------------------

class TIBSQL : public TComponent {
public:
    // An owner that is a TIBDatabase becomes Database, one that is a
    // TIBTransaction becomes Transaction.
    explicit TIBSQL(TComponent* owner = nullptr);
    ~TIBSQL() override;
    TIBSQL(const TIBSQL&) = delete;
    TIBSQL& operator=(const TIBSQL&) = delete;
    const char* ClassName() const noexcept override { return "TIBSQL"; }

    // The statement text; changing it unprepares the statement.
    TStringList& SQL() { return sql_; }
    const TStringList& SQL() const { return sql_; }
    void SetSQL(const TStringList& value);
    void SetSQLText(std::string_view text);
    // The text actually prepared (markers replaced).
    const TStringList& ProcessedSQL() const { return processedSql_; }

    TIBDatabase* Database() const { return base_->Database(); }
    void SetDatabase(TIBDatabase* value) { base_->SetDatabase(value); }
    TIBTransaction* Transaction() const { return base_->Transaction(); }
    void SetTransaction(TIBTransaction* value) { base_->SetTransaction(value); }
    TIBBase* Base() const { return base_.get(); }

    bool ParamCheck = true;
    bool GoToFirstRecordOnExecute = true;
    // Give unnamed markers generated names instead of refusing them.
    bool GenerateParamNames = false;
    // Blob parameter values that fit the statement's message travel in it
    // (the server writes the blob) instead of as a blob of their own: one
    // round trip for the execute instead of three more per blob.
    bool InlineBlobParams = false;
    // A SELECT that yields at most one row runs as a singleton: the row comes
    // back with the execute, without a cursor to fetch from (one round trip
    // instead of two). More than one row is the server's error.
    bool Singleton = false;
    TNotifyEvent OnSQLChanging;
    TNotifyEvent OnSQLChanged;
    // When set, unpreparing hands the server statement to this pool of the
    // statement's connection, and preparing takes one of the same text from
    // it. The pool must outlive the statement or be unset first.
    TIBStatementPool* StatementPool = nullptr;
    // Taken over from the pool by the last Prepare.
    bool Reused() const { return reused_; }
    // The dataset's catalogue notes on the relations of the columns; they
    // travel with the server statement through the pool.
    const std::shared_ptr<const std::vector<TIBRelationFieldInfo>>& RelationInfo() const { return relationInfo_; }
    void SetRelationInfo(std::shared_ptr<const std::vector<TIBRelationFieldInfo>> info) {
        relationInfo_ = std::move(info);
    }

    void Prepare();
    void ExecQuery();
    // The next row, or nullptr at the end.
    TIBXSQLDA* Next();
    void Close();
    // Unprepares: frees the server's statement, or hands it to the
    // StatementPool while the connection stays open.
    void FreeHandle();
    void BatchInput(TIBBatchInput& input);
    void BatchOutput(TIBBatchOutput& output);

    // Prepare first when needed.
    TIBXSQLDA& Params();
    TIBXSQLVAR& ParamByName(std::string_view name);
    TIBXSQLDA& Current() { return *result_; }
    int GetFieldCount() const { return result_->Count(); }
    int FieldCount() const { return GetFieldCount(); }
    // Raises "Field "<index>" not found".
    TIBXSQLVAR& Fields(int index);
    int GetFieldIndex(std::string_view name) const { return result_->IndexOfName(name); }
    // Raises "Field "<name>" not found".
    TIBXSQLVAR& FieldByName(std::string_view name);
    TIBXSQLVAR* FindField(std::string_view name);

    bool Eof() const { return eof_ || !open_; }
    bool GetEOF() const { return Eof(); }
    bool Bof() const { return bof_; }
    bool Open() const { return open_; }
    bool Prepared() const { return prepared_; }
    TIBSQLTypes SQLType() const { return sqlType_; }
    std::string Plan();
    std::string GetPlan() { return Plan(); }
    int32_t RowsAffected();
    int32_t GetRowsAffected() { return RowsAffected(); }
    const std::string& CursorName() const { return cursorName_; }
    isc_stmt_handle* Handle() { return &handle_; }
    const std::string& UniqueRelationName() const { return result_->UniqueRelationName(); }

    // The parsed copy of the text (made on the first call; a text the parser
    // rejects raises its EOrvParser and leaves no copy).
    virtual TOrvParsedSQL* GetParsedSQL();
    TOrvParsedSQL* ParsedSQL() const { return parsed_.get(); }

    // The call check: through the transaction when there is one.
    ISC_STATUS Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError);
    // The statement's own error: marks a prepared statement as failed and raises.
    [[noreturn]] void IBSQLError(const ISC_STATUS* vector);

private:
    void SQLChanging();
    void SQLChanged();
    bool TakeFromPool(const std::string& sent);

    std::unique_ptr<TIBBase> base_;
    bool bof_ = false;
    bool eof_ = false;
    bool open_ = false;
    bool singletonRow_ = false;  // open on a singleton's row, not on a cursor
    bool prepared_ = false;
    bool failed_ = false;
    std::string cursorName_;
    isc_stmt_handle handle_ = 0;
    TStringList sql_;
    TStringList processedSql_;
    std::unique_ptr<TIBXSQLDA> params_;
    std::unique_ptr<TIBXSQLDA> result_;
    TIBSQLTypes sqlType_ = SQLUnknown;
    std::unique_ptr<TOrvParsedSQL> parsed_;
    std::string parsedText_;  // the text the parsed copy was made from
    // For the pool: the text sent to the server and the descriptions it gave.
    std::string sentText_;
    std::vector<XSQLVAR> describedParams_, describedColumns_;
    std::shared_ptr<const std::vector<TIBRelationFieldInfo>> relationInfo_;
    bool reused_ = false;
};
