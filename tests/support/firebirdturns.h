// What a byte relay (TFaultRelay) can tell of a Firebird client's
// conversation, so that a test can freeze it at a chosen moment. The first
// message of a connection (op_connect) names the database file in clear; after
// the authentication the client either starts wire encryption (op_crypt, in
// clear) and attaches in its next turn, or attaches in clear (op_attach).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/faultrelay.h"

namespace testsupport {

class TFirebirdTurns {
public:
    // For the attachments to the database file at path.
    explicit TFirebirdTurns(std::string path) : path_(std::move(path)) {}

    // Call with every turn the relay reports, in order. Which attachment to
    // the database the turn's connection carries, counted in the order they
    // were made from 1; 0 for other connections (a service manager's).
    int Attachment(const TFaultRelay::TTurn& t) {
        if (t.Number == 1 && t.Opening.find(path_) != std::string::npos) ordinal_[t.Connection] = ++attachments_;
        auto it = ordinal_.find(t.Connection);
        return it == ordinal_.end() ? 0 : it->second;
    }
    // Call with every turn too: true for the first turn after the
    // connection's attach (the client's first request to the attachment).
    bool FirstAfterAttach(const TFaultRelay::TTurn& t) {
        constexpr uint32_t opAttach = 19, opCrypt = 96;
        int& attach = attachTurn_[t.Connection];
        const uint32_t op = OpCode(t.Bytes);
        if (op == opCrypt) attach = t.Number + 1;
        if (op == opAttach) attach = t.Number;
        return attach > 0 && t.Number == attach + 1;
    }

private:
    static uint32_t OpCode(const std::string& bytes) {
        if (bytes.size() < 4) return 0;
        uint32_t op = 0;
        for (int i = 0; i < 4; ++i) op = op << 8 | static_cast<unsigned char>(bytes[i]);
        return op;
    }

    std::string path_;
    int attachments_ = 0;
    std::map<int, int> ordinal_;
    std::map<int, int> attachTurn_;
};

}  // namespace testsupport
