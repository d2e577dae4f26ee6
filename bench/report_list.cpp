// Pages per second of a list report: 10,000 rows of a template with a page
// header, a data band and a group footer with a SUM, prepared into a PDF.
// Reference: a direct cairo + pango program that writes the same pages with
// the same texts, in the same run (interleaved rounds), and the ratio.
// Memory: resident size less the PDF bytes after 2,000 and after 20,000 rows.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/lrclass.h"
#include "tests/support/vectordataset.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::TVectorDataSet;

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

// Resident size in KB. std::stol skips the blanks after the six characters of "VmRSS:" and stops
// at the unit. Gives 0 if the line is not found.
long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Returns only the inner elements of a band; ListTemplate wraps them in a numbered object. Values
// go in unescaped, so a quote in a name or in extra must already be written as an entity.
std::string Band(const std::string& name, const std::string& type, int top, int height, const std::string& extra) {
    return "<Name Value=\"" + name + "\"/><Typ Value=\"gtBand\"/><Size><Top Value=\"" + std::to_string(top) +
           "\"/><Width Value=\"752\"/><Height Value=\"" + std::to_string(height) + "\"/></Size><Flags Value=\"48\"/>" +
           "<BandType Value=\"" + type + "\"/>" + extra;
}

// The height is fixed at 18, that of the data, group header and group footer bands. The text lands
// inside an XML attribute, hence the &quot; entities in the callers' expressions.
std::string Memo(const std::string& name, int left, int top, int width, const std::string& text,
                 const std::string& align) {
    return "<Name Value=\"" + name + "\"/><Typ Value=\"gtMemo\"/><Size><Left Value=\"" + std::to_string(left) +
           "\"/><Top Value=\"" + std::to_string(top) + "\"/><Width Value=\"" + std::to_string(width) +
           "\"/><Height Value=\"18\"/></Size><Flags Value=\"3\"/><FillColor Value=\"clNone\"/><Data><Memo Value=\"" +
           text + "\"/></Data><Font><Name Value=\"Arial\"/><Size Value=\"10\"/></Font><Alignment Value=\"" + align +
           "\"/>";
}

// The parameter changes only the data band's source; the memo expressions and the group condition
// name DS whatever is passed.
std::string ListTemplate(const std::string& dataset = "DS") {
    // Each memo lies within the vertical span of its band: D1 at 80 in the band from 80 to 98. The
    // name MasterData1 is also used by the SUM and by the row counter in EngineWithoutData, so
    // renaming it means changing all three.
    std::vector<std::string> o = {
        Band("PageHeader1", "btPageHeader", 20, 30, ""),
        Memo("H1", 20, 22, 300, "Sales list", "taLeftJustify"),
        Memo("H2", 600, 22, 130, "Page [PAGE#]", "taRightJustify"),
        Band("MasterData1", "btMasterData", 80, 18, "<DatasetStr Value=\"" + dataset + "\"/>"),
        Memo("D1", 20, 80, 300, "[DS.&quot;NAME&quot;]", "taLeftJustify"),
        Memo("D2", 400, 80, 100, "[DS.&quot;QTY&quot;]", "taRightJustify"),
        Memo("D3", 600, 80, 130, "[DS.&quot;AMOUNT&quot; #N9.2]", "taRightJustify"),
        Band("GroupHeader1", "btGroupHeader", 56, 18, "<Condition Value=\"DS.&quot;GRP&quot;\"/>"),
        Memo("G1", 20, 56, 300, "Group [DS.&quot;GRP&quot;]", "taLeftJustify"),
        Band("GroupFooter1", "btGroupFooter", 120, 18, ""),
        Memo("F1", 400, 120, 330, "Subtotal [SUM([DS.&quot;AMOUNT&quot;], MasterData1) #N9.2]", "taRightJustify"),
    };
    // The count comes from the vector and the tags are numbered from 1, here Object1 to Object11,
    // so an added entry needs no other change.
    std::string s =
        "<?xml version=\"1.0\"?><CONFIG><LazReport><Version Value=\"31\"/><Pages><PageCount Value=\"1\"/>"
        "<Page1><PgSize Value=\"9\"/><ObjectCount Value=\"" +
        std::to_string(o.size()) + "\"/>";
    for (size_t i = 0; i < o.size(); ++i)
        s += "<Object" + std::to_string(i + 1) + ">" + o[i] + "</Object" + std::to_string(i + 1) + ">";
    return s + "</Page1></Pages></LazReport></CONFIG>";
}

struct Rows {
    std::vector<std::vector<Variant>> Data;
    // Groups are 20 rows long and already in order, so each value of the first column forms one
    // run. Row 25 is group 1, quantity 8, amount 31.25.
    explicit Rows(int n) {
        for (int i = 0; i < n; ++i)
            Data.push_back({i / 20, "Article number " + std::to_string(i), i % 17, (i % 997) * 1.25});
    }
};

// The engine: pages and PDF bytes.
std::pair<int, size_t> Engine(const Rows& rows) {
    // The columns must stay in the order in which Rows fills them.
    TVectorDataSet ds({{"GRP", ftInteger}, {"NAME", ftString, 40}, {"QTY", ftInteger}, {"AMOUNT", ftFloat}}, rows.Data);
    ds.SetName("DS");
    ds.Open();
    TfrDBDataSet adapter;
    adapter.SetName("frDS");
    adapter.SetDataSet(&ds);
    // Declared after the data set and the adapter, so it is destroyed first, while what it was
    // given still exists.
    TfrReport r;
    r.AddDataset(&adapter);
    r.LoadFromXMLString(ListTemplate());
    if (!r.PrepareReport()) throw Exception("not prepared");
    return {r.PreparedPageCount(), r.PdfData().size()};
}

// The same template over a virtual data set whose values the host computes,
// so that no row data is held: what stays resident is the engine's.
struct MemoryRun {
    int Pages;
    size_t Pdf;
    // In KB, while Pdf is in bytes; main converts before subtracting.
    long Rss;
};
MemoryRun EngineWithoutData(int n) {
    // The row count takes the place of the data set's name.
    std::string t = ListTemplate(std::to_string(n));
    // Turns each field reference into a bare name, in the group condition as well, so that
    // OnGetValue can answer it. The length replaced for NAME is 9 + 4 + 6 = 19 characters. The
    // search ends because the replacement no longer contains the pattern.
    for (const char* f : {"NAME", "QTY", "AMOUNT", "GRP"})
        for (size_t p; (p = t.find(std::string("DS.&quot;") + f + "&quot;")) != std::string::npos;)
            t.replace(p, std::string("DS.&quot;").size() + std::string(f).size() + 6, f);
    int rec = 0;
    TfrReport r;
    // The formulas repeat those of Rows with rec as the row index; keep them in step, or the two
    // runs no longer print the same texts.
    r.OnGetValue = [&](const std::string& name, Variant& v) {
        if (name == "NAME") v = "Article number " + std::to_string(rec);
        if (name == "QTY") v = rec % 17;
        if (name == "AMOUNT") v = (rec % 997) * 1.25;
        if (name == "GRP") v = rec / 20;
    };
    // Advances the row only when a data band ends, so all values of one row see the same rec.
    r.OnEndBand = [&](TfrBandView* b) {
        if (b->Name == "MasterData1") ++rec;
    };
    r.LoadFromXMLString(t);
    if (!r.PrepareReport()) throw Exception("not prepared");
    // Braces evaluate from left to right, so memory is read after the PDF exists and while the
    // report still holds it.
    return {r.PreparedPageCount(), r.PdfData().size(), RssKb()};
}

// cairo hands over the PDF in pieces; each is appended, and a status other than success would put
// the surface into an error state.
cairo_status_t Append(void* c, const unsigned char* d, unsigned int n) {
    static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
    return CAIRO_STATUS_SUCCESS;
}

// The same pages straight through cairo and pango: header, 18 px rows with
// the three texts, a group line before and a subtotal after every 20 rows,
// A4 in report pixels.
std::pair<int, size_t> Direct(const Rows& rows) {
    std::string pdf;
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(Append, &pdf, 595.276, 841.89);
    cairo_t* cr = cairo_create(s);
    PangoLayout* l = pango_cairo_create_layout(cr);
    PangoFontDescription* fd = pango_font_description_from_string("Liberation Sans");
    pango_font_description_set_absolute_size(fd, 13 * PANGO_SCALE);
    pango_layout_set_font_description(l, fd);
    // With right above 0 the text ends there and x is ignored: at 727, a text 60 wide starts at
    // 667.
    auto text = [&](double x, double y, const std::string& t, double right) {
        pango_layout_set_text(l, t.c_str(), static_cast<int>(t.size()));
        int w, h;
        pango_layout_get_pixel_size(l, &w, &h);
        cairo_move_to(cr, right > 0 ? right - w : x, y);
        pango_cairo_show_layout(cr, l);
    };
    int pages = 0;
    // Beyond the page limit, so the first line opens page 1 through the same test as later breaks.
    double y = 1e9;
    double sum = 0;
    auto page = [&] {
        if (pages) cairo_show_page(cr);
        ++pages;
        // Without the reset, each page would multiply its scale onto that of the page before. The
        // scale maps 752 by 1071 report pixels onto the sheet in points.
        cairo_identity_matrix(cr);
        cairo_scale(cr, 595.276 / 752, 841.89 / 1071);
        text(22, 22, "Sales list", 0);
        text(0, 22, "Page " + std::to_string(pages), 727);
        y = 50;
    };
    for (size_t i = 0; i < rows.Data.size(); ++i) {
        const auto& r = rows.Data[i];
        if (i % 20 == 0) {
            if (y + 18 > 1053) page();
            text(22, y, "Group " + r[0].AsString(), 0);
            y += 18;
        }
        // Lines start at 50, so 55 fit: after them y is 1040, and 1058 would pass 1053.
        if (y + 18 > 1053) page();
        text(22, y, r[1].AsString(), 0);
        text(0, y, r[2].AsString(), 497);
        text(0, y, FormatFloat("0.00", r[3].AsDouble()), 727);
        sum += r[3].AsDouble();
        y += 18;
        // The second condition closes a last group shorter than 20 rows.
        if (i % 20 == 19 || i + 1 == rows.Data.size()) {
            if (y + 18 > 1053) page();
            text(0, y, "Subtotal " + FormatFloat("0.00", sum), 727);
            sum = 0;
            y += 18;
        }
    }
    pango_font_description_free(fd);
    g_object_unref(l);
    cairo_destroy(cr);
    // Writes out the last page and the rest of the file through Append, so it must come before
    // pdf.size() is read.
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
    return {pages, pdf.size()};
}

}  // namespace

int main() {
    Rows rows(10000);
    Engine(Rows(200));  // fonts and caches warm
    Direct(Rows(200));
    double engineBest = 0, directBest = 0;
    std::pair<int, size_t> e{}, d{};
    for (int round = 0; round < 5; ++round) {
        auto t = Clock::now();
        // The time includes building the data set and loading the template, not just laying out
        // pages.
        e = Engine(rows);
        engineBest = std::max(engineBest, e.first / Seconds(t));
        t = Clock::now();
        d = Direct(rows);
        directBest = std::max(directBest, d.first / Seconds(t));
    }
    fmt::print(
        "report list, 10,000 rows: engine {} pages ({} KB PDF) {:.0f} pages/s; direct cairo+pango {} pages ({} KB) "
        "{:.0f} pages/s; ratio {:.2f}\n",
        e.first, e.second / 1024, engineBest, d.first, d.second / 1024, directBest, engineBest / directBest);
    // With growing row counts, memory kept per row would show as a rise in the last figure.
    for (int n : {2000, 20000, 100000}) {
        MemoryRun m = EngineWithoutData(n);
        fmt::print(
            "report list, {} rows without row data: {} pages, resident {} KB with the PDF of {} KB in memory, "
            "resident less PDF {} KB\n",
            n, m.Pages, m.Rss, m.Pdf / 1024, m.Rss - static_cast<long>(m.Pdf / 1024));
    }
    return 0;
}
