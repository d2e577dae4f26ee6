/*
 * Reads an XML report template into pages and view objects, and carries the report from there to
 * finished PDF bytes. A loader parses the text, checks counts and limits, and fills the report
 * directly; a failure clears the report again and surfaces with a line and column. Preparation
 * then runs a temporary engine that produces the PDF, and the export functions hand on those
 * stored bytes, so loading, preparing and exporting have to happen in that order. Field and
 * expression requests work just while that engine is running. A process-wide, locked registry of
 * function libraries stands beside this.
 */
#include "report/lrclass.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "foundation/scopeexit.h"
#include "foundation/trace.h"
#include "report/lrengine.h"
#include "report/lrpars.h"

// ---------------------------------------------------------------------------
// Function library registry
// ---------------------------------------------------------------------------

namespace {
std::mutex& RegistryLock() {
    // A function-local static is built on first use, so libraries may register from static
    // initialisers in other files without depending on initialisation order.
    static std::mutex m;
    return m;
}
}  // namespace

std::vector<std::unique_ptr<TfrFunctionLibrary>>& frFunctionLibraries() {
    // Handed out without taking the lock; the two functions below hold it while they change the
    // list.
    static std::vector<std::unique_ptr<TfrFunctionLibrary>> libs;
    return libs;
}

void frRegisterFunctionLibrary(std::unique_ptr<TfrFunctionLibrary> library) {
    std::lock_guard<std::mutex> g(RegistryLock());
    auto& libs = frFunctionLibraries();
    if (libs.size() >= 32) throw Exception("too many function libraries (at most 32)");
    // Descriptions are filled in before the library joins the list, so an exception here leaves
    // the registry unchanged. The registry owns the library from the push on; a refused one is
    // destroyed with the parameter.
    library->UpdateDescriptions();
    libs.push_back(std::move(library));
}

void frUnRegisterFunctionLibrary(TfrFunctionLibrary* library) {
    std::lock_guard<std::mutex> g(RegistryLock());
    auto& libs = frFunctionLibraries();
    // Erasing also destroys the library, so the caller's pointer is dead afterwards. A pointer
    // that isn't registered changes nothing.
    libs.erase(std::remove_if(libs.begin(), libs.end(), [&](const auto& p) { return p.get() == library; }), libs.end());
}

void TfrFunctionLibrary::AddFunctionDesc(const std::string& name, const std::string& category,
                                         const std::string& description) {
    Descriptions.push_back({name, category, description});
}

Variant TfrFunctionLibrary::Calc(const std::string& expr) const {
    // Expressions need the parser of a running preparation.
    if (!parser_) throw EfrPrepareError("no report is being prepared");
    return parser_->Calc(expr);
}

// ---------------------------------------------------------------------------
// Views and pages
// ---------------------------------------------------------------------------

int TfrMemoView::Adjust() const {
    // Packs three settings into one number: bits 0 and 1 hold the alignment, or 3 for justified,
    // bit 2 says the text is rotated, and bits 3 and 4 hold the vertical layout. Alignment 2 with
    // an angle of 90 and Layout 1 gives 2 + 4 + 8 = 14.
    int a = Justify ? 3 : Alignment;
    if (Angle != 0) a |= 4;
    return a | (Layout << 3);
}

void TfrMemoView::SetAdjust(int a) {
    // Undoes Adjust, except that the rotation bit is not read and Angle keeps its value, since one
    // bit cannot tell the angle. 14 gives Alignment 2 and Layout 1; 27 gives justified text with a
    // layout of 3, which is cut to 2.
    Justify = (a & 3) == 3;
    Alignment = Justify ? 0 : (a & 3);
    Layout = (a >> 3) & 3;
    if (Layout > 2) Layout = 2;
}

TfrView* TfrPage::FindObject(const std::string& name) const {
    // Names compare without regard to case and the first match wins. The page keeps ownership of
    // the view.
    for (const auto& o : Objects)
        if (SameText(o->Name, name)) return o.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

namespace {

// Serves a single load. It keeps references to the report and the text, so both must outlive it,
// and it writes into the report as it goes: after an exception the report is half filled, and
// LoadFromXMLString clears it.
class Loader {
public:
    Loader(TfrReport& r, const std::string& text) : r_(r), text_(text) {}

    void Run() {
        // The legacy binary format starts with a version byte and holds NULs.
        size_t first = text_.find_first_not_of(" \t\r\n");
        if (first != std::string::npos &&
            (static_cast<unsigned char>(text_[first]) < 0x20 || text_.find('\0') != std::string::npos))
            Fail(0, "binary .frf templates are not supported");
        pugi::xml_parse_result res =
            doc_.load_buffer(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!res) Fail(res.offset, std::string("not a report template: ") + res.description());
        pugi::xml_node cfg = doc_.child("CONFIG");
        if (!cfg) Fail(0, "not a report template: no CONFIG element");
        pugi::xml_node lr = cfg.child("LazReport");
        if (!lr) lr = cfg.child("LazReportTemplate");
        if (!lr) Fail(cfg, "invalid report: no LazReport element");
        pugi::xml_node ver = lr.child("Version");
        int version;
        if (!ver || !TryStrToInt(ver.attribute("Value").value(), version)) Fail(lr, "invalid report: no version");
        if (version > TfrReport::CurrentVersion)
            Fail(ver, "report version " + std::to_string(version) + " is newer than the supported version " +
                          std::to_string(TfrReport::CurrentVersion));
        // Older templates are treated as version 21.
        if (version < 21) version = 21;
        // Set before any page is read, because band flags are interpreted by version.
        version_ = version;
        r_.Version = version;
        r_.Title = Str(lr, "Title");
        r_.Subject = Str(lr, "Subject");
        r_.KeyWords = Str(lr, "KeyWords");
        r_.Comments = Str(lr, "Comments");
        r_.ReportAutor = Str(lr, "ReportAutor");
        r_.Script = Str(lr, "Script");
        r_.DetailReportCount = Int(lr, "DetailReports/Count", 0);
        pugi::xml_node pages = lr.child("Pages");
        if (!pages) Fail(lr, "invalid report: no Pages element");
        r_.DoublePass = Bool(pages, "DoublePass", false);
        int count = Int(pages, "PageCount", 0);
        if (count < 0 || count > TfrReport::MaxPageDefs)
            Fail(At(pages, "PageCount"), "invalid page count " + std::to_string(count));
        for (int i = 1; i <= count; ++i) {
            pugi::xml_node p = pages.child(("Page" + std::to_string(i)).c_str());
            // Pages are numbered from 1 in the template and from 0 in the report. A gap in the
            // numbering is an error here, while a gap among the variables below is skipped.
            if (!p) Fail(pages, "page " + std::to_string(i) + " is missing");
            LoadPage(p, i - 1);
        }
        pugi::xml_node fv = pages.child("FVal");
        // A missing FVal element reads as a count of 0, so the loop does not run.
        int nv = Int(fv, "Count", 0);
        if (nv < 0 || nv > TfrReport::MaxObjects) Fail(fv, "invalid variable count");
        for (int i = 1; i <= nv; ++i) {
            pugi::xml_node o = fv.child(("Objects" + std::to_string(i)).c_str());
            if (!o) continue;
            TfrFValEntry e;
            e.Item = Str(o, "Item");
            e.Typ = Int(o, "Typ", 0);
            e.OtherKind = Int(o, "OtherKind", 0);
            e.Dataset = Str(o, "Dataset");
            e.Field = Str(o, "Field");
            // Entries without an Item are dropped.
            if (!e.Item.empty()) r_.FVal.push_back(std::move(e));
        }
        r_.ParentVars = Str(pages, "ParentVars");
    }

private:
    [[noreturn]] void Fail(ptrdiff_t offset, const std::string& what) {
        int line = 1, col = 1;
        for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text_.size()); ++i) {
            if (text_[static_cast<size_t>(i)] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw EfrLoadError("line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what);
    }
    // offset_debug points after the "<" of the element.
    [[noreturn]] void Fail(pugi::xml_node n, const std::string& what) {
        Fail(n && n.offset_debug() > 0 ? n.offset_debug() - 1 : 0, what);
    }
    // The element itself, or its parent when it is missing.
    static pugi::xml_node At(pugi::xml_node parent, const char* child) {
        pugi::xml_node c = parent.child(child);
        return c ? c : parent;
    }

    static pugi::xml_node Path(pugi::xml_node n, const char* path) {
        // Follows a path such as "Margins/Top" one element at a time and returns a null node as
        // soon as a step is missing. Reading an attribute of a null node is allowed in pugixml and
        // gives a null attribute, so the readers below need no check of their own.
        std::string_view p(path);
        while (n) {
            size_t s = p.find('/');
            std::string seg(p.substr(0, s));
            n = n.child(seg.c_str());
            if (s == std::string_view::npos) break;
            p.remove_prefix(s + 1);
        }
        return n;
    }
    static bool Has(pugi::xml_node n, const char* path) { return Path(n, path).attribute("Value"); }
    static std::string Str(pugi::xml_node n, const char* path, const std::string& def = {}) {
        // The default stands in for an absent attribute; a present but empty one gives an empty
        // string. Callers that can't use an empty value have to test for it themselves, as
        // LoadPage does for the page class.
        pugi::xml_attribute a = Path(n, path).attribute("Value");
        return a ? std::string(a.value()) : def;
    }
    static int Int(pugi::xml_node n, const char* path, int def) {
        int v;
        // Blank or malformed numbers quietly become the default instead of failing the load.
        return TryStrToInt(Trim(Str(n, path)), v) ? v : def;
    }
    static bool Bool(pugi::xml_node n, const char* path, bool def) {
        std::string s = Str(n, path);
        if (SameText(s, "True")) return true;
        if (SameText(s, "False")) return false;
        return def;
    }
    static double Float(pugi::xml_node n, const char* path, double def) {
        double v;
        std::string s = Trim(Str(n, path));
        if (s.empty()) return def;
        // The template writes "." whatever the machine's settings.
        char* end = nullptr;
        v = std::strtod(s.c_str(), &end);
        // The whole text has to be a finite number: "1.5x", "inf" and "nan" give the default.
        return end && *end == 0 && std::isfinite(v) ? v : def;
    }
    TColor Color(pugi::xml_node n, const char* path, TColor def) {
        std::string s = Trim(Str(n, path));
        if (s.empty()) return def;
        TColor c;
        bool themed = false;
        if (!frTryParseColor(s, c, &themed)) return def;
        // Warn drops repeated texts, so a theme colour used by many objects is reported once.
        if (themed) r_.Warn("theme colour " + s + " is drawn light grey");
        return c;
    }
    static unsigned Set(const std::string& s, std::initializer_list<std::pair<const char*, unsigned>> names) {
        unsigned v = 0;
        size_t b = 0;
        // The comparison includes the end of the text so that the last item is also read. "fsBold,
        // fsUnderline" gives 1 | 4 = 5; unknown names add nothing.
        while (b <= s.size()) {
            size_t e = s.find(',', b);
            if (e == std::string::npos) e = s.size();
            std::string item = Trim(s.substr(b, e - b));
            for (const auto& nm : names)
                if (SameText(item, nm.first)) v |= nm.second;
            b = e + 1;
        }
        return v;
    }
    static int Enum(const std::string& s, std::initializer_list<const char*> names, int def) {
        // The result is a position in the list, so each list must stay in the order of the
        // constants it is cast to or compared with.
        int i = 0;
        for (const char* n : names) {
            if (SameText(s, n)) return i;
            ++i;
        }
        int v;
        // The position itself is accepted as text too: "2" in the alignment list means taCenter.
        // Numbers outside the list give the default.
        if (TryStrToInt(s, v) && v >= 0 && v < static_cast<int>(names.size())) return v;
        return def;
    }

    void LoadPage(pugi::xml_node p, int index) {
        auto page = std::make_unique<TfrPage>();
        page->Index = index;
        page->Name = Str(p, "Name", "Page" + std::to_string(index + 1));
        page->PageClass = Str(p, "ClassName", "TfrPageReport");
        if (page->PageClass.empty()) page->PageClass = "TfrPageReport";
        page->Visible = Bool(p, "Visible", true);
        page->Width = Int(p, "Width", 0);
        page->Height = Int(p, "Height", 0);
        page->PgSize = Int(p, "PgSize", frDefaultPaper);
        // Element names are matched with their case, so "left" in lower case beside "Top" and
        // "Right" is deliberate for the lookup and must stay.
        page->MarginLeft = Int(p, "Margins/left", 0);
        page->MarginTop = Int(p, "Margins/Top", 0);
        page->MarginRight = Int(p, "Margins/Right", 0);
        page->MarginBottom = Int(p, "Margins/Bottom", 0);
        page->Landscape = SameText(Str(p, "Orientation"), "poLandscape");
        page->UseMargins = Bool(p, "UseMargins", true);
        page->PrintToPrevPage = Bool(p, "PrintToPrevPage", false);
        // At least one column, whatever the template says.
        page->ColCount = std::clamp(Int(p, "ColCount", 1), 1, 100);
        page->ColGap = std::clamp(Int(p, "ColGap", 0), 0, 100000);
        page->LayoutOrder = SameText(Str(p, "LayoutOrder"), "loRows") ? loRows : loColumns;
        page->Script = Str(p, "Script");
        int n = Int(p, "ObjectCount", 0);
        if (n < 0 || n > TfrReport::MaxObjects) Fail(At(p, "ObjectCount"), "invalid object count " + std::to_string(n));
        // This total runs across pages, so MaxObjects limits the whole report as well as each
        // page.
        objects_ += n;
        if (objects_ > TfrReport::MaxObjects) Fail(p, "too many objects");
        for (int i = 1; i <= n; ++i) {
            pugi::xml_node o = p.child(("Object" + std::to_string(i)).c_str());
            if (!o) Fail(p, "object " + std::to_string(i) + " of page " + page->Name + " is missing");
            auto v = LoadObject(o, *page);
            // The page lives on the heap, so this pointer stays valid when its owner is moved into
            // the report below.
            v->Parent = page.get();
            // Unnamed objects take their position: the third becomes "Object3".
            if (v->Name.empty()) v->Name = "Object" + std::to_string(i);
            page->Objects.push_back(std::move(v));
        }
        r_.Pages.push_back(std::move(page));
    }

    std::unique_ptr<TfrView> LoadObject(pugi::xml_node o, TfrPage& page) {
        std::string cls = Str(o, "ClassName");
        std::string typText = Trim(Str(o, "Typ"));
        int typ = Enum(typText, {"gtMemo", "gtPicture", "gtBand", "gtSubReport", "gtLine"}, -1);
        if (typ < 0) {
            // The add-in type is not next in sequence after the listed ones, so its name and its
            // number 10 are tested apart. A blank type counts as a memo; anything else stops the
            // load.
            if (SameText(typText, "gtAddIn") || typText == "10")
                typ = gtAddIn;
            else if (typText.empty())
                typ = gtMemo;
            else
                Fail(At(o, "Typ"), "invalid object type \"" + typText + "\" of object " + Str(o, "Name"));
        }
        std::unique_ptr<TfrView> v;
        switch (typ) {
            case gtMemo:
                v = std::make_unique<TfrMemoView>();
                break;
            case gtPicture:
                v = std::make_unique<TfrPictureView>();
                break;
            case gtBand:
                v = std::make_unique<TfrBandView>();
                break;
            case gtLine:
                v = std::make_unique<TfrLineView>();
                break;
            case gtSubReport: {
                // Objects that can't be drawn are kept as placeholders that name the feature, so
                // the template still loads.
                auto u = std::make_unique<TfrUnsupportedView>();
                u->Feature = "sub-report";
                v = std::move(u);
                break;
            }
            default:
                // For add-ins the class name selects the view. A framed memo becomes an ordinary
                // memo view, though its Typ remains gtAddIn.
                if (SameText(cls, "TfrShapeView"))
                    v = std::make_unique<TfrShapeView>();
                else if (SameText(cls, "TfrCheckBoxView"))
                    v = std::make_unique<TfrCheckBoxView>();
                else if (SameText(cls, "TfrBarCodeView"))
                    v = std::make_unique<TfrBarCodeView>();
                else if (SameText(cls, "TfrRoundRectView"))
                    v = std::make_unique<TfrRoundRectView>();
                else if (SameText(cls, "TFRFRAMEDMEMOVIEW"))
                    v = std::make_unique<TfrMemoView>();
                else {
                    auto u = std::make_unique<TfrUnsupportedView>();
                    u->Feature = SameText(cls, "TlrCrossView") ? "cross-tab" : "add-in object " + cls;
                    v = std::move(u);
                }
        }
        v->Typ = typ;
        v->ViewClass = cls;
        v->Name = Str(o, "Name");
        v->Visible = Bool(o, "Visible", true);
        v->x = Int(o, "Size/Left", 0);
        v->y = Int(o, "Size/Top", 0);
        v->dx = Int(o, "Size/Width", 100);
        v->dy = Int(o, "Size/Height", 100);
        // Keeps later sums of position and size far from integer overflow: the right edge is at
        // most 2000000. Negative widths and heights become 0.
        const int lim = 1000000;
        v->x = std::clamp(v->x, -lim, lim);
        v->y = std::clamp(v->y, -lim, lim);
        v->dx = std::clamp(v->dx, 0, lim);
        v->dy = std::clamp(v->dy, 0, lim);
        // Just the low 16 bits are kept.
        v->Flags = static_cast<unsigned>(Int(o, "Flags", 0)) & 0xFFFF;
        v->FillColor = Color(o, "FillColor", clWhite);
        v->FrameWidth = std::clamp(Float(o, "Frames/FrameWidth", 1), 0.0, 100.0);
        v->FrameColor = Color(o, "Frames/FrameColor", clBlack);
        v->FrameBorders =
            Set(Str(o, "Frames/FrameBorders"),
                {{"frbLeft", frbLeft}, {"frbTop", frbTop}, {"frbRight", frbRight}, {"frbBottom", frbBottom}});
        v->FrameStyle = static_cast<TfrFrameStyle>(
            Enum(Str(o, "Frames/FrameStyle"),
                 {"frsSolid", "frsDash", "frsDot", "frsDashDot", "frsDashDotDot", "frsDouble"}, 0));
        v->Format = Int(o, "Data/Format", 0);
        v->FormatStr = Str(o, "Data/FormatStr");
        for (auto& line : frSplitLines(Str(o, "Data/Memo"))) v->Memo.Add(line);
        v->Script = Str(o, "Data/Script");
        v->GapX = std::clamp(Int(o, "Data/GapX", 0), -1000, 1000);
        v->GapY = std::clamp(Int(o, "Data/GapY", 0), -1000, 1000);
        v->Tag = Str(o, "Tag");
        v->URLInfo = Str(o, "FURLInfo");
        // These checks note a feature without stopping the load. Since the first note stays, their
        // order decides which one is named: an object with both a click script and a URL is
        // reported for the script.
        if (!Trim(Str(o, "Data/OnClick")).empty()) Unsupported(*v, "OnClick script", page);
        if (!Trim(v->URLInfo).empty()) Unsupported(*v, "URL", page);
        std::string cursor = Trim(Str(o, "Cursor"));
        if (!cursor.empty() && cursor != "0" && !SameText(cursor, "crDefault")) Unsupported(*v, "cursor", page);
        if (!Trim(Str(o, "DetailReport")).empty()) Unsupported(*v, "detail report", page);

        // Round rectangles are memo views as well, so they come through this branch and get the
        // font and alignment settings before their own.
        if (auto* m = dynamic_cast<TfrMemoView*>(v.get())) {
            m->Font.Name = Str(o, "Font/Name", "Arial");
            m->Font.Size = std::clamp(Int(o, "Font/Size", 10), 1, 1000);
            m->Font.Color = Color(o, "Font/Color", clBlack);
            m->Font.Style = Set(Str(o, "Font/Style"), {{"fsBold", fsBold},
                                                       {"fsItalic", fsItalic},
                                                       {"fsUnderline", fsUnderline},
                                                       {"fsStrikeOut", fsStrikeOut}});
            m->HighlightFontStyle = static_cast<unsigned>(Int(o, "Highlight/FontStyle", 0)) & 15;
            m->HighlightFontColor = Color(o, "Highlight/FontColor", clBlack);
            m->HighlightFillColor = Color(o, "Highlight/FillColor", clWhite);
            m->HighlightStr = Str(o, "Highlight/HighlightStr");
            // The order gives 0 for left, 1 for right and 2 for centred, the values that Adjust
            // packs.
            m->Alignment = Enum(Str(o, "Alignment"), {"taLeftJustify", "taRightJustify", "taCenter"}, 0);
            m->Justify = Bool(o, "Justify", false);
            m->Layout = Enum(Str(o, "Layout"), {"tlTop", "tlCenter", "tlBottom"}, 0);
            m->Angle = Int(o, "Angle", 0);
            m->ParagraphGap = std::clamp(Int(o, "ParagraphGap", 0), 0, 10000);
            m->LineSpacing = std::clamp(Int(o, "LineSpacing", 2), -100, 1000);
            if (auto* rr = dynamic_cast<TfrRoundRectView*>(m)) {
                rr->ShowGradian = Bool(o, "Data/ShowGradian", false);
                rr->ShadowColor = Color(o, "Data/ShadowColor", 0x808080);
                rr->ShadowWidth = std::clamp(Int(o, "Data/ShadowWidth", 6), 0, 1000);
                rr->RoundRect = Bool(o, "Data/RoundRect", true);
                rr->RoundRectCurve = std::clamp(Int(o, "Data/RoundRectCurve", 10), 0, 10000);
            }
        } else if (auto* b = dynamic_cast<TfrBandView*>(v.get())) {
            std::string bt = Str(o, "BandType");
            int bandType = Enum(bt,
                                {"btReportTitle",
                                 "btReportSummary",
                                 "btPageHeader",
                                 "btPageFooter",
                                 "btMasterHeader",
                                 "btMasterData",
                                 "btMasterFooter",
                                 "btDetailHeader",
                                 "btDetailData",
                                 "btDetailFooter",
                                 "btSubDetailHeader",
                                 "btSubDetailData",
                                 "btSubDetailFooter",
                                 "btOverlay",
                                 "btColumnHeader",
                                 "btColumnFooter",
                                 "btGroupHeader",
                                 "btGroupFooter",
                                 "btCrossHeader",
                                 "btCrossData",
                                 "btCrossFooter",
                                 "btChild",
                                 "btNone"},
                                -1);
            // Unlike the frame or alignment settings, an unknown band type has no default and ends
            // the load.
            if (bandType < 0) Fail(At(o, "BandType"), "invalid band type \"" + bt + "\" of band " + b->Name);
            b->BandType = static_cast<TfrBandType>(bandType);
            b->Condition = Str(o, "Condition");
            b->DatasetStr = Str(o, "DatasetStr");
            b->Child = Str(o, "Child");
            // Versions 28 and 29 kept PrintChildIfNotVisible where HideZeros is.
            if ((version_ == 28 || version_ == 29) && (b->Flags & 0x80))
                b->Flags = (b->Flags & ~0x80u) | flBandPrintChildIfNotVisible;
        } else if (auto* pv = dynamic_cast<TfrPictureView*>(v.get())) {
            pv->SharedName = Str(o, "Picture/SharedName");
            pugi::xml_node t = Path(o, "Picture/Type");
            int type = 0;
            TryStrToInt(t.attribute("Value").value(), type);
            std::string ext = t.attribute("Ext").value();
            std::string hex = Str(o, "Picture/Data");
            if (!hex.empty()) {
                // Two hex digits make one byte. The size is tested before the buffer is allocated,
                // so an oversized picture costs no further memory.
                if (hex.size() / 2 > TfrPicture::MaxBytes)
                    Fail(o, "picture of " + v->Name + " is larger than the limit");
                if (hex.size() % 2) Fail(Path(o, "Picture/Data"), "broken picture data of " + v->Name);
                std::string bytes(hex.size() / 2, '\0');
                for (size_t i = 0; i < bytes.size(); ++i) {
                    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
                    if (hi < 0 || lo < 0) Fail(Path(o, "Picture/Data"), "broken picture data of " + v->Name);
                    // "4F" becomes 4 * 16 + 15 = 79.
                    bytes[i] = static_cast<char>(hi * 16 + lo);
                }
                // A metafile is noted as unsupported and its bytes are not decoded.
                if (type == ptMetafile)
                    Unsupported(*v, "metafile picture", page);
                else
                    try {
                        pv->Picture.LoadFromBytes(bytes, type, ext, v->Name);
                    } catch (const EfrPrepareError& e) { Fail(Path(o, "Picture/Data"), e.Message()); }
            }
        } else if (auto* sh = dynamic_cast<TfrShapeView*>(v.get())) {
            sh->ShapeType = Enum(
                Str(o, "ShapeType"),
                {"frstRectangle", "frstRoundRect", "frstEllipse", "frstTriangle", "frstDiagonal1", "frstDiagonal2"}, 0);
        } else if (auto* cb = dynamic_cast<TfrCheckBoxView*>(v.get())) {
            cb->Checked = Bool(o, "Data/Checked", false);
            // The common code above has already put in a width of 1 and no borders for missing
            // elements. Asking whether the elements exist lets a check box have its own defaults
            // without overriding values the template states.
            if (!Has(o, "Frames/FrameWidth")) cb->FrameWidth = 2;
            if (!Has(o, "Frames/FrameBorders")) cb->FrameBorders = 15;
        } else if (auto* bc = dynamic_cast<TfrBarCodeView*>(v.get())) {
            // Barcode settings are attributes of one element rather than children with a Value,
            // hence the separate readers. If the element is missing, each setting takes its
            // default.
            pugi::xml_node e = o.child("BarCode");
            if (e.attribute("BarType")) bc->BarType = e.attribute("BarType").value();
            auto boolAttr = [&](const char* n, bool def) {
                std::string s = e.attribute(n).value();
                return SameText(s, "True") ? true : SameText(s, "False") ? false : def;
            };
            bc->ShowText = boolAttr("ShowText", true);
            bc->CheckSum = boolAttr("CheckSum", true);
            std::string z = e.attribute("Zoom").value();
            char* end = nullptr;
            double zoom = z.empty() ? 1 : std::strtod(z.c_str(), &end);
            // Trailing characters or a value outside 0.05 to 100 give 1, so "1.5x" and "150" both
            // do. The range test is negated because NaN fails every comparison and would slip
            // through the opposite form.
            bc->Zoom = (end && *end) || !(zoom > 0.05 && zoom < 100) ? 1 : zoom;
            bc->Angle = e.attribute("Angle").as_int(0);
        }
        return v;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // A negative result marks a character that isn't a hex digit; zero is a valid digit.
        return -1;
    }

    // Preview-only properties with a value cannot be honoured in a PDF.
    // Kept for preparation, which names the first one it meets.
    static void Unsupported(TfrView& v, const std::string& feature, const TfrPage&) {
        if (v.Unsupported.empty()) v.Unsupported = feature;
    }

    TfrReport& r_;
    const std::string& text_;
    pugi::xml_document doc_;
    int version_ = 31;
    int objects_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

TfrReport::TfrReport(TComponent* owner) : TComponent(owner) {}
TfrReport::~TfrReport() = default;

void TfrReport::AddDataset(TfrDataset* dataset) {
    // Null and already known datasets are ignored. The list holds plain pointers and deletes
    // nothing, so a dataset must stay alive as long as the report may look it up.
    if (dataset && std::find(datasets_.begin(), datasets_.end(), dataset) == datasets_.end())
        datasets_.push_back(dataset);
}

TfrDataset* TfrReport::FindDataset(const std::string& name) const {
    std::string n = Trim(name);
    auto match = [&](TfrDataset* d) {
        // Either name may match. An empty data object name is excluded, or a blank search would
        // find each dataset that has none.
        return d && (SameText(d->Name(), n) || (!d->DataObjectName().empty() && SameText(d->DataObjectName(), n)));
    };
    // The main dataset is tried before the added ones, so it wins when names collide.
    if (match(Dataset)) return Dataset;
    for (TfrDataset* d : datasets_)
        if (match(d)) return d;
    return nullptr;
}

void TfrReport::Clear() {
    // Drops what a load or a preparation produced. The main dataset and the added ones are kept,
    // so a report can be loaded again without registering them anew.
    Pages.clear();
    FVal.clear();
    Version = 0;
    Title.clear();
    Subject.clear();
    KeyWords.clear();
    Comments.clear();
    ReportAutor.clear();
    Script.clear();
    ParentVars.clear();
    DoublePass = false;
    DetailReportCount = 0;
    warnings_.clear();
    pdf_.clear();
    preparedPages_ = 0;
}

void TfrReport::Warn(const std::string& text) {
    // A repeated text is neither stored nor traced a second time.
    if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end()) return;
    warnings_.push_back(text);
    Trace(tlWarning, "report " + Name() + ": " + text);
}

void TfrReport::LoadFromXMLString(const std::string& xml) {
    // Clearing comes before the size test, so a refused template leaves an empty report, not the
    // previous one.
    Clear();
    if (xml.size() > MaxTemplateBytes) throw EfrLoadError("line 1, column 1: template larger than the limit");
    try {
        Loader(*this, xml).Run();
    } catch (...) {
        // Removes what the loader had already stored, including its warnings, then passes the
        // original exception on.
        Clear();
        throw;
    }
}

void TfrReport::LoadFromXMLStream(TStream& stream) {
    std::string data;
    char buf[65536];
    for (;;) {
        int64_t n = stream.Read(buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Tested after each block, so an endless stream is stopped within one buffer of the limit
        // instead of filling memory.
        if (data.size() > MaxTemplateBytes) throw EfrLoadError("line 1, column 1: template larger than the limit");
    }
    LoadFromXMLString(data);
}

void TfrReport::LoadFromXMLFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead);
    LoadFromXMLStream(f);
}

void TfrReport::LoadFromFile(const std::string& fileName) {
    // The extension decides here, in either case of letters. LoadFromXMLFile takes the same
    // content under any name.
    if (!SameText(ExtractFileExt(fileName), ".lrf")) throw EfrLoadError("binary .frf templates are not supported");
    LoadFromXMLFile(fileName);
}

TfrView* TfrReport::FindObject(const std::string& name) const {
    // Pages are searched in order, so an object on an earlier page hides one of the same name
    // further on.
    for (const auto& p : Pages)
        if (TfrView* v = p->FindObject(name)) return v;
    return nullptr;
}

bool TfrReport::PrepareReport() {
    // The former result goes first, so a failed run can't leave the old document to be exported.
    pdf_.clear();
    preparedPages_ = 0;
    TfrEngine engine(*this);
    // Declared after the engine and therefore destroyed before it: engine_ is null again by the
    // time the engine goes, also when Run throws. While Run is active, GetFieldValue and Calc
    // reach the engine through this pointer.
    TScopeExit inactive([this] { engine_ = nullptr; });
    engine_ = &engine;
    return engine.Run(pdf_, preparedPages_);
}

bool TfrReport::GetFieldValue(const std::string& name, Variant& value) {
    // Field values exist during PrepareReport alone; a call at another time is an error, not an
    // empty value.
    if (!engine_) throw EfrPrepareError("the report is not being prepared");
    return engine_->FieldValue(name, value);
}

Variant TfrReport::Calc(const std::string& expr) {
    if (!engine_) throw EfrPrepareError("the report is not being prepared");
    return engine_->Calc(expr);
}

void TfrTNPDFExportFilter::Export(const TfrReport& report, TStream& stream) const {
    // The filter renders nothing itself, it copies the prepared bytes, so exporting needs a
    // finished preparation.
    if (report.PdfData().empty()) throw EfrPrepareError("the report has not been prepared");
    stream.WriteString(report.PdfData());
}

void TfrReport::ExportToStream(const TfrExportFilter& filter, TStream& stream) const { filter.Export(*this, stream); }

bool TfrReport::ExportTo(const TfrExportFilter& filter, const std::string& fileName) const {
    TFileStream f(fileName, fmCreate);
    filter.Export(*this, f);
    // Failures arrive as exceptions, so a normal return is always true.
    return true;
}
