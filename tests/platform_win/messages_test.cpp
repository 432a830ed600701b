// Messages: dispatch through message maps and window procedures, sent and
// posted messages across threads, timers, notifications to the parent.
#include <gtest/gtest.h>

#include <QObject>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/win/hand_over.h"
#include "tests/platform_win/win_test_env.h"

using wintest::WaitFor;

namespace {

constexpr UINT WM_TEST_A = WM_USER + 1;
constexpr UINT WM_TEST_B = WM_USER + 2;

class Recorder : public CWnd {
public:
    std::vector<std::pair<UINT, WPARAM>> got;
    std::vector<std::thread::id> threads;
    std::vector<UINT_PTR> timers;
    int sizeCalls = 0;
    int lastCx = -1, lastCy = -1;
    int clicked = 0;
    int defaultMoves = 0;

    BOOL CreatePlain(CWnd* parent = nullptr) {
        DWORD style = parent ? WS_CHILD | WS_VISIBLE : WS_POPUP;
        return CreateEx(0, nullptr, u"recorder", style, CRect(10, 10, 210, 110), parent, 77);
    }

    LRESULT OnA(WPARAM w, LPARAM) {
        got.push_back({WM_TEST_A, w});
        threads.push_back(std::this_thread::get_id());
        return static_cast<LRESULT>(w * 2);
    }
    LRESULT OnB(WPARAM w, LPARAM) {
        got.push_back({WM_TEST_B, w});
        return 0;
    }
    void OnTimer(UINT_PTR id) { timers.push_back(id); }
    void OnSize(UINT kind, int cx, int cy) {
        CWnd::OnSize(kind, cx, cy);
        ++sizeCalls;
        lastCx = cx;
        lastCy = cy;
    }
    void OnButton() { ++clicked; }

    LRESULT DefWindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_MOVE) ++defaultMoves;
        return CWnd::DefWindowProc(msg, w, l);
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Recorder, CWnd)
    ON_MESSAGE(WM_TEST_A, OnA)
    ON_MESSAGE(WM_TEST_B, OnB)
    ON_WM_TIMER()
    ON_WM_SIZE()
    ON_BN_CLICKED(501, OnButton)
END_MESSAGE_MAP()

TEST(Messages, SendFromWorkerWhileUiThreadWaitsDoesNotDeadlock) {
    Recorder w;
    ASSERT_TRUE(w.CreatePlain());
    platform::Event done(true, false);
    LRESULT result = 0;
    std::thread worker([&] {
        // The UI thread is blocked in done.Wait(): the sent message must
        // still be handled there.
        result = ::SendMessage(w.m_hWnd, WM_TEST_A, 21, 0);
        done.Set();
    });
    ASSERT_TRUE(done.Wait(15000)) << "UI thread did not handle the sent message while waiting";
    worker.join();
    EXPECT_EQ(result, 42);
    ASSERT_EQ(w.threads.size(), 1u);
    EXPECT_EQ(w.threads[0], std::this_thread::get_id());

    // The same while the UI thread joins the sending thread.
    platform::WorkerThread t;
    std::atomic<LRESULT> r2{0};
    t.Start([&] { r2 = ::SendMessage(w.m_hWnd, WM_TEST_A, 5, 0); });
    ASSERT_TRUE(t.Join(5000));
    EXPECT_EQ(r2.load(), 10);

    // And while it sleeps (nothing else runs the event loop here).
    std::thread sleeper([&] { ::SendMessage(w.m_hWnd, WM_TEST_B, 9, 0); });
    const uint32_t start = platform::GetTickCount();
    while (w.got.back().first != WM_TEST_B && platform::TicksSince(start) < 5000) platform::Sleep(10);
    EXPECT_EQ(w.got.back().first, WM_TEST_B);
    sleeper.join();
}

TEST(Messages, PostedMessagesKeepTheirOrderAndSentOnesRunInline) {
    Recorder w;
    ASSERT_TRUE(w.CreatePlain());
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) ::PostMessage(w.m_hWnd, (i % 2) ? WM_TEST_B : WM_TEST_A, static_cast<WPARAM>(i), 0);
    });
    worker.join();
    // Sent on the UI thread: handled at once, before the queued posts.
    EXPECT_EQ(w.SendMessage(WM_TEST_A, 1000), 2000);
    ASSERT_EQ(w.got.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return w.got.size() == 201; }));
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(w.got[i + 1].second, static_cast<WPARAM>(i));
        EXPECT_EQ(w.got[i + 1].first, (i % 2) ? WM_TEST_B : WM_TEST_A);
    }
}

// Several threads post while the user-interface thread handles what came;
// each message carries a block its sender wrote just before posting, which
// the handler reads and frees (under ThreadSanitizer this is the hand-over
// through Qt's queue that it must see ordered).
class PayloadRecorder : public CWnd {
public:
    std::vector<std::string> got;
    LRESULT OnPayload(WPARAM, LPARAM l) {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(l));
        got.push_back(*text);
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(PayloadRecorder, CWnd)
    ON_MESSAGE(WM_TEST_A, OnPayload)
END_MESSAGE_MAP()

TEST(Messages, PostsFromSeveralThreadsArriveWholeAndInEachSendersOrder) {
    PayloadRecorder w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"payload", WS_POPUP, CRect(10, 10, 110, 60), nullptr, 78));
    constexpr int kSenders = 4, kEach = 100;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&w, s] {
            for (int i = 0; i < kEach; ++i) {
                auto* text = new std::string(std::to_string(s) + ":" + std::to_string(i));
                if (!::PostMessage(w.m_hWnd, WM_TEST_A, 0, reinterpret_cast<LPARAM>(text))) delete text;
            }
        });
    }
    const bool all = WaitFor([&] { return w.got.size() == size_t(kSenders * kEach); });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(all) << w.got.size() << " arrived";
    std::vector<int> next(kSenders, 0);
    for (const std::string& text : w.got) {
        const int s = std::stoi(text.substr(0, text.find(':')));
        ASSERT_GE(s, 0);
        ASSERT_LT(s, kSenders);
        EXPECT_EQ(text, std::to_string(s) + ":" + std::to_string(next[s])) << "out of order or damaged";
        ++next[s];
    }
}

// A call handed to the user-interface thread runs there with its captures;
// one whose receiver is gone before it ran is freed without running.
TEST(Messages, PostedCallsRunOnTheReceiversThreadOrAreFreedWithIt) {
    const std::thread::id ui = std::this_thread::get_id();
    auto token = std::make_shared<int>(7);
    std::atomic<int> ran{0};
    std::string seen;
    bool onUi = false;
    std::thread sender([&] {
        std::string text(200, 'x');
        qpwin::PostCall(QCoreApplication::instance(), [&, text, token] {
            seen = text + std::to_string(*token);
            onUi = std::this_thread::get_id() == ui;
            ++ran;
        });
    });
    EXPECT_TRUE(WaitFor([&] { return ran == 1; }));
    sender.join();
    EXPECT_TRUE(onUi);
    EXPECT_EQ(seen, std::string(200, 'x') + "7");

    auto receiver = std::make_unique<QObject>();
    std::thread late([&] { qpwin::PostCall(receiver.get(), [&, token] { ++ran; }); });
    late.join();
    EXPECT_EQ(token.use_count(), 2) << "the call holds its capture until it runs or goes";
    receiver.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(ran, 1);
}

TEST(Messages, MessagesToAGoneWindowAreRefused) {
    auto* w = new Recorder;
    ASSERT_TRUE(w->CreatePlain());
    HWND h = w->m_hWnd;
    ::PostMessage(h, WM_TEST_A, 1, 0);
    w->DestroyWindow();
    EXPECT_FALSE(::IsWindow(h));
    EXPECT_EQ(w->m_hWnd, nullptr);
    delete w;
    // The queued post finds no window and is dropped; a new post is refused.
    wintest::Spin(50);
    EXPECT_FALSE(::PostMessage(h, WM_TEST_A, 1, 0));
    std::atomic<LRESULT> r{-1};
    platform::WorkerThread t;
    t.Start([&] { r = ::SendMessage(h, WM_TEST_A, 1, 0); });
    ASSERT_TRUE(t.Join(5000));
    EXPECT_EQ(r.load(), 0);
}

LRESULT CALLBACK_Subclass(HWND h, UINT msg, WPARAM w, LPARAM l);
WNDPROC g_oldProc = nullptr;
std::vector<UINT> g_seen;

LRESULT CALLBACK_Subclass(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_TEST_A || msg == WM_TEST_B) g_seen.push_back(msg);
    if (msg == WM_TEST_B) return 7;  // swallowed here
    return CallWindowProc(g_oldProc, h, msg, w, l);
}

TEST(Messages, ReplaceableWindowProcedureChainsToTheMessageMap) {
    Recorder w;
    ASSERT_TRUE(w.CreatePlain());
    g_seen.clear();
    g_oldProc = reinterpret_cast<WNDPROC>(SetWindowLongPtr(w.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CALLBACK_Subclass)));
    ASSERT_NE(g_oldProc, nullptr);
    EXPECT_EQ(w.SendMessage(WM_TEST_A, 4), 8);
    EXPECT_EQ(w.SendMessage(WM_TEST_B, 4), 7);
    EXPECT_EQ(g_seen, (std::vector<UINT>{WM_TEST_A, WM_TEST_B}));
    ASSERT_EQ(w.got.size(), 1u);  // B never reached the map
    SetWindowLongPtr(w.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_oldProc));
    EXPECT_EQ(w.SendMessage(WM_TEST_B, 4), 0);
    EXPECT_EQ(w.got.size(), 2u);

    // A DefWindowProc override sees what the map leaves to default.
    const int before = w.defaultMoves;
    w.MoveWindow(30, 40, 200, 100);
    EXPECT_EQ(w.defaultMoves, before + 1);
}

TEST(Messages, SizeIsReportedAtOnceEvenWhileHidden) {
    Recorder w;
    ASSERT_TRUE(w.CreatePlain());
    EXPECT_FALSE(w.IsWindowVisible());
    w.sizeCalls = 0;
    w.MoveWindow(0, 0, 320, 240);
    EXPECT_EQ(w.sizeCalls, 1);
    EXPECT_EQ(w.lastCx, 320);
    EXPECT_EQ(w.lastCy, 240);
    w.MoveWindow(5, 5, 320, 240);  // a move alone is no size change
    EXPECT_EQ(w.sizeCalls, 1);
}

TEST(Messages, TimersFireByNumberUntilKilled) {
    Recorder w;
    ASSERT_TRUE(w.CreatePlain());
    EXPECT_EQ(w.SetTimer(1, 10), 1u);
    EXPECT_EQ(w.SetTimer(100, 25), 100u);
    ASSERT_TRUE(WaitFor([&] {
        return std::count(w.timers.begin(), w.timers.end(), 1) >= 3 &&
               std::count(w.timers.begin(), w.timers.end(), 100) >= 1;
    }));
    EXPECT_TRUE(w.KillTimer(1));
    EXPECT_FALSE(w.KillTimer(1));
    const auto ones = std::count(w.timers.begin(), w.timers.end(), 1);
    ASSERT_TRUE(WaitFor([&] { return std::count(w.timers.begin(), w.timers.end(), 100) >= 3; }));
    EXPECT_EQ(std::count(w.timers.begin(), w.timers.end(), 1), ones);
    // A timer set from another thread fires on the UI thread.
    platform::WorkerThread t;
    t.Start([&] { w.SetTimer(7, 10); });
    ASSERT_TRUE(t.Join(5000));
    ASSERT_TRUE(WaitFor([&] { return std::count(w.timers.begin(), w.timers.end(), 7) >= 1; }));
    w.DestroyWindow();  // timers end with the window
}

TEST(Messages, ControlNotificationsReachTheParentWithTheId) {
    Recorder parent;
    ASSERT_TRUE(parent.CreatePlain());
    CButton button;
    ASSERT_TRUE(button.Create(u"Go", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(5, 5, 80, 30), &parent, 501));
    parent.ShowWindow(SW_SHOW);
    ASSERT_TRUE(WaitFor([&] { return button.IsWindowVisible() != 0; }));
    CRect r;
    button.GetWindowRect(&r);
    QPoint c(r.left + 10, r.top + 10);
    wintest::Mouse(&parent, QEvent::MouseButtonPress, c);
    wintest::Mouse(&parent, QEvent::MouseButtonRelease, c);
    EXPECT_EQ(parent.clicked, 1);
    // From a worker the click message is sent to the UI thread.
    platform::WorkerThread t;
    t.Start([&] { button.SendMessage(BM_CLICK); });
    ASSERT_TRUE(t.Join(5000));
    EXPECT_EQ(parent.clicked, 2);
}

// A control that handles its own notification (reflection) keeps it from
// the parent.
class SelfClick : public CButton {
public:
    int own = 0;
    void OnReflectedClick() { ++own; }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(SelfClick, CButton)
    ON_CONTROL_REFLECT(BN_CLICKED, OnReflectedClick)
END_MESSAGE_MAP()

TEST(Messages, ReflectedNotificationIsEatenByTheControl) {
    Recorder parent;
    ASSERT_TRUE(parent.CreatePlain());
    SelfClick b;
    ASSERT_TRUE(b.Create(u"x", WS_CHILD | BS_PUSHBUTTON, CRect(0, 0, 20, 20), &parent, 501));
    b.SendMessage(BM_CLICK);
    EXPECT_EQ(b.own, 1);
    EXPECT_EQ(parent.clicked, 0);
}

}  // namespace
