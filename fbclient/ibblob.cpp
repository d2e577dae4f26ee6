/*
 * Gives a blob the behaviour of a seekable stream by holding its whole contents in memory, and
 * writes new blobs to the server in segments. Reading fetches the blob on first touch; later
 * reads, seeks and writes work on the buffer alone. Finalize sends the buffer through a
 * TIBBlobWriter and takes over the id of the blob this creates. The writer creates its blob on
 * construction, accepts data until Finish, and cancels the blob if it is destroyed before that.
 */
#include "fbclient/ibblob.h"

#include <algorithm>
#include <cstring>

#include "fbclient/ibdatabase.h"

namespace {

// Must fit the unsigned short in which the client library takes and returns segment lengths.
constexpr int64_t SegmentSize = 32768;

bool IsNullId(const ISC_QUAD& id) { return id.gds_quad_high == 0 && id.gds_quad_low == 0; }

}  // namespace

void TIBBlobStream::SetMode(TBlobStreamMode value) {
    mode_ = value;
    // A new blob starts empty; read-write works on the blob BlobID names
    // (loaded when first touched).
    if (mode_ == bmWrite) loaded_ = true;
}

// Outside write mode a new id drops the buffered contents and rewinds, so the next access loads
// the other blob. In write mode the buffer is kept.
void TIBBlobStream::SetBlobID(const ISC_QUAD& value) {
    blobId_ = value;
    if (mode_ != bmWrite) {
        loaded_ = false;
        data_.clear();
        pos_ = 0;
    }
}

// Without a database there is no connection code page, so 0 leaves the message bytes unconverted.
void TIBBlobStream::RaiseError(const ISC_STATUS* status) const {
    if (database_) database_->IBDataBaseError(status);
    IBDataBaseError(status, 0);
}

void TIBBlobStream::CheckReadable() const {
    if (mode_ == bmWrite) IBError("Blob stream is in write mode");
}

void TIBBlobStream::CheckWritable() const {
    if (mode_ == bmRead) IBError("Blob stream is in read mode");
}

// Sets loaded_ only once the blob has been read and closed, so a failed load is repeated from an
// empty buffer on the next access.
void TIBBlobStream::EnsureLoaded() {
    if (loaded_) return;
    data_.clear();
    pos_ = 0;
    // An all-zero id stands for a null blob and reads as empty, without needing a database or
    // transaction.
    if (IsNullId(blobId_)) {
        loaded_ = true;
        return;
    }
    if (!database_) IBError("Database not assigned");
    if (!transaction_) IBError("Transaction not assigned");
    database_->CheckActive();
    transaction_->RequireActive();
    const TFbClientApi& api = FbApi();
    ISC_STATUS_ARRAY status{};
    isc_blob_handle blob = 0;
    ISC_QUAD id = blobId_;
    if (api.isc_open_blob2(status, database_->Handle(), transaction_->Handle(), &blob, &id, 0, nullptr) > 0)
        RaiseError(status);
    // The total length lets the buffer be sized once.
    char request[] = {static_cast<char>(isc_info_blob_total_length)};
    char reply[32] = {};
    // The reply holds the item byte, a two-byte length and the value: length bytes 04 00 and value
    // bytes 00 10 00 00 mean 4096. A failed request is ignored, since the size only saves
    // reallocations.
    if (api.isc_blob_info(status, &blob, sizeof request, request, sizeof reply, reply) == 0 &&
        reply[0] == isc_info_blob_total_length) {
        int len = VaxInteger(reply + 1, 2);
        int64_t total = VaxInteger(reply + 3, len);
        if (total > 0) data_.reserve(static_cast<size_t>(total));
    }
    char buf[SegmentSize];
    for (;;) {
        unsigned short got = 0;
        ISC_STATUS rc = api.isc_get_segment(status, &blob, &got, sizeof buf, buf);
        // isc_segment means the segment was longer than the buffer and the next call delivers its
        // remainder; the bytes received count in both cases.
        if (rc == 0 || rc == isc_segment) {
            data_.append(buf, got);
            continue;
        }
        if (rc == isc_segstr_eof) break;
        // Closing with a separate vector keeps the read error in status for RaiseError.
        ISC_STATUS_ARRAY ignored{};
        api.isc_close_blob(ignored, &blob);
        RaiseError(status);
    }
    if (api.isc_close_blob(status, &blob) > 0) RaiseError(status);
    loaded_ = true;
}

// Returns fewer bytes than asked near the end: with 10 bytes, position 8 and count 5 it gives 2. A
// position past the end makes avail negative, which gives 0.
int64_t TIBBlobStream::Read(void* buffer, int64_t count) {
    CheckReadable();
    EnsureLoaded();
    int64_t avail = static_cast<int64_t>(data_.size()) - pos_;
    int64_t n = std::max<int64_t>(0, std::min(count, avail));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TIBBlobStream::Write(const void* buffer, int64_t count) {
    CheckWritable();
    EnsureLoaded();
    if (count <= 0) return 0;
    size_t end = static_cast<size_t>(pos_ + count);
    // Only grows, so overwriting the middle keeps the tail. A gap left by Seek is filled with
    // zeros: size 4, position 6 and count 2 give size 8, with bytes 4 and 5 zero.
    if (data_.size() < end) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    modified_ = true;
    return count;
}

// A negative target becomes 0, but positions past the end are allowed and do not change the size.
int64_t TIBBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (mode_ != bmWrite) EnsureLoaded();
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : static_cast<int64_t>(data_.size());
    int64_t p = base + offset;
    if (p < 0) p = 0;
    pos_ = p;
    return pos_;
}

int64_t TIBBlobStream::Size() {
    if (mode_ != bmWrite) EnsureLoaded();
    return static_cast<int64_t>(data_.size());
}

void TIBBlobStream::SetSize(int64_t size) {
    CheckWritable();
    EnsureLoaded();
    data_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
    if (pos_ > size) pos_ = size;
    modified_ = true;
}

void TIBBlobStream::Finalize() {
    CheckWritable();
    TIBBlobWriter writer(database_, transaction_);
    writer.Write(data_);
    // Reached only when the blob was written completely. If the writer raises, blobId_ and
    // modified_ keep their values.
    blobId_ = writer.Finish();
    modified_ = false;
}

void TIBBlobStream::Cancel() {
    data_.clear();
    pos_ = 0;
    modified_ = false;
}

void TIBBlobStream::LoadFromStream(TStream& source) {
    CheckWritable();
    // Must come before the clear: otherwise the load inside Write could bring the old blob back
    // beneath the new bytes.
    EnsureLoaded();
    data_.clear();
    pos_ = 0;
    source.SetPosition(0);
    std::string bytes = source.ReadRemaining();
    Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TIBBlobStream::SaveToStream(TStream& target) {
    CheckReadable();
    EnsureLoaded();
    target.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

const std::string& TIBBlobStream::Contents() {
    if (mode_ != bmWrite) EnsureLoaded();
    return data_;
}

TIBBlobWriter::TIBBlobWriter(TIBDatabase* database, TIBTransaction* transaction) : database_(database) {
    if (!database_) IBError("Database not assigned");
    if (!transaction) IBError("Transaction not assigned");
    database_->CheckActive();
    transaction->RequireActive();
    ISC_STATUS_ARRAY status{};
    if (FbApi().isc_create_blob2(status, database_->Handle(), transaction->Handle(), &blob_, &id_, 0, nullptr) > 0)
        RaiseError(status);
}

// A handle still set means Finish did not complete, so the unfinished blob is discarded. The
// status is dropped because a destructor should not raise.
TIBBlobWriter::~TIBBlobWriter() {
    if (!blob_) return;
    ISC_STATUS_ARRAY ignored{};
    FbApi().isc_cancel_blob(ignored, &blob_);
}

// Cancels with its own vector so the original error survives, and zeroes the handle so the
// destructor does not cancel again.
void TIBBlobWriter::RaiseError(const ISC_STATUS* status) {
    if (blob_) {
        ISC_STATUS_ARRAY ignored{};
        FbApi().isc_cancel_blob(ignored, &blob_);
        blob_ = 0;
    }
    database_->IBDataBaseError(status);
}

// Splits the bytes into segments: 70000 bytes go out as 32768, 32768 and 4464. Empty input sends
// nothing.
void TIBBlobWriter::Write(std::string_view bytes) {
    ISC_STATUS_ARRAY status{};
    for (size_t off = 0; off < bytes.size(); off += SegmentSize) {
        const size_t n = std::min<size_t>(SegmentSize, bytes.size() - off);
        if (FbApi().isc_put_segment(status, &blob_, static_cast<unsigned short>(n), bytes.data() + off) > 0)
            RaiseError(status);
    }
}

void TIBBlobWriter::WriteText(std::string_view text) {
    // Each piece ends before the first byte of a character.
    constexpr size_t piece = 1 << 20;
    for (size_t at = 0; at < text.size();) {
        // If a three-byte character starts at offset 1048575, the first cut at 1048576 falls
        // inside it and moves back one byte, because each piece is converted separately.
        size_t end = std::min(text.size(), at + piece);
        while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        // A piece made up solely of continuation bytes would move the cut back to its start and
        // loop forever, so it is cut at full length.
        if (end == at) end = std::min(text.size(), at + piece);
        Write(database_->ConvertText(text.substr(at, end - at), TIBConvertDirection::FromSys));
        at = end;
    }
}

ISC_QUAD TIBBlobWriter::Finish() {
    ISC_STATUS_ARRAY status{};
    if (FbApi().isc_close_blob(status, &blob_) > 0) RaiseError(status);
    // Tells the destructor that the blob is complete and must not be cancelled.
    blob_ = 0;
    return id_;
}
