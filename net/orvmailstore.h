// Storing one message read from a mailbox into the mail tables: the EMAIL_CAB
// row, its To and Cc recipients (EMAIL_DEST) and one EMAIL_PARTES_MIME row per
// part that is not a multipart container. A failed read leaves a row with the
// error in MENSAJE and a null REMITENTE, so the next run reads it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/orvmimemodel.h"

class TIBSQL;
class TIBTransaction;

// One message of the listing as the store step sees it.
struct TReadMessage {
    std::string Uid;        // as listed
    std::string UidPrefix;  // folder prefix over IMAP ("INBOX|"), empty over POP3
    std::string Folder;     // IMAP folder, empty over POP3
    bool Found = false;     // a row with a null REMITENTE exists
    int64_t FoundId = 0;
    std::string StoredUid() const { return UidPrefix + Uid; }
};

// What the store step needs of the mailbox: the message's bytes.
class TMessageSource {
public:
    virtual ~TMessageSource() = default;
    // False with the server reply text of the records in error.
    virtual bool FetchMessage(const TReadMessage& m, std::string& lines, std::string& error) = 0;
    virtual void ClearSocketError() = 0;
};

// The statements of the store step, prepared once for a whole import.
class TMailStatements {
public:
    explicit TMailStatements(TIBTransaction* tr);
    ~TMailStatements();
    TMailStatements(const TMailStatements&) = delete;
    TMailStatements& operator=(const TMailStatements&) = delete;
    TIBSQL& DeleteDest();
    TIBSQL& DeleteParts();
    TIBSQL& Cab();
    TIBSQL& Dest();
    TIBSQL& Parts();
    TIBSQL& CabHttp();

private:
    TIBSQL& Get(int which);
    TIBTransaction* tr_;
    std::unique_ptr<TIBSQL> q_[6];
};

// The longest UID the UID column holds.
constexpr size_t kMaxStoredUid = 126;

// Reads and stores the message; its ID. Database errors propagate.
int64_t StoreReadMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                         TMessageSource& source, TMimeMess& mime);

// Writes a part (unless it is multipart) and then its sub-parts.
void StoreMimeParts(TIBSQL& statement, const TMimePart& part);

// Binds value cut to size characters (three warnings when cut); empty or
// blank once trimmed binds null.
void SetTruncatedParam(TIBSQL& statement, const std::string& column, size_t size, const std::string& value);
