#include "dbservices/orvdbutils.h"

#include <cstdio>
#include <map>
#include <unistd.h>

#include "foundation/codepage.h"
#include "fbclient/ibapi.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "dbservices/orvdb.h"

// ===========================================================================
// Database names
// ===========================================================================

bool SplitDBName(const std::string& name, std::string& Server, std::string& Service, std::string& Folder,
                 std::string& FileName, std::string& Path) {
    Server.clear();
    Service.clear();
    Folder.clear();
    FileName.clear();
    Path.clear();
    bool local = false;
    size_t p = name.find(':');
    // A ":" at position 1 or 2 is a drive letter of a local path.
    if (p != std::string::npos && p + 1 > 2) {
        Server = name.substr(0, p);
        Path = name.substr(p + 1);
    } else {
        Server = "localhost";
        Path = name;
        local = true;
    }
    size_t q = Server.find('/');
    if (q == std::string::npos) {
        Service = "gds_db";
    } else {
        Service = Server.substr(q + 1);
        Server.erase(q);
    }
    size_t r = Path.rfind('/');
    if (r == std::string::npos) r = Path.rfind('\\');
    if (r == std::string::npos) {
        Folder = ".";
        FileName = Path;
    } else {
        Folder = Path.substr(0, r);
        FileName = Path.substr(r + 1);
    }
    return local;
}

void DBNameOnSameServer(const std::string& name, const std::string& other, std::string& result) {
    result.clear();
    std::string server, service, folder, fileName, path;
    SplitDBName(name, server, service, folder, fileName, path);
    if (other.empty()) return;
    std::string servicePart = service == "gds_db" ? std::string() : "/" + service;
    size_t colon = other.find(':');
    if (colon != std::string::npos && colon + 1 >= 3) {
        result = other;
    } else if (other.find_first_of(":\\/") == std::string::npos) {
        char sep = path.find('\\') != std::string::npos ? '\\' : '/';
        result = server + servicePart + ":" + folder + sep + other;
    } else {
        result = server + servicePart + ":" + other;
    }
}

std::string DBNameOnSameServer(const std::string& name, const std::string& other) {
    std::string result;
    DBNameOnSameServer(name, other, result);
    return result;
}

// ===========================================================================
// Status errors
// ===========================================================================

void RaiseStatusError(const std::string& Msg, const intptr_t* StatusVector) {
    if (StatusVector == nullptr || StatusVector[0] != 1 || StatusVector[1] == 0) return;
    const ISC_STATUS* status = reinterpret_cast<const ISC_STATUS*>(StatusVector);
    const TFbClientApi& api = FbApi();
    int64_t sqlCode = api.isc_sqlcode(status);
    std::string texts;
    const ISC_STATUS* p = status;
    char buf[1024];
    while (api.fb_interpret(buf, sizeof buf, &p) > 0) texts += std::string("\r\n -") + buf;
    char state[6] = {};
    api.fb_sqlstate(state, status);
    std::vector<int64_t> codes;
    for (const ISC_STATUS* s = status; *s != isc_arg_end; s += 2) {
        if (*s == isc_arg_gds) codes.push_back(s[1]);
        if (*s == isc_arg_cstring) ++s;
    }
    throw EIBInterBaseError(Msg + " : " + texts, sqlCode, StatusVector[1], state, std::move(codes));
}

// ===========================================================================
// Identifiers, event levels, column cuts
// ===========================================================================

namespace {

bool IsIdentFirst(char c, bool caseSensitive) {
    return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (!caseSensitive && c >= 'a' && c <= 'z');
}

bool IsIdentNext(char c, bool caseSensitive) { return IsIdentFirst(c, caseSensitive) || (c >= '0' && c <= '9'); }

}  // namespace

std::string QuoteIdent(const std::string& Ident, bool CaseSensitive) {
    std::string s = Trim(Ident);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s;
    if (s.empty()) return s;
    bool plain = IsIdentFirst(s[0], CaseSensitive);
    for (size_t i = 1; plain && i < s.size(); ++i) plain = IsIdentNext(s[i], CaseSensitive);
    if (plain) return UpperCase(s);
    return "\"" + StringReplace(s, "\"", "\"\"", rfReplaceAll) + "\"";
}

std::string UnquoteIdent(const std::string& Ident) {
    std::string s = Trim(Ident);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return UpperCase(s);
}

std::string EventLevelName(TTraceLevel Level) {
    int i = static_cast<int>(Level);
    if (i < 0 || i > 6) i = 6;
    return UpperCase(Trim(TraceLevelNamesEs[i]));
}

namespace {

bool ColumnCountsBytes(uint16_t connectionCodePage) {
    return connectionCodePage == CP_NONE || connectionCodePage == 65535;
}

}  // namespace

size_t ColumnLength(const std::string& text, uint16_t connectionCodePage) {
    return ColumnCountsBytes(connectionCodePage) ? text.size() : Utf8Length(text);
}

std::string CutToColumn(const std::string& text, size_t length, uint16_t connectionCodePage) {
    return std::string(ColumnCountsBytes(connectionCodePage) ? Utf8TruncateBytes(text, length)
                                                             : Utf8TruncateChars(text, length));
}

// ===========================================================================
// Query helpers and database logging
// ===========================================================================

namespace {

// A statement of the routine's own on a transaction and its default database.
std::unique_ptr<TIBSQL> NewStatement(TIBTransaction* tr) {
    auto sql = std::make_unique<TIBSQL>();
    sql->SetDatabase(tr->DefaultDatabase());
    sql->SetTransaction(tr);
    return sql;
}

uint16_t ConnectionCodePage(TIBTransaction* tr) {
    TIBDatabase* db = tr != nullptr ? tr->DefaultDatabase() : nullptr;
    return db != nullptr ? db->CodePage() : CP_WIN1252;
}

// The input parameters of a stored procedure, read once per database name and
// procedure (a stored procedure's signature does not change during a run).
struct TProcInput {
    std::string Name;
    int FieldType = 0;
    int SubType = 0;
    bool HasDefault = false;
};

struct TProcParamCache {
    std::mutex lock;
    std::map<std::string, std::vector<TProcInput>> entries;
};

TProcParamCache& ProcParams() {
    static TProcParamCache c;
    return c;
}

std::string ProcCacheKey(TIBTransaction* tr, const std::string& proc) {
    TIBDatabase* db = tr->DefaultDatabase();
    return (db != nullptr ? db->DatabaseName() : std::string()) + '\n' + proc;
}

std::vector<TProcInput> ReadProcInputs(TIBTransaction* tr, const std::string& procName) {
    auto q = NewStatement(tr);
    q->SetSQLText(
        "select a.RDB$PARAMETER_NAME, b.RDB$FIELD_TYPE, b.RDB$FIELD_SUB_TYPE, a.RDB$DEFAULT_SOURCE as SOURCE1, "
        "b.RDB$DEFAULT_SOURCE as SOURCE2 from RDB$PROCEDURE_PARAMETERS a join RDB$FIELDS b on a.RDB$FIELD_SOURCE = "
        "b.RDB$FIELD_NAME and a.RDB$PARAMETER_TYPE = 0 and a.RDB$PROCEDURE_NAME = :procName order by "
        "a.RDB$PARAMETER_NUMBER ");
    q->Prepare();
    q->ParamByName("procName").SetAsString(procName);
    q->ExecQuery();
    std::vector<TProcInput> inputs;
    while (!q->Eof()) {
        TProcInput in;
        in.Name = Trim(q->Fields(0).GetAsString());
        in.FieldType = q->Fields(1).GetAsLong();
        in.SubType = q->Fields(2).IsNull() ? 0 : q->Fields(2).GetAsLong();
        in.HasDefault = !q->Fields(3).IsNull() || !q->Fields(4).IsNull();
        inputs.push_back(std::move(in));
        q->Next();
    }
    q->Close();
    return inputs;
}

}  // namespace

void ClearProcParamCache() {
    std::lock_guard<std::mutex> lock(ProcParams().lock);
    ProcParams().entries.clear();
}

namespace {

// ExecProc; with keepPrepared the statement stays prepared with the
// transaction for the next call with the same parameters (prepared again
// after a reconnect).
void RunProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining, Variant& Outputs,
             bool keepPrepared) {
    Outputs = Variant();
    std::vector<const Variant*> values;
    if (Inputs.IsArray() && Inputs.DimCount() == 1)
        for (int i = Inputs.LowBound(); i <= Inputs.HighBound(); ++i) values.push_back(&Inputs[i]);
    const size_t n = values.size();
    if (Tr == nullptr) throw Exception("ExecProc: transaction not assigned");

    // What this call started is committed, on a failing path too; the
    // caller's transaction gets a retaining commit when asked for.
    TTransactionScope scope(Tr, TScopeEnd::Commit, TScopeEnd::Commit);
    auto endTransaction = [&] {
        if (scope.Started())
            scope.Commit();
        else if (CommitRetaining && Tr->InTransaction())
            Tr->CommitRetaining();
    };
    try {
        const std::string procIdent = QuoteIdent(Proc, false);
        const std::string catalogueName = UnquoteIdent(procIdent);
        const std::string key = ProcCacheKey(Tr, catalogueName);
        std::vector<TProcInput> inputs;
        bool cached = false;
        {
            std::lock_guard<std::mutex> lock(ProcParams().lock);
            auto it = ProcParams().entries.find(key);
            if (it != ProcParams().entries.end()) {
                inputs = it->second;
                cached = true;
            }
        }
        auto choose = [&](const std::vector<TProcInput>& all, std::vector<const TProcInput*>& chosen) {
            chosen.clear();
            for (size_t k = 0; k < all.size(); ++k) {
                // Parameters past the values given keep their defaults.
                if (k + 1 > n && all[k].HasDefault) break;
                chosen.push_back(&all[k]);
            }
            return chosen.size() == n;
        };
        std::vector<const TProcInput*> chosen;
        if (!cached || !choose(inputs, chosen)) {
            // A count that does not fit a remembered signature is checked
            // against the catalogue before it is refused.
            inputs = ReadProcInputs(Tr, catalogueName);
            {
                std::lock_guard<std::mutex> lock(ProcParams().lock);
                ProcParams().entries[key] = inputs;
            }
            cached = false;
            if (!choose(inputs, chosen)) throw Exception("Número de parámetros de entrada está mal");
        }
        std::string list;
        for (const TProcInput* in : chosen) {
            if (!list.empty()) list += ", ";
            list += ":" + in->Name;
        }
        const std::string text = "execute procedure " + procIdent + " " + list;
        std::unique_ptr<TIBSQL> own;
        TIBSQL* st = nullptr;
        if (keepPrepared) {
            st = &Tr->KeptStatement(text);
        } else {
            own = NewStatement(Tr);
            own->SetSQLText(text);
            st = own.get();
        }
        try {
            if (!st->Prepared()) st->Prepare();
        } catch (...) {
            std::lock_guard<std::mutex> lock(ProcParams().lock);
            ProcParams().entries.erase(key);
            throw;
        }
        for (size_t i = 0; i < n; ++i) {
            const Variant& v = *values[i];
            TIBXSQLVAR& p = st->Params()[static_cast<int>(i)];
            if (v.IsClear()) {
                p.SetIsNull(true);
            } else if (chosen[i]->FieldType == 261 && chosen[i]->SubType != 1) {
                TMemoryStream bytes(v.AsString());
                p.LoadFromStream(bytes);
            } else {
                p.SetAsVariant(v);
            }
        }
        st->ExecQuery();
        int cols = st->FieldCount();
        if (cols > 0) {
            std::vector<Variant> out;
            out.reserve(static_cast<size_t>(cols));
            for (int c = 0; c < cols; ++c) {
                TIBXSQLVAR& f = st->Fields(c);
                if (f.IsNull())
                    out.push_back(Variant::Null());
                else if (f.SQLType() == SQL_BLOB)
                    out.emplace_back(f.GetAsString());
                else
                    out.push_back(f.GetAsVariant());
            }
            Outputs = Variant::ArrayOf(out);
        }
        st->Close();
    } catch (...) {
        try {
            endTransaction();
        } catch (...) {}
        throw;
    }
    endTransaction();
}

}  // namespace

void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining,
              Variant& Outputs) {
    RunProc(Tr, Proc, Inputs, CommitRetaining, Outputs, false);
}

void ExecProc(TIBTransaction* Tr, const std::string& Proc, const Variant& Inputs, bool CommitRetaining) {
    Variant outputs;
    ExecProc(Tr, Proc, Inputs, CommitRetaining, outputs);
}

namespace {

TDateTime ServerTimestamp(TIBTransaction* Tr, const char* sql) {
    if (Tr == nullptr) return 0;
    auto st = NewStatement(Tr);
    TTransactionScope scope(Tr, TScopeEnd::Commit, TScopeEnd::Commit);
    st->SetSQLText(sql);
    st->ExecQuery();
    TDateTime result = st->Fields(0).GetAsDateTime();
    st->Close();
    scope.Commit();
    return result;
}

}  // namespace

TDateTime GetServerDate(TIBTransaction* Tr) {
    return ServerTimestamp(Tr, "select cast('today' as timestamp) from rdb$database");
}

TDateTime GetServerNow(TIBTransaction* Tr) {
    return ServerTimestamp(Tr, "select cast('now' as timestamp) from rdb$database");
}

void LogEvento(TTraceLevel Level, const std::string& ObjType, const std::string& Key, const std::string& Name,
               const std::string& Extra, const std::string& Msg, const std::string& Detail, TIBTransaction* Tr,
               bool Flag) {
    std::string keys = AppendItem(AppendItem(Key, Name, ";", 0), Extra, ";", 0);
    Trace(Level, "[" + keys + "]: " + Msg);
    if (!Detail.empty()) Trace(Level, Detail);
    uint16_t cp = ConnectionCodePage(Tr);
    auto text = [&](const std::string& s, size_t cut) {
        return s.empty() ? Variant::Null() : Variant(CutToColumn(s, cut, cp));
    };
    Variant inputs = Variant::ArrayOf({
        Variant(CutToColumn(EventLevelName(Level), 10, cp)),
        text(ObjType, 20),
        text(Key, 60),
        text(Name, 60),
        text(Extra, 60),
        text(Msg, 255),
        Detail.empty() ? Variant::Null() : Variant(Detail),
        Variant(std::string(Flag ? "S" : "N")),
    });
    Variant outputs;
    RunProc(Tr, "Z_LOG_MSG", inputs, false, outputs, true);
}

void RegistraDepuracion(const std::string& Objeto, const std::string& Texto, TIBTransaction* Tr) {
    if (Tr == nullptr) return;
    auto q = NewStatement(Tr);
    q->SetSQLText("execute procedure Z_REGISTRA_DEPURACION (:objeto, :texto) ");
    TTransactionScope scope(Tr);
    q->Prepare();
    uint16_t cp = ConnectionCodePage(Tr);
    q->ParamByName("objeto").SetAsString(CutToColumn(Objeto, 60, cp));
    q->ParamByName("texto").SetAsString(CutToColumn(Texto, 255, cp));
    q->ExecQuery();
    scope.Commit();
}

int64_t GetGeneratorValue(TIBTransaction* Tr, const std::string& GeneratorName) {
    if (Tr == nullptr) throw Exception("No se puede leer la secuencia " + GeneratorName + ".");
    auto q = NewStatement(Tr);
    TTransactionScope scope(Tr);
    q->SetSQLText("select GEN_ID(" + QuoteIdent(GeneratorName, false) + ",1) as SECUENCIA from rdb$database ");
    q->ExecQuery();
    if (q->Eof()) throw Exception("No se puede leer la secuencia " + GeneratorName + ".");
    int64_t value = q->FieldByName("SECUENCIA").GetAsInt64();
    q->Close();
    scope.Commit();
    return value;
}

// ===========================================================================
// Query preparation with date macros and positional parameters
// ===========================================================================

namespace {

bool IsIdentChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Replaces every occurrence of a macro. A bare ":_FE" is replaced only where
// it stands alone: not where it begins a ":_FE(" macro or a longer name.
std::string ReplaceMacro(const std::string& sql, const std::string& macro, const std::string& name, bool bare) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t q = sql.find(macro, p);
        if (q == std::string::npos) break;
        size_t after = q + macro.size();
        bool alone = !bare || after >= sql.size() || (sql[after] != '(' && !IsIdentChar(sql[after]));
        out.append(sql, p, q - p);
        out += alone ? name : macro;
        p = after;
    }
    out.append(sql, p, std::string::npos);
    return out;
}

}  // namespace

void PrepareQuery(TIBQuery* Query, const std::string& SQL, const std::vector<Variant>& Values,
                  const TStringList* NamedParams, bool SkipCheck, TDateTime RefDate) {
    const std::string queryName = Query->Name();
    Trace(tlTrace, "PrepareQuery " + queryName + ": " + SQL);
    Trace(tlTrace, SQL);
    if (RefDate == 0) RefDate = Now();

    std::string sql = SQL;
    TStringList macros, dateParams;
    int c = 0;
    size_t from = 0;
    for (;;) {
        TStringList args;
        int cmdPos = 0, endPos = 0;
        std::string rest = sql.substr(from);
        if (!ExtractCommandArgs(":_FE", rest, args, cmdPos, endPos)) break;
        size_t start = from + static_cast<size_t>(cmdPos) - 1;
        size_t end = from + static_cast<size_t>(endPos) - 1;
        std::string macro = sql.substr(start, end - start);
        bool bare = macro == ":_FE";
        if (bare && end < sql.size() && IsIdentChar(sql[end])) {
            // ":_FE" as the start of another name is no macro.
            from = end;
            continue;
        }
        std::string name = ":$FE" + IntToStr(c);
        std::string expression = args.Count() == 0 ? std::string("FE") : "FE(" + args[0] + ")";
        sql = ReplaceMacro(sql, macro, name, bare);
        macros.Add(macro.substr(1));
        dateParams.Add("$FE" + IntToStr(c) + "=" + expression);
        ++c;
        from = start;
    }

    TStringList lines;
    lines.SetText(sql);
    Trace(tlTrace, "...sql cambiado:");
    Trace(tlTrace, sql);
    Trace(tlTrace, "Lineas:");
    for (const auto& item : lines) Trace(tlTrace, item.Str);
    Trace(tlTrace, "sl.Text:" + lines.Text());
    Trace(tlTrace, "Lineas:");
    TStringList scratch;
    scratch.SetText(sql);
    Trace(tlTrace, "q2.SQL.Text:" + scratch.Text());

    Query->SQL().Clear();
    Query->SQL().SetText(sql);
    Trace(tlTrace, std::string("q.SQL.Text:") + Query->ClassName());
    Trace(tlTrace, Query->SQL().Text());
    Trace(tlTrace, "Lineas:");
    for (const auto& item : Query->SQL()) Trace(tlTrace, item.Str);

    Query->Prepare();
    TIBXSQLDA& params = Query->Params();
    for (int i = 0; i < params.Count(); ++i) params[i].Clear();

    for (int k = 0; k < dateParams.Count(); ++k) {
        TDateTime date = 0;
        ParseFecha(dateParams.ValueFromIndex(k), date, "FE", RefDate);
        Trace(tlTrace, "Setting parameter " + macros[k] + " to " + FormatDateTime("yyyy-mm-dd hh:nn:ss", date));
        if (TIBXSQLVAR* p = params.GetXSQLVARByName("$FE" + IntToStr(k))) p->SetAsDateTime(date);
    }
    for (size_t i = 0; i < Values.size(); ++i)
        if (TIBXSQLVAR* p = params.GetXSQLVARByName("_" + IntToStr(static_cast<int64_t>(i))))
            p->SetAsVariant(Values[i]);
    if (NamedParams != nullptr) {
        for (int k = 0; k < NamedParams->Count(); ++k) {
            std::string name = NamedParams->Names(k);
            if (name.empty()) continue;
            if (TIBXSQLVAR* p = params.GetXSQLVARByName(name))
                p->SetAsString(ValueOfPair((*NamedParams)[k], TOrvCharSet{}));
        }
    }
    if (!SkipCheck) {
        for (int i = 0; i < params.Count(); ++i) {
            const std::string& name = params[i].Name();
            if (StartsStr("$FE", name)) continue;
            if (NamedParams != nullptr && NamedParams->IndexOfName(name) >= 0) continue;
            if (name.size() > 1 && name[0] == '_') {
                int32_t k;
                if (TryStrToInt(name.substr(1), k) && k >= 0 && static_cast<size_t>(k) < Values.size()) continue;
            }
            throw Exception("No hay valor para el parametro '" + name + "' en el sql '" + sql + "'");
        }
    }
    Trace(tlTrace, "...PrepareQuery " + queryName);
}
