// The painted dialog bases: CSubDialog (pop-up dialogs with a painted
// caption strip, close glyph and three-pixel borders) and CSubDialogNoTitle
// (borderless child pages). Both paint their background and their statics
// dark grey with white text.
#pragma once

#include "platform/win/afxwin.h"
#include "ui/skin_bitmap.h"

namespace qpui {
constexpr COLORREF kSkinBack = 0x464646;     // dialog and page background
constexpr COLORREF kSkinCaption = 0x555555;  // caption strip
constexpr COLORREF kSkinText = 0xFFFFFF;
constexpr int kSkinBorder = 3;
constexpr int kFrameSplit = 50;
constexpr UINT kBmpClose = 1011, kBmpCloseLit = 1012, kBmpBorderH = 1063, kBmpBorderV = 1064;

// The control-colour rule of both bases: edits and list boxes keep the
// base answer; everything else is white on transparent with the back brush.
HBRUSH SkinCtlColor(HBRUSH baseAnswer, CDC* dc, UINT ctlColor, CBrush& back);
}  // namespace qpui

class CSubDialog : public CDialog {
public:
    explicit CSubDialog(UINT templateId);
    ~CSubDialog() override;

    CBrush m_brBack;
    CRect m_rcClose;  // screen coordinates; empty until the frame is painted
    CEnBitmap m_bmBottom, m_bmTop, m_bmLeft, m_bmRight;

    BOOL OnInitDialog() override;
    LRESULT DefWindowProc(UINT msg, WPARAM w, LPARAM l) override;
    // Paints caption strip, close glyph and borders into the window DC.
    void DrawFrame();

    LRESULT OnNcHitTest(CPoint p);
    void OnNcMouseMove(UINT hit, CPoint p);
    void OnNcLButtonDblClk(UINT hit, CPoint p);
    void OnNcLButtonDown(UINT hit, CPoint p);
    BOOL OnNcActivate(BOOL active);
    BOOL OnEraseBkgnd(CDC* dc);
    void OnNcPaint();
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
    void OnPaint();

protected:
    DECLARE_MESSAGE_MAP()
private:
    void DrawCloseGlyph(CDC* dc, UINT bitmapId, const CRect& inWindow);
};

class CSubDialogNoTitle : public CDialog {
public:
    explicit CSubDialogNoTitle(UINT templateId);
    ~CSubDialogNoTitle() override;

    CBrush m_brBack;

    BOOL OnInitDialog() override;
    BOOL OnEraseBkgnd(CDC* dc);
    void OnNcPaint();
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);

protected:
    DECLARE_MESSAGE_MAP()
};
