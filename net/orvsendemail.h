// Sending e-mail: the one MIME message built from a body that may be plain
// text or HTML, its pictures and attachments, and its delivery over SMTP with
// retries.
#pragma once

#include <string>
#include <vector>

#include "foundation/classes.h"

// One attachment handed in by the caller: its name (a file name or path) and
// the content, which the caller keeps and frees. A picture of the HTML body
// takes its content from the entry of its name, whose stream is then detached
// (set to null), so it travels once.
struct TEmailStreamAttachment {
    std::string Name;
    TStream* Stream = nullptr;
};
using TEmailStreamList = std::vector<TEmailStreamAttachment>;

// The message as it goes out: the envelope and the bytes, encoded once, that
// every attempt sends.
struct TEmailEnvelope {
    // The effective sender as written (header) and its address (MAIL FROM).
    std::string Sender;
    std::string SenderAddress;
    // Every envelope recipient in order (the sender's hidden copy first), as
    // written and as the address that RCPT TO names.
    std::vector<std::string> Recipients;
    std::vector<std::string> RecipientAddresses;
    std::string Subject;
    std::string Message;
    int Attempts = 1;
    int RetryInterval = 5000;
};

// Everything of the sending routine before the server is reached. False with
// the error text set (and traced at tlError) when the message cannot be made;
// nothing is sent then. Exceptions of reading an attachment file or of the
// MIME writer reach the caller.
bool PrepareEmailSMTP(std::string& errorText, TEmailEnvelope& envelope, const std::string& serverParams,
                      const std::string& serverUserName, const std::string& sender, const std::string& to,
                      const std::string& cc, const std::string& bcc, const std::string& subject,
                      const std::string& body, const std::string& attachmentFiles, const std::string& bodyPrefix,
                      const std::string& bodySignature, TEmailStreamList* attachments, const std::string& replyTo,
                      int attempts, int retryInterval, bool noSenderCopy, const std::string& messageId,
                      const TStringList* extraHeaders);

class TServerData;

// Sends one e-mail through the SMTP server (the one routine through which the
// system sends mail): True when the server accepted the message data. The
// error text is empty on success and says why otherwise; connection failures
// are retried (attempts, below 1 counts as 1; the interval in milliseconds
// before each later attempt, below 0 counts as 5000), a refusal by the server
// ends the attempts. Every attempt sends the same bytes.
bool SendEmailSMTP(std::string& errorText, TServerData* server, const std::string& sender, const std::string& to,
                   const std::string& cc, const std::string& bcc, const std::string& subject, const std::string& body,
                   const std::string& attachmentFiles, const std::string& bodyPrefix, const std::string& bodySignature,
                   TEmailStreamList* attachments, const std::string& replyTo, int attempts, int retryInterval,
                   bool noSenderCopy, const std::string& messageId, const TStringList* extraHeaders);

// The sending part alone: the attempts of a prepared message.
bool SendPreparedEmail(std::string& errorText, TServerData* server, const TEmailEnvelope& envelope);

// The X-Mailer of every message: the program's name and version.
void SetEmailMailer(const std::string& mailer);
const std::string& EmailMailer();

// The text placed in the plain part when the HTML body has no text of its own.
extern const char* const EmailNoHtmlReaderText;
