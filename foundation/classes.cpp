/*
 * Implements a string list with change notifications, byte streams over memory or file
 * descriptors, and threads that can hand work to the main thread. List edits are announced through
 * Changing and Changed, and a sorted list places new lines by the binary search in Find. Stream
 * helpers such as ReadBuffer and CopyFrom are built on the virtual Read, Write and Seek. A
 * worker's Synchronize queues a request under g_syncMutex and sleeps until the main thread serves
 * it in CheckSynchronize; WaitFor calls that too, so a main thread waiting for a worker still
 * serves it.
 */
#include "foundation/classes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include <fmt/format.h>

// ---------------------------------------------------------------------------
// TStringList

TStringList::TStringList(std::initializer_list<std::string> lines) {
    // The settings still have their defaults here, so the lines keep the given order and repeated
    // ones stay.
    for (const auto& l : lines) Add(l);
}

TStringList& TStringList::operator=(const TStringList& other) {
    if (&other == this) return *this;
    // Changing comes before the first write, so a handler that raises leaves the list as it was.
    // Put, Delete and the inserts follow the same order.
    Changing();
    items_ = other.items_;
    CopySettings(other);
    Changed();
    return *this;
}

TStringList& TStringList::operator=(TStringList&& other) {
    if (&other == this) return *this;
    Changing();
    items_ = std::move(other.items_);
    CopySettings(other);
    Changed();
    return *this;
}

void TStringList::CopySettings(const TStringList& other) {
    sorted_ = other.sorted_;
    duplicates_ = other.duplicates_;
    caseSensitive_ = other.caseSensitive_;
    nameValueSeparator_ = other.nameValueSeparator_;
    delimiter_ = other.delimiter_;
    quoteChar_ = other.quoteChar_;
    strictDelimiter_ = other.strictDelimiter_;
    lineBreak_ = other.lineBreak_;
}

void TStringList::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EStringListError(fmt::format("List index ({}) out of bounds", index));
}

const std::string& TStringList::Get(int index) const {
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].Str;
}

void TStringList::Put(int index, std::string s) {
    // A text replaced in place could end up out of order, and the binary search in Find relies on
    // the order.
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index);
    Changing();
    items_[static_cast<size_t>(index)].Str = std::move(s);
    Changed();
}

std::shared_ptr<TObject> TStringList::Objects(int index) const {
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].Obj;
}

void TStringList::SetObject(int index, std::shared_ptr<TObject> obj) {
    CheckIndex(index);
    Changing();
    items_[static_cast<size_t>(index)].Obj = std::move(obj);
    Changed();
}

intptr_t TStringList::Data(int index) const {
    CheckIndex(index);
    return items_[static_cast<size_t>(index)].Data;
}

void TStringList::SetData(int index, intptr_t data) {
    CheckIndex(index);
    // Unlike SetObject, this fires no handler.
    items_[static_cast<size_t>(index)].Data = data;
}

int TStringList::DoCompareText(std::string_view a, std::string_view b) const {
    return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

// Sets index whether or not s is found. In a sorted list of A and C, a search for B moves lo to 1,
// then hi to 0, and returns false with index 1.
bool TStringList::Find(std::string_view s, int& index) const {
    if (!sorted_) {
        for (int i = 0; i < Count(); ++i)
            if (DoCompareText(items_[static_cast<size_t>(i)].Str, s) == 0) {
                index = i;
                return true;
            }
        index = Count();
        return false;
    }
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = DoCompareText(items_[static_cast<size_t>(mid)].Str, s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // Without dupAccept one match is enough: hi is already mid - 1, so this ends the
                // loop at mid. With dupAccept the search goes on to the left for the first equal
                // line: for b in a, b, b, c it hits 1, tests 0 and ends with lo at 1.
                if (duplicates_ != dupAccept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

int TStringList::Add(std::string s) { return AddObject(std::move(s), nullptr); }

int TStringList::AddObject(std::string s, std::shared_ptr<TObject> obj) {
    int index;
    if (!sorted_) {
        index = Count();
    } else if (Find(s, index)) {
        // The caller gets the index of the line already there, and the new object is dropped. An
        // unsorted list does not come here, so duplicates_ has no effect on it.
        if (duplicates_ == dupIgnore) return index;
        if (duplicates_ == dupError) throw EStringListError("String list does not allow duplicates");
    }
    Changing();
    // With dupAccept, Find has given the first equal line, so the new one goes in front of its
    // equals.
    items_.insert(items_.begin() + index, Item{std::move(s), std::move(obj), 0});
    Changed();
    return index;
}

int TStringList::AddData(std::string s, intptr_t data) {
    int i = AddObject(std::move(s), nullptr);
    // With dupIgnore, i may be a line that was already there; its data is then replaced.
    items_[static_cast<size_t>(i)].Data = data;
    return i;
}

void TStringList::AddStrings(const TStringList& other) {
    BeginUpdate();
    for (const auto& it : other.items_) {
        int i = AddObject(it.Str, it.Obj);
        items_[static_cast<size_t>(i)].Data = it.Data;
    }
    EndUpdate();
}

void TStringList::Insert(int index, std::string s) { InsertObject(index, std::move(s), nullptr); }

void TStringList::InsertObject(int index, std::string s, std::shared_ptr<TObject> obj) {
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    // Count() itself is allowed and appends, which CheckIndex would refuse.
    if (index < 0 || index > Count()) throw EStringListError(fmt::format("List index ({}) out of bounds", index));
    Changing();
    items_.insert(items_.begin() + index, Item{std::move(s), std::move(obj), 0});
    Changed();
}

void TStringList::Delete(int index) {
    CheckIndex(index);
    Changing();
    items_.erase(items_.begin() + index);
    Changed();
}

void TStringList::Clear() {
    // Clearing an empty list changes nothing, so no handler fires.
    if (items_.empty()) return;
    Changing();
    items_.clear();
    Changed();
}

void TStringList::Exchange(int a, int b) {
    CheckIndex(a);
    CheckIndex(b);
    Changing();
    std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
    Changed();
}

void TStringList::Move(int from, int to) {
    if (from == to) return;
    CheckIndex(from);
    CheckIndex(to);
    Changing();
    Item it = std::move(items_[static_cast<size_t>(from)]);
    items_.erase(items_.begin() + from);
    // The target index counts after the removal: moving 0 to 2 in A, B, C, D first leaves B, C, D
    // and then gives B, C, A, D.
    items_.insert(items_.begin() + to, std::move(it));
    Changed();
}

// Unlike operator=, this leaves the target's sorted_, duplicates_ and caseSensitive_ as they are.
// Equal lines from the source all stay, since nothing here consults duplicates_.
void TStringList::Assign(const TStringList& source) {
    if (&source == this) return;
    BeginUpdate();
    items_.clear();
    nameValueSeparator_ = source.nameValueSeparator_;
    delimiter_ = source.delimiter_;
    quoteChar_ = source.quoteChar_;
    strictDelimiter_ = source.strictDelimiter_;
    lineBreak_ = source.lineBreak_;
    // The items are taken as they are; a sorted target re-sorts them.
    items_ = source.items_;
    // Runs inside the update, so the notifications of SortItems itself stay silent.
    if (sorted_) SortItems();
    EndUpdate();
}

int TStringList::IndexOf(std::string_view s) const {
    int index;
    if (sorted_) return Find(s, index) ? index : -1;
    for (int i = 0; i < Count(); ++i)
        if (DoCompareText(items_[static_cast<size_t>(i)].Str, s) == 0) return i;
    return -1;
}

int TStringList::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = items_[static_cast<size_t>(i)].Str;
        size_t p = s.find(nameValueSeparator_);
        // A line without the separator has no name and is skipped, even when the name sought is
        // empty.
        if (p != std::string::npos && DoCompareText(std::string_view(s).substr(0, p), name) == 0) return i;
    }
    return -1;
}

int TStringList::IndexOfObject(const TObject* obj) const {
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].Obj.get() == obj) return i;
    return -1;
}

std::string TStringList::Names(int index) const {
    const std::string& s = Get(index);
    size_t p = s.find(nameValueSeparator_);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
    const std::string& s = Get(index);
    size_t p = s.find(nameValueSeparator_);
    // Only the first separator splits the line: a=b=c has the name a and the value b=c.
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

std::string TStringList::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
    int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    std::string line = std::string(name) + nameValueSeparator_ + std::string(value);
    if (i < 0) {
        Add(std::move(line));
    } else if (sorted_) {
        // The new text may belong at another position, so the line is removed and added again; the
        // update makes both steps one change.
        BeginUpdate();
        Delete(i);
        Add(std::move(line));
        EndUpdate();
    } else {
        Changing();
        items_[static_cast<size_t>(i)].Str = std::move(line);
        Changed();
    }
}

void TStringList::SetValueFromIndex(int index, std::string_view value) {
    std::string name = Names(index);
    if (value.empty()) {
        Delete(index);
        return;
    }
    Changing();
    items_[static_cast<size_t>(index)].Str = name + nameValueSeparator_ + std::string(value);
    Changed();
}

std::string TStringList::Text() const {
    std::string out;
    for (const auto& it : items_) {
        out += it.Str;
        out += lineBreak_;
    }
    return out;
}

void TStringList::SetText(std::string_view text) {
    BeginUpdate();
    Clear();
    size_t i = 0, start = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            Add(std::string(text.substr(start, i - start)));
            // CR LF is one break; without this step its LF would add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
        ++i;
    }
    // A final break adds no extra line, which matches the break that Text puts after its last
    // line. The text a CR LF b LF LF c gives a, b, an empty line and c.
    if (start < text.size()) Add(std::string(text.substr(start)));
    EndUpdate();
}

std::string TStringList::DelimitedText() const {
    std::string out;
    bool first = true;
    for (const auto& it : items_) {
        if (!first) out += delimiter_;
        first = false;
        const std::string& s = it.Str;
        bool needQuote = s.find(quoteChar_) != std::string::npos || s.find(delimiter_) != std::string::npos;
        // Outside strict mode, blanks and control characters need quotes too, because
        // SetDelimitedText would split the item there.
        if (!strictDelimiter_)
            for (char c : s)
                if (static_cast<unsigned char>(c) <= ' ') needQuote = true;
        if (needQuote && quoteChar_ != 0)
            out += AnsiQuotedStr(s, quoteChar_);
        else
            out += s;
    }
    return out;
}

// Outside strict mode, blanks separate items just as the delimiter does: a "b c",d gives a, b c
// and d. In strict mode the same text gives two items, a "b c" with its quotes kept, and d,
// because a quote counts only at the start of an item.
void TStringList::SetDelimitedText(std::string_view text) {
    BeginUpdate();
    Clear();
    size_t i = 0;
    // The cast keeps bytes from 128 up, as in UTF-8 letters, from comparing as negative numbers
    // and passing for blanks.
    auto isSep = [&](char c) { return c == delimiter_ || (!strictDelimiter_ && static_cast<unsigned char>(c) <= ' '); };
    if (!strictDelimiter_)
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    while (i < text.size()) {
        std::string item;
        if (quoteChar_ != 0 && text[i] == quoteChar_) {
            ++i;
            while (i < text.size()) {
                if (text[i] == quoteChar_) {
                    // A doubled quote stands for one quote character, so "a""b" is read as a"b; a
                    // single one closes the quoted part.
                    if (i + 1 < text.size() && text[i + 1] == quoteChar_) {
                        item += quoteChar_;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
            // Characters after the closing quote up to a separator belong to the item.
            while (i < text.size() && !isSep(text[i])) item += text[i++];
        } else {
            while (i < text.size() && !isSep(text[i])) item += text[i++];
        }
        Add(item);
        if (!strictDelimiter_)
            while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
        if (i < text.size() && text[i] == delimiter_) {
            ++i;
            if (!strictDelimiter_)
                while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
            // The text ended right after a delimiter, and the loop would stop without the last,
            // empty item: a, gives a and an empty line.
            if (i >= text.size()) Add("");
        }
    }
    EndUpdate();
}

std::string TStringList::CommaText() const {
    // The settings are changed on a copy, as this method is const and must leave the list's own
    // delimiter and quote alone.
    TStringList copy(*this);
    copy.delimiter_ = ',';
    copy.quoteChar_ = '"';
    copy.strictDelimiter_ = false;
    return copy.DelimitedText();
}

void TStringList::SetCommaText(std::string_view text) {
    char d = delimiter_, q = quoteChar_;
    bool s = strictDelimiter_;
    delimiter_ = ',';
    quoteChar_ = '"';
    strictDelimiter_ = false;
    SetDelimitedText(text);
    delimiter_ = d;
    quoteChar_ = q;
    strictDelimiter_ = s;
}

void TStringList::SortItems() {
    Changing();
    // Stability keeps lines that compare equal, such as Ab and AB when case is ignored, in their
    // earlier order.
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item& a, const Item& b) { return DoCompareText(a.Str, b.Str) < 0; });
    Changed();
}

void TStringList::SetSorted(bool v) {
    if (v == sorted_) return;
    // Sorting comes before the flag, so a changing handler that refuses the change leaves sorted_
    // false.
    if (v) SortItems();
    sorted_ = v;
}

void TStringList::SetCaseSensitive(bool v) {
    if (v == caseSensitive_) return;
    // Must be set before the sort, because DoCompareText reads it.
    caseSensitive_ = v;
    if (sorted_) SortItems();
}

void TStringList::Sort() { SortItems(); }

void TStringList::CustomSort(const std::function<int(const TStringList&, int, int)>& compare) {
    // Sort a permutation so that the comparison can address items by index.
    Changing();
    // Holds old positions in their new order: C, A, B sorted by text gives 1, 2, 0. Items move
    // only after the sort, so compare sees the old order throughout and must not change the list.
    std::vector<int> idx(items_.size());
    for (size_t k = 0; k < idx.size(); ++k) idx[k] = static_cast<int>(k);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return compare(*this, a, b) < 0; });
    std::vector<Item> sorted;
    sorted.reserve(items_.size());
    for (int k : idx) sorted.push_back(std::move(items_[static_cast<size_t>(k)]));
    items_ = std::move(sorted);
    Changed();
}

void TStringList::LoadFromFile(const std::string& fileName) { SetText(ReadFileToString(fileName)); }

void TStringList::SaveToFile(const std::string& fileName) const { WriteStringToFile(fileName, Text()); }

// Compares the texts exactly and in order, whatever caseSensitive_ says; objects, data and
// settings do not count.
bool TStringList::Equals(const TStringList& other) const {
    if (Count() != other.Count()) return false;
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].Str != other.items_[static_cast<size_t>(i)].Str) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Streams

int64_t TStream::Size() {
    // Measures by seeking to the end and then goes back, so a caller in the middle of reading
    // keeps its place.
    int64_t pos = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
    int64_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
        int64_t n = Read(p + done, count - done);
        // Read may deliver less than asked, so the loop continues until count is reached; a result
        // of 0 means it would never get there.
        if (n <= 0) throw EReadError("Stream read error");
        done += n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    int64_t done = 0;
    const char* p = static_cast<const char*>(buffer);
    while (done < count) {
        int64_t n = Write(p + done, count - done);
        if (n <= 0) throw EWriteError("Stream write error");
        done += n;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    char buf[65536];
    int64_t total = 0;
    while (total < count) {
        // Moves at most one buffer at a time: 150000 bytes go as 65536, 65536 and 18928. When the
        // source holds fewer bytes than count, ReadBuffer raises, and the chunks already written
        // stay in the target.
        int64_t want = std::min<int64_t>(static_cast<int64_t>(sizeof(buf)), count - total);
        source.ReadBuffer(buf, want);
        WriteBuffer(buf, want);
        total += want;
    }
    return total;
}

std::string TStream::ReadRemaining() {
    std::string out;
    char buf[65536];
    while (true) {
        int64_t n = Read(buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || pos_ >= static_cast<int64_t>(data_.size())) return 0;
    int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - pos_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    size_t end = static_cast<size_t>(pos_ + count);
    // When pos_ lies past the end, resize fills the gap with zero bytes: with 3 bytes held and
    // pos_ at 5, writing 2 gives 7 bytes, of which 3 and 4 are zero.
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? pos_ : static_cast<int64_t>(data_.size()));
    int64_t np = base + offset;
    // A target before the start becomes 0. One past the end is kept: Read returns 0 there and
    // Write extends the data.
    if (np < 0) np = 0;
    pos_ = np;
    return pos_;
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
    if (pos_ > size) pos_ = size;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    data_ = ReadFileToString(fileName);
    pos_ = 0;
}

void TMemoryStream::SaveToFile(const std::string& fileName) const { WriteStringToFile(fileName, data_); }

void TMemoryStream::LoadFromStream(TStream& source) {
    source.SetPosition(0);
    data_ = source.ReadRemaining();
    pos_ = 0;
}

THandleStream::~THandleStream() {
    // The test of fd_ matters for a TFileStream whose open failed: its constructor throws after
    // this base is built, so this destructor still runs.
    if (owns_ && fd_ >= 0) ::close(fd_);
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
    while (true) {
        ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
        // A signal that interrupts the call before a byte has moved is no failure, so the call is
        // repeated. Other errors come back as 0, which ReadBuffer turns into EReadError.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : n;
    }
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
    while (true) {
        ssize_t n = ::write(fd_, buffer, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : n;
    }
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == soBeginning ? SEEK_SET : (origin == soCurrent ? SEEK_CUR : SEEK_END);
    off_t r = ::lseek(fd_, offset, whence);
    return r < 0 ? -1 : r;
}

void THandleStream::SetSize(int64_t size) {
    // Only the length changes; the file position stays where it was.
    if (::ftruncate(fd_, size) != 0)
        throw EStreamError(fmt::format("Cannot set stream size: {}", SysErrorMessage(errno)));
}

namespace {
int OpenForMode(const std::string& fileName, unsigned mode) {
    // Tested first, because the two low bits of fmCreate are 0 and would read as fmOpenRead below.
    // An existing file is emptied.
    if ((mode & 0xFF00) == fmCreate) return ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int flags = O_CLOEXEC;
    // The two lowest bits choose the access, and the share bits have no effect here:
    // fmOpenReadWrite with fmShareDenyNone is 0x42, and 0x42 & 0x3 is 2, hence O_RDWR.
    switch (mode & 0x3) {
        case fmOpenWrite:
            flags |= O_WRONLY;
            break;
        case fmOpenReadWrite:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
    }
    return ::open(fileName.c_str(), flags);
}
}  // namespace

TFileStream::TFileStream(const std::string& fileName, unsigned mode)
    : THandleStream(OpenForMode(fileName, mode), true), fileName_(fileName) {
    if (fd_ < 0) {
        // Saved first, since building the message could overwrite errno.
        int err = errno;
        if ((mode & 0xFF00) == fmCreate)
            throw EFCreateError(fmt::format("Unable to create file \"{}\": {}", fileName, SysErrorMessage(err)));
        throw EFOpenError(fmt::format("Unable to open file \"{}\": {}", fileName, SysErrorMessage(err)));
    }
}

// ---------------------------------------------------------------------------
// Threads

uint64_t GetCurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

namespace {
// Set during static initialisation, so the thread that runs it counts as the main thread from then
// on.
const uint64_t g_mainThreadId = GetCurrentThreadId();

// Lives on the stack of the thread that calls Synchronize. The queue holds only a pointer to it,
// which stays valid because that thread does not return before done is set.
struct SyncRequest {
    const std::function<void()>* method;
    std::exception_ptr error;
    bool done = false;
};

// Guards the queue and the done flags. The error field is written without it, but before done is
// set under it, so the requester reads a complete value.
std::mutex g_syncMutex;
std::condition_variable g_syncPending;  // the main thread waits on it
std::condition_variable g_syncDone;     // requesting threads wait on it
std::deque<SyncRequest*> g_syncQueue;
}  // namespace

uint64_t MainThreadId() { return g_mainThreadId; }
bool IsMainThread() { return GetCurrentThreadId() == g_mainThreadId; }

bool CheckSynchronize(uint64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(g_syncMutex);
    if (g_syncQueue.empty() && timeoutMs > 0)
        g_syncPending.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !g_syncQueue.empty(); });
    if (g_syncQueue.empty()) return false;
    while (!g_syncQueue.empty()) {
        SyncRequest* req = g_syncQueue.front();
        g_syncQueue.pop_front();
        // The method runs without the lock, so other threads can queue requests meanwhile and the
        // method may itself call CheckSynchronize.
        lock.unlock();
        try {
            (*req->method)();
        } catch (...) { req->error = std::current_exception(); }
        lock.lock();
        // Last use of req: once the lock is released, the requester may return and its request is
        // gone.
        req->done = true;
    }
    // Requesters share one condition, so all are woken and each tests its own done flag.
    g_syncDone.notify_all();
    return true;
}

void TThread::Synchronize(const std::function<void()>& method) {
    // Queueing from the main thread would make it wait for a request that only it can serve.
    if (IsMainThread()) {
        method();
        return;
    }
    SyncRequest req;
    req.method = &method;
    {
        std::unique_lock<std::mutex> lock(g_syncMutex);
        g_syncQueue.push_back(&req);
        g_syncPending.notify_all();
        // There is no time limit: the caller stays here until the main thread reaches
        // CheckSynchronize, directly or through WaitFor.
        g_syncDone.wait(lock, [&] { return req.done; });
    }
    if (req.error) std::rethrow_exception(req.error);
}

TThread::TThread(bool createSuspended) {
    if (!createSuspended) Start();
}

TThread::~TThread() {
    if (started_ && thread_.joinable()) {
        Terminate();
        try {
            WaitFor();
        } catch (...) {}
        thread_.join();
    }
}

void TThread::Start() {
    // The flag is not reset, so an object runs its thread once and later calls do nothing.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
    threadId_.store(GetCurrentThreadId());
    try {
        Execute();
    } catch (...) { fatal_ = std::current_exception(); }
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between its
        // test and its sleep. As fatal_ is stored earlier, whoever sees finished_ set can read it.
        std::lock_guard<std::mutex> lock(doneMutex_);
        finished_.store(true);
    }
    doneCv_.notify_all();
    {
        // Wake a main thread that waits for us while serving synchronisation.
        std::lock_guard<std::mutex> lock(g_syncMutex);
        g_syncPending.notify_all();
    }
    exited_.store(true);  // the last touch of this object
}

void TThread::WaitFor() {
    while (!WaitFor(1000)) {}
}

bool TThread::WaitFor(uint64_t timeoutMs) {
    // A thread that was not started has nothing to wait for and counts as ended.
    if (!started_) return true;
    uint64_t deadline = GetTickCount64() + timeoutMs;
    while (!finished_.load()) {
        uint64_t now = GetTickCount64();
        // A time-out of 0 makes this a plain test: the deadline has already come, so an unfinished
        // thread gives false at once.
        if (now >= deadline) return false;
        // Waits in slices of at most 50 ms; a time-out of 120 is used up as 50, 50 and 20 when
        // nothing wakes it earlier.
        uint64_t step = std::min<uint64_t>(deadline - now, 50);
        if (IsMainThread()) {
            // Our thread may be waiting for the main thread: serve its requests
            // while waiting for its end. Run sets finished_ before it wakes us
            // under the same lock, so its wake-up cannot be missed.
            {
                std::unique_lock<std::mutex> lock(g_syncMutex);
                g_syncPending.wait_for(lock, std::chrono::milliseconds(step),
                                       [this] { return !g_syncQueue.empty() || finished_.load(); });
            }
            // Called after the block above has released g_syncMutex, which CheckSynchronize locks
            // itself; holding it here would block the thread on its own lock.
            CheckSynchronize(0);
        } else {
            std::unique_lock<std::mutex> lock(doneMutex_);
            doneCv_.wait_for(lock, std::chrono::milliseconds(step), [this] { return finished_.load(); });
        }
    }
    // finished_ is set shortly before the thread really ends, so join waits for the rest of Run.
    // After an earlier wait or Abandon there is nothing left to join.
    if (thread_.joinable()) thread_.join();
    return true;
}

namespace {
std::atomic<int> g_abandonedThreads{0};
}  // namespace

void TThread::Abandon() {
    if (!thread_.joinable()) return;
    // Makes thread_ no longer joinable, so a second call returns early and the thread is counted
    // once. Run still uses the object until Exited() is true, so the object must live that long.
    thread_.detach();
    ++g_abandonedThreads;
}

int AbandonedThreads() { return g_abandonedThreads.load(); }

bool RunWithin(uint64_t timeoutMs, std::function<void()> work) {
    // Shared with the worker, which may outlive this call.
    struct TState {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<TState>();
    // The worker holds its own reference to the state and its own work, so both stay valid if this
    // function returns first.
    std::thread worker([state, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) { error = std::current_exception(); }
        std::lock_guard<std::mutex> guard(state->lock);
        state->error = error;
        state->done = true;
        state->ended.notify_all();
    });
    bool done;
    {
        std::unique_lock<std::mutex> guard(state->lock);
        // The test of done also covers work that ended before this wait began, whose notification
        // nobody heard.
        done = state->ended.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state->done; });
    }
    if (!done) {
        // Destroying a std::thread that is still joinable would end the process, so it is detached
        // before the return. An exception the work raises from now on stays in the state and
        // reaches nobody.
        worker.detach();
        ++g_abandonedThreads;
        return false;
    }
    // done is already set, so this waits only for the worker to leave its function and release
    // what it holds.
    worker.join();
    if (state->error) std::rethrow_exception(state->error);
    return true;
}
