// The reading side of MIME, on GMime 3: a received message decoded into its
// headers and a tree of parts, texts in UTF-8 (RFC 2047 words decoded, raw
// 8-bit headers read as UTF-8 when valid, else windows-1252), contents as
// their exact bytes. A message GMime cannot make sense of keeps what it found.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/sysutils.h"

enum TMimePrimary { MP_TEXT, MP_MULTIPART, MP_MESSAGE, MP_BINARY };
const char* MimePrimaryName(TMimePrimary p);

class TMimePart {
public:
    TMimePrimary PrimaryCode = MP_TEXT;
    std::string Primary;  // "text", "multipart", ...
    std::string Secondary;
    std::string Encoding;  // Content-Transfer-Encoding as written, upper case
    std::string Charset;
    std::string Description;
    std::string Disposition;
    std::string ContentID;
    std::string Boundary;
    std::string FileName;
    // The part's own header lines ("Name: value", values decoded).
    std::vector<std::string> Headers;
    // Decoded content: exact bytes (for a message/rfc822 part, the embedded
    // message as written).
    std::string Content;
    std::vector<std::unique_ptr<TMimePart>> SubParts;

    // The content as UTF-8 text: from its charset; none or unknown: UTF-8 when
    // valid, else windows-1252.
    std::string ContentText() const;
    // The same, leaving the part without its content: bytes that are the
    // text already are moved, not copied.
    std::string TakeContentText();
};

class TMimeMess {
public:
    TMimeMess();
    ~TMimeMess();
    TMimeMess(const TMimeMess&) = delete;
    TMimeMess& operator=(const TMimeMess&) = delete;

    void Clear();
    // The message as fetched, exact bytes.
    std::string Lines;
    // Decodes Lines into the header fields and the part tree.
    void DecodeMessage();

    // Header fields (UTF-8).
    bool HasDate = false;
    TDateTime Date = 0;  // local time
    std::string From, ReplyTo, Subject, MessageID;
    std::vector<std::string> ToList, CCList;
    // Header lines not decoded into the fields above.
    std::vector<std::string> CustomHeaders;
    TMimePart MessagePart;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raw header bytes as UTF-8: themselves when valid UTF-8, else windows-1252.
std::string RawToUtf8(const std::string& raw);
// The same, taking the bytes (moved when they are valid UTF-8); raw is left empty.
std::string TakeRawToUtf8(std::string& raw);
