// libFuzzer target: the e-mail body conversions on arbitrary texts (HTML bodies
// come from the database as users wrote them). A crash, a sanitizer report,
// any exception, an endless loop or a broken invariant is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/classes.h"
#include "net/orvemailhtml.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool ContentIdChar(char c) {
    return c == '.' || c == '@' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TStringList links, pictures;
    bool isHtml = true;
    const std::string plain = HtmlToText(text, &links, &pictures, &isHtml);
    // A text not read as HTML gives nothing and leaves the lists empty.
    if (!isHtml) Check(plain.empty() && links.Count() == 0 && pictures.Count() == 0);
    Check(HtmlToText(text, nullptr, nullptr) == plain);
    for (int i = 0; i < pictures.Count(); ++i) {
        const std::string id = MakeContentId(FileUriToPath(pictures[i]), i);
        for (char c : id) Check(ContentIdChar(c));
    }
    const std::string encoded = HtmlEncode(text);
    // The encoded text holds no markup of the input: every "<" begins a "<br>".
    for (size_t p = encoded.find('<'); p != std::string::npos; p = encoded.find('<', p + 1))
        Check(encoded.compare(p, 4, "<br>") == 0);
    return 0;
}
