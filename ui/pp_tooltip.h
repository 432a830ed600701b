// The main window's tooltip: tools by window and by rectangle, shown 500 ms
// after the mouse rests over a tool and hidden 5 s later, at once on a
// button press, key press or wheel, and when the application loses the
// activation. Tip texts may carry simple HTML markup; the tip shows their
// plain text. Before a tip shows, the owner gets a WM_NOTIFY with the code
// PPTTN_DISPLAY carrying the tool's record, whose text and transparency it
// may change.
#pragma once

#include <string>
#include <vector>

#include "platform/win/afxwin.h"
#include "ui/ui_messages.h"

struct PPTOOLTIP_INFO {
    UINT nIDTool = 0;
    HWND hWnd = nullptr;       // the tool's window (the host for rectangle tools)
    CRect rectBounds;          // rectangle tools: in the host's client coordinates
    std::u16string sTooltip;   // may hold simple HTML
    UINT nTransparency = 0;    // 0 opaque .. 100
    bool byRect = false;
};

struct NM_PPTOOLTIP_DISPLAY {
    NMHDR hdr;
    POINT* pt = nullptr;            // cursor, screen coordinates
    PPTOOLTIP_INFO* ti = nullptr;
};

namespace qpui {
// The plain text of a tip: tags dropped, <br> and </p> as line breaks,
// the common entities decoded.
std::u16string TipPlainText(const std::u16string& html);
}  // namespace qpui

class CPPToolTip : public CWnd {
public:
    static constexpr UINT kShowDelayMs = 500, kAutoPopMs = 5000;
    static constexpr UINT_PTR kTimerShow = 1, kTimerHide = 2;

    CPPToolTip();
    ~CPPToolTip() override;

    // Creates the (hidden) tip window; notifications go to owner.
    BOOL Create(CWnd* owner);

    void AddWindowTip(CWnd* wnd, const std::u16string& text);
    void ReplaceWindowTip(CWnd* wnd, const std::u16string& text);
    // A rectangle tool of host (rect in host's client coordinates).
    void PutRectTip(CWnd* host, const CRect& rect, const std::u16string& text, UINT id);
    void DropRectTip(CWnd* host, UINT id);
    void RemoveAllTips();
    // Passes a message of the owner's message loop (mouse, keys, wheel).
    void FeedMessage(MSG* msg);
    void HideTip();

    bool IsTipShown() const;
    std::u16string ShownText() const { return shownText_; }
    UINT ShownTool() const { return shownTool_; }

    void OnPaint();
    void OnTimer(UINT_PTR id);
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }

protected:
    DECLARE_MESSAGE_MAP()
private:
    const PPTOOLTIP_INFO* ToolAt(HWND target, POINT screen) const;
    void ShowNow();
    CWnd* owner_ = nullptr;
    std::vector<PPTOOLTIP_INFO> tools_;
    int pending_ = -1;  // index into tools_
    POINT pendingPt_{};
    std::u16string shownText_;
    UINT shownTool_ = 0;
    HWND shownWnd_ = nullptr;
    CFont font_;
    void* activeConn_ = nullptr;
};
