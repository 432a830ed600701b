// The non-client model: window and client rectangles, hit testing, moving
// and sizing by the frame, minimise/maximise/restore.
#include <gtest/gtest.h>

#include "tests/platform_win/win_test_env.h"

using wintest::Mouse;
using wintest::WaitFor;

namespace {

constexpr DWORD kFramed = WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MAXIMIZEBOX;

TEST(NonClient, ClientAreaSitsInsideTheFrame) {
    CWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"framed", kFramed, CRect(100, 80, 400, 280), nullptr, 0));
    CRect wr, cr;
    w.GetWindowRect(&wr);
    w.GetClientRect(&cr);
    EXPECT_EQ(wr, CRect(100, 80, 400, 280));
    const int f = GetSystemMetrics(SM_CXFRAME), cap = GetSystemMetrics(SM_CYCAPTION);
    EXPECT_EQ(cr, CRect(0, 0, 300 - 2 * f, 200 - 2 * f - cap));
    CPoint p(0, 0);
    w.ClientToScreen(&p);
    EXPECT_EQ(p, CPoint(100 + f, 80 + f + cap));
    w.ScreenToClient(&p);
    EXPECT_EQ(p, CPoint(0, 0));

    // Child windows are placed in the parent's client coordinates.
    CWnd child;
    ASSERT_TRUE(child.CreateEx(WS_EX_CLIENTEDGE, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(10, 20, 60, 50), &w, 5));
    CRect chr;
    child.GetWindowRect(&chr);
    EXPECT_EQ(chr.TopLeft(), CPoint(100 + f + 10, 80 + f + cap + 20));
    child.GetClientRect(&chr);
    EXPECT_EQ(chr, CRect(0, 0, 50 - 4, 30 - 4));
    EXPECT_EQ(w.GetDlgItem(5), &child);

    // A frameless window paints all of itself: client == window.
    CWnd bare;
    ASSERT_TRUE(bare.CreateEx(0, nullptr, u"", WS_POPUP, CRect(0, 0, 50, 40), nullptr, 0));
    bare.GetClientRect(&cr);
    EXPECT_EQ(cr, CRect(0, 0, 50, 40));
}

TEST(NonClient, DefaultHitTestTable) {
    CWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"framed", kFramed, CRect(100, 100, 400, 300), nullptr, 0));
    const int f = GetSystemMetrics(SM_CXFRAME), cap = GetSystemMetrics(SM_CYCAPTION);
    struct Case { int x, y; LRESULT hit; } cases[] = {
        {150, 100 + f + 5, HTCAPTION},
        {100 + f + 50, 100 + f + cap + 30, HTCLIENT},
        {100, 200, HTLEFT},
        {399, 200, HTRIGHT},
        {250, 100, HTTOP},
        {250, 299, HTBOTTOM},
        {100, 100, HTTOPLEFT},
        {399, 299, HTBOTTOMRIGHT},
        {399 - f - 3, 100 + f + 5, HTCLOSE},
        {50, 50, HTNOWHERE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(c.x, c.y)), c.hit) << c.x << "," << c.y;
}

// A window that draws its own frame and moves by any point of its client
// area, as the program's main window does.
class Skinned : public CWnd {
public:
    std::vector<std::pair<UINT, CPoint>> nc;
    int minW = 120, minH = 90;
    std::vector<UINT> sizes;
    LRESULT OnNcHitTest(CPoint p) {
        CRect r;
        GetWindowRect(&r);
        if (p.x <= r.left + 3) return HTLEFT;
        if (p.x >= r.right - 3) return HTRIGHT;
        if (p.y >= r.bottom - 3) return HTBOTTOM;
        LRESULT hit = CWnd::OnNcHitTest(p);
        return hit == HTCLIENT ? HTCAPTION : hit;
    }
    void OnNcMouseMove(UINT hit, CPoint p) { nc.push_back({hit, p}); CWnd::OnNcMouseMove(hit, p); }
    void OnNcLButtonDown(UINT hit, CPoint p) {
        nc.push_back({WM_NCLBUTTONDOWN, p});
        if (hit == HTLEFT || hit == HTRIGHT || hit == HTBOTTOM) {
            SendMessage(WM_SYSCOMMAND, SC_SIZE + (hit == HTLEFT ? 1 : hit == HTRIGHT ? 2 : 6), MAKELPARAM(p.x, p.y));
            return;
        }
        if (hit == HTCAPTION) {
            SendMessage(WM_SYSCOMMAND, SC_MOVE + 4, MAKELPARAM(p.x, p.y));
            return;
        }
        CWnd::OnNcLButtonDown(hit, p);
    }
    void OnGetMinMaxInfo(MINMAXINFO* mmi) { mmi->ptMinTrackSize = POINT{minW, minH}; }
    void OnSize(UINT kind, int cx, int cy) { sizes.push_back(kind); CWnd::OnSize(kind, cx, cy); }
    void OnNcPaint() {}
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Skinned, CWnd)
    ON_WM_NCHITTEST()
    ON_WM_NCMOUSEMOVE()
    ON_WM_NCLBUTTONDOWN()
    ON_WM_GETMINMAXINFO()
    ON_WM_SIZE()
    ON_WM_NCPAINT()
END_MESSAGE_MAP()

TEST(NonClient, CaptionHitMovesAndBorderHitSizesTheWindow) {
    Skinned w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"skinned", WS_POPUP | WS_VISIBLE, CRect(200, 150, 400, 300), nullptr, 0));
    ASSERT_TRUE(WaitFor([&] { return w.IsWindowVisible() != 0; }));
    // Moves over the client arrive as non-client moves with screen points.
    Mouse(&w, QEvent::MouseMove, QPoint(250, 200), Qt::NoButton, Qt::NoButton);
    ASSERT_FALSE(w.nc.empty());
    EXPECT_EQ(w.nc.back().first, static_cast<UINT>(HTCAPTION));
    EXPECT_EQ(w.nc.back().second, CPoint(250, 200));

    // Drag by the "caption".
    Mouse(&w, QEvent::MouseButtonPress, QPoint(250, 200));
    Mouse(&w, QEvent::MouseMove, QPoint(280, 220));
    Mouse(&w, QEvent::MouseButtonRelease, QPoint(280, 220));
    CRect r;
    w.GetWindowRect(&r);
    EXPECT_EQ(r, CRect(230, 170, 430, 320));

    // Drag the right border: wider; the minimum track size holds.
    Mouse(&w, QEvent::MouseButtonPress, QPoint(429, 250));
    Mouse(&w, QEvent::MouseMove, QPoint(469, 250));
    Mouse(&w, QEvent::MouseButtonRelease, QPoint(469, 250));
    w.GetWindowRect(&r);
    EXPECT_EQ(r, CRect(230, 170, 470, 320));
    Mouse(&w, QEvent::MouseButtonPress, QPoint(469, 250));
    Mouse(&w, QEvent::MouseMove, QPoint(200, 250));
    Mouse(&w, QEvent::MouseButtonRelease, QPoint(200, 250));
    w.GetWindowRect(&r);
    EXPECT_EQ(r.Width(), w.minW);
    EXPECT_EQ(r.left, 230);
}

// A move or size follows the mouse only while the left button is down: a
// click on the caption (press and release, no move) starts nothing, and a
// move without the button (its release went elsewhere) ends the drag.
TEST(NonClient, DragFollowsTheMouseOnlyWhileTheButtonIsDown) {
    Skinned w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"skinned", WS_POPUP | WS_VISIBLE, CRect(200, 150, 400, 300), nullptr, 0));
    ASSERT_TRUE(WaitFor([&] { return w.IsWindowVisible() != 0; }));
    CRect r;
    Mouse(&w, QEvent::MouseButtonPress, QPoint(250, 200));
    Mouse(&w, QEvent::MouseButtonRelease, QPoint(250, 200));
    Mouse(&w, QEvent::MouseMove, QPoint(300, 240), Qt::NoButton, Qt::NoButton);
    w.GetWindowRect(&r);
    EXPECT_EQ(r, CRect(200, 150, 400, 300));
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);

    Mouse(&w, QEvent::MouseButtonPress, QPoint(250, 200));
    Mouse(&w, QEvent::MouseMove, QPoint(260, 210));
    Mouse(&w, QEvent::MouseMove, QPoint(300, 240), Qt::NoButton, Qt::NoButton);
    Mouse(&w, QEvent::MouseMove, QPoint(320, 260), Qt::NoButton, Qt::NoButton);
    w.GetWindowRect(&r);
    EXPECT_EQ(r, CRect(210, 160, 410, 310));
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    w.DestroyWindow();
}

TEST(NonClient, MinimiseMaximiseRestore) {
    Skinned w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"states", WS_POPUP | WS_VISIBLE, CRect(10, 10, 310, 210), nullptr, 0));
    w.sizes.clear();
    w.SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    ASSERT_TRUE(WaitFor([&] { return w.IsZoomed() != 0; }));
    ASSERT_TRUE(WaitFor([&] { return std::count(w.sizes.begin(), w.sizes.end(), SIZE_MAXIMIZED) > 0; }));
    w.SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    ASSERT_TRUE(WaitFor([&] { return w.IsZoomed() == 0; }));
    w.ShowWindow(SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return w.IsIconic() != 0; }));
    w.ShowWindow(SW_RESTORE);
    ASSERT_TRUE(WaitFor([&] { return w.IsIconic() == 0; }));
}

TEST(NonClient, TransparentChildPassesTheMouseToItsParent) {
    Skinned w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(0, 0, 200, 200), nullptr, 0));
    CStatic video;  // a static without SS_NOTIFY is transparent to the mouse
    ASSERT_TRUE(video.Create(u"", WS_CHILD | WS_VISIBLE | SS_LEFT, CRect(20, 20, 120, 120), &w, 10003));
    ASSERT_TRUE(WaitFor([&] { return video.IsWindowVisible() != 0; }));
    w.nc.clear();
    Mouse(&w, QEvent::MouseMove, QPoint(50, 50), Qt::NoButton, Qt::NoButton);
    ASSERT_FALSE(w.nc.empty());
    EXPECT_EQ(w.nc.back().second, CPoint(50, 50));
}

// A window that keeps a strip at its right edge out of its client area,
// as a painted scroll bar container does.
class StripWnd : public CWnd {
public:
    int strip = 16;
    std::vector<CSize> sizes;
    void OnNcCalcSize(BOOL valid, NCCALCSIZE_PARAMS* p) {
        CWnd::OnNcCalcSize(valid, p);
        p->rgrc[0].right -= strip;
    }
    void OnSize(UINT, int cx, int cy) { sizes.push_back(CSize(cx, cy)); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(StripWnd, CWnd)
    ON_WM_NCCALCSIZE()
    ON_WM_SIZE()
END_MESSAGE_MAP()

TEST(NonClient, ClientAreaComesFromNcCalcSize) {
    StripWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"", WS_POPUP | WS_BORDER, CRect(0, 0, 100, 50), nullptr, 0));
    CRect cr;
    w.GetClientRect(&cr);
    EXPECT_EQ(cr, CRect(0, 0, 100 - 2 - 16, 50 - 2));
    CWnd child;
    ASSERT_TRUE(child.CreateEx(0, nullptr, u"", WS_CHILD, CRect(0, 0, 10, 10), &w, 1));
    CRect chr;
    child.GetWindowRect(&chr);
    EXPECT_EQ(chr.TopLeft(), CPoint(1, 1));
    // Hit testing follows the answered client area: the strip is frame.
    EXPECT_EQ(w.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(90, 20)), HTBORDER);
    EXPECT_EQ(w.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(50, 20)), HTCLIENT);

    // The answer is asked again on SWP_FRAMECHANGED; the new client size is
    // reported.
    w.strip = 30;
    w.sizes.clear();
    w.SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    w.GetClientRect(&cr);
    EXPECT_EQ(cr.Width(), 100 - 2 - 30);
    ASSERT_EQ(w.sizes.size(), 1u);
    EXPECT_EQ(w.sizes[0], CSize(100 - 2 - 30, 48));
    // A style change shows only with SWP_FRAMECHANGED; children follow the
    // client origin.
    w.ModifyStyle(WS_BORDER, 0, SWP_FRAMECHANGED);
    w.GetClientRect(&cr);
    EXPECT_EQ(cr, CRect(0, 0, 100 - 30, 50));
    child.GetWindowRect(&chr);
    EXPECT_EQ(chr.TopLeft(), CPoint(0, 0));
}

TEST(NonClient, FindWindowByText) {
    CWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"QuorvelPlayerDlg-test", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
    EXPECT_EQ(FindWindow(nullptr, u"QuorvelPlayerDlg-test"), w.m_hWnd);
    w.SetWindowText(u"renamed");
    EXPECT_EQ(FindWindow(nullptr, u"QuorvelPlayerDlg-test"), nullptr);
    EXPECT_EQ(w.GetWindowText(), u"renamed");
}

}  // namespace
