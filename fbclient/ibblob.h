// A stream over one Firebird blob. Read mode loads the blob named by BlobID
// the first time it is read; write mode collects the bytes and Finalize creates
// the blob in the database (then BlobID names it). The stream moves bytes only:
// the code-page conversion of text blobs belongs to the callers that know the
// blob's subtype (TIBXSQLVAR).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/classes.h"
#include "fbclient/ibapi.h"

class TIBDatabase;
class TIBTransaction;

// TBlobStreamMode (bmRead, bmWrite, bmReadWrite) comes from classes.h, shared with the dataset layer.

class TIBBlobStream : public TStream {
public:
    TIBBlobStream() = default;
    // A written blob that was not finalised is simply dropped.
    ~TIBBlobStream() override = default;
    TIBBlobStream(const TIBBlobStream&) = delete;
    TIBBlobStream& operator=(const TIBBlobStream&) = delete;

    TIBDatabase* Database() const { return database_; }
    void SetDatabase(TIBDatabase* value) { database_ = value; }
    TIBTransaction* Transaction() const { return transaction_; }
    void SetTransaction(TIBTransaction* value) { transaction_ = value; }
    TBlobStreamMode Mode() const { return mode_; }
    void SetMode(TBlobStreamMode value);

    // The blob's id; setting it in read mode discards what was loaded.
    const ISC_QUAD& BlobID() const { return blobId_; }
    void SetBlobID(const ISC_QUAD& value);
    // Whether Write or SetSize changed the contents since the last Finalize.
    bool Modified() const { return modified_; }

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t size) override;

    // Write mode: creates a new blob with the contents (isc_create_blob2, one
    // segment per 32 KiB) and sets BlobID to it.
    void Finalize();
    // Forgets written contents.
    void Cancel();
    void LoadFromStream(TStream& source);
    void SaveToStream(TStream& target);
    // The whole contents as bytes (loading it in read mode).
    const std::string& Contents();

private:
    void EnsureLoaded();
    void CheckReadable() const;
    void CheckWritable() const;
    [[noreturn]] void RaiseError(const ISC_STATUS* status) const;

    TIBDatabase* database_ = nullptr;
    TIBTransaction* transaction_ = nullptr;
    TBlobStreamMode mode_ = bmRead;
    ISC_QUAD blobId_{0, 0};
    bool loaded_ = false;
    bool modified_ = false;
    std::string data_;
    int64_t pos_ = 0;
};

// A new blob written from pieces of bytes as they come, in segments of at most
// 32 KiB, without collecting them first; Finish closes it and gives its id.
// A writer left unfinished cancels its blob.
class TIBBlobWriter {
public:
    TIBBlobWriter(TIBDatabase* database, TIBTransaction* transaction);
    ~TIBBlobWriter();
    TIBBlobWriter(const TIBBlobWriter&) = delete;
    TIBBlobWriter& operator=(const TIBBlobWriter&) = delete;
    void Write(std::string_view bytes);
    // A text of the system (UTF-8) in the connection's code page, converted
    // piece by piece: a long text is never copied whole.
    void WriteText(std::string_view text);
    ISC_QUAD Finish();

private:
    [[noreturn]] void RaiseError(const ISC_STATUS* status);
    TIBDatabase* database_;
    isc_blob_handle blob_ = 0;
    ISC_QUAD id_{0, 0};
};
