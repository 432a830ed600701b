/*
 * Emulates GDI drawing on top of Qt: handles are pointers to heap objects, and two registries tell
 * live ones from stale ones. Handle arguments are looked up there before use, so a deleted or
 * wrong-kind handle gives a failure value or a default. Drawing calls find the DC, fetch its pen,
 * brush or font, and pass a callback to Draw, which picks the target image, sets clip and offset,
 * and reports the changed area to the surface. Text is rendered as coverage, cut to solid pixels
 * and cached per thread. Blits sample the source into a patch before the destination is opened.
 */
#include "platform/win/gdi.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>

#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/text.h"
#include "platform/win/resources.h"
#include "platform/win/temp_wrapper_p.h"

namespace {

// Guards g_objects and the wrapper slot of the objects in it. The mutex is not recursive: code
// that holds it must not call Live, NewGdiObject or Stock, which may lock it again.
std::mutex g_objMutex;
std::unordered_set<GdiObject*> g_objects;

// A COLORREF holds red in its lowest byte, a QRgb in its third: 0x0000FF is pure red here and
// 0xFF0000 in Qt's order. Colours therefore pass through these two helpers instead of being copied
// as numbers.
QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromQRgb(QRgb p) { return RGB(qRed(p), qGreen(p), qBlue(p)); }

// Turns a handle into an object pointer if it is registered and of the kind asked for. The set is
// searched first because h->kind may be read only once h is known to be allocated. The lock ends
// on return, so the pointer does not keep the object alive.
GdiObject* Live(HGDIOBJ h, GdiObject::Kind kind) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_objMutex);
    if (!g_objects.count(h) || h->kind != kind) return nullptr;
    return h;
}

HGDIOBJ Stock(int which) {
    // The table is filled once, on first use from whichever thread comes first. Its objects carry
    // the stock flag, which makes DeleteObject refuse them, so handing the same handle to many
    // callers is fine. The two font slots share one object.
    static std::once_flag once;
    static HGDIOBJ table[18] = {};
    std::call_once(once, [] {
        auto brush = [](COLORREF c, bool null) {
            HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Brush);
            h->color = c; h->null = null; h->stock = true;
            return h;
        };
        auto pen = [](COLORREF c, int style) {
            HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Pen);
            h->color = c; h->penStyle = style; h->null = style == PS_NULL; h->stock = true;
            return h;
        };
        table[WHITE_BRUSH] = brush(0xFFFFFF, false);
        table[LTGRAY_BRUSH] = brush(0xC0C0C0, false);
        table[GRAY_BRUSH] = brush(0x808080, false);
        table[DKGRAY_BRUSH] = brush(0x404040, false);
        table[BLACK_BRUSH] = brush(0, false);
        table[NULL_BRUSH] = brush(0, true);
        table[WHITE_PEN] = pen(0xFFFFFF, PS_SOLID);
        table[BLACK_PEN] = pen(0, PS_SOLID);
        table[NULL_PEN] = pen(0, PS_NULL);
        LOGFONT lf;
        lf.lfHeight = -11;
        lf.lfFaceName = u"MS Shell Dlg";
        HGDIOBJ f = qpwin::NewGdiObject(GdiObject::Font);
        f->logFont = lf; f->qfont = qpwin::MakeQFont(lf); f->qfontKey = qpwin::FontKey(f->qfont); f->stock = true;
        table[DEFAULT_GUI_FONT] = f;
        table[SYSTEM_FONT] = f;
    });
    // Indexes outside the table give null, and so do slots that were not filled above, since the
    // table starts zeroed.
    if (which < 0 || which >= 18) return nullptr;
    return table[which];
}

// The kind a wrapper class stands for. The unspecialised value is Brush, so a further wrapper
// class needs its own specialisation or TempWrapper would accept brush handles for it.
template <class T> constexpr GdiObject::Kind kWrapperKind = GdiObject::Brush;
template <> constexpr GdiObject::Kind kWrapperKind<CPen> = GdiObject::Pen;
template <> constexpr GdiObject::Kind kWrapperKind<CFont> = GdiObject::Font;
template <> constexpr GdiObject::Kind kWrapperKind<CBitmap> = GdiObject::Bitmap;
template <> constexpr GdiObject::Kind kWrapperKind<CRgn> = GdiObject::Region;

// The wrapper FromHandle hands out: kept by the object, null for a handle
// that is not a live object of T's kind.
template <class T>
T* TempWrapper(HGDIOBJ h) {
    // The lock is held while the wrapper is fetched, so two threads asking for the same handle
    // cannot both fill its slot. The callback writes the handle back when the wrapper holds
    // another value, for instance after its DeleteObject cleared it.
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_objMutex);
    if (!g_objects.count(h) || h->kind != kWrapperKind<T>) return nullptr;
    return qpwin::detail::KeptWrapper<T>(h->wrapper, [h](T& w) {
        if (w.m_hObject != h) w.m_hObject = h;
    });
}

// The stored picture itself, not a copy. For a handle that is not a live bitmap it is a shared
// null image, so readers see a size of 0 x 0 instead of having to test a pointer.
QImage& BitmapImage(HBITMAP h) {
    static QImage empty;
    GdiObject* o = Live(h, GdiObject::Bitmap);
    return o ? o->image : empty;
}

}  // namespace

// ---- objects -------------------------------------------------------------

namespace qpwin {

// The object counts as live from the moment it is inserted here. Creators fill in its fields
// afterwards and only then hand the handle out.
HGDIOBJ NewGdiObject(GdiObject::Kind kind) {
    auto* o = new GdiObject(kind);
    std::lock_guard<std::mutex> lk(g_objMutex);
    g_objects.insert(o);
    return o;
}

bool IsLiveGdiObject(HGDIOBJ h, GdiObject::Kind kind) { return Live(h, kind) != nullptr; }

// The text caches tell fonts apart by this string. Hinting and kerning are appended so that two
// fonts differing in one of them get different keys and do not share laid-out text.
QString FontKey(const QFont& f) {
    return f.key() + QStringLiteral("|%1|%2").arg(int(f.hintingPreference())).arg(f.kerning() ? 1 : 0);
}

// Builds the Qt font for a LOGFONT. The steps depend on each other: the style hint comes before
// the final strategy, the pixel size comes before the stretch, since the stretch is computed from
// the average width at that size.
QFont MakeQFont(const LOGFONT& lf) {
    QString face = QString::fromStdU16String(lf.lfFaceName);
    QFont f(face.isEmpty() ? QStringLiteral("Arial") : face);
    f.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::PreferMatch));
    f.setStyleHint((lf.lfPitchAndFamily & 0xF0) == FF_ROMAN ? QFont::Serif : QFont::SansSerif);
    // Text is drawn in whole pixels (DrawTextAliased), unless the quality
    // asks for smoothed edges. (The style hint above resets the strategy.)
    if (lf.lfQuality == ANTIALIASED_QUALITY || lf.lfQuality == CLEARTYPE_QUALITY)
        f.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::PreferMatch));
    // Zero or less means "no preference" and becomes normal weight; other values are held to
    // 1..1000, the range Qt accepts.
    int weight = lf.lfWeight <= 0 ? FW_NORMAL : std::clamp<int>(lf.lfWeight, 1, 1000);
    f.setWeight(QFont::Weight(weight));
    f.setItalic(lf.lfItalic != 0);
    f.setUnderline(lf.lfUnderline != 0);
    f.setStrikeOut(lf.lfStrikeOut != 0);
    f.setKerning(false);
    f.setHintingPreference(QFont::PreferFullHinting);
    int h = lf.lfHeight;
    // The sign chooses the meaning of the height: negative is the em size, positive the full line
    // height. Zero is replaced by -12, so it takes the em branch and gives 12 pixels.
    if (h == 0) h = -12;
    if (h < 0) {
        // Character height: the em size.
        f.setPixelSize(std::max(1, -h));
    } else {
        // Cell height: the largest pixel size whose line height fits.
        int px = h;
        // The first guess scales by the measured line height. For h = 16, if the font at 16 pixels
        // is 19 high, the guess is 16 * 16 / 19 = 13.47, so 13. The loop then steps down while the
        // line is too high and up while one more pixel still fits.
        f.setPixelSize(px);
        int cell = QFontMetrics(f).height();
        if (cell > 0) px = std::max(1, static_cast<int>(std::lround(double(h) * h / cell)));
        // Eight rounds bound the search, so a font whose height does not grow evenly with its size
        // cannot keep it stepping back and forth for ever.
        for (int tries = 0; tries < 8; ++tries) {
            f.setPixelSize(px);
            cell = QFontMetrics(f).height();
            if (cell > h && px > 1) { --px; continue; }
            f.setPixelSize(px + 1);
            if (QFontMetrics(f).height() <= h) { ++px; continue; }
            break;
        }
        // The probe for a larger size leaves the font at px + 1, so the accepted size has to be
        // set again.
        f.setPixelSize(px);
    }
    // A requested average width becomes a horizontal stretch in percent: 6 wanted where the font
    // has 8 gives 75. Zero or a negative width leaves the font's own proportions.
    if (lf.lfWidth > 0) {
        int avg = QFontMetrics(f).averageCharWidth();
        if (avg > 0) f.setStretch(std::clamp<int>(std::lround(100.0 * lf.lfWidth / avg), 1, 4000));
    }
    return f;
}

}  // namespace qpwin

HGDIOBJ GetStockObject(int which) { return Stock(which); }

// The handle is taken out of the registry under the lock and freed after it, so of two callers
// deleting the same handle only one gets past the check. Stock objects are left alone and give
// FALSE. DCs are not consulted: one that has the object selected goes on holding the handle.
BOOL DeleteObject(HGDIOBJ h) {
    if (!h) return FALSE;
    {
        std::lock_guard<std::mutex> lk(g_objMutex);
        if (!g_objects.count(h) || h->stock) return FALSE;
        g_objects.erase(h);
    }
    // The wrapper's handle is cleared before the object is freed, so a wrapper somebody still
    // points to does not name freed memory.
    qpwin::detail::DropWrapper(h->wrapper, [](CGdiObject& w) { w.m_hObject = nullptr; });
    delete h;
    return TRUE;
}

BOOL CGdiObject::DeleteObject() {
    // The handle is copied to a local and the member cleared first, because the call below may
    // destroy this wrapper; no member may be touched after it.
    HGDIOBJ h = m_hObject;
    if (!h) return FALSE;
    m_hObject = nullptr;
    // Last use of this object: it may be the handle's kept wrapper.
    return ::DeleteObject(h);
}

HBRUSH CreateSolidBrush(COLORREF c) {
    HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Brush);
    // Only the three colour bytes are kept; flag bits in the top byte of a COLORREF are dropped.
    h->color = c & 0xFFFFFF;
    return h;
}

HPEN CreatePen(int style, int width, COLORREF c) {
    HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Pen);
    h->color = c & 0xFFFFFF;
    h->penStyle = style;
    // A width of 0 or less becomes one pixel, so code that draws with the pen can rely on at least
    // 1.
    h->penWidth = std::max(1, width);
    h->null = style == PS_NULL;
    return h;
}

BOOL CBrush::CreateSolidBrush(COLORREF c) {
    // Each Create method of the wrappers first lets go of the handle it holds, so one wrapper can
    // be reused without leaking. If that handle is a stock object, only the wrapper forgets it.
    DeleteObject();
    m_hObject = ::CreateSolidBrush(c);
    return TRUE;
}

BOOL CBrush::CreateStockObject(int which) {
    DeleteObject();
    m_hObject = Stock(which);
    return m_hObject != nullptr;
}

CBrush* CBrush::FromHandle(HBRUSH h) { return TempWrapper<CBrush>(h); }

BOOL CPen::CreatePen(int style, int width, COLORREF c) {
    DeleteObject();
    m_hObject = ::CreatePen(style, width, c);
    return TRUE;
}

CPen* CPen::FromHandle(HPEN h) { return TempWrapper<CPen>(h); }

BOOL CFont::CreateFont(int height, int width, int escapement, int orientation, int weight,
                       BYTE italic, BYTE underline, BYTE strikeOut, BYTE charSet,
                       BYTE outPrecision, BYTE clipPrecision, BYTE quality,
                       BYTE pitchAndFamily, LPCTSTR face) {
    LOGFONT lf;
    lf.lfHeight = height; lf.lfWidth = width; lf.lfEscapement = escapement;
    lf.lfOrientation = orientation; lf.lfWeight = weight; lf.lfItalic = italic;
    lf.lfUnderline = underline; lf.lfStrikeOut = strikeOut; lf.lfCharSet = charSet;
    lf.lfOutPrecision = outPrecision; lf.lfClipPrecision = clipPrecision;
    lf.lfQuality = quality; lf.lfPitchAndFamily = pitchAndFamily;
    lf.lfFaceName = face ? face : u"";
    // The Qt font is built in one place, CreateFontIndirect; a null face has been turned into an
    // empty string, for which MakeQFont picks its default family.
    return CreateFontIndirect(&lf);
}

BOOL CFont::CreateFontIndirect(const LOGFONT* lf) {
    // Checked before the old font is dropped: a null argument fails and leaves the wrapper as it
    // was.
    if (!lf) return FALSE;
    DeleteObject();
    m_hObject = qpwin::NewGdiObject(GdiObject::Font);
    // The LOGFONT is kept beside the Qt font so that GetLogFont returns what was asked for, not
    // what Qt made of it. The key is stored as well, which spares building it for each text drawn.
    m_hObject->logFont = *lf;
    m_hObject->qfont = qpwin::MakeQFont(*lf);
    m_hObject->qfontKey = qpwin::FontKey(m_hObject->qfont);
    return TRUE;
}

BOOL CFont::CreatePointFont(int pointSize10, LPCTSTR face) {
    LOGFONT lf;
    // Tenths of a point at 96 pixels per inch, negative to mean the em size: 80 (8 point) gives 80
    // * 96 / 720 = 10.67, so -11.
    lf.lfHeight = -static_cast<int>(std::lround(pointSize10 * 96.0 / 720.0));
    lf.lfFaceName = face ? face : u"";
    return CreateFontIndirect(&lf);
}

int CFont::GetLogFont(LOGFONT* lf) const {
    GdiObject* o = Live(m_hObject, GdiObject::Font);
    if (!o || !lf) return 0;
    *lf = o->logFont;
    return 1;
}

CFont* CFont::FromHandle(HFONT h) { return TempWrapper<CFont>(h); }

BOOL CBitmap::CreateCompatibleBitmap(CDC*, int w, int h) {
    DeleteObject();
    // Sizes above 16384 fail, and by then the old bitmap is already gone, so the wrapper ends up
    // empty. Sizes of 0 or less are raised to one pixel. The DC argument is ignored: bitmaps are
    // 32-bit whatever they are to match.
    if (w > 16384 || h > 16384) return FALSE;
    m_hObject = qpwin::NewGdiObject(GdiObject::Bitmap);
    m_hObject->image = QImage(std::max(1, w), std::max(1, h), QImage::Format_RGB32);
    m_hObject->image.fill(Qt::black);
    return TRUE;
}

BOOL CBitmap::CreateBitmap(int w, int h, UINT, UINT bitsPerPixel, const void* bits) {
    if (!CreateCompatibleBitmap(nullptr, w, h)) return FALSE;
    // Initial pixels are read only when they are 32-bit; with another depth the bitmap is still
    // made, but stays black. The top byte of each pixel is replaced by 0xFF, the opaque form an
    // RGB32 image expects.
    if (bits && bitsPerPixel == 32) {
        QImage& img = m_hObject->image;
        const auto* src = static_cast<const uint32_t*>(bits);
        for (int y = 0; y < img.height(); ++y) {
            auto* row = reinterpret_cast<uint32_t*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) row[x] = 0xFF000000u | (src[y * w + x] & 0xFFFFFF);
        }
    }
    return TRUE;
}

BOOL CBitmap::LoadFromImage(const QImage& img) {
    DeleteObject();
    if (img.isNull()) return FALSE;
    m_hObject = qpwin::NewGdiObject(GdiObject::Bitmap);
    // Converted so that the code which reads rows as 32-bit words can count on that layout for a
    // bitmap from any image file.
    m_hObject->image = img.convertToFormat(QImage::Format_RGB32);
    return TRUE;
}

BOOL CBitmap::LoadBitmap(UINT id) {
    std::string path = qpwin::FindResourceFile("bitmaps", id, {".bmp", ".png"});
    // No file found leaves the present bitmap in place. A file that is found but cannot be decoded
    // gives a null image, and LoadFromImage then drops the old bitmap before it fails.
    if (path.empty()) return FALSE;
    QImage img(QString::fromStdString(path));
    return LoadFromImage(img);
}

int CBitmap::GetBitmap(BITMAP* bm) const {
    GdiObject* o = Live(m_hObject, GdiObject::Bitmap);
    if (!o || !bm) return 0;
    // The values describe the image as stored, always 32 bits in one plane, even if CreateBitmap
    // was given another depth. A row of 10 pixels therefore takes 40 bytes.
    bm->bmWidth = o->image.width();
    bm->bmHeight = o->image.height();
    bm->bmWidthBytes = static_cast<LONG>(o->image.bytesPerLine());
    bm->bmBitsPixel = 32;
    bm->bmPlanes = 1;
    return sizeof(BITMAP);
}

CSize CBitmap::GetBitmapDimension() const {
    const QImage& img = Image();
    return CSize(img.width(), img.height());
}

CBitmap* CBitmap::FromHandle(HBITMAP h) { return TempWrapper<CBitmap>(h); }

const QImage& CBitmap::Image() const { return BitmapImage(m_hObject); }

// ---- regions -------------------------------------------------------------

static QRect ToQRect(int l, int t, int r, int b) {
    // Edges given in reverse order are swapped, and right and bottom are exclusive: (10, 0, 4, 5)
    // becomes x = 4, width 6, height 5. Building from a width avoids QRect's own inclusive right
    // and bottom.
    if (r < l) std::swap(l, r);
    if (b < t) std::swap(t, b);
    return QRect(l, t, r - l, b - t);
}

static int RegionKind(const QRegion& r) {
    if (r.isEmpty()) return NULLREGION;
    return r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

HRGN CreateRectRgn(int l, int t, int r, int b) {
    HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Region);
    h->region = QRegion(ToQRect(l, t, r, b));
    return h;
}

// The region is the union of the listed rectangles, so overlapping ones count once and an empty
// list gives an empty region. The first two arguments are not used.
HRGN ExtCreateRegion(const void*, DWORD, const RGNDATA* data) {
    if (!data) return nullptr;
    HGDIOBJ h = qpwin::NewGdiObject(GdiObject::Region);
    QRegion reg;
    for (const RECT& r : data->rects) reg += ToQRect(r.left, r.top, r.right, r.bottom);
    h->region = reg;
    return h;
}

int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
    GdiObject* d = Live(dst, GdiObject::Region);
    GdiObject* ra = Live(a, GdiObject::Region);
    GdiObject* rb = Live(b, GdiObject::Region);
    // The second source may be missing only for RGN_COPY, which does not read it. On an error the
    // destination keeps its old region.
    if (!d || !ra || (mode != RGN_COPY && !rb)) return RGN_ERROR;
    // The result is built apart and stored at the end, so the destination may also be one of the
    // sources.
    QRegion out;
    switch (mode) {
        case RGN_AND: out = ra->region & rb->region; break;
        case RGN_OR: out = ra->region | rb->region; break;
        case RGN_XOR: out = ra->region ^ rb->region; break;
        case RGN_DIFF: out = ra->region - rb->region; break;
        case RGN_COPY: out = ra->region; break;
        default: return RGN_ERROR;
    }
    d->region = out;
    return RegionKind(out);
}

BOOL CRgn::CreateRectRgn(int l, int t, int r, int b) {
    DeleteObject();
    m_hObject = ::CreateRectRgn(l, t, r, b);
    return TRUE;
}

BOOL CRgn::CreateEllipticRgn(int l, int t, int r, int b) {
    DeleteObject();
    m_hObject = qpwin::NewGdiObject(GdiObject::Region);
    m_hObject->region = QRegion(ToQRect(l, t, r, b), QRegion::Ellipse);
    return TRUE;
}

BOOL CRgn::CreateFromData(const RGNDATA& data) {
    DeleteObject();
    m_hObject = ExtCreateRegion(nullptr, 0, &data);
    return TRUE;
}

int CRgn::CombineRgn(const CRgn* a, const CRgn* b, int mode) {
    // The destination is this wrapper's existing region, which must have been created before the
    // call; a wrapper without one gives RGN_ERROR.
    return ::CombineRgn(m_hObject, a ? a->m_hObject : nullptr, b ? b->m_hObject : nullptr, mode);
}

int CRgn::OffsetRgn(int dx, int dy) {
    GdiObject* o = Live(m_hObject, GdiObject::Region);
    if (!o) return RGN_ERROR;
    o->region.translate(dx, dy);
    return RegionKind(o->region);
}

BOOL CRgn::PtInRegion(int x, int y) const {
    GdiObject* o = Live(m_hObject, GdiObject::Region);
    return o && o->region.contains(QPoint(x, y));
}

int CRgn::GetRgnBox(LPRECT r) const {
    GdiObject* o = Live(m_hObject, GdiObject::Region);
    if (!o || !r) return RGN_ERROR;
    QRect b = o->region.boundingRect();
    // An empty region reports a zeroed rectangle. Otherwise right and bottom are worked out from
    // the width and height, since QRect's right() is one less than the exclusive edge a RECT
    // holds.
    if (o->region.isEmpty()) { *r = RECT{}; return NULLREGION; }
    *r = RECT{b.left(), b.top(), b.left() + b.width(), b.top() + b.height()};
    return RegionKind(o->region);
}

BOOL CRgn::EqualRgn(const CRgn* other) const {
    GdiObject* a = Live(m_hObject, GdiObject::Region);
    GdiObject* b = other ? Live(other->m_hObject, GdiObject::Region) : nullptr;
    // Two regions that are not live do not count as equal: both must exist and cover the same
    // pixels.
    return a && b && a->region == b->region;
}

CRgn* CRgn::FromHandle(HRGN h) { return TempWrapper<CRgn>(h); }

const QRegion& CRgn::Region() const {
    static QRegion empty;
    GdiObject* o = Live(m_hObject, GdiObject::Region);
    return o ? o->region : empty;
}

// ---- device contexts -----------------------------------------------------

struct DcData::Saved {
    // What SaveDC records. The objects are held as plain handles, so a saved state does not keep a
    // brush or bitmap from being deleted. The clip is a copy and does not change with the region
    // it came from.
    QPoint viewport;
    bool hasClip;
    QRegion clip;
    HBRUSH brush;
    HPEN pen;
    HFONT font;
    HBITMAP bitmap;
    COLORREF textColor, bkColor;
    int bkMode, stretchMode;
    QPoint pos;
};

namespace {

// Guards g_dcs and the wrapper slots of the DCs, as g_objMutex does for objects. NewDc fetches its
// stock objects before it takes this lock, so the two are not nested there.
std::mutex g_dcMutex;
std::unordered_set<DcData*> g_dcs;

DcData* LiveDc(HDC h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_dcMutex);
    return g_dcs.count(h) ? h : nullptr;
}

HDC NewDc() {
    auto* d = new DcData;
    d->brush = Stock(WHITE_BRUSH);
    d->pen = Stock(BLACK_PEN);
    d->font = Stock(DEFAULT_GUI_FONT);
    std::lock_guard<std::mutex> lk(g_dcMutex);
    g_dcs.insert(d);
    return d;
}

// Runs fn with a painter on the DC's target. fn gets the painter in the
// DC's logical coordinates and returns the logical rectangle it changed.
template <class Fn>
bool Draw(DcData* d, Fn fn) {
    // A DC draws either on its surface or on its selected bitmap, and the surface comes first.
    // Once Lock has been called Unlock must follow on every way out, with an empty rectangle when
    // nothing was painted.
    if (!d) return false;
    QImage* img = nullptr;
    if (d->surface) img = d->surface->Lock();
    else if (GdiObject* b = Live(d->bitmap, GdiObject::Bitmap)) img = &b->image;
    if (!img || img->isNull()) {
        if (d->surface) d->surface->Unlock(QRect());
        return false;
    }
    QRegion clip(img->rect());
    // An empty base clip means different things: on a surface it forbids all drawing, on a memory
    // DC it is simply not set and the whole bitmap may be painted.
    if (!d->baseClip.isEmpty() || d->surface) clip &= d->baseClip;
    if (d->hasClip) clip &= d->clip;
    QRect changed;
    // With nothing left to paint fn is not called, yet the result is still true: a fully clipped
    // drawing counts as done. The block also ends the painter before the surface is unlocked, so
    // no painter is active on the image by then.
    if (!clip.isEmpty()) {
        QPainter p(img);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setRenderHint(QPainter::TextAntialiasing, false);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.setClipRegion(clip);
        // Logical coordinates become image pixels by adding origin and viewport. With origin (10,
        // 10) and viewport (5, 0), logical (0, 0) is pixel (15, 10). The clip is set before the
        // shift because it is already in pixels.
        const QPoint off = d->origin + d->viewport;
        p.translate(off);
        changed = fn(p);
        // The changed rectangle goes the same way and is cut to the clip, so callbacks may return
        // a generous one.
        changed = changed.translated(off) & clip.boundingRect();
    }
    if (d->surface) d->surface->Unlock(changed);
    return true;
}

QFont DcFont(const DcData* d, QString* key = nullptr) {
    GdiObject* f = Live(d->font, GdiObject::Font);
    if (!f) f = Stock(DEFAULT_GUI_FONT);
    if (key) *key = f->qfontKey;
    return f->qfont;
}

GdiObject* DcPen(const DcData* d) { return Live(d->pen, GdiObject::Pen); }
GdiObject* DcBrush(const DcData* d) { return Live(d->brush, GdiObject::Brush); }

void FillQRect(QPainter& p, const QRect& r, COLORREF c) {
    // Empty or negative sizes are skipped, which lets callers subtract border widths without
    // testing the remainder.
    if (r.width() > 0 && r.height() > 0) p.fillRect(r, ToQColor(c));
}

// One-pixel line from a to b without the end point.
QRect PixelLine(QPainter& p, QPoint a, QPoint b, COLORREF c, int style) {
    int x0 = a.x(), y0 = a.y(), x1 = b.x(), y1 = b.y();
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // Integer line stepping: dy is held negative and err tells which axis is due. From (0,0) to
    // (4,2) it gives (0,0), (1,1), (2,1) and (3,2), and stops on reaching the end. Equal end
    // points give no pixel at all.
    int err = dx + dy;
    QVector<QPoint> pts;
    int n = 0;
    while (!(x0 == x1 && y0 == y1)) {
        bool on = true;
        // The counter n runs over skipped pixels too. Dots set every other pixel; dashes set 18 of
        // every 24. Other styles come out solid.
        if (style == PS_DOT) on = (n % 2) == 0;
        else if (style == PS_DASH) on = (n % 24) < 18;
        if (on) pts.push_back(QPoint(x0, y0));
        ++n;
        int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x0 += sx; }
        if (e2 <= dx) { err += dx; y0 += sy; }
    }
    if (pts.isEmpty()) return QRect();
    QPen pen(ToQColor(c));
    pen.setWidth(1);
    pen.setCosmetic(true);
    p.setPen(pen);
    p.drawPoints(pts.constData(), static_cast<int>(pts.size()));
    return QRect(a, b).normalized().adjusted(0, 0, 1, 1);
}

}  // namespace

namespace qpwin {

// Coverage cut at one half, with drop-out control: a stroke thinner than a
// pixel that falls across two pixels, neither covered to one half, still
// sets the more covered of the two when together they cover at least one
// half. Narrow fonts reach Qt as a horizontal scale of the outlines, which
// comes out antialiased; a plain cut at one half lost their stems there
// ("Speed" became "Sceec").
std::vector<uint8_t> CutCoverage(const std::vector<uint8_t>& alpha, int w, int h) {
    std::vector<uint8_t> on(alpha.size(), 0);
    // Neighbours outside the picture count as uncovered, so strokes at the edge need no case of
    // their own.
    auto a = [&](int x, int y) -> int {
        return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : alpha[static_cast<size_t>(y) * w + x];
    };
    // v is the middle of three neighbours in a line: the stroke's better half.
    auto dropout = [](int before, int v, int after) {
        // The mixed >= and > pick exactly one of two equal pixels, the later one. A row of 0, 60,
        // 80, 0 sets the 80, as 60 + 80 reaches 128; 0, 70, 70, 0 sets the second 70; 0, 50, 60, 0
        // sets nothing.
        return before < 128 && after < 128 && v >= before && v > after && v + std::max(before, after) >= 128;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = a(x, y);
            // The result goes to a separate array, so a pixel already decided does not influence
            // its neighbours. The test runs along the row and the column, to save thin upright and
            // thin level strokes alike.
            on[static_cast<size_t>(y) * w + x] =
                v >= 128 || (v > 0 && (dropout(a(x - 1, y), v, a(x + 1, y)) || dropout(a(x, y - 1), v, a(x, y + 1))));
        }
    return on;
}

}  // namespace qpwin

namespace {

// Laid-out and cut texts of this thread, so that a list that paints the
// same rows again and again lays each text out once. An entry is what the
// text gives in a box of a given size, placed relative to the box's corner:
// a whole-pixel move of the box moves the result with it. Emptied when it
// is full.
template <class Value>
class TextCache {
public:
    // The pointer leads into the table and holds only until the next Put, which may clear or
    // rearrange it. Callers copy what they need at once.
    const Value* Find(const QString& key) const {
        auto it = entries_.constFind(key);
        return it == entries_.constEnd() ? nullptr : &it.value();
    }
    void Put(const QString& key, Value v) {
        // Clearing everything avoids keeping track of use; texts still on screen are simply laid
        // out again at their next painting.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_.insert(key, std::move(v));
    }

private:
    static constexpr qsizetype kMaxEntries = 512;
    QHash<QString, Value> entries_;
};

// The cache key of a text in a font (its FontKey) with layout flags in a
// box of a size and what else the caller adds: the fixed-size fields and
// the font key's length first, so no two keys run into each other.
QString TextKey(const QString& fontKey, const QString& s, int flags, QSize box, qint64 extra) {
    // The six numbers are copied as raw memory: 48 bytes, or 24 characters. Since the lengths of
    // font key and text are among them, the same characters split differently between the two
    // still give different keys. Such a key is good only inside this process.
    const qint64 fields[6] = {fontKey.size(), flags, box.width(), box.height(), extra, s.size()};
    constexpr qsizetype kFieldChars = qsizetype(sizeof(fields) / (sizeof(QChar)));
    QString key;
    key.reserve(kFieldChars + fontKey.size() + s.size());
    key.append(reinterpret_cast<const QChar*>(fields), kFieldChars);
    key += fontKey;
    key += s;
    return key;
}

// Text without antialiasing: the glyphs are rendered as coverage and cut
// (CutCoverage), so every pixel is either the text colour or untouched.
// The cut picture of a text is kept (TextCache) by its font, flags, box
// size, colour and clipping.
QRect DrawTextAliased(QPainter& p, const QRect& box, int flags, const QString& s, const QFont& font,
                      const QString& fontKey, COLORREF colour, bool clip) {
    const bool smoothed = (font.styleStrategy() & QFont::PreferAntialias) != 0;
    struct Cut {
        QRect area;   // relative to the box's corner
        QImage image;
    };
    thread_local TextCache<Cut> cuts;
    QString key;
    if (!smoothed) {
        // Colour and clipping share one number, the clip flag in the lowest bit: colour 0x000001
        // with clipping gives 3, without it 2. The position is left out, so a text moved with its
        // box finds its old picture.
        key = TextKey(fontKey, s, flags, box.size(), (qint64(colour & 0xFFFFFF) << 1) | (clip ? 1 : 0));
        if (const Cut* c = cuts.Find(key)) {
            if (c->area.isEmpty()) return QRect();
            const QRect area = c->area.translated(box.topLeft());
            p.drawImage(area.topLeft(), c->image);
            return area;
        }
    }
    QFontMetrics fm(font);
    QRect bound = fm.boundingRect(box, flags, s);
    // Two pixels are added round the measured text for glyphs that reach past their metrics. With
    // clipping the area cannot leave the box; without it the area covers both box and text.
    QRect area = clip ? (box & bound.adjusted(-2, -2, 2, 2)) : bound.united(box).adjusted(-2, -2, 2, 2);
    if (area.isEmpty()) {
        // A text with nothing to show is remembered too, as an empty area, so the next call
        // returns from the cache without measuring it.
        if (!smoothed) cuts.Put(key, Cut{area.translated(-box.topLeft()), QImage()});
        return QRect();
    }
    if (smoothed) {
        // A smoothed font (asked for by its quality) blends its edges.
        p.save();
        p.setRenderHint(QPainter::TextAntialiasing, true);
        // Smoothed text is drawn straight onto the target, because its edges mix with what lies
        // beneath; a kept picture would need another form. The intersecting clip narrows the one
        // Draw set, and save and restore keep it from leaking out.
        if (clip) p.setClipRect(box, Qt::IntersectClip);
        p.setFont(font);
        p.setPen(ToQColor(colour));
        p.drawText(box, flags, s);
        p.restore();
        return area;
    }
    // White on a transparent ground, so the alpha channel alone tells how much of each pixel the
    // glyphs cover. The final colour is put in after the cut.
    QImage cov(area.size(), QImage::Format_ARGB32_Premultiplied);
    cov.fill(Qt::transparent);
    {
        QPainter tp(&cov);
        tp.setFont(font);
        tp.setPen(Qt::white);
        // The picture starts at the area's corner, not at the target's, hence the shift back; the
        // layout itself uses the same box and flags as the measurement.
        tp.translate(-area.topLeft());
        tp.drawText(box, flags, s);
    }
    const int w = cov.width(), h = cov.height();
    std::vector<uint8_t> alpha(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(cov.constScanLine(y));
        for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(qAlpha(row[x]));
    }
    const std::vector<uint8_t> on = qpwin::CutCoverage(alpha, w, h);
    const QRgb solid = qRgba(GetRValue(colour), GetGValue(colour), GetBValue(colour), 255);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(cov.scanLine(y));
        // Pixels are fully opaque or fully zero, which is valid in the premultiplied format
        // without any scaling of the colour.
        for (int x = 0; x < w; ++x) row[x] = on[static_cast<size_t>(y) * w + x] ? solid : 0;
    }
    p.drawImage(area.topLeft(), cov);
    // Stored after it is drawn, since the picture is moved into the cache here and cov is not
    // usable afterwards.
    cuts.Put(key, Cut{area.translated(-box.topLeft()), std::move(cov)});
    return area;
}

QString StripPrefix(const QString& s) {
    QString out;
    out.reserve(s.size());
    for (int i = 0; i < s.size(); ++i) {
        // An ampersand is dropped and the character after it taken as it is: "&Open" gives "Open"
        // and "A && B" gives "A & B". A lone one at the end disappears. No underline is drawn for
        // the marked letter.
        if (s[i] == u'&') {
            if (i + 1 < s.size()) { out += s[++i]; }
            continue;
        }
        out += s[i];
    }
    return out;
}

QImage SourceImage(DcData* s) {
    if (!s) return {};
    if (s->surface) {
        // A surface's pixels are deep-copied while it is locked, because they may change or go
        // away after Unlock. A bitmap's image is returned as a QImage value, which shares its
        // pixels until one side is written to.
        QImage* img = s->surface->Lock();
        QImage copy = img ? img->copy() : QImage();
        s->surface->Unlock(QRect());
        return copy;
    }
    GdiObject* b = Live(s->bitmap, GdiObject::Bitmap);
    return b ? b->image : QImage();
}

// Nearest-neighbour copy of a source rectangle into a w x h patch; negative
// extents mirror (the rectangle then lies left of / above its start, as
// the drawing interface has it). Pixels outside the source or equal to the
// key colour stay fully transparent.
QImage SamplePatch(const QImage& src, int sx, int sy, int sw, int sh, int w, int h,
                   bool mirrorX, bool mirrorY, bool useKey, COLORREF key) {
    QImage out(w, h, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    const int asw = std::abs(sw), ash = std::abs(sh);
    if (asw == 0 || ash == 0) return out;
    // The key arrives with red in the low byte and is turned round to the order of the image's
    // words, so it can be compared with a pixel directly.
    const uint32_t keyRgb = (GetRValue(key) << 16) | (GetGValue(key) << 8) | GetBValue(key);
    for (int y = 0; y < h; ++y) {
        // Each target pixel picks one source pixel by integer scaling. Stretching 2 columns to 4
        // reads 0, 0, 1, 1, or 1, 1, 0, 0 when mirrored; shrinking 4 to 2 reads 0 and 2. The
        // 64-bit product keeps large sizes from overflowing.
        int j = static_cast<int>(static_cast<int64_t>(y) * ash / h);
        if (mirrorY) j = ash - 1 - j;
        int syy = sy + j;
        if (syy < 0 || syy >= src.height()) continue;
        const auto* srow = reinterpret_cast<const uint32_t*>(src.constScanLine(syy));
        auto* drow = reinterpret_cast<uint32_t*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int i = static_cast<int>(static_cast<int64_t>(x) * asw / w);
            if (mirrorX) i = asw - 1 - i;
            int sxx = sx + i;
            if (sxx < 0 || sxx >= src.width()) continue;
            uint32_t px = srow[sxx] & 0xFFFFFF;
            if (useKey && px == keyRgb) continue;
            drow[x] = 0xFF000000u | px;
        }
    }
    return out;
}

QPainter::CompositionMode RopMode(DWORD rop) {
    switch (rop) {
        case SRCAND: return QPainter::RasterOp_SourceAndDestination;
        case SRCPAINT: return QPainter::RasterOp_SourceOrDestination;
        case SRCINVERT: return QPainter::RasterOp_SourceXorDestination;
        // SRCCOPY and any code not listed above are painted as a plain copy.
        default: return QPainter::CompositionMode_SourceOver;
    }
}

}  // namespace

namespace qpwin {

HDC CreateSurfaceDc(std::shared_ptr<DcSurface> surface, QPoint origin, const QRegion& clip) {
    HDC h = NewDc();
    h->surface = std::move(surface);
    h->origin = origin;
    // The clip is in the surface's own pixels, not relative to the origin, since Draw and
    // GetClipBox combine it without shifting it.
    h->baseClip = clip;
    return h;
}

void FreeDc(HDC h) {
    {
        std::lock_guard<std::mutex> lk(g_dcMutex);
        // Unregistering comes first and doubles as the check: a DC that is unknown or already
        // freed is left untouched. Afterwards the wrapper lets go, and the bitmap the DC came with
        // is deleted. Objects the caller selected are not deleted.
        if (!g_dcs.erase(h)) return;
    }
    qpwin::detail::DropWrapper(h->wrapper, [](CDC& w) { w.m_hDC = nullptr; });
    if (h->ownBitmap) ::DeleteObject(h->ownBitmap);
    delete h;
}

QImage SnapshotDc(HDC h) { return SourceImage(LiveDc(h)); }

}  // namespace qpwin

CDC::CDC() = default;

CDC::~CDC() {
    // Only a DC made by CreateCompatibleDC is freed with the wrapper; one attached through
    // FromHandle belongs to someone else.
    if (owns_) DeleteDC();
}

CDC* CDC::FromHandle(HDC h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_dcMutex);
    if (!g_dcs.count(h)) return nullptr;
    return qpwin::detail::KeptWrapper<CDC>(h->wrapper, [h](CDC& w) {
        if (w.m_hDC != h) w.m_hDC = h;
    });
}

BOOL CDC::CreateCompatibleDC(CDC*) {
    if (owns_) DeleteDC();
    m_hDC = NewDc();
    // A memory DC starts with a bitmap of one pixel. Detach takes it from the local wrapper, whose
    // end would otherwise concern the same handle; the DC then owns it through ownBitmap, even
    // while another bitmap is selected.
    CBitmap first;
    first.CreateCompatibleBitmap(nullptr, 1, 1);
    m_hDC->ownBitmap = first.Detach();
    m_hDC->bitmap = m_hDC->ownBitmap;
    owns_ = true;
    return TRUE;
}

BOOL CDC::DeleteDC() {
    HDC h = m_hDC;
    if (!h) return FALSE;
    // Members are cleared before the DC is freed, as nothing of this object may be touched once
    // its wrapper slot is dropped.
    m_hDC = nullptr;
    owns_ = false;
    qpwin::FreeDc(h);  // last use of this object: it may be the DC's kept wrapper
    return TRUE;
}

HGDIOBJ CDC::SelectObject(HGDIOBJ h) {
    DcData* d = LiveDc(m_hDC);
    if (!d || !h) return nullptr;
    GdiObject* o = nullptr;
    // Live wants to know the kind, which a bare handle does not tell, so each kind is tried in
    // turn until one matches.
    for (auto k : {GdiObject::Brush, GdiObject::Pen, GdiObject::Font, GdiObject::Bitmap, GdiObject::Region}) {
        if ((o = Live(h, k))) break;
    }
    if (!o) return nullptr;
    HGDIOBJ old = nullptr;
    switch (o->kind) {
        case GdiObject::Brush: old = d->brush; d->brush = h; break;
        case GdiObject::Pen: old = d->pen; d->pen = h; break;
        case GdiObject::Font: old = d->font; d->font = h; break;
        case GdiObject::Bitmap:
            // A surface DC refuses bitmaps: its drawing goes to the surface, and a selected bitmap
            // would have no effect.
            if (d->surface) return nullptr;
            old = d->bitmap; d->bitmap = h; break;
        case GdiObject::Region:
            // A region is copied into the clip instead of being selected. What comes back is a
            // region code dressed as a handle, so it must not be used as an object.
            SelectClipRgn(h);
            return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(SIMPLEREGION));
    }
    return old;
}

// The typed overloads return the previous object as a kept wrapper that the caller does not own.
// It is null when the call failed or the earlier handle is not live.
CBrush* CDC::SelectObject(CBrush* b) { return CBrush::FromHandle(SelectObject(b ? b->m_hObject : nullptr)); }
CPen* CDC::SelectObject(CPen* p) { return CPen::FromHandle(SelectObject(p ? p->m_hObject : nullptr)); }
CFont* CDC::SelectObject(CFont* f) { return CFont::FromHandle(SelectObject(f ? f->m_hObject : nullptr)); }
CBitmap* CDC::SelectObject(CBitmap* b) { return CBitmap::FromHandle(SelectObject(b ? b->m_hObject : nullptr)); }

CGdiObject* CDC::SelectStockObject(int which) {
    HGDIOBJ h = Stock(which);
    if (!h) return nullptr;
    HGDIOBJ old = SelectObject(h);
    if (!old) return nullptr;
    switch (old->kind) {
        case GdiObject::Brush: return CBrush::FromHandle(old);
        case GdiObject::Pen: return CPen::FromHandle(old);
        case GdiObject::Font: return CFont::FromHandle(old);
        default: return nullptr;
    }
}

int CDC::SelectClipRgn(CRgn* r) { return SelectClipRgn(r ? r->m_hObject : nullptr); }

int CDC::SelectClipRgn(HRGN r) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return RGN_ERROR;
    if (!r) {
        // Having no clip is recorded apart from having an empty one: hasClip false lifts the
        // restriction, while an empty region with hasClip true lets nothing through.
        d->hasClip = false;
        d->clip = QRegion();
        return SIMPLEREGION;
    }
    GdiObject* o = Live(r, GdiObject::Region);
    if (!o) return RGN_ERROR;
    // Clip regions are in device units: they follow the DC's origin but not
    // its viewport origin. The region is copied; the caller keeps its own.
    d->hasClip = true;
    d->clip = o->region.translated(d->origin);
    return RegionKind(o->region);
}

int CDC::IntersectClipRect(int l, int t, int r, int b) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return RGN_ERROR;
    // Unlike a selected region, the rectangle is in logical units, so the viewport is added too.
    // It can only narrow an existing clip; without one it becomes the clip.
    QRegion add(ToQRect(l, t, r, b).translated(d->origin + d->viewport));
    if (d->hasClip) d->clip &= add;
    else { d->clip = add; d->hasClip = true; }
    return RegionKind(d->clip);
}

int CDC::GetClipBox(LPRECT r) const {
    DcData* d = LiveDc(m_hDC);
    if (!d || !r) return RGN_ERROR;
    QRegion clip;
    QImage img = d->surface ? QImage() : BitmapImage(d->bitmap);
    // The same limits Draw applies, base clip or bitmap bounds and then the DC's clip, but shifted
    // back to logical coordinates, so the box can be compared with what callers are about to draw.
    if (d->surface) clip = d->baseClip;
    else clip = QRegion(img.rect());
    if (d->hasClip) clip &= d->clip;
    QRect b = clip.boundingRect().translated(-(d->origin + d->viewport));
    *r = RECT{b.left(), b.top(), b.left() + b.width(), b.top() + b.height()};
    return RegionKind(clip);
}

CBitmap* CDC::GetCurrentBitmap() const {
    DcData* d = LiveDc(m_hDC);
    return d ? CBitmap::FromHandle(d->bitmap) : nullptr;
}

CFont* CDC::GetCurrentFont() const {
    DcData* d = LiveDc(m_hDC);
    return d ? CFont::FromHandle(d->font) : nullptr;
}

// Makes a setter that returns the former value and a getter for one DC field. On a DC that is not
// live the setter changes nothing, and both return zero of the type.
#define DC_SETTER(Name, field, Type)                     \
    Type CDC::Set##Name(Type v) {                        \
        DcData* d = LiveDc(m_hDC);                       \
        if (!d) return Type{};                           \
        Type old = d->field;                             \
        d->field = v;                                    \
        return old;                                      \
    }                                                    \
    Type CDC::Get##Name() const {                        \
        DcData* d = LiveDc(m_hDC);                       \
        return d ? d->field : Type{};                    \
    }
DC_SETTER(TextColor, textColor, COLORREF)
DC_SETTER(BkColor, bkColor, COLORREF)
DC_SETTER(BkMode, bkMode, int)
DC_SETTER(StretchBltMode, stretchMode, int)
#undef DC_SETTER

CPoint CDC::SetViewportOrg(int x, int y) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return CPoint();
    CPoint old(d->viewport.x(), d->viewport.y());
    // Only later drawing is shifted. The clip is stored in pixels and stays where it is.
    d->viewport = QPoint(x, y);
    return old;
}

CPoint CDC::GetViewportOrg() const {
    DcData* d = LiveDc(m_hDC);
    return d ? CPoint(d->viewport.x(), d->viewport.y()) : CPoint();
}

int CDC::SaveDC() {
    DcData* d = LiveDc(m_hDC);
    if (!d) return 0;
    auto s = std::make_shared<DcData::Saved>(DcData::Saved{d->viewport, d->hasClip, d->clip,
        d->brush, d->pen, d->font, d->bitmap, d->textColor, d->bkColor, d->bkMode,
        d->stretchMode, d->pos});
    d->saved.push_back(s);
    // The number returned is the depth of the stack, so the first saved state is 1, and 0 is free
    // to mean failure.
    return static_cast<int>(d->saved.size());
}

BOOL CDC::RestoreDC(int saved) {
    DcData* d = LiveDc(m_hDC);
    if (!d || d->saved.empty()) return FALSE;
    int n = static_cast<int>(d->saved.size());
    // Negative numbers count from the newest state, positive ones from the oldest. With three
    // saved, -1 gives index 2 and 1 gives index 0; 0 gives -1 and fails.
    int idx = saved < 0 ? n + saved : saved - 1;
    if (idx < 0 || idx >= n) return FALSE;
    // The shared pointer is copied before the stack shrinks, or the state would be destroyed
    // before it is read. The restored state and those saved after it are gone afterwards.
    auto s = d->saved[idx];
    d->saved.resize(idx);
    d->viewport = s->viewport; d->hasClip = s->hasClip; d->clip = s->clip;
    d->brush = s->brush; d->pen = s->pen; d->font = s->font; d->bitmap = s->bitmap;
    d->textColor = s->textColor; d->bkColor = s->bkColor; d->bkMode = s->bkMode;
    d->stretchMode = s->stretchMode; d->pos = s->pos;
    return TRUE;
}

CPoint CDC::MoveTo(int x, int y) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return CPoint();
    CPoint old(d->pos.x(), d->pos.y());
    d->pos = QPoint(x, y);
    return old;
}

BOOL CDC::LineTo(int x, int y) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return FALSE;
    QPoint from = d->pos, to(x, y);
    // The position moves even when the pen is missing or null, so a chain of lines goes on from
    // the right place.
    d->pos = to;
    GdiObject* pen = DcPen(d);
    if (!pen || pen->null) return TRUE;
    return Draw(d, [&](QPainter& p) -> QRect {
        if (pen->penWidth <= 1) return PixelLine(p, from, to, pen->color, pen->penStyle);
        // Pens wider than one pixel are drawn solid whatever their style. The changed area grows
        // by the full width on each side, more than the half width the stroke reaches sideways.
        QPen qp(ToQColor(pen->color), pen->penWidth, Qt::SolidLine, Qt::FlatCap);
        p.setPen(qp);
        p.drawLine(from, to);
        int w = pen->penWidth;
        return QRect(from, to).normalized().adjusted(-w, -w, w, w);
    });
}

BOOL CDC::Polyline(const POINT* pts, int n) {
    if (!pts || n < 2) return FALSE;
    // The current position is borrowed for the segments and put back at the end. Each thin segment
    // leaves out its last pixel, which the next one starts with, so the very last point stays
    // unset.
    CPoint save = MoveTo(pts[0].x, pts[0].y);
    for (int i = 1; i < n; ++i) LineTo(pts[i].x, pts[i].y);
    MoveTo(save.x, save.y);
    return TRUE;
}

BOOL CDC::Rectangle(int l, int t, int r, int b) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return FALSE;
    QRect box = ToQRect(l, t, r, b);
    GdiObject* pen = DcPen(d);
    GdiObject* brush = DcBrush(d);
    return Draw(d, [&](QPainter& p) -> QRect {
        const int x0 = box.left(), y0 = box.top();
        const int x1 = x0 + box.width(), y1 = y0 + box.height();  // exclusive
        if (!pen || pen->null) {
            // Without a pen the filled area is one pixel smaller each way.
            if (brush && !brush->null) FillQRect(p, QRect(x0, y0, box.width() - 1, box.height() - 1), brush->color);
            return box;
        }
        // The border lies inside the box and is held to half its size, so opposite sides cannot
        // cross. A box 4 wide and 10 high with a pen of 3 gets a border of 2, leaving no width to
        // fill; a box 1 wide still gets 1.
        const int w = std::min({pen->penWidth, std::max(1, box.width() / 2), std::max(1, box.height() / 2)});
        if (brush && !brush->null)
            FillQRect(p, QRect(x0 + w, y0 + w, box.width() - 2 * w, box.height() - 2 * w), brush->color);
        FillQRect(p, QRect(x0, y0, box.width(), w), pen->color);
        FillQRect(p, QRect(x0, y1 - w, box.width(), w), pen->color);
        FillQRect(p, QRect(x0, y0, w, box.height()), pen->color);
        FillQRect(p, QRect(x1 - w, y0, w, box.height()), pen->color);
        return box;
    });
}

BOOL CDC::Ellipse(int l, int t, int r, int b) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return FALSE;
    QRect box = ToQRect(l, t, r, b);
    GdiObject* pen = DcPen(d);
    GdiObject* brush = DcBrush(d);
    return Draw(d, [&](QPainter& p) -> QRect {
        p.setPen(pen && !pen->null ? QPen(ToQColor(pen->color), pen->penWidth) : QPen(Qt::NoPen));
        p.setBrush(brush && !brush->null ? QBrush(ToQColor(brush->color)) : QBrush(Qt::NoBrush));
        // Qt's outline of a rectangle reaches one pixel past its width and height; the shrunken
        // box brings a one-pixel outline inside the exclusive right and bottom edges.
        p.drawEllipse(box.adjusted(0, 0, -1, -1));
        return box;
    });
}

void CDC::FillSolidRect(LPCRECT r, COLORREF c) {
    if (r) FillSolidRect(r->left, r->top, r->right - r->left, r->bottom - r->top, c);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return;
    // Like the original helper, this leaves c as the background colour.
    d->bkColor = c;
    QRect box = ToQRect(x, y, x + cx, y + cy);
    Draw(d, [&](QPainter& p) { FillQRect(p, box, c); return box; });
}

void CDC::FillRect(LPCRECT r, CBrush* b) { FillRect(r, b ? b->m_hObject : nullptr); }

void CDC::FillRect(LPCRECT r, HBRUSH b) {
    DcData* d = LiveDc(m_hDC);
    GdiObject* brush = Live(b, GdiObject::Brush);
    if (!d || !r || !brush || brush->null) return;
    QRect box = ToQRect(r->left, r->top, r->right, r->bottom);
    Draw(d, [&](QPainter& p) { FillQRect(p, box, brush->color); return box; });
}

void CDC::FrameRect(LPCRECT r, CBrush* b) {
    DcData* d = LiveDc(m_hDC);
    GdiObject* brush = b ? Live(b->m_hObject, GdiObject::Brush) : nullptr;
    if (!d || !r || !brush || brush->null) return;
    QRect box = ToQRect(r->left, r->top, r->right, r->bottom);
    Draw(d, [&](QPainter& p) {
        FillQRect(p, QRect(box.left(), box.top(), box.width(), 1), brush->color);
        // QRect's bottom() and right() are the last row and column inside the box, so the
        // one-pixel frame stays within it. The brush gives the colour; the pen is not used.
        FillQRect(p, QRect(box.left(), box.bottom(), box.width(), 1), brush->color);
        FillQRect(p, QRect(box.left(), box.top(), 1, box.height()), brush->color);
        FillQRect(p, QRect(box.right(), box.top(), 1, box.height()), brush->color);
        return box;
    });
}

BOOL CDC::FillRgn(CRgn* rgn, CBrush* b) {
    DcData* d = LiveDc(m_hDC);
    GdiObject* brush = b ? Live(b->m_hObject, GdiObject::Brush) : nullptr;
    if (!d || !rgn || !brush) return FALSE;
    // A region that is not live reads as empty here and paints nothing. A null brush also paints
    // nothing, yet the call still succeeds.
    QRegion reg = rgn->Region();
    return Draw(d, [&](QPainter& p) {
        if (!brush->null) for (const QRect& r : reg) p.fillRect(r, ToQColor(brush->color));
        return reg.boundingRect();
    });
}

COLORREF CDC::SetPixel(int x, int y, COLORREF c) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return CLR_INVALID;
    bool ok = Draw(d, [&](QPainter& p) {
        p.fillRect(QRect(x, y, 1, 1), ToQColor(c));
        return QRect(x, y, 1, 1);
    });
    return ok ? (c & 0xFFFFFF) : CLR_INVALID;
}

COLORREF CDC::GetPixel(int x, int y) const {
    DcData* d = LiveDc(m_hDC);
    if (!d) return CLR_INVALID;
    // The whole target is fetched for one pixel, and on a surface that is a full copy, so reading
    // many pixels this way is costly; SnapshotDc gives the picture once.
    QImage img = SourceImage(d);
    QPoint pt = QPoint(x, y) + d->origin + d->viewport;
    if (!img.rect().contains(pt)) return CLR_INVALID;
    // A surface image may be larger than the part this DC covers; pixels outside the base clip are
    // treated as not there.
    if (d->surface && !d->baseClip.contains(pt)) return CLR_INVALID;
    return FromQRgb(img.pixel(pt));
}

BOOL CDC::BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop) {
    return StretchBlt(x, y, w, h, src, sx, sy, w, h, rop);
}

static BOOL DoBlit(HDC dst, int x, int y, int w, int h, HDC srcDc, int sx, int sy, int sw, int sh,
                   DWORD rop, bool useKey, COLORREF key) {
    DcData* d = LiveDc(dst);
    if (!d || w == 0 || h == 0) return FALSE;
    // These codes need no source and are handled before it is looked up, which is why PatBlt can
    // pass none. With any other code PatBlt fails at the source check.
    if (rop == BLACKNESS || rop == WHITENESS || rop == PATCOPY) {
        QRect box = ToQRect(x, y, x + w, y + h);
        GdiObject* brush = DcBrush(d);
        COLORREF c = rop == BLACKNESS ? 0 : rop == WHITENESS ? 0xFFFFFF : (brush ? brush->color : 0);
        if (rop == PATCOPY && (!brush || brush->null)) return TRUE;
        return Draw(d, [&](QPainter& p) { FillQRect(p, box, c); return box; });
    }
    DcData* s = LiveDc(srcDc);
    if (!s) return FALSE;
    QImage src = SourceImage(s);
    if (src.isNull()) return FALSE;
    src = src.convertToFormat(QImage::Format_RGB32);
    // Negative extents: the rectangle runs from start + extent + 1 to start.
    const bool mirrorX = (w < 0) != (sw < 0);
    const bool mirrorY = (h < 0) != (sh < 0);
    // With x = 10 and w = -3 the columns are 8, 9 and 10: the start is the right-most one. The
    // picture is mirrored only if just one of target and source extent is negative; two negatives
    // cancel out.
    const int dx0 = w < 0 ? x + w + 1 : x, dy0 = h < 0 ? y + h + 1 : y;
    // Source positions pass through the source DC's own origin and viewport. Its clip is not
    // applied to reading.
    const QPoint soff = s->origin + s->viewport;
    const int sx0 = (sw < 0 ? sx + sw + 1 : sx) + soff.x();
    const int sy0 = (sh < 0 ? sy + sh + 1 : sy) + soff.y();
    const int aw = std::abs(w), ah = std::abs(h);
    if (aw > 16384 || ah > 16384) return FALSE;
    // The patch is complete before Draw locks the destination, so a DC can be copied onto itself:
    // overlapping areas read the old pixels, and the surface is not locked twice at once.
    QImage patch = SamplePatch(src, sx0, sy0, sw, sh, aw, ah, mirrorX, mirrorY, useKey, key);
    QRect box(dx0, dy0, aw, ah);
    return Draw(d, [&](QPainter& p) {
        p.setCompositionMode(useKey ? QPainter::CompositionMode_SourceOver : RopMode(rop));
        p.drawImage(box.topLeft(), patch);
        return box;
    });
}

BOOL CDC::StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh,
                     DWORD rop) {
    return DoBlit(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, sw, sh, rop, false, 0);
}

BOOL CDC::TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh,
                         UINT keyColour) {
    if (w < 0 || h < 0 || sw < 0 || sh < 0) return FALSE;  // no mirroring here
    return DoBlit(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, sw, sh, SRCCOPY, true,
                  keyColour & 0xFFFFFF);
}

BOOL CDC::PatBlt(int x, int y, int w, int h, DWORD rop) {
    return DoBlit(m_hDC, x, y, w, h, nullptr, 0, 0, 0, 0, rop, false, 0);
}

int CDC::DrawText(LPCTSTR text, int len, LPRECT r, UINT format) {
    if (!text) return 0;
    std::u16string s = len < 0 ? std::u16string(text) : std::u16string(text, static_cast<size_t>(len));
    return DrawText(s, r, format);
}

int CDC::DrawText(const std::u16string& text, LPRECT r, UINT format) {
    DcData* d = LiveDc(m_hDC);
    if (!d || !r) return 0;
    QString s = QString::fromStdU16String(text);
    // The text is put into its final form before it is measured: marks removed, tabs and line
    // breaks turned to blanks as the flags ask. Measuring and drawing then work on the same
    // string.
    if (!(format & DT_NOPREFIX)) s = StripPrefix(s);
    if (!(format & DT_EXPANDTABS)) s.replace(u'\t', u' ');
    const bool single = format & DT_SINGLELINE;
    if (single) { s.replace(u'\r', u' '); s.replace(u'\n', u' '); }
    QString fontKey;
    QFont font = DcFont(d, &fontKey);
    QFontMetrics fm(font);
    QRect box = ToQRect(r->left, r->top, r->right, r->bottom);
    // Shortening applies to single-line text only. It comes before the measurement, so with
    // DT_CALCRECT the result is the size of the shortened text.
    if ((format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) && single)
        s = fm.elidedText(s, (format & DT_PATH_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight, box.width());
    int flags = 0;
    flags |= (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    if (single) {
        flags |= Qt::TextSingleLine;
        flags |= (format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    } else {
        flags |= Qt::AlignTop;
        if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
    }
    if (format & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
    // The text's extent, laid out once per font, text, flags and width
    // that wraps it (TextCache), relative to the box's corner.
    const QRect layoutBox = single ? QRect(box.left(), box.top(), 1 << 20, box.height())
                                   : QRect(box.left(), box.top(), (format & DT_WORDBREAK) ? box.width() : 1 << 20, 1 << 20);
    // Alignment is left out of the measuring flags: the layout box is up to 1 << 20 wide, and
    // centred text would land far from the corner. It also lets differently aligned texts share
    // one cached extent.
    const int layoutFlags = flags & ~(Qt::AlignHCenter | Qt::AlignRight | Qt::AlignVCenter | Qt::AlignBottom);
    thread_local TextCache<QRect> extents;
    const QString extentKey = TextKey(fontKey, s, layoutFlags, layoutBox.size(), 0);
    QRect bound;
    if (const QRect* known = extents.Find(extentKey)) {
        bound = known->translated(box.topLeft());
    } else {
        bound = fm.boundingRect(layoutBox, layoutFlags, s);
        extents.Put(extentKey, bound.translated(-box.topLeft()));
    }
    // An empty text is still one line high, though DT_CALCRECT gives it no width.
    const int textHeight = s.isEmpty() ? fm.height() : std::max(fm.height(), bound.height());
    // Only right and bottom are written; the corner stays and nothing is drawn.
    if (format & DT_CALCRECT) {
        r->right = r->left + (s.isEmpty() ? 0 : bound.width());
        r->bottom = r->top + textHeight;
        return textHeight;
    }
    Draw(d, [&](QPainter& p) -> QRect {
        // The box narrows the clip that Draw has set and does not replace it, so text cannot
        // escape the DC's own limits.
        if (!(format & DT_NOCLIP)) p.setClipRect(box, Qt::IntersectClip);
        p.setFont(font);
        // The text's own box is laid out only where it is used (an
        // opaque background, an unclipped text): lists draw many texts.
        const bool opaque = d->bkMode == OPAQUE && !s.isEmpty();
        const QRect drawn = opaque || (format & DT_NOCLIP) ? p.boundingRect(box, flags, s) : QRect();
        if (opaque) p.fillRect(drawn, ToQColor(d->bkColor));
        DrawTextAliased(p, box, flags, s, font, fontKey, d->textColor, !(format & DT_NOCLIP));
        return (format & DT_NOCLIP) ? drawn.united(box) : box;
    });
    return textHeight;
}

BOOL CDC::TextOut(int x, int y, const std::u16string& text) {
    DcData* d = LiveDc(m_hDC);
    if (!d) return FALSE;
    QString s = QString::fromStdU16String(text);
    QString fontKey;
    QFont font = DcFont(d, &fontKey);
    QFontMetrics fm(font);
    // The point is the top left corner of the text. Here "&" is an ordinary character, and the
    // text is not clipped to its box, so glyphs may overhang it.
    QRect box(x, y, fm.horizontalAdvance(s), fm.height());
    return Draw(d, [&](QPainter& p) {
        p.setFont(font);
        if (d->bkMode == OPAQUE) p.fillRect(box, ToQColor(d->bkColor));
        DrawTextAliased(p, box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, s, font, fontKey, d->textColor,
                        false);
        return box;
    });
}

CSize CDC::GetTextExtent(const std::u16string& text) const {
    DcData* d = LiveDc(m_hDC);
    if (!d) return CSize();
    QFontMetrics fm(DcFont(d));
    // The width is the advance, which places a following text, not the extent of the inked pixels.
    // The height is that of one line, even for an empty text.
    return CSize(fm.horizontalAdvance(QString::fromStdU16String(text)), fm.height());
}

BOOL CDC::GetTextMetrics(TEXTMETRIC* tm) const {
    DcData* d = LiveDc(m_hDC);
    if (!d || !tm) return FALSE;
    QFont f = DcFont(d);
    QFontMetrics fm(f);
    tm->tmHeight = fm.height();
    tm->tmAscent = fm.ascent();
    tm->tmDescent = fm.descent();
    // The part of the line height beyond the em size: a line of 15 pixels in a 12 pixel font gives
    // 3. MakeQFont sets sizes in pixels, so pixelSize() has a value here.
    tm->tmInternalLeading = std::max(0, fm.height() - f.pixelSize());
    tm->tmExternalLeading = std::max(0, fm.leading());
    tm->tmAveCharWidth = fm.averageCharWidth();
    tm->tmMaxCharWidth = fm.maxWidth();
    tm->tmWeight = f.weight();
    return TRUE;
}
