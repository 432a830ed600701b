// The painted timeline and volume sliders. Both are owner-drawn buttons
// that draw a track and a square thumb and report to the main window by
// posted messages (ui_messages.h).
#pragma once

#include <atomic>
#include <string>

#include "platform/win/afxwin.h"
#include "ui/ui_messages.h"

namespace qpui {
// Position under a client x: min + trunc(x / trackLen * (max - min)); the
// minimum when the track has no length.
int SliderPosFromX(int x, unsigned trackLen, int minPos, int maxPos);
// Left edge of the thumb for a control of width w and height h (the thumb
// is an h x h square), clamped to 0 .. w - h.
int SliderThumbX(int w, int h, int pos, int minPos, int maxPos);
}  // namespace qpui

class CSlideBase : public CButton {
public:
    ~CSlideBase() override;

    unsigned m_nTrackLen = 0;
    // Written by the main window, also from its progress thread (then
    // followed by Invalidate, which the layer carries to the UI thread).
    std::atomic<int> m_nPos{1};
    int m_nMax = 100;
    int m_nMin = 1;
    HCURSOR m_hCursor = nullptr;
    CToolTipCtrl m_tip;
    UINT m_nThumbBmp = 0;
    BOOL m_bDragging = FALSE;

    // Where the messages go: the window given here, else the top-level
    // window the slider lives in.
    void SetNotifyWindow(HWND h) { notify_ = h; }
    const std::u16string& TipText() const { return tipText_; }

    void PreSubclassWindow() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT msg);

protected:
    void InitBase(UINT thumbBmp, const std::u16string& tip);
    virtual void DrawTrack(CDC* dc) = 0;
    virtual UINT TipDelay() const = 0;
    virtual bool RegistersItself() const { return false; }
    void DrawSliderThumb(CDC* dc);
    void RedrawNow();
    int PosFromX(int x);
    void Notify(UINT msg, LPARAM pos);
    static void DrawStretched(CDC* dc, UINT bitmapId, int x, int y, int w, int h);
    std::u16string tipText_;
    HWND notify_ = nullptr;
};

class CSlideButton : public CSlideBase {
public:
    void Init(const std::u16string& tip);
    void OnLButtonDown(UINT flags, CPoint p);
    void OnMouseMove(UINT flags, CPoint p);
    void OnLButtonUp(UINT flags, CPoint p);
protected:
    DECLARE_MESSAGE_MAP()
    void DrawTrack(CDC* dc) override;
    UINT TipDelay() const override { return 500; }
    bool RegistersItself() const override { return true; }
};

class CSlideVolumn : public CSlideBase {
public:
    void Init(const std::u16string& tip);
    void OnLButtonDown(UINT flags, CPoint p);
    void OnMouseMove(UINT flags, CPoint p);
    void OnLButtonUp(UINT flags, CPoint p);
protected:
    DECLARE_MESSAGE_MAP()
    void DrawTrack(CDC* dc) override;
    UINT TipDelay() const override { return 100; }
};
