/*
 * Connects components to Firebird through the client library: a connection class, a transaction
 * class and a base class for the objects that run statements on them. Text parameters are packed
 * into binary blocks, which are rebuilt only after the parameters change and are then passed to
 * the attach or start call. Connections and transactions list each other, and both list their
 * statement objects in slots that may hold null, so removing an entry never shifts another's
 * index. Closing a connection first ends its active transactions, then notifies the statement
 * objects, then detaches and notifies them again. Client library results mostly pass through the
 * Call methods, which raise on a positive status and mark the object as recently used for the idle
 * timers.
 */
#include "fbclient/ibdatabase.h"

#include <exception>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "fbclient/ibsql.h"
#include "foundation/codepage.h"
#include "foundation/orvbase.h"
#include "foundation/scopeexit.h"
#include "foundation/trace.h"

// ---------------------------------------------------------------------------
// Parameter blocks

const char* const DPBConstantNames[67] = {
    "cdd_pathname",
    "allocation",
    "journal",
    "page_size",
    "num_buffers",
    "buffer_length",
    "debug",
    "garbage_collect",
    "verify",
    "sweep",
    "enable_journal",
    "disable_journal",
    "dbkey_scope",
    "number_of_users",
    "trace",
    "no_garbage_collect",
    "damaged",
    "license",
    "sys_user_name",
    "encrypt_key",
    "activate_shadow",
    "sweep_interval",
    "delete_shadow",
    "force_write",
    "begin_log",
    "quit_log",
    "no_reserve",
    "user_name",
    "password",
    "password_enc",
    "sys_user_name_enc",
    "interp",
    "online_dump",
    "old_file_size",
    "old_num_files",
    "old_file",
    "old_start_page",
    "old_start_seqno",
    "old_start_file",
    "drop_walfile",
    "old_dump_id",
    "wal_backup_dir",
    "wal_chkptlen",
    "wal_numbufs",
    "wal_bufsize",
    "wal_grp_cmt_wait",
    "lc_messages",
    "lc_ctype",
    "cache_manager",
    "shutdown",
    "online",
    "shutdown_delay",
    "reserved",
    "overwrite",
    "sec_attach",
    "disable_wal",
    "connect_timeout",
    "dummy_packet_interval",
    "gbak_attach",
    "sql_role_name",
    "set_page_buffers",
    "working_directory",
    "sql_dialect",
    "set_db_readonly",
    "set_db_sql_dialect",
    "gfix_attach",
    "gstat_attach",
};

// The position of a name carries its code: index 0 is code 1, so "read_committed" at index 14 is
// code 15. Inserting, removing or sorting entries would change the bytes sent to the server; the
// DPB table above follows the same rule.
const char* const TPBConstantNames[20] = {
    "consistency",      "concurrency",  "shared",         "protected",  "exclusive",   "wait",
    "nowait",           "read",         "write",          "lock_read",  "lock_write",  "verb_time",
    "commit_time",      "ignore_limbo", "read_committed", "autocommit", "rec_version", "no_rec_version",
    "restart_requests", "no_auto_undo",
};

namespace {

constexpr size_t MaxItemLength = 255;
// The largest value of a signed 16-bit integer. The attach call takes the block length as a short,
// so a longer block would arrive with a wrong or negative length.
constexpr size_t MaxBlockLength = 32767;

// Turns a table position into a parameter code by adding one, which leaves 0 free to mean "not
// found". The comparison is exact, so callers pass names already in lower case and without their
// prefix.
template <size_t N>
int CodeOf(const char* const (&table)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (name == table[i]) return static_cast<int>(i) + 1;
    return 0;
}

// Lets a parameter be written with or without its prefix: "isc_dpb_user_name" and "user_name" both
// give "user_name". The match is case-sensitive, hence the lower-casing before each call.
std::string StripPrefix(std::string name, std::string_view prefix) {
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    return name;
}

void AppendTextItem(std::string& block, int code, std::string_view value, const char* kind, const char* name) {
    // One length byte per item: a longer value would be cut and its rest read
    // by the server as further items.
    if (value.size() > MaxItemLength)
        IBError(fmt::format("{} Constant (isc_{}_{}) value is longer than {} bytes", kind,
                            std::string(kind) == "DPB" ? "dpb" : "tpb", name, MaxItemLength));
    // The layout is code, length, bytes. Code 28 with the value "ANA" gives 28, 3, 'A', 'N', 'A';
    // an empty value gives just the code and a zero length.
    block += static_cast<char>(code);
    block += static_cast<char>(value.size());
    block.append(value);
}

void CheckBlockLength(const std::string& block, const char* kind) {
    if (block.size() > MaxBlockLength)
        IBError(fmt::format("{} is longer than {} bytes ({} bytes)", kind, MaxBlockLength, block.size()));
}

}  // namespace

// Packs name=value lines into one version byte followed by an item per line, in the order of the
// lines. A line without '=' or with a blank name is skipped silently, while a name that is unknown
// or has no encoding here raises an error, so no half-built block is ever returned.
std::string BuildDatabaseParamBlock(const TStringList& lines) {
    std::string block(1, static_cast<char>(isc_dpb_version1));
    for (const auto& item : lines) {
        const std::string& line = item.Str;
        size_t eq = line.find('=');
        std::string namePart = eq == std::string::npos ? std::string() : line.substr(0, eq);
        if (Trim(namePart).empty()) continue;
        // Only the first '=' separates, so a password such as "a=b" keeps its own '='. The value
        // is not trimmed either: blanks in it are sent as they are.
        std::string value = line.substr(eq + 1);
        std::string name = StripPrefix(LowerCase(namePart), "isc_dpb_");
        int code = CodeOf(DPBConstantNames, name);
        switch (code) {
            case 18:
            case 19:
            case 20:
            case 28:
            case 29:
            case 30:
            case 47:
            case 48:
            case 60:
            case 63:
                // The dialect travels as a number, not as a digit: "3" becomes the byte 3, giving
                // 63, 1, 3. Only the first character is converted.
                if (code == 63 && !value.empty()) value[0] = static_cast<char>(value[0] - '0');
                AppendTextItem(block, code, value, "DPB", DPBConstantNames[code - 1]);
                break;
            case 5:
            case 9:
            case 13:
            case 17:
            case 24:
            case 27:
                // These items carry a single numeric byte. Only the low eight bits of the number
                // are kept, so the value has to lie within 0 to 255 to arrive unchanged.
                block += static_cast<char>(code);
                block += '\1';
                block += static_cast<char>(StrToInt(value) & 0xFF);
                break;
            case 10:
                // The text after '=' is ignored here: naming the item is enough, and the byte sent
                // is a fixed flag.
                block += static_cast<char>(code);
                block += '\1';
                block += static_cast<char>(isc_dpb_records);
                break;
            case 21:
            case 23:
            case 25:
            case 26:
                // The item is sent with a fixed zero byte, whatever the line gives as its value.
                block += static_cast<char>(code);
                block += '\1';
                block += '\0';
                break;
            case 22:
            case 57: {  // sweep_interval, connect_timeout (seconds)
                // Four bytes, lowest first, whatever the byte order of the machine: 300 is 0x12C
                // and is sent as 2C 01 00 00.
                uint32_t v = static_cast<uint32_t>(StrToInt(value));
                block += static_cast<char>(code);
                block += '\4';
                for (int k = 0; k < 4; ++k) block += static_cast<char>((v >> (8 * k)) & 0xFF);
                break;
            }
            case 0:
                // This case has no break, so it depends on IBError raising; the default branch
                // would otherwise read the table at index -1.
                IBError(fmt::format("DPB Constant ({}) is unknown", namePart));
            default:
                IBError(fmt::format("DPB Constant (isc_dpb_{}) is unsupported", DPBConstantNames[code - 1]));
        }
    }
    CheckBlockLength(block, "DPB");
    return block;
}

// Packs transaction options, one per line, in the order given: read_committed, rec_version and
// nowait give the version byte followed by 15, 17 and 7. Unlike connection parameters, a plain
// option needs no '='; the whole line is then taken as its name.
std::string BuildTransactionParamBlock(const TStringList& lines) {
    std::string block;
    // No lines gives an empty block without even a version byte. StartTransaction turns that into
    // a null pointer with length 0, which leaves the choice of options to the server.
    if (lines.Count() == 0) return block;
    block += static_cast<char>(isc_tpb_version3);
    for (const auto& item : lines) {
        const std::string& line = item.Str;
        if (Trim(line).empty()) continue;
        size_t eq = line.find('=');
        std::string namePart, value;
        if (eq != std::string::npos) {
            namePart = line.substr(0, eq);
            value = line.substr(eq + 1);
        }
        std::string name = StripPrefix(LowerCase(eq != std::string::npos ? namePart : line), "isc_tpb_");
        int code = CodeOf(TPBConstantNames, name);
        switch (code) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 9:
            case 14:
            case 15:
            case 17:
            case 18:
                // Plain options are a single byte with no length. Text after an '=' is dropped for
                // them.
                block += static_cast<char>(code);
                break;
            case 10:
            case 11:
                // Table reservations carry the table name: "lock_read=ORDERS" gives 10, 6 and the
                // six letters. The access and sharing options that qualify a table follow it as
                // separate lines, so the order of the lines matters.
                AppendTextItem(block, code, value, "TPB", TPBConstantNames[code - 1]);
                break;
            case 0:
                IBError(fmt::format("TPB Constant ({}) is unknown", namePart));
            default:
                IBError(fmt::format("TPB Constant (isc_tpb_{}) is unsupported", TPBConstantNames[code - 1]));
        }
    }
    CheckBlockLength(block, "TPB");
    return block;
}

// ---------------------------------------------------------------------------
// TIBBase

TIBBase::TIBBase(TObject* owner) : owner_(owner) {}

// Unlinks the object from both lists, so that neither the connection nor the transaction later
// notifies a destroyed object. Exceptions stop here because one leaving a destructor would end the
// program.
TIBBase::~TIBBase() {
    try {
        SetDatabase(nullptr);
        SetTransaction(nullptr);
    } catch (...) {}
}

// Moves the object to another connection, or to none for null. If it has no transaction yet, it
// also takes the connection's default one. SetTransaction does the reverse; the two can call each
// other without looping because each stores its own pointer before looking at the other.
void TIBBase::SetDatabase(TIBDatabase* value) {
    // RemoveSQLObject calls back into this method with null. It empties the slot first, so the
    // inner call finds nothing to remove, clears database_ and returns here.
    if (database_) database_->RemoveSQLObject(indexInDatabase_);
    database_ = value;
    if (value) {
        indexInDatabase_ = value->AddSQLObject(this);
        if (!transaction_) SetTransaction(value->FindDefaultTransaction());
    }
}

// Mirrors SetDatabase: leaves the old transaction's list, joins the new one and, when no
// connection is set, borrows the transaction's default one. Passing null only unlinks and leaves
// the connection alone.
void TIBBase::SetTransaction(TIBTransaction* value) {
    if (transaction_) transaction_->RemoveSQLObject(indexInTransaction_);
    transaction_ = value;
    if (value) {
        indexInTransaction_ = value->AddSQLObject(this);
        if (!database_) SetDatabase(value->FindDefaultDatabase());
    }
}

// Falls back to 1252 without a connection, the same page a connection uses when its parameters
// name no lc_ctype. The conversion methods below raise in that situation instead.
uint16_t TIBBase::GetCodePage() const { return database_ ? database_->CodePage() : 1252; }

namespace {
std::string OwnerClassName(const TObject* owner) { return owner ? owner->ClassName() : "TIBBase"; }
}  // namespace

std::string TIBBase::ConvertFromSys(std::string_view text) const {
    if (!database_)
        throw Exception("ConvertFromSys: El componente " + OwnerClassName(owner_) +
                        " no tiene base de datos asignado.");
    return database_->ConvertText(text, TIBConvertDirection::FromSys);
}

std::string TIBBase::ConvertToSys(std::string_view text) const {
    if (!database_)
        throw Exception("ConvertToSys: El componente " + OwnerClassName(owner_) + " no tiene base de datos asignado.");
    return database_->ConvertText(text, TIBConvertDirection::ToSys);
}

// Appends the UTF-8 form of text straight to out, without a temporary string for the whole value.
// With page 1252, the bytes 'a', F1, 'b' append 'a', then C3 B1 from the table, then 'b'.
void TIBBase::AppendToSys(std::string& out, std::string_view text) const {
    if (!database_)
        throw Exception("ConvertToSys: El componente " + OwnerClassName(owner_) + " no tiene base de datos asignado.");
    uint16_t cp = database_->CodePage();
    // Text on a UTF-8 connection is already in the target form, and with NONE the encoding is
    // unknown, so in both cases the bytes pass through unchanged.
    if (cp == IBCodePageNone || cp == CP_UTF8) {
        out.append(text);
        return;
    }
    // Runs of ASCII are the same in every code page the connection may have:
    // they are copied as they stand, the rest converted.
    const TIBDatabase::THighByte* table = database_->HighByteTable();
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t j = i;
        while (j < n && static_cast<unsigned char>(text[j]) < 0x80) ++j;
        out.append(text.data() + i, j - i);
        if (j == n) break;
        if (table) {
            // The table starts at byte 128, so F1 (241) is found at index 113. Each entry is one
            // complete character, which is why a single input byte can be consumed at a time.
            const TIBDatabase::THighByte& e = table[static_cast<unsigned char>(text[j]) - 128];
            out.append(e.Bytes, e.Length);
            i = j + 1;
            continue;
        }
        size_t k = j;
        while (k < n && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
        AppendCodePageAsUtf8(out, text.substr(j, k - j), cp);
        i = k;
    }
}

// Raises unless a connection is assigned and open. Code that goes on to use the handle relies on
// this, since nothing after it checks again.
void TIBBase::RequireDatabase() {
    if (!database_) IBError("Database not assigned");
    database_->CheckActive();
}

void TIBBase::RequireTransaction() {
    if (!transaction_) IBError("Transaction not assigned");
    transaction_->RequireActive();
}

// The check is made on every call, so asking again for each use catches a connection closed in the
// meantime, while a pointer kept from earlier would not.
isc_db_handle* TIBBase::GetDatabaseHandle() {
    RequireDatabase();
    return database_->Handle();
}

isc_tr_handle* TIBBase::GetTransactionHandle() {
    RequireTransaction();
    return transaction_->Handle();
}

void TIBBase::NotifyAfterDatabaseConnect() {
    if (AfterDatabaseConnect) AfterDatabaseConnect(this);
}
void TIBBase::NotifyBeforeDatabaseDisconnect() {
    if (BeforeDatabaseDisconnect) BeforeDatabaseDisconnect(this);
}
void TIBBase::NotifyAfterDatabaseDisconnect() {
    if (AfterDatabaseDisconnect) AfterDatabaseDisconnect(this);
}
// Called while the connection is being destroyed. The handler runs first, while both links still
// stand; then the object leaves the connection and also its transaction, even if that transaction
// lives on.
void TIBBase::NotifyDatabaseFree() {
    if (DatabaseFree) DatabaseFree(this);
    SetDatabase(nullptr);
    SetTransaction(nullptr);
}
void TIBBase::NotifyBeforeTransactionEnd() {
    if (BeforeTransactionEnd) BeforeTransactionEnd(this);
}
void TIBBase::NotifyAfterTransactionEnd() {
    if (AfterTransactionEnd) AfterTransactionEnd(this);
}
void TIBBase::NotifyTransactionFree() {
    if (TransactionFree) TransactionFree(this);
    // The transaction is going away: its list is not touched.
    transaction_ = nullptr;
    // With transaction_ null, a later SetTransaction no longer calls into the dying transaction;
    // -1 is an index RemoveSQLObject ignores.
    indexInTransaction_ = -1;
}

// ---------------------------------------------------------------------------
// TIBDatabase

namespace {

// Index of the first hole of a list, or its size.
template <class T>
int FirstHole(std::vector<T*>& list) {
    // Each object remembers the index of its slot, so removal leaves null behind instead of
    // shifting the rest, and the gap is reused here. [A, null, C] gives 1; [A, B] grows by one and
    // gives 2. The slot returned is still null, and the caller must fill it.
    auto it = std::find(list.begin(), list.end(), nullptr);
    if (it != list.end()) return static_cast<int>(it - list.begin());
    list.push_back(nullptr);
    return static_cast<int>(list.size()) - 1;
}

// A name=value line's name, trimmed, lower-cased and without its "isc_dpb_" prefix.
std::string DpbItemName(const std::string& line) {
    size_t eq = line.find('=');
    std::string name = LowerCase(Trim(eq == std::string::npos ? line : line.substr(0, eq)));
    return StripPrefix(name, "isc_dpb_");
}

bool IsSecretItem(const std::string& line) {
    std::string name = DpbItemName(line);
    return name == "password" || name == "password_enc";
}

// Decodes a little-endian signed integer of up to eight bytes, whatever the machine's byte order.
// Values shorter than eight bytes are sign-extended from their top bit: FE FF with length 2
// becomes 0xFFFE and then -2. A length of 0 gives 0.
int64_t InfoInteger(const char* p, int length) {
    uint64_t v = 0;
    for (int i = length - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    if (length > 0 && length < 8 && (static_cast<unsigned char>(p[length - 1]) & 0x80)) v |= ~0ull << (8 * length);
    return static_cast<int64_t>(v);
}

// Reads one integer item of a database-information reply; fallback when absent.
int64_t DatabaseInfoInteger(TIBDatabase& db, char item, int64_t fallback) {
    ISC_STATUS_ARRAY status{};
    char request[] = {item, static_cast<char>(isc_info_end)};
    char reply[64] = {};
    db.Call(FbApi().isc_database_info(status, db.Handle(), sizeof request, request, sizeof reply, reply), status, true);
    const char* p = reply;
    // The reply is a series of items, each a code byte, a two-byte length and the value. An item
    // other than the one wanted is stepped over by its length, and reaching the end marker or a
    // truncation marker leads to the fallback.
    while (p < reply + sizeof reply && *p != isc_info_end) {
        char code = *p++;
        int len = VaxInteger(p, 2);
        p += 2;
        if (code == item) return InfoInteger(p, len);
        if (code == isc_info_truncated) break;
        p += len;
    }
    return fallback;
}

}  // namespace

// Makes an internal transaction that has this connection as its default. FindDefaultTransaction
// skips it, so objects assigned to the connection are not bound to it by accident.
TIBDatabase::TIBDatabase(TComponent* owner) : TComponent(owner) {
    CheckFbClientLoaded();
    BuildHighByteTable();
    params_.SetOnChanging([this] { ParamsChanging(); });
    params_.SetOnChange([this] { ParamsChanged(); });
    internalTransaction_ = std::make_unique<TIBTransaction>(this);
    internalTransaction_->SetDefaultDatabase(this);
}

TIBDatabase::~TIBDatabase() {
    // Must be set before closing: DatabaseDisconnecting looks at it to roll active transactions
    // back rather than end them by their default action.
    destroying_ = true;
    try {
        idleTimer_ = 0;
        if (Connected()) ForceClose();
    } catch (...) {}
    for (size_t i = 0; i < sqlObjects_.size(); ++i) {
        // Each object has its own try block, so a handler that throws does not keep the remaining
        // objects from being told. The loop uses an index because handlers may change the list,
        // and growth would invalidate iterators.
        try {
            if (sqlObjects_[i]) sqlObjects_[i]->NotifyDatabaseFree();
        } catch (...) {}
    }
    try {
        // By now the remaining links are cut from both sides, and the internal transaction goes
        // last, once no list refers to it.
        RemoveSQLObjects();
        RemoveTransactions();
        internalTransaction_.reset();
    } catch (...) {}
    params_.SetOnChanging(nullptr);
    params_.SetOnChange(nullptr);
}

// Runs before a parameter changes, so raising here prevents the change. Parameters can therefore
// not drift from those the open connection was made with.
void TIBDatabase::ParamsChanging() {
    if (Connected()) IBError("Cannot perform operation -- DB is currently open");
}

void TIBDatabase::ParamsChanged() {
    paramsChanged_ = true;
    CheckCodePage();
}

// Derives the client code page from lc_ctype: NONE switches conversion off, a missing value means
// 1252, and other names are looked up. The byte table is rebuilt at once because it is valid for
// just one page.
void TIBDatabase::CheckCodePage() {
    std::string name = UpperCase(params_.Values("lc_ctype"));
    uint16_t cp;
    if (name == "NONE")
        cp = IBCodePageNone;
    else if (name.empty())
        cp = 1252;
    else
        cp = FindCodePage(name);
    codePage_ = cp;
    BuildHighByteTable();
    Trace(tlAll, "TIBDatabase.CheckCodePage(" + databaseName_ + ", lc_ctype=\"" + name +
                     "\"): Change client codepage to " + IntToStr(cp));
}

// Prepares the UTF-8 form of bytes 128 to 255 for single-byte code pages, so AppendToSys can look
// characters up instead of calling the converter. For other pages the table is left marked
// invalid.
void TIBDatabase::BuildHighByteTable() {
    uint16_t cp = codePage_;
    bool singleByte =
        (cp >= 1250 && cp <= 1258) || (cp >= 28591 && cp <= 28606) || cp == 20127 || cp == 437 || cp == 850;
    // Stays false until all 128 entries are filled, so a conversion that throws midway does not
    // leave a mixed table marked as usable.
    highBytesValid_ = false;
    if (!singleByte) return;
    for (int b = 0; b < 128; ++b) {
        std::string u = CodePageToUtf8(std::string(1, static_cast<char>(128 + b)), cp);
        THighByte& e = highBytes_[static_cast<size_t>(b)];
        e.Length = static_cast<uint8_t>(std::min<size_t>(u.size(), sizeof e.Bytes));
        std::memcpy(e.Bytes, u.data(), e.Length);
    }
    highBytesValid_ = true;
}

std::string TIBDatabase::ConvertText(std::string_view text, TIBConvertDirection direction) const {
    if (text.empty() || codePage_ == IBCodePageNone) return std::string(text);
    if (direction == TIBConvertDirection::ToSys) return CodePageToUtf8(text, codePage_);
    return Utf8ToCodePage(text, codePage_);
}

// Setting the name it already has is accepted even while connected; a different name requires the
// connection to be closed.
void TIBDatabase::SetDatabaseName(const std::string& value) {
    if (value == databaseName_) return;
    CheckInactive();
    databaseName_ = value;
}

void TIBDatabase::CheckActive() const {
    if (!Connected()) IBError("Cannot perform operation -- DB is not open");
}

void TIBDatabase::CheckInactive() const {
    if (Connected()) IBError("Cannot perform operation -- DB is currently open");
}

// Makes value the default and links it with this connection. The previous default is unlinked only
// if its own default database is a different one; otherwise it stays in the list as an ordinary
// transaction. Null leaves no explicit default.
void TIBDatabase::SetDefaultTransaction(TIBTransaction* value) {
    if (defaultTransaction_ && defaultTransaction_ != value) {
        TIBTransaction* old = defaultTransaction_;
        if (old->DefaultDatabase() != this) RemoveTransaction(FindTransaction(old));
    }
    if (value && value != defaultTransaction_) {
        value->AddDatabase(this);
        AddTransaction(value);
    }
    defaultTransaction_ = value;
}

void TIBDatabase::SetIdleTimer(int32_t value) {
    if (value < 0) IBError("Timeout values cannot be negative");
    idleTimer_ = value;
}

// Must be positive and, while connected, no higher than the database's own dialect: on a dialect 1
// database, 3 is refused. When set before connecting, a higher value is accepted and DoConnect
// lowers it.
void TIBDatabase::SetSQLDialect(int32_t value) {
    if (value <= 0 || (Connected() && value > dbSqlDialect_)) IBError("SQL Dialect Invalid");
    sqlDialect_ = value;
}

// Callers write the client function as the first argument, so it has already run and filled the
// status vector when this body starts. Clearing canTimeout_ records the activity, even when the
// call failed. With raiseError false, the caller must look at the returned status.
ISC_STATUS TIBDatabase::Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError) {
    canTimeout_ = false;
    if (raiseError && status > 0) IBDataBaseError(vector);
    return status;
}

void TIBDatabase::IBDataBaseError(const ISC_STATUS* vector) const { ::IBDataBaseError(vector, codePage_); }

// Does nothing if the state already matches. The After handler runs only if the step before it did
// not throw, and a Before handler can stop the change by throwing.
void TIBDatabase::SetConnected(bool value) {
    if (value == Connected()) return;
    if (value) {
        if (BeforeConnect) BeforeConnect(this);
        DoConnect();
        if (AfterConnect) AfterConnect(this);
    } else {
        if (BeforeDisconnect) BeforeDisconnect(this);
        DoDisconnect();
        if (AfterDisconnect) AfterDisconnect(this);
    }
}

// Adds the password from the login dialog to a copy, just for building a block, so it never shows
// up in params_.
TStringList TIBDatabase::ParamsWithHiddenPassword(const TStringList& source) const {
    TStringList copy(source);
    if (loginPrompt_ && !hiddenPassword_.empty()) copy.Add("password=" + hiddenPassword_);
    return copy;
}

// Lets OnLogin edit a copy of the parameters, then takes the result over and moves the password
// out of params_ into hiddenPassword_. Assigning the list also marks the parameters as changed, so
// DoConnect builds a new block afterwards.
bool TIBDatabase::Login() {
    // A handler that tries to connect again gets false, which DoConnect reports as a cancelled
    // operation, instead of opening a second dialog.
    if (loginRunning_) return false;
    TRestoreOnExit running(loginRunning_, true);
    if (!OnLogin) throw Exception("El dialogo de login de ibexpress está desactivado.");
    TStringList loginParams(params_);
    OnLogin(this, loginParams);
    params_.Assign(loginParams);
    for (int i = 0; i < params_.Count(); ++i) {
        const std::string& line = params_[i];
        size_t eq = line.find('=');
        std::string name = LowerCase(Trim(eq == std::string::npos ? line : line.substr(0, eq)));
        if (name.compare(0, 8, "password") == 0) {
            hiddenPassword_ = eq == std::string::npos ? std::string() : line.substr(eq + 1);
            params_.Delete(i);
            break;
        }
    }
    return true;
}

void TIBDatabase::TraceConnect() const {
    // The parameters help to tell attachments apart in the trace; secrets are
    // never written.
    std::string text;
    for (const auto& item : params_) {
        if (!text.empty()) text += ", ";
        if (IsSecretItem(item.Str)) {
            size_t eq = item.Str.find('=');
            text += item.Str.substr(0, eq) + "=*****";
        } else {
            text += item.Str;
        }
    }
    Trace(tlTrace, "TIBDatabase.Connect(" + databaseName_ + ") params: " + text);
}

// Attaches, reads the database's dialect and then notifies the objects. A failure in the attach or
// the dialect query leaves handle_ at 0, so the connection counts as open only when both
// succeeded.
void TIBDatabase::DoConnect() {
    CheckInactive();
    if (databaseName_.empty()) IBError("Database name is missing");
    // With the prompt switched off, a password typed earlier must no longer be used. The block
    // still contains it, so it is marked for rebuilding.
    if (!loginPrompt_ && !hiddenPassword_.empty()) {
        hiddenPassword_.clear();
        paramsChanged_ = true;
    }
    if (loginPrompt_ && !Login()) IBError("Operation cancelled at user's request");
    if (paramsChanged_) {
        // Built into a local first: if a parameter is invalid, the old block stays and
        // paramsChanged_ remains set, so the next attempt builds again.
        std::string block = BuildDatabaseParamBlock(ParamsWithHiddenPassword(params_));
        dpb_ = std::move(block);
        paramsChanged_ = false;
    }
    TraceConnect();

    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY status{};
    // Role handling: RDB$ADMIN! asks for the role RDB$ADMIN; RDB$ADMIN first
    // attaches without a role beside the main attachment.
    isc_db_handle aux = 0;
    for (int i = 0; i < params_.Count(); ++i) {
        std::string lower = LowerCase(params_[i]);
        size_t at = lower.find("sql_role_name");
        // The name is accepted at the start of the line or after the eight characters of
        // "isc_dpb_". The first such line decides; later ones are not looked at.
        if (at != 0 && at != 8) continue;
        const std::string& line = params_[i];
        size_t eq = line.find('=');
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        if (value == "RDB$ADMIN!") {
            TStringList copy(params_);
            // The '!' is an instruction to this code and not part of the role name, so the block
            // is rebuilt with the plain name while params_ keeps what was entered.
            copy.Put(i, "sql_role_name=RDB$ADMIN");
            dpb_ = BuildDatabaseParamBlock(ParamsWithHiddenPassword(copy));
        } else if (value == "RDB$ADMIN") {
            TStringList copy(params_);
            copy.Delete(i);
            std::string auxDpb = BuildDatabaseParamBlock(ParamsWithHiddenPassword(copy));
            Call(api.isc_attach_database(status, static_cast<short>(databaseName_.size()), databaseName_.c_str(), &aux,
                                         static_cast<short>(auxDpb.size()), auxDpb.data()),
                 status, true);
        }
        break;
    }

    ISC_STATUS_ARRAY attachStatus{};
    ISC_STATUS rc =
        api.isc_attach_database(attachStatus, static_cast<short>(databaseName_.size()), databaseName_.c_str(), &handle_,
                                static_cast<short>(dpb_.size()), dpb_.data());
    canTimeout_ = false;
    if (rc > 0) handle_ = 0;
    // The auxiliary attachment is released whether or not the main one succeeded, before any error
    // is raised, since raising first would leave it open. Its own status array keeps the main
    // error intact for the report below. If only the release fails, the main attachment is undone
    // as well.
    if (aux) {
        ISC_STATUS_ARRAY detachStatus{};
        if (api.isc_detach_database(detachStatus, &aux) > 0 && rc == 0) {
            ISC_STATUS_ARRAY ignored{};
            api.isc_detach_database(ignored, &handle_);
            handle_ = 0;
            IBDataBaseError(detachStatus);
        }
    }
    if (rc > 0) IBDataBaseError(attachStatus);
    // Shared by all connections in the process, so each successful attach gets a number of its
    // own, also when the same object reconnects. Numbering starts at 1.
    static std::atomic<uint64_t> lastSerial{0};
    attachmentSerial_ = ++lastSerial;

    try {
        // If the reply has no such item, dialect 1 is assumed. If the query itself fails, the new
        // attachment is closed again and the error passed on.
        dbSqlDialect_ = static_cast<int32_t>(DatabaseInfoInteger(*this, isc_info_db_sql_dialect, 1));
    } catch (...) {
        ISC_STATUS_ARRAY ignored{};
        api.isc_detach_database(ignored, &handle_);
        handle_ = 0;
        throw;
    }
    // The client cannot speak a higher dialect than the database: 3 against a dialect 1 database
    // becomes 1, and stays 1 for later connections until it is set again.
    if (dbSqlDialect_ < sqlDialect_) {
        sqlDialect_ = dbSqlDialect_;
        if (OnDialectDowngradeWarning) OnDialectDowngradeWarning(this);
    }
    for (size_t i = 0; i < sqlObjects_.size(); ++i)
        if (sqlObjects_[i]) sqlObjects_[i]->NotifyAfterDatabaseConnect();
}

void TIBDatabase::DoDisconnect() {
    if (Connected()) InternalClose(false);
    dbSqlDialect_ = 1;
}

void TIBDatabase::ForceClose() { InternalClose(true); }

// With force, errors are swallowed and the connection is always marked closed. Without it, the
// first error stops the process: before or during the detach the handle is kept and the connection
// still counts as open, but after the detach it is already closed when the error leaves.
void TIBDatabase::InternalClose(bool force) {
    CheckActive();
    TRestoreOnExit closing(disconnecting_, true);
    for (size_t i = 0; i < transactions_.size(); ++i) {
        TIBTransaction* t = transactions_[i];
        if (!t || !t->Active()) continue;
        try {
            // Transactions must end before the detach, because the server refuses to detach while
            // one is active. The objects are told only afterwards, with the handle still valid.
            t->DatabaseDisconnecting(this);
        } catch (...) {
            if (!force) throw;
        }
    }
    for (size_t i = 0; i < sqlObjects_.size(); ++i) {
        if (!sqlObjects_[i]) continue;
        try {
            sqlObjects_[i]->NotifyBeforeDatabaseDisconnect();
        } catch (...) {
            if (!force) throw;
        }
    }
    ISC_STATUS_ARRAY status{};
    ISC_STATUS rc = FbApi().isc_detach_database(status, &handle_);
    canTimeout_ = false;
    if (rc > 0) {
        if (!force) IBDataBaseError(status);
    }
    // Cleared before the second round of notifications, so the handlers see a closed connection.
    handle_ = 0;
    dbSqlDialect_ = 1;
    for (size_t i = 0; i < sqlObjects_.size(); ++i) {
        if (!sqlObjects_[i]) continue;
        try {
            sqlObjects_[i]->NotifyAfterDatabaseDisconnect();
        } catch (...) {
            if (!force) throw;
        }
    }
}

// Returns -1 when the server's reply does not contain the item.
int64_t TIBDatabase::AttachmentID() {
    CheckActive();
    return DatabaseInfoInteger(*this, isc_info_attachment_id, -1);
}

int TIBDatabase::AddSQLObject(TIBBase* object) {
    // A data set may own several of these objects, so it is added only if it is not yet listed.
    if (object->OwnerIsDataSet && object->Owner() &&
        std::find(dataSets_.begin(), dataSets_.end(), object->Owner()) == dataSets_.end())
        dataSets_.push_back(object->Owner());
    int i = FirstHole(sqlObjects_);
    sqlObjects_[static_cast<size_t>(i)] = object;
    return i;
}

void TIBDatabase::RemoveSQLObject(int index) {
    if (index < 0 || index >= static_cast<int>(sqlObjects_.size())) return;
    TIBBase* object = sqlObjects_[static_cast<size_t>(index)];
    if (!object) return;
    // Emptied before calling the object, because its SetDatabase calls back here; the second call
    // then finds null and stops.
    sqlObjects_[static_cast<size_t>(index)] = nullptr;
    object->SetDatabase(nullptr);
    if (object->OwnerIsDataSet) {
        auto it = std::find(dataSets_.begin(), dataSets_.end(), object->Owner());
        if (it != dataSets_.end()) dataSets_.erase(it);
    }
}

void TIBDatabase::RemoveSQLObjects() {
    for (size_t i = 0; i < sqlObjects_.size(); ++i) RemoveSQLObject(static_cast<int>(i));
}

TIBBase* TIBDatabase::SQLObjects(int index) const {
    if (index < 0 || index >= static_cast<int>(sqlObjects_.size())) IBError("List index out of bounds");
    return sqlObjects_[static_cast<size_t>(index)];
}

// Counts slots, empty ones included, so it serves as the bound for SQLObjects, whose result may be
// null. [A, null, B] gives 3.
int TIBDatabase::SQLObjectCount() const { return static_cast<int>(sqlObjects_.size()); }

// Returns the new index, or -1 if the transaction is already listed. That check also ends the
// mutual calls with AddDatabase. The transaction must not be null.
int TIBDatabase::AddTransaction(TIBTransaction* transaction) {
    if (FindTransaction(transaction) >= 0) return -1;
    int i = FirstHole(transactions_);
    transactions_[static_cast<size_t>(i)] = transaction;
    // Both sides list each other, so that whichever goes first unlinks itself
    // from the other and no list keeps a dangling entry.
    transaction->AddDatabase(this);
    return i;
}

int TIBDatabase::FindTransaction(const TIBTransaction* transaction) const {
    if (!transaction) return -1;
    for (size_t i = 0; i < transactions_.size(); ++i)
        if (transactions_[i] == transaction) return static_cast<int>(i);
    return -1;
}

void TIBDatabase::RemoveTransaction(int index) {
    // Index -1 is accepted and ignored, so the result of FindTransaction can be passed in
    // directly.
    if (index < 0 || index >= static_cast<int>(transactions_.size())) return;
    TIBTransaction* t = transactions_[static_cast<size_t>(index)];
    if (!t) return;
    // Clearing the slot first ends the recursion: RemoveDatabase calls back, finds this
    // transaction no longer listed and passes -1. It also drops this connection as the
    // transaction's default.
    transactions_[static_cast<size_t>(index)] = nullptr;
    t->RemoveDatabase(t->FindDatabase(this));
    if (defaultTransaction_ == t) defaultTransaction_ = nullptr;
}

void TIBDatabase::RemoveTransactions() {
    for (size_t i = 0; i < transactions_.size(); ++i) RemoveTransaction(static_cast<int>(i));
}

TIBTransaction* TIBDatabase::Transactions(int index) const {
    if (index < 0 || index >= static_cast<int>(transactions_.size())) IBError("List index out of bounds");
    return transactions_[static_cast<size_t>(index)];
}

int TIBDatabase::TransactionCount() const { return static_cast<int>(transactions_.size()); }

// Prefers the explicit default, then the first listed transaction that names this connection as
// its own default, or null if there is none.
TIBTransaction* TIBDatabase::FindDefaultTransaction() const {
    if (defaultTransaction_) return defaultTransaction_;
    for (TIBTransaction* t : transactions_)
        if (t && t != internalTransaction_.get() && t->DefaultDatabase() == this) return t;
    return nullptr;
}

TObject* TIBDatabase::GetDataSet(int index) const {
    if (index < 0 || index >= GetDataSetCount()) throw Exception("Invalid Index to DataSets");
    return dataSets_[static_cast<size_t>(index)];
}

// Closes after two ticks with no client call between them: the first sets the flag, Call clears
// it, and the second finds it still set. Idle time at closing is thus between one and two
// intervals, and errors while closing are ignored.
void TIBDatabase::IdleTimerTick() {
    if (!Connected()) return;
    if (canTimeout_) {
        ForceClose();
        if (OnIdleTimer) OnIdleTimer(this);
    } else {
        canTimeout_ = true;
    }
}

// ---------------------------------------------------------------------------
// TIBTransaction

namespace {

// One entry of isc_start_multiple's array (the client library's layout).
struct TransactionStartEntry {
    isc_db_handle* Database;
    int TpbLength;
    const char* Tpb;
};

}  // namespace

TIBTransaction::TIBTransaction(TComponent* owner) : TComponent(owner) {
    CheckFbClientLoaded();
    params_.SetOnChanging([this] { ParamsChanging(); });
    params_.SetOnChange([this] { paramsChanged_ = true; });
}

TIBTransaction::~TIBTransaction() {
    // The kept statements go first, while everything they are bound to is there.
    keptStatements_.clear();
    // Freeing the object never commits work the caller left half-done.
    try {
        if (Active()) EndTransaction(TARollback, true);
    } catch (...) {}
    for (size_t i = 0; i < sqlObjects_.size(); ++i) {
        // Done after the rollback, so the end-of-transaction handlers have already run while the
        // objects were still attached.
        try {
            if (sqlObjects_[i]) sqlObjects_[i]->NotifyTransactionFree();
        } catch (...) {}
    }
    try {
        RemoveSQLObjects();
        RemoveDatabases();
    } catch (...) {}
    params_.SetOnChanging(nullptr);
    params_.SetOnChange(nullptr);
}

void TIBTransaction::ParamsChanging() {
    if (Active()) IBError("Transaction is active");
}

// Deactivating rolls back; work to be kept must be committed before.
void TIBTransaction::SetActive(bool value) {
    if (value && !Active())
        StartTransaction();
    else if (!value && Active())
        Rollback();
}

void TIBTransaction::SetDefaultDatabase(TIBDatabase* value) {
    if (defaultDatabase_ && defaultDatabase_ != value) {
        TIBDatabase* old = defaultDatabase_;
        // Also removes the old connection from databases_, as the two lists unlink each other. The
        // old connection therefore takes no part in the next start.
        old->RemoveTransaction(old->FindTransaction(this));
        defaultDatabase_ = nullptr;
    }
    if (value && value != defaultDatabase_) {
        value->AddTransaction(this);
        AddDatabase(value);
        for (size_t i = 0; i < sqlObjects_.size(); ++i) {
            TIBBase* b = sqlObjects_[i];
            // Objects that already have a connection keep it. The others receive this one, through
            // their owner's hook if there is one, so that the owner learns of the change.
            if (!b || b->Database()) continue;
            if (b->OwnerSetDatabase)
                b->OwnerSetDatabase(value);
            else
                b->SetDatabase(value);
        }
    }
    defaultDatabase_ = value;
}

void TIBTransaction::SetIdleTimer(int32_t value) {
    if (value < 0) IBError("Timeout values cannot be negative");
    idleTimer_ = value;
}

// Work in a transaction counts as use of every connection it spans, so none of them is closed as
// idle under it.
void TIBTransaction::ClearCanTimeouts() {
    canTimeout_ = false;
    for (TIBDatabase* db : databases_)
        if (db) db->ClearCanTimeout();
}

ISC_STATUS TIBTransaction::Call(ISC_STATUS status, const ISC_STATUS* vector, bool raiseError) {
    ClearCanTimeouts();
    if (raiseError && status > 0) {
        // The default connection is preferred because it supplies the code page for decoding the
        // message. It raises, so the line after it is reached only without a default connection.
        if (defaultDatabase_) defaultDatabase_->IBDataBaseError(vector);
        ::IBDataBaseError(vector, 0);
    }
    return status;
}

void TIBTransaction::RequireActive() const {
    if (!Active()) IBError("Transaction is not active");
}

// Starts one transaction across all listed connections, each of which must be open. They share a
// single handle and the same options.
void TIBTransaction::StartTransaction() {
    if (Active()) IBError("Transaction is active");
    if (DatabaseCount() == 0) IBError("No databases are listed in transaction component");
    for (TIBDatabase* db : databases_)
        if (db && !db->Connected()) IBError("Cannot perform operation -- DB is not open");
    if (paramsChanged_) {
        std::string block = BuildTransactionParamBlock(params_);
        tpb_ = std::move(block);
        paramsChanged_ = false;
    }
    std::vector<TransactionStartEntry> entries;
    // Empty slots are skipped, so the array holds as many entries as DatabaseCount reports. The
    // entries point into tpb_, which must stay unchanged until the call returns.
    for (TIBDatabase* db : databases_)
        if (db) entries.push_back({db->Handle(), static_cast<int>(tpb_.size()), tpb_.empty() ? nullptr : tpb_.data()});
    ISC_STATUS_ARRAY status{};
    ISC_STATUS rc = FbApi().isc_start_multiple(status, &handle_, static_cast<short>(entries.size()), entries.data());
    if (rc > 0) handle_ = 0;
    Call(rc, status, true);
    static std::atomic<uint64_t> lastSerial{0};
    // Reached only after a successful start, since Call raises on failure. The counter is shared
    // by all transactions, so no two starts in the process get the same number.
    serial_ = ++lastSerial;
}

// Commit and rollback notify the objects before and after and end the transaction. The retaining
// actions keep it active with the same handle, notify nobody and ignore force. Force covers
// failures of the client library only: an exception from a handler still leaves this method.
void TIBTransaction::EndTransaction(TTransactionAction action, bool force) {
    RequireActive();
    // A handler that tries to end the transaction again, for instance by closing a data set,
    // returns quietly instead of starting a second commit inside the first.
    if (ending_) return;
    TRestoreOnExit ending(ending_, true);
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY status{};
    switch (action) {
        case TACommit:
        case TARollback: {
            for (size_t i = 0; i < sqlObjects_.size(); ++i)
                if (sqlObjects_[i]) sqlObjects_[i]->NotifyBeforeTransactionEnd();
            if (Active()) {
                ISC_STATUS rc = action == TACommit ? api.isc_commit_transaction(status, &handle_)
                                                   : api.isc_rollback_transaction(status, &handle_);
                if (force) {
                    // A forced commit that fails falls back to rollback, whose own error is
                    // ignored. The handle is then cleared in any case, so the transaction is no
                    // longer active when the method returns.
                    if (rc > 0) {
                        ISC_STATUS_ARRAY ignored{};
                        api.isc_rollback_transaction(ignored, &handle_);
                    }
                    ClearCanTimeouts();
                    handle_ = 0;
                } else {
                    // On failure this raises before the second notification, and the handle is not
                    // cleared here, so the caller can still roll back.
                    Call(rc, status, true);
                }
            }
            for (size_t i = 0; i < sqlObjects_.size(); ++i)
                if (sqlObjects_[i]) sqlObjects_[i]->NotifyAfterTransactionEnd();
            break;
        }
        case TARollbackRetaining:
            Call(api.isc_rollback_retaining(status, &handle_), status, true);
            break;
        case TACommitRetaining:
            Call(api.isc_commit_retaining(status, &handle_), status, true);
            break;
    }
}

// Returns the existing index for a connection already listed, where AddTransaction returns -1. The
// entry is stored before the connection is called, so its call back into this method finds it and
// stops.
int TIBTransaction::AddDatabase(TIBDatabase* database) {
    int found = FindDatabase(database);
    if (found >= 0) return found;
    int i = FirstHole(databases_);
    databases_[static_cast<size_t>(i)] = database;
    // The connection lists the transaction too, so that closing it ends the
    // transaction first.
    database->AddTransaction(this);
    return i;
}

int TIBTransaction::FindDatabase(const TIBDatabase* database) const {
    if (!database) return -1;
    for (size_t i = 0; i < databases_.size(); ++i)
        if (databases_[i] == database) return static_cast<int>(i);
    return -1;
}

void TIBTransaction::RemoveDatabase(int index) {
    if (index < 0 || index >= static_cast<int>(databases_.size())) return;
    TIBDatabase* db = databases_[static_cast<size_t>(index)];
    if (!db) return;
    // Works as the mirror of TIBDatabase::RemoveTransaction: the slot is emptied first, then the
    // other side is unlinked, and its call back finds nothing left to do.
    databases_[static_cast<size_t>(index)] = nullptr;
    db->RemoveTransaction(db->FindTransaction(this));
    if (defaultDatabase_ == db) defaultDatabase_ = nullptr;
}

void TIBTransaction::RemoveDatabases() {
    for (size_t i = 0; i < databases_.size(); ++i) RemoveDatabase(static_cast<int>(i));
}

TIBDatabase* TIBTransaction::Databases(int index) const {
    if (index < 0 || index >= static_cast<int>(databases_.size())) IBError("List index out of bounds");
    return databases_[static_cast<size_t>(index)];
}

// Counts only occupied slots, so zero means there is nothing to start on. It is not a bound for
// Databases: in [null, A] the count is 1, yet A sits at index 1.
int TIBTransaction::DatabaseCount() const {
    return static_cast<int>(std::count_if(databases_.begin(), databases_.end(), [](auto* d) { return d != nullptr; }));
}

int TIBTransaction::AddSQLObject(TIBBase* object) {
    int i = FirstHole(sqlObjects_);
    sqlObjects_[static_cast<size_t>(i)] = object;
    return i;
}

void TIBTransaction::RemoveSQLObject(int index) {
    if (index < 0 || index >= static_cast<int>(sqlObjects_.size())) return;
    TIBBase* object = sqlObjects_[static_cast<size_t>(index)];
    if (!object) return;
    // As in the connection's list, the empty slot stops the call that SetTransaction makes back
    // into this method.
    sqlObjects_[static_cast<size_t>(index)] = nullptr;
    object->SetTransaction(nullptr);
}

void TIBTransaction::RemoveSQLObjects() {
    for (size_t i = 0; i < sqlObjects_.size(); ++i) RemoveSQLObject(static_cast<int>(i));
}

TIBBase* TIBTransaction::SQLObjects(int index) const {
    if (index < 0 || index >= static_cast<int>(sqlObjects_.size())) IBError("List index out of bounds");
    return sqlObjects_[static_cast<size_t>(index)];
}

int TIBTransaction::SQLObjectCount() const {
    return static_cast<int>(
        std::count_if(sqlObjects_.begin(), sqlObjects_.end(), [](auto* o) { return o != nullptr; }));
}

// Without an explicit default, takes the first listed connection that names this transaction as
// its default, or null if there is none.
TIBDatabase* TIBTransaction::FindDefaultDatabase() const {
    if (defaultDatabase_) return defaultDatabase_;
    for (TIBDatabase* db : databases_)
        if (db && db->DefaultTransaction() == this) return db;
    return nullptr;
}

void TIBTransaction::DatabaseDisconnecting(TIBDatabase* database) {
    if (!Active()) return;
    // An explicit close ends the work by the default action; a close that comes
    // from destroying the connection or from an exception's unwinding rolls back.
    bool unwinding = std::uncaught_exceptions() > 0 || (database && database->Destroying());
    // Forced, so a failing commit cannot leave the transaction open and block the detach. If the
    // transaction spans several connections, closing one of them ends it for all.
    EndTransaction(unwinding ? TARollback : defaultAction_, true);
}

// Returns the statement kept for exactly this text, creating it on first use; a difference in
// spacing or case makes another entry. The transaction owns it, so the reference must not outlive
// the transaction, nor be used after a later request with the same text once the default
// connection has changed.
TIBSQL& TIBTransaction::KeptStatement(const std::string& sql) {
    std::unique_ptr<TIBSQL>& slot = keptStatements_[sql];
    // One prepared on another connection is no use on this one.
    if (slot && slot->Database() != defaultDatabase_) slot.reset();
    if (!slot) {
        slot = std::make_unique<TIBSQL>();
        slot->SetDatabase(defaultDatabase_);
        slot->SetTransaction(this);
        slot->SetSQLText(sql);
    }
    return *slot;
}

void TIBTransaction::IdleTimerTick() {
    if (!Active()) return;
    if (canTimeout_) {
        // The second tick without a call in between ends the transaction by its default action,
        // which unlike destruction may commit. Each Call clears the flag and so postpones this.
        EndTransaction(defaultAction_, true);
        if (OnIdleTimer) OnIdleTimer(this);
    } else {
        canTimeout_ = true;
    }
}
