// The single-instance guard: whether another process of the system runs under an
// instance name, and the claim of that name for the rest of this process's life.
//
// A marker is a pair of files named after "tuniqueinstance_" + the instance
// name in a folder of the user's own that no one else can write: a lock file,
// whose flock is the claim (atomic: a second claimant fails at once), and the
// socket of the message server. Asking is a connect that leaves nothing behind;
// the kernel releases the lock and closes the socket when the holding process
// ends, however it ends (SIGKILL included). Only the user's own processes count
// as running: other users can neither claim, block nor reach a marker.
#pragma once

#include <cstdint>
#include <string>

// The marker name: "tuniqueinstance_" + the instance name, or with an empty
// instance name "tuniqueinstance_" + the executable's file name.
std::string InstanceServerId(const std::string& identifier);

// A name cut to maxBytes deterministically: the name itself when it fits, else
// its head followed by "#" and a digest of the whole name (the same name always
// gives the same result, different names different ones).
std::string ShortenedName(const std::string& name, size_t maxBytes);

// The file name (without extension) actually used for a marker name: the name
// shortened to MaxInstanceSocketName, which leaves room in a socket address.
std::string InstanceSocketName(const std::string& serverId);
constexpr size_t MaxInstanceSocketName = 80;

// The markers' folder is a setting: this environment variable, or
// ".orvelservices" in the user's home folder (from the user database), or
// "/tmp/orvelservices-<uid>" for a user without a home of their own. It is
// created 0700; one that is a link, belongs to another user or that others can
// write is refused (EOSError naming it).
constexpr const char* InstanceDirEnvVar = "ORVEL_INSTANCE_DIR";
std::string InstanceMarkerFolder();

// The process's arguments 1 to the last, each followed by "|"; empty without
// arguments.
std::string JoinedCommandLine();

// True when another process holds the marker of the instance name.
// sendParameters: when it runs, send it this process's joined command line.
// startServer: when none runs, claim the name for this process (a name this
// process already holds reports False and is kept). A failure of the socket
// facility raises EOSError.
bool InstanceAlreadyRunning(const std::string& identifier, bool sendParameters, bool startServer);

// Removes the files of this process's markers: for a process about to end
// without running its exit handlers (std::_Exit).
void ReleaseInstanceMarkers() noexcept;

// True when this process holds the marker of the instance name.
bool InstanceHeldByThisProcess(const std::string& identifier);
