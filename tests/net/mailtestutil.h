// Messages read back by the independent reader (tests/net/mailreader.py, on
// Python's email package): headers, the part tree and each part's SHA-256.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"

namespace mailtest {

struct ReadPart {
    std::string Path, Type, Charset, Encoding, Disposition, FileName, ContentId, Sha256;
    std::string Description;  // of a part that is not multipart
    // The table row the tests compare: every field but the digest.
    std::string Row() const {
        return Path + " " + Type + " " + Charset + " " + Encoding + " " + Disposition + " [" + FileName + "] " +
               ContentId;
    }
};

struct ReadMessage {
    std::string Raw;  // the RAW line
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<ReadPart> Parts;
    std::map<std::string, std::string> Texts;  // path -> text, "\n" line ends
    std::vector<std::string> Defects;
    std::map<std::string, std::string> Embedded;  // path -> sha256 of an embedded message
    std::string Date;                             // UTC "yyyy-mm-dd hh:mm:ss", "none", or empty without Date

    // The decoded value of the first header of that name (any case); empty when absent.
    std::string Header(const std::string& name) const {
        for (const auto& [n, v] : Headers)
            if (SameText(n, name)) return v;
        return {};
    }
    size_t HeaderCount(const std::string& name) const {
        size_t c = 0;
        for (const auto& h : Headers) c += SameText(h.first, name) ? 1 : 0;
        return c;
    }
    std::vector<std::string> Rows() const {
        std::vector<std::string> r;
        for (const auto& p : Parts) r.push_back(p.Row());
        return r;
    }
    const ReadPart* Part(const std::string& path) const {
        for (const auto& p : Parts)
            if (p.Path == path) return &p;
        return nullptr;
    }
};

inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return f;
}

inline std::string Unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            r += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Reads a message file with the Python reader.
inline ReadMessage ReadMessageFile(const std::string& file) {
    auto res = testsupport::RunProcess(
        {"/usr/bin/python3", testsupport::SourceDir() + "/tests/net/mailreader.py", file}, "", false);
    EXPECT_EQ(res.ExitCode, 0) << res.Output;
    ReadMessage m;
    size_t start = 0;
    while (start < res.Output.size()) {
        size_t nl = res.Output.find('\n', start);
        if (nl == std::string::npos) nl = res.Output.size();
        const std::string line = res.Output.substr(start, nl - start);
        start = nl + 1;
        const auto f = SplitTabs(line);
        if (f[0] == "RAW") {
            m.Raw = line.substr(4);
        } else if (f[0] == "H" && f.size() >= 3) {
            m.Headers.emplace_back(f[1], Unescape(f[2]));
        } else if (f[0] == "P" && f.size() >= 9) {
            m.Parts.push_back(
                ReadPart{f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f.size() > 9 ? Unescape(f[9]) : ""});
        } else if (f[0] == "T" && f.size() >= 3) {
            m.Texts[f[1]] = Unescape(f[2]);
        } else if (f[0] == "DEFECT") {
            m.Defects.push_back(line);
        } else if (f[0] == "M" && f.size() >= 3) {
            m.Embedded[f[1]] = f[2];
        } else if (f[0] == "D" && f.size() >= 2) {
            m.Date = f[1];
        }
    }
    return m;
}

inline ReadMessage ReadMessageBytes(const std::string& bytes) {
    testsupport::TempDir dir("mailread");
    const std::string file = dir.File("m.eml");
    WriteStringToFile(file, bytes);
    return ReadMessageFile(file);
}

inline std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string r;
    for (unsigned int i = 0; i < len; ++i) {
        r += hex[md[i] >> 4];
        r += hex[md[i] & 15];
    }
    return r;
}

}  // namespace mailtest
