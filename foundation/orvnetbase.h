// Host tests that the database layer needs of the network: whether a server
// name designates this machine.
#pragma once

#include <string>

// True for "localhost" (any case), "127.0.0.1" and "::1", and for a host whose
// address is one of this machine's (the addresses of its host name and of its
// network interfaces). An unresolvable host gives false. Traces at tlTrace.
bool IsLocalIP(const std::string& host);
