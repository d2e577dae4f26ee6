// Whether a dovecot user of the net peers can log in over IMAP yet.
#pragma once

#include <string>

#include "net/connections.h"
#include "net/mailclients.h"
#include "net/serverdata.h"

// dovecot reads its passwd-file again at most once a second: a new user logs
// in once it has been seen.
inline bool CanLogIn(const std::string& user) {
    TServerData sd("WAIT", "127.0.0.1", "1143", qvpTCP, user, user + "-pw", "TLS=N", "IMAP", qvxNone, "");
    TVIMAPSend imap;
    bool ok = ConnectIMAP(&sd, &imap);
    if (ok) imap.Logout();
    return ok;
}
