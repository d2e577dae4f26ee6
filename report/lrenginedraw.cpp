// The band engine's drawing of the prepared objects into the PDF canvas.
#include "report/lrengine.h"

#include <algorithm>
#include <cmath>

#include "report/lrbarc.h"
#include "report/lrengineimpl.h"

using namespace lrengineimpl;

namespace {

// Line height and the gaps inside a memo's frame: measuring and drawing must
// agree on them.
int MemoEm(const TfrMemoView& m) { return std::max(1, frRound(m.Font.Size * 4.0 / 3.0)); }
// With a FrameWidth of 2 and GapX 0 the text starts 3 in from the edge.
int MemoGapX(const TfrMemoView& m) { return frRound(m.FrameWidth / 2) + 2 + m.GapX; }
// The rounded half frame is halved once more as an integer: a FrameWidth of 4 gives 2 / 2 + 1, so
// 2 plus GapY.
int MemoGapY(const TfrMemoView& m) { return frRound(m.FrameWidth / 2) / 2 + 1 + m.GapY; }

// Four quarter circles clockwise from the top right; cairo adds the straight sides between them.
// The new sub-path prevents a line from any earlier point to the first arc.
void RoundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

TfrTextBlock TfrEngine::LayoutMemo(TfrMemoView& m) {
    int em = MemoEm(m);
    int gapx = MemoGapX(m);
    std::string text = MemoText(m.Memo);
    if (m.Memo.Count() == 0) return TfrTextBlock();
    bool wrap = m.Flags & flWordWrap;
    // The gap counts on both sides: dx 100 with gapx 3 leaves 94 for wrapping. Without wrapping
    // the layout gets -1 for no limit, and with it at least 1, even if the gaps exceed the memo.
    double width = m.dx - 2.0 * gapx;
    TfrTextBlock b =
        canvas_.Layout(text, m.Font, em, wrap ? std::max(1.0, width) : -1, wrap, m.ParagraphGap, m.Justify);
    // Changes the view itself, which is why callers pass a clone and must read x and dx after this
    // call.
    if (m.Flags & flAutoSize) {
        // With the widest line at 80, a FrameWidth of 2 and gapx 3, the new width is 80 + 4 + 2 +
        // 6 - 4, so 88.
        int nw = static_cast<int>(std::ceil(b.Widest + 2 * m.FrameWidth + 2 + 2 * gapx - 4));
        // Keeps the right edge in place: growing from 100 to 130 moves x by -30.
        if (m.Alignment == 1) m.x += m.dx - nw;
        m.dx = nw;
    }
    return b;
}

// Three lines with em 16, spacing 2 and gapy 1 need 3 * 18 + 2, so 56. PrepareObjects stretches
// bands by this figure and DrawMemoBlock aligns by it.
int TfrEngine::MemoRequired(const TfrMemoView& m, const TfrTextBlock& b) const {
    return b.LineCount * (MemoEm(m) + m.LineSpacing) + 2 * MemoGapY(m);
}

// Paints from back to front: shadow, background, clipped text, and the frame last so that nothing
// covers it.
void TfrEngine::DrawMemoBlock(TfrMemoView& m, const TfrTextBlock& b, double x, double y) {
    if (!canvas_.Drawing()) return;
    if (auto* rr = dynamic_cast<TfrRoundRectView*>(&m)) {
        cairo_t* cr = canvas_.Context();
        if (rr->ShadowWidth > 0)
            canvas_.FillRect(x + rr->ShadowWidth, y + rr->ShadowWidth, m.dx, m.dy, rr->ShadowColor);
        if (rr->RoundRect && m.FillColor != clNone) {
            // The radius is capped at half the shorter side, or the corner arcs would overlap. A
            // curve of 40 on a 100 by 30 memo gives 15 and not 20.
            double r = std::min<double>(rr->RoundRectCurve / 2.0, std::min(m.dx, m.dy) / 2.0);
            TfrRGB c = frColorToRGB(m.FillColor);
            RoundedRectPath(cr, x, y, m.dx, m.dy, r);
            cairo_set_source_rgb(cr, c.R, c.G, c.B);
            cairo_fill(cr);
        } else {
            canvas_.FillRect(x, y, m.dx, m.dy, m.FillColor);
        }
    } else {
        canvas_.FillRect(x, y, m.dx, m.dy, m.FillColor);
    }
    if (b.LineCount > 0) {
        int lh = MemoEm(m) + m.LineSpacing;
        int gapx = MemoGapX(m);
        int required = MemoRequired(m, b);
        int gapy = MemoGapY(m);
        double y0 = y + gapy;
        // Layout 1 centres and 2 puts the text at the bottom: with dy 60 and 40 required, the
        // shift is 10 or 20. Text taller than the memo gets a negative shift and is cut by the
        // clip.
        if (m.Layout == 1)
            y0 += (m.dy - required) / 2;
        else if (m.Layout == 2)
            y0 += m.dy - required;
        canvas_.PushClip(x, y, m.dx, m.dy);
        for (int i = 0; i < b.LineCount; ++i) {
            double top = y0 + i * lh;
            // Lines starting below the memo are skipped; one that starts inside and runs over is
            // cut by the clip.
            if (top >= y + m.dy) break;
            double lw = b.LineWidths[static_cast<size_t>(i)];
            PangoLayoutLine* line = pango_layout_get_line_readonly(b.Layout.get(), i);
            // The first line of a paragraph is moved in, which affects only left-aligned and
            // justified text.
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
    // This test also covers DrawShape and DrawBarCode, which take the cairo context without
    // asking.
    if (!canvas_.Drawing()) return;
    if (auto* m = dynamic_cast<TfrMemoView*>(&v)) {
        // Layout may move a growing right-aligned memo to the left.
        double left = m->x;
        TfrTextBlock b = LayoutMemo(*m);
        // The given x was computed from the old left edge, so the shift made by the layout is
        // added here.
        DrawMemoBlock(*m, b, x + (m->x - left), y);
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
    // Without this test an empty picture would lead to a division by zero below.
    if (!pic.Empty() && p.dx > 0 && p.dy > 0) {
        double w = pic.Width(), h = pic.Height();
        double dw = w, dh = h;
        if (p.Flags & flStretched) {
            if (p.Flags & flPictRatio) {
                // The smaller factor makes the whole picture fit: 200 by 100 in a 100 by 100 box
                // gives k 0.5 and a size of 100 by 50.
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
            // An unstretched picture larger than its box gets a negative offset here, so the clip
            // cuts the same amount from both sides.
            px = x + (p.dx - dw) / 2;
            py = y + (p.dy - dh) / 2;
        }
        canvas_.PushClip(x, y, p.dx, p.dy);
        canvas_.DrawSurface(pic.Surface(), w, h, px, py, dw, dh);
        canvas_.PopClip();
    }
    DrawFrame(p, x, y);
}

// Draws along the top edge if the view is wider than tall, otherwise along the left edge; equal
// sides count as vertical. The stretch rule in ShowBandImpl relies on the same comparison.
void TfrEngine::DrawLineView(TfrLineView& l, double x, double y) {
    if (l.dx > l.dy)
        canvas_.Line(x, y, x + l.dx, y, l.FrameWidth, l.FrameColor, l.FrameStyle);
    else
        canvas_.Line(x, y, x, y + l.dy, l.FrameWidth, l.FrameColor, l.FrameStyle);
}

void TfrEngine::DrawShape(TfrShapeView& s, double x, double y) {
    cairo_t* cr = canvas_.Context();
    double w = s.dx, h = s.dy;
    // Builds the outline moved inwards by in on each side: 0 for filling, and half the frame width
    // for the stroke, so that the line stays within the box.
    auto path = [&](double in) {
        double x0 = x + in, y0 = y + in, ww = w - 2 * in, hh = h - 2 * in;
        cairo_new_path(cr);
        switch (s.ShapeType) {
            case frstRoundRect: {
                // Whole-number division: a shorter side of 30 gives a radius of 7.
                double r = static_cast<int>(std::min(ww, hh)) / 4;
                RoundedRectPath(cr, x0, y0, ww, hh, r);
                break;
            }
            case frstEllipse:
                if (ww > 0 && hh > 0) {
                    // The scale makes an ellipse of a unit circle. It is undone before the stroke
                    // so that the pen keeps an even width; the path itself survives the restore. A
                    // zero size is skipped because cairo cannot scale by zero.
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
    // A diagonal is a single line and encloses nothing to fill.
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
            // With a frame width of 2 the first line covers 0 to 2 and the second, centred at 5,
            // covers 4 to 6, which leaves a gap as wide as the line.
            path(s.FrameWidth * 2.5);
            cairo_stroke(cr);
        }
    }
}

void TfrEngine::DrawCheckBox(TfrCheckBoxView& c, double x, double y) {
    canvas_.FillRect(x, y, c.dx, c.dy, c.FillColor);
    if (c.Checked) {
        // The mark is two crossing lines kept 4 inside the box. It takes the frame's colour, or
        // black when the frame has none, so it stays visible.
        canvas_.Line(x + 4, y + 4, x + c.dx - 4, y + c.dy - 4, 3, c.FrameColor == clNone ? clBlack : c.FrameColor,
                     frsSolid);
        canvas_.Line(x + 4, y + c.dy - 4, x + c.dx - 4, y + 4, 3, c.FrameColor == clNone ? clBlack : c.FrameColor,
                     frsSolid);
    }
    DrawFrame(c, x, y);
}

void TfrEngine::DrawBarCode(TfrBarCodeView& b, double x, double y) {
    std::string text = b.Memo.Count() > 0 ? Trim(b.Memo[0]) : std::string();
    // An empty text or a lone zero draws nothing, not even the background.
    if (text.empty() || text == "0") return;
    const TfrBarcodeKind* kind = frBarcodeKind(b.BarType);
    if (!kind) return;
    // A digits-only kind never receives other characters: a fixed number is encoded in their
    // place.
    if (kind->NumericOnly && text.find_first_not_of("0123456789") != std::string::npos) text = "12345678";
    int option2 = 0;
    if (b.CheckSum && (kind->Symbology == 8 || kind->Symbology == 9)) option2 = 1;
    TfrZintSymbol sym = frZintEncode(kind->Symbology, text, b.Name, option2);
    // The width follows from the encoded symbol and the zoom, not from the view's dx.
    double w = frZintWidth(*sym) * b.Zoom;
    int textH = b.ShowText ? 14 : 0;
    // The caption takes 14 from the height, so a dy of 60 leaves 46 for the bars; very low views
    // still get 1.
    double h = std::max(1, b.dy - textH);
    canvas_.FillRect(x, y, w, b.dy, clWhite);
    frDrawZintMatrix(canvas_.Context(), *sym, x, y, w, h, false, 0);
    if (b.ShowText) {
        TfrFont f;
        std::string shown = frZintText(*sym);
        // Some symbols come back without a readable text, and the encoded input is shown then.
        if (shown.empty()) shown = text;
        TfrTextBlock t = canvas_.Layout(shown, f, 13, -1, false, 0, false);
        if (t.LineCount > 0) canvas_.DrawLine(t, 0, x + (w - t.LineWidths[0]) / 2, y + h, clBlack, 0);
    }
}
