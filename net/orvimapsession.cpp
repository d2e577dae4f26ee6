/*
 * Sends tagged IMAP commands over a connected client, gathers the replies and picks values out of
 * them. ImapSend makes the tag and ImapReadReply collects untagged responses, with their literals,
 * until the line bearing that tag arrives; ImapCommand joins the two. The parsing functions then
 * work on the finished reply alone and never touch the connection. Folder names pass through
 * modified UTF-7 on the way out and back.
 */
#include "net/orvimapsession.h"

#include <atomic>
#include <cstring>
#include <cstdint>
#include <exception>

#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "net/mailclients.h"

namespace {

// Shared by every connection and atomic, so commands sent from several threads get different tags.
std::atomic<unsigned> g_tag{0};

// A literal announced at the end of a line ("{123}" or "{123+}"): false when
// there is none; its size, or -1 when its digits make no size that fits.
bool LiteralAt(const std::string& line, int64_t& size, std::string& announced) {
    if (line.empty() || line.back() != '}') return false;
    size_t open = line.rfind('{');
    if (open == std::string::npos) return false;
    announced = line.substr(open + 1, line.size() - open - 2);
    // A trailing "+" marks a literal sent without waiting for the other side; it is not part of
    // the size, so "{123+}" gives 123.
    std::string n = announced;
    if (!n.empty() && n.back() == '+') n.pop_back();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
    // Nineteen digits may already overflow.
    size = n.size() > 18 ? -1 : StrToInt64Def(n, -1);
    // True even when size is -1: the caller has to tell an unusable literal from a line without
    // one.
    return true;
}

// The base64 alphabet of modified UTF-7: "," takes the place of "/", which often separates folder
// levels.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

void Utf8ToUtf16(const std::string& s, std::vector<uint16_t>& out) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        i += len;
        if (cp >= 0x10000) {
            // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which splits
            // into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
    }
}

// Reads one astring (atom, quoted string or literal) at pos of a response.
std::string AString(const TImapResponse& r, size_t& pos, size_t& literal) {
    const std::string& s = r.Line;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::string out;
    if (pos < s.size() && s[pos] == '"') {
        for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
            if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
            out += s[pos];
        }
        ++pos;
    } else if (pos < s.size() && s[pos] == '{') {
        // The text holds only the "{n}" mark. The bytes come from Literals at the caller's running
        // index, so one counter must serve all the reads of a response, in order.
        pos = s.find('}', pos);
        pos = pos == std::string::npos ? s.size() : pos + 1;
        if (literal < r.Literals.size()) out = r.Literals[literal++];
    } else {
        size_t end = s.find(' ', pos);
        out = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? s.size() : end;
    }
    return out;
}

}  // namespace

std::string TImapReply::Text() const {
    std::string r;
    for (const auto& u : Untagged) r += u.Line + "\r\n";
    return r + Tagged;
}

// The reply is emptied first, so a failed send leaves nothing of an earlier command in it.
std::string ImapCommand(TVIMAPSend& client, const std::string& command, TImapReply& reply) {
    reply = TImapReply();
    const std::string tag = ImapSend(client, command);
    if (tag.empty()) return "";
    return ImapReadReply(client, tag, reply);
}

std::string ImapSend(TVIMAPSend& client, const std::string& command) {
    const std::string tag = "M" + std::to_string(++g_tag);
    // A send that raises is reported as an empty tag, which no sent command has.
    try {
        client.SendRaw(tag + " " + command + "\r\n");
    } catch (const std::exception&) { return ""; }
    return tag;
}

std::string ImapReadReply(TVIMAPSend& client, const std::string& tag, TImapReply& reply) {
    reply = TImapReply();
    std::string line;
    TImapResponse current;
    // True just after a literal: the next line then continues the same response, and is not taken
    // for the tagged reply even if it starts with the tag.
    bool continued = false;
    while (client.RecvLine(line)) {
        if (!continued && line.rfind(tag + " ", 0) == 0) {
            reply.Tagged = line;
            std::string rest = line.substr(tag.size() + 1);
            // For tag M7, "M7 OK done" leaves "OK done" and the word OK.
            reply.Word = UpperCase(rest.substr(0, rest.find(' ')));
            client.LastTagged = line;
            return reply.Word;
        }
        current.Line += line;
        int64_t n = 0;
        std::string announced;
        if (LiteralAt(line, n, announced)) {
            // A size that cannot be read, or one over the limit, breaks the
            // conversation: what follows cannot be told apart.
            if (n < 0) {
                client.Abandon(CURLE_WEIRD_SERVER_REPLY, "Tamaño de literal no válido: {" + announced + "}");
                return "";
            }
            const int64_t limit = MaxMailMessageBytes();
            // Checked before any byte is read, so an oversized literal is never held in memory.
            if (n > limit) {
                client.Abandon(CURLE_FILESIZE_EXCEEDED, MessageLimitText(limit) + ": {" + announced + "}");
                return "";
            }
            std::string bytes;
            if (!client.RecvBytes(static_cast<size_t>(n), bytes)) return "";
            current.Literals.push_back(std::move(bytes));
            continued = true;
            continue;
        }
        continued = false;
        // The response is complete. "* 1 FETCH (BODY[] {5}", five bytes and ")" end up as one
        // Line, "* 1 FETCH (BODY[] {5})", with one literal.
        reply.Untagged.push_back(std::move(current));
        current = TImapResponse();
    }
    // The connection ended before the tagged line; the responses read so far stay in the reply.
    return "";
}

// Printable ASCII stays as it is and each run of other characters becomes one "&...-" group: "Año"
// gives "A&APE-o", as 0x00F1 splits into the six-bit values 0, 15 and, padded, 4.
std::string ImapEncodeUtf7(const std::string& utf8) {
    std::string out;
    std::vector<uint16_t> pending;
    auto flush = [&] {
        if (pending.empty()) return;
        out += '&';
        uint32_t bits = 0;
        int nbits = 0;
        for (uint16_t u : pending) {
            // At most 4 bits are left over from the previous unit, so nbits never passes 20; older
            // bits may fall off the top of the word.
            bits = (bits << 16) | u;
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kB64[(bits >> nbits) & 0x3F];
            }
        }
        if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
        out += '-';
        pending.clear();
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c < 0x7F) {
            flush();
            out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        Utf8ToUtf16(utf8.substr(i, len), pending);
        i += len;
    }
    // Closes the group of a name that ends in a non-ASCII character.
    flush();
    return out;
}

std::string ImapDecodeUtf7(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '&') {
            out += name[i];
            continue;
        }
        // A group without its closing "-" runs to the end of the name.
        size_t end = name.find('-', i);
        if (end == std::string::npos) end = name.size();
        if (end == i + 1) {
            out += '&';
            i = end;
            continue;
        }
        uint32_t bits = 0;
        int nbits = 0;
        std::vector<uint16_t> units;
        for (size_t j = i + 1; j < end; ++j) {
            const char* p = std::strchr(kB64, name[j]);
            // strchr also finds the terminating zero, hence the second test. Decoding of the group
            // stops at the first foreign character.
            if (!p || !*p) break;
            bits = (bits << 6) | static_cast<uint32_t>(p - kB64);
            nbits += 6;
            if (nbits >= 16) {
                nbits -= 16;
                units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xFFFF));
            }
        }
        // Fewer than 16 leftover bits are padding and are dropped: "APE" carries 18 bits, of which
        // 16 make 0x00F1.
        for (size_t k = 0; k < units.size(); ++k) {
            uint32_t cp = units[k];
            if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < units.size()) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            }
            AppendUtf8(out, cp);
        }
        i = end;
    }
    return out;
}

// Escaping comes after encoding. Control characters, CR and LF included, are already inside a
// base64 group by then, so a name cannot break the command line.
std::string ImapQuoteFolder(const std::string& utf8) {
    std::string r = "\"";
    for (char c : ImapEncodeUtf7(utf8)) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

std::vector<std::string> ImapListNames(const TImapReply& reply) {
    std::vector<std::string> names;
    for (const auto& r : reply.Untagged) {
        if (UpperCase(r.Line).rfind("* LIST ", 0) != 0) continue;
        // The first ")" closes the attribute list; the delimiter and the name follow it.
        size_t pos = r.Line.find(')');
        if (pos == std::string::npos) continue;
        ++pos;
        size_t literal = 0;
        AString(r, pos, literal);  // the hierarchy delimiter
        names.push_back(ImapDecodeUtf7(AString(r, pos, literal)));
    }
    return names;
}

int64_t ImapExists(const TImapReply& reply) {
    for (const auto& r : reply.Untagged) {
        std::string u = UpperCase(r.Line);
        // For "* 23 EXISTS", 11 characters long, the number is the 2 characters from position 2.
        // No such line gives 0, just like an empty mailbox.
        if (u.size() > 9 && u.compare(u.size() - 7, 7, " EXISTS") == 0)
            return StrToInt64Def(Trim(u.substr(2, u.size() - 9)), 0);
    }
    return 0;
}

int64_t ImapUidValidity(const TImapReply& reply) {
    for (const auto& r : reply.Untagged) {
        std::string u = UpperCase(r.Line);
        size_t p = u.find("[UIDVALIDITY ");
        // 13 is the length of "[UIDVALIDITY ". IMAP does not use 0 as a validity value, so 0 means
        // none was given.
        if (p != std::string::npos) return StrToInt64Def(u.substr(p + 13, u.find(']', p) - p - 13), 0);
    }
    return 0;
}

std::vector<std::string> ImapSearchResult(const TImapReply& reply) {
    std::vector<std::string> r;
    for (const auto& u : reply.Untagged) {
        // Compared without a trailing space, because a search that finds nothing may answer with a
        // bare "* SEARCH". Several such lines add up in one list.
        if (UpperCase(u.Line).rfind("* SEARCH", 0) != 0) continue;
        std::string rest = u.Line.substr(8), item;
        while (GetToken(rest, item, TOrvCharSet{' '}))
            if (!item.empty()) r.push_back(item);
    }
    return r;
}
