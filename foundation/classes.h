// The run-time library's classes the system builds on: the object root, the
// string list, streams, and threads with synchronisation to the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/sysutils.h"

class TObject {
public:
    virtual ~TObject() = default;
    virtual const char* ClassName() const noexcept { return "TObject"; }
};

// The platform's event without arguments besides its sender.
using TNotifyEvent = std::function<void(TObject* sender)>;

// A named object that may name the component it belongs to. The owner link
// only answers who holds the component; freeing stays with whoever owns it by
// value or unique_ptr.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
    const char* ClassName() const noexcept override { return "TComponent"; }
    TComponent* Owner() const noexcept { return owner_; }
    const std::string& Name() const noexcept { return name_; }
    virtual void SetName(std::string name) { name_ = std::move(name); }

private:
    TComponent* owner_;
    std::string name_;
};

// ---------------------------------------------------------------------------
// String list
// ---------------------------------------------------------------------------

enum TDuplicates { dupIgnore, dupAccept, dupError };

// Ordered texts, each with an object slot (shared, so a copied list keeps the
// same objects alive) and an integer data slot; sorting, duplicate handling,
// case sensitivity (ASCII), name=value access and delimited text.
class TStringList {
public:
    struct Item {
        std::string Str;
        std::shared_ptr<TObject> Obj;
        intptr_t Data = 0;
    };

    TStringList() = default;
    TStringList(std::initializer_list<std::string> lines);
    TStringList(const TStringList&) = default;
    // Assigning a whole list is one change of the target (its handlers fire, and
    // they stay its own).
    TStringList& operator=(const TStringList& other);
    TStringList(TStringList&&) = default;
    TStringList& operator=(TStringList&& other);
    virtual ~TStringList() = default;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    const std::string& operator[](int index) const { return Get(index); }
    const std::string& Get(int index) const;
    void Put(int index, std::string s);
    std::shared_ptr<TObject> Objects(int index) const;
    template <class T>
    T* ObjectAs(int index) const {
        return dynamic_cast<T*>(Objects(index).get());
    }
    void SetObject(int index, std::shared_ptr<TObject> obj);
    intptr_t Data(int index) const;
    void SetData(int index, intptr_t data);
    const std::vector<Item>& Items() const { return items_; }

    virtual int Add(std::string s);
    int AddObject(std::string s, std::shared_ptr<TObject> obj);
    int AddData(std::string s, intptr_t data);
    void Append(std::string s) { Add(std::move(s)); }
    void AddStrings(const TStringList& other);
    virtual void Insert(int index, std::string s);
    void InsertObject(int index, std::string s, std::shared_ptr<TObject> obj);
    virtual void Delete(int index);
    virtual void Clear();
    void Exchange(int a, int b);
    void Move(int from, int to);
    virtual void Assign(const TStringList& source);

    int IndexOf(std::string_view s) const;
    int IndexOfName(std::string_view name) const;
    int IndexOfObject(const TObject* obj) const;
    // Ordered lookup in a sorted list (linear search otherwise); index of the
    // match or of the insertion point.
    virtual bool Find(std::string_view s, int& index) const;

    // name=value access (NameValueSeparator, "=" by default).
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    std::string Values(std::string_view name) const;
    // An empty value removes the line, as the platform does.
    void SetValue(std::string_view name, std::string_view value);
    void SetValueFromIndex(int index, std::string_view value);
    char NameValueSeparator() const { return nameValueSeparator_; }
    void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }

    // Lines joined by LineBreak (CR LF by default) with a final line break.
    std::string Text() const;
    // Splits at CR LF, LF or CR.
    void SetText(std::string_view text);
    std::string LineBreak() const { return lineBreak_; }
    void SetLineBreak(std::string lb) { lineBreak_ = std::move(lb); }
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view text);
    std::string CommaText() const;
    void SetCommaText(std::string_view text);
    char Delimiter() const { return delimiter_; }
    void SetDelimiter(char c) { delimiter_ = c; }
    char QuoteChar() const { return quoteChar_; }
    void SetQuoteChar(char c) { quoteChar_ = c; }
    bool StrictDelimiter() const { return strictDelimiter_; }
    void SetStrictDelimiter(bool v) { strictDelimiter_ = v; }

    bool Sorted() const { return sorted_; }
    void SetSorted(bool v);
    TDuplicates Duplicates() const { return duplicates_; }
    void SetDuplicates(TDuplicates d) { duplicates_ = d; }
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool v);
    virtual void Sort();
    void CustomSort(const std::function<int(const TStringList&, int, int)>& compare);

    // The outermost BeginUpdate counts as the start of one change and the
    // matching EndUpdate as its end (see SetOnChanging).
    void BeginUpdate() {
        if (updateCount_ == 0) Changing();
        ++updateCount_;
    }
    void EndUpdate() {
        if (updateCount_ > 0 && --updateCount_ == 0) Changed();
    }
    int UpdateCount() const { return updateCount_; }

    // Change notifications: the changing handler runs before every change made
    // outside an update (it may raise to refuse the change), the change handler
    // after it. Copies of a list do not take the handlers along.
    void SetOnChanging(std::function<void()> handler) { onChanging_.Fn = std::move(handler); }
    void SetOnChange(std::function<void()> handler) { onChange_.Fn = std::move(handler); }

    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;

    bool Equals(const TStringList& other) const;

    std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    std::vector<Item>::const_iterator end() const { return items_.end(); }

protected:
    void Changing() {
        if (updateCount_ == 0 && onChanging_.Fn) onChanging_.Fn();
    }
    void Changed() {
        if (updateCount_ == 0 && onChange_.Fn) onChange_.Fn();
    }
    // The comparison that sorting and the ordered lookup use.
    virtual int DoCompareText(std::string_view a, std::string_view b) const;
    void CheckIndex(int index) const;
    std::vector<Item>& MutableItems() { return items_; }
    void SortItems();

private:
    // Everything but the lines, the update count and the handlers.
    void CopySettings(const TStringList& other);
    std::vector<Item> items_;
    bool sorted_ = false;
    TDuplicates duplicates_ = dupIgnore;
    bool caseSensitive_ = false;
    char nameValueSeparator_ = '=';
    char delimiter_ = ',';
    char quoteChar_ = '"';
    bool strictDelimiter_ = false;
    std::string lineBreak_ = "\r\n";
    int updateCount_ = 0;
    // A handler slot that copies and moves leave behind.
    struct ChangeHandler {
        std::function<void()> Fn;
        ChangeHandler() = default;
        ChangeHandler(const ChangeHandler&) {}
        ChangeHandler(ChangeHandler&&) noexcept {}
        ChangeHandler& operator=(const ChangeHandler&) { return *this; }
        ChangeHandler& operator=(ChangeHandler&&) noexcept { return *this; }
    };
    ChangeHandler onChanging_;
    ChangeHandler onChange_;
};

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

enum TSeekOrigin { soBeginning, soCurrent, soEnd };
// How a stream over a stored value (a blob) is opened.
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

class TStream {
public:
    virtual ~TStream() = default;
    // Read or write up to count bytes; the number moved.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t size);
    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    // Whole transfers; a short transfer raises EReadError / EWriteError.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    void WriteString(std::string_view s) { WriteBuffer(s.data(), static_cast<int64_t>(s.size())); }
    // Copies count bytes from source; count 0 copies the whole source from its start.
    int64_t CopyFrom(TStream& source, int64_t count);
    // The rest of the stream from the current position.
    std::string ReadRemaining();
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t size) override;
    void Clear() {
        data_.clear();
        pos_ = 0;
    }
    const std::string& DataString() const { return data_; }
    std::string& MutableData() { return data_; }
    const char* Memory() const { return data_.data(); }
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;
    void LoadFromStream(TStream& source);

private:
    std::string data_;
    int64_t pos_ = 0;
};

using TStringStream = TMemoryStream;

// File open modes of the platform.
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

// A stream over a file descriptor; owns it when asked.
class THandleStream : public TStream {
public:
    explicit THandleStream(int fd, bool owns = false) : fd_(fd), owns_(owns) {}
    ~THandleStream() override;
    THandleStream(const THandleStream&) = delete;
    THandleStream& operator=(const THandleStream&) = delete;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    int Handle() const { return fd_; }

protected:
    int fd_;
    bool owns_;
};

class TFileStream : public THandleStream {
public:
    // Raises EFCreateError / EFOpenError.
    TFileStream(const std::string& fileName, unsigned mode);
    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// The id of the calling thread as the trace shows it.
uint64_t GetCurrentThreadId();
uint64_t MainThreadId();
bool IsMainThread();

class TThread {
public:
    explicit TThread(bool createSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // Only sets the flag that Execute tests.
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    bool Finished() const { return finished_.load(); }
    // True once the thread is done with this object (after Finished): the
    // object of an abandoned thread may be freed from then on.
    bool Exited() const { return exited_.load(); }
    // Waits for the end of Execute; with a time-out, false when it has not ended.
    void WaitFor();
    bool WaitFor(uint64_t timeoutMs);
    // Leave the thread running detached (used when a thread will not stop and the
    // process is about to end).
    void Abandon();
    // The exception that ended Execute, if any.
    std::exception_ptr FatalException() const { return fatal_; }
    uint64_t ThreadID() const { return threadId_.load(); }

    // Runs method on the main thread while the calling thread waits; an exception
    // raised by method reaches the caller. Called on the main thread it runs at once.
    static void Synchronize(const std::function<void()>& method);

protected:
    virtual void Execute() = 0;

private:
    void Run();
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> exited_{false};
    std::atomic<uint64_t> threadId_{0};
    bool started_ = false;
    std::exception_ptr fatal_;
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
};

// Serves the synchronisation requests queued for the main thread, waiting up to
// timeoutMs for the first one; true when at least one was served.
bool CheckSynchronize(uint64_t timeoutMs = 0);

// Runs work on a thread of its own and waits at most timeoutMs for its end.
// True when it ended in time (an exception it raised reaches the caller);
// false when it still runs: it is then left running, detached, with whatever
// work holds, and counts among the abandoned threads.
bool RunWithin(uint64_t timeoutMs, std::function<void()> work);
// How many threads were left running detached (RunWithin, TThread::Abandon).
// A process with such a thread ends without tearing down what it may still
// be using.
int AbandonedThreads();
