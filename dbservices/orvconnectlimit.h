// The time limit on connecting to a database server, and this run's memory of
// servers that failed on the network. Debian's Firebird client does not bound
// the TCP connect of an attach, so the connection set-up first makes a TCP
// connect of its own within the limit, then attaches with the limit as its
// connect_timeout; a server that failed on the network is not tried again in
// the same run.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// The limit is a setting: this environment variable (whole seconds), or 15.
constexpr const char* ConnectTimeoutEnvVar = "ORVEL_CONNECT_TIMEOUT";
constexpr int DefaultConnectTimeout = 15;
int ConnectTimeLimit();
// Sets the limit for the process (0 restores the default).
void SetConnectTimeLimit(int seconds);

// Runs the close of connections to dbName whose work is committed on a thread
// of its own: a close that the server does not answer within the limit is
// left behind (traced at tlError), so that a stalled server cannot keep the
// process alive. False when it was left behind; the close's own exception
// passes on.
bool CloseWithinConnectLimit(const std::string& dbName, std::function<void()> close);

// For the name an attachment is made with (ConnectionName): raises Exception
// when its server failed on the network earlier in this run, when no TCP
// connection to its host and port can be made within the limit (the server is
// then remembered), or when a stop was asked during the wait. Names that are
// attached without the network (the embedded client) pass at once. Without
// connectFirst only the memory of failures (and a stop) is asked.
void CheckServerReachable(const std::string& connName, bool connectFirst = true);
// Remembers the server of the name as failed on the network, with the reason.
void NoteNetworkFailure(const std::string& connName, const std::string& why);
// Whether a Firebird error code means that the network failed (host
// unreachable, connection refused or lost, connect time-out).
bool IsNetworkErrorCode(int64_t code);
// Forgets the failures (tests).
void ClearNetworkFailures();
