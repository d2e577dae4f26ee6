// The query dataset: a buffered dataset whose SQL text is its select statement
// (or any statement it executes), with the statement's parameter list. The
// parameter values it was given survive the end of the transaction: the next
// preparation gets them back.
#pragma once

#include <string>
#include <string_view>

#include "fbclient/ibcustomdataset.h"

class TIBQuery : public TIBCustomDataSet {
public:
    explicit TIBQuery(TComponent* owner = nullptr);
    ~TIBQuery() override;
    const char* ClassName() const noexcept override { return "TIBQuery"; }

    // The text; setting a different one closes and unprepares first.
    TStringList& SQL() { return SelectStatement().SQL(); }
    const TStringList& SQL() const { return SelectStatement().SQL(); }
    void SetSQL(const TStringList& lines) { SetStatementSQL(SelectStatement(), lines); }
    void SetSQLText(std::string_view text);

    // The parameters in statement order. Prepares first when needed, in the
    // query's transaction (started when not active, and then ended by the
    // query's close as if the query had opened it).
    TIBXSQLDA& Params();
    TIBXSQLVAR& ParamByName(std::string_view name) { return Params().ByName(name); }
    int ParamCount() { return Params().Count(); }

    // Executes a statement that returns no rows.
    void ExecSQL();
    // Rows changed by the last ExecSQL of an INSERT, UPDATE or DELETE (-1
    // otherwise). Asked of the server at the first call, while the statement
    // is still prepared, so an execution nobody asks about costs no round
    // trip; once the statement is released (its transaction ends, its text
    // changes) the count is gone (-1), except after an ExecSQL that ended the
    // transaction itself, which asks before.
    int32_t RowsAffected();
    std::string Plan() { return SelectStatement().Plan(); }

    // Switching on an open query reopens it.
    void SetFiltered(bool value) override;

protected:
    void InternalOpen() override;
    void InternalExecQuery() override;
    void SQLChanged(TObject* sender) override;
    void StatementsReleasing() override;

private:
    void EnsureSelectPrepared();
    TOrvVarSL keptParams_;
    bool hasKeptParams_ = false;
    int32_t rowsAffected_ = -1;
    bool rowsAffectedPending_ = false;  // executed, not asked yet
};
