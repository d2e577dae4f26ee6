// The single-instance guard: whether another process of the system runs under an
// instance name, and the claim of that name for the rest of this process's life.
//
// A marker is an abstract Unix-domain stream socket named "tuniqueinstance_" +
// the instance name. Claiming is one bind (atomic: a second claimant fails at
// once); asking is a connect that leaves nothing behind; the kernel releases the
// name when the holding process ends, however it ends (SIGKILL included).
#pragma once

#include <cstdint>
#include <string>

// The marker name: "tuniqueinstance_" + the instance name, or with an empty
// instance name "tuniqueinstance_" + the executable's file name.
std::string InstanceServerId(const std::string& identifier);

// The socket address actually used for a marker name: the name itself, or, when
// it is longer than an abstract socket address allows, its head followed by "#"
// and a digest of the whole name (the same name always gives the same address).
std::string InstanceSocketName(const std::string& serverId);
// Bytes an abstract socket name may take.
constexpr size_t MaxInstanceSocketName = 107;

// The process's arguments 1 to the last, each followed by "|"; empty without
// arguments.
std::string JoinedCommandLine();

// True when another process holds the marker of the instance name.
// sendParameters: when it runs, send it this process's joined command line.
// startServer: when none runs, claim the name for this process (a name this
// process already holds reports False and is kept). A failure of the socket
// facility raises EOSError.
bool InstanceAlreadyRunning(const std::string& identifier, bool sendParameters, bool startServer);

// True when this process holds the marker of the instance name.
bool InstanceHeldByThisProcess(const std::string& identifier);
