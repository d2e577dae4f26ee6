// Mailbox import benchmark against dovecot of scripts/netpeers.sh: 1,000
// generated messages read from one IMAP INBOX into the mail tables, against
// curl fetching the same messages by UID on one connection
// (curl -s 'imap://.../INBOX/;UID=[1-1000]'), interleaved in one run.
//   bench_net_mailbox [messages] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/fbcallcount.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orvmailimport.h"
#include "tests/net/mailboxtestutil.h"

namespace {

double Seconds(uint64_t t0) { return static_cast<double>(GetTickCount64() - t0) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    SetTraceLevel(tlNone);
    auto peers = testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/netpeers.sh", "start"});
    if (peers.ExitCode != 0) {
        std::fprintf(stderr, "netpeers.sh start failed:\n%s\n", peers.Output.c_str());
        return 1;
    }
    testsupport::TempDir tmp("mbxbench");
    auto manifest = mailboxtest::Generate(tmp.Path(), messages);
    std::string user = mailboxtest::MailboxUser("bench");
    std::vector<std::string> files;
    for (const auto& m : manifest) files.push_back(tmp.File(m["file"]));
    mailboxtest::Deliver(user, "INBOX", files);
    mailboxtest::RawConnection c(mailboxtest::MailboxDatabase());
    fbcount::Install();
    const std::string url = "imap://127.0.0.1:1143/INBOX/;UID=[1-" + std::to_string(messages) + "]";
    for (int r = 1; r <= rounds; ++r) {
        uint64_t t0 = GetTickCount64();
        auto curl = testsupport::RunProcess({"curl", "-s", "--user", user + ":" + user + "-pw", url}, "", false);
        double tc = Seconds(t0);
        if (curl.ExitCode != 0) {
            std::fprintf(stderr, "curl failed (%d)\n", curl.ExitCode);
            return 1;
        }
        std::string code = mailboxtest::ServerRecord(c, "IMAPT", user, "TLS=N");
        t0 = GetTickCount64();
        auto before = fbcount::Take();
        ImportFromPOP3(c.tr.get(), code, 7, nullptr, nullptr);
        double ti = Seconds(t0);
        auto after = fbcount::Take();
        std::string stored =
            c.Scalar("select count(*) from EMAIL_CAB where COD_SERVIDOR = " + mailboxtest::Quote(code));
        std::printf(
            "round %d: import %d messages (%s stored) %8.2f s = %7.1f msg/s   reference curl by UID, one "
            "connection %8.2f s = %7.1f msg/s   time ratio %.2f\n",
            r, messages, stored.c_str(), ti, messages / ti, tc, messages / tc, tc > 0 ? ti / tc : 0.0);
        std::printf("  client library calls per message: %s\n", fbcount::PerItem(before, after, messages).c_str());
        std::fflush(stdout);
    }
    return 0;
}
