// Drawing objects and device contexts over QPainter/QImage.
//
// Pixel rules kept from the drawing interface the program is written
// against: rectangles exclude their right and bottom edge, a line excludes
// its end point, nothing is antialiased (shapes and text), colours are
// 0x00BBGGRR and transparency is by key colour only.
#pragma once

#include <QFont>
#include <QImage>
#include <QRegion>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/wintypes.h"

// ---- objects -------------------------------------------------------------

constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5, PS_INSIDEFRAME = 6;
constexpr int BS_SOLID_BRUSH = 0, BS_NULL_BRUSH = 1;
constexpr int FW_NORMAL = 400, FW_BOLD = 700;
constexpr BYTE ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, GB2312_CHARSET = 134;
constexpr BYTE OUT_DEFAULT_PRECIS = 0, CLIP_DEFAULT_PRECIS = 0, DEFAULT_QUALITY = 0,
               NONANTIALIASED_QUALITY = 3, ANTIALIASED_QUALITY = 4, CLEARTYPE_QUALITY = 5, DEFAULT_PITCH = 0,
               FF_DONTCARE = 0, FF_SWISS = 0x20, FF_ROMAN = 0x10;

// Stock objects.
constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3,
              BLACK_BRUSH = 4, NULL_BRUSH = 5, HOLLOW_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7,
              NULL_PEN = 8, SYSTEM_FONT = 13, DEFAULT_GUI_FONT = 17;

struct LOGFONT {
    LONG lfHeight = 0, lfWidth = 0, lfEscapement = 0, lfOrientation = 0, lfWeight = FW_NORMAL;
    BYTE lfItalic = 0, lfUnderline = 0, lfStrikeOut = 0, lfCharSet = DEFAULT_CHARSET;
    BYTE lfOutPrecision = 0, lfClipPrecision = 0, lfQuality = 0, lfPitchAndFamily = 0;
    std::u16string lfFaceName;
};

struct TEXTMETRIC {
    LONG tmHeight = 0, tmAscent = 0, tmDescent = 0, tmInternalLeading = 0,
         tmExternalLeading = 0, tmAveCharWidth = 0, tmMaxCharWidth = 0, tmWeight = 0;
};

struct BITMAP {
    LONG bmType = 0, bmWidth = 0, bmHeight = 0, bmWidthBytes = 0;
    WORD bmPlanes = 1, bmBitsPixel = 32;
    void* bmBits = nullptr;
};

// Region data for ExtCreateRegion: a list of rectangles.
struct RGNDATA {
    std::vector<RECT> rects;
};

class CGdiObject;

// One drawing object. Handles point at these; the layer keeps a table of
// live objects so a deleted handle is refused instead of followed.
struct GdiObject {
    enum Kind { Brush, Pen, Font, Bitmap, Region } kind;
    bool stock = false;
    CGdiObject* wrapper = nullptr;  // what FromHandle hands out; freed with the object
    COLORREF color = 0;     // brush, pen
    bool null = false;      // null brush / null pen
    int penStyle = PS_SOLID;
    int penWidth = 1;
    LOGFONT logFont;        // font
    QFont qfont;
    QString qfontKey;       // font: what tells its drawn texts apart (TextKey)
    QImage image;           // bitmap (Format_RGB32)
    QRegion region;         // region
    explicit GdiObject(Kind k) : kind(k) {}
};

namespace qpwin {
HGDIOBJ NewGdiObject(GdiObject::Kind kind);
bool IsLiveGdiObject(HGDIOBJ h, GdiObject::Kind kind);
// Turns a font description into the Qt font with the same cell height and
// average character width.
QFont MakeQFont(const LOGFONT& lf);
// What tells a font's drawn texts apart, for the layer's text caches.
QString FontKey(const QFont& f);
// Which pixels of a w x h text coverage map (0..255, row by row) text drawn
// without antialiasing sets (1) and which it leaves (0).
std::vector<uint8_t> CutCoverage(const std::vector<uint8_t>& alpha, int w, int h);
}  // namespace qpwin

HGDIOBJ GetStockObject(int which);
BOOL DeleteObject(HGDIOBJ h);

class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;
    HGDIOBJ m_hObject = nullptr;
    operator HGDIOBJ() const { return m_hObject; }
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL Attach(HGDIOBJ h) { m_hObject = h; return h != nullptr; }
    HGDIOBJ Detach() { HGDIOBJ h = m_hObject; m_hObject = nullptr; return h; }
    BOOL DeleteObject();
    GdiObject* Get() const { return m_hObject; }
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    explicit CBrush(COLORREF c) { CreateSolidBrush(c); }
    BOOL CreateSolidBrush(COLORREF c);
    BOOL CreateStockObject(int which);
    static CBrush* FromHandle(HBRUSH h);
    operator HBRUSH() const { return m_hObject; }
};

class CPen : public CGdiObject {
public:
    CPen() = default;
    CPen(int style, int width, COLORREF c) { CreatePen(style, width, c); }
    BOOL CreatePen(int style, int width, COLORREF c);
    static CPen* FromHandle(HPEN h);
    operator HPEN() const { return m_hObject; }
};

class CFont : public CGdiObject {
public:
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight,
                    BYTE italic, BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision,
                    BYTE clipPrecision, BYTE quality, BYTE pitchAndFamily, LPCTSTR face);
    BOOL CreateFontIndirect(const LOGFONT* lf);
    // Point size in tenths of a point at 96 dots per inch.
    BOOL CreatePointFont(int pointSize10, LPCTSTR face);
    int GetLogFont(LOGFONT* lf) const;
    static CFont* FromHandle(HFONT h);
    operator HFONT() const { return m_hObject; }
};

class CDC;

class CBitmap : public CGdiObject {
public:
    BOOL CreateCompatibleBitmap(CDC* dc, int w, int h);
    BOOL CreateBitmap(int w, int h, UINT planes, UINT bitsPerPixel, const void* bits);
    // Bitmap resource by id (resources/bitmaps/<id>.bmp or .png).
    BOOL LoadBitmap(UINT id);
    BOOL LoadFromImage(const QImage& img);
    int GetBitmap(BITMAP* bm) const;
    CSize GetBitmapDimension() const;
    static CBitmap* FromHandle(HBITMAP h);
    operator HBITMAP() const { return m_hObject; }
    // The pixels (RGB32); empty when there is no bitmap.
    const QImage& Image() const;
};

constexpr int RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5;
constexpr int RGN_ERROR = 0, NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3;

class CRgn : public CGdiObject {
public:
    BOOL CreateRectRgn(int l, int t, int r, int b);
    BOOL CreateRectRgnIndirect(LPCRECT r) { return CreateRectRgn(r->left, r->top, r->right, r->bottom); }
    BOOL CreateEllipticRgn(int l, int t, int r, int b);
    BOOL CreateFromData(const RGNDATA& data);
    int CombineRgn(const CRgn* a, const CRgn* b, int mode);
    int CopyRgn(const CRgn* src) { return CombineRgn(src, nullptr, RGN_COPY); }
    int OffsetRgn(int dx, int dy);
    BOOL PtInRegion(int x, int y) const;
    BOOL PtInRegion(POINT p) const { return PtInRegion(p.x, p.y); }
    int GetRgnBox(LPRECT r) const;
    BOOL EqualRgn(const CRgn* o) const;
    static CRgn* FromHandle(HRGN h);
    operator HRGN() const { return m_hObject; }
    const QRegion& Region() const;
};

HRGN CreateRectRgn(int l, int t, int r, int b);
HRGN ExtCreateRegion(const void* xform, DWORD count, const RGNDATA* data);
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode);
HBRUSH CreateSolidBrush(COLORREF c);
HPEN CreatePen(int style, int width, COLORREF c);

// ---- device contexts -----------------------------------------------------

constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr int BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4;
constexpr DWORD SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6,
                SRCINVERT = 0x00660046, BLACKNESS = 0x00000042, WHITENESS = 0x00FF0062,
                PATCOPY = 0x00F00021;

// DrawText formats.
constexpr UINT DT_TOP = 0x0, DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4,
               DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40,
               DT_NOCLIP = 0x100, DT_CALCRECT = 0x400, DT_NOPREFIX = 0x800,
               DT_PATH_ELLIPSIS = 0x4000, DT_END_ELLIPSIS = 0x8000, DT_WORD_ELLIPSIS = 0x40000;

// What a window DC draws on: the window's retained image. Lock returns the
// image to draw on (or null when the window is gone); Unlock tells which
// part changed so the window can show it.
class DcSurface {
public:
    virtual ~DcSurface() = default;
    virtual QImage* Lock() = 0;
    virtual void Unlock(const QRect& changed) = 0;
};

// The state behind an HDC.
struct DcData {
    CDC* wrapper = nullptr;              // what CDC::FromHandle hands out; freed with the DC
    std::shared_ptr<DcSurface> surface;  // window DCs
    HBITMAP bitmap = nullptr;            // memory DCs: the selected bitmap
    HBITMAP ownBitmap = nullptr;         // memory DCs: the initial 1 x 1 bitmap
    QPoint origin;                       // device position of the DC's own (0,0)
    QPoint viewport;                     // SetViewportOrg, added to origin
    QRegion baseClip;                    // device clip of a window DC (empty: none)
    bool hasClip = false;                // a clip region is selected
    QRegion clip;                        // selected clip, device coordinates
    HBRUSH brush = nullptr;
    HPEN pen = nullptr;
    HFONT font = nullptr;
    COLORREF textColor = 0;
    COLORREF bkColor = 0xFFFFFF;
    int bkMode = OPAQUE;
    int stretchMode = BLACKONWHITE;
    QPoint pos;
    struct Saved;
    std::vector<std::shared_ptr<Saved>> saved;
};

class CDC {
public:
    CDC();
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC = nullptr;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }
    static CDC* FromHandle(HDC h);

    // A memory DC; its first bitmap is 1 x 1 until one is selected.
    BOOL CreateCompatibleDC(CDC* dc);
    BOOL DeleteDC();
    BOOL Attach(HDC h) { m_hDC = h; return h != nullptr; }
    HDC Detach() { HDC h = m_hDC; m_hDC = nullptr; return h; }

    // Selection returns the object that was selected before (a temporary
    // wrapper for handles the caller did not wrap).
    HGDIOBJ SelectObject(HGDIOBJ h);
    CBrush* SelectObject(CBrush* b);
    CPen* SelectObject(CPen* p);
    CFont* SelectObject(CFont* f);
    CBitmap* SelectObject(CBitmap* b);
    int SelectObject(CRgn* r) { return SelectClipRgn(r); }
    CGdiObject* SelectStockObject(int which);
    int SelectClipRgn(CRgn* r);
    int SelectClipRgn(HRGN r);
    int GetClipBox(LPRECT r) const;
    int IntersectClipRect(int l, int t, int r, int b);
    CBitmap* GetCurrentBitmap() const;
    CFont* GetCurrentFont() const;

    COLORREF SetTextColor(COLORREF c);
    COLORREF GetTextColor() const;
    COLORREF SetBkColor(COLORREF c);
    COLORREF GetBkColor() const;
    int SetBkMode(int mode);
    int GetBkMode() const;
    int SetStretchBltMode(int mode);
    int GetStretchBltMode() const;
    CPoint SetViewportOrg(int x, int y);
    CPoint GetViewportOrg() const;
    int SaveDC();
    BOOL RestoreDC(int saved);

    CPoint MoveTo(int x, int y);
    CPoint MoveTo(POINT p) { return MoveTo(p.x, p.y); }
    BOOL LineTo(int x, int y);
    BOOL LineTo(POINT p) { return LineTo(p.x, p.y); }
    BOOL Polyline(const POINT* pts, int n);
    BOOL Rectangle(int l, int t, int r, int b);
    BOOL Rectangle(LPCRECT r) { return Rectangle(r->left, r->top, r->right, r->bottom); }
    BOOL Ellipse(int l, int t, int r, int b);
    void FillSolidRect(LPCRECT r, COLORREF c);
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF c);
    void FillRect(LPCRECT r, CBrush* b);
    void FillRect(LPCRECT r, HBRUSH b);
    void FrameRect(LPCRECT r, CBrush* b);
    BOOL FillRgn(CRgn* rgn, CBrush* b);
    COLORREF SetPixel(int x, int y, COLORREF c);
    COLORREF GetPixel(int x, int y) const;

    BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop);
    BOOL StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh,
                    DWORD rop);
    BOOL TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh,
                        UINT keyColour);
    BOOL PatBlt(int x, int y, int w, int h, DWORD rop);

    int DrawText(const std::u16string& text, LPRECT r, UINT format);
    int DrawText(LPCTSTR text, int len, LPRECT r, UINT format);
    BOOL TextOut(int x, int y, const std::u16string& text);
    CSize GetTextExtent(const std::u16string& text) const;
    BOOL GetTextMetrics(TEXTMETRIC* tm) const;

protected:
    bool owns_ = false;  // DeleteDC frees the state
    std::vector<std::unique_ptr<CGdiObject>> temps_;
};

// DCs of a window (defined with the window classes).
class CWnd;
class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd* w);
    ~CClientDC() override;
};
class CWindowDC : public CDC {
public:
    explicit CWindowDC(CWnd* w);
    ~CWindowDC() override;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    BOOL fErase = FALSE;
    RECT rcPaint;
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* w);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps;
private:
    CWnd* wnd_;
};

namespace qpwin {
// A DC that draws on a surface; origin and clip in device pixels.
HDC CreateSurfaceDc(std::shared_ptr<DcSurface> surface, QPoint origin, const QRegion& clip);
void FreeDc(HDC h);
// The image a DC draws on (memory DCs: the selected bitmap). For tests and
// blits; null for a window that is gone.
QImage SnapshotDc(HDC h);
}  // namespace qpwin
