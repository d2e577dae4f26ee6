/*
 * Turns a fetched mail message into rows of EMAIL_CAB, EMAIL_DEST and EMAIL_PARTES_MIME, sending
 * many rows per round trip as EXECUTE BLOCK statements. A fetch fills a TMimeMess, AddMessageRows
 * moves it into TMailRows (Begin first, then recipients, parts and custom headers), and Execute
 * writes the rows and returns the message's ID. TMailStatements owns that TMailRows, whose blocks
 * are kept for later messages in the same transaction. Storing takes the bodies out of the
 * TMimeMess, so a decoded message can be stored only once. THeldTrace keeps back a thread's trace
 * lines until they are released or dropped.
 */
#include "net/orvmailstore.h"

#include <cstring>

#include "dbservices/orvdbutils.h"
#include "fbclient/ibblob.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "foundation/classes.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// The lines, each with its line end; they are left empty, each given up
// once copied (a header line may be most of the message).
std::string TakeJoinedLines(std::vector<std::string>& lines) {
    // The two extra bytes per line are its CRLF, so the reserve is exact and the result does not
    // regrow while lines are still held.
    size_t size = 0;
    for (const auto& l : lines) size += l.size() + 2;
    std::string r;
    r.reserve(size);
    for (auto& l : lines) {
        r.append(l).append("\r\n");
        // Swapping with a temporary frees the line's buffer at once; clear() could keep the memory
        // until the vector goes.
        std::string().swap(l);
    }
    return r;
}

// Decides which content column a part fills: CONTENIDO_BIN when true, CONTENIDO_TEXTO when false.
// Case does not matter, and a type outside these four, an empty one included, counts as text.
bool StoredAsBytes(const std::string& primary) {
    std::string u = UpperCase(primary);
    return u == "IMAGE" || u == "APPLICATION" || u == "VIDEO" || u == "AUDIO";
}

}  // namespace

namespace {
// Picked by position: Get(0) is DeleteDest and Get(1) is DeleteParts.
const char* const kStatements[] = {
    "delete from EMAIL_DEST where ID_EMAIL = :ID_EMAIL ",
    "delete from EMAIL_PARTES_MIME where ID_EMAIL = :ID_EMAIL ",
};

// A new message's ID is drawn from GEN_EMAIL_CAB by the row's own statement,
// which hands it back: no round trip of its own.
const char* const kCabColumns[] = {"COD_SERVIDOR", "UID",     "FECHA",      "REMITENTE", "CONTESTAR_A",
                                   "ASUNTO",       "MENSAJE", "ID_MENSAJE", "CAB_HTTP"};
// Same order as the values AddDest pushes, since Execute binds by position and not by name.
const char* const kDestColumns[] = {"DESTINATARIO", "TIPO_DESTINATARIO"};
// Same order as the values StoreMimeParts pushes. FirstBlockRows also counts on the two content
// columns being at indexes 9 and 10, so a new column must be matched in both places.
const char* const kPartColumns[] = {"TIPO_PRIMARIO",  "TIPO_SECUNDARIO", "CODIFICACION", "CHARSET",
                                    "DESCRIPCION",    "DISPOSICION",     "ID_CONTENIDO", "BOUNDARY",
                                    "NOMBRE_FICHERO", "CONTENIDO_TEXTO", "CONTENIDO_BIN"};
// Rows per EXECUTE BLOCK: its text and parameters stay well inside the
// server's limits whatever a message holds.
constexpr size_t kRowsPerBlock = 16;
// What the EMAIL_CAB row and the rows that join it in the first block may
// take of the statement's message, below what the client layer lets blob
// values travel in: a long message keeps its rows' blobs inline in the
// blocks after it instead of writing them as blobs of their own.
constexpr size_t kFirstBlockBytes = 40 * 1024;

std::unique_ptr<TIBSQL> MailStatement(TIBTransaction* tr, const std::string& sql) {
    auto q = std::make_unique<TIBSQL>();
    q->SetDatabase(tr->DefaultDatabase());
    q->SetTransaction(tr);
    q->InlineBlobParams = true;
    q->SetSQLText(sql);
    return q;
}

// The value's Kind, not the column, picks the setter. Content values come here after WriteLong, so
// a long one is already a Blob and only its ID is bound.
void Bind(TIBXSQLVAR& p, const TRowValue& v) {
    switch (v.Kind) {
        case TRowValue::Null:
            p.Clear();
            break;
        case TRowValue::Text:
            p.SetAsString(v.Data);
            break;
        case TRowValue::Bytes:
            p.SetAsBlobBytes(v.Data);
            break;
        case TRowValue::Blob: {
            // Data holds the raw bytes of the ID as WriteLong put them there; memcpy avoids
            // relying on the alignment of the string's buffer.
            ISC_QUAD id;
            std::memcpy(&id, v.Data.data(), sizeof id);
            p.SetAsQuad(id);
            break;
        }
    }
}

// The bytes a blob value takes of the message when it travels inline.
size_t InlineBytes(const TRowValue& v) {
    // A value over the limit is sent as a blob ID, which takes 8 bytes. A value WriteLong has
    // already converted holds just those 8 bytes, so it gives the same answer.
    return v.Data.size() <= static_cast<size_t>(MaxTextParamLength) ? v.Data.size() : 8;
}

TRowValue Text(std::string s) { return {TRowValue::Text, std::move(s)}; }
}  // namespace

TMailRows::TMailRows(TIBTransaction* tr) : tr_(tr) {}
TMailRows::~TMailRows() = default;

// Replaces a text or byte value over the parameter limit by the ID of a blob written now, in the
// same transaction as the row that will refer to it. Shorter values, nulls and values already
// converted are left alone, so a second call does nothing.
void TMailRows::WriteLong(TRowValue& v) {
    if ((v.Kind != TRowValue::Text && v.Kind != TRowValue::Bytes) ||
        v.Data.size() <= static_cast<size_t>(MaxTextParamLength))
        return;
    TIBBlobWriter writer(tr_->DefaultDatabase(), tr_);
    if (v.Kind == TRowValue::Text)
        writer.WriteText(v.Data);
    else
        writer.Write(v.Data);
    const ISC_QUAD id = writer.Finish();
    // Assigning a short text would keep the long one's buffer.
    std::string().swap(v.Data);
    v = {TRowValue::Blob, std::string(reinterpret_cast<const char*>(&id), sizeof id)};
}

// Starts a message and must come before any Add call, because it discards the rows gathered so
// far. That also clears what is left when an earlier Execute threw before reaching its own
// clean-up.
void TMailRows::Begin(TCabValues cab) {
    cab_ = std::move(cab);
    kinds_.clear();
    values_.clear();
    WriteLong(cab_.Mensaje);
    WriteLong(cab_.CabHttp);
}

// Letter i of kinds_ tells what values_[i] holds, so each Add method must extend both. The letters
// also become the key under which Block keeps its statement.
void TMailRows::AddDest(TRowValue destinatario, const std::string& tipo) {
    kinds_ += 'D';
    values_.push_back({std::move(destinatario), Text(tipo)});
}

// Converting long contents here, before Execute, lets FirstBlockRows count them as 8 bytes and
// frees their text early.
void TMailRows::AddPart(std::vector<TRowValue> columns) {
    kinds_ += 'P';
    for (TRowValue& v : columns) WriteLong(v);
    values_.push_back(std::move(columns));
}

// Queued as a row of its own that updates EMAIL_CAB, so it relies on the EMAIL_CAB statement
// having run before it.
void TMailRows::AddCabHttp(TRowValue cabHttp) {
    kinds_ += 'C';
    WriteLong(cabHttp);
    values_.push_back({std::move(cabHttp)});
}

// How many of the rows join the EMAIL_CAB statement: the texts of the
// columns as declared, the blobs as they travel.
size_t TMailRows::FirstBlockRows() const {
    // The fixed share of the EMAIL_CAB row: IDs, UIDs, date and its four texts of 254, to which
    // the two blob columns add what they really take.
    size_t bytes = 20 + 3 * kMaxStoredUid + 8 + 4 * 254 + InlineBytes(cab_.Mensaje) + InlineBytes(cab_.CabHttp);
    size_t n = 0;
    // Rows are taken strictly in order, stopping at the first that does not fit. A recipient
    // counts 136 bytes, so 16 of them add 2176 and the row limit ends the loop; a part counts 1510
    // plus its contents, so the byte limit may end it sooner.
    for (; n < kinds_.size() && n < kRowsPerBlock; ++n) {
        const auto& v = values_[n];
        if (kinds_[n] == 'D')
            bytes += 126 + 10;
        else if (kinds_[n] == 'P')
            bytes += 4 * 60 + 5 * 254 + InlineBytes(v[9]) + InlineBytes(v[10]);
        else
            bytes += InlineBytes(v[0]);
        // Leaving before ++n keeps the row that crossed the limit out of the first block. The
        // result can be 0, and then the EMAIL_CAB row travels alone.
        if (bytes > kFirstBlockBytes) break;
    }
    return n;
}

// The block of the statements for rows of these kinds, in order, after the
// EMAIL_CAB statement (and the look-up) as kind says; parameter
// "R<n>_<column>" is the column of the n-th row.
TIBSQL& TMailRows::Block(char kind, const std::string& kinds) {
    // The text depends only on the kind and the row letters, so a later message of the same shape
    // reuses the statement. For example, "KDDP" is a message stored by ID with two recipients and
    // one part in its first block.
    auto& q = blocks_[kind + kinds];
    if (q) return *q;
    std::string head, body;
    // Each call also declares the parameter in the head, so the order of calls fixes the order in
    // which Execute must bind. Row "R2_" with column DESTINATARIO adds ", R2_DESTINATARIO type of
    // column EMAIL_DEST.DESTINATARIO = :R2_DESTINATARIO" and returns ":R2_DESTINATARIO".
    auto param = [&](const std::string& row, const char* table, const char* column) {
        std::string name = row + column;
        head += std::string(", ") + name + " type of column " + table + "." + column + " = :" + name;
        return ":" + name;
    };
    // Kind 'R' only adds rows to a message whose ID is known. 'K' writes the EMAIL_CAB row by the
    // ID given or a new one, and 'L' first looks the message up by UID.
    if (kind == 'R') {
        head = "execute block (ID_EMAIL type of column EMAIL_CAB.ID = :ID_EMAIL";
    } else {
        std::string id = ":ID";
        if (kind == 'L') {
            head =
                "execute block (L_UID type of column EMAIL_CAB.UID = :L_UID, L_UID_OLD type of column EMAIL_CAB.UID "
                "= :L_UID_OLD";
            // The look-up of the import, its first row; a row read already
            // is left as it is.
            body =
                "  select first 1 ID, REMITENTE, FECHA from EMAIL_CAB where (COD_SERVIDOR = :COD_SERVIDOR and UID = "
                ":L_UID) or (COD_SERVIDOR = :COD_SERVIDOR and UID = :L_UID_OLD) into :ID_EMAIL, :L_REMITENTE, "
                ":L_FECHA;\n"
                "  if (ID_EMAIL is not null and L_REMITENTE is not null) then\n  begin\n    L_LEIDO = 1;\n"
                "    suspend;\n    exit;\n  end\n"
                "  if (ID_EMAIL is not null) then\n  begin\n"
                "    delete from EMAIL_DEST where ID_EMAIL = :ID_EMAIL;\n"
                "    delete from EMAIL_PARTES_MIME where ID_EMAIL = :ID_EMAIL;\n  end\n";
            // After the look-up the ID is the row found, or null when there was none, and coalesce
            // then draws a new one.
            id = ":ID_EMAIL";
        } else {
            head = "execute block (ID type of column EMAIL_CAB.ID = :ID";
        }
        std::string cols, vals;
        for (const char* c : kCabColumns) {
            cols += std::string(", ") + c;
            vals += ", " + param("", "EMAIL_CAB", c);
        }
        // Without a MATCHING clause the statement matches on the primary key: a known ID
        // overwrites its row and a new one inserts. RETURNING puts the ID where the row inserts
        // below read it.
        body += "  update or insert into EMAIL_CAB ( ID" + cols + " ) values ( coalesce(" + id +
                ", gen_id(GEN_EMAIL_CAB, 1))" + vals + ") returning ID into :ID_EMAIL;\n";
    }
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string row = "R" + std::to_string(i + 1) + "_";
        if (kinds[i] == 'D') {
            body +=
                "  insert into EMAIL_DEST ( ID_EMAIL, NRO_LINEA, DESTINATARIO, TIPO_DESTINATARIO ) values ( "
                ":ID_EMAIL, null";
            for (const char* c : kDestColumns) body += ", " + param(row, "EMAIL_DEST", c);
            body += ");\n";
        } else if (kinds[i] == 'P') {
            std::string cols, vals;
            for (const char* c : kPartColumns) {
                cols += std::string(", ") + c;
                vals += ", " + param(row, "EMAIL_PARTES_MIME", c);
            }
            body += "  insert into EMAIL_PARTES_MIME ( ID_EMAIL, NRO_LINEA" + cols + " ) values ( :ID_EMAIL, null" +
                    vals + ");\n";
        } else {
            body +=
                "  update EMAIL_CAB set CAB_HTTP = " + param(row, "EMAIL_CAB", "CAB_HTTP") + " where ID = :ID_EMAIL;\n";
        }
    }
    // Only 'K' and 'L' return anything. The look-up needs L_REMITENTE as a local variable, so its
    // text brings its own "as" before the declaration.
    std::string returns;
    if (kind == 'K') returns = "returns (ID_EMAIL type of column EMAIL_CAB.ID)\n";
    if (kind == 'L')
        returns =
            "returns (ID_EMAIL type of column EMAIL_CAB.ID, L_LEIDO smallint, L_FECHA type of column "
            "EMAIL_CAB.FECHA)\nas\ndeclare variable L_REMITENTE type of column EMAIL_CAB.REMITENTE;\n";
    else
        returns += "as\n";
    // A block with outputs yields rows only at SUSPEND: its one row comes
    // after every write, and a singleton execute brings it back with the
    // execute itself (one round trip).
    if (kind != 'R') body += "  suspend;\n";
    q = MailStatement(tr_, head + ")\n" + returns + "begin\n" + body + "end");
    // Must agree with the SUSPEND above: the blocks that return their one row are singletons, the
    // 'R' blocks return none.
    q->Singleton = kind != 'R';
    return *q;
}

// Writes the gathered message: one block for the EMAIL_CAB row and the first n rows, then the rest
// by the ID it returned. With 40 rows of which 16 fit the first block, two more blocks follow, of
// 16 and 8 rows.
TMailRows::TResult TMailRows::Execute() {
    TResult result;
    size_t from = 0;
    {
        const size_t n = FirstBlockRows();
        TIBSQL& q = Block(cab_.Lookup ? 'L' : 'K', kinds_.substr(0, n));
        TIBXSQLDA& params = q.Params();
        // The parameters in the order of the text: the look-up's UIDs or
        // the ID, the EMAIL_CAB columns, then each row's.
        int k = 0;
        if (cab_.Lookup) {
            params[k++].SetAsString(cab_.LookupUid);
            params[k++].SetAsString(cab_.LookupUidOld);
        } else if (cab_.HasId) {
            params[k++].SetAsInt64(cab_.Id);
        } else {
            // A null ID makes the block draw one from the generator.
            params[k++].Clear();
        }
        params[k++].SetAsString(cab_.Server);
        Bind(params[k++], cab_.Uid);
        if (cab_.HasFecha)
            params[k++].SetAsDateTime(cab_.Fecha);
        else
            params[k++].Clear();
        // The columns of kCabColumns after FECHA, in the same order.
        for (const TRowValue* v :
             {&cab_.Remitente, &cab_.ContestarA, &cab_.Asunto, &cab_.Mensaje, &cab_.IdMensaje, &cab_.CabHttp})
            Bind(params[k++], *v);
        for (size_t i = 0; i < n; ++i)
            for (const TRowValue& v : values_[i]) Bind(params[k++], v);
        q.ExecQuery();
        result.Id = q.Fields(0).GetAsInt64();
        if (cab_.Lookup) {
            // L_LEIDO is set only when the look-up found a row with a sender; after a store it is
            // null.
            result.Read = !q.Fields(1).IsNull() && q.Fields(1).GetAsInt64() == 1;
            // This is the date of the row the look-up found, not of the message just stored; for a
            // new message it is null and Fecha keeps its default.
            if (!q.Fields(2).IsNull()) result.Fecha = q.Fields(2).GetAsDateTime();
        }
        q.Close();
        // For a message already read the block left before writing anything, so the remaining rows
        // must be skipped too or they would be added to the stored message a second time.
        from = result.Read ? kinds_.size() : n;
    }
    for (; from < kinds_.size(); from += kRowsPerBlock) {
        size_t n = std::min(kRowsPerBlock, kinds_.size() - from);
        TIBSQL& q = Block('R', kinds_.substr(from, n));
        TIBXSQLDA& params = q.Params();
        // Parameter 0 is the message's ID, so the row values start at 1.
        params[0].SetAsInt64(result.Id);
        int k = 1;
        for (size_t i = from; i < from + n; ++i)
            for (const TRowValue& v : values_[i]) Bind(params[k++], v);
        q.ExecQuery();
        if (q.Open()) q.Close();
    }
    kinds_.clear();
    values_.clear();
    return result;
}

TMailStatements::TMailStatements(TIBTransaction* tr) : tr_(tr), rows_(tr) {}
TMailStatements::~TMailStatements() = default;

// Creates the statement at first use and closes a cursor left open, so the caller can bind and
// execute it straight away.
TIBSQL& TMailStatements::Get(int which) {
    auto& q = q_[which];
    if (!q) q = MailStatement(tr_, kStatements[which]);
    if (q->Open()) q->Close();
    return *q;
}

TIBSQL& TMailStatements::DeleteDest() { return Get(0); }
TIBSQL& TMailStatements::DeleteParts() { return Get(1); }

// The size counts characters, not bytes, so an accented letter takes one. A longer value is cut
// and its full text goes to the trace only. A blank value gives an empty TRowValue, while any
// other is stored with its surrounding spaces.
TRowValue TruncatedValue(const std::string& column, size_t size, const std::string& value) {
    std::string v = value;
    if (Utf8Length(v) > size) {
        v = std::string(Utf8TruncateChars(v, size));
        StoreTrace(tlWarning, "El contenido no cabe en el campo " + column + ".");
        StoreTrace(tlWarning, "Se corta a " + std::to_string(size) + " caracteres.");
        StoreTrace(tlWarning, "Contenido original: " + value);
    }
    if (Trim(v).empty()) return {};
    return Text(std::move(v));
}

// Walks the tree depth first, a part before its subparts. A multipart adds no row of its own, only
// those of its children. Contents are moved out of the part, so they cannot be read from it
// afterwards.
void StoreMimeParts(TMailRows& rows, TMimePart& part) {
    StoreTrace(tlTrace, std::string("  Tipo del parte mime=") + MimePrimaryName(part.PrimaryCode));
    if (part.PrimaryCode == MP_MULTIPART) {
        StoreTrace(tlTrace, "  Tipo multipart, seguir con sus partes...");
    } else {
        StoreTrace(tlTrace, "  Tipo=" + part.Primary + "/" + part.Secondary);
        StoreTrace(tlTrace, "  Codificación/Charset=" + part.Encoding + "/" + part.Charset);
        StoreTrace(tlTrace, "  Descripcion=" + part.Description);
        StoreTrace(tlTrace, "  Disposición/ID=" + part.Disposition + "/" + part.ContentID);
        StoreTrace(tlTrace, "  Boundary=" + part.Boundary);
        StoreTrace(tlTrace, "  Nombre fichero=" + part.FileName);
        std::vector<TRowValue> v;
        v.push_back(TruncatedValue("TIPO_PRIMARIO", 60, part.Primary));
        v.push_back(TruncatedValue("TIPO_SECUNDARIO", 60, part.Secondary));
        v.push_back(TruncatedValue("CODIFICACION", 60, part.Encoding));
        v.push_back(TruncatedValue("CHARSET", 60, part.Charset));
        v.push_back(TruncatedValue("DESCRIPCION", 254, part.Description));
        v.push_back(TruncatedValue("DISPOSICION", 60, part.Disposition));
        v.push_back(TruncatedValue("ID_CONTENIDO", 254, part.ContentID));
        v.push_back(TruncatedValue("BOUNDARY", 254, part.Boundary));
        v.push_back(TruncatedValue("NOMBRE_FICHERO", 254, part.FileName));
        if (StoredAsBytes(part.Primary)) {
            // One content column is left empty, but it must still be pushed to keep the positions
            // that Execute binds.
            v.push_back({});
            v.push_back({TRowValue::Bytes, std::move(part.Content)});
        } else {
            std::string text = part.PrimaryCode == MP_MESSAGE ? TakeRawToUtf8(part.Content) : part.TakeContentText();
            // The headers go before the text with an empty line between, as in a message: "A: 1"
            // and "hi" give "A: 1", an empty line, then "hi". Parts stored as bytes do not get
            // them.
            if (!part.Headers.empty()) text.insert(0, TakeJoinedLines(part.Headers) + "\r\n");
            StoreTrace(tlTrace, "  Contenido=" + TruncateWithSuffix(text, 100, "..."));
            v.push_back(Text(std::move(text)));
            v.push_back({});
        }
        rows.AddPart(std::move(v));
    }
    for (auto& sub : part.SubParts) StoreMimeParts(rows, *sub);
}

// A failed fetch is reported in the result, with the reason in Error, and leaves mime empty so
// that nothing of the previous message can be stored under this one.
TFetchedMessage FetchReadMessage(const TReadMessage& m, TMessageSource& source, TMimeMess& mime) {
    TFetchedMessage f;
    StoreTrace(tlTrace, m.Folder.empty() ? "  ...fetch POP3..." : "  ...fetch IMAP...");
    std::string lines;
    f.Fetched = source.FetchMessage(m, lines, f.Error);
    if (f.Fetched) {
        StoreTrace(tlTrace, "  ...decode message...");
        // A true result means the source has filled mime itself, so the lines need no decoding
        // here.
        if (source.Decoded(m, lines, mime)) return f;
        mime.Clear();
        mime.Lines = std::move(lines);
        mime.DecodeMessage();
    } else {
        mime.Clear();
    }
    return f;
}

namespace {

// The rows of a fetched message (or of its read error) for the block.
void AddMessageRows(TMailRows& rows, TCabValues cab, const TReadMessage& m, const std::string& readError,
                    TMessageSource& source, TMimeMess& mime) {
    // An empty readError is what marks success, so a caller reporting a failure must pass some
    // text.
    const bool fetched = readError.empty();
    StoreTrace(tlTrace, "  ...insertar mensaje...");
    const std::string stored = m.StoredUid();
    if (!fetched) {
        StoreTrace(tlTrace, "Error de lectura:");
        StoreTrace(tlTrace, "  UID=" + stored);
        cab.Uid = TruncatedValue("UID", kMaxStoredUid, stored);
        StoreTrace(tlTrace, "  MENSAJE=" + readError);
        // A failed read stores the error as the body and leaves the sender null. The look-up in
        // Block takes a null sender as not read yet, so such a row is replaced by a later store
        // that goes through it.
        cab.Mensaje = Text(readError);
    } else {
        StoreTrace(tlTrace, "Header:");
        StoreTrace(tlTrace, "  UID=" + stored);
        cab.Uid = TruncatedValue("UID", kMaxStoredUid, stored);
        if (mime.HasDate) {
            StoreTrace(tlTrace, "  Fecha=" + DateTimeToISO(mime.Date));
            cab.HasFecha = true;
            cab.Fecha = mime.Date;
        } else {
            StoreTrace(tlTrace, "  Fecha=");
        }
        StoreTrace(tlTrace, "  Remitente=" + mime.From);
        cab.Remitente = TruncatedValue("REMITENTE", 254, mime.From);
        StoreTrace(tlTrace, "  Contestar a=" + mime.ReplyTo);
        cab.ContestarA = TruncatedValue("CONTESTAR_A", 254, mime.ReplyTo);
        StoreTrace(tlTrace, "  Asunto=" + mime.Subject);
        cab.Asunto = TruncatedValue("ASUNTO", 254, mime.Subject);
        StoreTrace(tlTrace, "  Message-Id=" + mime.MessageID);
        cab.IdMensaje = TruncatedValue("ID_MENSAJE", 254, mime.MessageID);
        // The message's bytes are not needed any more once decoded.
        cab.Mensaje = Text(TakeRawToUtf8(mime.Lines));
    }
    // Begin empties the row list, so recipients and parts can be added only after it. A failed
    // read has none.
    rows.Begin(std::move(cab));
    if (!fetched) return;

    source.ClearSocketError();
    StoreTrace(tlTrace, "Destinatarios:");
    for (const auto& [kind, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"TO", &mime.ToList}, {"CC", &mime.CCList}}) {
        for (const auto& entry : *list) {
            StoreTrace(tlTrace, std::string(kind[0] == 'T' ? "  To=" : "  Cc=") + entry);
            // A blank address still makes a row, with no recipient in it.
            rows.AddDest(TruncatedValue("DESTINATARIO", 126, entry), kind);
        }
    }

    StoreTrace(tlTrace, "Partes mime:");
    StoreMimeParts(rows, mime.MessagePart);

    std::string custom = TakeJoinedLines(mime.CustomHeaders);
    // The joining left a vector of empty strings; dropping it keeps them from passing for headers.
    std::vector<std::string>().swap(mime.CustomHeaders);
    // Added even without custom headers, so CAB_HTTP is then set to null and not to an empty text.
    rows.AddCabHttp(custom.empty() ? TRowValue() : Text(std::move(custom)));
}

}  // namespace

// Stores a message whose look-up the caller has already made: m.Found and m.FoundId decide between
// overwriting that row and inserting a new one. A failed fetch is stored as well, as an error row.
int64_t StoreFetchedMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode,
                            const TReadMessage& m, const TFetchedMessage& fetched, TMessageSource& source,
                            TMimeMess& mime) {
    // The EMAIL_CAB row is overwritten in place, but recipients and parts are only ever inserted,
    // so the old ones must go first or they would be doubled.
    if (m.Found) {
        for (TIBSQL* del : {&sql.DeleteDest(), &sql.DeleteParts()}) {
            del->ParamByName("ID_EMAIL").SetAsInt64(m.FoundId);
            del->ExecQuery();
        }
    }
    std::string readError;
    if (!fetched.Fetched) {
        LogEvento(tlError, "EMAIL", serverCode, m.Uid, m.Folder, "Error al leer el mensaje.", fetched.Error, tr, false);
        // The fixed prefix keeps this text from being empty even when the source gave no reason,
        // which AddMessageRows would take for a success.
        readError = "Error al leer el mensaje " + m.Uid + ":\r\n" + fetched.Error;
    }
    TCabValues cab;
    cab.HasId = m.Found;
    cab.Id = m.FoundId;
    cab.Server = serverCode;
    AddMessageRows(sql.Rows(), std::move(cab), m, readError, source, mime);
    source.Storing();
    return sql.Rows().Execute().Id;
}

// Does the look-up and the store in one block, so mime must already hold the decoded message. When
// the result says Read, the stored message was left untouched.
TMailRows::TResult StoreNewMessage(TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                                   TMessageSource& source, TMimeMess& mime) {
    TCabValues cab;
    cab.Lookup = true;
    // As the import's own look-up binds them.
    cab.LookupUid = Utf8TruncateChars(m.StoredUid(), kMaxStoredUid);
    // Also finds a row stored under the plain UID; the block then writes the StoredUid form into
    // it.
    cab.LookupUidOld = Utf8TruncateChars(m.Uid, kMaxStoredUid);
    cab.Server = serverCode;
    AddMessageRows(sql.Rows(), std::move(cab), m, "", source, mime);
    source.Storing();
    return sql.Rows().Execute();
}

int64_t StoreReadMessage(TIBTransaction* tr, TMailStatements& sql, const std::string& serverCode, const TReadMessage& m,
                         TMessageSource& source, TMimeMess& mime) {
    TFetchedMessage f = FetchReadMessage(m, source, mime);
    return StoreFetchedMessage(tr, sql, serverCode, m, f, source, mime);
}

namespace {
// The innermost holder of this thread, or null when lines go straight to the trace. Holders form a
// chain through outer_, so they must end in the reverse order of their creation.
thread_local THeldTrace* heldTrace = nullptr;
}  // namespace

THeldTrace::THeldTrace(std::string head) : head_(std::move(head)), outer_(heldTrace) { heldTrace = this; }

THeldTrace::~THeldTrace() {
    try {
        // A holder neither released nor dropped passes its lines on, so they still appear when an
        // exception ends the scope.
        if (!done_) Release();
    } catch (...) {
        // Out of memory while passing the lines on: they are lost, the unwinding is not.
    }
}

void THeldTrace::Release() {
    // Must come first: it makes the outer holder current again. Otherwise StoreTrace would append
    // to lines_ while the loop below walks it. With nested holders the lines therefore move into
    // the outer one.
    Drop();
    StoreTrace(tlTrace, head_);
    for (const auto& [level, text] : lines_) StoreTrace(level, text);
    lines_.clear();
}

void THeldTrace::Drop() {
    // Makes a second call harmless; restoring outer_ again could undo a holder created since.
    if (done_) return;
    done_ = true;
    heldTrace = outer_;
}

void StoreTrace(TTraceLevel level, const std::string& text) {
    // Held lines are copies: none for a level that is not written.
    if (!TraceWanted(level)) return;
    // The thread's current holder keeps the line with its level, so Release can pass it on as it
    // was given.
    if (heldTrace)
        heldTrace->lines_.emplace_back(level, text);
    else
        Trace(level, text);
}
