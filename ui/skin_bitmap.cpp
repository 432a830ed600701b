/*
 * Measures, stretches, cuts and composes skin bitmaps, turns them into window regions and creates
 * skin fonts. The drawing helpers select their bitmaps through BitmapDc, which puts the old one
 * back when its scope ends. DrawSkinBackground builds on ComposeSkinBitmap, and BitmapToRegion
 * gathers runs of pixels that FlushRects merges in blocks.
 */
#include "ui/skin_bitmap.h"

#include <algorithm>

namespace {

// A memory DC with a bitmap selected for the life of the object.
class BitmapDc {
public:
    // The bitmap must outlive this object and must not be selected elsewhere, since a bitmap fits
    // into only one DC at a time.
    explicit BitmapDc(CBitmap& bmp) {
        dc_.CreateCompatibleDC(nullptr);
        old_ = dc_.SelectObject(&bmp);
    }
    ~BitmapDc() {
        if (old_) dc_.SelectObject(old_);
        dc_.DeleteDC();
    }
    CDC* operator->() { return &dc_; }
    CDC* get() { return &dc_; }
private:
    CDC dc_;
    CBitmap* old_ = nullptr;
};

constexpr size_t kRectsPerBlock = 2000;

// Empties the block even when no region could be made. The first part becomes result itself; later
// ones are merged into it and deleted.
void FlushRects(RGNDATA& block, HRGN& result) {
    HRGN part = ExtCreateRegion(nullptr, static_cast<DWORD>(block.rects.size()), &block);
    block.rects.clear();
    if (!part) return;
    if (!result) {
        result = part;
        return;
    }
    CombineRgn(result, result, part, RGN_OR);
    DeleteObject(part);
}

}  // namespace

// Gives 0 without a bitmap, which ExtractStripFrame and ComposeSkinBitmap rely on to reject an
// empty source.
int CEnBitmap::GetWidth() const {
    BITMAP bm;
    return m_hObject && GetBitmap(&bm) ? bm.bmWidth : 0;
}

int CEnBitmap::GetHeight() const {
    BITMAP bm;
    return m_hObject && GetBitmap(&bm) ? bm.bmHeight : 0;
}

// Uses the stretch mode dc already has, whereas CopyBitmapRect sets its own. Having nothing to
// draw also counts as success.
bool DrawBitmapStretched(const CRect& rc, CEnBitmap& bmp, CDC* dc) {
    if (!dc || !bmp.GetSafeHandle()) return true;
    BitmapDc mem(bmp);
    dc->StretchBlt(rc.left, rc.top, rc.Width(), rc.Height(), mem.get(), 0, 0, bmp.GetWidth(),
                   bmp.GetHeight(), SRCCOPY);
    return true;
}

bool CopyBitmapRect(const CRect* src, const CRect* dst, CEnBitmap& bmp, CDC* dc) {
    if (!dst) return false;
    if (!dc || !bmp.GetSafeHandle()) return true;
    const CRect s = src ? *src : bmp.GetRect();
    dc->SetStretchBltMode(COLORONCOLOR);
    BitmapDc mem(bmp);
    dc->StretchBlt(dst->left, dst->top, dst->Width(), dst->Height(), mem.get(), s.left, s.top,
                   s.Width(), s.Height(), SRCCOPY);
    return true;
}

// The strip holds four frames side by side, counted from 1: a width of 200 gives frames of 50, and
// frame 3 starts at x = 100. strip and out must be different objects, as out is deleted before the
// copy.
bool ExtractStripFrame(CEnBitmap& strip, CEnBitmap& out, int frame) {
    const int w = strip.GetWidth() / 4, h = strip.GetHeight();
    if (w <= 0 || h <= 0 || frame < 1 || frame > 4) return false;
    out.DeleteObject();
    if (!out.CreateCompatibleBitmap(nullptr, w, h)) return false;
    BitmapDc from(strip), to(out);
    to->BitBlt(0, 0, w, h, from.get(), (frame - 1) * w, 0, SRCCOPY);
    return true;
}

HRGN BitmapToRegion(CEnBitmap& bmp, COLORREF key, COLORREF tolerance) {
    if (!bmp.GetSafeHandle()) return nullptr;
    const QImage img = bmp.Image().convertToFormat(QImage::Format_RGB32);
    if (img.isNull() || img.width() <= 0 || img.height() <= 0) return nullptr;
    // Per-channel transparent ranges, red with red, green with green and
    // blue with blue.
    const int lo[3] = {GetRValue(key), GetGValue(key), GetBValue(key)};
    // The tolerance reaches upwards only and stops at 255: a key channel of 250 with tolerance 16
    // covers 250 to 255. The caller owns the returned region.
    const int hi[3] = {std::min(255, lo[0] + GetRValue(tolerance)), std::min(255, lo[1] + GetGValue(tolerance)),
                       std::min(255, lo[2] + GetBValue(tolerance))};
    // QRgb and COLORREF store red and blue in opposite order, so the channels are compared one by
    // one and not as whole values.
    auto transparent = [&](QRgb p) {
        const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
        for (int i = 0; i < 3; ++i)
            if (c[i] < lo[i] || c[i] > hi[i]) return false;
        return true;
    };
    RGNDATA block;
    block.rects.reserve(kRectsPerBlock);
    HRGN result = nullptr;
    for (int y = 0; y < img.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (transparent(row[x])) continue;
            const int x0 = x;
            while (x < img.width() && !transparent(row[x])) ++x;
            // Right and bottom are exclusive, so opaque pixels 3 to 5 give left 3 and right 6. x
            // now stands on a transparent pixel or the row's end, so the loop's own step skips
            // nothing opaque.
            block.rects.push_back(RECT{x0, y, x, y + 1});
            if (block.rects.size() == kRectsPerBlock) FlushRects(block, result);
        }
    }
    if (!block.rects.empty() || !result) FlushRects(block, result);
    return result;
}

// A split of 0 means none in that direction. src and out must differ, because out is deleted
// before src is read.
bool ComposeSkinBitmap(CEnBitmap& src, int splitX, int splitY, const CRect& rc, CEnBitmap& out) {
    const int W = rc.Width(), H = rc.Height();
    const int sw = src.GetWidth(), sh = src.GetHeight();
    if (sw <= 0 || sh <= 0 || W <= 0 || H <= 0) return false;
    if (splitX < 0 || splitY < 0 || splitX >= sw || splitY >= sh) return false;
    if (splitX != 0 && splitY != 0) {
        // Both directions: the columns first (at the source's height), then
        // the rows of that result, so the four corners stay unscaled.
        CEnBitmap across;
        if (!ComposeSkinBitmap(src, splitX, 0, CRect(0, 0, W, sh), across)) return false;
        return ComposeSkinBitmap(across, 0, splitY, rc, out);
    }
    out.DeleteObject();
    if (!out.CreateCompatibleBitmap(nullptr, W, H)) return false;
    BitmapDc from(src), to(out);
    if (splitX == 0 && splitY == 0) {
        to->StretchBlt(0, 0, W, H, from.get(), 0, 0, sw, sh, SRCCOPY);
    } else if (splitX != 0) {
        // The ends are copied and the split column fills the gap. With sw = 30, splitX = 10 and W
        // = 100, columns 0 to 9 stay, column 10 covers 70 pixels and columns 10 to 29 start at 80.
        // This needs W of at least sw and H equal to sh, which the two-way case passes.
        to->BitBlt(0, 0, splitX, H, from.get(), 0, 0, SRCCOPY);
        to->StretchBlt(splitX, 0, W - sw, H, from.get(), splitX, 0, 1, sh, SRCCOPY);
        to->BitBlt(W - sw + splitX, 0, sw - splitX, H, from.get(), splitX, 0, SRCCOPY);
    } else {
        to->BitBlt(0, 0, W, splitY, from.get(), 0, 0, SRCCOPY);
        to->StretchBlt(0, splitY, sw, H - sh, from.get(), 0, splitY, sw, 1, SRCCOPY);
        to->BitBlt(0, H - sh + splitY, sw, sh - splitY, from.get(), 0, splitY, SRCCOPY);
    }
    return true;
}

BOOL DrawSkinBackground(CEnBitmap& src, CDC* dc, int splitX, int splitY, const CRect& rc) {
    if (!dc) return FALSE;
    CEnBitmap composed;
    if (!ComposeSkinBitmap(src, splitX, splitY, rc, composed)) return FALSE;
    {
        // The inner scope releases the bitmap from its DC before it is deleted.
        BitmapDc mem(composed);
        dc->BitBlt(rc.left, rc.top, rc.Width(), rc.Height(), mem.get(), 0, 0, SRCCOPY);
    }
    composed.DeleteObject();
    return TRUE;
}

namespace qpui {

std::u16string FontFace(const std::u16string& face) {
    // Liberation Sans has the same character widths as Arial, so layouts measured for Arial still
    // fit.
    if (face == u"Arial") return u"Liberation Sans";
    if (face == u"\u5B8B\u4F53" || face == u"SimSun") return u"WenQuanYi Micro Hei";
    return face;
}

BOOL CreateSkinFont(CFont& font, int height, int width, int weight, BYTE charSet, BYTE family,
                    const std::u16string& face, BYTE quality) {
    const std::u16string f = FontFace(face);
    return font.CreateFont(height, width, 0, 0, weight, 0, 0, 0, charSet, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, quality, family, f.c_str());
}

}  // namespace qpui
