// Painted buttons from four-frame strips, painted statics and the menu
// caption box.
#pragma once

#include <string>

#include "platform/win/afxwin.h"
#include "ui/skin_bitmap.h"

namespace qpui {
constexpr COLORREF kSkinLineGrey = 0x222222;
constexpr COLORREF kMenuCaptionBox = 0x242322;
// The command pass-on of the painted statics and read-outs: the command goes
// to the control's parent, then through the base handling.
BOOL PassCommandToParent(CWnd* self, WPARAM w, LPARAM l);
// The caption string a button shows over its bitmap, by control id. The
// program keeps no strings under button ids, so this is empty.
std::u16string ButtonCaption(UINT id);
}  // namespace qpui

class CSkinButton : public CButton {
public:
    CSkinButton() = default;
    ~CSkinButton() override;

    COLORREF m_crKey = 0;
    CEnBitmap m_bmStrip;
    BOOL m_bHover = FALSE;
    BOOL m_bPressed = FALSE;

    // The frame shown by the last painting (1..4), 0 before the first.
    int ShownFrame() const { return shownFrame_; }

    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnMouseMove(UINT flags, CPoint p);
    void OnLButtonDown(UINT flags, CPoint p);
    void OnLButtonUp(UINT flags, CPoint p);
    void OnLButtonDblClk(UINT, CPoint) {}
    void OnSetFocus(CWnd*) {}
    void OnKillFocus(CWnd*) {}

protected:
    DECLARE_MESSAGE_MAP()
private:
    void RepaintNow();
    void DrawSkinButtonText(CDC* dc, const CRect& r);
    int shownFrame_ = 0;
};

class CSkinStatic : public CStatic {
public:
    CSkinStatic() = default;
    ~CSkinStatic() override;

    CEnBitmap m_bmBack;
    std::u16string m_strText;
    int m_nIndent = 0;
    COLORREF m_crText = 0;
    COLORREF m_crBack = 0;
    BOOL m_bLines = TRUE;
    int m_nSplitX = 0, m_nSplitY = 0;

    // Stores for the next painting; does not repaint.
    void SetText(const std::u16string& text, int indent, COLORREF textColour, COLORREF backColour);
    std::u16string GetText() const { return m_strText; }

    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }

protected:
    DECLARE_MESSAGE_MAP()
private:
    void DrawSkinStaticText(CDC* dc, const CRect& r);
};

class CSkinMenuText : public CStatic {
public:
    CSkinMenuText() = default;
    ~CSkinMenuText() override = default;

    std::u16string m_strText;
    COLORREF m_crText = 0;
    COLORREF m_crSecond = 0;  // kept, not painted

    void SetText(const std::u16string& text, COLORREF textColour, COLORREF second);

    void OnPaint();
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);

protected:
    DECLARE_MESSAGE_MAP()
};
