/*
 * Opens or executes the SQL text held in the dataset's select statement and carries the parameter
 * values over a release of that statement. StatementsReleasing saves the values,
 * EnsureSelectPrepared prepares again and puts them back by name, and SQLChanged drops them when
 * the text is a new one. Opening and executing both activate the connection and the transaction
 * before they prepare, and hand a failure to AbandonTransaction before passing it on.
 */
#include "fbclient/ibquery.h"

TIBQuery::TIBQuery(TComponent* owner) : TIBCustomDataSet(owner) {}

TIBQuery::~TIBQuery() = default;

void TIBQuery::SetSQLText(std::string_view text) {
    TStringList l;
    l.SetText(text);
    SetSQL(l);
}

void TIBQuery::EnsureSelectPrepared() {
    if (!Prepared()) InternalPrepare();
    TIBSQL& s = SelectStatement();
    // The dataset can still count as prepared after its statement was released; then the statement
    // alone is prepared again.
    if (!s.Prepared()) {
        ActivateConnection();
        ActivateTransaction();
        s.ParamCheck = ParamCheck;
        s.Prepare();
    }
    if (hasKeptParams_) {
        TIBXSQLDA& params = s.Params();
        for (int i = 0; i < params.Count(); ++i) {
            int k = keptParams_.IndexOf(params[i].Name());
            if (k < 0) continue;
            Variant v = keptParams_.GetVar(k);
            if (v.IsClear())
                params[i].Clear();
            else
                params[i].SetAsVariant(v);
        }
        hasKeptParams_ = false;
        keptParams_.Clear();
    }
}

TIBXSQLDA& TIBQuery::Params() {
    EnsureSelectPrepared();
    return SelectStatement().Params();
}

void TIBQuery::StatementsReleasing() {
    rowsAffectedPending_ = false;
    TIBSQL& s = SelectStatement();
    // Values still waiting to go back are the ones to keep.
    if (!s.Prepared() || hasKeptParams_) return;
    keptParams_.Clear();
    TIBXSQLDA& params = s.Params();
    for (int i = 0; i < params.Count(); ++i)
        keptParams_.AddVar(params[i].Name(), params[i].IsNull() ? Variant::Null() : params[i].GetAsVariant());
    hasKeptParams_ = params.Count() > 0;
}

void TIBQuery::SQLChanged(TObject* sender) {
    rowsAffectedPending_ = false;
    // Other statements of the dataset report here too, but only a new select text makes the kept
    // values obsolete.
    if (sender == &SelectStatement()) {
        hasKeptParams_ = false;
        keptParams_.Clear();
    }
    TIBCustomDataSet::SQLChanged(sender);
}

void TIBQuery::InternalOpen() {
    rowsAffectedPending_ = false;
    ActivateConnection();
    bool didActivate = ActivateTransaction();
    try {
        EnsureSelectPrepared();
        InternalSetParamsFromCursor();
        TIBCustomDataSet::InternalOpen();
    } catch (...) {
        // A failed open ends a transaction it started without committing.
        AbandonTransaction(didActivate, true);
        throw;
    }
}

void TIBQuery::InternalExecQuery() {
    ActivateConnection();
    ActivateTransaction();
    // A transaction the query started (now, or to prepare its parameters) ends
    // with the execution: committed when it succeeded.
    rowsAffected_ = -1;
    rowsAffectedPending_ = false;
    try {
        EnsureSelectPrepared();
        TIBCustomDataSet::InternalExecQuery();
        rowsAffectedPending_ = true;
        // Asked now, because ending the transaction below releases the statement, and
        // StatementsReleasing cancels a count still pending.
        if (StartedTransaction()) RowsAffected();
    } catch (...) {
        AbandonTransaction(true, true);
        throw;
    }
    if (StartedTransaction()) DeactivateTransaction(true);
}

int32_t TIBQuery::RowsAffected() {
    if (rowsAffectedPending_) {
        // Cleared before the call, so the server is asked at most once per execution, even when
        // the call raises.
        rowsAffectedPending_ = false;
        if (SelectStatement().Prepared()) rowsAffected_ = SelectStatement().RowsAffected();
    }
    return rowsAffected_;
}

void TIBQuery::ExecSQL() { InternalExecQuery(); }

void TIBQuery::SetFiltered(bool value) {
    bool changed = value != Filtered();
    TIBCustomDataSet::SetFiltered(value);
    if (changed && Active()) {
        Close();
        Open();
    }
}
