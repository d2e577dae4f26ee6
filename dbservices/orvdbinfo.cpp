// The catalogue lists and the point-of-sale data of TOrvDB, and its
// reconnection that keeps the attachment's point-of-sale row.
#include <chrono>
#include <thread>

#include "fbclient/ibquery.h"
#include "fbclient/transactionscope.h"
#include "dbservices/orvcatalog.h"
#include "dbservices/orvdb.h"
#include "foundation/trace.h"

struct TOrvDBInfoLists {
    TStringList Tables, UserTables, SysTables, UserViews, SysViews;
    TStringList Procedures, Triggers, TriggerTables;
    // Made at their first read: an empty answer is not asked again.
    std::unique_ptr<TStringList> Indices, Constraints, CheckConstraints, Domains;
    bool SyncClient = false;
    bool SyncServer = false;
    int16_t Tpv = -1;  // 1 point of sale, 0 not, -1 not determined
};

TOrvDBInfoLists& TOrvDB::InfoLists() {
    if (!infoLists_) infoLists_ = std::make_shared<TOrvDBInfoLists>();
    return *infoLists_;
}

namespace {

// A read on the connection of the object, which is opened for it when closed
// and closed again afterwards, also when the read fails.
template <class F>
void ReadOpen(TOrvDB& db, F&& read) {
    const bool wasOpen = db.EnsureOpen();
    try {
        read();
    } catch (...) {
        if (!wasOpen) {
            try {
                db.CloseDB();
            } catch (...) {}
        }
        throw;
    }
    if (!wasOpen) db.CloseDB();
}

void TraceList(const TStringList& list, const char* what) {
    std::string text = list.Text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Trace(tlInfo, IntToStr(list.Count()) + what + (text.empty() ? std::string() : "\r\n" + text));
}

// One of the four lists made at their first read; a failed read leaves it
// unmade, so the next access reads again.
const TStringList& ReadOnce(TOrvDB& db, std::unique_ptr<TStringList>& slot, void (*reader)(TIBDatabase*, TStringList*),
                            const char* what) {
    if (!slot) {
        auto list = std::make_unique<TStringList>();
        ReadOpen(db, [&] { reader(db.Connection(), list.get()); });
        slot = std::move(list);
        TraceList(*slot, what);
    }
    return *slot;
}

}  // namespace

const TStringList& TOrvDB::TableList() {
    TOrvDBInfoLists& i = InfoLists();
    if (i.Tables.Empty()) {
        ReadOpen(*this, [&] {
            ReadTableList(Connection(), &i.SysTables, true, false);
            ReadTableList(Connection(), &i.UserTables, false, false);
            ReadTableList(Connection(), &i.SysViews, true, true);
            ReadTableList(Connection(), &i.UserViews, false, true);
        });
        i.Tables.Clear();
        for (const TStringList* part : {&i.SysTables, &i.UserTables, &i.SysViews, &i.UserViews})
            i.Tables.AddStrings(*part);
        TraceList(i.Tables, " tablas (incluido las del sistema) en la base de datos.");
    }
    return i.Tables;
}

const TStringList& TOrvDB::UserTableList() {
    TableList();
    return InfoLists().UserTables;
}

const TStringList& TOrvDB::SysTableList() {
    TableList();
    return InfoLists().SysTables;
}

const TStringList& TOrvDB::UserViewList() {
    TableList();
    return InfoLists().UserViews;
}

const TStringList& TOrvDB::SysViewList() {
    TableList();
    return InfoLists().SysViews;
}

const TStringList& TOrvDB::ProcedureList() {
    TOrvDBInfoLists& i = InfoLists();
    if (i.Procedures.Empty()) {
        ReadOpen(*this, [&] { ReadProcedureList(Connection(), &i.Procedures); });
        TraceList(i.Procedures, " procedimientos en la base de datos.");
    }
    return i.Procedures;
}

const TStringList& TOrvDB::TriggerList() {
    TOrvDBInfoLists& i = InfoLists();
    if (i.Triggers.Empty()) {
        ReadOpen(*this, [&] { ReadTriggerList(Connection(), &i.Triggers, &i.TriggerTables); });
        TraceList(i.Triggers, " triggeres en la base de datos.");
    }
    return i.Triggers;
}

const TStringList& TOrvDB::TriggerTables() {
    TriggerList();
    return InfoLists().TriggerTables;
}

const TStringList& TOrvDB::IndexList() {
    return ReadOnce(*this, InfoLists().Indices, ReadIndexList, " indices en la base de datos.");
}

const TStringList& TOrvDB::ConstraintList() {
    return ReadOnce(*this, InfoLists().Constraints, ReadConstraintList, " constraints en la base de datos.");
}

const TStringList& TOrvDB::CheckConstraintList() {
    return ReadOnce(*this, InfoLists().CheckConstraints, ReadCheckConstraintList,
                    " check constraints en la base de datos.");
}

const TStringList& TOrvDB::DomainList() {
    return ReadOnce(*this, InfoLists().Domains, ReadDomainList, " domains en la base de datos.");
}

// ---------------------------------------------------------------------------
// Point-of-sale data
// ---------------------------------------------------------------------------

void TOrvDB::LoadTPVInfo() {
    TOrvDBInfoLists& i = InfoLists();
    if (i.Tpv != -1) return;
    if (TableList().IndexOf("TPV_DATOS_EMPRESA") < 0) return;
    ReadOpen(*this, [&] {
        TIBTransaction* tr = ROTransaction();
        TTransactionScope scope(tr, TScopeEnd::Commit, TScopeEnd::Commit);
        {
            // A statement of its own: a cursor of the caller on the default
            // query stays where it is.
            TIBSQL q;
            q.SetDatabase(Connection());
            q.SetTransaction(tr);
            q.SetSQLText("select SINC_CLIENTE, SINC_SERVIDOR, ES_TPV from TPV_DATOS_EMPRESA ");
            q.ExecQuery();
            if (!q.Eof()) {
                i.SyncClient = q.Fields(0).GetAsString() == "S";
                i.SyncServer = q.Fields(1).GetAsString() == "S";
                i.Tpv = q.Fields(2).GetAsString() == "S" ? 1 : 0;
            }
            q.Close();
        }
        scope.Commit();
    });
}

bool TOrvDB::DBIsSyncClient() {
    LoadTPVInfo();
    if (InfoLists().Tpv == -1)
        throw Exception("No se puede averiguar si se trata de una instalación de cliente de sincronización.");
    return InfoLists().SyncClient;
}

bool TOrvDB::DBIsSyncServer() {
    LoadTPVInfo();
    if (InfoLists().Tpv == -1)
        throw Exception("No se puede averiguar si se trata de una instalación de servidor de sincronización.");
    return InfoLists().SyncServer;
}

bool TOrvDB::DBIsTPV() {
    LoadTPVInfo();
    if (InfoLists().Tpv == -1) throw Exception("No se puede averiguar si se trata de una instalación de TPV.");
    return InfoLists().Tpv == 1;
}

// ---------------------------------------------------------------------------
// Reconnection
// ---------------------------------------------------------------------------

void TOrvDB::Reconnect() {
    static const char* const Columns[] = {"ID_TERMINAL",
                                          "COD_EMPLEADO",
                                          "ID_FPAGO",
                                          "COD_FPAGO",
                                          "NOMBRE_MAQUINA",
                                          "USUARIO",
                                          "ID_TURNO",
                                          "ID_CAJA",
                                          "COD_TARIFA",
                                          "SIMULACION",
                                          "SINC_FECHA",
                                          "TIPO_APLICACION",
                                          "COD_DIVISA",
                                          "VISTA_GRANULARIDAD",
                                          "FECHA_TRABAJO",
                                          "FECHA_AGENDA",
                                          "COD_CENTRO_ACTIVIDAD",
                                          "TIPO_AGENDA"};
    static const char* const Optional[] = {"FECHA_AGENDA_MAX", "COD_CALENDARIO", "COD_DEPARTAMENTO"};

    std::string update;
    std::vector<std::pair<std::string, Variant>> kept;
    bool keptRow = false;
    if (TableList().IndexOf("TPV_DATOS_EMPRESA") >= 0) {
        for (const char* c : Columns) {
            update += update.empty() ? "update TPV_DATOS_CONEXION set " : ", ";
            update += std::string(c) + " = :" + c;
        }
        update += " ";
        TIBQuery* q = DefaultROQuery();
        q->Close();
        q->SetSQLText("select * from TPV_DATOS_CONEXION where ID_CONEXION = CURRENT_CONNECTION ");
        q->Open();
        if (!q->IsEmpty()) {
            keptRow = true;
            auto value = [](TField* f) { return f->IsNull() ? Variant::Null() : f->AsVariant(); };
            for (const char* c : Columns) kept.emplace_back(c, value(q->FieldByName(c)));
            for (const char* c : Optional) {
                if (TField* f = q->FindField(c)) {
                    update += std::string(", ") + c + " = :" + c;
                    kept.emplace_back(c, value(f));
                }
            }
            update += " where ID_CONEXION = CURRENT_CONNECTION ";
        }
        q->Close();
    }

    CloseDB();
    const uint64_t start = GetTickCount64();
    while (GetTickCount64() - start < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    OpenDB();

    if (keptRow) {
        TIBQuery* q = DefaultRWQuery();
        q->Close();
        q->SetSQLText(update);
        for (const auto& [name, v] : kept) {
            // A null value leaves its parameter without value: it writes NULL.
            TIBXSQLVAR& p = q->ParamByName(name);
            if (v.IsNull())
                p.SetIsNull(true);
            else
                p.SetAsVariant(v);
        }
        q->ExecSQL();
        RWTransaction()->Commit();
    }
}
