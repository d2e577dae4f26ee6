/*
 * Decides whether a host is this machine by comparing addresses as text. Loopback names are
 * settled by string comparison alone; for other hosts IsLocalIP resolves the machine's own host
 * name, adds the addresses of its interfaces and looks for the host's address in that list. Both
 * sources pass through AddressText, so that equal addresses have equal spelling.
 */
#include "foundation/orvnetbase.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// A family other than IPv4 or IPv6 gives an empty text, which both collectors below leave out.
std::string AddressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Every address a name resolves to, in resolver order, without repeats.
std::vector<std::string> Resolve(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from returning an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        std::string a = AddressText(ai->ai_addr);
        if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

void AddInterfaceAddresses(std::vector<std::string>& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may be listed without an address, and AddressText would dereference the
        // null pointer.
        if (!i->ifa_addr) continue;
        std::string a = AddressText(i->ifa_addr);
        if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeifaddrs(list);
}

}  // namespace

bool IsLocalIP(const std::string& host) {
    Trace(tlTrace, "IsLocalIP (" + host + ")...");
    if (LowerCase(host) == "localhost" || host == "127.0.0.1" || host == "::1") return true;
    char nameBuf[256] = {0};
    std::string localName;
    // The last byte stays zero, so a name that fills the buffer is still terminated.
    if (::gethostname(nameBuf, sizeof nameBuf - 1) == 0) localName = nameBuf;
    std::vector<std::string> local = Resolve(localName);
    AddInterfaceAddresses(local);
    std::vector<std::string> hostAddrs = Resolve(host);
    // The host's first address alone decides; further ones are not compared.
    std::string serverIp = hostAddrs.empty() ? std::string() : hostAddrs.front();
    std::string list;
    for (const std::string& a : local) list += (list.empty() ? "" : ",") + a;
    Trace(tlTrace, "...IsLocalIP: Server-IP: " + serverIp + " / LocalName: " + localName + " = " + list);
    if (serverIp.empty()) return false;
    if (serverIp == "127.0.0.1" || serverIp == "::1") return true;
    return std::find(local.begin(), local.end(), serverIp) != local.end();
}
