// The painted dialog base and controls driven by synthetic mouse events,
// with screenshots of each control family in the build folder.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include "tests/ui/ui_test_env.h"
#include "ui/pp_tooltip.h"
#include "ui/readouts.h"
#include "ui/skin_controls.h"
#include "ui/skin_scroll.h"
#include "ui/slider.h"
#include "ui/sub_dialog.h"
#include "ui/tab_ctrl.h"

using uitest::Captured;
using uitest::Mouse;
using uitest::MouseAt;
using uitest::PixelAt;
using uitest::Recorder;
using uitest::Spin;
using uitest::WaitFor;

namespace {

constexpr QEvent::Type kMove = QEvent::MouseMove, kDown = QEvent::MouseButtonPress,
                       kUp = QEvent::MouseButtonRelease;

// Both events go to the same client point without a move first; a test that needs the hover state
// sends the move itself.
void Click(CWnd* w, CPoint p) {
    Mouse(w, kDown, p);
    Mouse(w, kUp, p);
}

// A shown top-level window for controls to live in.
void MakeHost(Recorder& host, int w, int h) {
    // The popup's corner is at screen position (50, 50), so client and screen coordinates differ
    // and a mix-up between them cannot pass unnoticed.
    ASSERT_TRUE(host.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(50, 50, 50 + w, 50 + h), nullptr, 0));
    host.UpdateWindow();
}

// Counts WM_CLOSE before the base class handles it, so the count holds whatever the base then does
// with the window.
class CountingDialog : public CSubDialog {
public:
    CountingDialog() : CSubDialog(9410) {}
    int closes = 0;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_CLOSE) ++closes;
        return CSubDialog::WindowProc(msg, w, l);
    }
};

TEST(SubDialog, CloseGlyphLightsAndClosesCaptionOnlyDrags) {
    CountingDialog dlg;
    ASSERT_TRUE(dlg.Create(9410, nullptr));
    dlg.ShowWindow(SW_SHOW);
    dlg.UpdateWindow();
    Spin(50);
    CRect wr;
    dlg.GetWindowRect(&wr);
    const int f = GetSystemMetrics(SM_CXFRAME);
    // The close rectangle is kept in screen coordinates: 16 by 16 pixels, against the inner edge
    // of the right frame and 3 pixels below the top one. For a window from (0, 0) to (300, 200)
    // and a frame of 4 it would be (280, 7, 296, 23).
    EXPECT_EQ(dlg.m_rcClose, CRect(wr.right - f - 16, wr.top + f + 3, wr.right - f, wr.top + f + 19));
    // The grabbed pixels count from the window's corner, so the window's present position is
    // subtracted from the screen rectangle on each call. The pixel lies one in from the glyph's
    // top left corner.
    auto glyphPixel = [&] {
        CRect now;
        dlg.GetWindowRect(&now);
        return PixelAt(&dlg, dlg.m_rcClose.left + 1 - now.left, dlg.m_rcClose.top + 1 - now.top);
    };
    EXPECT_EQ(glyphPixel(), 0x555555u);
    // Caption strip and borders.
    EXPECT_EQ(PixelAt(&dlg, 40, 10), qpui::kSkinCaption);
    EXPECT_EQ(PixelAt(&dlg, 1, wr.Height() / 2), qpui::kSkinBack);
    EXPECT_EQ(PixelAt(&dlg, wr.Width() - 2, wr.Height() - 2), qpui::kSkinBack);

    // MouseAt takes screen points, unlike Mouse, which takes points in the control's client area.
    const QPoint onGlyph(dlg.m_rcClose.left + 5, dlg.m_rcClose.top + 5);
    const QPoint onCaption(wr.left + 40, wr.top + 12);
    MouseAt(&dlg, kMove, onGlyph, Qt::NoButton);
    EXPECT_EQ(glyphPixel(), 0x808080u);
    MouseAt(&dlg, kMove, onCaption, Qt::NoButton);
    EXPECT_EQ(glyphPixel(), 0x555555u);

    // A double click on the caption changes nothing; a press there closes nothing.
    MouseAt(&dlg, QEvent::MouseButtonDblClick, onCaption);
    MouseAt(&dlg, kDown, onCaption);
    MouseAt(&dlg, kUp, onCaption);
    Spin(20);
    EXPECT_EQ(dlg.closes, 0);
    EXPECT_TRUE(dlg.IsWindowVisible());
    CRect after;
    dlg.GetWindowRect(&after);
    // Only the size is compared: the double click must not maximise the window.
    EXPECT_EQ(after.Size(), wr.Size());

    // The rectangle is read again here instead of reusing onGlyph, since it is in screen
    // coordinates and follows the window.
    MouseAt(&dlg, kDown, QPoint(dlg.m_rcClose.left + 5, dlg.m_rcClose.top + 5));
    MouseAt(&dlg, kUp, QPoint(dlg.m_rcClose.left + 5, dlg.m_rcClose.top + 5));
    EXPECT_EQ(dlg.closes, 1);
    // Closing may either destroy the window or hide it. The handle is tested first, so visibility
    // is asked only of a window that still exists.
    EXPECT_TRUE(!dlg.GetSafeHwnd() || !dlg.IsWindowVisible());
}

// A modal painted dialog as it opens over its owner: its caption (the
// template's) is written in the strip, and it stands centred on the owner,
// not at the owner's corner.
TEST(SubDialog, ModalShowsItsCaptionCentredOnItsOwner) {
    Recorder owner;
    MakeHost(owner, 900, 700);
    CSubDialog dlg(9410);
    // The owner must be set before DoModal, which creates the window and places it.
    dlg.m_pParentWnd = &owner;
    CRect placed;
    std::u16string caption;
    // -1 means not measured yet; 0 would be a real result, a strip without text.
    int textPixels = -1;
    QImage shot;
    QTimer poll;
    // DoModal does not return until the dialog ends, so the measuring has to happen in a timer
    // that its message loop serves.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The timer may fire before the dialog is on screen, and again after the measurement; both
        // cases are left alone.
        if (textPixels >= 0 || !dlg.GetSafeHwnd() || !dlg.IsWindowVisible()) return;
        dlg.GetWindowRect(&placed);
        caption = dlg.GetWindowText();
        // Repaint at once, so the image shows the finished caption and not a half-drawn window.
        dlg.RedrawWindow();
        shot = dlg.GrabImage();
        // White text in the strip, left of the close glyph.
        const int strip = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
        textPixels = 0;
        // Counting starts inside the border and stops 40 pixels short of the right edge, which
        // keeps the close glyph out of the count.
        for (int y = qpui::kSkinBorder; y < strip; ++y)
            for (int x = qpui::kSkinBorder; x < placed.Width() - 40; ++x)
                textPixels += qGray(shot.pixel(x, y)) > 200;
        // This ends the modal loop and gives DoModal its IDOK; without it the test would hang in
        // the call below.
        dlg.EndDialog(IDOK);
    });
    poll.start(20);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    uitest::SaveShot(shot, "sub_dialog_modal_caption.png");
    CRect o;
    owner.GetWindowRect(&o);
    EXPECT_EQ(caption, u"Skinned");
    EXPECT_GT(textPixels, 20) << "no caption text in the strip";
    // One pixel of difference is allowed, because halving an odd width or height rounds.
    EXPECT_LE(std::abs(placed.CenterPoint().x - o.CenterPoint().x), 1) << placed.left << " in " << o.left;
    EXPECT_LE(std::abs(placed.CenterPoint().y - o.CenterPoint().y), 1) << placed.top << " in " << o.top;
    owner.DestroyWindow();
}

TEST(SubDialog, ControlColourRule) {
    CSubDialog dlg(9410);
    ASSERT_TRUE(dlg.Create(9410, nullptr));
    // The page without a title is a child of the dialog, and both must follow the same colour
    // rule.
    CSubDialogNoTitle page(9411);
    ASSERT_TRUE(page.Create(9411, &dlg));
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    struct Case { UINT msg; int id; bool skinned; } cases[] = {
        {WM_CTLCOLORSTATIC, 1001, true}, {WM_CTLCOLORDLG, 0, true}, {WM_CTLCOLORBTN, 1, true},
        {WM_CTLCOLOREDIT, 1002, false}, {WM_CTLCOLORLISTBOX, 1003, false}};
    for (CDialog* d : {static_cast<CDialog*>(&dlg), static_cast<CDialog*>(&page)}) {
        // Each dialog has its own background brush, so an answer is compared with the brush of the
        // dialog that was asked.
        HBRUSH back = d == &dlg ? static_cast<HBRUSH>(dlg.m_brBack) : static_cast<HBRUSH>(page.m_brBack);
        for (const Case& c : cases) {
            // The DC is shared by all cases. Setting an odd text colour first proves that the
            // white found later comes from this message and not from an earlier one.
            dc.SetTextColor(0x123456);
            // An id of 0 stands for the dialog itself. The controls are always taken from dlg,
            // even when the page is asked, as the page answers by message and not by who owns the
            // control.
            CWnd* ctl = c.id ? dlg.GetDlgItem(c.id) : d;
            HBRUSH b = reinterpret_cast<HBRUSH>(d->SendMessage(c.msg, reinterpret_cast<WPARAM>(dc.m_hDC),
                                                                reinterpret_cast<LPARAM>(ctl ? ctl->GetSafeHwnd() : nullptr)));
            // Static texts, buttons and the dialog get the skin's brush; edit and list boxes must
            // get some other one.
            EXPECT_EQ(b == back, c.skinned) << c.msg;
            if (c.skinned) {
                EXPECT_EQ(dc.GetTextColor(), 0xFFFFFFu);
                EXPECT_EQ(dc.GetBkMode(), TRANSPARENT);
            }
        }
    }
    // The child page goes before the dialog that is its parent.
    page.DestroyWindow();
    dlg.DestroyWindow();
}

TEST(SkinButton, HoverPressReleaseAndKeyColour) {
    Recorder host;
    MakeHost(host, 200, 120);
    CSkinButton btn;
    ASSERT_TRUE(btn.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 58, 58), &host, 777));
    // Pixels of this colour in the strip are outside the button's shape, and the later parts of
    // the test rely on that.
    btn.m_crKey = 0x9A9A9A;
    ASSERT_TRUE(btn.m_bmStrip.LoadBitmap(1074));
    btn.Invalidate();
    btn.UpdateWindow();
    // The strip's frames are 1 idle, 2 hover, 3 pressed and 4 disabled.
    EXPECT_EQ(btn.ShownFrame(), 1);
    int frameAtClick = -1;
    // The frame is noted while the command is being delivered, because the owner may act at that
    // moment and the state seen after the release could be a different one.
    host.onMessage = [&](UINT msg, WPARAM, LPARAM) { if (msg == WM_COMMAND) frameAtClick = btn.ShownFrame(); };

    Mouse(&btn, kMove, CPoint(24, 24), Qt::NoButton);
    EXPECT_TRUE(btn.m_bHover);
    EXPECT_EQ(btn.ShownFrame(), 2);
    Mouse(&btn, kDown, CPoint(24, 24));
    EXPECT_EQ(btn.ShownFrame(), 3);
    Mouse(&btn, kUp, CPoint(24, 24));
    auto cmds = host.Of(WM_COMMAND);
    // Exactly one command is required before the first is read; the low word of w holds the
    // control id and the high word the notification code.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(LOWORD(cmds[0].w), 777);
    EXPECT_EQ(HIWORD(cmds[0].w), BN_CLICKED);
    EXPECT_EQ(cmds[0].l, reinterpret_cast<LPARAM>(btn.GetSafeHwnd()));
    EXPECT_EQ(frameAtClick, 1);  // repainted idle before the command went out

    // The corner pixel has the key colour: outside the shape, no click.
    host.got.clear();
    Mouse(&btn, kMove, CPoint(0, 0), Qt::NoButton);
    Click(&btn, CPoint(0, 0));
    EXPECT_EQ(host.Count(WM_COMMAND), 0);

    // Press, drag off the shape, release: frame 1 while off, no click.
    Mouse(&btn, kMove, CPoint(24, 24), Qt::NoButton);
    Mouse(&btn, kDown, CPoint(24, 24));
    // The button is 48 by 48, so (120, 90) is well outside. Captured delivers the move to the
    // button all the same, as mouse capture does during a press.
    Captured(&btn, kMove, CPoint(120, 90));
    EXPECT_FALSE(btn.m_bHover);
    EXPECT_EQ(btn.ShownFrame(), 1);
    // The release off the shape must also clear the pressed state, or the next move over the
    // button would show it as held down.
    Captured(&btn, kUp, CPoint(120, 90));
    EXPECT_EQ(host.Count(WM_COMMAND), 0);
    EXPECT_FALSE(btn.m_bPressed);

    // Disabled: frame 4 whatever the mouse does.
    btn.EnableWindow(FALSE);
    btn.Invalidate();
    btn.UpdateWindow();
    EXPECT_EQ(btn.ShownFrame(), 4);
    uitest::SaveShot(host.GrabImage(), "ui_button.png");
    host.DestroyWindow();
}

TEST(SkinStatics, TextIndentLinesAndMenuCaption) {
    Recorder host;
    MakeHost(host, 220, 70);
    host.Invalidate();
    CSkinStatic plain, label;
    CSkinMenuText menu, emptyMenu;
    // The controls stand at different heights of one host, so a single screenshot serves for all
    // the checks. The pixel positions below are the host's, not each control's.
    ASSERT_TRUE(plain.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 20), &host, 11));
    ASSERT_TRUE(label.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 25, 200, 45), &host, 12));
    ASSERT_TRUE(menu.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 48, 60, 68), &host, 13));
    ASSERT_TRUE(emptyMenu.Create(u"", WS_CHILD | WS_VISIBLE, CRect(100, 48, 160, 68), &host, 14));
    plain.m_bmBack.LoadBitmap(1002);
    // The text starts 10 pixels in, and the last colour fills the area behind it.
    label.SetText(u"Geofence Enable", 10, 0xFFFFFF, 0x00D8FF);
    EXPECT_EQ(label.GetText(), u"Geofence Enable");
    menu.SetText(u"File", 0xFFFFFF, 0);
    // Each control is repainted by itself after its text or image is set, so the screenshot cannot
    // show an earlier state. The empty menu text gets no text at all.
    for (CWnd* w : {static_cast<CWnd*>(&plain), static_cast<CWnd*>(&label), static_cast<CWnd*>(&menu), static_cast<CWnd*>(&emptyMenu)}) {
        w->Invalidate();
        w->UpdateWindow();
    }
    const QImage shot = host.GrabImage();
    uitest::SaveShot(shot, "ui_statics.png");
    auto px = [&](int x, int y) { return uitest::ToColorref(shot.pixel(x, y)); };
    // The control is 100 wide, so x = 0 and x = 99 are its two edge lines.
    EXPECT_EQ(px(0, 10), qpui::kSkinLineGrey);
    EXPECT_EQ(px(99, 10), qpui::kSkinLineGrey);
    EXPECT_EQ(px(50, 10), 0x333333u);       // background image, no text
    EXPECT_NE(px(5, 27), 0x00D8FFu);        // the indent is not filled
    EXPECT_EQ(px(12, 27), 0x00D8FFu);       // the text area is
    // The pixel is one in from the control's corner at (0, 48), where the caption box begins.
    EXPECT_EQ(px(1, 49), qpui::kMenuCaptionBox);
    EXPECT_NE(px(101, 49), qpui::kMenuCaptionBox);  // empty text: no box
    host.DestroyWindow();
}

TEST(Sliders, PositionFromXAndThumbPlacement) {
    struct Case { int x; unsigned len; int expected; } cases[] = {
        {0, 93, 1}, {93, 93, 100}, {46, 93, 49}, {-20, 93, -20}, {200, 93, 213}, {50, 0, 1}};
    // The position is 1 + x * 99 / len, cut towards zero: x = 46 gives 1 + 48 = 49. It is not
    // limited to the range, so -20 gives -20 and 200 gives 213; a track of length 0 gives the
    // minimum.
    for (const Case& c : cases) EXPECT_EQ(qpui::SliderPosFromX(c.x, c.len, 1, 100), c.expected) << c.x;
    struct Thumb { int w, h, pos, expected; } thumbs[] = {
        {100, 7, 1, 0}, {100, 7, 100, 93}, {100, 7, 50, 46}, {100, 7, -30, 0}, {100, 7, 300, 93}, {5, 7, 50, 0}};
    // The thumb is as wide as the control is high, so 100 by 7 leaves 93 pixels of travel, and
    // position 50 stands at 49 * 93 / 99 = 46. Positions outside the range stop at the ends, and a
    // control narrower than its thumb gives 0.
    for (const Thumb& t : thumbs) EXPECT_EQ(qpui::SliderThumbX(t.w, t.h, t.pos, 1, 100), t.expected) << t.pos;
    EXPECT_EQ(qpui::SliderThumbX(100, 7, 5, 1, 1), 0);  // no range
}

TEST(Sliders, TimelineAndVolumeMessages) {
    Recorder host;
    MakeHost(host, 300, 80);
    CSlideButton timeline;
    ASSERT_TRUE(timeline.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 110, 17), &host, 10005));
    timeline.Init(u" ");
    CSlideVolumn volume;
    ASSERT_TRUE(volume.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 40, 60, 45), &host, 10025));
    volume.Init(u"volume");
    timeline.UpdateWindow();
    volume.UpdateWindow();
    // The control is 100 by 7, so the track is 100 - 7 = 93 long, the same length as in the table
    // of the test above.
    EXPECT_EQ(timeline.m_nTrackLen, 93u);
    // back() needs at least one recorded message, so each use follows a wait that has seen the
    // messages arrive.
    auto last = [&](UINT msg) { return host.Of(msg).back(); };
    // The recorder is not cleared in this test, so n is the total since the start: the second
    // release is waited for with 2.
    auto wait = [&](UINT msg, size_t n) { return WaitFor([&] { return host.Of(msg).size() >= n; }); };

    // A click on the right end: drag with the old position, release with 100.
    timeline.m_nPos = 40;
    Mouse(&timeline, kDown, CPoint(93, 3));
    Captured(&timeline, kUp, CPoint(93, 3));
    ASSERT_TRUE(wait(WM_QP_SLIDER_RELEASE, 1));
    // The drag message carries the position from before the press, and the low level of w names
    // the slider; only the release carries the new position.
    EXPECT_EQ(last(WM_QP_SLIDER_DRAG).l, 40);
    EXPECT_EQ(last(WM_QP_SLIDER_DRAG).w, 10005u);
    EXPECT_EQ(last(WM_QP_SLIDER_RELEASE).l, 100);

    // Dragging beyond the ends.
    Mouse(&timeline, kDown, CPoint(10, 3));
    Captured(&timeline, kMove, CPoint(150, 3));
    ASSERT_TRUE(wait(WM_QP_SLIDER_MOVE, 1));
    // By the formula alone x = 150 would give 160, so the slider caps the value at 100.
    EXPECT_EQ(last(WM_QP_SLIDER_MOVE).l, 100);
    Captured(&timeline, kMove, CPoint(-20, 3));
    ASSERT_TRUE(wait(WM_QP_SLIDER_MOVE, 2));
    // The left end is not capped: a negative value goes out, and whoever receives it must be ready
    // for that.
    EXPECT_EQ(last(WM_QP_SLIDER_MOVE).l, -20);
    Captured(&timeline, kUp, CPoint(-20, 3));
    ASSERT_TRUE(wait(WM_QP_SLIDER_RELEASE, 2));
    EXPECT_EQ(last(WM_QP_SLIDER_RELEASE).l, -20);

    // Hovering reports the position under the cursor and keeps m_nPos.
    timeline.m_nPos = 30;
    // Earlier steps may already have caused hover messages, so the new ones are counted from here.
    const size_t before = host.Of(WM_QP_SLIDER_MOVED).size();
    Mouse(&timeline, kMove, CPoint(46, 3), Qt::NoButton);
    Mouse(&timeline, kMove, CPoint(47, 3), Qt::NoButton);
    ASSERT_TRUE(wait(WM_QP_SLIDER_MOVED, before + 2));
    EXPECT_EQ(host.Of(WM_QP_SLIDER_MOVED)[before].l, 49);
    // Hovering only reports, with its own message WM_QP_SLIDER_MOVED; writing m_nPos would make
    // the thumb follow the cursor.
    EXPECT_EQ(timeline.m_nPos.load(), 30);

    // Volume: released left of the track gives 0, right of it 100.
    Mouse(&volume, kDown, CPoint(10, 2));
    Captured(&volume, kMove, CPoint(20, 2));
    Captured(&volume, kUp, CPoint(-5, 2));
    ASSERT_TRUE(wait(WM_QP_VOLUME, 1));
    // Unlike the timeline, the volume slider limits the value at both ends: x = -5 gives 0, and x
    // = 60 on a control 50 wide gives 100.
    EXPECT_EQ(last(WM_QP_VOLUME).l, 0);
    EXPECT_EQ(last(WM_QP_VOLUME).w, 10025u);
    Mouse(&volume, kDown, CPoint(10, 2));
    Captured(&volume, kUp, CPoint(60, 2));
    ASSERT_TRUE(wait(WM_QP_VOLUME, 2));
    EXPECT_EQ(last(WM_QP_VOLUME).l, 100);
    EXPECT_EQ(host.Of(WM_QP_VOLUME).size(), 2u);  // nothing while dragging

    // A worker thread writes the position; the repaint happens on the UI thread.
    std::thread worker([&] { timeline.m_nPos = 100; timeline.Invalidate(); });
    while (!WaitFor([&] { return worker.joinable(); }, 1)) {}
    // Joining first makes sure that the position 100 is written before the repaint below reads it.
    worker.join();
    timeline.UpdateWindow();
    Spin(20);
    uitest::SaveShot(host.GrabImage(), "ui_sliders.png");
    host.DestroyWindow();
}

TEST(TabCtrl, PagePlacementTable) {
    struct Case { DWORD style; CRect expected; } cases[] = {
        {0, CRect(CPoint(2, 21), CSize(496, 197))},
        {TCS_BOTTOM, CRect(CPoint(2, 1), CSize(496, 195))},
        {TCS_VERTICAL, CRect(0, 0, 0, 0)}};
    // With tabs on top the page starts one pixel below the tab, at 21, and leaves 2 pixels free at
    // each side, so 500 becomes 496. With tabs at the bottom it starts at 1. Vertical tabs have no
    // placement and give an empty rectangle.
    for (const Case& c : cases)
        EXPECT_EQ(qpui::TabPageRect(CRect(0, 0, 500, 220), CRect(2, 0, 60, 20), c.style), c.expected) << c.style;
}

TEST(TabCtrl, SixteenPagesAndSwitchingOnRepaint) {
    Recorder host;
    MakeHost(host, 520, 240);
    CBaseTabCtrl tab;
    ASSERT_TRUE(tab.CreateEx(0, WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 510, 230), &host, 300));
    // The style was not asked for at creation, so the control adds it itself.
    EXPECT_TRUE(tab.GetStyle() & TCS_OWNERDRAWFIXED);
    tab.m_crSelFill = tab.m_crTabFill = tab.m_crBack = 0x464646;
    tab.m_crText = 0xFFFFFF;
    // The tab control is handed plain pointers to the pages. Holding each page by unique_ptr keeps
    // its address fixed while the vector grows, and the pages must outlive their use by the
    // control.
    std::vector<std::unique_ptr<CSubDialogNoTitle>> pages;
    for (int i = 0; i < 17; ++i) {
        pages.push_back(std::make_unique<CSubDialogNoTitle>(9411));
        const std::u16string caption = u"Page " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        // AddPage returns 1 for a page it takes and 0 once 16 are in, so the seventeenth, i = 16,
        // is refused.
        EXPECT_EQ(tab.AddPage(caption, pages.back().get(), 9411), i < 16 ? 1 : 0) << i;
    }
    EXPECT_EQ(tab.GetItemCount(), 16);
    // The refused page must not have been given a window either.
    EXPECT_FALSE(pages[16]->GetSafeHwnd());
    CRect c, t0, p;
    tab.GetClientRect(&c);
    tab.GetItemRect(0, &t0);
    pages[0]->GetWindowRect(&p);
    // The page's window rectangle is in screen coordinates and TabPageRect works in the tab
    // control's client area, so it is converted before they are compared.
    tab.ScreenToClient(&p);
    EXPECT_EQ(p, qpui::TabPageRect(c, t0, 0));

    tab.Invalidate();
    tab.UpdateWindow();
    EXPECT_TRUE(pages[0]->IsWindowVisible());
    EXPECT_FALSE(pages[1]->IsWindowVisible());
    tab.SetCurSel(2);
    EXPECT_TRUE(pages[0]->IsWindowVisible());  // nothing changes before the repaint
    // The selected page is swapped in while the control paints, so a repaint is needed after
    // SetCurSel before the new page shows.
    tab.Invalidate();
    tab.UpdateWindow();
    EXPECT_FALSE(pages[0]->IsWindowVisible());
    EXPECT_TRUE(pages[2]->IsWindowVisible());
    Spin(20);
    uitest::SaveShot(host.GrabImage(), "ui_tab.png");
    // The refused page never had a window, so it is skipped.
    for (auto& pg : pages)
        if (pg->GetSafeHwnd()) pg->DestroyWindow();
    host.DestroyWindow();
}

TEST(SkinScroll, ThumbAndDragFormulas) {
    SCROLLINFO si;
    si.nMin = 0; si.nMax = 49; si.nPage = 10;
    qpui::ThumbPlace t = qpui::PlaceThumb(si, 20, 100);
    // The range 0 to 49 has 50 steps and the page covers 10 of them, so the thumb takes 100 * 10 /
    // 50 = 20 pixels.
    EXPECT_EQ(t.length, 20u);
    // The first 16 pixels lie before the track. Position 20 of the 40 that can be reached then
    // stands halfway along the 80 free pixels, at 40.
    EXPECT_EQ(t.offset, 16 + 40);
    EXPECT_TRUE(t.visible);
    si.nPage = 60;  // the page covers the range: no thumb
    EXPECT_FALSE(qpui::PlaceThumb(si, 0, 100).visible);
    si.nMax = -1;   // no range at all
    t = qpui::PlaceThumb(si, 0, 100);
    EXPECT_FALSE(t.visible);
    EXPECT_EQ(t.length, 0u);

    si.nMin = 0; si.nMax = 49; si.nPage = 10;  // span 40 over 80 free pixels
    int pos = -1;
    ASSERT_TRUE(qpui::DragThumbPos(si, 5, 20, 100, 20, &pos));
    // The drag starts at position 5, and 20 pixels are worth 20 * 40 / 80 = 10 steps, so the
    // result is 15.
    EXPECT_EQ(pos, 15);
    ASSERT_TRUE(qpui::DragThumbPos(si, 5, 500, 100, 20, &pos));
    // The last position is 49 - 10 + 1 = 40 and not 49, because the last page must still be full.
    EXPECT_EQ(pos, 40);
    ASSERT_TRUE(qpui::DragThumbPos(si, 5, -500, 100, 20, &pos));
    EXPECT_EQ(pos, 0);
    EXPECT_FALSE(qpui::DragThumbPos(si, 5, 10, 100, 100, &pos));  // thumb fills the track
    si.nPage = 80;
    EXPECT_FALSE(qpui::DragThumbPos(si, 0, 10, 100, 20, &pos));   // nothing to scroll
}

TEST(SkinScroll, PaintedBarsDriveTheListAndGoWithIt) {
    Recorder host;
    MakeHost(host, 300, 260);
    CListBox list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY | LBS_HASSTRINGS | WS_BORDER,
                            CRect(10, 10, 160, 210), &host, 400));
    for (int i = 0; i < 50; ++i) list.AddString((u"row " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10))).c_str());
    CScrollParent* sp = CreateSkinScroll(&list);
    ASSERT_NE(sp, nullptr);
    Spin(100);
    // The container takes over the list's id, so the host finds the container under 400, while the
    // list itself now sits inside the clip window.
    EXPECT_EQ(host.GetDlgItem(400), sp);
    EXPECT_EQ(list.GetParent(), &sp->m_wndClip);
    EXPECT_EQ(sp->m_nBarWidth, 16);
    ASSERT_TRUE(sp->m_barVert.IsWindowVisible());
    EXPECT_FALSE(sp->m_barHorz.IsWindowVisible());
    CRect bar, box;
    sp->m_barVert.GetWindowRect(&bar);
    sp->GetWindowRect(&box);
    EXPECT_EQ(bar.Width(), 16);
    EXPECT_LE(bar.right, box.right);
    EXPECT_GE(bar.right, box.right - 2);
    // The bar follows the list's scroll state.
    ASSERT_TRUE(WaitFor([&] { return sp->m_barVert.m_si.nMax == 49; }));
    // The page size depends on the row height, so it is read from the bar and not written down as
    // a number.
    const int page = static_cast<int>(sp->m_barVert.m_si.nPage);
    EXPECT_GT(page, 1);

    CRect bc;
    sp->m_barVert.GetClientRect(&bc);
    sp->m_barVert.UpdateWindow();
    // The arrow fills the last 16 pixels of the bar, and 8 from the end is its middle.
    Click(&sp->m_barVert, CPoint(8, bc.bottom - 8));  // down arrow: one line
    EXPECT_EQ(list.GetTopIndex(), 1);
    EXPECT_EQ(sp->m_barVert.m_si.nPos, 1);
    sp->m_barVert.Invalidate();
    sp->m_barVert.UpdateWindow();
    // 20 pixels from the end is just above the arrow and so on the track. The list was at row 1,
    // and one page down takes it to 1 + page.
    Click(&sp->m_barVert, CPoint(8, bc.bottom - 20));  // track below the thumb: one page
    EXPECT_EQ(list.GetTopIndex(), 1 + page);
    sp->m_barVert.Invalidate();
    sp->m_barVert.UpdateWindow();
    // Drag the thumb down by 30 pixels.
    const CPoint thumb = sp->m_barVert.m_rcThumb.CenterPoint();
    // The thumb's travel per row depends on the sizes on screen, so the test only asks that the
    // list moved down and that bar and list agree at the end.
    const int startTop = list.GetTopIndex();
    Mouse(&sp->m_barVert, kDown, thumb);
    Captured(&sp->m_barVert, kMove, CPoint(thumb.x, thumb.y + 30));
    EXPECT_GT(list.GetTopIndex(), startTop);
    Captured(&sp->m_barVert, kUp, CPoint(thumb.x, thumb.y + 30));
    EXPECT_EQ(sp->m_barVert.m_si.nPos, list.GetTopIndex());
    Spin(30);
    uitest::SaveShot(host.GrabImage(), "ui_scroll.png");

    // Destroying the list takes the container with it.
    list.DestroyWindow();
    Spin(20);
    // The id belonged to the container, so finding nothing under it shows that the container is
    // gone; sp must not be used from here on.
    EXPECT_EQ(host.GetDlgItem(400), nullptr);
    host.DestroyWindow();
}

TEST(Tooltip, PlainTextOfTips) {
    struct Case { std::u16string html, text; } cases[] = {
        {u"Play", u"Play"},
        {u"<b>Open</b> File", u"Open File"},
        {u"line1<br>line2<BR/>line3", u"line1\nline2\nline3"},
        {u"a &lt;b&gt; &amp; &quot;c&quot;", u"a <b> & \"c\""},
        {u"<font color=red>x", u"x"},
        {u"broken <tag", u"broken"},
        {u"", u""}};
    // A br tag in either case becomes a line break, other tags vanish and entities turn into their
    // characters. A tag that is never closed drops the rest of the text, along with the space
    // before it.
    for (const Case& c : cases) EXPECT_EQ(qpui::TipPlainText(c.html), c.text);
}

TEST(Tooltip, ShowsAfterRestNotifiesOwnerAndHidesOnInput) {
    Recorder owner;
    MakeHost(owner, 300, 100);
    CWnd tool;
    ASSERT_TRUE(tool.CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 110, 40), &owner, 55));
    CPPToolTip tip;
    ASSERT_TRUE(tip.Create(&owner));
    tip.AddWindowTip(&tool, u"<b>Play</b>");
    std::vector<UINT> notified;
    // The owner is told before a tip appears and may change its text in place through the
    // structure that l points to, which is how a text can be worked out at the last moment.
    owner.onMessage = [&](UINT msg, WPARAM, LPARAM l) {
        if (msg != WM_NOTIFY) return;
        auto* nm = reinterpret_cast<NM_PPTOOLTIP_DISPLAY*>(l);
        if (nm->hdr.code != PPTTN_DISPLAY) return;
        // For a window tool this is the id of the control, here 55.
        notified.push_back(static_cast<UINT>(nm->hdr.idFrom));
        if (nm->ti->nIDTool == 10005) nm->ti->sTooltip = u"00:01:02<br>42%";
    };
    // Builds the message as a message loop would see it, with the point in screen coordinates, and
    // hands it to the tooltip alone; the window itself gets no event.
    auto feed = [&](UINT msg, CWnd* target, CPoint client) {
        MSG m;
        m.hwnd = target->GetSafeHwnd();
        m.message = msg;
        m.pt = client;
        target->ClientToScreen(&m.pt);
        tip.FeedMessage(&m);
    };
    QElapsedTimer clock;
    // The clock starts before the first move, so the time measured cannot be shorter than the
    // tooltip's own delay.
    clock.start();
    feed(WM_MOUSEMOVE, &tool, CPoint(20, 10));
    EXPECT_FALSE(tip.IsTipShown());
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }));
    // The lower bound shows that the tip waited for the mouse to rest and did not appear at once.
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_EQ(tip.ShownText(), u"Play");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], 55u);
    feed(WM_MOUSEMOVE, &tool, CPoint(21, 10));  // moving on the same tool keeps it
    EXPECT_TRUE(tip.IsTipShown());
    feed(WM_KEYDOWN, &tool, CPoint(21, 10));
    EXPECT_FALSE(tip.IsTipShown());

    // A rectangle tool whose text the owner replaces before it shows.
    tip.PutRectTip(&owner, CRect(150, 10, 250, 40), u"wefef", 10005);
    // A rectangle tool belongs to the window it lies in, so the move is sent to the owner; (200,
    // 20) is inside the rectangle.
    feed(WM_MOUSEMOVE, &owner, CPoint(200, 20));
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }));
    // The owner's text has replaced the one given to PutRectTip, and its br tag has become a line
    // break.
    EXPECT_EQ(tip.ShownText(), u"00:01:02\n42%");
    EXPECT_EQ(tip.ShownTool(), 10005u);
    uitest::SaveShot(tip.GrabImage(), "ui_tooltip.png");
    feed(WM_LBUTTONDOWN, &owner, CPoint(200, 20));
    EXPECT_FALSE(tip.IsTipShown());
    // Dropped: the rectangle no longer shows anything; leaving every tool cancels.
    tip.DropRectTip(&owner, 10005);
    feed(WM_MOUSEMOVE, &owner, CPoint(200, 20));
    // 700 ms leaves a pending tip time to appear, so that its absence means something.
    Spin(700);
    EXPECT_FALSE(tip.IsTipShown());
    feed(WM_MOUSEMOVE, &tool, CPoint(20, 10));
    // The point (280, 90) is outside both tools and comes before the delay has run out, so the tip
    // that the previous move started must be dropped.
    feed(WM_MOUSEMOVE, &owner, CPoint(280, 90));
    Spin(700);
    EXPECT_FALSE(tip.IsTipShown());
    owner.DestroyWindow();
}

}  // namespace
