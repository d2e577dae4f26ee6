#include "fbclient/orvregex.h"

#include <map>
#include <mutex>

#include "fbclient/orvsqltoken.h"
#include "fbclient/orvsqltokenutil.h"

using orvsqltok::Str;

namespace {

// Compiled patterns are shared by every kind and list of the process: the same
// few SQL patterns are compiled once, not once per statement. Compiled code is
// read-only while matching, so threads may share it; each TOrvRegex has its own
// match data.
class TRegexCodeCache {
public:
    ~TRegexCodeCache() {
        for (auto& entry : codes_) pcre2_code_free(entry.second);
    }
    // The cached code, or nullptr when the cache is full.
    pcre2_code* Find(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = codes_.find(key);
        return it == codes_.end() ? nullptr : it->second;
    }
    // Keeps code; false (and the caller keeps it) when the cache is full.
    // Another thread may have stored the same pattern first: then code is
    // freed and the stored one returned.
    pcre2_code* Store(const std::string& key, pcre2_code* code, bool& kept) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = codes_.find(key);
        if (it != codes_.end()) {
            pcre2_code_free(code);
            kept = true;
            return it->second;
        }
        kept = codes_.size() < kMaxEntries;
        if (kept) codes_.emplace(key, code);
        return code;
    }

private:
    static constexpr size_t kMaxEntries = 256;
    std::mutex lock_;
    std::map<std::string, pcre2_code*> codes_;
};

TRegexCodeCache& CodeCache() {
    static TRegexCodeCache cache;
    return cache;
}

}  // namespace

TOrvRegex::TOrvRegex(const std::string& pattern, bool anchoredUse) : source_(pattern), anchored_(anchoredUse) {
    std::string p = pattern;
    // A leading "^" means "at the current position", which the anchored
    // match gives; kept, it would mean the start of the whole subject.
    if (anchoredUse && !p.empty() && p[0] == '^') p.erase(0, 1);
    // "(?-g)" (all following quantifiers lazy) is spelled "(?U)" here.
    for (size_t at = p.find("(?-g)"); at != std::string::npos; at = p.find("(?-g)", at)) p.replace(at, 5, "(?U)");
    // Anchored at compile time, which the machine-code matcher takes (it
    // does not take the anchoring asked for at match time).
    const std::string key = (anchoredUse ? "A:" : "U:") + p;
    code_ = CodeCache().Find(key);
    if (!code_) {
        int err = 0;
        PCRE2_SIZE errOffset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                          PCRE2_NEVER_UTF | (anchoredUse ? PCRE2_ANCHORED : 0), &err, &errOffset, nullptr);
        if (!code) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            throw ERegExpr("Regular expression error in \"" + pattern + "\" at " +
                           Str(static_cast<int64_t>(errOffset)) + ": " + reinterpret_cast<const char*>(buf));
        }
        // Without machine code (not built, no memory) the interpreter matches alike.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        bool kept = false;
        code_ = CodeCache().Store(key, code, kept);
        ownsCode_ = !kept;
    }
    md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md_) {
        if (ownsCode_) pcre2_code_free(code_);
        throw ERegExpr("Regular expression error in \"" + pattern + "\": out of memory");
    }
}

TOrvRegex::~TOrvRegex() {
    pcre2_match_data_free(md_);
    if (ownsCode_) pcre2_code_free(code_);
}

bool TOrvRegex::Exec(std::string_view subject, size_t offset, bool anchored, size_t& start, size_t& end, bool* group1) {
    if (anchored_ && !anchored) throw ERegExpr("Regular expression \"" + source_ + "\" is anchored");
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                         anchored && !anchored_ ? PCRE2_ANCHORED : 0, md_, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw ERegExpr("Regular expression error in \"" + source_ + "\": " + reinterpret_cast<const char*>(buf));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    start = ov[0];
    end = ov[1];
    if (group1) *group1 = rc > 1 && ov[2] != PCRE2_UNSET;
    return true;
}
