/*
 * Turns mouse input on two owner-drawn buttons into slider positions, paints them and posts the
 * results to a window. Two free functions convert between client x and position; the shared base
 * adds drawing, cursor, tooltip and posting, and the derived sliders choose the track picture and
 * the events to report. Drawing stores the track length that the mouse handlers divide by, so a
 * new control size reaches them through a redraw. Init has to run before the first drawing because
 * it supplies the thumb bitmap.
 */
#include "ui/slider.h"

#include <algorithm>
#include <cmath>

namespace qpui {

// The result is not clamped: with a track of 200 and positions 1 to 100, x = 50 gives 1 +
// trunc(24.75) = 25, but x = 210 gives 104 and x = -10 gives -3. The mouse handlers apply their
// own limits.
int SliderPosFromX(int x, unsigned trackLen, int minPos, int maxPos) {
    if (trackLen == 0) return minPos;
    return minPos + static_cast<int>(std::trunc(static_cast<double>(x) / trackLen * (maxPos - minPos)));
}

int SliderThumbX(int w, int h, int pos, int minPos, int maxPos) {
    // Kept at zero or above because std::clamp needs its lower bound not to exceed the upper one,
    // even when the control is taller than wide.
    const int room = std::max(0, w - h);
    if (maxPos == minPos) return 0;
    // For w = 220, h = 20 and position 25 of 1 to 100 this is trunc(200 / 99 * 24) = 48. Both
    // conversions truncate, so x = 50 becomes 25 and comes back as 48.
    const double x = std::trunc(static_cast<double>(w - h) / (maxPos - minPos) * (pos - minPos));
    return static_cast<int>(std::clamp(x, 0.0, static_cast<double>(room)));
}

}  // namespace qpui

using namespace qpui;

namespace {
constexpr UINT kTimelineThumb = 1004, kTimelineTrack = 1005;
constexpr UINT kVolumeThumb = 1024, kVolumeLeft = 1022, kVolumeRight = 1023;
constexpr int kCap = 100;
}  // namespace

// ---- shared part ----------------------------------------------------------------

CSlideBase::~CSlideBase() {
    if (m_tip.GetSafeHwnd()) m_tip.DestroyWindow();
}

void CSlideBase::InitBase(UINT thumbBmp, const std::u16string& tip) {
    m_nThumbBmp = thumbBmp;
    m_nMax = 100;
    m_nMin = 1;
    m_nPos = m_nMin;
    // The sliders keep their tip text but register no tool for it, so they
    // show no tip of their own; the main window's tooltip covers them.
    tipText_ = tip;
}

void CSlideBase::PreSubclassWindow() {
    CButton::PreSubclassWindow();
    m_hCursor = LoadCursor(nullptr, IDC_HAND);
    if (!m_tip.GetSafeHwnd() && m_tip.Create(this)) {
        m_tip.SetDelayTime(TipDelay());
        m_tip.SetMaxTipWidth(200);
        if (RegistersItself()) m_tip.AddTool(this, u"");
    }
}

BOOL CSlideBase::PreTranslateMessage(MSG* msg) {
    // A tooltip control sees mouse messages only when they are relayed to it, so this comes before
    // the normal translation.
    if (m_tip.GetSafeHwnd()) m_tip.RelayEvent(msg);
    return CButton::PreTranslateMessage(msg);
}

BOOL CSlideBase::OnSetCursor(CWnd*, UINT, UINT) {
    if (!m_hCursor) return FALSE;
    SetCursor(m_hCursor);
    return TRUE;
}

void CSlideBase::DrawItem(DRAWITEMSTRUCT* dis) {
    if (!dis) return;
    CDC* dc = CDC::FromHandle(dis->hDC);
    if (!dc) return;
    DrawTrack(dc);
    DrawSliderThumb(dc);
}

void CSlideBase::DrawStretched(CDC* dc, UINT bitmapId, int x, int y, int w, int h) {
    CBitmap bmp;
    if (!bmp.LoadBitmap(bitmapId)) return;
    BITMAP bm;
    bmp.GetBitmap(&bm);
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&bmp);
    dc->StretchBlt(x, y, w, h, &mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
    mem.SelectObject(old);
    mem.DeleteDC();
    bmp.DeleteObject();
}

// Transparent colour 0 lets the track show through black pixels of the thumb bitmap. The track
// length is updated even if that bitmap fails to load, so mouse mapping keeps working.
void CSlideBase::DrawSliderThumb(CDC* dc) {
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    const int x = SliderThumbX(W, H, m_nPos, m_nMin, m_nMax);
    CBitmap bmp;
    if (bmp.LoadBitmap(m_nThumbBmp)) {
        BITMAP bm;
        bmp.GetBitmap(&bm);
        CDC mem;
        mem.CreateCompatibleDC(dc);
        CBitmap* old = mem.SelectObject(&bmp);
        dc->TransparentBlt(x, 0, H, H, &mem, 0, 0, bm.bmWidth, bm.bmHeight, 0);
        mem.SelectObject(old);
        mem.DeleteDC();
        bmp.DeleteObject();
    }
    m_nTrackLen = static_cast<unsigned>(std::max(0, W - H));
}

// Draws straight into the client area instead of invalidating, so the thumb follows the pointer
// within the same mouse message.
void CSlideBase::RedrawNow() {
    CClientDC dc(this);
    DrawTrack(&dc);
    DrawSliderThumb(&dc);
}

int CSlideBase::PosFromX(int x) {
    // Before the first drawing the track length is not known yet.
    if (m_nTrackLen == 0) {
        CRect c;
        GetClientRect(&c);
        m_nTrackLen = static_cast<unsigned>(std::max(0, c.Width() - c.Height()));
    }
    return SliderPosFromX(x, m_nTrackLen, m_nMin, m_nMax);
}

// The target is checked again for each message, since the window set earlier may have been
// destroyed. Posting returns at once, and the receiver gets the position as it was at this moment.
void CSlideBase::Notify(UINT msg, LPARAM pos) {
    HWND target = notify_;
    if (!target || !::IsWindow(target)) {
        CWnd* top = GetTopLevelParent();
        target = top ? top->GetSafeHwnd() : nullptr;
    }
    if (target) ::PostMessage(target, msg, static_cast<WPARAM>(GetDlgCtrlID()), pos);
}

// ---- timeline slider -------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSlideButton, CButton)
    ON_WM_SETCURSOR()
    ON_WM_LBUTTONDOWN()
    ON_WM_MOUSEMOVE()
    ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

void CSlideButton::Init(const std::u16string& tip) { InitBase(kTimelineThumb, tip); }

void CSlideButton::DrawTrack(CDC* dc) {
    CRect c;
    GetClientRect(&c);
    DrawStretched(dc, kTimelineTrack, 0, 0, c.Width(), c.Height());
}

// A press reports the current position without moving the thumb; the first move or the release
// takes over the pointer's position.
void CSlideButton::OnLButtonDown(UINT flags, CPoint p) {
    m_bDragging = TRUE;
    if (m_nPos > kCap) m_nPos = kCap;
    Notify(WM_QP_SLIDER_DRAG, m_nPos);
    CButton::OnLButtonDown(flags, p);
}

void CSlideButton::OnMouseMove(UINT flags, CPoint p) {
    if (m_bDragging) {
        m_nPos = PosFromX(p.x);
        // Drawn before the cap is applied, which is harmless to the picture because SliderThumbX
        // limits the thumb to the control.
        RedrawNow();
        if (m_nPos > kCap) m_nPos = kCap;
        Notify(WM_QP_SLIDER_MOVE, m_nPos);
    } else {
        // Plain hovering reports the position under the pointer but leaves m_nPos and the thumb
        // alone.
        Notify(WM_QP_SLIDER_MOVED, std::min(PosFromX(p.x), kCap));
    }
    CButton::OnMouseMove(flags, p);
}

void CSlideButton::OnLButtonUp(UINT flags, CPoint p) {
    m_bDragging = FALSE;
    ReleaseCapture();
    m_nPos = PosFromX(p.x);
    RedrawNow();
    if (m_nPos > kCap) m_nPos = kCap;
    Notify(WM_QP_SLIDER_RELEASE, m_nPos);
    CButton::OnLButtonUp(flags, p);
}

// ---- volume slider ----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSlideVolumn, CButton)
    ON_WM_SETCURSOR()
    ON_WM_LBUTTONDOWN()
    ON_WM_MOUSEMOVE()
    ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

void CSlideVolumn::Init(const std::u16string& tip) { InitBase(kVolumeThumb, tip); }

void CSlideVolumn::DrawTrack(CDC* dc) {
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    // The thumb's left edge is the seam between the two track pictures: at width 220 and seam 48,
    // the left one is 48 wide and the right one 172.
    const int d = SliderThumbX(W, H, m_nPos, m_nMin, m_nMax);
    DrawStretched(dc, kVolumeLeft, 0, 0, d, H);
    DrawStretched(dc, kVolumeRight, d, 0, W - d, H);
}

void CSlideVolumn::OnLButtonDown(UINT flags, CPoint p) {
    m_bDragging = TRUE;
    CButton::OnLButtonDown(flags, p);
}

// Dragging only moves the thumb; the volume message is posted once, on release.
void CSlideVolumn::OnMouseMove(UINT flags, CPoint p) {
    if (m_bDragging) {
        m_nPos = PosFromX(p.x);
        RedrawNow();
    }
    CButton::OnMouseMove(flags, p);
}

void CSlideVolumn::OnLButtonUp(UINT flags, CPoint p) {
    m_bDragging = FALSE;
    ReleaseCapture();
    m_nPos = PosFromX(p.x);
    RedrawNow();
    // The lower limit is 0 although m_nMin is 1, so a release slightly left of the control can
    // report 0. load() is needed because std::clamp wants three values of one type.
    m_nPos = std::clamp(m_nPos.load(), 0, 100);
    Notify(WM_QP_VOLUME, m_nPos);
    CButton::OnLButtonUp(flags, p);
}
