// The mailbox import's IMAP commands on the network core's logged-in
// connection: tagged commands whose replies may carry literals, and folder
// names quoted in modified UTF-7.
#pragma once

#include <string>
#include <vector>

class TVIMAPSend;

// One untagged response: its text with each literal left as "{n}", and the
// literals' bytes in order.
struct TImapResponse {
    std::string Line;
    std::vector<std::string> Literals;
};

struct TImapReply {
    std::string Word;  // OK, NO, BAD; empty when the connection failed
    std::string Tagged;
    std::vector<TImapResponse> Untagged;
    // The reply as the records show it.
    std::string Text() const;
};

// Runs one command; the result word.
std::string ImapCommand(TVIMAPSend& client, const std::string& command, TImapReply& reply);
// The two halves of ImapCommand, for a command whose reply is read later:
// sends it and gives its tag (empty when the send failed), then reads the
// reply to that tag; the result word.
std::string ImapSend(TVIMAPSend& client, const std::string& command);
std::string ImapReadReply(TVIMAPSend& client, const std::string& tag, TImapReply& reply);

// A folder name (UTF-8) as an IMAP quoted string in modified UTF-7.
std::string ImapQuoteFolder(const std::string& utf8);
std::string ImapEncodeUtf7(const std::string& utf8);
std::string ImapDecodeUtf7(const std::string& name);

// The folder names of a LIST reply, decoded to UTF-8.
std::vector<std::string> ImapListNames(const TImapReply& reply);
// "* n EXISTS" and "[UIDVALIDITY v]" of a SELECT reply.
int64_t ImapExists(const TImapReply& reply);
int64_t ImapUidValidity(const TImapReply& reply);
// The numbers of "* SEARCH" lines.
std::vector<std::string> ImapSearchResult(const TImapReply& reply);
