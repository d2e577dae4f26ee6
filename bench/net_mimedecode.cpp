// Decoding received messages (the mailbox import's MIME step, no server):
// 1,000 messages generated as the mailbox benchmark makes them, decoded by
// TMimeMess::DecodeMessage with the texts the import stores read from it
// (part contents as UTF-8 text, the whole message as text), against a bare
// GMime loop over the same bytes (parse, walk the tree, each leaf's decoded
// content and the header fields the import stores). Processor time of this
// process, rounds interleaved; best round of each. Hot: the messages one after
// another. Cold: 1 MB of other memory written before each message, as the
// import's database and network work does between two messages (the time of
// that writing alone is taken off).
//   bench_net_mimedecode [messages] [rounds] [ours|bare]
// (ours or bare: that hot loop alone, for a profiler)
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "net/orvmimemodel.h"
#include "tests/net/mailboxtestutil.h"

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Keeps the optimiser from dropping work whose result is not used.
size_t g_sink = 0;

void TakeString(char* s) {
    if (s) g_sink += std::char_traits<char>::length(s);
    g_free(s);
}

void TakeMemStream(GMimeStream* s) {
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    g_sink += a ? a->len : 0;
    g_object_unref(s);
}

void BareLeaf(GMimeObject* o) {
    if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart* m = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i) BareLeaf(g_mime_multipart_get_part(m, i));
    } else if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        if (!inner) return;
        GMimeStream* mem = g_mime_stream_mem_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
        TakeMemStream(mem);
        if (GMimeObject* body = g_mime_message_get_mime_part(inner)) BareLeaf(body);
    } else if (GMIME_IS_PART(o)) {
        if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o))) {
            GMimeStream* mem = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(w, mem);
            TakeMemStream(mem);
        }
    }
}

// The least GMime does for what the import stores of a message.
void BareDecode(const std::string& bytes, GMimeParserOptions* options) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, options);
    if (msg) {
        g_sink += g_mime_message_get_date(msg) ? 1 : 0;
        TakeString(internet_address_list_to_string(g_mime_message_get_from(msg), nullptr, FALSE));
        TakeString(internet_address_list_to_string(g_mime_message_get_to(msg), nullptr, FALSE));
        TakeString(internet_address_list_to_string(g_mime_message_get_cc(msg), nullptr, FALSE));
        const char* subject = g_mime_message_get_subject(msg);
        g_sink += subject ? std::char_traits<char>::length(subject) : 0;
        if (GMimeObject* body = g_mime_message_get_mime_part(msg)) BareLeaf(body);
        g_object_unref(msg);
    }
    g_object_unref(parser);
    g_object_unref(stream);
}

// What the import reads of a decoded part tree.
void ReadTexts(const TMimePart& p) {
    if (p.PrimaryCode == MP_MESSAGE)
        g_sink += RawToUtf8(p.Content).size();
    else if (p.PrimaryCode != MP_MULTIPART)
        g_sink += p.ContentText().size();
    for (const auto& sub : p.SubParts) ReadTexts(*sub);
}

// Writes over 1 MB of other memory: caches and branch history as another
// piece of work leaves them.
void Evict(std::vector<char>& junk) {
    for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
    g_sink += static_cast<unsigned char>(junk[junk.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string only = argc > 3 ? argv[3] : "";
    if (!only.empty() && only != "ours" && only != "bare") {
        std::fprintf(stderr, "the third argument is ours or bare\n");
        return 2;
    }
    testsupport::TempDir tmp("mimedecodebench");
    auto manifest = mailboxtest::Generate(tmp.Path(), messages);
    std::vector<std::string> bytes;
    size_t total = 0;
    for (const auto& m : manifest) {
        bytes.push_back(mailboxtest::ReadBytes(tmp.File(m["file"])));
        total += bytes.back().size();
    }
    TMimeMess mime;  // initialises GMime
    GMimeParserOptions* options = g_mime_parser_options_new();
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    std::vector<char> junk(1 << 20);

    auto decode = [&](const std::string& b) {
        mime.Clear();
        mime.Lines = b;
        mime.DecodeMessage();
    };
    auto stored = [&](const std::string& b) {
        decode(b);
        ReadTexts(mime.MessagePart);
        g_sink += RawToUtf8(mime.Lines).size();
    };
    auto bare = [&](const std::string& b) { BareDecode(b, options); };
    auto none = [](const std::string&) {};
    const double per = 1000.0 / messages;
    // Processor seconds per 1,000 messages of one pass.
    auto pass = [&](auto&& step, bool cold) {
        double t0 = CpuSeconds();
        for (const std::string& b : bytes) {
            if (cold) Evict(junk);
            step(b);
        }
        return (CpuSeconds() - t0) * per;
    };

    std::printf("MIME decoding, %d messages of %zu bytes on average, processor time per 1,000 messages\n", messages,
                total / static_cast<size_t>(messages));
    if (!only.empty()) {
        double t = 0;
        for (int r = 0; r < rounds; ++r) t += only == "bare" ? pass(bare, false) : pass(stored, false);
        std::printf("%s: %.3f s per 1,000 messages\n", only.c_str(), t / rounds);
        g_mime_parser_options_free(options);
        return g_sink == 0 ? 1 : 0;
    }
    struct TBest {
        double Decode = 1e30, Stored = 1e30, Bare = 1e30;
    } best[2];
    for (int r = 1; r <= rounds; ++r) {
        for (int cold = 0; cold < 2; ++cold) {
            const double base = cold ? pass(none, true) : 0.0;
            const double d = pass(decode, cold) - base;
            const double s = pass(stored, cold) - base;
            const double b = pass(bare, cold) - base;
            TBest& k = best[cold];
            k.Decode = std::min(k.Decode, d);
            k.Stored = std::min(k.Stored, s);
            k.Bare = std::min(k.Bare, b);
            std::printf(
                "round %d %s: DecodeMessage %.3f s   with the stored texts %.3f s   reference bare GMime %.3f s   "
                "ratio %.2f / %.2f\n",
                r, cold ? "cold" : "hot ", d, s, b, d / b, s / b);
        }
        std::fflush(stdout);
    }
    for (int cold = 0; cold < 2; ++cold) {
        const TBest& k = best[cold];
        std::printf(
            "best %s: DecodeMessage %.3f s = %.0f msg/s, with the stored texts %.3f s = %.0f msg/s; reference bare "
            "GMime parse and decode %.3f s = %.0f msg/s; ratio %.2f / %.2f\n",
            cold ? "cold" : "hot ", k.Decode, 1000.0 / k.Decode, k.Stored, 1000.0 / k.Stored, k.Bare, 1000.0 / k.Bare,
            k.Decode / k.Bare, k.Stored / k.Bare);
    }
    g_mime_parser_options_free(options);
    return g_sink == 0 ? 1 : 0;
}
