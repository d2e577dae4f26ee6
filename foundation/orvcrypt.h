// The password cipher of the companion service's lock request: Blowfish in ECB
// mode, keyed with the MD4 digest of a key text that the system and the service
// share. Blocks are read and written as two little-endian 32-bit halves, the
// form the service speaks. There is no deciphering here.
//
// The key text is a setting, never part of the program: ORVEL_COMPANION_KEY in
// the environment (8 characters of code page 1252, given as UTF-8), or a value
// set with SetCompanionKeyText.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/classes.h"
#include "foundation/sysutils.h"

ORV_DECLARE_EXCEPTION(EOrvCryptKeyMissing, Exception);

// Key bytes (56, the Blowfish maximum) of which the first key-size are used.
using TBlowFishKey = std::array<uint8_t, 56>;

class TOrvBlowFish : public TObject {
public:
    TOrvBlowFish(const TBlowFishKey& key, uint8_t keySize);
    const char* ClassName() const noexcept override { return "TOrvBlowFish"; }
    // Enciphers one block in place: block[0] the left half, block[1] the right.
    void Encrypt(uint32_t block[2]) const;

private:
    uint32_t F(uint32_t x) const;
    uint32_t P_[18];
    uint32_t S_[4][256];
};

// Holds a block buffer and writes whole enciphered blocks to a destination
// stream (not owned).
class TOrvBlowFishStream : public TObject {
public:
    TOrvBlowFishStream(const TBlowFishKey& key, uint8_t keySize, TStream& dest);
    ~TOrvBlowFishStream() override = default;
    TOrvBlowFishStream(const TOrvBlowFishStream&) = delete;
    TOrvBlowFishStream& operator=(const TOrvBlowFishStream&) = delete;
    const char* ClassName() const noexcept override { return "TOrvBlowFishStream"; }
    // Enciphers a partly filled buffer padded with zero bytes and writes it.
    void Flush();

protected:
    void EncipherBuffer();
    TOrvBlowFish cipher_;
    uint8_t buffer_[8] = {};
    uint8_t fill_ = 0;
    TStream* dest_;
};

class TOrvBlowFishEncryptStream : public TOrvBlowFishStream {
public:
    using TOrvBlowFishStream::TOrvBlowFishStream;
    // Flushes; a failure there is traced, never thrown (call Flush first to see it).
    ~TOrvBlowFishEncryptStream() override;
    const char* ClassName() const noexcept override { return "TOrvBlowFishEncryptStream"; }
    // Takes all count bytes; whole blocks go to the destination at once.
    int64_t Write(const void* buffer, int64_t count);
};

// MD4 (RFC 1320) of a byte string.
std::array<uint8_t, 16> MD4Digest(std::string_view data);

// The key: the 16-byte MD4 digest of the key text's bytes; keySize 16.
void BlowFishKeyFromStr(std::string_view keyText, int& keySize, TBlowFishKey& key);

// The shared key text as the 8 bytes of code page 1252 that are digested.
// Raises EOrvCryptKeyMissing when the setting is missing or malformed.
std::string CompanionKeyText();
// Sets the key text for this process (UTF-8), taking precedence over the
// environment; ResetCompanionKeyText returns to the environment.
void SetCompanionKeyText(std::string keyText);
void ResetCompanionKeyText();
extern const char* const CompanionKeyVariable;  // "ORVEL_COMPANION_KEY"

// The enciphered password as raw bytes (a multiple of 8; empty for an empty
// password). Raises EOrvCryptKeyMissing when the key text setting is missing
// or malformed, so that no request goes out with a password nobody can read;
// any other failure gives an empty result and an error line in the trace.
std::string CryptPw(std::string_view password);
