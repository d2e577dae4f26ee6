// Storing one message read from a mailbox into the mail tables: the EMAIL_CAB
// row, its To and Cc recipients (EMAIL_DEST) and one EMAIL_PARTES_MIME row per
// part that is not a multipart container. A failed read leaves a row with the
// error in MENSAJE and a null REMITENTE, so the next run reads it again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/trace.h"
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
    // True when mime holds these bytes of the message decoded already.
    virtual bool Decoded(const TReadMessage& /*m*/, const std::string& /*lines*/, const TMimeMess& /*mime*/) {
        return false;
    }
    // The message's rows are about to go to the database, which takes a while.
    virtual void Storing() {}
};

// One value of a row: null, a text of the system (converted at the
// connection), bytes, or a blob written already (Data: its id's bytes).
struct TRowValue {
    enum TKind { Null, Text, Bytes, Blob } Kind = Null;
    std::string Data;
};

// The message's EMAIL_CAB row: ID (none for a new message, drawn from
// GEN_EMAIL_CAB), COD_SERVIDOR, UID, FECHA and the columns after it.
struct TCabValues {
    bool HasId = false;
    int64_t Id = 0;
    // The message's look-up runs in the block: its UID in both forms, as the
    // stored row may hold it. A row found read already is left alone.
    bool Lookup = false;
    std::string LookupUid, LookupUidOld;
    std::string Server;
    TRowValue Uid;
    bool HasFecha = false;
    double Fecha = 0;  // TDateTime
    TRowValue Remitente, ContestarA, Asunto, Mensaje, IdMensaje, CabHttp;
};

// A message's statements as the store step runs them: the EMAIL_CAB update or
// insert, then its EMAIL_DEST rows, its EMAIL_PARTES_MIME rows and the
// CAB_HTTP update, sent in their order in EXECUTE BLOCKs (up to a number of
// rows each). The first block (after the message's look-up when asked)
// writes the EMAIL_CAB row and hands its ID back: a message of a few rows is
// one round trip.
class TMailRows {
public:
    explicit TMailRows(TIBTransaction* tr);
    ~TMailRows();
    TMailRows(const TMailRows&) = delete;
    TMailRows& operator=(const TMailRows&) = delete;
    void Begin(TCabValues cab);
    void AddDest(TRowValue destinatario, const std::string& tipo);
    // The part's columns from TIPO_PRIMARIO to CONTENIDO_BIN, in order.
    void AddPart(std::vector<TRowValue> columns);
    void AddCabHttp(TRowValue cabHttp);
    // Runs the EMAIL_CAB statement and the rows added since Begin.
    struct TResult {
        int64_t Id = 0;
        bool Read = false;  // the look-up found the row read: nothing written
        double Fecha = 0;   // its FECHA (TDateTime), 0 when null
    };
    TResult Execute();

private:
    // kind: 'R' rows only, 'K' after the EMAIL_CAB statement, 'L' after the
    // look-up and the EMAIL_CAB statement.
    TIBSQL& Block(char kind, const std::string& kinds);
    // A value too long to travel in a statement's message is written as a
    // blob at once, and its bytes let go: a long message and its long parts
    // are not all held until the statements run.
    void WriteLong(TRowValue& v);
    size_t FirstBlockRows() const;
    TIBTransaction* tr_;
    TCabValues cab_;
    std::string kinds_;  // 'D', 'P' or 'C' per row
    std::vector<std::vector<TRowValue>> values_;
    std::map<std::string, std::unique_ptr<TIBSQL>> blocks_;  // by kind and kinds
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
    TMailRows& Rows() { return rows_; }

private:
    TIBSQL& Get(int which);
    TIBTransaction* tr_;
    std::unique_ptr<TIBSQL> q_[2];
    TMailRows rows_;
};

// The longest UID the UID column holds.
constexpr size_t kMaxStoredUid = 126;

// Reads and stores the message; its ID. Database errors propagate.
int64_t StoreReadMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                         TMessageSource& source, TMimeMess& mime);

// The store step in its halves, for a message that the listing found
// without a read row: the fetch (and decode), then either the store as
// above, once the caller's look-up has filled m.Found, or, after a good
// fetch, the look-up and the store in one block.
struct TFetchedMessage {
    bool Fetched = false;
    std::string Error;  // the server reply text of a failed fetch
};
TFetchedMessage FetchReadMessage(const TReadMessage& m, TMessageSource& source, TMimeMess& mime);
int64_t StoreFetchedMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode,
                            const TReadMessage& m, const TFetchedMessage& fetched, TMessageSource& source,
                            TMimeMess& mime);
// The look-up's row read already: nothing is written (Read set).
TMailRows::TResult StoreNewMessage(TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                                   TMessageSource& source, TMimeMess& mime);

// The store step's trace lines, held on this thread while it is not known
// yet whether the message is read at all: released after a head line (also
// when left by an exception), or dropped.
class THeldTrace {
public:
    explicit THeldTrace(std::string head);
    ~THeldTrace();
    THeldTrace(const THeldTrace&) = delete;
    THeldTrace& operator=(const THeldTrace&) = delete;
    void Release();
    void Drop();

private:
    std::string head_;
    std::vector<std::pair<TTraceLevel, std::string>> lines_;
    THeldTrace* outer_;
    bool done_ = false;
    friend void StoreTrace(TTraceLevel level, const std::string& text);
};
// Trace, or held while a THeldTrace is.
void StoreTrace(TTraceLevel level, const std::string& text);

// Writes a part (unless it is multipart) and then its sub-parts; their
// contents move into the rows.
void StoreMimeParts(TMailRows& rows, TMimePart& part);

// The value a column gets: cut to size characters (three warnings when cut);
// null when empty or blank once trimmed. Every column goes through a block's
// parameters, so this is the one form of the cut.
TRowValue TruncatedValue(const std::string& column, size_t size, const std::string& value);
