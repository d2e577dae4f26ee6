// Reading a mailbox (IMAP or POP3, by the server record's service) into the
// mail tables: each message not stored yet is read and stored, stored ones no
// longer listed are marked deleted, old ones are deleted on the server, and
// over IMAP read ones go to an archive folder.
//
// The server is changed only for messages whose rows are committed: the import
// commits (retaining) after the listing, every 50 stored messages and before
// each deletion, move or expunge, even in a transaction the caller started.
#pragma once

#include <string>

#include "net/blocksocket.h"

class TIBTransaction;

// Days is not read: the days come from the server parameter DIAS_ANTES_BORRAR.
void ImportFromPOP3(TIBTransaction* tr, const std::string& serverCode, int days, const THookSocketStatus& onStatus,
                    const THookMonitor& onMonitor);
