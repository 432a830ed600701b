// A tab control that owns up to sixteen painted pages and paints its tabs
// itself; every painting shows the selected tab's page and hides the rest.
#pragma once

#include <string>

#include "platform/win/afxwin.h"
#include "ui/sub_dialog.h"

namespace qpui {
constexpr int kMaxTabPages = 16;
// Where a page goes inside a tab control with client rectangle client and
// first tab tab0, for the control's style.
CRect TabPageRect(const CRect& client, const CRect& tab0, DWORD style);
}  // namespace qpui

class CBaseTabCtrl : public CTabCtrl {
public:
    CBaseTabCtrl();
    ~CBaseTabCtrl() override;

    int m_nPages = 0;
    UINT m_aTemplateId[qpui::kMaxTabPages] = {};
    CSubDialogNoTitle* m_aPage[qpui::kMaxTabPages] = {};
    COLORREF m_crSelFill = 0xC8D0D3;
    COLORREF m_crTabFill = 0xC8D0D3;
    COLORREF m_crBack = 0xF7ECE7;
    int m_nTextTop = 3, m_nTextLeft = 3;
    CFont m_font;
    COLORREF m_crText = 0;

    // 1 when added, 0 when sixteen pages exist already.
    int AddPage(const std::u16string& caption, CSubDialogNoTitle* page, UINT templateId);
    void PlacePage(int index);

    void PreSubclassWindow() override;
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* dc);

protected:
    DECLARE_MESSAGE_MAP()
};
