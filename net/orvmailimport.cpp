#include "net/orvmailimport.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dbservices/orvdbutils.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/connections.h"
#include "net/mailclients.h"
#include "net/orvimapsession.h"
#include "net/orvmailstore.h"
#include "net/orvmimemodel.h"
#include "net/orvserverrecords.h"
#include "net/serverdata.h"

namespace {

constexpr int kCommitEvery = 50;
// A stored message by its UID in either form. Each form is its own match of
// the whole (COD_SERVIDOR, UID) index: with the server code outside the OR
// only its first column is used, and every look-up reads all the server's
// rows. Both find the rows in the order of their record numbers.
constexpr const char* kLookup =
    "select first 1 * from EMAIL_CAB where (COD_SERVIDOR = :COD_SERVIDOR and UID = :UID) or (COD_SERVIDOR = "
    ":COD_SERVIDOR and UID = :UID_OLD) ";
constexpr const char* kListError = "Error al listar los mensajes.";

struct TListed {
    std::string Folder;  // IMAP
    int64_t Number = -1;
    std::string Uid;
    bool Deleted = false;  // IMAP: flagged \Deleted when listed
    std::string Line() const {
        return Folder.empty() ? std::to_string(Number) + " " + Uid : Folder + "=" + std::to_string(Number) + " " + Uid;
    }
};

void LogListShort(const std::vector<std::string>& lines) {
    if (lines.size() < 11) {
        for (const auto& l : lines) Trace(tlTrace, l);
        return;
    }
    Trace(tlTrace, lines.front());
    Trace(tlTrace, "[" + std::to_string(lines.size() - 2) + " more]");
    Trace(tlTrace, lines.back());
}

std::vector<std::string> BodyLines(const std::string& body) {
    std::vector<std::string> r;
    size_t start = 0;
    while (start < body.size()) {
        size_t nl = body.find('\n', start);
        std::string l = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) r.push_back(l);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return r;
}

std::string ImapDate(TDateTime d) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int y, m, day;
    DecodeDate(d, y, m, day);
    return std::to_string(day) + "-" + months[m - 1] + "-" + std::to_string(y);
}

// The listing's look-ups of stored rows, each inserting the row's ID into
// TEMP_COD_CORTO, run up to kFoundBatch at a time in one EXECUTE BLOCK: the
// same inserts in the same order, one round trip per batch. Their condition
// is the one of kLookup.
constexpr size_t kFoundBatch = 50;

class TFoundRows {
public:
    TFoundRows(TIBTransaction* tr, std::string code) : tr_(tr), code_(std::move(code)) {}
    void Add(const std::string& uid, const std::string& uidOld) {
        pending_.emplace_back(uid, uidOld);
        if (pending_.size() == kFoundBatch) Flush();
    }
    void Flush();

private:
    TIBSQL& Statement(size_t n);
    TIBTransaction* tr_;
    std::string code_;
    std::vector<std::pair<std::string, std::string>> pending_;
    std::map<size_t, std::unique_ptr<TIBSQL>> statements_;  // by batch size
};

TIBSQL& TFoundRows::Statement(size_t n) {
    auto& q = statements_[n];
    if (q) return *q;
    std::string head = "execute block (COD_SERVIDOR type of column EMAIL_CAB.COD_SERVIDOR = :COD_SERVIDOR";
    std::string body;
    for (size_t i = 1; i <= n; ++i) {
        std::string k = std::to_string(i);
        head += ", UID" + k + " type of column EMAIL_CAB.UID = :UID" + k + ", UID_OLD" + k +
                " type of column EMAIL_CAB.UID = :UID_OLD" + k;
        body +=
            "  insert into TEMP_COD_CORTO ( NOM_PROC, NRO_LINEA) select 'IMPORTFROMPOP3', ID from EMAIL_CAB where "
            "(COD_SERVIDOR = :COD_SERVIDOR and UID = :UID" +
            k + ") or (COD_SERVIDOR = :COD_SERVIDOR and UID = :UID_OLD" + k + ");\n";
    }
    q = std::make_unique<TIBSQL>();
    q->SetDatabase(tr_->DefaultDatabase());
    q->SetTransaction(tr_);
    q->SetSQLText(head + ")\nas\nbegin\n" + body + "end");
    return *q;
}

void TFoundRows::Flush() {
    if (pending_.empty()) return;
    TIBSQL& q = Statement(pending_.size());
    q.ParamByName("COD_SERVIDOR").SetAsString(code_);
    for (size_t i = 0; i < pending_.size(); ++i) {
        std::string k = std::to_string(i + 1);
        q.ParamByName("UID" + k).SetAsString(pending_[i].first);
        q.ParamByName("UID_OLD" + k).SetAsString(pending_[i].second);
    }
    pending_.clear();
    q.ExecQuery();
}

// One thread that decodes one message at a time for the import, started at
// the first; the message is the thread's alone from Start to Wait.
class TDecoder {
public:
    TDecoder() = default;
    ~TDecoder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    TDecoder(const TDecoder&) = delete;
    TDecoder& operator=(const TDecoder&) = delete;
    void Start(TMimeMess* mime) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
        job_ = mime;
        busy_ = true;
        wake_.notify_all();
    }
    // False when the decode failed.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !busy_; });
        return ok_;
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || job_; });
            if (!job_) return;
            TMimeMess* mime = job_;
            job_ = nullptr;
            lock.unlock();
            bool ok = true;
            try {
                mime->DecodeMessage();
            } catch (...) {
                // Decoded again where it is stored, which reports the failure.
                ok = false;
            }
            lock.lock();
            ok_ = ok;
            busy_ = false;
            done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    TMimeMess* job_ = nullptr;
    bool busy_ = false, ok_ = true, stop_ = false;
    std::thread thread_;
};

class TMailboxImport : public TMessageSource {
public:
    TMailboxImport(TIBTransaction* tr, std::string code) : tr_(tr), code_(std::move(code)) {}
    void Run(const THookSocketStatus& onStatus, const THookMonitor& onMonitor);

    ~TMailboxImport() override { JoinDecode(); }
    bool FetchMessage(const TReadMessage& m, std::string& lines, std::string& error) override;
    void ClearSocketError() override { Client().Sock().ResetLastError(); }
    bool Decoded(const TReadMessage& m, const std::string& lines, const TMimeMess& mime) override;
    void Storing() override;

private:
    TNetClient& Client() { return imap_ ? static_cast<TNetClient&>(*imap_) : static_cast<TNetClient&>(*pop_); }
    const char* Protocol() const { return imap_ ? "IMAP" : "POP3"; }
    std::string ReplyText();
    void Event(const std::string& uid, const std::string& folder, const std::string& msg);
    void Commit();
    void Exec(const std::string& sql);
    void MailboxConnect();
    void RefreshCapabilities();
    void MailboxLogout();
    void BuildList();
    bool BuildImapList(TFoundRows& found);
    bool BuildPop3List(TFoundRows& found);
    bool Pop3Map(std::map<std::string, int64_t>& map, std::vector<std::string>* lines);
    void Process(size_t index);
    void Lookup(const TReadMessage& m, bool& haveRow, int64_t& id, bool& read, TDateTime& fecha);
    // Every IMAP command of the import: a prefetched fetch still on its way
    // is read first, so replies never interleave.
    std::string Imap(const std::string& command, TImapReply& reply);
    struct TPrefetch;
    void ReadPrefetch();
    void ReadPrefetch(TPrefetch& p);
    void DropPrefetch();
    void StartPrefetch();
    void MarkStoredRows();
    void JoinDecode();
    void TakeDecoded(const TReadMessage& m);
    bool SelectFolder(const std::string& folder);
    void CloseFolder();
    bool DeleteOnServer(const TListed& l);
    void ClearArchive();

    TIBTransaction* tr_;
    std::string code_;
    // The clients outlive the descriptor, which unhooks their socket as it goes.
    std::unique_ptr<TVIMAPSend> imap_;
    std::unique_ptr<TPOP3Send> pop_;
    std::unique_ptr<TServerData> sd_;
    std::unique_ptr<TMimeMess> mime_ = std::make_unique<TMimeMess>();
    // IMAP: while a message's rows go to the database, the message fetched
    // ahead is decoded into next_ on a thread of its own, which touches
    // nothing else; it is waited for before next_ is looked at.
    std::unique_ptr<TMimeMess> next_ = std::make_unique<TMimeMess>();
    TDecoder decoder_;  // after next_: stopped before it goes
    bool decoding_ = false;
    std::string nextFolder_, nextUid_;  // the message in next_, empty when none
    bool decodedAhead_ = false;         // mime_ holds the current message decoded
    bool decodeFailed_ = false;
    std::unique_ptr<TMailStatements> sql_;
    std::unique_ptr<TIBSQL> lookup_;
    std::vector<TListed> list_;
    bool connected_ = false;
    bool errorRecorded_ = false;
    TDateTime limit_ = 0;
    std::string archive_;
    // IMAP: UIDVALIDITY of each folder read at the listing; folders dropped
    // for the run; UIDs this run flagged \Deleted in the selected folder.
    std::map<std::string, int64_t> validity_;
    std::set<std::string> dropped_;
    std::vector<std::string> ownDeleted_;
    std::string lastReply_;
    // POP3: the numbers of the current session by unique id.
    std::map<std::string, int64_t> popNumbers_;
    bool popRemap_ = false;
    bool popFresh_ = false;  // the session was just logged in
    int storedSinceCommit_ = 0;
    // IMAP: the fetch of the next message to read is sent before the current
    // one is stored, and once its reply is read (to decode it while the
    // current one is stored), the fetch of the one after it: the server works
    // while the database does. At most one is on its way; it is read before
    // any other command.
    std::vector<bool> stored_;  // by list index: read and stored at the listing
    size_t current_ = 0;
    struct TPrefetch {
        size_t Index = 0;  // in the list
        std::string Folder, Uid, Tag;
        bool Pending = false;  // sent, reply not read yet
        std::string Word, Error;
        TImapReply Reply;
    };
    static constexpr size_t kFetchAhead = 2;
    std::deque<TPrefetch> prefetch_;  // in the order sent
};

std::string TMailboxImport::ReplyText() {
    std::string last = imap_ ? imap_->LastTagged : (Client().ReplyLines.empty() ? "" : Client().ReplyLines.back());
    return "Resultado: >" + last + "<\r\nResultado socket: " + Client().Sock().LastErrorDesc + " (" +
           std::to_string(Client().Sock().LastError) + ")";
}

void TMailboxImport::Event(const std::string& uid, const std::string& folder, const std::string& msg) {
    LogEvento(tlError, "EMAIL", code_, uid, folder, msg, ReplyText(), tr_, false);
}

void TMailboxImport::Commit() {
    if (tr_->InTransaction()) tr_->CommitRetaining();
    storedSinceCommit_ = 0;
}

void TMailboxImport::Exec(const std::string& sql) {
    TIBSQL q;
    q.SetDatabase(tr_->DefaultDatabase());
    q.SetTransaction(tr_);
    q.SetSQLText(sql);
    if (sql.find(":COD_SERVIDOR") != std::string::npos) q.ParamByName("COD_SERVIDOR").SetAsString(code_);
    q.ExecQuery();
}

void TMailboxImport::MailboxConnect() {
    TNetClient& c = Client();
    bool loggedIn = false;
    if (!connected_) {
        Trace(tlTrace, std::string("Conectar ") + Protocol());
        connected_ = loggedIn = imap_ ? ConnectIMAP(sd_.get(), imap_.get()) : ConnectPOP3(sd_.get(), pop_.get());
    } else if (c.Sock().LastError != 0) {
        Trace(tlTrace, std::string("Reconectar ") + Protocol());
        c.Disconnect();
        if (imap_) DropPrefetch();
        connected_ = loggedIn = c.Login();
        if (connected_) c.Sock().ResetLastError();
        popRemap_ = pop_ != nullptr;
        popFresh_ = true;
    }
    if (connected_) {
        errorRecorded_ = false;
        if (imap_ && loggedIn) RefreshCapabilities();
        return;
    }
    std::string text = std::string(Protocol()) + " connect error:";
    if (c.Sock().LastError != 0)
        text += "\r\nSocket error " + std::to_string(c.Sock().LastError) + "-" + c.Sock().LastErrorDesc;
    if (sd_->OAuth2() && !sd_->OAuth2()->LastErrorMessage.empty())
        text += "\r\nOAuth2 error: " + sd_->OAuth2()->LastErrorMessage;
    Trace(tlError, text);
    if (!errorRecorded_)
        LogEvento(tlError, "EMAIL", code_, "", "", std::string(Protocol()) + " connect error", text, tr_, false);
    errorRecorded_ = true;
}

// The capabilities after the login: MOVE and UIDPLUS are offered only then.
void TMailboxImport::RefreshCapabilities() {
    TImapReply r;
    if (Imap("CAPABILITY", r) != "OK") return;
    for (const auto& u : r.Untagged) {
        if (UpperCase(u.Line).rfind("* CAPABILITY ", 0) != 0) continue;
        imap_->IMAPcap.Clear();
        std::string rest = u.Line.substr(13), item;
        while (GetToken(rest, item, TOrvCharSet{' '}))
            if (!item.empty()) imap_->IMAPcap.Add(item);
    }
}

void TMailboxImport::BuildList() {
    Exec("delete from TEMP_COD_CORTO where NOM_PROC = 'IMPORTFROMPOP3' ");
    TFoundRows found(tr_, code_);
    bool complete = imap_ ? BuildImapList(found) : BuildPop3List(found);
    found.Flush();
    if (complete) {
        Exec(
            "update EMAIL_CAB set BORRADO = 'S' where COD_SERVIDOR = :COD_SERVIDOR and BORRADO = 'N' and ID not in "
            "(select NRO_LINEA from TEMP_COD_CORTO where NOM_PROC = 'IMPORTFROMPOP3') ");
    } else {
        // A partial listing says nothing of the messages it did not reach.
        Trace(tlError, kListError);
        Event("", "", kListError);
    }
    MarkStoredRows();
    Commit();
}

bool TMailboxImport::BuildImapList(TFoundRows& found) {
    TImapReply r;
    if (Imap("LIST \"\" \"*\"", r) != "OK") return false;
    std::vector<std::string> folders = ImapListNames(r);
    std::string shown;
    for (const auto& f : folders) shown = JoinTexts(shown, f, ",", '\0');
    Trace(tlTrace, "Carpetas imap: " + shown);
    bool archiveFound = archive_.empty();
    bool inbox = false;
    std::vector<std::string> toRead;
    for (const auto& f : folders) {
        std::string name = Trim(LowerCase(f));
        if (!archiveFound && name == Trim(LowerCase(archive_))) {
            archiveFound = true;
            archive_ = f;
            continue;
        }
        if (name == "inbox") inbox = true;
        if (name == "inbox" || name.find("spam") != std::string::npos || name.find("no deseado") != std::string::npos ||
            name.find("junk") != std::string::npos)
            toRead.push_back(f);
    }
    if (!archiveFound) {
        Trace(tlTrace, "Crear carpeta " + archive_ + "...");
        TImapReply c;
        if (Imap("CREATE " + ImapQuoteFolder(archive_), c) != "OK") {
            LogEvento(tlError, "EMAIL", code_, "CARPETA_ARCHIVAR", archive_,
                      "Parámetro del servidor erróneo: No se puede crear la carpeta", ReplyText(), tr_, false);
            archive_.clear();
        }
    }
    bool complete = inbox;
    std::vector<std::string> lines;
    for (const auto& folder : toRead) {
        TImapReply sel;
        if (Imap("SELECT " + ImapQuoteFolder(folder), sel) != "OK") {
            complete = false;
            continue;
        }
        imap_->SelectedFolder = folder;
        validity_[folder] = ImapUidValidity(sel);
        if (ImapExists(sel) == 0) continue;
        TImapReply uids;
        if (Imap("UID FETCH 1:* (UID FLAGS)", uids) != "OK") {
            complete = false;
            continue;
        }
        const std::string prefix = std::string(Utf8TruncateChars(folder, 100)) + "|";
        for (const auto& u : uids.Untagged) {
            std::string up = UpperCase(u.Line);
            size_t f = up.find(" FETCH ");
            if (up.rfind("* ", 0) != 0 || f == std::string::npos) continue;
            TListed l;
            l.Folder = folder;
            l.Number = StrToInt64Def(up.substr(2, f - 2), -1);
            size_t p = up.find("UID ", f);
            if (p != std::string::npos) {
                size_t e = up.find_first_not_of("0123456789", p + 4);
                l.Uid = up.substr(p + 4, e == std::string::npos ? std::string::npos : e - p - 4);
            }
            l.Deleted = up.find("\\DELETED") != std::string::npos;
            if (l.Uid.empty()) {
                found.Flush();
                throw Exception(folder + " mensaje " + std::to_string(l.Number) + ": No se puede leer el uid.");
            }
            // Stored UIDs are cut to the column: so is what finds them.
            found.Add(std::string(Utf8TruncateChars(prefix + l.Uid, kMaxStoredUid)),
                      std::string(Utf8TruncateChars(l.Uid, kMaxStoredUid)));
            lines.push_back(l.Line());
            list_.push_back(std::move(l));
        }
    }
    Trace(tlTrace, "Imap messages:");
    LogListShort(lines);
    return complete;
}

bool TMailboxImport::Pop3Map(std::map<std::string, int64_t>& map, std::vector<std::string>* lines) {
    std::string body;
    if (!pop_->Command("UIDL", body)) return false;
    map.clear();
    for (const auto& l : BodyLines(body)) {
        if (l == ".") continue;
        size_t sp = l.find(' ');
        std::string uid = sp == std::string::npos ? "" : l.substr(sp + 1);
        map[uid] = StrToInt64Def(l.substr(0, sp), -1);
        if (lines) lines->push_back(l);
    }
    return true;
}

bool TMailboxImport::BuildPop3List(TFoundRows& found) {
    std::string body;
    pop_->Command("STAT", body);
    Trace(tlTrace, "STAT: " + Trim(pop_->FullResult()));
    if (!pop_->Command("LIST", body)) return false;
    Trace(tlTrace, "LIST:");
    LogListShort(BodyLines(body));
    std::vector<std::string> lines;
    if (!Pop3Map(popNumbers_, &lines)) return false;
    Trace(tlTrace, "UIDL(0):");
    LogListShort(lines);
    for (const auto& line : lines) {
        TListed l;
        size_t sp = line.find(' ');
        l.Number = StrToInt64Def(line.substr(0, sp), -1);
        l.Uid = sp == std::string::npos ? "" : line.substr(sp + 1);
        const std::string uid(Utf8TruncateChars(l.Uid, kMaxStoredUid));
        found.Add(uid, uid);
        list_.push_back(std::move(l));
    }
    return true;
}

bool TMailboxImport::SelectFolder(const std::string& folder) {
    if (imap_->SelectedFolder == folder) return true;
    Trace(tlTrace, "Cambiar de \"" + imap_->SelectedFolder + "\" a \"" + folder + "\"...");
    CloseFolder();
    TImapReply sel;
    if (Imap("SELECT " + ImapQuoteFolder(folder), sel) != "OK") return false;
    imap_->SelectedFolder = folder;
    auto v = validity_.find(folder);
    if (v != validity_.end() && v->second != ImapUidValidity(sel)) {
        // Its UIDs no longer name the listed messages.
        Trace(tlError, "La carpeta " + folder + " ha cambiado de UIDVALIDITY, se deja para la próxima vez.");
        Event("", folder, "La carpeta " + folder + " ha cambiado de UIDVALIDITY, se deja para la próxima vez.");
        dropped_.insert(folder);
        return false;
    }
    return true;
}

void TMailboxImport::CloseFolder() {
    if (imap_->SelectedFolder.empty()) return;
    TImapReply r;
    Commit();
    if (!ownDeleted_.empty() && imap_->FindCap("UIDPLUS")) {
        // Only what this run flagged: others' \Deleted flags stay theirs.
        std::string set;
        for (const auto& u : ownDeleted_) set = JoinTexts(set, u, ",", '\0');
        Imap("UID EXPUNGE " + set, r);
        Imap(imap_->FindCap("UNSELECT") ? "UNSELECT" : "CLOSE", r);
    } else {
        Imap("CLOSE", r);
    }
    ownDeleted_.clear();
    imap_->SelectedFolder.clear();
}

bool TMailboxImport::DeleteOnServer(const TListed& l) {
    Commit();
    if (imap_) {
        TImapReply r;
        if (Imap("UID STORE " + l.Uid + " +FLAGS.SILENT (\\Deleted)", r) != "OK") return false;
        ownDeleted_.push_back(l.Uid);
        return true;
    }
    std::string body;
    auto n = popNumbers_.find(l.Uid);
    if (n == popNumbers_.end()) return false;
    if (pop_->Command("DELE " + std::to_string(n->second), body)) return true;
    popRemap_ = true;
    return false;
}

std::string TMailboxImport::Imap(const std::string& command, TImapReply& reply) {
    ReadPrefetch();
    return ImapCommand(*imap_, command, reply);
}

void TMailboxImport::ReadPrefetch() {
    for (TPrefetch& p : prefetch_) ReadPrefetch(p);
}

// Replies come in the order sent: the ones before p are read already.
void TMailboxImport::ReadPrefetch(TPrefetch& p) {
    if (!p.Pending) return;
    p.Pending = false;
    p.Word = ImapReadReply(*imap_, p.Tag, p.Reply);
    // The reply text as it stands now, before later commands replace it.
    p.Error = ReplyText();
}

void TMailboxImport::DropPrefetch() { prefetch_.clear(); }

void TMailboxImport::StartPrefetch() {
    // One on its way at a time: the server may interleave the untagged data
    // of commands in flight together.
    for (const TPrefetch& p : prefetch_)
        if (p.Pending) return;
    for (size_t i = prefetch_.empty() ? current_ + 1 : prefetch_.back().Index + 1;
         i < list_.size() && prefetch_.size() < kFetchAhead; ++i) {
        const TListed& next = list_[i];
        if (next.Folder != imap_->SelectedFolder || dropped_.count(next.Folder)) return;
        if (stored_[i]) continue;
        TPrefetch p;
        p.Tag = ImapSend(*imap_, "UID FETCH " + next.Uid + " (RFC822)");
        if (p.Tag.empty()) return;
        p.Index = i;
        p.Folder = next.Folder;
        p.Uid = next.Uid;
        p.Pending = true;
        prefetch_.push_back(std::move(p));
        return;
    }
}

// Which listed messages are stored and read already: those are not fetched
// ahead, and the others are fetched before their look-up, which runs with
// their store. Only a guess; each message's own look-up decides.
void TMailboxImport::MarkStoredRows() {
    stored_.assign(list_.size(), false);
    TIBSQL q;
    q.SetDatabase(tr_->DefaultDatabase());
    q.SetTransaction(tr_);
    q.SetSQLText(
        "select c.UID from TEMP_COD_CORTO t join EMAIL_CAB c on c.ID = t.NRO_LINEA where t.NOM_PROC = "
        "'IMPORTFROMPOP3' and c.COD_SERVIDOR = :COD_SERVIDOR and c.REMITENTE is not null ");
    q.ParamByName("COD_SERVIDOR").SetAsString(code_);
    std::set<std::string> uids;
    for (q.ExecQuery(); !q.Eof(); q.Next()) uids.insert(q.Fields(0).GetAsString());
    q.Close();
    for (size_t i = 0; i < list_.size(); ++i) {
        const TListed& l = list_[i];
        const std::string prefix = imap_ ? std::string(Utf8TruncateChars(l.Folder, 100)) + "|" : "";
        stored_[i] = uids.count(std::string(Utf8TruncateChars(prefix + l.Uid, kMaxStoredUid))) ||
                     uids.count(std::string(Utf8TruncateChars(l.Uid, kMaxStoredUid)));
    }
}

bool TMailboxImport::FetchMessage(const TReadMessage& m, std::string& lines, std::string& error) {
    if (imap_) {
        TImapReply r;
        std::string word;
        if (!prefetch_.empty() && prefetch_.front().Uid == m.Uid && prefetch_.front().Folder == m.Folder &&
            imap_->SelectedFolder == m.Folder) {
            TPrefetch& p = prefetch_.front();
            ReadPrefetch(p);
            word = p.Word;
            r = std::move(p.Reply);
            error = p.Error;
            prefetch_.pop_front();
        } else {
            ReadPrefetch();
            DropPrefetch();
            word = Imap("UID FETCH " + m.Uid + " (RFC822)", r);
            error = ReplyText();
        }
        if (word == "OK") {
            for (auto& u : r.Untagged)
                if (!u.Literals.empty() && UpperCase(u.Line).find("RFC822") != std::string::npos) {
                    lines = std::move(u.Literals.front());
                    error.clear();
                    StartPrefetch();
                    return true;
                }
        }
        return false;
    }
    auto n = popNumbers_.find(m.Uid);
    if (n != popNumbers_.end() && pop_->Retrieve(static_cast<int>(n->second), lines)) return true;
    popRemap_ = true;
    error = ReplyText();
    return false;
}

void TMailboxImport::JoinDecode() {
    if (!decoding_) return;
    decoding_ = false;
    decodeFailed_ = !decoder_.Wait();
}

// The message decoded ahead becomes the current one when it is this one.
void TMailboxImport::TakeDecoded(const TReadMessage& m) {
    JoinDecode();
    decodedAhead_ = !decodeFailed_ && !nextUid_.empty() && nextUid_ == m.Uid && nextFolder_ == m.Folder;
    decodeFailed_ = false;
    if (decodedAhead_) std::swap(mime_, next_);
    nextUid_.clear();
    nextFolder_.clear();
}

bool TMailboxImport::Decoded(const TReadMessage&, const std::string& lines, const TMimeMess& mime) {
    bool decoded = decodedAhead_ && &mime == mime_.get() && mime.Lines == lines;
    decodedAhead_ = false;
    return decoded;
}

void TMailboxImport::Storing() {
    if (!imap_ || prefetch_.empty()) return;
    // The next message's reply, sent a message ago, is there by now: read
    // and decoded while the database works, and the one after it asked for.
    TPrefetch& p = prefetch_.front();
    ReadPrefetch(p);
    StartPrefetch();
    if (p.Word != "OK") return;
    for (const auto& u : p.Reply.Untagged) {
        if (u.Literals.empty() || UpperCase(u.Line).find("RFC822") == std::string::npos) continue;
        JoinDecode();
        next_->Clear();
        next_->Lines = u.Literals.front();
        nextFolder_ = p.Folder;
        nextUid_ = p.Uid;
        decoder_.Start(next_.get());
        decoding_ = true;
        return;
    }
}

void TMailboxImport::Lookup(const TReadMessage& m, bool& haveRow, int64_t& id, bool& read, TDateTime& fecha) {
    if (!lookup_) {
        lookup_ = std::make_unique<TIBSQL>();
        lookup_->SetDatabase(tr_->DefaultDatabase());
        lookup_->SetTransaction(tr_);
        // The first row the plain select would give, without a cursor.
        lookup_->Singleton = true;
        lookup_->SetSQLText(kLookup);
    }
    TIBSQL& q = *lookup_;
    q.ParamByName("UID").SetAsString(Utf8TruncateChars(m.StoredUid(), kMaxStoredUid));
    q.ParamByName("UID_OLD").SetAsString(Utf8TruncateChars(m.Uid, kMaxStoredUid));
    q.ParamByName("COD_SERVIDOR").SetAsString(code_);
    q.ExecQuery();
    if (!q.Eof()) {
        haveRow = true;
        id = q.FieldByName("ID").GetAsInt64();
        read = !q.FieldByName("REMITENTE").IsNull();
        if (!q.FieldByName("FECHA").IsNull()) fecha = q.FieldByName("FECHA").GetAsDateTime();
    }
    q.Close();
}

void TMailboxImport::Process(size_t index) {
    current_ = index;
    const TListed& l = list_[index];
    if (imap_) {
        if (dropped_.count(l.Folder)) return;
        if (!SelectFolder(l.Folder)) return;
    } else if (popRemap_) {
        // After a refusal the library ends the session: the next one logs in
        // here, inside the login phase, and numbers the messages anew.
        if (!popFresh_) Trace(tlTrace, "Reconectar POP3");
        if ((!popFresh_ && !pop_->Login()) || !Pop3Map(popNumbers_, nullptr)) {
            pop_->Sock().LastError = pop_->Sock().LastError ? pop_->Sock().LastError : -1;
            return;
        }
        pop_->Sock().ResetLastError();
        popRemap_ = popFresh_ = false;
    }
    Trace(tlTrace, "Mensaje: " + std::to_string(l.Number) + " " + l.Uid);
    if (l.Number == -1) throw Exception("mailId erróneo (-1). uid=" + l.Uid);
    if (pop_ && !popNumbers_.count(l.Uid)) return;  // gone since the listing

    TReadMessage m;
    m.Uid = l.Uid;
    m.Folder = l.Folder;
    m.UidPrefix = imap_ ? std::string(Utf8TruncateChars(l.Folder, 100)) + "|" : "";
    bool haveRow = false, read = false;
    int64_t id = 0;
    TDateTime fecha = 0;
    bool deleted = false;
    TakeDecoded(m);
    if (index < stored_.size() && !stored_[index]) {
        // Most likely new: fetched first, then looked up and stored in one
        // block. Its trace lines wait for the look-up's answer, so the trace
        // reads as the look-up's branch says.
        THeldTrace held("  Mensaje nuevo, leer...");
        TFetchedMessage f = FetchReadMessage(m, *this, *mime_);
        if (f.Fetched) {
            TMailRows::TResult r = StoreNewMessage(*sql_, code_, m, *this, *mime_);
            id = r.Id;
            read = r.Read;
            fecha = r.Fecha;
        } else {
            // A read error is recorded only for a message to read.
            Lookup(m, haveRow, id, read, fecha);
            if (!read) {
                held.Release();
                m.Found = haveRow;
                m.FoundId = id;
                id = StoreFetchedMessage(tr_, *sql_, code_, m, f, *this, *mime_);
            }
        }
        if (read) held.Drop();
    } else {
        Lookup(m, haveRow, id, read, fecha);
        if (!read) {
            Trace(tlTrace, "  Mensaje nuevo, leer...");
            m.Found = haveRow;
            m.FoundId = id;
            id = StoreReadMessage(tr_, *sql_, code_, m, *this, *mime_);
        }
    }
    if (!read) {
        if (++storedSinceCommit_ >= kCommitEvery) Commit();
        if (Utf8Length(m.StoredUid()) > kMaxStoredUid) {
            Trace(tlError, "La UID del mensaje " + m.Uid + " de la cuenta " + sd_->ServerNames + ":" + sd_->UserName +
                               " es demasiado larga, se borra el mensaje...");
            // Stored first: the row is committed before the message goes.
            if (DeleteOnServer(l))
                deleted = true;
            else
                Event(m.Uid, "", "Error al borrar el mensaje.");
        }
    } else {
        Trace(tlTrace, "  Este mensaje ya ha sido leído");
        if (limit_ != 0 && limit_ > fecha) {
            Trace(tlTrace, "  ...borrar...");
            if (DeleteOnServer(l))
                deleted = true;
            else
                Event(m.Uid, l.Folder, "Error al borrar el mensaje.");
        }
    }
    // A read message already flagged \Deleted was copied by a run that ended
    // before the expunge: copying it again would archive it twice.
    if (imap_ && !archive_.empty() && !deleted && !(read && l.Deleted)) {
        Trace(tlTrace, "Mover mensaje " + std::to_string(id) + " a la carpeta " + archive_ + "...");
        Commit();
        TImapReply r;
        if (imap_->FindCap("MOVE")) {
            if (Imap("UID MOVE " + l.Uid + " " + ImapQuoteFolder(archive_), r) != "OK")
                Event(m.Uid, l.Folder, "Error al mover el mensaje.");
        } else if (Imap("UID COPY " + l.Uid + " " + ImapQuoteFolder(archive_), r) == "OK") {
            Trace(tlTrace, "...y borrar mensaje de la carpeta " + l.Folder + "...");
            if (!DeleteOnServer(l)) Event(m.Uid, l.Folder, "Error al borrar el mensaje.");
        } else {
            Event(m.Uid, l.Folder, "Error al mover el mensaje.");
        }
    }
}

void TMailboxImport::ClearArchive() {
    Trace(tlTrace, "Borrar mensajes antiguos en la carpeta " + archive_ + "...");
    const std::string date = ImapDate(limit_);
    Trace(tlTrace, "...hasta fecha: " + date);
    if (!SelectFolder(archive_)) return;
    TImapReply r;
    if (Imap("UID SEARCH BEFORE " + date, r) != "OK") {
        LogEvento(tlError, "EMAIL", code_, "", archive_, "Error al buscar con \"BEFORE " + date, ReplyText(), tr_,
                  false);
    } else {
        for (const auto& uid : ImapSearchResult(r)) {
            if (StrToInt64Def(uid, -1) < 0) throw Exception("mailId erróneo para search(-1). resultado=" + uid);
            TListed l;
            l.Uid = uid;
            if (!DeleteOnServer(l))
                LogEvento(tlError, "EMAIL", code_, "", archive_, "Error al borrar el mensaje #" + uid, ReplyText(), tr_,
                          false);
        }
    }
    CloseFolder();
}

void TMailboxImport::MailboxLogout() {
    if (!connected_) return;
    const std::string account = sd_->ServerNames + ":" + sd_->UserName;
    if (imap_) {
        TImapReply r;
        if (Imap("LOGOUT", r) == "OK")
            Trace(tlInfo, "[IMAP] Salir de la cuenta " + account);
        else
            Trace(tlInfo, "[IMAP] Error al salir:\r\n" + ReplyText());
        imap_->TNetClient::Logout();
    } else {
        pop_->Logout();
        Trace(tlInfo, "[POP3] Salir con QUIT de la cuenta " + account);
    }
    connected_ = false;
}

void TMailboxImport::Run(const THookSocketStatus& onStatus, const THookMonitor& onMonitor) {
    sql_ = std::make_unique<TMailStatements>(tr_);
    sd_ = LoadServerData(tr_, code_);
    if (!sd_ || sd_->Codigo.empty()) {
        Trace(tlError, "No se puede leer los datos del servidor " + code_);
        return;
    }
    TOAuth2Helper helper(tr_, sd_.get());
    int days = static_cast<int>(StrToInt64Def(Trim(sd_->ParamArr().Values("DIAS_ANTES_BORRAR")), -1));
    if (days < 0) {
        Trace(tlTrace, "No se borran nunca los emails antiguos.");
    } else {
        Trace(tlTrace, "Se borran los emails más antiguos que " + std::to_string(days) + " días.");
        limit_ = Now() - days;
    }
    archive_ = sd_->ParamArr().Values("CARPETA_ARCHIVAR");
    if (!archive_.empty()) Trace(tlTrace, "Después de leer los emails se mueven a la carpeta \"" + archive_ + "\".");
    bool isImap = false;
    std::string ports = sd_->ServerPorts, word;
    while (GetToken(ports, word, TOrvCharSet{';'}))
        if (word == "IMAP" || word == "IMAPS" || word == "143" || word == "993") isImap = true;
    if (isImap) {
        imap_ = std::make_unique<TVIMAPSend>();
        imap_->Auth = sd_->OAuth2();
    } else {
        pop_ = std::make_unique<TPOP3Send>();
    }
    if (onStatus) sd_->OnSocketStatus = onStatus;
    if (onMonitor) sd_->OnSocketMonitor = onMonitor;
    Client().ConnectTimeoutMs = 20000;

    try {
        int64_t pos = -1;
        while (pos < static_cast<int64_t>(list_.size())) {
            MailboxConnect();
            if (!connected_) break;
            if (pos == -1) {
                BuildList();
                pos = 0;
            }
            if (pos < static_cast<int64_t>(list_.size())) Process(static_cast<size_t>(pos));
            ++pos;
        }
        if (imap_ && connected_ && imap_->Sock().LastError == 0) {
            CloseFolder();
            if (limit_ != 0 && !archive_.empty()) ClearArchive();
        }
    } catch (...) {
        try {
            MailboxLogout();
        } catch (const std::exception& e) {
            Trace(tlError, "Error al salir del buzón tras un error: " + ExceptionMessage(e));
        }
        throw;
    }
    MailboxLogout();
}

}  // namespace

void ImportFromPOP3(TIBTransaction* tr, const std::string& serverCode, int /*days*/, const THookSocketStatus& onStatus,
                    const THookMonitor& onMonitor) {
    if (!tr || !tr->DefaultDatabase()) return;
    // A transaction started here is committed at the end, also after a failure.
    TTransactionScope scope(tr, TScopeEnd::Commit, TScopeEnd::Commit);
    TMailboxImport import(tr, serverCode);
    import.Run(onStatus, onMonitor);
}
