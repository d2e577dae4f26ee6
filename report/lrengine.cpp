#include "report/lrengine.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/trace.h"
#include "report/lrbarc.h"
#include "report/lrformat.h"

std::vector<std::unique_ptr<TfrFunctionLibrary>>& frFunctionLibraries();

namespace {

bool IsBracketed(const std::string& line, std::string& inner) {
    std::string t = Trim(line);
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') return false;
    if (frMatchBracket(t, 0) != t.size() - 1) return false;
    inner = t.substr(1, t.size() - 2);
    return true;
}

std::string Utf8Case(const std::string& s, bool upper) {
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return upper ? UpperCase(s) : LowerCase(s);
    gchar* c = upper ? g_utf8_strup(s.data(), static_cast<gssize>(s.size()))
                     : g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string r = c ? c : "";
    g_free(c);
    return r;
}

unsigned HighlightStyle(unsigned bits) {
    unsigned s = 0;
    if (bits & 1) s |= fsItalic;
    if (bits & 2) s |= fsBold;
    if (bits & 4) s |= fsUnderline;
    if (bits & 8) s |= fsStrikeOut;
    return s;
}

// Mask placeholders of a Delphi edit mask take the next character of the text.
std::string FormatMaskText(const std::string& maskIn, const std::string& text) {
    std::string mask = maskIn;
    char blank = ' ';
    size_t sc = mask.find(';');
    if (sc != std::string::npos) {
        size_t sc2 = mask.find(';', sc + 1);
        if (sc2 != std::string::npos && sc2 + 1 < mask.size()) blank = mask[sc2 + 1];
        mask = mask.substr(0, sc);
    }
    std::string out;
    size_t t = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        char m = mask[i];
        if (m == '\\' && i + 1 < mask.size()) {
            out += mask[++i];
            continue;
        }
        if (std::string_view("09#LlAaCc").find(m) != std::string_view::npos) {
            out += t < text.size() ? text[t++] : blank;
        } else if (m == '<' || m == '>' || m == '!') {
            continue;
        } else {
            out += m;
        }
    }
    return out;
}

}  // namespace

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

struct TfrEngine::Prepared {
    std::unique_ptr<TfrView> View;
    TfrTextBlock Text;
};

TfrEngine::TfrEngine(TfrReport& report)
    : r_(report), canvas_([this](const std::string& w) { r_.Warn(w); }), parser_(*this) {}

TfrEngine::~TfrEngine() = default;

std::string TfrEngine::Where() const {
    std::string s = " (";
    if (curView_) s += "object " + curView_->Name + ", ";
    if (curBand_) s += "band " + curBand_->View->Name + ", ";
    s += "page " + std::to_string(pageNo_) + ")";
    return s;
}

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
        page_ = &page;
        ScriptOf(o.get(), o->Script);
    }
    if (r_.DetailReportCount > 0)
        throw EfrPrepareError(frUnsupportedText("detail reports", r_.Name().empty() ? "report" : r_.Name(), pn));
}

bool TfrEngine::Run(std::string& pdf, int& pages) {
    startTime_ = Now();
    bool any = false;
    bool totals = r_.DoublePass;
    for (auto& p : r_.Pages) {
        if (!p->Visible) continue;
        CheckUnsupported(*p);
        any = true;
        for (const auto& o : p->Objects) {
            std::string t = UpperCase(o->Memo.Text() + o->Script);
            if (t.find("TOTALPAGES") != std::string::npos) totals = true;
        }
    }
    page_ = nullptr;
    if (!any) return false;
    if (totals) {
        Pass(false);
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
    footerDrawn_ = true;
    groupOrdinal_ = 0;
    if (final) canvas_.BeginDocument(r_.Title, r_.Subject, r_.KeyWords, r_.ReportAutor);
    // Each pass starts the document again, so the host's page counters restart.
    if (r_.OnBeginDoc) r_.OnBeginDoc();
    if (!final || totalPages_ == 0) {
        curView_ = nullptr;
        curBand_ = nullptr;
        TfrScript s = TfrScript::Compile(r_.Script, "report", 1);
        s.Run(*this);
    }
    for (auto& p : r_.Pages) {
        if (!p->Visible) continue;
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
            int n;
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
            if (d->DS)
                prevWithDs = d;
            else if (prevWithDs)
                prevWithDs->Continuations.push_back(d);
        }
        for (TfrBand* h : byType_[lv.H])
            for (TfrBand* d : byType_[lv.D])
                if (d->DS && !d->Header && d->View->y > h->View->y + h->View->dy) {
                    d->Header = h;
                    break;
                }
        for (TfrBand* f : byType_[lv.F]) {
            TfrBand* pick = nullptr;
            for (TfrBand* d : byType_[lv.D])
                if (d->DS && !d->Footer && d->View->y + d->View->dy <= f->View->y) pick = d;
            if (pick) pick->Footer = f;
        }
    }
    groups_ = byType_[btGroupHeader];
    const auto& gf = byType_[btGroupFooter];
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
                        b->AggregateMemos.push_back(o);
                        break;
                    }
            }
    }
    // A chain of child bands must not loop.
    for (TfrBand* b : live) {
        int n = 0;
        for (TfrBand* c = b->ChildBand; c; c = c->ChildBand)
            if (++n > static_cast<int>(live.size()))
                throw EfrPrepareError("child bands of " + b->View->Name + " form a loop");
    }
}

void TfrEngine::FormPage(TfrPage& page, bool continuing) {
    page_ = &page;
    BuildBands(page);
    int w10 = 0, h10 = 0;
    double wt = 0, ht = 0;  // tenths of a millimetre, unrounded for sizes in points
    if (page.PgSize != frCustomPaper && frPaperSize(page.PgSize, w10, h10)) {
        wt = w10;
        ht = h10;
    } else if (page.Width >= 100 && page.Height >= 100 && page.Width <= 1500 && page.Height <= 1500) {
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
    if (page.Landscape) std::swap(wt, ht);
    w10 = frRound(wt);
    h10 = frRound(ht);
    pageWpx_ = std::max(1, frPaperWidthPx(w10));
    pageHpx_ = std::max(1, frPaperHeightPx(h10));
    pageWpt_ = frTenthsMmToPt(wt);
    pageHpt_ = frTenthsMmToPt(ht);
    auto margin = [&](int m) { return page.UseMargins ? (m == 0 ? 18 : m) : 0; };
    left_ = margin(page.MarginLeft);
    top_ = margin(page.MarginTop);
    right_ = pageWpx_ - margin(page.MarginRight);
    bottom_ = pageHpx_ - margin(page.MarginBottom);
    colWidth_ = std::max(1, (right_ - left_ - (page.ColCount - 1) * page.ColGap) / page.ColCount);
    TfrBand* pf = byType_[btPageFooter].empty() ? nullptr : byType_[btPageFooter][0];
    int firstPage = pageNo_ + (continuing ? 0 : 1);
    if (!continuing) {
        StartOutputPage();
    } else {
        DrawOverlay();
    }
    curBottom_ = bottom_ - (pf ? pf->View->dy : 0);
    if (final_)
        for (TfrView* o : noneObjects_) {
            int needed = 0;
            auto c = o->Clone();
            curBand_ = nullptr;
            if (PrepareObject(*c, nullptr, needed)) DrawObject(*c, 0, 0, c->dy);
        }
    firstPage_ = firstPage;
    int before = pageNo_;
    for (TfrBand* b : byType_[btReportTitle]) ShowBand(b);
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
    if (pf && (pf->View->Flags & flBandOnLastPage) && !footerDrawn_ &&
        !(pageNo_ == firstPage_ && !(pf->View->Flags & flBandOnFirstPage)))
        ShowPageFooter();
    anyPage_ = true;
}

void TfrEngine::StartOutputPage() {
    if (pageNo_ >= r_.MaxPages)
        throw EfrPrepareError("the report has more than " + std::to_string(r_.MaxPages) + " pages");
    ++pageNo_;
    footerDrawn_ = false;
    column_ = 1;
    current_ = 0;
    canvas_.BeginPage(pageWpt_, pageHpt_, pageWpt_ / pageWpx_, pageHpt_ / pageHpx_);
    TfrBandView* opener = std::exchange(pageOpener_, nullptr);
    if (r_.OnBeginPage) r_.OnBeginPage(pageNo_ - 1, opener);
    curY_ = top_;
    for (auto& b : bands_) b->LastText.clear();
    DrawOverlay();
}

void TfrEngine::DrawOverlay() {
    for (TfrBand* b : byType_[btOverlay]) {
        int saved = curY_;
        curY_ = b->View->y;
        ShowBand(b, false);
        curY_ = saved;
    }
}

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
    if (inPageFrame_) return;
    inPageFrame_ = true;
    for (TfrBand* b : byType_[btColumnFooter]) ShowBand(b, false);
    TfrBand* pf = byType_[btPageFooter].empty() ? nullptr : byType_[btPageFooter][0];
    if (!footerDrawn_ && !(pageNo_ == firstPage_ && pf && !(pf->View->Flags & flBandOnFirstPage))) ShowPageFooter();
    StartOutputPage();
    for (TfrBand* b : byType_[btPageHeader]) ShowBand(b, false);
    columnTopY_ = curY_;
    for (TfrBand* b : byType_[btColumnHeader]) ShowBand(b, false);
    inPageFrame_ = false;
    pageTopY_ = curY_;
    if (repeatHeaders) {
        for (TfrBand* g : groups_)
            if (g->View->Flags & flBandRepeatHeader) ShowBand(g, false);
        if (curDataBand_ && curDataBand_->Header && (curDataBand_->Header->View->Flags & flBandRepeatHeader) &&
            std::find(pending_.begin(), pending_.end(), curDataBand_->Header) == pending_.end())
            ShowBand(curDataBand_->Header, false);
    }
}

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

// ---------------------------------------------------------------------------
// Bands
// ---------------------------------------------------------------------------

bool TfrEngine::ShowBandImpl(TfrBand* b, bool fitTest) {
    curBand_ = b;
    if (r_.OnBeginBand) r_.OnBeginBand(b->View);
    auto bandState = b->View->Clone();
    if (!b->View->Script.empty()) {
        TfrView* savedView = curView_;
        curView_ = bandState.get();
        ScriptOf(b->View, b->View->Script).Run(*this);
        curView_ = savedView;
    }
    if (newPageRequested_) {
        newPageRequested_ = false;
        NewPage(true);
        curBand_ = b;
    }
    bool visible = bandState->Visible && b->View->Visible;
    if (!visible) {
        if (b->ChildBand && (b->View->Flags & flBandPrintChildIfNotVisible)) ShowBand(b->ChildBand);
        curBand_ = b;
        if (r_.OnEndBand) r_.OnEndBand(b->View);
        return false;
    }
    int height = 0;
    auto objs = PrepareObjects(b, height);
    bool fits = b->Type == btPageFooter || b->Type == btOverlay || !fitTest || inPageFrame_;
    if (!fits) {
        int need = height;
        for (TfrBand* c : b->Continuations) need += c->View->dy;
        if ((b->View->Flags & flBandKeepChild) && b->ChildBand) need += b->ChildBand->View->dy;
        if (curY_ + need > curBottom_ && curY_ > pageTopY_) {
            NewColumnOrPage();
            curBand_ = b;
            objs = PrepareObjects(b, height);
        }
    }
    bool frame = b->Type == btPageHeader || b->Type == btPageFooter || b->Type == btOverlay;
    double ox = frame ? 0 : (column_ - 1) * (colWidth_ + page_->ColGap);
    if (final_) {
        bool stretched = b->View->Flags & flStretched;
        for (auto& p : objs) {
            TfrView& v = *p.View;
            if (stretched && (v.Flags & flStretched) && !dynamic_cast<TfrLineView*>(&v))
                v.dy = std::max(v.dy, height - v.y);
            if (stretched && (v.Flags & flStretched) && dynamic_cast<TfrLineView*>(&v) && v.dx <= v.dy)
                v.dy = std::max(v.dy, height - v.y);
            curView_ = &v;
            if (auto* m = dynamic_cast<TfrMemoView*>(&v))
                DrawMemoBlock(*m, p.Text, v.x + ox, curY_ + v.y);
            else
                DrawObject(v, v.x + ox, curY_ + v.y, height);
        }
        curView_ = nullptr;
    }
    curY_ += height;
    if (b->ChildBand) ShowBand(b->ChildBand);
    curBand_ = b;
    if (!b->IsDataKind() && b->Type != btGroupHeader && b->Type != btPageHeader && b->Type != btPageFooter &&
        (b->View->Flags & flBandNewPageAfter))
        NewPage(false);
    curBand_ = b;
    if (r_.OnEndBand) r_.OnEndBand(b->View);
    if (b->IsFooterKind() && b->Type != btPageFooter) ResetAggregates(b);
    if (b->Type == btPageFooter) ResetAggregates(b);
    return true;
}

void TfrEngine::ResetAggregates(TfrBand* footer) {
    if (!footer) return;
    footer->Aggs.clear();
    footer->Seen = 0;
}

std::vector<TfrEngine::Prepared> TfrEngine::PrepareObjects(TfrBand* b, int& height) {
    std::vector<Prepared> out;
    height = b->View->dy;
    bool stretched = b->View->Flags & flStretched;
    for (TfrView* o : b->Objects) {
        Prepared p;
        p.View = o->Clone();
        p.View->y -= b->View->y;
        int needed = 0;
        origView_ = o;
        if (!PrepareObject(*p.View, b, needed)) continue;
        if (auto* m = dynamic_cast<TfrMemoView*>(p.View.get())) {
            p.Text = LayoutMemo(*m);
            needed = MemoRequired(*m, p.Text);
            if (stretched && (m->Flags & flStretched)) height = std::max(height, m->y + needed);
        }
        out.push_back(std::move(p));
    }
    origView_ = nullptr;
    curView_ = nullptr;
    return out;
}

bool TfrEngine::PrepareObject(TfrView& v, TfrBand* b, int&) {
    curView_ = &v;
    const TfrView* orig = origView_ ? origView_ : &v;
    hideZeros_ = false;
    try {
        if (!v.Script.empty()) ScriptOf(orig, v.Script).Run(*this);
        if (!v.Visible) return false;
        auto* memo = dynamic_cast<TfrMemoView*>(&v);
        if (memo) {
            std::string inner;
            TfrDataset* ds = nullptr;
            std::string field;
            Variant tmp;
            if (v.Memo.Count() >= 1 && IsBracketed(v.Memo[0], inner) && LookupField(inner, tmp, &ds, &field) &&
                ds->IsBlobField(field)) {
                std::string text;
                ds->GetFieldText(field, text);
                v.Memo.Clear();
                for (auto& l : frSplitLines(text)) v.Memo.Add(l);
            }
        }
        TStringList before = v.Memo;
        if (r_.OnEnterRect) r_.OnEnterRect(v.Memo, &v);
        bool hostText = v.Memo.Count() != before.Count();
        for (int i = 0; !hostText && i < v.Memo.Count(); ++i) hostText = v.Memo[i] != before[i];
        if (memo) {
            hideZeros_ = v.Flags & flHideZeros;
            if (!hostText) {
                TStringList out;
                for (int i = 0; i < v.Memo.Count(); ++i) out.Add(ExpandLine(v.Memo[i]));
                v.Memo = out;
            }
            hideZeros_ = false;
            if (!Trim(memo->HighlightStr).empty() && TfrParser::IsTrue(Calc(memo->HighlightStr))) {
                memo->Font.Style = HighlightStyle(memo->HighlightFontStyle);
                memo->Font.Color = memo->HighlightFontColor;
                memo->FillColor = memo->HighlightFillColor;
            }
            if ((v.Flags & flHideDuplicates) && b) {
                std::string t = v.Memo.Text();
                auto it = b->LastText.find(orig);
                if (it != b->LastText.end() && it->second == t) return false;
                b->LastText[orig] = t;
            }
        } else if (auto* pic = dynamic_cast<TfrPictureView*>(&v)) {
            std::string inner;
            if (v.Memo.Count() >= 1 && IsBracketed(v.Memo[0], inner)) {
                TfrDataset* ds = nullptr;
                std::string field;
                Variant tmp;
                if (LookupField(inner, tmp, &ds, &field)) {
                    std::string bytes;
                    ds->GetBlob(field, bytes);
                    std::string ext;
                    // LazReport writes a length-prefixed extension before the image.
                    if (!bytes.empty()) {
                        auto n = static_cast<unsigned char>(bytes[0]);
                        if (n > 0 && n < 6 && bytes.size() > n + 1u && frSniffPicture(bytes) == ptNone) {
                            ext = bytes.substr(1, n);
                            bytes.erase(0, n + 1u);
                        }
                    }
                    pic->Picture.LoadFromBytes(bytes, ext.empty() ? 0 : ptByExt, ext, v.Name);
                }
            }
        } else if (auto* bc = dynamic_cast<TfrBarCodeView*>(&v)) {
            if (!hostText && v.Memo.Count() > 0 && v.Memo[0].find('[') != std::string::npos) {
                std::string t = ExpandLine(v.Memo[0]);
                v.Memo.Put(0, Trim(t));
            }
            (void)bc;
        } else if (auto* cb = dynamic_cast<TfrCheckBoxView*>(&v)) {
            if (!hostText && v.Memo.Count() > 0 && !Trim(v.Memo[0]).empty()) {
                Variant r = Calc(v.Memo[0]);
                double x = 0;
                cb->Checked = frToNumber(r, x) ? std::trunc(x) != 0 : TfrParser::IsTrue(r);
            } else if (hostText && v.Memo.Count() > 0) {
                cb->Checked = Trim(v.Memo[0]) == "1";
            }
        }
    } catch (const EfrPrepareError& e) {
        if (StartsStr("unsupported LazReport feature", e.Message()) ||
            e.Message().find(" (object ") != std::string::npos)
            throw;
        throw EfrPrepareError(e.Message() + Where());
    }
    return true;
}

std::string TfrEngine::ExpandLine(const std::string& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        size_t p = line.find('[', i);
        if (p == std::string::npos) {
            out.append(line, i, std::string::npos);
            break;
        }
        out.append(line, i, p - i);
        size_t e = frMatchBracket(line, p);
        if (e == std::string::npos) {
            out.append(line, p, std::string::npos);
            break;
        }
        std::string inner = line.substr(p + 1, e - p - 1);
        std::string expr = inner, fmt;
        bool hasFmt = frSplitInlineFormat(inner, expr, fmt);
        Variant v = GetValue(expr, true);
        lastValue_ = v;
        int format = curView_ ? curView_->Format : 0;
        std::string formatStr = curView_ ? curView_->FormatStr : std::string();
        if (!dynamic_cast<TfrMemoView*>(curView_)) format = 0;
        out += hasFmt ? frFormatInline(v, fmt, format, formatStr) : frFormatValue(v, format, formatStr);
        i = e + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Data loop
// ---------------------------------------------------------------------------

void TfrEngine::Flush() {
    std::vector<TfrBand*> list;
    list.swap(pending_);
    for (TfrBand* band : list) {
        if (band->IsDataKind()) {
            curDataBand_ = band;
            bool shown = ShowBand(band);
            for (TfrBand* c : band->Continuations) ShowBand(c);
            band->Printed = true;
            lastDataVisible_ = shown;
            AfterDataRecord(band);
        } else {
            ShowBand(band);
        }
        if (stop_) break;
    }
}

void TfrEngine::AfterDataRecord(TfrBand* data) {
    lastDataPrinted_ = data;
    bool savedAcc = accumulating_;
    accumulating_ = true;
    TfrBand* savedBand = curBand_;
    for (auto& f : bands_) {
        if (!f->IsFooterKind() || f->Objects.empty()) continue;
        ++f->Seen;
        curBand_ = f.get();
        for (TfrView* m : f->AggregateMemos) {
            curView_ = m;
            for (int i = 0; i < m->Memo.Count(); ++i) ExpandLine(m->Memo[i]);
        }
    }
    curView_ = nullptr;
    curBand_ = savedBand;
    accumulating_ = savedAcc;
}

void TfrEngine::ShowGroupHeaders(size_t from) {
    for (size_t i = from; i < groups_.size(); ++i) {
        TfrBand* g = groups_[i];
        curBand_ = g;
        g->LastValue = Calc(g->View->Condition);
        ResetAggregates(g->GroupFooter);
        if (i == 0) ++groupOrdinal_;
        ShowBand(g);
    }
    for (auto& b : bands_) b->LastText.clear();
}

bool TfrEngine::NextWithGroups(TfrBand* b) {
    TfrDataset* ds = b->DS;
    ds->Next();
    if (b->Level != 1 || groups_.empty()) return false;
    for (size_t i = 0; i < groups_.size(); ++i) {
        TfrBand* g = groups_[i];
        bool changed = ds->Eof();
        if (!changed) {
            curBand_ = g;
            Variant v = Calc(g->View->Condition);
            changed = TfrParser::Compare(v, g->LastValue, 0).AsInteger() == 0;
        }
        if (!changed) continue;
        // Footers see the group's last record; at the end it is still current.
        bool atEnd = ds->Eof();
        if (!atEnd) ds->Prior();
        curDataBand_ = b;
        if (b->Footer) {
            ShowBand(b->Footer);
            masterFooterByGroups_ = true;
        }
        for (size_t j = groups_.size(); j-- > i;) ShowBand(groups_[j]->GroupFooter);
        if (!atEnd) ds->Next();
        if (!ds->Eof()) {
            if (g->View->Flags & flBandNewPageAfter) {
                pageOpener_ = g->View;
                NewPage(false);
                pageOpener_ = nullptr;
            }
            ShowGroupHeaders(i);
            masterFooterByGroups_ = false;
            if (b->Header) pending_.push_back(b->Header);
            ResetAggregates(b->Footer);
            b->LineNo = 1;
        }
        return true;
    }
    return false;
}

void TfrEngine::DataLoop(int level) {
    TfrBandType dataType = level == 1 ? btMasterData : level == 2 ? btDetailData : btSubDetailData;
    for (TfrBand* b : byType_[dataType]) {
        if (!b->DS || stop_) continue;
        TfrDataset* ds = b->DS;
        b->LastText.clear();
        ds->First();
        b->LineNo = 1;
        masterFooterByGroups_ = false;
        if (!ds->IsEmpty() && !ds->Eof()) {
            curDataBand_ = b;
            if (level == 1 && !groups_.empty()) ShowGroupHeaders(0);
            if (b->Header) pending_.push_back(b->Header);
            ResetAggregates(b->Footer);
            while (!ds->Eof() && !stop_) {
                if (++records_ > r_.MaxRecords)
                    throw EfrPrepareError("the report has more than " + std::to_string(r_.MaxRecords) + " records");
                curDataBand_ = b;
                b->Printed = false;
                pending_.push_back(b);
                if (level < deepest_) {
                    if (r_.OnMasterChanged) r_.OnMasterChanged(b->View, level + 1);
                    DataLoop(level + 1);
                    curDataBand_ = b;
                    if (!pending_.empty()) {
                        if (b->View->Flags & flBandPrintIfSubsetEmpty)
                            Flush();
                        else if (pending_.back() == b)
                            pending_.pop_back();
                    }
                } else {
                    Flush();
                }
                if (b->Printed) {
                    ++b->LineNo;
                    ++b->LineThrough;
                    ++current_;
                }
                NextWithGroups(b);
                if (!ds->Eof() && (b->View->Flags & flBandNewPageAfter)) NewPage(false);
            }
            curDataBand_ = b;
            if (pending_.empty()) {
                // After groups closed at the end, the master footer is already out.
                if (!masterFooterByGroups_) ShowBand(b->Footer);
            } else {
                pending_.erase(std::remove(pending_.begin(), pending_.end(), b->Header), pending_.end());
            }
        } else if (b->View->Flags & flBandPrintIfSubsetEmpty) {
            ShowBand(b->Header);
            ShowBand(b->Footer);
        }
    }
}

bool TfrEngine::ShowBand(TfrBand* b, bool fitTest) {
    if (!b || stop_) return false;
    if (++bandDepth_ > 64) {
        --bandDepth_;
        throw EfrPrepareError("bands nested too deeply at " + b->View->Name);
    }
    struct Guard {
        int& d;
        ~Guard() { --d; }
    } g{bandDepth_};
    TfrBand* savedBand = curBand_;
    bool r = ShowBandImpl(b, fitTest);
    curBand_ = savedBand;
    return r;
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

TfrTextBlock TfrEngine::LayoutMemo(TfrMemoView& m) {
    int em = std::max(1, frRound(m.Font.Size * 4.0 / 3.0));
    int gapx = frRound(m.FrameWidth / 2) + 2 + m.GapX;
    std::string text = frJoinLines([&] {
        std::vector<std::string> v;
        for (int i = 0; i < m.Memo.Count(); ++i) v.push_back(m.Memo[i]);
        return v;
    }());
    if (m.Memo.Count() == 0) return TfrTextBlock();
    bool wrap = m.Flags & flWordWrap;
    double width = m.dx - 2.0 * gapx;
    TfrTextBlock b =
        canvas_.Layout(text, m.Font, em, wrap ? std::max(1.0, width) : -1, wrap, m.ParagraphGap, m.Justify);
    if (m.Flags & flAutoSize) {
        int nw = static_cast<int>(std::ceil(b.Widest + 2 * m.FrameWidth + 2 + 2 * gapx - 4));
        if (m.Alignment == 1) m.x += m.dx - nw;
        m.dx = nw;
    }
    return b;
}

int TfrEngine::MemoRequired(const TfrMemoView& m, const TfrTextBlock& b) const {
    int em = std::max(1, frRound(m.Font.Size * 4.0 / 3.0));
    int gapy = frRound(m.FrameWidth / 2) / 2 + 1 + m.GapY;
    return b.LineCount * (em + m.LineSpacing) + 2 * gapy;
}

void TfrEngine::DrawMemoBlock(TfrMemoView& m, const TfrTextBlock& b, double x, double y) {
    if (!canvas_.Drawing()) return;
    if (auto* rr = dynamic_cast<TfrRoundRectView*>(&m)) {
        cairo_t* cr = canvas_.Context();
        if (rr->ShadowWidth > 0)
            canvas_.FillRect(x + rr->ShadowWidth, y + rr->ShadowWidth, m.dx, m.dy, rr->ShadowColor);
        if (rr->RoundRect && m.FillColor != clNone) {
            double r = std::min<double>(rr->RoundRectCurve / 2.0, std::min(m.dx, m.dy) / 2.0);
            TfrRGB c = frColorToRGB(m.FillColor);
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + m.dx - r, y + r, r, -M_PI / 2, 0);
            cairo_arc(cr, x + m.dx - r, y + m.dy - r, r, 0, M_PI / 2);
            cairo_arc(cr, x + r, y + m.dy - r, r, M_PI / 2, M_PI);
            cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr);
            cairo_set_source_rgb(cr, c.R, c.G, c.B);
            cairo_fill(cr);
        } else {
            canvas_.FillRect(x, y, m.dx, m.dy, m.FillColor);
        }
    } else {
        canvas_.FillRect(x, y, m.dx, m.dy, m.FillColor);
    }
    if (b.LineCount > 0) {
        int em = std::max(1, frRound(m.Font.Size * 4.0 / 3.0));
        int lh = em + m.LineSpacing;
        int gapx = frRound(m.FrameWidth / 2) + 2 + m.GapX;
        int required = MemoRequired(m, b);
        int gapy = frRound(m.FrameWidth / 2) / 2 + 1 + m.GapY;
        double y0 = y + gapy;
        if (m.Layout == 1)
            y0 += (m.dy - required) / 2;
        else if (m.Layout == 2)
            y0 += m.dy - required;
        canvas_.PushClip(x, y, m.dx, m.dy);
        for (int i = 0; i < b.LineCount; ++i) {
            double top = y0 + i * lh;
            if (top >= y + m.dy) break;
            double lw = b.LineWidths[static_cast<size_t>(i)];
            PangoLayoutLine* line = pango_layout_get_line_readonly(b.Layout.get(), i);
            double indent = line && line->is_paragraph_start ? m.ParagraphGap : 0;
            double lx;
            if (m.Justify || m.Alignment == 0)
                lx = x + gapx + indent;
            else if (m.Alignment == 1)
                lx = x + m.dx - 1 - gapx - lw;
            else
                lx = x + gapx + std::floor((m.dx - 2 * gapx - lw) / 2);
            canvas_.DrawLine(b, i, lx, top, m.Font.Color, m.Font.Style);
        }
        canvas_.PopClip();
    }
    DrawFrame(m, x, y);
}

void TfrEngine::DrawFrame(TfrView& v, double x, double y) {
    canvas_.Frame(x, y, v.dx, v.dy, v.FrameBorders, v.FrameWidth, v.FrameColor, v.FrameStyle, v.FillColor);
}

void TfrEngine::DrawObject(TfrView& v, double x, double y, int) {
    if (!canvas_.Drawing()) return;
    if (auto* m = dynamic_cast<TfrMemoView*>(&v)) {
        TfrTextBlock b = LayoutMemo(*m);
        DrawMemoBlock(*m, b, x, y);
    } else if (auto* p = dynamic_cast<TfrPictureView*>(&v)) {
        DrawPicture(*p, x, y);
    } else if (auto* l = dynamic_cast<TfrLineView*>(&v)) {
        DrawLineView(*l, x, y);
    } else if (auto* s = dynamic_cast<TfrShapeView*>(&v)) {
        DrawShape(*s, x, y);
    } else if (auto* c = dynamic_cast<TfrCheckBoxView*>(&v)) {
        DrawCheckBox(*c, x, y);
    } else if (auto* bc = dynamic_cast<TfrBarCodeView*>(&v)) {
        DrawBarCode(*bc, x, y);
    }
}

void TfrEngine::DrawPicture(TfrPictureView& p, double x, double y) {
    canvas_.FillRect(x, y, p.dx, p.dy, p.FillColor);
    const TfrPicture& pic = p.Picture;
    if (!pic.Empty() && p.dx > 0 && p.dy > 0) {
        double w = pic.Width(), h = pic.Height();
        double dw = w, dh = h;
        if (p.Flags & flStretched) {
            if (p.Flags & flPictRatio) {
                double k = std::min(p.dx / w, p.dy / h);
                dw = w * k;
                dh = h * k;
            } else {
                dw = p.dx;
                dh = p.dy;
            }
        }
        double px = x, py = y;
        if (p.Flags & flPictCenter) {
            px = x + (p.dx - dw) / 2;
            py = y + (p.dy - dh) / 2;
        }
        canvas_.PushClip(x, y, p.dx, p.dy);
        canvas_.DrawSurface(pic.Surface(), w, h, px, py, dw, dh);
        canvas_.PopClip();
    }
    DrawFrame(p, x, y);
}

void TfrEngine::DrawLineView(TfrLineView& l, double x, double y) {
    if (l.dx > l.dy)
        canvas_.Line(x, y, x + l.dx, y, l.FrameWidth, l.FrameColor, l.FrameStyle);
    else
        canvas_.Line(x, y, x, y + l.dy, l.FrameWidth, l.FrameColor, l.FrameStyle);
}

void TfrEngine::DrawShape(TfrShapeView& s, double x, double y) {
    cairo_t* cr = canvas_.Context();
    double w = s.dx, h = s.dy;
    auto path = [&](double in) {
        double x0 = x + in, y0 = y + in, ww = w - 2 * in, hh = h - 2 * in;
        cairo_new_path(cr);
        switch (s.ShapeType) {
            case frstRoundRect: {
                double r = static_cast<int>(std::min(ww, hh)) / 4;
                cairo_new_sub_path(cr);
                cairo_arc(cr, x0 + ww - r, y0 + r, r, -M_PI / 2, 0);
                cairo_arc(cr, x0 + ww - r, y0 + hh - r, r, 0, M_PI / 2);
                cairo_arc(cr, x0 + r, y0 + hh - r, r, M_PI / 2, M_PI);
                cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
                cairo_close_path(cr);
                break;
            }
            case frstEllipse:
                if (ww > 0 && hh > 0) {
                    cairo_save(cr);
                    cairo_translate(cr, x0 + ww / 2, y0 + hh / 2);
                    cairo_scale(cr, ww / 2, hh / 2);
                    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
                    cairo_restore(cr);
                }
                break;
            case frstTriangle:
                cairo_move_to(cr, x0 + ww / 2, y0);
                cairo_line_to(cr, x0 + ww, y0 + hh);
                cairo_line_to(cr, x0, y0 + hh);
                cairo_close_path(cr);
                break;
            case frstDiagonal1:
                cairo_move_to(cr, x0, y0);
                cairo_line_to(cr, x0 + ww, y0 + hh);
                break;
            case frstDiagonal2:
                cairo_move_to(cr, x0, y0 + hh);
                cairo_line_to(cr, x0 + ww, y0);
                break;
            default:
                cairo_rectangle(cr, x0, y0, ww, hh);
        }
    };
    bool diag = s.ShapeType == frstDiagonal1 || s.ShapeType == frstDiagonal2;
    if (!diag && s.FillColor != clNone) {
        path(0);
        TfrRGB c = frColorToRGB(s.FillColor);
        cairo_set_source_rgb(cr, c.R, c.G, c.B);
        cairo_fill(cr);
    }
    if (s.FrameColor != clNone && s.FrameWidth > 0) {
        TfrRGB c = frColorToRGB(s.FrameColor);
        cairo_set_source_rgb(cr, c.R, c.G, c.B);
        cairo_set_line_width(cr, s.FrameWidth);
        path(s.FrameWidth / 2);
        cairo_stroke(cr);
        if (s.FrameStyle == frsDouble && !diag) {
            path(s.FrameWidth * 2.5);
            cairo_stroke(cr);
        }
    }
}

void TfrEngine::DrawCheckBox(TfrCheckBoxView& c, double x, double y) {
    canvas_.FillRect(x, y, c.dx, c.dy, c.FillColor);
    if (c.Checked) {
        canvas_.Line(x + 4, y + 4, x + c.dx - 4, y + c.dy - 4, 3, c.FrameColor == clNone ? clBlack : c.FrameColor,
                     frsSolid);
        canvas_.Line(x + 4, y + c.dy - 4, x + c.dx - 4, y + 4, 3, c.FrameColor == clNone ? clBlack : c.FrameColor,
                     frsSolid);
    }
    DrawFrame(c, x, y);
}

void TfrEngine::DrawBarCode(TfrBarCodeView& b, double x, double y) {
    std::string text = b.Memo.Count() > 0 ? Trim(b.Memo[0]) : std::string();
    if (text.empty() || text == "0") return;
    const TfrBarcodeKind* kind = frBarcodeKind(b.BarType);
    if (!kind) return;
    if (kind->NumericOnly && text.find_first_not_of("0123456789") != std::string::npos) text = "12345678";
    int option2 = 0;
    if (b.CheckSum && (kind->Symbology == 8 || kind->Symbology == 9)) option2 = 1;
    TfrZintSymbol sym = frZintEncode(kind->Symbology, text, b.Name, option2);
    double w = frZintWidth(*sym) * b.Zoom;
    int textH = b.ShowText ? 14 : 0;
    double h = std::max(1, b.dy - textH);
    canvas_.FillRect(x, y, w, b.dy, clWhite);
    frDrawZintMatrix(canvas_.Context(), *sym, x, y, w, h, false, 0);
    if (b.ShowText) {
        TfrFont f;
        std::string shown = frZintText(*sym);
        if (shown.empty()) shown = text;
        TfrTextBlock t = canvas_.Layout(shown, f, 13, -1, false, 0, false);
        if (t.LineCount > 0) canvas_.DrawLine(t, 0, x + (w - t.LineWidths[0]) / 2, y + h, clBlack, 0);
    }
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

Variant TfrEngine::Calc(const std::string& expr) {
    for (auto& lib : frFunctionLibraries()) lib->parser_ = &parser_;
    return parser_.Calc(expr);
}

TfrDataset* TfrEngine::DefaultDataset() const {
    TfrBand* b = curBand_;
    if (b) {
        switch (b->Type) {
            case btDetailHeader:
            case btDetailData:
            case btDetailFooter:
                for (TfrBand* d : byType_[btDetailData])
                    if (d->DS) return d->DS;
                break;
            case btSubDetailHeader:
            case btSubDetailData:
            case btSubDetailFooter:
                for (TfrBand* d : byType_[btSubDetailData])
                    if (d->DS) return d->DS;
                break;
            default:
                break;
        }
        if (b->IsDataKind() && b->DS) return b->DS;
    }
    for (TfrBand* d : byType_[btMasterData])
        if (d->DS) return d->DS;
    return r_.Dataset;
}

bool TfrEngine::LookupField(const std::string& nameIn, Variant& value, TfrDataset** dsOut, std::string* fieldOut) {
    std::string name = Trim(nameIn);
    if (name.empty()) return false;
    // The last "." outside double quotes separates the data set from the field.
    size_t dot = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '"') quoted = !quoted;
        if (!quoted && name[i] == '.') dot = i;
        if (!quoted && (name[i] == ' ' || name[i] == '(' || name[i] == '[' || name[i] == '+' || name[i] == '*'))
            return false;
    }
    if (quoted) return false;
    std::string dsName, field;
    if (dot != std::string::npos) {
        dsName = name.substr(0, dot);
        field = name.substr(dot + 1);
        size_t d2 = dsName.rfind('.');
        if (d2 != std::string::npos) dsName = dsName.substr(d2 + 1);
        dsName = AnsiDequotedStr(dsName, '"');
    } else {
        field = name;
    }
    field = AnsiDequotedStr(field, '"');
    if (field.empty()) return false;
    TfrDataset* ds = dot != std::string::npos ? r_.FindDataset(dsName) : DefaultDataset();
    if (!ds) return false;
    if (!ds->GetFieldValue(field, value)) return false;
    if (dsOut) *dsOut = ds;
    if (fieldOut) *fieldOut = field;
    return true;
}

bool TfrEngine::SystemVariable(const std::string& u, Variant& value) {
    TfrBand* lineBand = curDataBand_;
    if (u == "PAGE#") {
        value = pageNo_;
    } else if (u == "TOTALPAGES") {
        value = totalPages_;
    } else if (u == "DATE") {
        value = Variant::FromDate(DateOf(startTime_));
    } else if (u == "TIME") {
        value = Variant::FromDate(TimeOf(startTime_));
    } else if (u == "LINE#") {
        if (curBand_ && curBand_->Type == btGroupHeader)
            value = groupOrdinal_;
        else
            value = lineBand ? lineBand->LineNo : 0;
    } else if (u == "LINETHROUGH#") {
        value = lineBand ? lineBand->LineThrough : 0;
    } else if (u == "COLUMN#") {
        value = column_;
    } else if (u == "CURRENT#") {
        value = current_ + 1;
    } else if (u == "VALUE") {
        value = lastValue_;
    } else if (u == "FINALPASS") {
        value = final_;
    } else {
        return false;
    }
    return true;
}

bool TfrEngine::ObjectProperty(const std::string& nameIn, Variant& value) {
    std::string name = UpperCase(nameIn);
    TfrView* v = curView_;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find('"') == std::string::npos) {
        std::string obj = nameIn.substr(0, dot);
        size_t d2 = obj.rfind('.');
        if (d2 != std::string::npos) obj = obj.substr(d2 + 1);
        TfrView* found =
            (curView_ && SameText(curView_->Name, obj)) ? curView_ : (page_ ? page_->FindObject(obj) : nullptr);
        if (!found) return false;
        v = found;
        name = name.substr(dot + 1);
    }
    if (!v) return false;
    auto* m = dynamic_cast<TfrMemoView*>(v);
    if (name == "VISIBLE")
        value = v->Visible;
    else if (name == "NAME")
        value = v->Name;
    else if (name == "LEFT")
        value = v->x;
    else if (name == "TOP")
        value = v->y;
    else if (name == "WIDTH")
        value = v->dx;
    else if (name == "HEIGHT")
        value = v->dy;
    else if (name == "FILLCOLOR")
        value = static_cast<int64_t>(v->FillColor);
    else if (name == "TAG")
        value = v->Tag;
    else if (name == "TEXT" || name == "MEMO")
        value = frJoinLines(
            [&] {
                std::vector<std::string> l;
                for (int i = 0; i < v->Memo.Count(); ++i) l.push_back(v->Memo[i]);
                return l;
            }(),
            "\r\n");
    else if (m && name == "FONTNAME")
        value = m->Font.Name;
    else if (m && name == "FONTSIZE")
        value = m->Font.Size;
    else if (m && name == "FONTSTYLE")
        value = static_cast<int>(m->Font.Style);
    else if (m && name == "FONTCOLOR")
        value = static_cast<int64_t>(m->Font.Color);
    else if (m && name == "ADJUST")
        value = m->Adjust();
    else
        return false;
    return true;
}

Variant TfrEngine::GetValue(const std::string& nameIn, bool) {
    struct Depth {
        int& d;
        explicit Depth(int& x) : d(x) {
            if (++d > 64) {
                --d;
                throw EfrPrepareError("names nested too deeply");
            }
        }
        ~Depth() { --d; }
    } depth(lookupDepth_);
    std::string name = Trim(nameIn);
    auto z = [&](Variant v) {
        double x;
        if (hideZeros_ && !v.IsString() && frToNumber(v, x) && x == 0) return Variant::Null();
        return v;
    };
    Variant v;
    if (r_.OnGetValue) {
        r_.OnGetValue(name, v);
        if (!v.IsEmpty() && !(v.IsString() && v.StringRef().empty())) return z(v);
    }
    for (const auto& e : r_.FVal) {
        if (!SameText(e.Item, name)) continue;
        switch (e.Typ) {
            case 1: {
                std::string ref = e.Dataset.empty() ? e.Field : e.Dataset + "." + e.Field;
                if (LookupField(ref, v)) return z(v);
                return Variant(std::string());
            }
            case 2:
                if (e.OtherKind == 1) return z(Calc(e.Field));
                {
                    static const char* sys[] = {"PAGE#",        "",        "DATE",     "TIME",      "LINE#",
                                                "LINETHROUGH#", "COLUMN#", "CURRENT#", "TOTALPAGES"};
                    if (e.OtherKind >= 0 && e.OtherKind < 9 && SystemVariable(sys[e.OtherKind], v)) return z(v);
                }
                return Variant(std::string());
            case 3:
                return z(Calc(e.Field));
            default:
                return Variant(std::string());
        }
    }
    std::string u = frUpperName(name);
    auto var = r_.Variables.find(u);
    if (var != r_.Variables.end()) return z(var->second);
    if (u == "FREESPACE") return Variant(curBottom_ - curY_);
    if (u == "CURY") return Variant(curY_);
    if (u == "PAGEHEIGHT") return Variant(pageHpx_);
    if (u == "PAGEWIDTH") return Variant(pageWpx_);
    if (u == "MROK") return Variant(1);
    if (u == "MRCANCEL") return Variant(2);
    if (ObjectProperty(name, v)) return v;
    TColor c;
    if (StartsText("cl", name) && frColorByName(name, c)) return Variant(static_cast<int64_t>(c));
    if (LookupField(name, v)) return z(v);
    if (SystemVariable(UpperCase(name), v)) return z(v);
    if (u == "REPORTTITLE") return Variant(r_.Title);
    if (TfrParser::IsPlainName(name)) throw EfrPrepareError("Undefined symbol: " + name);
    return z(Calc(name));
}

TfrBand* TfrEngine::FindDataBand(const std::string& name) const {
    std::string n = Trim(name);
    for (const auto& b : bands_)
        if (b->IsDataKind() && SameText(b->View->Name, n)) return b.get();
    return nullptr;
}

Variant TfrEngine::Aggregate(const std::string& fn, const std::vector<std::string>& args) {
    bool count = fn == "COUNT";
    std::string expr = count ? std::string() : (args.empty() ? std::string() : args[0]);
    std::string bandName =
        count ? (args.empty() ? std::string() : args[0]) : (args.size() > 1 ? args[1] : std::string());
    size_t visArg = count ? 1 : 2;
    bool visibleOnly = !(args.size() > visArg && Trim(args[visArg]) == "1");
    TfrBand* db = Trim(bandName).empty() ? nullptr : FindDataBand(bandName);
    if (!count && !db) {
        std::string f = Trim(expr);
        if (f.size() > 2 && f.front() == '[' && f.back() == ']' && frMatchBracket(f, 0) == f.size() - 1)
            f = f.substr(1, f.size() - 2);
        TfrDataset* ds = nullptr;
        std::string field;
        Variant probe;
        if (f.find('.') != std::string::npos && LookupField(f, probe, &ds, &field)) {
            // The whole data set, whatever band prints the call.
            TfrAggregate a;
            std::string pos = ds->SavePosition();
            ds->First();
            while (!ds->Eof()) {
                Variant v;
                ds->GetFieldValue(field, v);
                double x = 0;
                frToNumber(v, x);
                a.Sum += x;
                a.Min = a.Any ? std::min(a.Min, x) : x;
                a.Max = a.Any ? std::max(a.Max, x) : x;
                a.Any = true;
                ++a.Count;
                ds->Next();
            }
            ds->RestorePosition(pos);
            if (fn == "SUM") return Variant(a.Sum);
            if (fn == "MIN") return Variant(a.Min);
            if (fn == "MAX") return Variant(a.Max);
            return Variant(a.Count ? a.Sum / static_cast<double>(a.Count) : 0.0);
        }
    }
    TfrBand* footer = curBand_;
    if (!footer || !footer->IsFooterKind()) return Variant();
    std::string key = fn + "(";
    for (const auto& a : args) key += a + "\x01";
    TfrAggregate& slot = footer->Aggs[key];
    if (accumulating_) {
        if (db && lastDataPrinted_ != db) return Variant(0);
        if (visibleOnly && !lastDataVisible_) return Variant(0);
        double x = 1;
        if (!count) {
            Variant v = Calc(expr);
            x = 0;
            frToNumber(v, x);
        }
        slot.Sum += x;
        slot.Min = slot.Any ? std::min(slot.Min, x) : x;
        slot.Max = slot.Any ? std::max(slot.Max, x) : x;
        slot.Any = true;
        ++slot.Count;
        return Variant(0);
    }
    if (count) return Variant(static_cast<int64_t>(slot.Count));
    if (fn == "SUM") return Variant(slot.Sum);
    if (fn == "MIN") return Variant(slot.Min);
    if (fn == "MAX") return Variant(slot.Max);
    return Variant(footer->Seen ? slot.Sum / static_cast<double>(footer->Seen) : 0.0);
}

bool TfrEngine::CallFunction(const std::string& name, const std::vector<std::string>& args, Variant& result) {
    auto arg = [&](size_t i) { return i < args.size() ? Calc(args[i]) : Variant(); };
    auto num = [&](size_t i) {
        double x = 0;
        frToNumber(arg(i), x);
        return x;
    };
    const std::string& n = name;
    if (n == "SUM" || n == "AVG" || n == "MIN" || n == "MAX" || n == "COUNT") {
        result = Aggregate(n, args);
        return true;
    }
    if (n == "DAYOF" || n == "MONTHOF" || n == "YEAROF") {
        int y, m, d;
        DecodeDate(num(0), y, m, d);
        result = n == "DAYOF" ? d : n == "MONTHOF" ? m : y;
        return true;
    }
    if (n == "FORMATDATETIME") {
        result = FormatDateTime(arg(0).AsString(), num(1));
        return true;
    }
    if (n == "FORMATFLOAT") {
        result = FormatFloat(arg(0).AsString(), num(1));
        return true;
    }
    if (n == "FORMATTEXT") {
        result = FormatMaskText(arg(0).AsString(), arg(1).AsString());
        return true;
    }
    if (n == "LENGTH") {
        result = static_cast<int64_t>(frUtf8Length(arg(0).AsString()));
        return true;
    }
    if (n == "LOWERCASE" || n == "UPPERCASE") {
        result = Utf8Case(arg(0).AsString(), n == "UPPERCASE");
        return true;
    }
    if (n == "TRIM") {
        result = Trim(arg(0).AsString());
        return true;
    }
    if (n == "POS") {
        result = frUtf8Pos(arg(0).AsString(), arg(1).AsString());
        return true;
    }
    if (n == "NAMECASE") {
        std::string s = Utf8Case(arg(0).AsString(), false);
        std::string first = frUtf8Copy(s, 1, 1);
        result = Utf8Case(first, true) + s.substr(first.size());
        return true;
    }
    if (n == "MAXNUM" || n == "MINNUM") {
        Variant a = arg(0), b = arg(1);
        bool less = TfrParser::Compare(a, b, 2).AsInteger() != 0;
        result = (n == "MAXNUM") == less ? b : a;
        return true;
    }
    if (n == "INPUT" || n == "MESSAGEBOX")
        throw EfrPrepareError(frUnsupportedText(n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    for (auto& lib : frFunctionLibraries()) {
        auto it = std::find(lib->List.begin(), lib->List.end(), n);
        if (it == lib->List.end()) continue;
        lib->parser_ = &parser_;
        lib->DoFunction(static_cast<int>(it - lib->List.begin()), args.size() > 0 ? args[0] : std::string(),
                        args.size() > 1 ? args[1] : std::string(), args.size() > 2 ? args[2] : std::string(), result);
        return true;
    }
    if (n.find('.') != std::string::npos)
        throw EfrPrepareError(
            frUnsupportedText("object method " + n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    if (n == "NEWPAGE") {
        newPageRequested_ = true;
        return true;
    }
    if (n == "STOPREPORT") {
        stop_ = true;
        return true;
    }
    if (n == "NEWCOLUMN" || n == "SHOWBAND")
        throw EfrPrepareError(frUnsupportedText(n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    if (n == "INC" || n == "DEC") {
        std::string var = frUpperName(Trim(args.empty() ? std::string() : args[0]));
        Variant& slot = r_.Variables[var];
        slot = TfrParser::Add(slot.IsClear() ? Variant(0) : slot, Variant(n == "INC" ? 1 : -1));
        return true;
    }
    if (n == "SETARRAY" || n == "GETARRAY") {
        std::string key = frUpperName(Trim(args.empty() ? std::string() : args[0])) + "[" + arg(1).AsString() + "]";
        if (n == "SETARRAY")
            r_.Variables[key] = arg(2);
        else {
            auto it = r_.Variables.find(key);
            result = it == r_.Variables.end() ? Variant() : it->second;
        }
        return true;
    }
    if (r_.OnUserFunction && curBand_) {
        r_.OnUserFunction(n, args.size() > 0 ? args[0] : std::string(), args.size() > 1 ? args[1] : std::string(),
                          args.size() > 2 ? args[2] : std::string(), result);
        return true;
    }
    return false;
}

void TfrEngine::Assign(const std::string& targetIn, const Variant& value) {
    std::string target = Trim(targetIn);
    TfrView* v = curView_;
    std::string prop = target;
    size_t dot = target.rfind('.');
    if (dot != std::string::npos) {
        std::string obj = target.substr(0, dot);
        prop = target.substr(dot + 1);
        if (curView_ && SameText(curView_->Name, obj))
            v = curView_;
        else
            v = page_ ? page_->FindObject(obj) : nullptr;
        if (!v) throw EfrPrepareError("script: unknown object " + obj + Where());
    }
    std::string p = UpperCase(prop);
    auto* m = v ? dynamic_cast<TfrMemoView*>(v) : nullptr;
    auto color = [&] { return static_cast<TColor>(value.IsClear() ? 0 : value.AsInt64()); };
    if (v) {
        if (p == "VISIBLE") {
            v->Visible = TfrParser::IsTrue(value);
            return;
        }
        if (p == "FILLCOLOR") {
            v->FillColor = color();
            return;
        }
        if (p == "TEXT" || p == "MEMO") {
            v->Memo.Clear();
            for (auto& l : frSplitLines(value.AsString())) v->Memo.Add(l);
            return;
        }
        if (p == "LEFT" || p == "TOP" || p == "WIDTH" || p == "HEIGHT") {
            double d = value.IsClear() ? 0 : value.AsDouble();
            int x = std::isfinite(d) ? static_cast<int>(std::clamp(d, -1e6, 1e6)) : 0;
            (p == "LEFT" ? v->x : p == "TOP" ? v->y : p == "WIDTH" ? v->dx : v->dy) = x;
            return;
        }
        if (m && p == "FONTCOLOR") {
            m->Font.Color = color();
            return;
        }
        if (m && p == "FONTNAME") {
            m->Font.Name = value.AsString();
            return;
        }
        if (m && p == "FONTSIZE") {
            m->Font.Size = std::clamp(value.AsInteger(), 1, 1000);
            return;
        }
        if (m && p == "FONTSTYLE") {
            m->Font.Style = static_cast<unsigned>(value.AsInteger()) & 15;
            return;
        }
        if (m && p == "ADJUST") {
            m->SetAdjust(value.AsInteger());
            return;
        }
        if (dot != std::string::npos) throw EfrPrepareError("script: unknown property " + target + Where());
    }
    size_t br = target.find('[');
    if (br != std::string::npos && target.back() == ']') {
        std::string key = frUpperName(Trim(target.substr(0, br))) + "[" +
                          Calc(target.substr(br + 1, target.size() - br - 2)).AsString() + "]";
        r_.Variables[key] = value;
        return;
    }
    std::string up;
    if (!TfrParser::IsPlainName(target, &up) || up.find('.') != std::string::npos)
        throw EfrPrepareError("script: cannot assign to " + target + Where());
    r_.Variables[up] = value;
}
