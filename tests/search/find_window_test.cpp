// Find and play on a DVR hard disk, in this process and headless: the disk
// is an image made by the fixture library standing for the drive
// (QP_DISK_IMAGES). The date search starts at the first index time and the
// close glyph hides the dialog. The event mode lists the event entries of the time
// index's range, the quick mode's speed search lists exactly the samples
// faster than the threshold, a double click plays from a hit, searches
// started one after another leave only the last one's rows, and closing the
// dialog stops a search.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "app/find/find_locate_dlg.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/disk_images.h"
#include "tests/spine/net_play_helpers.h"

using namespace spinetest;
using netplaytest::WaitFor;
namespace fs = std::filesystem;

namespace {

constexpr int kGops = 120;
constexpr int kSpeedThreshold = 100;

void Click(CWnd* wnd, int id) { wnd->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

std::u16string PlayTime(CQuorvelPlayerDlg& dlg) {
    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(IDC_TIME_TEXT))->GetText();
}

std::u16string TimeText(uint32_t t, const char* format) {
    const time_t v = t;
    struct tm tm {};
    gmtime_r(&v, &tm);
    char text[40];
    std::strftime(text, sizeof text, format, &tm);
    return platform::Utf8ToU16(text);
}

std::vector<std::vector<std::u16string>> Rows(CListCtrl* list, int columns) {
    std::vector<std::vector<std::u16string>> rows;
    for (int i = 0; i < list->GetItemCount(); ++i) {
        std::vector<std::u16string> row;
        for (int c = 0; c < columns; ++c) row.push_back(list->GetItemText(i, c));
        rows.push_back(row);
    }
    return rows;
}

// The samples the speed search must find, as (entry number, time, speed) rows.
std::vector<std::vector<std::u16string>> SpeedHits(const fixtures::DiskImage& img, int threshold) {
    std::vector<std::vector<std::u16string>> rows;
    for (const fixtures::QuickSample& q : img.quick)
        if (q.speed > threshold && q.timeEntry >= 1 && q.timeEntry <= img.lastEntry)
            rows.push_back({platform::Utf8ToU16(std::to_string(q.timeEntry)), TimeText(q.time, "%Y/%m/%d %H:%M:%S"),
                            platform::Utf8ToU16(std::to_string(q.speed))});
    return rows;
}

void Shrink(std::vector<std::vector<std::u16string>>& rows, const std::vector<int>& keep) {
    for (auto& r : rows) {
        std::vector<std::u16string> k;
        for (int c : keep) k.push_back(r[static_cast<size_t>(c)]);
        r = k;
    }
}

// A left press and release at a screen point of a top-level window, as the
// mouse gives them.
void PressAt(CWnd* wnd, QPoint screen) {
    QWidget* top = wnd->Widget()->window();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, top->mapFromGlobal(QPointF(screen)), QPointF(screen), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(top, &e);
    }
}

// A left click in the middle of a control, as the mouse gives it: to the
// dialog's window, which hands it to whatever lies under the point.
void ClickControl(CWnd* wnd, int id) {
    QWidget* w = wnd->GetDlgItem(id)->Widget();
    QWidget* top = w->window();
    ASSERT_NE(top->windowHandle(), nullptr);
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, w->mapTo(top, w->rect().center()));
}

// A key as the keyboard gives it, to the dialog's window (its focus widget).
void Key(CWnd* wnd, Qt::Key key) {
    QTest::keyClick(wnd->Widget()->window()->windowHandle(), key);
}

void CheckFind(CQuorvelPlayerDlg& dlg, const fixtures::DiskImage& img) {
    Click(&dlg, IDC_BTN_FIND);
    CFindLocateDlg* find = dlg.FindDialog();
    ASSERT_NE(find, nullptr);
    ASSERT_TRUE(WaitFor([&] { return find->IsWindowVisible() && !find->Searching(); }));

    // The date-and-time search starts at the recording's first index time.
    SYSTEMTIME shown{};
    static_cast<CDateTimeCtrl*>(find->GetDlgItem(IDC_FIND_PICKER))->GetTime(&shown);
    EXPECT_EQ(qpexport::SecondsOfPicker(shown), int64_t(img.written.front().time) / 60 * 60);

    // The painted close glyph closes (hides) the dialog; the find command
    // shows it again.
    ASSERT_TRUE(WaitFor([&] { return !find->m_rcClose.IsRectEmpty(); }));
    PressAt(find, QPoint(find->m_rcClose.left + 8, find->m_rcClose.top + 8));
    EXPECT_FALSE(find->IsWindowVisible());
    Click(&dlg, IDC_BTN_FIND);
    ASSERT_TRUE(WaitFor([&] { return find->IsWindowVisible() && !find->Searching(); }));
    EXPECT_TRUE(find->GetDlgItem(IDC_FIND_EVENT)->IsWindowEnabled());
    EXPECT_TRUE(find->GetDlgItem(IDC_FIND_QUICK)->IsWindowEnabled());
    CListCtrl* list = find->List();

    // Event mode, by a click on its radio button: the event entries whose
    // time-index entry lies in the time index (the fixture's event word
    // names entry 1 << (n % 20)).
    ClickControl(find, IDC_FIND_EVENT);
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_EVENT), UINT(BST_CHECKED));
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_TIME), UINT(BST_UNCHECKED));
    std::vector<std::vector<std::u16string>> events;
    for (size_t i = 0; i < img.written.size(); i += 5) {
        const uint32_t entry = 1u << (i % 20);
        if (entry <= img.lastEntry)
            events.push_back({TimeText(img.written[i].time, "%Y/%m/%d %H:%M:%S"), u"TIME INDEX"});
    }
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(WaitFor([&] { return !find->Searching() && list->GetItemCount() == int(events.size()); }))
        << list->GetItemCount();
    auto rows = Rows(list, 3);
    Shrink(rows, {0, 2});
    EXPECT_EQ(rows, events);
    EXPECT_FALSE(find->GetDlgItem(IDC_FIND_PICKER)->IsWindowVisible());
    EXPECT_FALSE(find->GetDlgItem(IDC_FIND_SPEED)->IsWindowVisible());

    // Quick mode, by a click: eight columns, the threshold set shown,
    // nothing searched yet.
    ClickControl(find, IDC_FIND_QUICK);
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_QUICK), UINT(BST_CHECKED));
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_EVENT), UINT(BST_UNCHECKED));
    EXPECT_EQ(list->GetColumnCount(), 8);
    EXPECT_EQ(list->GetColumnText(0), u"tindex");
    EXPECT_EQ(list->GetColumnText(2), u"speed(" + find->GetSpeedUnitText() + u")");
    EXPECT_EQ(list->GetColumnWidth(6), 80);
    EXPECT_TRUE(find->GetDlgItem(IDC_FIND_SPEED)->IsWindowVisible());
    EXPECT_FALSE(find->GetDlgItem(IDC_FIND_PICKER)->IsWindowVisible());
    EXPECT_EQ(list->GetItemCount(), 0);

    // Speed above the threshold: exactly the faster samples, in index order.
    const auto hits = SpeedHits(img, kSpeedThreshold);
    ASSERT_GE(hits.size(), 2u);
    ASSERT_LT(hits.size(), img.quick.size());
    ClickControl(find, IDC_FIND_SPEED);
    QTest::keyClicks(find->GetDlgItem(IDC_FIND_SPEED)->Widget(), QString::number(kSpeedThreshold));
    EXPECT_EQ(find->GetDlgItemInt(IDC_FIND_SPEED), UINT(kSpeedThreshold));
    ClickControl(find, qpfind::kSearchSpeed);
    ASSERT_TRUE(WaitFor([&] { return !find->Searching() && list->GetItemCount() == int(hits.size()); }))
        << list->GetItemCount();
    rows = Rows(list, 3);
    EXPECT_EQ(rows, hits);
    fs::create_directories(std::string(QP_BUILD_DIR) + "/screenshots");
    find->GrabImage().save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/screenshots/find-dialog-quick.png"));

    // Searches one after another: only the last one's rows stay. The keys
    // reach the radios as well: Down moves to the next one and checks it,
    // Space on it keeps it checked.
    ClickControl(find, IDC_FIND_TIME);
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_TIME), UINT(BST_CHECKED));
    Key(find, Qt::Key_Down);
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_EVENT), UINT(BST_CHECKED));
    Key(find, Qt::Key_Space);
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_EVENT), UINT(BST_CHECKED));
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_TIME), UINT(BST_UNCHECKED));
    ClickControl(find, IDC_FIND_QUICK); // repeats the speed search
    EXPECT_EQ(find->GetDlgItemInt(IDC_FIND_SPEED), UINT(kSpeedThreshold));
    ASSERT_TRUE(WaitFor([&] { return !find->Searching() && list->GetItemCount() == int(hits.size()); }));
    EXPECT_EQ(Rows(list, 3), hits);
    EXPECT_EQ(list->GetColumnCount(), 8);

    // Closing stops a running search; showing again repeats it.
    Click(find, IDC_FIND_QUICK);
    find->SendMessage(WM_CLOSE);
    EXPECT_FALSE(find->Searching());
    EXPECT_FALSE(find->IsWindowVisible());
    Click(&dlg, IDC_BTN_FIND);
    ASSERT_TRUE(WaitFor([&] { return !find->Searching() && list->GetItemCount() == int(hits.size()); }));
    EXPECT_EQ(find->IsDlgButtonChecked(IDC_FIND_QUICK), UINT(BST_CHECKED));

    // A double click on a hit plays from its GOP and hides the dialog.
    const int pick = static_cast<int>(hits.size()) - 1;
    const uint32_t entry = static_cast<uint32_t>(std::stoul(platform::U16ToUtf8(hits[size_t(pick)][0])));
    const uint32_t hitTime = img.written[entry - 1].time;
    list->SetItemState(pick, LVIS_SELECTED, LVIS_SELECTED);
    NMHDR nm{list->GetSafeHwnd(), static_cast<UINT_PTR>(IDC_FIND_LIST), NM_DBLCLK};
    find->SendMessage(WM_NOTIFY, IDC_FIND_LIST, reinterpret_cast<LPARAM>(&nm));
    EXPECT_FALSE(find->IsWindowVisible());
    const std::u16string from = TimeText(hitTime, "%Y-%m-%d %H:%M:%S");
    const std::u16string to = TimeText(hitTime + 5, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(WaitFor([&] {
        const std::u16string t = PlayTime(dlg);
        return t >= from && t < to;
    })) << platform::U16ToUtf8(PlayTime(dlg)) << " for " << platform::U16ToUtf8(from);
}

}  // namespace

TEST(FindWindow, EventAndQuickSearchesOnAHardDisk) {
    static int argc = 1;
    static char name[] = "find_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder f = MakeProgramFolder("find-window", 0);
    const std::string disk = f.root + "/disk";
    fs::create_directories(disk);
    const auto gops = fixtures::MakeDiskGops(12);
    ASSERT_FALSE(gops.empty()) << "no libx264";
    fixtures::DiskImageOptions o;
    o.gops = kGops;
    o.ringBytes = 4 << 20;
    const fixtures::DiskImage img = fixtures::MakeHddImage(disk, gops, o);
    ASSERT_FALSE(img.image.empty());
    ASSERT_FALSE(img.wrapped);

    ::setenv("QP_DISK_IMAGES", (img.image + "|" + img.volume).c_str(), 1);
    netplaytest::UseProgramFolder(f);

    bool checked = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            Click(&dlg, IDC_BTN_SEARCH_HDD);
            ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"opened.."; }))
                << platform::U16ToUtf8(dlg.StatusText().GetText());
            EXPECT_EQ(LibraryEntryTable::zTellOpenedType(), 1);
            CheckFind(dlg, img);
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    EXPECT_TRUE(checked);
    ::unsetenv("QP_DISK_IMAGES");
    fs::remove_all(f.root);
}
