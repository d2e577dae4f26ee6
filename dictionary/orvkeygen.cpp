/*
 * Finds and produces the number for a new record. The catalogue is searched for a generator or
 * procedure named after the table part and the numbered field, and NextGeneratorValue draws from
 * such a generator; LineNumberBefore instead works the number out from the lines around the
 * current one.
 */
#include "dictionary/orvkeygen.h"

#include <cmath>

#include "fbclient/db.h"
#include "fbclient/ibsql.h"
#include "foundation/sysutils.h"

namespace {

std::string Literal(const std::string& s) { return "'" + StringReplace(s, "'", "''", rfReplaceAll) + "'"; }

std::string FirstName(TIBTransaction* tr, const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(tr->DefaultDatabase());
    q.SetTransaction(tr);
    q.SetSQLText(sql);
    q.ExecQuery();
    std::string name = q.Eof() ? std::string() : Trim(q.Fields(0).GetAsString());
    q.Close();
    return name;
}

}  // namespace

std::string KeyTablePart(const std::string& tableName) {
    // One marker is removed at most: VW_CLIENTES and CLIENTES_VW give CLIENTES, VW_A_VW gives
    // A_VW.
    if (StartsText("VW_", tableName)) return tableName.substr(3);
    if (tableName.size() >= 3 && SameText(tableName.substr(tableName.size() - 3), "_VW"))
        return tableName.substr(0, tableName.size() - 3);
    return tableName;
}

std::string FindKeyGenerator(TIBTransaction* tr, const std::string& p, const std::string& c) {
    return FirstName(tr, "select RDB$GENERATOR_NAME from RDB$GENERATORS where RDB$GENERATOR_NAME in (" +
                             Literal("GEN_" + p + "_" + c) + ", " + Literal(p + "_" + c) + ", " + Literal("GEN_" + p) +
                             ", " + Literal(p) + ") ");
}

std::string FindKeyProcedure(TIBTransaction* tr, const std::string& p, const std::string& c) {
    return FirstName(tr, "select RDB$PROCEDURE_NAME from RDB$PROCEDURES where RDB$PROCEDURE_NAME in (" +
                             Literal("GEN_" + p + "_" + c) + ", " + Literal(p + "_" + c) + ", " + Literal("GEN_" + p) +
                             ") ");
}

int64_t NextGeneratorValue(TIBTransaction* tr, const std::string& generator) {
    TIBSQL q;
    q.SetDatabase(tr->DefaultDatabase());
    q.SetTransaction(tr);
    // gen_id adds 1 and returns the new value; generators stand outside transactions, so a
    // rollback does not give the number back.
    q.SetSQLText("select gen_id(" + generator + ", 1) " + "from rdb$database");
    q.ExecQuery();
    const int64_t value = q.Fields(0).GetAsInt64();
    q.Close();
    return value;
}

int64_t LineNumberBefore(TDataSet* dataset, const std::string& campoInc, bool manual) {
    TField* field = dataset->FindField(campoInc);
    int64_t n = field != nullptr ? field->AsLargeInt() : 0;
    if (!manual) return n + 10000;
    if (n == 0) n = 20000;
    const TBookmark here = dataset->GetBookmark();
    dataset->Prior();
    // At the first line Prior does not move, so the lower neighbour counts as 0: 20000 gives
    // 10000. Between 10000 and 20000 the result is 15000; 5 and 8 give 6.5, rounded to 6.
    const int64_t m = dataset->Bof() || field == nullptr ? 0 : field->AsLargeInt();
    if (!here.empty()) dataset->GotoBookmark(here);
    return static_cast<int64_t>(std::nearbyint(static_cast<double>(n + m) * 0.5));
}
