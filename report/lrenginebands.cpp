// The band engine's band printing and data loop: objects of a band filled for
// one print, page breaks, groups, master/detail levels and aggregates.
#include "report/lrengine.h"

#include <algorithm>
#include <cmath>

#include "report/lrengineimpl.h"
#include "report/lrformat.h"

using namespace lrengineimpl;

namespace {

// Bit order here differs from a plain copy: 1 is italic and 2 is bold, so a stored 3 gives italic
// and bold together. Bits above 8 are ignored.
unsigned HighlightStyle(unsigned bits) {
    unsigned s = 0;
    if (bits & 1) s |= fsItalic;
    if (bits & 2) s |= fsBold;
    if (bits & 4) s |= fsUnderline;
    if (bits & 8) s |= fsStrikeOut;
    return s;
}

}  // namespace

// Keeps a cloned view together with its laid-out text, so ShowBandImpl draws exactly the layout
// that PrepareObjects measured. Text is filled for memos alone; other objects leave it default.
struct TfrEngine::Prepared {
    std::unique_ptr<TfrView> View;
    TfrTextBlock Text;
};

// ---------------------------------------------------------------------------
// Bands
// ---------------------------------------------------------------------------

bool TfrEngine::ShowBandImpl(TfrBand* b, bool fitTest) {
    // Value lookups such as DefaultDataset and Aggregate depend on curBand_, so it is set again
    // below after each step that may print other bands.
    curBand_ = b;
    if (r_.OnBeginBand) r_.OnBeginBand(b->View);
    // The band's script runs with this clone as the current view, so a Visible or colour it sets
    // without naming another object lasts for this one print.
    auto bandState = b->View->Clone();
    if (!b->View->Script.empty()) {
        TfrView* savedView = curView_;
        curView_ = bandState.get();
        ScriptOf(b->View, b->View->Script).Run(*this);
        curView_ = savedView;
    }
    // NEWPAGE in a script only raises a flag; the break happens here, before any object of the
    // band is prepared. The flag is cleared first so that a band printed during the break does not
    // ask for another one.
    if (newPageRequested_) {
        newPageRequested_ = false;
        NewPage(true);
        curBand_ = b;
    }
    bool visible = bandState->Visible && b->View->Visible;
    // A hidden band takes no height and returns false, which Flush keeps as lastDataVisible_. This
    // exit also skips the aggregate reset at the end of the method.
    if (!visible) {
        if (b->ChildBand && (b->View->Flags & flBandPrintChildIfNotVisible)) ShowBand(b->ChildBand);
        curBand_ = b;
        if (r_.OnEndBand) r_.OnEndBand(b->View);
        return false;
    }
    int height = 0;
    auto objs = PrepareObjects(b, height);
    // Page footers, overlays, bands printed as part of the page frame and calls with fitTest off
    // are placed at curY_ without any test, so they cannot start a break of their own.
    bool fits = b->Type == btPageFooter || b->Type == btOverlay || !fitTest || inPageFrame_;
    if (!fits) {
        // Continuations and a kept child must fit together with the band. With height 40, one
        // continuation of 20 and a child of 30, need is 90, so at curY_ 950 and a bottom of 1000
        // the band moves on.
        int need = height;
        for (TfrBand* c : b->Continuations) need += c->View->dy;
        if ((b->View->Flags & flBandKeepChild) && b->ChildBand) need += b->ChildBand->View->dy;
        // The second condition keeps a band taller than the page from breaking when it already
        // stands at the top, which would only leave an empty page before it.
        if (curY_ + need > curBottom_ && curY_ > pageTopY_) {
            NewColumnOrPage();
            curBand_ = b;
            // Everything is evaluated again because values such as PAGE# or COLUMN# may differ
            // after the break. The height is measured anew with it.
            objs = PrepareObjects(b, height);
        }
    }
    bool frame = b->Type == btPageHeader || b->Type == btPageFooter || b->Type == btOverlay;
    // Columns count from 1. With a width of 300 and a gap of 10, column 2 is shifted by 310, while
    // page headers, footers and overlays stay at the left edge.
    double ox = frame ? 0 : (column_ - 1) * (colWidth_ + page_->ColGap);
    // Other passes skip the drawing but still move curY_ and break pages, so that the page count
    // comes out of the same layout.
    if (final_) {
        bool stretched = b->View->Flags & flStretched;
        for (auto& p : objs) {
            TfrView& v = *p.View;
            if (stretched && (v.Flags & flStretched) && !dynamic_cast<TfrLineView*>(&v))
                v.dy = std::max(v.dy, height - v.y);
            // A line grows only when DrawLineView would draw it vertically, that is with dx <= dy.
            // Stretching a horizontal line could make it taller than wide and turn its direction.
            if (stretched && (v.Flags & flStretched) && dynamic_cast<TfrLineView*>(&v) && v.dx <= v.dy)
                v.dy = std::max(v.dy, height - v.y);
            curView_ = &v;
            if (auto* m = dynamic_cast<TfrMemoView*>(&v))
                DrawMemoBlock(*m, p.Text, v.x + ox, curY_ + v.y);
            else
                DrawObject(v, v.x + ox, curY_ + v.y, height);
        }
        // The clones die with objs, so curView_ must not keep pointing at the last one.
        curView_ = nullptr;
    }
    // The cursor moves by the stretched height before the child is shown, which puts the child
    // directly below.
    curY_ += height;
    if (b->ChildBand) ShowBand(b->ChildBand);
    curBand_ = b;
    // Data bands and group headers are left out because DataLoop and NextWithGroups handle this
    // flag themselves, after the record or the whole group.
    if (!b->IsDataKind() && b->Type != btGroupHeader && b->Type != btPageHeader && b->Type != btPageFooter &&
        (b->View->Flags & flBandNewPageAfter))
        NewPage(false);
    curBand_ = b;
    if (r_.OnEndBand) r_.OnEndBand(b->View);
    // Totals are cleared after printing, when the footer's own memos have already read them; the
    // next accumulation then starts from nothing.
    if (b->IsFooterKind() && b->Type != btPageFooter) ResetAggregates(b);
    if (b->Type == btPageFooter) ResetAggregates(b);
    return true;
}

// Null is accepted because callers pass Footer and GroupFooter links that may not be set.
// Aggregate creates the slots again on first use.
void TfrEngine::ResetAggregates(TfrBand* footer) {
    if (!footer) return;
    footer->Aggs.clear();
    footer->Seen = 0;
}

// Works on clones, with y made relative to the band's top, and leaves out objects that
// PrepareObject rejects. The height starts at the designed dy and can only grow.
std::vector<TfrEngine::Prepared> TfrEngine::PrepareObjects(TfrBand* b, int& height) {
    std::vector<Prepared> out;
    height = b->View->dy;
    bool stretched = b->View->Flags & flStretched;
    for (TfrView* o : b->Objects) {
        Prepared p;
        p.View = o->Clone();
        p.View->y -= b->View->y;
        int needed = 0;
        // The design object stays the key for compiled scripts and for LastText, since a clone has
        // a new address at each print.
        origView_ = o;
        if (!PrepareObject(*p.View, b, needed)) continue;
        if (auto* m = dynamic_cast<TfrMemoView*>(p.View.get())) {
            p.Text = LayoutMemo(*m);
            needed = MemoRequired(*m, p.Text);
            // Both the band and the memo must carry the stretch flag. A memo at y 5 that needs 42
            // raises a band of 30 to 47.
            if (stretched && (m->Flags & flStretched)) height = std::max(height, m->y + needed);
        }
        out.push_back(std::move(p));
    }
    origView_ = nullptr;
    curView_ = nullptr;
    return out;
}

// Returns false when the object is not to be printed: hidden, or a repeated text under
// flHideDuplicates. The script runs first, so what it sets on Visible, text or colours is seen by
// all later steps.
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
            // The first line decides: if it is just a bracketed blob field, the field's text
            // replaces all lines of the memo. LookupField must come before IsBlobField because it
            // supplies ds.
            if (v.Memo.Count() >= 1 && IsBracketed(v.Memo[0], inner) && LookupField(inner, tmp, &ds, &field) &&
                ds->IsBlobField(field)) {
                std::string text;
                ds->GetFieldText(field, text);
                v.Memo.Clear();
                for (auto& l : frSplitLines(text)) v.Memo.Add(l);
            }
        }
        // A copy is compared with the lines after the handler. If the handler changed anything,
        // its text is taken as final and brackets in it are not expanded.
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
            // Must be off before the highlight condition, where a zero has to compare as zero and
            // not as null.
            hideZeros_ = false;
            // Runs after the lines were expanded, so VALUE in the condition is the last value
            // printed in this memo.
            if (!Trim(memo->HighlightStr).empty() && TfrParser::IsTrue(Calc(memo->HighlightStr))) {
                memo->Font.Style = HighlightStyle(memo->HighlightFontStyle);
                memo->Font.Color = memo->HighlightFontColor;
                memo->FillColor = memo->HighlightFillColor;
            }
            if ((v.Flags & flHideDuplicates) && b) {
                std::string t = v.Memo.Text();
                // Of the texts A, A, B in succession the second is dropped. The remembered texts
                // are cleared when a data band starts and when group headers print, so the first
                // record there shows its text again.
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
                        // The prefix is stripped only if the bytes are not already a known
                        // picture. A first byte of 3 followed by "jpg" gives that extension and
                        // removes four bytes.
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
                // Numbers are cut to whole ones first, so 0.5 leaves the box empty and 1 checks
                // it. Other values go by the parser's own truth rule.
                cb->Checked = frToNumber(r, x) ? std::trunc(x) != 0 : TfrParser::IsTrue(r);
            } else if (hostText && v.Memo.Count() > 0) {
                // Text set by the handler is not calculated; only a literal 1 checks the box.
                cb->Checked = Trim(v.Memo[0]) == "1";
            }
        }
    } catch (const EfrPrepareError& e) {
        // The place is added once: messages that already name an object, or that report an
        // unsupported feature, pass through unchanged.
        if (StartsStr("unsupported LazReport feature", e.Message()) ||
            e.Message().find(" (object ") != std::string::npos)
            throw;
        throw EfrPrepareError(e.Message() + Where());
    }
    return true;
}

// Text outside brackets is copied as it is, and an opening bracket without a partner ends the
// expansion with the rest of the line kept literally.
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
        // For "Sum [a] kg", p is 4 and e is 6, so inner is "a" and the scan goes on at index 7.
        std::string inner = line.substr(p + 1, e - p - 1);
        std::string expr = inner, fmt;
        bool hasFmt = frSplitInlineFormat(inner, expr, fmt);
        Variant v = GetValue(expr, true);
        // Set after the evaluation, so VALUE inside a placeholder still gives the value of the one
        // before it.
        lastValue_ = v;
        int format = curView_ ? curView_->Format : 0;
        std::string formatStr = curView_ ? curView_->FormatStr : std::string();
        // The object's own format applies to memos alone; an inline format in the brackets works
        // for other views too.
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
    // Emptying pending_ before printing keeps these bands from being printed twice if Flush is
    // entered again, and lets new ones queue up.
    list.swap(pending_);
    for (TfrBand* band : list) {
        if (band->IsDataKind()) {
            curDataBand_ = band;
            bool shown = ShowBand(band);
            for (TfrBand* c : band->Continuations) ShowBand(c);
            // Set even if the band was hidden, so DataLoop counts the record as a line either way.
            band->Printed = true;
            lastDataVisible_ = shown;
            // Comes after the band is out, so a footer printed by a page break inside ShowBand
            // does not yet include this record.
            AfterDataRecord(band);
        } else {
            ShowBand(band);
        }
        if (stop_) break;
    }
}

// Runs the aggregate memos of all footers through ExpandLine and throws the text away; with
// accumulating_ on, Aggregate adds to its slots instead of reading them. Aggregate itself filters
// by data band and visibility.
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

// Prints the headers from index from inwards, since a change in an outer group restarts all groups
// inside it.
void TfrEngine::ShowGroupHeaders(size_t from) {
    for (size_t i = from; i < groups_.size(); ++i) {
        TfrBand* g = groups_[i];
        curBand_ = g;
        // The value is stored now, on the group's first record, and NextWithGroups compares later
        // records with it.
        g->LastValue = Calc(g->View->Condition);
        ResetAggregates(g->GroupFooter);
        // Only the outermost group is counted; LINE# in a group header prints this number.
        if (i == 0) ++groupOrdinal_;
        ShowBand(g);
    }
    for (auto& b : bands_) b->LastText.clear();
}

// Steps to the next record and, at level 1, closes and reopens groups. Returns true if a group
// ended.
bool TfrEngine::NextWithGroups(TfrBand* b) {
    TfrDataset* ds = b->DS;
    ds->Next();
    if (b->Level != 1 || groups_.empty()) return false;
    for (size_t i = 0; i < groups_.size(); ++i) {
        TfrBand* g = groups_[i];
        // At the end of the data the first group already counts as changed, so all groups are
        // closed.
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
            // Tells DataLoop that the master footer is already printed, so that it does not follow
            // a second time after the last record.
            masterFooterByGroups_ = true;
        }
        // Footers go from the innermost group outwards: with three groups and i at 1, j runs 2,
        // then 1.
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
            // Queued and not printed at once, so the header appears only together with a record
            // that really prints.
            if (b->Header) pending_.push_back(b->Header);
            ResetAggregates(b->Footer);
            b->LineNo = 1;
        }
        return true;
    }
    return false;
}

// Levels are 1 for master, 2 for detail and 3 for subdetail; each record runs the whole loop of
// the next level before the data set moves on.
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
                // The count runs across all levels, so nested details use up the same limit.
                if (++records_ > r_.MaxRecords)
                    throw EfrPrepareError("the report has more than " + std::to_string(r_.MaxRecords) + " records");
                curDataBand_ = b;
                b->Printed = false;
                // A master waits in the queue while its details run. The first detail that flushes
                // prints the waiting headers and masters above itself, in order.
                pending_.push_back(b);
                if (level < deepest_) {
                    if (r_.OnMasterChanged) r_.OnMasterChanged(b->View, level + 1);
                    DataLoop(level + 1);
                    curDataBand_ = b;
                    // Still queued means no detail printed. The master is then printed alone if
                    // its flag allows, or else taken out, while a waiting header stays for the
                    // next record.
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
                // Tested after the step, so no empty page follows the last record.
                if (!ds->Eof() && (b->View->Flags & flBandNewPageAfter)) NewPage(false);
            }
            curDataBand_ = b;
            // An empty queue means the header went out, so a footer is due. Otherwise nothing was
            // printed under the header and it is dropped unprinted.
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

// A null band is accepted and gives false, as does a stopped report. The depth limit ends chains
// of child bands that lead back to themselves.
bool TfrEngine::ShowBand(TfrBand* b, bool fitTest) {
    if (!b || stop_) return false;
    if (++bandDepth_ > 64) {
        // Lowered by hand because the guard that does so on leaving is not yet built.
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
