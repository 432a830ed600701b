// Mouse capture: the capturing window gets every mouse move and button as a
// client message, wherever the pointer is; ReleaseCapture and hand-overs
// announce WM_CAPTURECHANGED. The mouse events go to the top-level Qt window,
// so Qt picks the widget (and keeps its own press grab) as it does for events
// from the window system.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <vector>

#include "tests/platform_win/win_test_env.h"

namespace {

constexpr QEvent::Type kMove = QEvent::MouseMove, kDown = QEvent::MouseButtonPress,
                       kUp = QEvent::MouseButtonRelease;

// Delivers a mouse event at a screen point to the Qt window of top.
void Send(CWnd* top, QEvent::Type type, QPoint screen, Qt::MouseButtons buttons = Qt::LeftButton) {
    QWindow* win = top->Widget()->window()->windowHandle();
    ASSERT_NE(win, nullptr);
    const QPointF global(screen);
    const QPointF local = win->mapFromGlobal(global);
    const Qt::MouseButton button = type == kMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, local, local, global, button, type == kUp ? Qt::NoButton : buttons, Qt::NoModifier);
    QApplication::sendEvent(win, &e);
}

bool IsMouseMessage(UINT m) {
    return (m >= WM_MOUSEMOVE && m <= WM_MBUTTONUP) || (m >= WM_NCMOUSEMOVE && m <= WM_NCRBUTTONUP);
}

class Rec : public CWnd {
public:
    struct Msg {
        UINT msg;
        WPARAM w;
        LPARAM l;
    };
    std::vector<Msg> got;
    std::function<void(UINT)> onMessage;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (IsMouseMessage(msg) || msg == WM_CAPTURECHANGED || msg == WM_DESTROY || msg == WM_COMMAND)
            got.push_back({msg, w, l});
        if (onMessage) onMessage(msg);
        return CWnd::WindowProc(msg, w, l);
    }
    std::vector<Msg> Mouse() const {
        std::vector<Msg> v;
        for (const Msg& m : got)
            if (IsMouseMessage(m.msg)) v.push_back(m);
        return v;
    }
    int Count(UINT msg) const {
        int n = 0;
        for (const Msg& m : got) n += m.msg == msg;
        return n;
    }
};

QPoint ScreenOf(CWnd* w, CPoint client) {
    w->ClientToScreen(&client);
    return QPoint(client.x, client.y);
}

CPoint At(LPARAM l) { return CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)); }

constexpr DWORD kFramed = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_THICKFRAME;

TEST(Capture, CapturingChildGetsClientMessagesWhereverThePointerIs) {
    Rec top, child, other;
    ASSERT_TRUE(top.CreateEx(0, nullptr, u"top", kFramed, CRect(100, 100, 400, 300), nullptr, 0));
    ASSERT_TRUE(child.CreateEx(WS_EX_CLIENTEDGE, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(20, 20, 80, 60), &top, 7));
    ASSERT_TRUE(other.CreateEx(0, nullptr, u"other", WS_POPUP | WS_VISIBLE, CRect(500, 100, 600, 200), nullptr, 0));
    child.onMessage = [&](UINT msg) { if (msg == WM_LBUTTONDOWN) child.SetCapture(); };
    CRect cc;
    child.GetClientRect(&cc);

    Send(&top, kDown, ScreenOf(&child, CPoint(10, 10)));
    ASSERT_EQ(CWnd::GetCapture(), &child);
    ASSERT_EQ(child.Mouse().size(), 1u);
    EXPECT_EQ(child.Mouse()[0].msg, UINT(WM_LBUTTONDOWN));
    EXPECT_EQ(At(child.Mouse()[0].l), CPoint(10, 10));
    EXPECT_TRUE(top.Mouse().empty());  // a child's mouse message is not the parent's too
    child.got.clear();
    top.got.clear();

    // Dragged out: over the parent's client area, its caption, and off every
    // window. Each point comes as a client move in the child's coordinates.
    const CPoint inTopClient(5, 150), onCaption(150, -10), outside(900, 700);
    std::vector<QPoint> points = {ScreenOf(&top, inTopClient), ScreenOf(&top, onCaption), ScreenOf(&top, outside)};
    for (const QPoint& p : points) Send(&top, kMove, p);
    Send(&top, kUp, points.back());
    auto got = child.Mouse();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        const QPoint& sp = points[std::min<size_t>(i, 2)];  // the release is where the last move was
        CPoint expect(sp.x(), sp.y());
        child.ScreenToClient(&expect);
        EXPECT_EQ(got[i].msg, i < 3 ? UINT(WM_MOUSEMOVE) : UINT(WM_LBUTTONUP)) << i;
        EXPECT_EQ(At(got[i].l), expect) << i;
        EXPECT_EQ(got[i].w, i < 3 ? WPARAM(MK_LBUTTON) : WPARAM(0)) << i;
    }
    EXPECT_LT(At(got[0].l).x, 0);
    EXPECT_LT(At(got[1].l).y, 0);
    EXPECT_GT(At(got[2].l).x, cc.right);
    EXPECT_GT(At(got[2].l).y, cc.bottom);
    EXPECT_TRUE(top.Mouse().empty());
    // Letting go of the button does not end the capture.
    EXPECT_EQ(CWnd::GetCapture(), &child);

    // A move and a press over another top-level window still go to the child.
    child.got.clear();
    const QPoint onOther = ScreenOf(&other, CPoint(30, 40));
    Send(&other, kMove, onOther, Qt::NoButton);
    Send(&other, kDown, onOther);
    Send(&other, kUp, onOther);
    EXPECT_TRUE(other.Mouse().empty());
    got = child.Mouse();
    ASSERT_EQ(got.size(), 3u);
    const UINT expectMsgs[] = {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP};
    CPoint otherInChild(onOther.x(), onOther.y());
    child.ScreenToClient(&otherInChild);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].msg, expectMsgs[i]);
        EXPECT_EQ(At(got[i].l), otherInChild);
    }
    EXPECT_EQ(child.Count(WM_CAPTURECHANGED), 0);

    // So does a press on the inner part of a Qt control (a list view's rows).
    CListCtrl list;
    ASSERT_TRUE(list.Create(nullptr, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, CRect(100, 20, 250, 120), &top, 9));
    list.InsertColumn(0, u"name", LVCFMT_LEFT, 100);
    list.InsertItem(0, u"row");
    child.got.clear();
    const QPoint onList = ScreenOf(&list, CPoint(40, 60));
    Send(&top, kDown, onList);
    Send(&top, kUp, onList);
    got = child.Mouse();
    ASSERT_EQ(got.size(), 2u);
    CPoint listInChild(onList.x(), onList.y());
    child.ScreenToClient(&listInChild);
    EXPECT_EQ(got[0].msg, UINT(WM_LBUTTONDOWN));
    EXPECT_EQ(At(got[0].l), listInChild);
    EXPECT_EQ(got[1].msg, UINT(WM_LBUTTONUP));
    EXPECT_TRUE(top.Mouse().empty());

    // Released: the child hears it, and the mouse goes by position again.
    child.got.clear();
    EXPECT_TRUE(ReleaseCapture());
    ASSERT_EQ(child.Count(WM_CAPTURECHANGED), 1);
    EXPECT_EQ(child.got[0].l, 0);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    Send(&top, kMove, ScreenOf(&top, inTopClient), Qt::NoButton);
    Send(&top, kMove, ScreenOf(&child, CPoint(3, 4)), Qt::NoButton);
    Send(&top, kMove, ScreenOf(&top, onCaption), Qt::NoButton);
    auto topGot = top.Mouse();
    ASSERT_EQ(topGot.size(), 2u);
    EXPECT_EQ(topGot[0].msg, UINT(WM_MOUSEMOVE));
    EXPECT_EQ(At(topGot[0].l), inTopClient);
    EXPECT_EQ(topGot[1].msg, UINT(WM_NCMOUSEMOVE));
    EXPECT_EQ(topGot[1].w, WPARAM(HTCAPTION));
    ASSERT_EQ(child.Mouse().size(), 1u);
    EXPECT_EQ(At(child.Mouse()[0].l), CPoint(3, 4));
    EXPECT_TRUE(other.Mouse().empty());

    other.DestroyWindow();
    top.DestroyWindow();
}

TEST(Capture, HandOverReleaseAndDestroy) {
    Rec a, b;
    ASSERT_TRUE(a.CreateEx(0, nullptr, u"a", WS_POPUP | WS_VISIBLE, CRect(0, 0, 50, 50), nullptr, 0));
    ASSERT_TRUE(b.CreateEx(0, nullptr, u"b", WS_POPUP, CRect(60, 0, 110, 50), nullptr, 0));  // hidden
    EXPECT_TRUE(ReleaseCapture());  // nothing held: nobody told
    EXPECT_EQ(a.SetCapture(), nullptr);
    EXPECT_EQ(a.SetCapture(), &a);  // taken again: no change to announce
    EXPECT_EQ(a.Count(WM_CAPTURECHANGED), 0);

    // A hidden window can hold it too; the loser is told who took it.
    EXPECT_EQ(b.SetCapture(), &a);
    EXPECT_EQ(CWnd::GetCapture(), &b);
    ASSERT_EQ(a.Count(WM_CAPTURECHANGED), 1);
    EXPECT_EQ(a.got.back().l, reinterpret_cast<LPARAM>(b.GetSafeHwnd()));
    EXPECT_EQ(b.Count(WM_CAPTURECHANGED), 0);

    // A holder that goes away loses it first, while still a whole window.
    const HWND bh = b.GetSafeHwnd();
    b.DestroyWindow();
    ASSERT_GE(b.got.size(), 2u);
    EXPECT_EQ(b.got[0].msg, UINT(WM_CAPTURECHANGED));
    EXPECT_EQ(b.got[1].msg, UINT(WM_DESTROY));
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_FALSE(IsWindow(bh));

    // The mouse goes by position again.
    Send(&a, kMove, QPoint(10, 12), Qt::NoButton);
    ASSERT_EQ(a.Mouse().size(), 1u);
    EXPECT_EQ(At(a.Mouse()[0].l), CPoint(10, 12));
    a.DestroyWindow();
}

TEST(Capture, WindowReleasingInItsOwnHandlerIsToldOnce) {
    Rec top, child;
    ASSERT_TRUE(top.CreateEx(0, nullptr, u"top", WS_POPUP | WS_VISIBLE, CRect(100, 100, 300, 200), nullptr, 0));
    ASSERT_TRUE(child.CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 60, 40), &top, 3));
    // The usual drag: take the capture on press, give it back on release,
    // and again when told it is gone.
    child.onMessage = [&](UINT msg) {
        if (msg == WM_LBUTTONDOWN) child.SetCapture();
        if (msg == WM_LBUTTONUP || msg == WM_CAPTURECHANGED) ReleaseCapture();
    };
    Send(&top, kDown, ScreenOf(&child, CPoint(5, 5)));
    Send(&top, kMove, ScreenOf(&top, CPoint(150, 80)));
    Send(&top, kUp, ScreenOf(&top, CPoint(150, 80)));
    EXPECT_EQ(child.Count(WM_CAPTURECHANGED), 1);
    EXPECT_EQ(child.Count(WM_LBUTTONUP), 1);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_TRUE(top.Mouse().empty());
    top.DestroyWindow();
}

TEST(Capture, OwnerDrawnButtonHoldsTheMouseWhilePressed) {
    Rec top;
    ASSERT_TRUE(top.CreateEx(0, nullptr, u"top", WS_POPUP | WS_VISIBLE, CRect(100, 100, 300, 200), nullptr, 0));
    CButton btn;
    ASSERT_TRUE(btn.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 60, 40), &top, 55));
    const QPoint inside = ScreenOf(&btn, CPoint(20, 10)), off = ScreenOf(&top, CPoint(150, 80));

    // Pressed, dragged off and let go there: no click, capture given back.
    Send(&top, kDown, inside);
    EXPECT_EQ(CWnd::GetCapture(), &btn);
    Send(&top, kMove, off);
    Send(&top, kUp, off);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_EQ(top.Count(WM_COMMAND), 0);
    EXPECT_TRUE(top.Mouse().empty());

    // Dragged off and back before letting go: one click.
    Send(&top, kDown, inside);
    Send(&top, kMove, off);
    Send(&top, kMove, inside);
    Send(&top, kUp, inside);
    ASSERT_EQ(top.Count(WM_COMMAND), 1);
    EXPECT_EQ(top.got.back().w, MAKEWPARAM(55, BN_CLICKED));
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    top.DestroyWindow();
}

TEST(Capture, PushButtonDraggedOffComesBackUpWithoutAClick) {
    Rec top;
    ASSERT_TRUE(top.CreateEx(0, nullptr, u"top", WS_POPUP | WS_VISIBLE, CRect(100, 100, 300, 200), nullptr, 0));
    CButton btn;
    ASSERT_TRUE(btn.Create(u"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(10, 10, 80, 40), &top, 56));
    auto* qb = qobject_cast<QAbstractButton*>(btn.Widget());
    ASSERT_NE(qb, nullptr);
    const QPoint inside = ScreenOf(&btn, CPoint(20, 10)), off = ScreenOf(&top, CPoint(150, 80));

    Send(&top, kDown, inside);
    EXPECT_TRUE(qb->isDown());
    EXPECT_EQ(CWnd::GetCapture(), &btn);
    Send(&top, kMove, off);
    EXPECT_FALSE(qb->isDown());  // shown up while the pointer is off it
    Send(&top, kUp, off);
    EXPECT_FALSE(qb->isDown());
    EXPECT_EQ(top.Count(WM_COMMAND), 0);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);

    Send(&top, kDown, inside);
    Send(&top, kUp, inside);
    ASSERT_EQ(top.Count(WM_COMMAND), 1);
    EXPECT_EQ(top.got.back().w, MAKEWPARAM(56, BN_CLICKED));
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_TRUE(top.Mouse().empty());
    top.DestroyWindow();
}

}  // namespace

namespace {

TEST(Capture, DisabledWindowAndItsChildrenTakeNoMouse) {
    Rec top, child;
    ASSERT_TRUE(top.CreateEx(0, nullptr, u"top", kFramed, CRect(100, 100, 400, 300), nullptr, 0));
    ASSERT_TRUE(child.CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(20, 20, 80, 60), &top, 7));
    const QPoint inTop = ScreenOf(&top, CPoint(150, 100)), inChild = ScreenOf(&child, CPoint(10, 10));
    // The owner of a modal dialog is disabled: clicks on it or on its
    // controls do nothing.
    top.EnableWindow(FALSE);
    for (QPoint at : {inTop, inChild}) {
        Send(&top, kDown, at);
        Send(&top, kUp, at);
    }
    EXPECT_EQ(top.Count(WM_LBUTTONDOWN) + child.Count(WM_LBUTTONDOWN), 0);
    top.EnableWindow(TRUE);
    for (QPoint at : {inTop, inChild}) {
        Send(&top, kDown, at);
        Send(&top, kUp, at);
    }
    EXPECT_EQ(top.Count(WM_LBUTTONDOWN), 1);
    EXPECT_EQ(child.Count(WM_LBUTTONDOWN), 1);
    top.DestroyWindow();
}

}  // namespace
