// Painting stops when nothing changes: a painted static (background bitmap,
// side lines, text) partly covered by another control paints once per
// change, and the painted scroll bars do not repaint on the container's
// tick when the scroll state stays the same.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <map>

#include "tests/ui/ui_test_env.h"
#include "ui/skin_controls.h"
#include "ui/skin_scroll.h"

using uitest::Recorder;
using uitest::WaitFor;

namespace {

constexpr uint32_t kDeadlineMs = 15000;

// Counts the messages a window gets, through a window procedure put in
// front of its own.
class MessageCount {
public:
    explicit MessageCount(HWND h) : h_(h) {
        Table()[h] = this;
        old_ = reinterpret_cast<WNDPROC>(SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
    }
    ~MessageCount() {
        if (::IsWindow(h_)) SetWindowLongPtr(h_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old_));
        Table().erase(h_);
    }
    int Of(UINT msg) const {
        auto it = counts_.find(msg);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    static std::map<HWND, MessageCount*>& Table() {
        static std::map<HWND, MessageCount*> t;
        return t;
    }
    static LRESULT Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        MessageCount* self = Table().at(h);
        ++self->counts_[msg];
        return CallWindowProc(self->old_, h, msg, w, l);
    }
    HWND h_;
    WNDPROC old_ = nullptr;
    std::map<UINT, int> counts_;
};

// Handles events until no paint has come for a while (a busy machine may
// deliver the paints of one change spread over several rounds). A window
// whose painting asks for the next paint never gets there.
bool PaintingSettles(const MessageCount& count) {
    using Clock = std::chrono::steady_clock;
    int last = count.Of(WM_PAINT);
    Clock::time_point quietSince = Clock::now();
    return WaitFor(
        [&] {
            QCoreApplication::processEvents();
            const int now = count.Of(WM_PAINT);
            if (now != last) {
                last = now;
                quietSince = Clock::now();
            }
            return Clock::now() - quietSince >= std::chrono::milliseconds(300);
        },
        kDeadlineMs);
}

TEST(IdlePainting, PaintedStaticPaintsOncePerChange) {
    Recorder host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(50, 50, 350, 150), nullptr, 0));
    CSkinStatic caption;
    ASSERT_TRUE(caption.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 300, 60), &host, 11));
    caption.m_bmBack.LoadBitmap(1002);
    caption.SetText(u"Car list: 0/0", 4, 0xFFFFFF, 0x202020);
    // A control over part of the static: the static's paint events then
    // cover only the rest of it.
    CStatic over;
    ASSERT_TRUE(over.Create(u"over", WS_CHILD | WS_VISIBLE, CRect(10, 30, 120, 55), &host, 12));
    MessageCount count(caption.GetSafeHwnd());
    // The first showing paints it first.
    ASSERT_TRUE(WaitFor([&] { return count.Of(WM_PAINT) > 0; }, kDeadlineMs));
    ASSERT_TRUE(PaintingSettles(count));

    for (int change = 0; change < 3; ++change) {
        const int before = count.Of(WM_PAINT);
        caption.SetText(u"Car list: " + std::u16string(1, static_cast<char16_t>(u'1' + change)) + u"/3", 4,
                        0xFFFFFF, 0x202020);
        caption.Invalidate(FALSE);
        ASSERT_TRUE(WaitFor([&] { return count.Of(WM_PAINT) > before; }, kDeadlineMs)) << "change " << change;
        ASSERT_TRUE(PaintingSettles(count)) << "change " << change << ": the static keeps painting";
        const int settled = count.Of(WM_PAINT);
        for (int round = 0; round < 20; ++round) QCoreApplication::processEvents();
        EXPECT_EQ(count.Of(WM_PAINT), settled) << "change " << change;
    }
    // What was painted shows.
    const QImage shot = host.GrabImage();
    EXPECT_EQ(uitest::ToColorref(shot.pixel(0, 5)), qpui::kSkinLineGrey);
    EXPECT_EQ(uitest::ToColorref(shot.pixel(200, 5)), 0x202020u);  // text box, right of the text
    host.DestroyWindow();
}

TEST(IdlePainting, ScrollBarsRepaintOnlyWhenTheScrollStateChanges) {
    Recorder host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, u"host", WS_POPUP | WS_VISIBLE, CRect(50, 50, 350, 310), nullptr, 0));
    CListBox list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY | LBS_HASSTRINGS | WS_BORDER,
                            CRect(10, 10, 160, 210), &host, 400));
    for (int i = 0; i < 50; ++i) list.AddString(u"row");
    CScrollParent* sp = CreateSkinScroll(&list);
    ASSERT_NE(sp, nullptr);
    ASSERT_TRUE(WaitFor([&] { return sp->m_barVert.m_si.nMax == 49; }, kDeadlineMs));
    MessageCount bar(sp->m_barVert.GetSafeHwnd());
    MessageCount container(sp->GetSafeHwnd());
    sp->m_barVert.Invalidate();
    ASSERT_TRUE(WaitFor([&] { return bar.Of(WM_PAINT) > 0; }, kDeadlineMs));
    ASSERT_TRUE(PaintingSettles(bar));

    // The container hands the list's scroll state to its bars on every
    // tick; the same state paints nothing.
    const int painted = bar.Of(WM_PAINT);
    const int ticks = container.Of(WM_TIMER);
    ASSERT_TRUE(WaitFor([&] { return container.Of(WM_TIMER) >= ticks + 3; }, kDeadlineMs));
    ASSERT_TRUE(PaintingSettles(bar));
    EXPECT_EQ(bar.Of(WM_PAINT), painted);

    // A new position is painted at the next tick.
    list.SetTopIndex(10);
    ASSERT_TRUE(WaitFor([&] { return sp->m_barVert.m_si.nPos == 10 && bar.Of(WM_PAINT) > painted; }, kDeadlineMs));
    host.DestroyWindow();
}

}  // namespace
