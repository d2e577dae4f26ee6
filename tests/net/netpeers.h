// What the net tests know of the peers that scripts/netpeers.sh runs on
// 127.0.0.1: ports, accounts, the OAuth 2.0 stand-in's switches, peer logs.
#pragma once

#include <string>

#include "net/orveloauth2.h"

namespace netpeers {

constexpr int SmtpStartTls = 2525, SmtpImplicit = 2465, SmtpNoTls = 2526, SmtpOtherName = 2527, SmtpSelfSigned = 2528,
              Silent = 2599, Https = 8443, HttpsOtherName = 8444, HttpsSelfSigned = 8445, HttpsClientCert = 8446,
              Http = 8080, OAuth = 9443;
constexpr const char* ClientId = "orvel-client";
constexpr const char* ClientSecret = "cs-7f3a9b";

std::string Dir();
std::string CertFile(const std::string& name);
// The lines a peer logged since the last Truncate.
std::string Log(const std::string& name);
void TruncateLog(const std::string& name);
// A client id of the stand-in that no other test process uses: switches and
// the record of requests belong to it.
std::string UniqueClient(const std::string& tag);
// Sends switch fields (JSON members without braces) for a client to the stand-in.
void Control(const std::string& client, const std::string& fields);
// The stand-in's record of the requests it served for a client.
std::string StandInState(const std::string& client);
// A client on the stand-in (Google preset, hosts pointed at it).
std::unique_ptr<TVOAuth2> StandInClient(const std::string& tokenJson, const std::string& client);

}  // namespace netpeers
