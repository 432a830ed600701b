// Painted controls dragged with mouse events that go through the top-level
// Qt window, as the window system's do: the control holding the capture
// follows the pointer past its own edges.
#include <gtest/gtest.h>

#include <QWindow>

#include "tests/ui/ui_test_env.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"
#include "ui/ui_messages.h"

using uitest::Recorder;
using uitest::WaitFor;

namespace {

constexpr QEvent::Type kMove = QEvent::MouseMove, kDown = QEvent::MouseButtonPress,
                       kUp = QEvent::MouseButtonRelease;

// A mouse event at a client point of w, handed to w's top-level Qt window.
void Drag(CWnd* w, QEvent::Type type, CPoint client, Qt::MouseButtons buttons = Qt::LeftButton) {
    const QPointF global(uitest::Screen(w, client));
    QWindow* win = w->Widget()->window()->windowHandle();
    ASSERT_NE(win, nullptr);
    const QPointF local = win->mapFromGlobal(global);
    const Qt::MouseButton button = type == kMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, local, local, global, button, type == kUp ? Qt::NoButton : buttons, Qt::NoModifier);
    QApplication::sendEvent(win, &e);
}

int MouseMessages(const Recorder& r) {
    return r.Count(WM_MOUSEMOVE) + r.Count(WM_LBUTTONDOWN) + r.Count(WM_LBUTTONUP) + r.Count(WM_NCMOUSEMOVE) +
           r.Count(WM_NCLBUTTONUP);
}

TEST(Drag, TimelineSliderFollowsThePointerPastItsEnds) {
    Recorder host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(50, 50, 350, 130), nullptr, 0));
    CSlideButton timeline;
    ASSERT_TRUE(timeline.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 110, 17), &host, 10005));
    timeline.Init(u" ");
    timeline.UpdateWindow();
    auto last = [&](UINT msg) { return host.Of(msg).back().l; };
    auto wait = [&](UINT msg, size_t n) { return WaitFor([&] { return host.Of(msg).size() >= n; }); };

    Drag(&timeline, kDown, CPoint(10, 3));
    EXPECT_EQ(CWnd::GetCapture(), &timeline);
    Drag(&timeline, kMove, CPoint(150, 30));  // right of the track and below it, over the host
    ASSERT_TRUE(wait(WM_QP_SLIDER_MOVE, 1));
    EXPECT_EQ(last(WM_QP_SLIDER_MOVE), 100);
    Drag(&timeline, kMove, CPoint(-20, 3));
    ASSERT_TRUE(wait(WM_QP_SLIDER_MOVE, 2));
    EXPECT_EQ(last(WM_QP_SLIDER_MOVE), -20);
    Drag(&timeline, kUp, CPoint(-500, -200));  // off the host window altogether
    ASSERT_TRUE(wait(WM_QP_SLIDER_RELEASE, 1));
    EXPECT_LT(last(WM_QP_SLIDER_RELEASE), -20);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_FALSE(timeline.m_bDragging);
    EXPECT_EQ(MouseMessages(host), 0);  // the host saw none of the drag
    host.DestroyWindow();
}

TEST(Drag, SkinButtonHoverAndDragOff) {
    Recorder host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(50, 50, 250, 170), nullptr, 0));
    CSkinButton btn;
    ASSERT_TRUE(btn.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 58, 58), &host, 777));
    btn.m_crKey = 0x9A9A9A;
    ASSERT_TRUE(btn.m_bmStrip.LoadBitmap(1074));
    btn.Invalidate();
    btn.UpdateWindow();

    // Hovering takes the capture; leaving (onto the host) ends it.
    Drag(&btn, kMove, CPoint(24, 24), Qt::NoButton);
    EXPECT_TRUE(btn.m_bHover);
    EXPECT_EQ(CWnd::GetCapture(), &btn);
    Drag(&btn, kMove, CPoint(120, 90), Qt::NoButton);
    EXPECT_FALSE(btn.m_bHover);
    EXPECT_EQ(btn.ShownFrame(), 1);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);

    // Pressed, dragged off and let go there: no click.
    host.got.clear();
    Drag(&btn, kMove, CPoint(24, 24), Qt::NoButton);
    Drag(&btn, kDown, CPoint(24, 24));
    EXPECT_EQ(btn.ShownFrame(), 3);
    Drag(&btn, kMove, CPoint(120, 90));
    EXPECT_FALSE(btn.m_bHover);
    EXPECT_EQ(btn.ShownFrame(), 1);
    EXPECT_EQ(CWnd::GetCapture(), &btn);  // still pressed
    Drag(&btn, kUp, CPoint(120, 90));
    EXPECT_FALSE(btn.m_bPressed);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_EQ(host.Count(WM_COMMAND), 0);
    EXPECT_EQ(MouseMessages(host), 0);

    // Back on it before letting go: one click.
    Drag(&btn, kMove, CPoint(24, 24), Qt::NoButton);
    Drag(&btn, kDown, CPoint(24, 24));
    Drag(&btn, kMove, CPoint(120, 90));
    Drag(&btn, kMove, CPoint(25, 25));
    Drag(&btn, kUp, CPoint(25, 25));
    ASSERT_EQ(host.Count(WM_COMMAND), 1);
    EXPECT_EQ(host.Of(WM_COMMAND)[0].w, MAKEWPARAM(777, BN_CLICKED));
    host.DestroyWindow();
}

}  // namespace
