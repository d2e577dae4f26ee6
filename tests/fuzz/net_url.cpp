// libFuzzer target: the URL form of server descriptors and the URL-element
// coder on arbitrary texts. UrlToServerData never raises; a descriptor it
// builds is written back without failing; decoding an encoded text gives it
// back; a traced URL never keeps the password of its user information.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/orveloauth2.h"
#include "net/serverdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<TServerData> sd = UrlToServerData(text);
    if (sd) {
        std::string url = ServerDataToUrl(*sd, "f.pdf");
        (void)url;
        size_t sep = text.find("://");
        if (!sd->Passwd.empty() && sep != std::string::npos &&
            MaskUrlPassword(text).rfind(text.substr(0, sep + 3) + sd->UserName + ":***@", 0) != 0)
            std::abort();
    }
    if (UrlElementDecode(UrlElementEncode(text)) != text) std::abort();
    try {
        auto json = StrToJsonObject(text);
        (void)GetJsonPathValue(*json, "error.code");
    } catch (const Exception&) {
        // documented failure of a text that is no JSON object
    }
    return 0;
}
