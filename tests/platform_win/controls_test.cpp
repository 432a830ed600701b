// Controls: owner-drawn sorted list box, control colours from the parent,
// owner-drawn buttons, tabs, up-down, IP address, list view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/platform_win/win_test_env.h"

using wintest::Mouse;
using wintest::WaitFor;

namespace {

// Rows carry a record; the list orders them by a key built from the record
// against the text handed to AddString, as the car list does.
struct Row {
    std::u16string key;
    COLORREF colour;
    int painted = 0;  // rows painted from the top (0: all), as a row with a gap below
};

class OwnerList : public CListBox {
public:
    std::vector<std::u16string> compared;
    std::vector<UINT> drawn;
    void MeasureItem(MEASUREITEMSTRUCT* m) override { m->itemHeight = 26 * 4 / 3; }
    int CompareItem(COMPAREITEMSTRUCT* c) override {
        auto* existing = reinterpret_cast<Row*>(c->itemData1);
        const auto* text = reinterpret_cast<const char16_t*>(c->itemData2);
        if (!existing) return -1;
        compared.push_back(existing->key);
        return existing->key.compare(text) > 0 ? 1 : -1;
    }
    void DrawItem(DRAWITEMSTRUCT* d) override {
        auto* row = reinterpret_cast<Row*>(d->itemData);
        if (!row) return;
        drawn.push_back(d->itemID);
        CDC* dc = CDC::FromHandle(d->hDC);
        CRect r(d->rcItem);
        if (row->painted > 0) r.bottom = r.top + row->painted;
        dc->FillSolidRect(&r, (d->itemState & ODS_SELECTED) ? 0xFFC8C8 : row->colour);
    }
    int selChanges = 0;
    void OnSelChange() { ++selChanges; }
    HBRUSH CtlColor(CDC*, UINT) { return white_; }
    OwnerList() { white_.CreateSolidBrush(0xFFFFFF); }
    DECLARE_MESSAGE_MAP()
private:
    CBrush white_;
};
BEGIN_MESSAGE_MAP(OwnerList, CListBox)
    ON_CONTROL_REFLECT(LBN_SELCHANGE, OnSelChange)
    ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

class Panel : public CWnd {
public:
    std::vector<std::pair<UINT, UINT>> ctlColors;  // (kind, control id)
    std::vector<UINT> notes;
    int clicks = 0;
    CBrush grey;
    Panel() { grey.CreateSolidBrush(RGB(70, 70, 70)); }
    HBRUSH OnCtlColor(CDC* dc, CWnd* w, UINT kind) {
        ctlColors.push_back({kind, static_cast<UINT>(w ? w->GetDlgCtrlID() : 0)});
        HBRUSH base = CWnd::OnCtlColor(dc, w, kind);
        if (kind != CTLCOLOR_STATIC) return base;
        dc->SetTextColor(0xFFFFFF);
        return grey;
    }
    void OnTabChange(NMHDR* nm, LRESULT*) { notes.push_back(nm->code); }
    void OnClick() { ++clicks; }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Panel, CWnd)
    ON_WM_CTLCOLOR()
    ON_NOTIFY(TCN_SELCHANGE, 40, OnTabChange)
    ON_BN_CLICKED(30, OnClick)
END_MESSAGE_MAP()

TEST(Controls, OwnerDrawnSortedListBoxUsesTheProgramsCallbacks) {
    Panel panel;
    ASSERT_TRUE(panel.CreateEx(0, nullptr, u"panel", WS_POPUP | WS_VISIBLE, CRect(0, 0, 200, 200), nullptr, 0));
    OwnerList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | LBS_NOTIFY | LBS_SORT | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT,
                            CRect(0, 0, 170, 150), &panel, 13000));
    Row a{u"A_bus", 0x00FF00}, b{u"B_car", 0x0000FF}, c{u"1_van", 0xFF0000};
    // From a worker: every operation is a message handled on the UI thread.
    platform::WorkerThread worker;
    std::atomic<int> idx[3];
    worker.Start([&] {
        idx[0] = list.AddString(a.key.c_str());
        list.SetItemData(idx[0], reinterpret_cast<DWORD_PTR>(&a));
        idx[1] = list.AddString(b.key.c_str());
        list.SetItemData(idx[1], reinterpret_cast<DWORD_PTR>(&b));
        idx[2] = list.AddString(c.key.c_str());
        list.SetItemData(idx[2], reinterpret_cast<DWORD_PTR>(&c));
    });
    ASSERT_TRUE(worker.Join(5000));
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], 1);  // "B_car" after "A_bus"
    EXPECT_EQ(idx[2], 0);  // "1_van" before everything
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(reinterpret_cast<Row*>(list.GetItemData(0)), &c);
    EXPECT_EQ(reinterpret_cast<Row*>(list.GetItemData(2)), &b);
    EXPECT_EQ(list.GetItemHeight(1), 34);
    CRect r1;
    ASSERT_TRUE(list.GetItemRect(1, &r1));
    EXPECT_EQ(r1, CRect(0, 34, 170, 68));

    // Rows are painted by DrawItem; clicking selects and notifies.
    ASSERT_TRUE(WaitFor([&] { return list.IsWindowVisible() != 0; }));
    list.RedrawWindow();
    QImage img = list.GrabImage();
    EXPECT_EQ(img.pixel(10, 10) & 0xFFFFFF, 0x0000FFu);  // row 0: c, 0xFF0000 as BGR
    EXPECT_EQ(img.pixel(10, 40) & 0xFFFFFF, 0x00FF00u);  // row 1: a
    EXPECT_EQ(img.pixel(10, 140) & 0xFFFFFF, 0xFFFFFFu);  // below the rows: the list's brush
    CRect wr;
    list.GetWindowRect(&wr);
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 10, wr.top + 40));
    Mouse(&panel, QEvent::MouseButtonRelease, QPoint(wr.left + 10, wr.top + 40));
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(list.selChanges, 1);
    // Clicking the selected row again notifies again.
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 10, wr.top + 40));
    EXPECT_EQ(list.selChanges, 2);
    list.RedrawWindow();
    img = list.GrabImage();
    EXPECT_EQ(img.pixel(10, 40) & 0xFFFFFF, 0xC8C8FFu);

    // A row that paints only part of its rectangle shows the list's brush
    // below, not the colour it painted there before.
    b.painted = 20;
    list.RedrawWindow();
    img = list.GrabImage();
    EXPECT_EQ(img.pixel(10, 68 + 10) & 0xFFFFFF, 0xFF0000u);  // row 2: b, 0x0000FF as BGR
    EXPECT_EQ(img.pixel(10, 68 + 30) & 0xFFFFFF, 0xFFFFFFu);

    // Deleting the selected row clears the selection.
    EXPECT_EQ(list.DeleteString(1), 2);
    EXPECT_EQ(list.GetCurSel(), -1);
    EXPECT_EQ(list.DeleteString(7), LB_ERR);
}

TEST(Controls, ControlColoursComeFromTheParent) {
    Panel panel;
    ASSERT_TRUE(panel.CreateEx(0, nullptr, u"panel", WS_POPUP | WS_VISIBLE, CRect(0, 0, 200, 100), nullptr, 0));
    CStatic label;
    ASSERT_TRUE(label.Create(u"Speed", WS_CHILD | WS_VISIBLE | SS_LEFT, CRect(0, 0, 100, 30), &panel, 20));
    CEdit edit;
    ASSERT_TRUE(edit.Create(WS_CHILD | WS_VISIBLE | ES_PASSWORD, CRect(0, 40, 100, 60), &panel, 21));
    edit.SetWindowText(u"secret");
    ASSERT_TRUE(WaitFor([&] { return label.IsWindowVisible() != 0; }));
    QImage img = label.GrabImage();
    // The static is grey with white text, as its parent answered.
    EXPECT_EQ(img.pixel(95, 25) & 0xFFFFFF, 0x464646u);
    bool white = false;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < 50; ++x) white |= (img.pixel(x, y) & 0xFFFFFF) == 0xFFFFFFu;
    EXPECT_TRUE(white);
    edit.GrabImage();
    bool askedStatic = false, askedEdit = false;
    for (auto& [kind, id] : panel.ctlColors) {
        askedStatic |= kind == CTLCOLOR_STATIC && id == 20;
        askedEdit |= kind == CTLCOLOR_EDIT && id == 21;
    }
    EXPECT_TRUE(askedStatic);
    EXPECT_TRUE(askedEdit);
    // The masked edit gives its real text to the program only.
    EXPECT_EQ(edit.GetWindowText(), u"secret");
}

// Answers as the program's dark dialogs do: white text on grey for the
// statics, check boxes and push buttons.
class DarkPanel : public CWnd {
public:
    CBrush grey;
    DarkPanel() { grey.CreateSolidBrush(RGB(70, 70, 70)); }
    HBRUSH OnCtlColor(CDC* dc, CWnd* w, UINT kind) {
        HBRUSH base = CWnd::OnCtlColor(dc, w, kind);
        if (kind != CTLCOLOR_STATIC && kind != CTLCOLOR_BTN) return base;
        dc->SetTextColor(0xFFFFFF);
        dc->SetBkMode(TRANSPARENT);
        return grey;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(DarkPanel, CWnd)
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

// A disabled control shows greyed text whatever colour its parent answers:
// white labels on a dark dialog, and white edits, must not look usable
// when they are not.
TEST(Controls, DisabledControlsLookGreyedUnderTheParentsColours) {
    DarkPanel panel;
    ASSERT_TRUE(panel.CreateEx(0, nullptr, u"panel", WS_POPUP | WS_VISIBLE, CRect(0, 0, 300, 140), nullptr, 0));
    enum Kind { kStatic, kButton, kEdit };
    struct Case { const char* name; DWORD style; Kind kind; } cases[] = {
        {"static", SS_LEFT, kStatic},
        {"check box", BS_AUTOCHECKBOX, kButton},
        {"radio button", BS_AUTORADIOBUTTON, kButton},
        {"push button", BS_PUSHBUTTON, kButton},
        {"edit", ES_LEFT, kEdit},  // white, as the parent leaves it
    };
    // Inside the outermost pixels, where a rounded frame lets the parent's
    // brush show at the corners.
    auto whitePixels = [](const QImage& img) {
        int n = 0;
        for (int y = 1; y + 1 < img.height(); ++y)
            for (int x = 1; x + 1 < img.width(); ++x) n += (img.pixel(x, y) & 0xFFFFFF) == 0xFFFFFFu;
        return n;
    };
    auto distinctColours = [](const QImage& img) {
        std::vector<QRgb> seen;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb c = img.pixel(x, y) & 0xFFFFFF;
                if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
            }
        return seen.size();
    };
    UINT id = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CWnd> on, off;
        if (c.kind == kEdit) {
            auto a = std::make_unique<CEdit>(), b = std::make_unique<CEdit>();
            ASSERT_TRUE(a->Create(WS_CHILD | WS_VISIBLE | c.style, CRect(0, 0, 140, 30), &panel, id++));
            ASSERT_TRUE(b->Create(WS_CHILD | WS_VISIBLE | c.style, CRect(150, 0, 290, 30), &panel, id++));
            a->SetWindowText(u"CH1 Speed");
            b->SetWindowText(u"CH1 Speed");
            on = std::move(a);
            off = std::move(b);
        } else if (c.kind == kButton) {
            auto a = std::make_unique<CButton>(), b = std::make_unique<CButton>();
            ASSERT_TRUE(a->Create(u"CH1 Speed", WS_CHILD | WS_VISIBLE | c.style, CRect(0, 0, 140, 30), &panel, id++));
            ASSERT_TRUE(b->Create(u"CH1 Speed", WS_CHILD | WS_VISIBLE | c.style, CRect(150, 0, 290, 30), &panel, id++));
            on = std::move(a);
            off = std::move(b);
        } else {
            auto a = std::make_unique<CStatic>(), b = std::make_unique<CStatic>();
            ASSERT_TRUE(a->Create(u"CH1 Speed", WS_CHILD | WS_VISIBLE | c.style, CRect(0, 0, 140, 30), &panel, id++));
            ASSERT_TRUE(b->Create(u"CH1 Speed", WS_CHILD | WS_VISIBLE | c.style, CRect(150, 0, 290, 30), &panel, id++));
            on = std::move(a);
            off = std::move(b);
        }
        off->EnableWindow(FALSE);
        ASSERT_TRUE(WaitFor([&] { return on->IsWindowVisible() && off->IsWindowVisible(); }));
        const QImage enabled = on->GrabImage();
        const QImage disabled = off->GrabImage();
        // The enabled one shows the white of the parent's answer (text, or
        // an edit's field); the disabled one none of it, but still its text.
        EXPECT_GT(whitePixels(enabled), 0);
        EXPECT_EQ(whitePixels(disabled), 0);
        EXPECT_GT(distinctColours(disabled), 2u);
    }
}

class FaceButton : public CButton {
public:
    int draws = 0;
    UINT lastState = 0;
    void DrawItem(DRAWITEMSTRUCT* d) override {
        ++draws;
        lastState = d->itemState;
        CDC::FromHandle(d->hDC)->FillSolidRect(&d->rcItem, (d->itemState & ODS_SELECTED) ? 0x0000FF : 0x00FF00);
    }
};

TEST(Controls, OwnerDrawnButtonPaintsThroughDrawItemAndClicksOnRelease) {
    Panel panel;
    ASSERT_TRUE(panel.CreateEx(0, nullptr, u"panel", WS_POPUP | WS_VISIBLE, CRect(0, 0, 100, 100), nullptr, 0));
    FaceButton b;
    ASSERT_TRUE(b.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 42, 42), &panel, 30));
    ASSERT_TRUE(WaitFor([&] { return b.IsWindowVisible() != 0; }));
    QImage img = b.GrabImage();
    EXPECT_GT(b.draws, 0);
    EXPECT_EQ(img.pixel(5, 5) & 0xFFFFFF, 0x00FF00u);
    CRect wr;
    b.GetWindowRect(&wr);
    // Press, leave, release outside: no click.
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 5, wr.top + 5));
    b.UpdateWindow();  // repaints at once
    EXPECT_TRUE(b.lastState & ODS_SELECTED);
    img = b.GrabImage();
    EXPECT_EQ(img.pixel(5, 5) & 0xFFFFFF, 0xFF0000u);
    QWidget* bw = b.Widget();
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(60, 60), QPointF(wr.left + 60, wr.top + 60), Qt::LeftButton,
                   Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(bw, &up);
    EXPECT_EQ(panel.clicks, 0);
    // Press and release inside: one click.
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 5, wr.top + 5));
    Mouse(&panel, QEvent::MouseButtonRelease, QPoint(wr.left + 5, wr.top + 5));
    EXPECT_EQ(panel.clicks, 1);
}

TEST(Controls, TabsUpDownIpAddressAndListView) {
    Panel panel;
    ASSERT_TRUE(panel.CreateEx(0, nullptr, u"panel", WS_POPUP | WS_VISIBLE, CRect(0, 0, 500, 300), nullptr, 0));
    CTabCtrl tabs;
    ASSERT_TRUE(tabs.Create(WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 500, 220), &panel, 40));
    EXPECT_EQ(tabs.InsertItem(0, u"System"), 0);
    EXPECT_EQ(tabs.InsertItem(1, u"Network"), 1);
    EXPECT_EQ(tabs.GetCurSel(), 0);
    CRect t1;
    ASSERT_TRUE(tabs.GetItemRect(1, &t1));
    EXPECT_EQ(t1.top, 0);
    ASSERT_TRUE(WaitFor([&] { return tabs.IsWindowVisible() != 0; }));
    CRect wr;
    tabs.GetWindowRect(&wr);
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + t1.left + 3, wr.top + t1.top + 3));
    EXPECT_EQ(tabs.GetCurSel(), 1);
    EXPECT_EQ(panel.notes, std::vector<UINT>{TCN_SELCHANGE});
    TCITEM item;
    ASSERT_TRUE(tabs.GetItem(1, &item));
    EXPECT_EQ(item.text, u"Network");

    CEdit buddy;
    ASSERT_TRUE(buddy.Create(WS_CHILD | WS_VISIBLE, CRect(0, 230, 60, 250), &panel, 41));
    CSpinButtonCtrl spin;
    ASSERT_TRUE(spin.Create(UPDOWN_CLASS, u"", WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT, CRect(60, 230, 76, 250), &panel, 42));
    spin.SetBuddy(&buddy);
    spin.SetRange32(0, 3);
    spin.SetPos32(3);
    ASSERT_TRUE(WaitFor([&] { return spin.IsWindowVisible() != 0; }));
    spin.GetWindowRect(&wr);
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 3, wr.top + 3));  // up: stays at the top
    EXPECT_EQ(spin.GetPos32(), 3);
    Mouse(&panel, QEvent::MouseButtonPress, QPoint(wr.left + 3, wr.bottom - 3));
    EXPECT_EQ(spin.GetPos32(), 2);
    EXPECT_EQ(buddy.GetWindowText(), u"2");

    CIPAddressCtrl ip;
    ASSERT_TRUE(ip.Create(WC_IPADDRESS, u"", WS_CHILD | WS_VISIBLE, CRect(100, 230, 220, 250), &panel, 43));
    ip.SetAddress(0xC0A80102);
    BYTE a, b, c, d;
    EXPECT_EQ(ip.GetAddress(a, b, c, d), 4);
    EXPECT_EQ(a, 192); EXPECT_EQ(b, 168); EXPECT_EQ(c, 1); EXPECT_EQ(d, 2);
    ip.SetWindowText(u"10.0");
    EXPECT_EQ(ip.GetAddress(a, b, c, d), 2);

    CListCtrl lv;
    ASSERT_TRUE(lv.Create(WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, CRect(240, 230, 490, 290), &panel, 44));
    EXPECT_EQ(lv.InsertColumn(0, u"Time"), 0);
    EXPECT_EQ(lv.InsertColumn(1, u"Event"), 1);
    EXPECT_EQ(lv.InsertItem(0, u"12:00"), 0);
    EXPECT_TRUE(lv.SetItemText(0, 1, u"Alarm"));
    EXPECT_FALSE(lv.SetItemText(0, 5, u"x"));
    EXPECT_EQ(lv.GetItemText(0, 1), u"Alarm");
    EXPECT_TRUE(lv.SetItemData(0, 99));
    EXPECT_EQ(lv.GetItemData(0), 99u);
    EXPECT_TRUE(lv.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(lv.GetNextItem(-1, LVNI_SELECTED), 0);
    // Columns change with a list's mode: all go, others come with their widths.
    EXPECT_TRUE(lv.DeleteAllColumns());
    EXPECT_EQ(lv.GetColumnCount(), 0);
    lv.DeleteAllItems();
    lv.LockWindowUpdate();
    EXPECT_EQ(lv.InsertColumn(0, u"tindex", LVCFMT_LEFT, 50), 0);
    EXPECT_EQ(lv.InsertColumn(1, u"Time", LVCFMT_LEFT, 130), 1);
    EXPECT_EQ(lv.InsertColumn(2, u"speed", LVCFMT_LEFT, 80), 2);  // the last one fills what is left
    EXPECT_EQ(lv.InsertItem(0, u"7"), 0);
    lv.UnlockWindowUpdate();
    EXPECT_EQ(lv.GetColumnWidth(0), 50);
    EXPECT_EQ(lv.GetColumnWidth(1), 130);
    EXPECT_EQ(lv.GetColumnWidth(3), 0);
    EXPECT_EQ(lv.GetColumnText(1), u"Time");
    EXPECT_EQ(lv.GetItemText(0, 0), u"7");
}

class TipOwner : public CWnd {
public:
    int asked = 0;
    void OnNeedText(NMHDR* nm, LRESULT*) {
        ++asked;
        static_cast<NMTTDISPINFO*>(static_cast<void*>(nm))->text = u"pos " + std::u16string(1, u'0' + static_cast<char16_t>(asked));
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(TipOwner, CWnd)
    ON_NOTIFY(TTN_NEEDTEXT, 0, OnNeedText)
END_MESSAGE_MAP()

TEST(Controls, TooltipAsksItsOwnerForTheTextAfterTheDelay) {
    TipOwner owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"owner", WS_POPUP | WS_VISIBLE, CRect(0, 0, 200, 100), nullptr, 0));
    CWnd slider;
    ASSERT_TRUE(slider.CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 10), &owner, 10005));
    CToolTipCtrl tip;
    ASSERT_TRUE(tip.Create(&owner));
    tip.AddTool(&slider);
    tip.SetDelayTime(60);
    tip.SetAutoPopTime(150);
    MSG m;
    m.hwnd = slider.m_hWnd;
    m.message = WM_MOUSEMOVE;
    tip.RelayEvent(&m);
    wintest::Spin(20);
    EXPECT_TRUE(tip.ShownText().empty());
    EXPECT_EQ(owner.asked, 0);
    ASSERT_TRUE(WaitFor([&] { return !tip.ShownText().empty(); }));
    EXPECT_EQ(tip.ShownText(), u"pos 1");
    // It hides by itself after the auto-pop time.
    ASSERT_TRUE(WaitFor([&] { return tip.ShownText().empty(); }));
    // A button press hides it at once and cancels a pending show.
    tip.RelayEvent(&m);
    m.message = WM_LBUTTONDOWN;
    tip.RelayEvent(&m);
    wintest::Spin(120);
    EXPECT_TRUE(tip.ShownText().empty());
    EXPECT_EQ(owner.asked, 1);
}

}  // namespace
