// The MIME writer of outgoing mail, on GMime 3: one message tree built part by
// part and written once, with CR LF line ends, UTF-8 encoded words and RFC 2231
// parameters. The only unit that calls GMime.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sysutils.h"

enum class TMimeEncoding { e7Bit, eQuotedPrintable, eBase64 };
enum class TMimeAddressKind { From, ReplyTo, To, Cc };

class TMimeMessage {
public:
    // The message itself; parts hang below a multipart or below the message.
    static constexpr int kMessage = -1;

    TMimeMessage();
    ~TMimeMessage();
    TMimeMessage(const TMimeMessage&) = delete;
    TMimeMessage& operator=(const TMimeMessage&) = delete;

    // The new part's handle. Below kMessage a part becomes the message's body
    // (replacing any earlier one).
    int AddMultipart(int parent, const std::string& subtype);
    // A text part: charset UTF-8, the given transfer encoding, disposition
    // inline; the text travels as written apart from its line ends.
    int AddTextPart(int parent, const std::string& subtype, const std::string& text, TMimeEncoding encoding);
    // Binary content in base64 with a disposition ("inline" or "attachment"),
    // a file name (RFC 2231 when it is not ASCII) and an optional Content-ID.
    // The bytes are not copied but encoded by Write: they must stay until
    // then (Keep holds content that has no other owner).
    int AddBinaryPart(int parent, const std::string& contentType, std::string_view data, const std::string& disposition,
                      const std::string& fileName, const std::string& contentId);
    // The data, kept as long as the message.
    std::string_view Keep(std::string data);

    // Appends one mailbox (as written, display name allowed) to an address
    // header; raises EConvertError when the text is not one mailbox.
    void AddAddress(TMimeAddressKind kind, const std::string& mailbox);
    void SetSubject(const std::string& subject);
    // The Message-ID without angle brackets.
    void SetMessageId(const std::string& id);
    void SetDate(TDateTime localTime);
    // A header line of the caller's, added after the message's own; the value
    // is folded and, where not ASCII, encoded.
    void AddHeader(const std::string& name, const std::string& value);

    // The whole message with CR LF line ends, in place of out's content (its
    // storage is used again).
    void Write(std::string& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The address part (addr-spec) of one mailbox written as "addr", "<addr>" or
// "Name <addr>"; false when the text is not exactly one mailbox or holds a
// control character.
bool ParseMailbox(const std::string& text, std::string& addrSpec);

// A content type for a file name, by its extension (application/octet-stream
// when unknown).
std::string MimeTypeOfFileName(const std::string& fileName);
