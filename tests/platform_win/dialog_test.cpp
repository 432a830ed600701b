// Dialogs from templates, data exchange, menus and their states, message
// boxes from other threads, and a screenshot of a demo dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/win/modal_loops.h"
#include "tests/platform_win/win_test_env.h"

using wintest::WaitFor;

namespace {

constexpr COLORREF kBack = RGB(70, 70, 70);
constexpr COLORREF kCaption = RGB(85, 85, 85);

// A dialog that paints its own frame (grey caption strip, close glyph,
// three-pixel borders) and colours its controls, built only from the
// layer's classes and template 9001.
class DemoDlg : public CDialog {
public:
    explicit DemoDlg(CWnd* parent = nullptr) : CDialog(9001, parent) { back_.CreateSolidBrush(kBack); }

    std::u16string name = u"fleet";
    int enabled = 1;
    int format = 1;
    int inits = 0;
    UINT layout = 32811;
    std::vector<UINT> commands;
    CListBox list;
    CRect closeGlyph;

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        ++inits;
        for (const char16_t* s : {u"Car 3", u"car 1", u"Car 2"}) list.AddString(s);
        auto* combo = static_cast<CComboBox*>(GetDlgItem(1007));
        combo->AddString(u"mile/h");
        combo->AddString(u"km/h");
        combo->SetCurSel(0);
        static_cast<CProgressCtrl*>(GetDlgItem(1008))->SetPos(60);
        auto* tabs = static_cast<CTabCtrl*>(GetDlgItem(1012));
        tabs->InsertItem(0, u"System");
        tabs->InsertItem(1, u"Network");
        auto* dt = static_cast<CDateTimeCtrl*>(GetDlgItem(1009));
        dt->SetFormat(u"yyyy-MM-dd HH:mm");
        SYSTEMTIME st;
        st.wYear = 2024; st.wMonth = 3; st.wDay = 9; st.wHour = 13; st.wMinute = 5;
        dt->SetTime(&st);
        return TRUE;
    }
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, 1006, list);
        DDX_Text(dx, 1001, name);
        DDX_Check(dx, 1003, enabled);
        DDX_Radio(dx, 1004, format);
    }
    void DrawFrame() {
        CWindowDC dc(this);
        CRect r;
        GetWindowRect(&r);
        const int w = r.Width(), h = r.Height();
        const int capH = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
        dc.FillSolidRect(0, 0, w, capH, kCaption);
        closeGlyph = CRect(w - GetSystemMetrics(SM_CXFRAME) - 16, GetSystemMetrics(SM_CYFRAME) + 3,
                           w - GetSystemMetrics(SM_CXFRAME), GetSystemMetrics(SM_CYFRAME) + 19);
        CPen white(PS_SOLID, 1, 0xFFFFFF);
        CPen* old = dc.SelectObject(&white);
        dc.MoveTo(closeGlyph.left + 4, closeGlyph.top + 4);
        dc.LineTo(closeGlyph.right - 3, closeGlyph.bottom - 3);
        dc.MoveTo(closeGlyph.right - 4, closeGlyph.top + 4);
        dc.LineTo(closeGlyph.left + 3, closeGlyph.bottom - 3);
        dc.SelectObject(old);
        dc.FillSolidRect(0, 0, w, 3, kBack);
        dc.FillSolidRect(0, h - 3, w, 3, kBack);
        dc.FillSolidRect(0, 0, 3, h, kBack);
        dc.FillSolidRect(w - 3, 0, 3, h, kBack);
    }
    void OnNcPaint() {}
    void OnPaint() {
        CPaintDC dc(this);
        DrawFrame();
    }
    BOOL OnNcActivate(BOOL active) {
        DrawFrame();
        return CDialog::OnNcActivate(active);
    }
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
        HBRUSH base = CDialog::OnCtlColor(dc, wnd, kind);
        if (kind == CTLCOLOR_EDIT || kind == CTLCOLOR_LISTBOX) return base;
        dc->SetTextColor(0xFFFFFF);
        dc->SetBkMode(TRANSPARENT);
        dc->SetBkColor(0);
        return back_;
    }
    void OnUpdateLayout(CCmdUI* ui) { ui->SetCheck(ui->m_nID == layout); }
    void OnUpdateClose(CCmdUI* ui) { ui->Enable(FALSE); }
    void OnLayout(UINT id) { layout = id; commands.push_back(id); }
    DECLARE_MESSAGE_MAP()
private:
    CBrush back_;
};

BEGIN_MESSAGE_MAP(DemoDlg, CDialog)
    ON_WM_NCPAINT()
    ON_WM_PAINT()
    ON_WM_NCACTIVATE()
    ON_WM_CTLCOLOR()
    ON_UPDATE_COMMAND_UI(32811, OnUpdateLayout)
    ON_UPDATE_COMMAND_UI(32812, OnUpdateLayout)
    ON_UPDATE_COMMAND_UI(32855, OnUpdateClose)
    ON_COMMAND_RANGE(32811, 32812, OnLayout)
END_MESSAGE_MAP()

TEST(Templates, ParseErrorsNameTheLine) {
    struct Case { const char* text; const char* error; } cases[] = {
        {"STYLE WS_POPUP\nBEGIN\nEND\n", "line 2: BEGIN before DIALOG"},
        {"DIALOG 0, 0, 10, 10\nBEGIN\n", "missing END"},
        {"DIALOG 0, 0, 10\nBEGIN\nEND\n", "line 1: expected ','"},
        {"DIALOG 0, 0, 10, 10\nSTYLE WS_BOGUS\n", "line 2: unknown style WS_BOGUS"},
        {"DIALOG 0, 0, 10, 10\nBEGIN\nCONTROL \"a, 1, \"Button\", 0, 0, 0, 5, 5\nEND\n", "line 3: unterminated string"},
        {"DIALOG 0, 0, 10, 10\nBEGIN\nCONTROL \"a\", 70000, \"Button\", 0, 0, 0, 5, 5\nEND\n", "line 3: expected the control id"},
        {"DIALOG 0, 0, 0, 10\nBEGIN\nEND\n", "line 1: dialog size must be positive"},
    };
    for (const Case& c : cases) {
        DialogTemplate t;
        std::string err;
        EXPECT_FALSE(qpwin::ParseDialogTemplate(c.text, &t, &err)) << c.text;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    DialogTemplate t;
    std::string err;
    ASSERT_TRUE(qpwin::LoadDialogTemplate(9001, &t, &err)) << err;
    EXPECT_EQ(t.caption, u"Demo");
    EXPECT_EQ(t.controls.size(), 19u);
    EXPECT_FALSE(t.controls[16].style & WS_VISIBLE);  // NOT WS_VISIBLE
    EXPECT_TRUE(t.controls[3].style & WS_CHILD);
    EXPECT_EQ(t.controls[3].exStyle, WS_EX_CLIENTEDGE);
    EXPECT_FALSE(qpwin::LoadDialogTemplate(4242, &t, &err));
    CDialog missing(4242);
    EXPECT_EQ(missing.DoModal(), -1);
}

TEST(Dialogs, ModelessDialogHasItsControlsById) {
    DemoDlg dlg;
    ASSERT_TRUE(dlg.Create(9001));
    EXPECT_EQ(dlg.inits, 1);
    struct Expect { int id; const char16_t* cls; } ids[] = {
        {1001, u"Edit"}, {1003, u"Button"}, {1006, u"ListBox"}, {1007, u"ComboBox"},
        {1008, u"msctls_progress32"}, {1009, u"SysDateTimePick32"}, {1012, u"SysTabControl32"}, {IDOK, u"Button"}};
    for (const Expect& e : ids) {
        CWnd* c = dlg.GetDlgItem(e.id);
        ASSERT_NE(c, nullptr) << e.id;
        EXPECT_EQ(c->GetDlgCtrlID(), e.id);
        EXPECT_EQ(c->GetParent(), &dlg);
    }
    // Data went out to the controls in OnInitDialog.
    std::u16string text;
    dlg.GetDlgItemText(1001, text);
    EXPECT_EQ(text, u"fleet");
    EXPECT_EQ(dlg.IsDlgButtonChecked(1003), 1u);
    EXPECT_EQ(dlg.IsDlgButtonChecked(1005), 1u);
    EXPECT_EQ(dlg.IsDlgButtonChecked(1004), 0u);
    // Sorted list box, case-insensitive.
    ASSERT_EQ(dlg.list.GetCount(), 3);
    dlg.list.GetText(0, text);
    EXPECT_EQ(text, u"car 1");
    dlg.list.GetText(2, text);
    EXPECT_EQ(text, u"Car 3");
    auto* combo = static_cast<CComboBox*>(dlg.GetDlgItem(1007));
    combo->GetLBText(0, text);
    EXPECT_EQ(text, u"km/h");
    EXPECT_EQ(static_cast<CProgressCtrl*>(dlg.GetDlgItem(1008))->GetPos(), 60);
    SYSTEMTIME st;
    EXPECT_EQ(static_cast<CDateTimeCtrl*>(dlg.GetDlgItem(1009))->GetTime(&st), 0u);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wHour, 13);
    EXPECT_EQ(static_cast<CTabCtrl*>(dlg.GetDlgItem(1012))->GetItemCount(), 2);
    EXPECT_FALSE(dlg.GetDlgItem(1013)->GetStyle() & WS_VISIBLE);
    // Not shown: the template has no WS_VISIBLE.
    EXPECT_FALSE(dlg.IsWindowVisible());

    // Dialog units: 4 horizontal units are one average character.
    CRect du(0, 0, 4, 8);
    dlg.MapDialogRect(&du);
    EXPECT_GT(du.right, 3);
    EXPECT_GT(du.bottom, 10);

    // Radio buttons of one group are exclusive; the data comes back.
    dlg.CheckRadioButton(1004, 1005, 1004);
    dlg.SetDlgItemText(1001, u"bus 7");
    ASSERT_TRUE(dlg.UpdateData(TRUE));
    EXPECT_EQ(dlg.name, u"bus 7");
    EXPECT_EQ(dlg.format, 0);
    dlg.DestroyWindow();
}

// Tab goes from tab stop to tab stop and enters a group of radio buttons
// once, at its checked button; the arrow keys move within the group and
// check the automatic radio button they reach. Controls that are hidden,
// disabled or take no keyboard (statics, group boxes) are passed over.
TEST(Dialogs, TabAndArrowKeysMoveAsTheDialogManagerDoes) {
    DemoDlg dlg;
    ASSERT_TRUE(dlg.Create(9001));
    dlg.ShowWindow(SW_SHOW);
    QWindow* window = dlg.Widget()->windowHandle();
    ASSERT_NE(window, nullptr);
    const int ids[] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1009, 1010, IDOK, IDCANCEL};
    auto focus = [&] {
        QWidget* f = dlg.Widget()->focusWidget();
        for (int id : ids) {
            QWidget* w = dlg.GetDlgItem(id)->Widget();
            if (f && (f == w || w->isAncestorOf(f))) return id;
        }
        return 0;
    };
    auto checkedRadio = [&] {
        const bool first = dlg.IsDlgButtonChecked(1004) == 1u, second = dlg.IsDlgButtonChecked(1005) == 1u;
        return first && !second ? 1004 : second && !first ? 1005 : 0;
    };
    ASSERT_EQ(checkedRadio(), 1005);
    const struct {
        int from; // 0: where the last step left the keyboard
        Qt::Key key;
        int focus;
        int checked;
    } steps[] = {
        {1003, Qt::Key_Tab, 1005, 1005},  // into the radio group at its checked button
        {0, Qt::Key_Tab, 1006, 1005},     // out of it at once, past the group box
        {0, Qt::Key_Backtab, 1005, 1005}, // back in, at the checked button
        {0, Qt::Key_Left, 1004, 1004},    // the arrows check what they reach
        {0, Qt::Key_Up, 1005, 1005},      // round the group
        {0, Qt::Key_Down, 1004, 1004},
        {0, Qt::Key_Backtab, 1003, 1004}, // the first button of the group is no stop of its own
        {0, Qt::Key_Backtab, 1002, 1004},
        {1009, Qt::Key_Tab, 1010, 1004},     // the tab control has no tab stop
        {IDCANCEL, Qt::Key_Tab, 1001, 1004}, // round the dialog
        {1004, Qt::Key_Right, 1005, 1005},
    };
    for (const auto& s : steps) {
        if (s.from) dlg.GetDlgItem(s.from)->SetFocus();
        const int before = focus();
        QTest::keyClick(window, s.key, s.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(focus(), s.focus) << "key " << s.key << " from " << before;
        EXPECT_EQ(checkedRadio(), s.checked) << "key " << s.key << " from " << before;
    }
    // A disabled button is passed over: the arrows find no other.
    dlg.GetDlgItem(1004)->EnableWindow(FALSE);
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_EQ(focus(), 1005);
    EXPECT_EQ(checkedRadio(), 1005);
    // Hidden controls too: Tab from the date picker goes past the hidden
    // track bar to OK.
    dlg.GetDlgItem(1010)->ShowWindow(SW_HIDE);
    dlg.GetDlgItem(1009)->SetFocus();
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(focus(), IDOK);
    dlg.DestroyWindow();
}

TEST(Dialogs, ModalDialogEndsWithOkAndTheDataSaved) {
    CWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"owner", WS_POPUP | WS_VISIBLE, CRect(0, 0, 300, 300), nullptr, 0));
    DemoDlg dlg(&owner);
    bool ownerDisabled = false;
    QTimer::singleShot(100, [&] {
        ownerDisabled = !owner.IsWindowEnabled();
        dlg.SetDlgItemText(1001, u"truck 9");
        // Enter in the edit field presses the default button (OK).
        CWnd* edit = dlg.GetDlgItem(1001);
        edit->SetFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QCoreApplication::sendEvent(edit->Widget(), &press);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(owner.IsWindowEnabled());
    EXPECT_EQ(dlg.name, u"truck 9");
    EXPECT_EQ(dlg.m_hWnd, nullptr);

    // Escape cancels and keeps the member data.
    DemoDlg second(&owner);
    QTimer::singleShot(100, [&] {
        second.SetDlgItemText(1001, u"ignored");
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(second.GetDlgItem(1001)->Widget(), &press);
    });
    EXPECT_EQ(second.DoModal(), IDCANCEL);
    EXPECT_EQ(second.name, u"fleet");
}

// The owner is disabled while the dialog runs; the dialog's own controls
// still take the mouse.
TEST(Dialogs, ModalDialogTakesClicksWhileItsOwnerIsDisabled) {
    CWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"owner", WS_POPUP | WS_VISIBLE, CRect(0, 0, 300, 300), nullptr, 0));
    CWnd ownerButton;
    ASSERT_TRUE(ownerButton.Create(u"Button", u"Play", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(10, 10, 80, 30),
                                   &owner, 77));
    DemoDlg dlg(&owner);
    bool ownerButtonOff = false;
    UINT before = 0, after = 0;
    auto click = [](CWnd* control) {
        CRect r;
        control->GetWindowRect(&r);
        const QPoint at(r.CenterPoint().x, r.CenterPoint().y);
        wintest::Mouse(control->GetParent(), QEvent::MouseButtonPress, at);
        wintest::Mouse(control->GetParent(), QEvent::MouseButtonRelease, at);
    };
    QTimer::singleShot(100, [&] {
        ownerButtonOff = !ownerButton.Widget()->isEnabled();
        before = dlg.IsDlgButtonChecked(1003);
        click(dlg.GetDlgItem(1003));
        after = dlg.IsDlgButtonChecked(1003);
        click(dlg.GetDlgItem(IDCANCEL));
    });
    // Only reached when the clicks were lost: a wrong result, not a hang.
    wintest::Fallback fallback(30000, [&] { dlg.EndDialog(IDOK + 40); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(ownerButtonOff);
    EXPECT_NE(before, after);
    EXPECT_TRUE(owner.IsWindowEnabled());
    EXPECT_TRUE(ownerButton.Widget()->isEnabled());
    owner.DestroyWindow();
}

TEST(Dialogs, ModalDialogEndedFromAnotherThread) {
    DemoDlg dlg;
    std::thread worker;
    QTimer::singleShot(0, [&] { worker = std::thread([&] { dlg.EndDialog(IDOK + 40); }); });
    // Only reached when the loop missed the end: a wrong result, not a hang.
    wintest::Fallback fallback(60000, [&] { dlg.EndDialog(IDCANCEL); });
    EXPECT_EQ(dlg.DoModal(), IDOK + 40);
    if (worker.joinable()) worker.join();
}

// A modal dialog run from the top level (no event loop above it) leaves no
// widget behind once it returns, however it was ended.
TEST(Dialogs, ModalDialogFreesItsWidgetsWhenItReturns) {
    const auto base = QApplication::allWidgets().size();
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread ? "ended from another thread" : "ended in its loop");
        for (int i = 0; i < 3; ++i) {
            DemoDlg dlg;
            std::thread worker;
            QTimer::singleShot(0, [&] {
                if (fromThread) worker = std::thread([&] { dlg.EndDialog(IDOK); });
                else dlg.EndDialog(IDOK);
            });
            wintest::Fallback fallback(60000, [&] { dlg.EndDialog(IDCANCEL); });
            EXPECT_EQ(dlg.DoModal(), IDOK);
            if (worker.joinable()) worker.join();
        }
        EXPECT_EQ(QApplication::allWidgets().size(), base);
    }
}

// The main dialog of a close asked for over modal loops (a termination
// signal): it notes the close and ends.
class ClosingDlg : public DemoDlg {
public:
    std::vector<std::string>* order = nullptr;
    std::function<void()> onInit;
    BOOL OnInitDialog() override {
        DemoDlg::OnInitDialog();
        if (onInit) onInit();
        return TRUE;
    }
    void OnClose() {
        order->push_back("main closed");
        EndDialog(77);
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(ClosingDlg, DemoDlg)
    ON_WM_CLOSE()
END_MESSAGE_MAP()

// A close asked for while modal loops run over the main dialog: they end
// innermost first as by Cancel, a loop started meanwhile ends at once, and
// the main dialog gets WM_CLOSE only once they have all returned. Then
// modal loops run as usual again.
TEST(Dialogs, CloseOverModalLoopsEndsThemFirst) {
    std::vector<std::string> order;
    ClosingDlg main;
    main.order = &order;
    DemoDlg nested(&main);
    int box = 0, late = 0;
    INT_PTR nestedResult = 0;
    QTimer::singleShot(50, [&] {  // in the main dialog's loop
        QTimer::singleShot(50, [&] {  // in the nested dialog's loop
            QTimer::singleShot(100, [&] {  // in the box's loop
                order.push_back("close asked");
                qpwin::CloseAfterModalLoops(main.GetSafeHwnd());
            });
            box = ::MessageBox(main.GetSafeHwnd(), u"Keep going?", nullptr, MB_YESNO);
            order.push_back("box returned");
            late = AfxMessageBox(u"One more?", MB_OKCANCEL);
            order.push_back("late box returned");
        });
        nestedResult = nested.DoModal();
        order.push_back("nested returned");
    });
    // Only reached when a loop missed the close: a wrong result, not a hang.
    wintest::Fallback fallback(60000, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
        nested.EndDialog(IDOK + 40);
        main.EndDialog(IDOK + 40);
    });
    EXPECT_EQ(main.DoModal(), 77);
    EXPECT_EQ(order, (std::vector<std::string>{"close asked", "box returned", "late box returned", "nested returned",
                                               "main closed"}));
    EXPECT_EQ(box, IDCANCEL);
    EXPECT_EQ(late, IDCANCEL);
    EXPECT_EQ(nestedResult, IDCANCEL);
    EXPECT_EQ(qpwin::ModalLoopDepth(), 0);

    // Over no modal loop the close comes at once.
    ClosingDlg alone;
    alone.order = &order;
    QTimer::singleShot(50, [&] { qpwin::CloseAfterModalLoops(alone.GetSafeHwnd()); });
    EXPECT_EQ(alone.DoModal(), 77);

    // Asked for while a box of the main dialog's start runs, before its own
    // loop: the box ends, so does the next one, and the loop takes the close.
    order.clear();
    ClosingDlg starting;
    starting.order = &order;
    starting.onInit = [&] {
        QTimer::singleShot(100, [&] {
            order.push_back("close asked");
            qpwin::CloseAfterModalLoops(starting.GetSafeHwnd());
        });
        box = ::MessageBox(starting.GetSafeHwnd(), u"Starting", nullptr, MB_OK);
        late = ::MessageBox(starting.GetSafeHwnd(), u"Still starting", nullptr, MB_OK);
        order.push_back("started");
    };
    wintest::Fallback startFallback(60000, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
        starting.EndDialog(IDOK + 40);
    });
    EXPECT_EQ(starting.DoModal(), 77);
    EXPECT_EQ(order, (std::vector<std::string>{"close asked", "started", "main closed"}));
    EXPECT_EQ(box, IDCANCEL);
    EXPECT_EQ(late, IDCANCEL);

    // Afterwards dialogs run as usual.
    DemoDlg after;
    QTimer::singleShot(50, [&] { after.EndDialog(IDOK); });
    EXPECT_EQ(after.DoModal(), IDOK);
}

TEST(Dialogs, DialogFontLivesAsLongAsTheWindow) {
    auto fontOf = [](CDialog& d) { return reinterpret_cast<HFONT>(d.SendMessage(WM_GETFONT)); };
    auto live = [](HFONT f) { return qpwin::IsLiveGdiObject(f, GdiObject::Font); };
    HFONT last = nullptr;
    {
        DemoDlg dlg;
        ASSERT_TRUE(dlg.Create(9001));
        HFONT first = fontOf(dlg);
        ASSERT_TRUE(live(first));
        dlg.DestroyWindow();
        EXPECT_FALSE(live(first));
        // Made again, then the object goes with its window still open.
        ASSERT_TRUE(dlg.Create(9001));
        last = fontOf(dlg);
        ASSERT_TRUE(live(last));
    }
    EXPECT_FALSE(live(last));
}

TEST(Menus, StatesByIdAndByPosition) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(9001));
    EXPECT_EQ(menu.GetMenuItemCount(), 2);
    CMenu* file = menu.GetSubMenu(0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetMenuItemID(0), 32810u);
    EXPECT_EQ(file->GetMenuItemID(1), 0u);  // separator
    EXPECT_EQ(menu.GetMenuItemID(1), 0xFFFFFFFFu);  // popup
    EXPECT_TRUE(menu.GetMenuState(32855, MF_BYCOMMAND) & MF_GRAYED);

    // Enable/grey return the previous state; ids are found in sub-popups.
    EXPECT_EQ(menu.EnableMenuItem(32810, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(menu.EnableMenuItem(32810, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
    EXPECT_EQ(menu.EnableMenuItem(99999, MF_BYCOMMAND | MF_GRAYED), 0xFFFFFFFFu);

    // A radio group: exactly one checked.
    ASSERT_TRUE(menu.CheckMenuRadioItem(32864, 32865, 32865, MF_BYCOMMAND));
    EXPECT_FALSE(menu.GetMenuState(32864, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_TRUE(menu.GetMenuState(32865, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_TRUE(menu.GetMenuState(32865, MF_BYCOMMAND) & MFT_RADIOCHECK);
    EXPECT_EQ(menu.CheckMenuItem(32864, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);

    // Renaming a popup by position keeps its entries; renaming by id keeps
    // the id.
    CMenu* windows = menu.GetSubMenu(1);
    CMenu* layout = windows->GetSubMenu(0);
    ASSERT_TRUE(windows->ModifyMenu(0, MF_BYPOSITION | MF_STRING | MF_POPUP,
                                    reinterpret_cast<UINT_PTR>(layout->m_hMenu), u"Layout (renamed)"));
    std::u16string text;
    windows->GetMenuString(0, text, MF_BYPOSITION);
    EXPECT_EQ(text, u"Layout (renamed)");
    EXPECT_EQ(windows->GetSubMenu(0)->GetMenuItemCount(), 2);
    ASSERT_TRUE(menu.ModifyMenu(32866 - 2, MF_BYCOMMAND | MF_STRING, 32864, u"km/h"));
    menu.GetMenuString(32864, text, MF_BYCOMMAND);
    EXPECT_EQ(text, u"km/h");

    // Malformed menu text is refused with the line.
    std::string err;
    EXPECT_EQ(qpwin::ParseMenu("POPUP \"x\"\nMENUITEM \"a\", 1\n", &err), nullptr);
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_EQ(qpwin::ParseMenu("POPUP \"x\"\nBEGIN\nMENUITEM \"a\", 1, BOLD\nEND\n", &err), nullptr);
    EXPECT_NE(err.find("unknown option BOLD"), std::string::npos) << err;
    EXPECT_EQ(qpwin::ParseMenu("POPUP \"x\"\nBEGIN\n", &err), nullptr);
    CMenu none;
    EXPECT_FALSE(none.LoadMenu(4242));
}

QAction* FindAction(QMenu* m, UINT id) {
    for (QAction* a : m->actions())
        if (a->data().toUInt() == id) return a;
    return nullptr;
}

TEST(Menus, PopupRunsTheUpdatePassAndPostsTheChoice) {
    DemoDlg dlg;
    ASSERT_TRUE(dlg.Create(9001));
    dlg.ShowWindow(SW_SHOW);
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(9001));
    CMenu* layout = menu.GetSubMenu(1)->GetSubMenu(0);
    bool singleChecked = false, doubleChecked = true;
    QTimer::singleShot(100, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(popup, nullptr);
        QAction* single = FindAction(popup, 32811);
        QAction* dbl = FindAction(popup, 32812);
        ASSERT_TRUE(single && dbl);
        singleChecked = single->isChecked();
        doubleChecked = dbl->isChecked();
        dbl->trigger();
        popup->close();
    });
    CRect r;
    dlg.GetWindowRect(&r);
    ASSERT_TRUE(layout->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, r.left + 20, r.top + 40, &dlg));
    EXPECT_TRUE(singleChecked);
    EXPECT_FALSE(doubleChecked);
    EXPECT_TRUE(layout->GetMenuState(32811, MF_BYCOMMAND) & MF_CHECKED);
    // The choice arrives as a posted WM_COMMAND.
    ASSERT_TRUE(WaitFor([&] { return !dlg.commands.empty(); }));
    EXPECT_EQ(dlg.commands, std::vector<UINT>{32812});
    EXPECT_EQ(dlg.layout, 32812u);

    // TPM_RETURNCMD returns the choice instead; greyed entries stay greyed.
    CMenu* file = menu.GetSubMenu(0);
    file->EnableMenuItem(32855, MF_BYCOMMAND | MF_ENABLED);
    bool closeEnabled = true;
    QTimer::singleShot(100, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(popup, nullptr);
        closeEnabled = FindAction(popup, 32855)->isEnabled();
        FindAction(popup, 32810)->trigger();
        popup->close();
    });
    EXPECT_EQ(file->TrackPopupMenu(TPM_RETURNCMD, r.left, r.top, &dlg), 32810);
    EXPECT_FALSE(closeEnabled);  // the update handler greyed it again
    wintest::Spin(30);
    EXPECT_EQ(dlg.commands.size(), 1u);
    dlg.DestroyWindow();
}

TEST(MessageBoxes, AskedFromAWorkerShowOnTheUiThread) {
    std::atomic<int> answer{0};
    QString shown;
    bool onUiThread = false, workerWaited = false;
    // The box runs its own loop on this thread; a timer answers it there.
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->text();
        onUiThread = box->thread() == QThread::currentThread();
        workerWaited = answer.load() == 0;
        box->button(QMessageBox::Yes)->click();
    });
    clicker.start(20);
    platform::WorkerThread worker;
    worker.Start([&] { answer = AfxMessageBox(u"Continue?", MB_YESNO | MB_ICONQUESTION); });
    ASSERT_TRUE(WaitFor([&] { return answer.load() != 0; }));
    ASSERT_TRUE(worker.Join(15000));
    EXPECT_EQ(answer.load(), IDYES);
    EXPECT_EQ(shown, QStringLiteral("Continue?"));
    EXPECT_TRUE(onUiThread);
    EXPECT_TRUE(workerWaited);
}

// A box with a short text is still wide enough for the window system's title
// bar to show its whole caption beside the bar's icon and three buttons
// (about 150 pixels in common window managers); sized to the text alone it
// showed "Quorv... layer".
TEST(MessageBoxes, WideEnoughForTheirCaption) {
    int width = 0, captionWidth = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        width = box->frameGeometry().width();
        captionWidth = box->fontMetrics().horizontalAdvance(box->windowTitle());
        box->button(QMessageBox::Ok)->click();
    });
    answer.start(20);
    EXPECT_EQ(AfxMessageBox(u"Not permitted!", MB_OK), IDOK);
    ASSERT_GT(captionWidth, 0);
    EXPECT_GE(width, captionWidth + 150) << "caption " << captionWidth;
}

TEST(Screenshot, DemoDialogWithFrameControlsAndMenu) {
    DemoDlg dlg;
    ASSERT_TRUE(dlg.Create(9001));
    dlg.SetWindowPos(nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    dlg.ShowWindow(SW_SHOW);
    dlg.list.SetCurSel(1);
    wintest::Spin(100);
    QImage shot = dlg.GrabImage();
    ASSERT_FALSE(shot.isNull());
    // Frame: caption strip, borders, background.
    const int capH = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
    EXPECT_EQ(shot.pixel(40, capH / 2) & 0xFFFFFF, 0x555555u);
    EXPECT_EQ(shot.pixel(1, shot.height() / 2) & 0xFFFFFF, 0x464646u);
    EXPECT_EQ(shot.pixel(shot.width() - 2, shot.height() - 2) & 0xFFFFFF, 0x464646u);
    CPoint inside(2, 2);
    dlg.ClientToScreen(&inside);
    CRect wr;
    dlg.GetWindowRect(&wr);
    EXPECT_EQ(shot.pixel(inside.x - wr.left + 200, inside.y - wr.top + 100) & 0xFFFFFF, 0x464646u);

    // The popup of the "Windows" caption, grabbed while it is open.
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(9001));
    QImage popupShot;
    QPoint popupAt;
    QTimer::singleShot(150, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!popup) return;
        popupShot = popup->grab().toImage();
        popupAt = popup->pos();
        popup->close();
    });
    CRect cap;
    dlg.GetDlgItem(1021)->GetWindowRect(&cap);
    menu.GetSubMenu(1)->TrackPopupMenu(TPM_LEFTALIGN, cap.left, cap.bottom, &dlg);
    ASSERT_FALSE(popupShot.isNull());

    QImage out(shot.width() + 120, shot.height() + 40, QImage::Format_RGB32);
    out.fill(Qt::white);
    {
        QPainter p(&out);
        p.drawImage(0, 0, shot);
        p.drawImage(popupAt - QPoint(wr.left, wr.top), popupShot);
    }
    const QString path = QStringLiteral(QP_WIN_TEST_OUT "/platform_win_demo.png");
    ASSERT_TRUE(out.save(path)) << path.toStdString();
    dlg.DestroyWindow();
}

}  // namespace
