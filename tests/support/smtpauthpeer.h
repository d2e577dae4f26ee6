// The SMTP peer of one test process that counts its connections
// (tests/net/smtpauthpeer.py: aiosmtpd with STARTTLS and AUTH on ports the
// system picks). The peer ends with the object, or with the process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace testsupport {

class TSmtpAuthPeer {
public:
    // certDir: the test CA's folder of the net peers (ca.pem, localhost.both.pem).
    explicit TSmtpAuthPeer(const std::string& certDir);
    ~TSmtpAuthPeer();
    TSmtpAuthPeer(const TSmtpAuthPeer&) = delete;
    TSmtpAuthPeer& operator=(const TSmtpAuthPeer&) = delete;

    // The port of a listener (starttls, login, plain, dropping, toolong); 0 when the peer did not start.
    int Port(const std::string& listener) const;
    std::string PortText(const std::string& listener) const { return std::to_string(Port(listener)); }
    // "<listener> <connection> <command>" lines so far.
    std::vector<std::string> Log() const;
    // Connections a listener took so far.
    int Connections(const std::string& listener) const;
    // The commands of a listener's connections after the first `after`, in order.
    std::vector<std::string> Commands(const std::string& listener, int after = 0) const;
    // The saved messages so far, in the order they arrived.
    std::vector<std::string> Messages() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::map<std::string, int> ports_;
};

}  // namespace testsupport
