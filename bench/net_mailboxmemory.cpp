// Peak memory of the mailbox import reading one large message of 10, 50 and
// 100 MB from dovecot of scripts/netpeers.sh, over IMAP and over POP3: a
// message that is a short text and an attachment in base64, one that is a
// single text body, and one with a single header line of that size. Each import runs in a process of its own (the test tool
// net_mailimport, tracing at its finest level), whose peak resident size is
// taken. Beside it, interleaved: curl fetching the same message (the peer
// tool), and the tool importing a mailbox with one short message (what the
// process takes without a large message). Goal: the import's peak at most
// 3 x the message.
//   bench_net_mailboxmemory [size in MB...]
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "tests/net/mailboxtestutil.h"

namespace {

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Starts programs and tells their peak resident size. A process's peak
// counts what its parent held when it was started, so the programs are
// started by a small process of its own, made before this one grows.
class TLauncher {
public:
    TLauncher() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            Serve(down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        out_ = down[1];
        in_ = up[0];
    }
    ~TLauncher() {
        close(out_);
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Runs the program to its end; its peak resident size in MB, -1 when it failed.
    double PeakMB(const std::vector<std::string>& args) {
        std::string request;
        for (const auto& a : args) request += a + '\0';
        const uint32_t n = static_cast<uint32_t>(request.size());
        if (write(out_, &n, sizeof n) != sizeof n || write(out_, request.data(), n) != static_cast<ssize_t>(n))
            return -1;
        long kb = -1;
        if (read(in_, &kb, sizeof kb) != sizeof kb) return -1;
        return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
    }

private:
    [[noreturn]] static void Serve(int in, int out) {
        for (;;) {
            uint32_t n = 0;
            if (read(in, &n, sizeof n) != sizeof n) _exit(0);
            std::string request(n, '\0');
            for (size_t got = 0; got < n;) {
                ssize_t r = read(in, request.data() + got, n - got);
                if (r <= 0) _exit(0);
                got += static_cast<size_t>(r);
            }
            std::vector<char*> argv;
            for (size_t at = 0; at < request.size(); at = request.find('\0', at) + 1) argv.push_back(&request[at]);
            argv.push_back(nullptr);
            long kb = -1;
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execvp(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            rusage ru{};
            if (pid > 0 && wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                kb = ru.ru_maxrss;
            if (write(out, &kb, sizeof kb) != sizeof kb) _exit(0);
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

std::string Base64Lines(size_t bytes) {
    std::string raw(bytes, '\0');
    uint32_t x = 12345;
    for (char& c : raw) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    const std::string b64 = Base64Encode(raw);
    std::string out;
    out.reserve(b64.size() + b64.size() / 38);
    for (size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).append("\r\n");
    return out;
}

enum TShape { Attachment, Text, HeaderLine };
const char* const kShapeNames[] = {"attachment", "text", "header"};

// A message of about size bytes: an attachment, a text body, or one header line.
std::string Message(size_t size, TShape shape) {
    std::string m =
        "From: grande@example.com\r\nTo: buzon@example.com\r\nSubject: grande\r\nMessage-ID: <grande@orvel.test>\r\n"
        "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n";
    if (shape == HeaderLine) {
        m += "X-Grande: " + std::string(size, 'h') + "\r\nContent-Type: text/plain\r\n\r\nCorto.\r\n";
    } else if (shape == Attachment) {
        m += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; "
             "charset=utf-8\r\n\r\nAdjunto.\r\n--b1\r\nContent-Type: application/octet-stream; name=\"datos.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             Base64Lines(size / 4 * 3) + "--b1--\r\n";
    } else {
        m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        m.reserve(size + 100);
        for (int i = 0; m.size() < size; ++i) m += "Línea " + std::to_string(i) + " de un cuerpo de texto muy largo.\r\n";
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    TLauncher launcher;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10, 50, 100};
    SetTraceLevel(tlNone);
    auto peers = testsupport::RunProcess({"bash", testsupport::SourceDir() + "/scripts/netpeers.sh", "start"});
    if (peers.ExitCode != 0) {
        std::fprintf(stderr, "netpeers.sh start failed:\n%s\n", peers.Output.c_str());
        return 1;
    }
    const std::string tool = testsupport::BinaryDir() + "/tests/tools/net_mailimport";
    const std::string db = mailboxtest::MailboxDatabase();
    mailboxtest::RawConnection c(db);
    testsupport::TempDir tmp("mbxmem");
    auto import = [&](const std::string& user, const std::string& service) {
        const std::string code = mailboxtest::ServerRecord(c, service, user, "TLS=N");
        const double mb = launcher.PeakMB({tool, db, code, tmp.File("trace.log")});
        for (const char* t : {"EMAIL_PARTES_MIME", "EMAIL_DEST"})
            c.Exec(std::string("delete from ") + t + " where ID_EMAIL in (select ID from EMAIL_CAB where COD_SERVIDOR = " +
                   mailboxtest::Quote(code) + ")");
        c.Exec("delete from EMAIL_CAB where COD_SERVIDOR = " + mailboxtest::Quote(code));
        std::remove(tmp.File("trace.log").c_str());
        return mb;
    };
    // The process without a large message.
    const std::string small = mailboxtest::MailboxUser("memsmall");
    {
        std::ofstream(tmp.File("small.eml"), std::ios::binary) << Message(2000, Text);
        mailboxtest::Deliver(small, "INBOX", {tmp.File("small.eml")});
    }
    std::printf("peak resident size of one import (its own process), by message; load average %s\n",
                LoadAverage().c_str());
    for (int mbytes : sizes) {
        for (TShape shape : {Attachment, Text, HeaderLine}) {
            const std::string text = Message(static_cast<size_t>(mbytes) * 1000 * 1000, shape);
            const double size = static_cast<double>(text.size()) / (1024.0 * 1024.0);
            const std::string user = mailboxtest::MailboxUser("mem");
            {
                std::ofstream(tmp.File("big.eml"), std::ios::binary) << text;
                mailboxtest::Deliver(user, "INBOX", {tmp.File("big.eml")});
                std::remove(tmp.File("big.eml").c_str());
            }
            for (const char* service : {"IMAPT", "POP3T"}) {
                const bool imap = service[0] == 'I';
                const double base = import(small, service);
                const double peak = import(user, service);
                const std::string url = imap ? "imap://127.0.0.1:1143/INBOX/;UID=1" : "pop3://127.0.0.1:1110/1";
                const double curl = launcher.PeakMB({"curl", "-s", "--user", user + ":" + user + "-pw", url, "-o", "/dev/null"});
                std::printf(
                    "%6.1f MB %-10s %s: import peak %7.1f MB = %4.2f x the message (%4.2f x above the %5.1f MB of "
                    "a short message)   reference curl %6.1f MB   import / curl %5.1f   load %s\n",
                    size, kShapeNames[shape], imap ? "IMAP" : "POP3", peak, peak / size,
                    (peak - base) / size, base, curl, curl > 0 ? peak / curl : 0.0, LoadAverage().c_str());
                std::fflush(stdout);
            }
            std::filesystem::remove_all(std::filesystem::path(mailboxtest::PeersDir()) / "mail" / user);
        }
    }
    return 0;
}
