// Helpers of the batch tests: the fixture database, a recording delivery that
// can fail, and running one batch thread to its end.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/unitorvelservicesapp.h"
#include "batch/orvdelivery.h"
#include "batch/unitdbexeclotethread.h"
#include "foundation/sysutils.h"
#include "tests/app/apptestdb.h"
#include "tests/support/testsupport.h"

namespace batchtest {

using apptest::Query;
using apptest::QueryOne;
using Rows = std::vector<std::vector<std::string>>;

// The task user's password of the test server (scripts/firebird.sh).
inline std::string TaskPassword() {
    // An empty value falls back to the default, so clearing the variable does not produce an empty
    // password.
    std::string pw = GetEnvironmentVariable("ORVEL_FB_TASK_PASSWORD");
    return pw.empty() ? std::string("tarea") : pw;
}

// The database is created on the first call, and later calls in the same process get the same one.
// Rows and schema changes therefore carry over from one test to the next, which is why tests call
// ResetBatchTables before inserting their own data.
inline const std::string& DB() {
    static std::string db = testsupport::CreateFixtureDatabase(
        "batch_run", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql", "batch_errormail.sql"});
    return db;
}

// Empties the batch tables (recipients and formats stay).
inline void ResetBatchTables(const std::string& db) {
    // QV_LISTA_DEST and its lines are emptied too, so a test that sends to a list has to insert
    // that list again. The single commit at the end makes the deletions visible to the connections
    // opened later by the run.
    testsupport::RunIsql(
        db,
        "delete from QV_RESULTADO; delete from QV_LOTE; delete from QV_TAREA; delete from "
        "QV_TAREA_DEST; delete from QV_TAREA_PARAM; delete from QV_DOC; delete from QV_DOC_PARAM; "
        "delete from QV_LISTA_DEST; delete from QV_LISTA_DEST_LIN; delete from Z_FORMATO_EXPORT; "
        "delete from Z_DIC_CAMPOS; delete from Z_LOG_CAPTURA; delete from UT_MENSAJES_CAPTURA; "
        "delete from T_TAREA_TRABAJO; delete from QV_LOTE_EXCLUSIVO; delete from DOC_PERFIL; delete from "
        "T_FILAS; commit;");
}

// One call of the delivery.
struct TDeliveryCall {
    // Decides which other fields are filled: "file" sets DocType, Names and Docs, "error" sets
    // Text, From and parts of Email. Fields that a kind does not use stay empty.
    std::string Kind;  // "email", "file", "error"
    TOrvEmail Email;
    std::string From, ReplyTo, Smtp, DocType, Text;
    std::vector<std::string> Names;
    std::vector<std::string> Docs;  // the bytes
};

// Shared between the test and the delivery, so the calls can still be read after the thread and
// its delivery are gone. Passing the same recording to a second run appends to the calls of the
// first.
struct TRecording {
    std::vector<TDeliveryCall> Calls;
    // Called with each call before it is recorded; may raise to fail it.
    std::function<void(const TDeliveryCall&)> OnCall;
    // Returns copies in the order of delivery, so index 0 is the first call of that kind.
    std::vector<TDeliveryCall> Of(const std::string& kind) const {
        std::vector<TDeliveryCall> r;
        for (const auto& c : Calls)
            if (c.Kind == kind) r.push_back(c);
        return r;
    }
};

class TRecordingDelivery : public TOrvDelivery {
public:
    explicit TRecordingDelivery(std::shared_ptr<TRecording> rec) : rec_(std::move(rec)) {}
    void SendEmail(const TOrvDeliveryContext&, const TOrvEmail& email, const std::string& from,
                   const std::string& replyTo, const std::string& smtp, const TStringList& names,
                   const TOrvDocumentList& docs) override {
        TDeliveryCall c;
        c.Kind = "email";
        c.Email.Subject = email.Subject;
        c.Email.BodyPrefix = email.BodyPrefix;
        c.Email.Body = email.Body;
        c.Email.Signature = email.Signature;
        c.Email.To = email.To;
        c.Email.Cc = email.Cc;
        c.Email.Bcc = email.Bcc;
        c.From = from;
        c.ReplyTo = replyTo;
        c.Smtp = smtp;
        Fill(c, names, docs);
        Record(std::move(c));
    }
    void FileDocuments(const TOrvDeliveryContext&, const std::string& docType, const TStringList& names,
                       const TOrvDocumentList& docs) override {
        TDeliveryCall c;
        c.Kind = "file";
        c.DocType = docType;
        Fill(c, names, docs);
        Record(std::move(c));
    }
    void SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) override {
        TDeliveryCall c;
        c.Kind = "error";
        c.Text = text;
        c.From = context.ErrorSender;
        c.Email.To = context.ErrorRecipient;
        // The subject is composed here from the context: CodLote L2 and TaskName T1 give "Error en
        // el lote L2, tarea T1".
        c.Email.Subject = "Error en el lote " + context.CodLote + ", tarea " + context.TaskName;
        Record(std::move(c));
    }

private:
    // Names and documents are copied by separate loops, so a differing number of each shows up in
    // the record instead of being hidden. The bytes are taken at once, and the record does not
    // depend on how long the documents live.
    static void Fill(TDeliveryCall& c, const TStringList& names, const TOrvDocumentList& docs) {
        for (int i = 0; i < names.Count(); ++i) c.Names.push_back(names[i]);
        for (const auto& d : docs) c.Docs.push_back(d->DataString());
    }
    void Record(TDeliveryCall c) {
        // An exception from OnCall leaves before the push, so Calls holds only deliveries that
        // succeeded, and the exception reaches the code that asked for the delivery.
        if (rec_->OnCall) rec_->OnCall(c);
        rec_->Calls.push_back(std::move(c));
    }
    std::shared_ptr<TRecording> rec_;
};

// Run parameters of a batch process for the batch, under an instance name of
// its own (each call another).
inline std::unique_ptr<TOrvelServicesParams> BatchParams(const std::string& db, const std::string& code,
                                                         const std::string& date,
                                                         const std::vector<std::string>& extra = {}) {
    static int counter = 0;
    auto p = std::make_unique<TOrvelServicesParams>();
    // Has to come before the argument list, whose first element, in the place of argv[0], is this
    // path.
    p->SetExecutablePath("/tmp/" + testsupport::RunName("orvbatchtest") + "_" + std::to_string(++counter));
    // Batch and date travel as one argument, such as "L1|20240301". An empty date gives "L7|", and
    // the run then takes its date from the batch's stored last run.
    std::vector<std::string> args = {p->ExecutablePath(),      "-d", db, "-e", code + "|" + date, "-p",
                                     testsupport::FbPassword()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    p->ParseCommandLine(args, error);
    return p;
}

struct TRunOutcome {
    bool Failed = false;
    std::string FailureText;
};

// Runs the batch thread to its end with the recording delivery.
inline TRunOutcome RunBatch(const std::string& db, const std::string& code, const std::string& date,
                            const std::shared_ptr<TRecording>& rec,
                            const std::function<void(TDBExecLoteThread&)>& setup = nullptr,
                            const std::vector<std::string>& extraArgs = {}) {
    // Declared before the thread, so it is destroyed after it and the reference handed to the
    // thread stays valid throughout.
    auto params = BatchParams(db, code, date, extraArgs);
    // By hand: ORVEL_TEST_TRACE=1 shows the run's trace on standard output.
    if (!GetEnvironmentVariable("ORVEL_TEST_TRACE").empty()) SetTraceParams(tlAll, "", ".old%", 5, false, true);
    TDBExecLoteThread thread(*params, std::make_unique<TRecordingDelivery>(rec));
    // Runs before Start, so a test can change the thread's state before any work is done, for
    // instance call Terminate to see that nothing gets written.
    if (setup) setup(thread);
    thread.Start();
    // The outcome and the recording are read only after this wait; Record takes no lock, so
    // reading the calls earlier could race with the running batch.
    thread.WaitFor();
    TRunOutcome r;
    r.Failed = thread.RunFailed();
    r.FailureText = thread.RunFailureText();
    return r;
}

// Makes a quoted SQL literal by doubling each single quote: a'b becomes 'a''b', and empty text
// becomes ''. Going byte by byte is fine for UTF-8, where no byte of a multibyte character equals
// a quote.
inline std::string Sql(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return "'" + out + "'";
}

}  // namespace batchtest
