// Helpers of the tests of the batch run's delivery on the real peers: the
// fixture database with server records, messages aiosmtpd saved, and running
// one batch thread with the mail and file delivery.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/orvsmtpdelivery.h"
#include "tests/batch/batchtestutil.h"
#include "tests/net/mailtestutil.h"

namespace smtptest {

inline const std::string& DB() {
    static std::string db =
        testsupport::CreateFixtureDatabase("batch_smtp", {"dbservices_base.sql", "app_scheduler.sql", "batch_run.sql",
                                                          "batch_errormail.sql", "net_mail.sql", "batch_delivery.sql"});
    return db;
}

inline std::string MailPeerDir() {
    std::string d = GetEnvironmentVariable("ORVEL_MAILPEERS_DIR");
    return d.empty() ? "/tmp/orvel-mailpeers" : d;
}

inline std::string NetPeerDir() {
    std::string d = GetEnvironmentVariable("ORVEL_NETPEERS_DIR");
    return d.empty() ? "/tmp/orvel-netpeers" : d;
}

// A recipient of this test process only: mark + RunTag() + name.
inline std::string Address(const std::string& name, const std::string& mark = "t") {
    return mark + "-" + testsupport::RunTag() + "-" + name + "@test.local";
}

// The saved messages whose envelope names the address, oldest first.
inline std::vector<std::string> Received(const std::string& address) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(MailPeerDir() + "/mail")) {
        if (e.path().extension() != ".eml") continue;
        const std::string text = ReadFileToString(e.path().string());
        const size_t end = text.find("\r\n", text.find("X-RcptTo:"));
        if (text.substr(0, end).find(address) != std::string::npos) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Removes the empty tables of this fixture's delivery rows too.
inline void Reset(const std::string& db) {
    batchtest::ResetBatchTables(db);
    testsupport::RunIsql(db, "delete from QV_TAREA_EMAIL_IMAGENES; delete from TIPO_DOCUMENTO; commit;");
}

// Runs the batch thread to its end with the mail and file delivery, one send
// attempt without waiting unless the arguments say otherwise.
inline batchtest::TRunOutcome RunBatch(const std::string& db, const std::string& code,
                                       std::vector<std::string> extraArgs = {"-j", "1", "-k", "0"}) {
    auto params = batchtest::BatchParams(db, code, "20240301", extraArgs);
    if (!GetEnvironmentVariable("ORVEL_TEST_TRACE").empty()) SetTraceParams(tlAll, "", ".old%", 5, false, true);
    TDBExecLoteThread thread(*params, std::make_unique<TOrvSmtpDelivery>());
    thread.Start();
    thread.WaitFor();
    batchtest::TRunOutcome r;
    r.Failed = thread.RunFailed();
    r.FailureText = thread.RunFailureText();
    return r;
}

}  // namespace smtptest
