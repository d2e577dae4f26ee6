/*
 * Turns the template pages of a report into output pages. Run() rejects unsupported features,
 * makes a counting pass if the page total is needed, then the final pass that yields the PDF. For
 * each visible template page, FormPage rebuilds the band structure, works out the paper geometry,
 * prints titles and headers and hands over to DataLoop. Bands flow down through the shared cursor
 * curY_; NewColumnOrPage and NewPage close the current column or page and reset that cursor, so
 * the order of footers, page start and headers matters.
 */
#include "report/lrengine.h"

#include <algorithm>
#include <utility>

#include "report/lrbarc.h"

// BuildBands looks for aggregate calls just in the memos of these kinds. Column footers are not
// among them.
bool TfrBand::IsFooterKind() const {
    switch (Type) {
        case btPageFooter:
        case btMasterFooter:
        case btDetailFooter:
        case btSubDetailFooter:
        case btGroupFooter:
        case btReportSummary:
            return true;
        default:
            return false;
    }
}

// The report is held by reference and must outlive the engine. Canvas warnings are forwarded to it
// through the lambda.
TfrEngine::TfrEngine(TfrReport& report)
    : r_(report), canvas_([this](const std::string& w) { r_.Warn(w); }), parser_(*this) {}

TfrEngine::~TfrEngine() = default;

// Builds a suffix for messages, such as " (object Memo1, band Band2, page 3)"; the object and band
// parts drop out when none is current.
std::string TfrEngine::Where() const {
    std::string s = " (";
    if (curView_) s += "object " + curView_->Name + ", ";
    if (curBand_) s += "band " + curBand_->View->Name + ", ";
    s += "page " + std::to_string(pageNo_) + ")";
    return s;
}

// Compiles on the first request and caches by the address of the view, so a different text passed
// later for the same view has no effect. Pass the template's object, not a temporary clone, whose
// address could be reused by another object.
const TfrScript& TfrEngine::ScriptOf(const TfrView* v, const std::string& text) {
    auto it = scripts_.find(v);
    if (it != scripts_.end()) return it->second;
    return scripts_.emplace(v, TfrScript::Compile(text, v->Name, page_ ? page_->Index + 1 : 1)).first->second;
}

// ---------------------------------------------------------------------------
// Whole build
// ---------------------------------------------------------------------------

void TfrEngine::CheckUnsupported(TfrPage& page) {
    int pn = page.Index + 1;
    if (page.PageClass == "TfrPageDialog") throw EfrPrepareError(frUnsupportedText("dialog page", page.Name, pn));
    if (!SameText(page.PageClass, "TfrPageReport"))
        throw EfrPrepareError(frUnsupportedText("page class " + page.PageClass, page.Name, pn));
    // Rows order is refused just for several columns; with a single column it passes.
    if (page.LayoutOrder == loRows && page.ColCount > 1)
        throw EfrPrepareError(frUnsupportedText("rows layout", page.Name, pn));
    for (const auto& o : page.Objects) {
        if (!o->Unsupported.empty()) throw EfrPrepareError(frUnsupportedText(o->Unsupported, o->Name, pn));
        if (auto* u = dynamic_cast<TfrUnsupportedView*>(o.get()))
            throw EfrPrepareError(frUnsupportedText(u->Feature, o->Name, pn));
        if (auto* b = dynamic_cast<TfrBandView*>(o.get())) {
            if (b->BandType == btCrossHeader || b->BandType == btCrossData || b->BandType == btCrossFooter)
                throw EfrPrepareError(frUnsupportedText("cross band", o->Name, pn));
            if (b->Flags & flBandPageBreak)
                r_.Warn("band " + b->Name + " is printed unsplit (breakable bands are not split)");
        }
        if (auto* m = dynamic_cast<TfrMemoView*>(o.get())) {
            if (m->Angle != 0) throw EfrPrepareError(frUnsupportedText("rotated text", o->Name, pn));
            if (m->Flags & flWordBreak) r_.Warn("memo " + m->Name + ": long words are broken without hyphenation");
            if (auto* rr = dynamic_cast<TfrRoundRectView*>(m))
                if (rr->ShowGradian) r_.Warn("rounded box " + rr->Name + " is drawn without its gradient");
        }
        if (auto* bc = dynamic_cast<TfrBarCodeView*>(o.get())) {
            if (!frBarcodeKind(bc->BarType))
                throw EfrPrepareError(frUnsupportedText("barcode type " + bc->BarType, o->Name, pn));
            if (bc->Angle != 0) throw EfrPrepareError(frUnsupportedText("rotated barcode", o->Name, pn));
        }
        // ScriptOf takes the page number for Compile from page_, so it has to be set first.
        // Compiling here fills the cache before the first pass starts.
        page_ = &page;
        ScriptOf(o.get(), o->Script);
    }
    if (r_.DetailReportCount > 0)
        throw EfrPrepareError(frUnsupportedText("detail reports", r_.Name().empty() ? "report" : r_.Name(), pn));
}

// Returns false when no page is visible, leaving both outputs untouched, or when the final pass
// produced no output page.
bool TfrEngine::Run(std::string& pdf, int& pages) {
    startTime_ = Now();
    bool any = false;
    bool totals = r_.DoublePass;
    for (auto& p : r_.Pages) {
        if (!p->Visible) continue;
        CheckUnsupported(*p);
        any = true;
        for (const auto& o : p->Objects) {
            // Upper-casing makes the search case-insensitive. A mention anywhere in a memo or
            // script of a visible page is enough to ask for the counting pass.
            std::string t = UpperCase(o->Memo.Text() + o->Script);
            if (t.find("TOTALPAGES") != std::string::npos) totals = true;
        }
    }
    page_ = nullptr;
    if (!any) return false;
    if (totals) {
        Pass(false);
        // If the counting pass forms 7 pages, the final pass runs with totalPages_ = 7. Without
        // that pass it stays 0.
        totalPages_ = pass1Pages_;
    }
    Pass(true);
    pdf = canvas_.TakePdf();
    pages = pageNo_;
    return pageNo_ > 0;
}

void TfrEngine::Pass(bool final) {
    final_ = final;
    pageNo_ = 0;
    records_ = 0;
    current_ = 0;
    stop_ = false;
    anyPage_ = false;
    // No page is open yet, so no footer is owed.
    footerDrawn_ = true;
    groupOrdinal_ = 0;
    if (final) canvas_.BeginDocument(r_.Title, r_.Subject, r_.KeyWords, r_.ReportAutor);
    // Each pass starts the document again, so the host's page counters restart.
    if (r_.OnBeginDoc) r_.OnBeginDoc();
    // The report script runs in the counting pass and is not repeated in the final one, unless
    // totalPages_ is still 0 because no counting pass ran or it formed no page.
    if (!final || totalPages_ == 0) {
        curView_ = nullptr;
        curBand_ = nullptr;
        TfrScript s = TfrScript::Compile(r_.Script, "report", 1);
        s.Run(*this);
    }
    for (auto& p : r_.Pages) {
        if (!p->Visible) continue;
        // The first template page to print has nothing to continue, so it starts an output page
        // even with PrintToPrevPage set.
        FormPage(*p, p->PrintToPrevPage && anyPage_);
        if (stop_) break;
    }
    if (final) {
        canvas_.EndDocument();
    } else {
        pass1Pages_ = pageNo_;
    }
    if (r_.OnEndDoc) r_.OnEndDoc();
}

// Rebuilds bands and their links from the template for one page in one pass. All counters and
// aggregates kept in the old TfrBand objects are lost here.
void TfrEngine::BuildBands(TfrPage& page) {
    // Nothing may point into the bands of the previous page or pass.
    curBand_ = curDataBand_ = lastDataPrinted_ = nullptr;
    bands_.clear();
    for (auto& v : byType_) v.clear();
    noneObjects_.clear();
    groups_.clear();
    pending_.clear();
    std::vector<TfrBand*> all;
    for (const auto& o : page.Objects)
        if (auto* bv = dynamic_cast<TfrBandView*>(o.get())) {
            auto b = std::make_unique<TfrBand>();
            b->View = bv;
            b->Type = bv->BandType;
            all.push_back(b.get());
            bands_.push_back(std::move(b));
        }
    // An object belongs to the first band, in order of band type, whose height contains its top
    // edge, both ends included: a band at y 100 with height 20 takes objects from 100 to 120. The
    // claimed flags keep overlapping bands from sharing an object.
    std::vector<bool> claimed(page.Objects.size(), false);
    for (int t = btReportTitle; t <= btChild; ++t) {
        if (t == btCrossHeader || t == btCrossData || t == btCrossFooter) continue;
        for (TfrBand* b : all) {
            if (b->Type != t) continue;
            for (size_t i = 0; i < page.Objects.size(); ++i) {
                TfrView* o = page.Objects[i].get();
                if (claimed[i] || o->Typ == gtBand) continue;
                if (o->y >= b->View->y && o->y <= b->View->y + b->View->dy) {
                    claimed[i] = true;
                    b->Objects.push_back(o);
                }
            }
        }
    }
    for (size_t i = 0; i < page.Objects.size(); ++i)
        if (!claimed[i] && page.Objects[i]->Typ != gtBand) noneObjects_.push_back(page.Objects[i].get());
    // Bands without objects do not exist.
    std::vector<TfrBand*> live;
    for (TfrBand* b : all)
        if (!b->Objects.empty()) live.push_back(b);
    // From here on the lists run from top to bottom. The header, footer, continuation and group
    // matching below depends on it; bands at equal y keep their template order.
    std::stable_sort(live.begin(), live.end(), [](TfrBand* a, TfrBand* b) { return a->View->y < b->View->y; });
    for (TfrBand* b : live) byType_[b->Type].push_back(b);

    struct LevelTypes {
        TfrBandType H, D, F;
        int Level;
    };
    const LevelTypes levels[] = {{btMasterHeader, btMasterData, btMasterFooter, 1},
                                 {btDetailHeader, btDetailData, btDetailFooter, 2},
                                 {btSubDetailHeader, btSubDetailData, btSubDetailFooter, 3}};
    deepest_ = 0;
    for (const auto& lv : levels) {
        TfrBand* prevWithDs = nullptr;
        for (TfrBand* d : byType_[lv.D]) {
            d->Level = lv.Level;
            deepest_ = std::max(deepest_, lv.Level);
            std::string ds = Trim(d->View->DatasetStr);
            // The designer's "none" entry ("[None]", "[Нет]") is no component name.
            if (ds.size() >= 2 && ds.front() == '[' && ds.back() == ']') ds.clear();
            int n;
            // A number asks for that many empty records: "5" gives a TfrUserDataset of five.
            if (!ds.empty() && TryStrToInt(ds, n)) {
                if (n < 0 || n > 10000000)
                    throw EfrPrepareError("virtual data set of band " + d->View->Name + " is too large");
                d->OwnDS = std::make_unique<TfrUserDataset>(n);
                d->DS = d->OwnDS.get();
            } else if (!ds.empty()) {
                d->DS = r_.FindDataset(ds);
                // A master list of a simple report falls back to the main data set.
                if (!d->DS && lv.Level == 1 && r_.Dataset && !prevWithDs) {
                    d->DS = r_.Dataset;
                    r_.Warn("data set \"" + ds + "\" of band " + d->View->Name + " not found; the main data set " +
                            r_.Dataset->Name() + " is used");
                }
                if (!d->DS)
                    throw EfrPrepareError("data set \"" + ds + "\" of band " + d->View->Name + " (page " +
                                          std::to_string(page.Index + 1) + ") not found");
            } else if (lv.Level == 1 && r_.Dataset && !prevWithDs) {
                d->DS = r_.Dataset;
            }
            // A data band without a data set joins the nearest one above it on the same level that
            // has one. With bands A (data set), B and C (none), both B and C become continuations
            // of A.
            if (d->DS)
                prevWithDs = d;
            else if (prevWithDs)
                prevWithDs->Continuations.push_back(d);
        }
        // Headers go from top to bottom, and each takes the first data band lying wholly below it
        // that has a data set and no header yet.
        for (TfrBand* h : byType_[lv.H])
            for (TfrBand* d : byType_[lv.D])
                if (d->DS && !d->Header && d->View->y > h->View->y + h->View->dy) {
                    d->Header = h;
                    break;
                }
        // Each footer takes the lowest data band that ends at or above it and has no footer yet.
        // For the order D1, F1, D2, F2 this pairs F1 with D1 and F2 with D2.
        for (TfrBand* f : byType_[lv.F]) {
            TfrBand* pick = nullptr;
            for (TfrBand* d : byType_[lv.D])
                if (d->DS && !d->Footer && d->View->y + d->View->dy <= f->View->y) pick = d;
            if (pick) pick->Footer = f;
        }
    }
    groups_ = byType_[btGroupHeader];
    const auto& gf = byType_[btGroupFooter];
    // Group footers nest inside out: for headers G1, G2 and footers F1, F2 from the top, G2 gets
    // F1 and G1 gets F2. If footers are short, the outer groups go without.
    for (size_t i = 0; i < groups_.size() && i < gf.size(); ++i) groups_[groups_.size() - 1 - i]->GroupFooter = gf[i];
    for (TfrBand* b : live) {
        if (!b->View->Child.empty())
            for (TfrBand* c : live)
                if (c != b && c->View->Name == b->View->Child) b->ChildBand = c;
        if (b->IsFooterKind())
            for (TfrView* o : b->Objects) {
                if (!dynamic_cast<TfrMemoView*>(o)) continue;
                std::string t = UpperCase(o->Memo.Text());
                for (const char* f : {"SUM(", "AVG(", "MIN(", "MAX(", "COUNT("})
                    if (t.find(f) != std::string::npos) {
                        // The break lists a memo once, however many aggregate functions it names.
                        b->AggregateMemos.push_back(o);
                        break;
                    }
            }
    }
    // A chain of child bands must not loop.
    for (TfrBand* b : live) {
        int n = 0;
        // A chain without a loop has fewer steps than there are live bands. Two bands naming each
        // other reach a third step, which exceeds 2 and throws.
        for (TfrBand* c = b->ChildBand; c; c = c->ChildBand)
            if (++n > static_cast<int>(live.size()))
                throw EfrPrepareError("child bands of " + b->View->Name + " form a loop");
    }
}

// Prints one template page, either on a fresh output page or, when continuing, below what the
// current one already holds. BuildBands must come first because everything after it reads byType_.
void TfrEngine::FormPage(TfrPage& page, bool continuing) {
    page_ = &page;
    BuildBands(page);
    int w10 = 0, h10 = 0;
    double wt = 0, ht = 0;  // tenths of a millimetre, unrounded for sizes in points
    // A known paper code wins over the stored width and height.
    if (page.PgSize != frCustomPaper && frPaperSize(page.PgSize, w10, h10)) {
        wt = w10;
        ht = h10;
    } else if (page.Width >= 100 && page.Height >= 100 && page.Width <= 1500 && page.Height <= 1500) {
        // Sizes from 100 to 1500 are read as points: 595 x 842 becomes about 2099 x 2970 tenths of
        // a millimetre. Larger ones up to 6000 are taken as tenths already.
        wt = page.Width * 254.0 / 72.0;
        ht = page.Height * 254.0 / 72.0;
    } else if (page.Width > 1500 && page.Height > 1500 && page.Width <= 6000 && page.Height <= 6000) {
        wt = page.Width;
        ht = page.Height;
    } else {
        if (!frPaperSize(r_.DefaultPaper, w10, h10)) frPaperSize(frDefaultPaper, w10, h10);
        wt = w10;
        ht = h10;
        r_.Warn("paper of page " + page.Name + " (code " + std::to_string(page.PgSize) + ", " +
                std::to_string(page.Width) + " x " + std::to_string(page.Height) + ") is not known; paper " +
                std::to_string(r_.DefaultPaper) + " is used");
    }
    // The swap applies to whichever source gave the size, so that source is expected to hold the
    // upright measures.
    if (page.Landscape) std::swap(wt, ht);
    w10 = frRound(wt);
    h10 = frRound(ht);
    // At least one pixel, since StartOutputPage divides by these.
    pageWpx_ = std::max(1, frPaperWidthPx(w10));
    pageHpx_ = std::max(1, frPaperHeightPx(h10));
    pageWpt_ = frTenthsMmToPt(wt);
    pageHpt_ = frTenthsMmToPt(ht);
    // With margins in use, a margin of 0 means 18 pixels; without them it is 0 whatever the
    // template says.
    auto margin = [&](int m) { return page.UseMargins ? (m == 0 ? 18 : m) : 0; };
    left_ = margin(page.MarginLeft);
    top_ = margin(page.MarginTop);
    right_ = pageWpx_ - margin(page.MarginRight);
    bottom_ = pageHpx_ - margin(page.MarginBottom);
    // The gaps lie between the columns: 700 usable pixels, two columns and a gap of 20 give (700 -
    // 20) / 2 = 340.
    colWidth_ = std::max(1, (right_ - left_ - (page.ColCount - 1) * page.ColGap) / page.ColCount);
    TfrBand* pf = byType_[btPageFooter].empty() ? nullptr : byType_[btPageFooter][0];
    // Worked out before StartOutputPage raises pageNo_. A continuing page counts the shared output
    // page as its first.
    int firstPage = pageNo_ + (continuing ? 0 : 1);
    if (!continuing) {
        StartOutputPage();
    } else {
        // The output page is already open, so StartOutputPage will not draw this template page's
        // overlay.
        DrawOverlay();
    }
    // Keeps the height of the page footer free at the foot of the page; ShowPageFooter prints
    // there.
    curBottom_ = bottom_ - (pf ? pf->View->dy : 0);
    DrawNoneObjects();
    firstPage_ = firstPage;
    int before = pageNo_;
    for (TfrBand* b : byType_[btReportTitle]) ShowBand(b);
    // If a title ran on to another page, NewPage has already printed the page headers there.
    if (pageNo_ == before && !continuing) {
        for (TfrBand* b : byType_[btPageHeader])
            if (b->View->Flags & flBandOnFirstPage) ShowBand(b, false);
    }
    columnTopY_ = curY_;
    for (TfrBand* b : byType_[btColumnHeader]) ShowBand(b, false);
    pageTopY_ = curY_;
    DataLoop(1);
    for (TfrBand* b : byType_[btColumnFooter]) ShowBand(b);
    for (TfrBand* b : byType_[btReportSummary]) ShowBand(b);
    // The last page needs flBandOnLastPage, and if it is also the first page of this template,
    // flBandOnFirstPage as well.
    if (pf && (pf->View->Flags & flBandOnLastPage) && !footerDrawn_ &&
        !(pageNo_ == firstPage_ && !(pf->View->Flags & flBandOnFirstPage)))
        ShowPageFooter();
    anyPage_ = true;
}

void TfrEngine::StartOutputPage() {
    // Tested before counting up: with MaxPages 10 the tenth page still opens and the eleventh
    // throws.
    if (pageNo_ >= r_.MaxPages)
        throw EfrPrepareError("the report has more than " + std::to_string(r_.MaxPages) + " pages");
    ++pageNo_;
    footerDrawn_ = false;
    column_ = 1;
    current_ = 0;
    // The last two arguments are points per pixel, across and down.
    canvas_.BeginPage(pageWpt_, pageHpt_, pageWpt_ / pageWpx_, pageHpt_ / pageHpx_);
    // Taken and cleared in one step, so the opening band is reported for this page alone. The host
    // gets page numbers from 0.
    TfrBandView* opener = std::exchange(pageOpener_, nullptr);
    if (r_.OnBeginPage) r_.OnBeginPage(pageNo_ - 1, opener);
    curY_ = top_;
    // Forgets the last printed texts, so a value hidden as a duplicate shows again at the top of
    // the page.
    for (auto& b : bands_) b->LastText.clear();
    DrawOverlay();
}

// Overlay bands print at their design position, and the cursor is put back so that they take no
// room in the flow.
void TfrEngine::DrawOverlay() {
    for (TfrBand* b : byType_[btOverlay]) {
        int saved = curY_;
        curY_ = b->View->y;
        ShowBand(b, false);
        curY_ = saved;
    }
}

// Objects no band claims keep their design coordinates, which are page
// coordinates as the x of band objects are.
void TfrEngine::DrawNoneObjects() {
    if (!final_) return;
    curBand_ = nullptr;
    for (TfrView* o : noneObjects_) {
        // Prepares and draws a copy, which leaves the template's object as it was for later pages.
        auto c = o->Clone();
        int needed = 0;
        origView_ = o;  // scripts and their state belong to the template's object
        bool shown = PrepareObject(*c, nullptr, needed);
        origView_ = nullptr;
        if (!shown) continue;
        curView_ = c.get();
        DrawObject(*c, c->x, c->y, c->dy);
    }
    curView_ = nullptr;
}

// Prints the footer in the strip at curBottom_, as in column 1, and restores cursor and column
// afterwards. footerDrawn_ is set even without a footer band, so that the page counts as closed.
void TfrEngine::ShowPageFooter() {
    TfrBand* pf = byType_[btPageFooter].empty() ? nullptr : byType_[btPageFooter][0];
    footerDrawn_ = true;
    if (!pf) return;
    if (r_.OnEndPage) r_.OnEndPage(pageNo_ - 1);
    int saved = curY_;
    int savedCol = column_;
    column_ = 1;
    curY_ = curBottom_;
    ShowBand(pf, false);
    curY_ = saved;
    column_ = savedCol;
}

void TfrEngine::NewPage(bool repeatHeaders) {
    // Bands printed below may ask for a new page themselves; the flag turns such nested calls into
    // no-ops.
    if (inPageFrame_) return;
    inPageFrame_ = true;
    for (TfrBand* b : byType_[btColumnFooter]) ShowBand(b, false);
    TfrBand* pf = byType_[btPageFooter].empty() ? nullptr : byType_[btPageFooter][0];
    // Footers belong to the page being left and must be out before StartOutputPage. The first page
    // gets its footer only with flBandOnFirstPage.
    if (!footerDrawn_ && !(pageNo_ == firstPage_ && pf && !(pf->View->Flags & flBandOnFirstPage))) ShowPageFooter();
    StartOutputPage();
    for (TfrBand* b : byType_[btPageHeader]) ShowBand(b, false);
    columnTopY_ = curY_;
    for (TfrBand* b : byType_[btColumnHeader]) ShowBand(b, false);
    // Released before the repeated headers, which are ordinary bands and no part of the page
    // frame.
    inPageFrame_ = false;
    pageTopY_ = curY_;
    if (repeatHeaders) {
        for (TfrBand* g : groups_)
            if (g->View->Flags & flBandRepeatHeader) ShowBand(g, false);
        // A data header still listed in pending_ is skipped here.
        if (curDataBand_ && curDataBand_->Header && (curDataBand_->Header->View->Flags & flBandRepeatHeader) &&
            std::find(pending_.begin(), pending_.end(), curDataBand_->Header) == pending_.end())
            ShowBand(curDataBand_->Header, false);
    }
}

// Moves to the next column if there is one, otherwise to a new page. With three columns, column 1
// leads to column 2 at columnTopY_, and column 3 to NewPage.
void TfrEngine::NewColumnOrPage() {
    if (page_->ColCount > 1 && column_ < page_->ColCount) {
        for (TfrBand* b : byType_[btColumnFooter]) ShowBand(b, false);
        ++column_;
        curY_ = columnTopY_;
        for (TfrBand* b : byType_[btColumnHeader]) ShowBand(b, false);
        pageTopY_ = curY_;
        for (auto& b : bands_) b->LastText.clear();
        return;
    }
    NewPage(true);
}
