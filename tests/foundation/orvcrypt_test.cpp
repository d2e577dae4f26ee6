// The companion service's password cipher: Blowfish against the published test
// vectors, the block byte order, MD4, the key setting and CryptPw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/orvcrypt.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

// The loop variable is unsigned on purpose. With a signed char, a byte such as 0xE1 would be
// negative and the shift would index before the digit table; as it is, 0xE1 gives "E1".
std::string Hex(std::string_view bytes) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes two digits at a time, so "4EF9" becomes the bytes 0x4E and 0xF9. A single digit left at
// the end is dropped.
std::string Unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Fills the fixed-size key from the front and leaves the rest zero; bytes beyond its size are cut
// off. The array does not tell how much of it is in use, so callers pass the length to the cipher
// separately.
TBlowFishKey KeyOf(std::string_view bytes) {
    TBlowFishKey key{};
    for (size_t i = 0; i < bytes.size() && i < key.size(); ++i) key[i] = static_cast<uint8_t>(bytes[i]);
    return key;
}

// Reads four bytes with the most significant first: 01 23 45 67 gives 0x01234567. Each byte goes
// through unsigned char, because a negative char would be sign-extended and set the upper bits of
// the result. The caller must make sure that at + 3 is inside the view.
uint32_t BE(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Reverses each 4-byte half: the published (big-endian) form <-> the bytes of
// the little-endian block order.
std::string SwapHalves(std::string b) {
    // 01 23 45 67 becomes 67 45 23 01, and a second call restores it, which is why one helper
    // serves both input and output. A tail of fewer than four bytes stays as it is.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
    return b;
}

// Key text for one test, restored afterwards.
class KeySetting {
public:
    // The key text is state shared by the whole process. Resetting it in the destructor keeps it
    // from leaking into the next test, even when an assertion or an exception leaves the scope
    // early.
    explicit KeySetting(const std::string& key) { SetCompanionKeyText(key); }
    ~KeySetting() { ResetCompanionKeyText(); }
};

// All three fields are hexadecimal text and pass through Unhex before use.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};
// Eric Young's published Blowfish ECB vectors (key, plaintext, ciphertext),
// and Schneier's variable-length-key vectors.
const std::vector<Vector> kVectors = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    // "abcdefghijklmnopqrstuvwxyz" / "BLOWFISH"; "Who is John Galt?"
    {"6162636465666768696A6B6C6D6E6F707172737475767778797A", "424C4F5746495348", "324ED0FEF413A203"},
    {"57686F206973204A6F686E2047616C743F", "FEDCBA9876543210", "CC91732B8022F684"},
};

}  // namespace

TEST(OrvCrypt, BlowfishMatchesThePublishedVectors) {
    for (const auto& v : kVectors) {
        // The key length comes from the decoded bytes, so the same loop covers keys of 8, 26 and
        // 17 bytes.
        const std::string key = Unhex(v.key), plain = Unhex(v.plain), cipher = Unhex(v.cipher);
        TOrvBlowFish bf(KeyOf(key), static_cast<uint8_t>(key.size()));
        // The halves are loaded big-endian, as the vectors are published, so this test checks the
        // cipher alone and not the byte order of the stream. Encrypt works in place: the block
        // holds the plaintext before the call and the ciphertext after it.
        uint32_t block[2] = {BE(plain, 0), BE(plain, 4)};
        bf.Encrypt(block);
        EXPECT_EQ(block[0], BE(cipher, 0)) << v.key;
        EXPECT_EQ(block[1], BE(cipher, 4)) << v.key;
    }
}

TEST(OrvCrypt, StreamUsesLittleEndianHalvesAndZeroFill) {
    // The stream reads each half little-endian: the published bytes appear once
    // every half is reversed on the way in and out.
    for (const auto& v : kVectors) {
        const std::string key = Unhex(v.key);
        TMemoryStream out;
        {
            // The writer refers to out, so it must be destroyed first. The inner scope does this,
            // and it also makes sure that a block still held in the buffer has reached out before
            // the test reads it.
            TOrvBlowFishEncryptStream writer(KeyOf(key), static_cast<uint8_t>(key.size()), out);
            const std::string in = SwapHalves(Unhex(v.plain));
            // Written in two pieces, so the block buffer carries over a call.
            EXPECT_EQ(writer.Write(in.data(), 3), 3);
            EXPECT_EQ(writer.Write(in.data() + 3, 5), 5);
        }
        EXPECT_EQ(Hex(out.DataString()), Hex(SwapHalves(Unhex(v.cipher)))) << v.key;
    }
    const std::string key = Unhex("0123456789ABCDEF");
    struct Case {
        std::string input;
        size_t outSize;
    };
    // The output grows in whole blocks of 8 bytes: 9 bytes of input give 16. An input that already
    // fills its blocks gets no extra one, so 8 stays 8 and 16 stays 16.
    for (const Case& c : std::vector<Case>{{"", 0}, {"12345678", 8}, {"123456789", 16}, {std::string(16, 'x'), 16}}) {
        TMemoryStream out;
        {
            TOrvBlowFishEncryptStream writer(KeyOf(key), 8, out);
            writer.Write(c.input.data(), static_cast<int64_t>(c.input.size()));
        }
        EXPECT_EQ(out.DataString().size(), c.outSize) << c.input;
    }
    // Zero fill: a short last block enciphers like the same block padded by hand.
    auto encipher = [&](const std::string& in) {
        TMemoryStream out;
        TOrvBlowFishEncryptStream writer(KeyOf(key), 8, out);
        writer.Write(in.data(), static_cast<int64_t>(in.size()));
        // The writer is still alive when the return value is built, so the last partial block has
        // to be flushed by hand; otherwise "abc" would come back without its block.
        writer.Flush();
        return out.DataString();
    };
    // The explicit length of 8 is needed because the literal contains zero bytes, and a plain
    // conversion would stop after "abc".
    EXPECT_EQ(encipher("abc"), encipher(std::string("abc\0\0\0\0\0", 8)));
    const std::string twice = encipher("ABCDEFGHABCDEFGH");
    EXPECT_EQ(twice.substr(0, 8), twice.substr(8, 8)) << "ECB: equal blocks, equal cipher blocks";
}

TEST(OrvCrypt, Md4MatchesRfc1320) {
    struct Case {
        std::string text;
        const char* digest;
    };
    // The last two texts have 62 and 80 bytes. MD4 works on blocks of 64 bytes and appends a
    // padding byte and an 8-byte length, so both need a second block: 62 + 1 + 8 is already 71.
    const std::vector<Case> cases = {
        {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {"a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
        {"abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {"message digest", "D9130A8164549FE818874806E1C7014B"},
        {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043F8582F241DB351CE627E153E7F0E4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "E33B4DDC9C38F2199C3E7B164FCC0536"},
    };
    for (const auto& c : cases) {
        const auto d = MD4Digest(c.text);
        EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.digest) << c.text;
    }
}

TEST(OrvCrypt, KeyFromTextIsTheBareDigest) {
    int size = -1;
    TBlowFishKey key;
    // Filled with a nonzero pattern first, so the zeros expected from index 16 on can only come
    // from BlowFishKeyFromStr. The size it returns is the 16 bytes of the digest, not the capacity
    // of the key array.
    key.fill(0xAA);
    BlowFishKeyFromStr("abc", size, key);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(key.data()), 16)), "A448017AAF21D8525FC10AE87AA6729D");
    for (size_t i = 16; i < key.size(); ++i) EXPECT_EQ(key[i], 0) << i;
}

TEST(OrvCrypt, CryptPwKnownAnswerAndForms) {
    KeySetting setting("Clave-01");
    // Computed independently: MD4 of the key text, standard Blowfish ECB with
    // each 4-byte half reversed before and after.
    EXPECT_EQ(Hex(CryptPw("0123456789")), "2E570FF4C44B6CD4B9F20B7CB876B227");
    // The result is raw bytes in whole blocks, so its length follows the block size: 8 characters
    // give 8 bytes, 9 give 16, and an empty password gives no block at all.
    EXPECT_EQ(CryptPw("12345678").size(), 8u);
    EXPECT_EQ(CryptPw("123456789").size(), 16u);
    EXPECT_EQ(CryptPw(""), "");
    EXPECT_EQ(CryptPw("pw"), CryptPw(std::string("pw\0\0", 4))) << "trailing zero bytes in the last block";
    EXPECT_EQ(CryptPw("same"), CryptPw("same"));
    EXPECT_NE(CryptPw("same"), CryptPw("Same"));
}

TEST(OrvCrypt, KeyTextIsTakenAsCodePage1252) {
    {
        // The setting comes in as UTF-8, where this text takes 9 bytes. Converted to code page
        // 1252, the pair C3 A1 becomes the single byte E1, which leaves the 8 characters required.
        KeySetting setting("Cl\xC3\xA1ve-01");  // "Cláve-01" in UTF-8: 8 characters
        EXPECT_EQ(CompanionKeyText(), "Cl\xE1ve-01");
        int size = 0;
        TBlowFishKey a{}, b{};
        BlowFishKeyFromStr(CompanionKeyText(), size, a);
        // Hashing the code page bytes directly must give the same key. A digest of the UTF-8 bytes
        // would differ, and so would each password enciphered with it.
        BlowFishKeyFromStr("Cl\xE1ve-01", size, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(a.data()), 16)),
                  "12D5A16E90E895AD5DA806B285B0B08E");
    }
    ::setenv(CompanionKeyVariable, "FromEnv1", 1);
    // The inner scope above has dropped its key text, so the environment variable supplies the key
    // here.
    EXPECT_EQ(CompanionKeyText(), "FromEnv1");
    {
        KeySetting setting("Override");
        EXPECT_EQ(CompanionKeyText(), "Override") << "a set value takes precedence over the environment";
    }
    ::unsetenv(CompanionKeyVariable);
}

TEST(OrvCrypt, MissingOrMalformedKeyRaisesAClearError) {
    ::unsetenv(CompanionKeyVariable);
    // Both sources of the key, the environment and the set text, must be empty to reach the error
    // for a missing key.
    ResetCompanionKeyText();
    testsupport::TempDir logDir("orvcrypt-log");
    const std::string log = logDir.File("t.log");
    SetTraceParams(tlTrace, log, ".old%", 0, false, false);
    try {
        CryptPw("secret");
        ADD_FAILURE() << "no failure without the key setting";
    } catch (const EOrvCryptKeyMissing& e) {
        EXPECT_NE(e.Message().find("ORVEL_COMPANION_KEY"), std::string::npos) << e.Message();
    }
    struct Case {
        std::string key;
        std::string part;
    };
    // The length is counted after the conversion to code page 1252. The third key has 12 bytes in
    // UTF-8 but 8 characters, 3 + 2 + 3, and is accepted; it is the one case with no expected
    // message. The last two fail in the conversion itself.
    for (const Case& c : std::vector<Case>{{"short", "debe tener 8 caracteres; tiene 5"},
                                           {"muchomaslarga", "tiene 13"},
                                           {"abc\xE2\x82\xAC\xE2\x82\xACxyz", ""},  // € is one byte of 1252
                                           {"abcdefg\xE4\xB8\x80", "1252"},         // a CJK character does not
                                           {"abcdefg\xFF", "UTF-8"}}) {
        // Setting a malformed key must not throw: this line stands outside the try block, and the
        // error is expected only when CryptPw uses the key.
        KeySetting setting(c.key);
        if (c.part.empty()) {
            EXPECT_EQ(CompanionKeyText(), "abc\x80\x80xyz");
            continue;
        }
        try {
            CryptPw("secret");
            ADD_FAILURE() << c.key;
        } catch (const EOrvCryptKeyMissing& e) {
            EXPECT_NE(e.Message().find(c.part), std::string::npos) << e.Message();
        }
    }
    // Tracing is switched off before the log is read and before its temporary directory goes away.
    SetTraceParams(tlNone, "", "", -1, false, false);
    const std::string text = ReadFileToString(log);
    // The failure is logged with its reason, and the call line shows a placeholder where the
    // password would stand.
    EXPECT_NE(text.find("Exception in CryptPw: No está configurada la clave"), std::string::npos) << text;
    EXPECT_NE(text.find("CryptPw(xxx)..."), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(OrvCrypt, TraceNeverShowsKeyPasswordOrCipher) {
    KeySetting setting("Clave-01");
    testsupport::TempDir logDir("orvcrypt-log");
    const std::string log = logDir.File("t.log");
    SetTraceParams(tlAll, log, ".old%", 0, false, false);
    const std::string cipher = CryptPw("Sup3rSecreto");
    SetTraceParams(tlNone, "", "", -1, false, false);
    const std::string text = ReadFileToString(log);
    EXPECT_NE(text.find("BlowFishKeyFromStr(key)..."), std::string::npos);
    EXPECT_NE(text.find("  MD4 digest size:   16"), std::string::npos);
    // Two sizes are traced: the 16 bytes filled from the digest and the 56 bytes of the whole key.
    EXPECT_NE(text.find("  Blowfish key size: 56"), std::string::npos);
    EXPECT_NE(text.find("BlowFishKeyFromStr = xxx"), std::string::npos);
    EXPECT_NE(text.find("CryptPw = *****"), std::string::npos);
    // The cipher is searched for both as raw bytes and as hexadecimal text, since a trace could
    // show it in either form.
    for (const std::string& s : {std::string("Sup3rSecreto"), std::string("Clave-01"), cipher, Hex(cipher)})
        EXPECT_EQ(text.find(s), std::string::npos) << s;
}
