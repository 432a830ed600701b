// Exporting from the main window, in this process and headless, on a real
// recording made by the fixture library: the export button opens the range
// dialog, the sliders and pickers agree, START exports AVI (a channel and
// the grid with every overlay), MOV with its subtitles and a native copy
// that plays back; ffprobe reads what was written. Closing the dialog in the
// middle of an export stops it and leaves no file behind.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"
#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "appcore/export_names.h"
#include "app/find/find_locate_dlg.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "program_folder.h"
#include "tests/export/media_check.h"
#include "tests/fixtures/fixtures.h"

using namespace spinetest;
namespace fs = std::filesystem;

namespace {

constexpr int kDeadlineMs = 60000;
// An export decodes and encodes every frame of its range: under
// ThreadSanitizer on a busy machine that takes minutes.
constexpr int kExportDeadlineMs = 300000;
constexpr uint32_t kFirstTime = 1700000000;  // 2023-11-14 22:13:20
constexpr int kGops = 60;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}

size_t BoxCount(const ProgramFolder& f, const std::string& text) {
    const auto lines = ReadLines(f.boxLog);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void Click(CWnd* dlg, int id) { dlg->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

struct Session {
    ProgramFolder f;
    std::string recording;
};

CDateTimePicker* OpenExportDialog(CQuorvelPlayerDlg& dlg) {
    Click(&dlg, IDC_BTN_EXPORT);
    CDateTimePicker* exp = dlg.ExportDialog();
    if (!exp || !WaitFor([&] { return exp->IsWindowVisible() != FALSE; })) return nullptr;
    return exp;
}

// Moves a slider as the operator's drag does.
void MoveSlider(CDateTimePicker* exp, bool start, int pos) {
    CSliderCtrl* s = exp->Slider(start);
    s->SetPos(pos);
    exp->SendMessage(WM_HSCROLL, SB_THUMBPOSITION, reinterpret_cast<LPARAM>(s->GetSafeHwnd()));
}

SYSTEMTIME PickerValue(CDateTimePicker* exp, bool start) {
    SYSTEMTIME t{};
    exp->Picker(start)->GetTime(&t);
    return t;
}

// Sliders and pickers: preparation shows the whole index, a slider move
// sets its picker, a picker change moves its slider to the first entry at
// or after the minute, and a start at or past the end is refused.
void RangeControls(CDateTimePicker* exp, const Session& s) {
    TimeInxHd hd{};
    ASSERT_TRUE(LibraryEntryTable::zTellTimeInxHd(&hd));
    const int first = static_cast<int>(hd.FirstEntry), last = static_cast<int>(hd.LastEntry);
    TimeInxUnit a{}, b{};
    ASSERT_TRUE(LibraryEntryTable::zTellTimeInxUnit(first, &a) && LibraryEntryTable::zTellTimeInxUnit(last, &b));
    ASSERT_EQ(a.GopTime, kFirstTime);
    EXPECT_EQ(exp->Slider(true)->GetPos(), first);
    EXPECT_EQ(exp->Slider(false)->GetPos(), last);
    EXPECT_EQ(qpexport::SecondsOfPicker(PickerValue(exp, true)), kFirstTime / 60 * 60);
    EXPECT_EQ(qpexport::SecondsOfPicker(PickerValue(exp, false)), b.GopTime / 60 * 60);

    // The end picker to 22:14 finds the entry stamped 22:14:00.
    SYSTEMTIME t = qpexport::PickerTimeOf(1700000040);
    exp->Picker(false)->SetTime(&t);
    NMHDR nm{exp->Picker(false)->GetSafeHwnd(), static_cast<UINT_PTR>(IDC_EXP_END_PICKER), DTN_DATETIMECHANGE};
    exp->SendMessage(WM_NOTIFY, IDC_EXP_END_PICKER, reinterpret_cast<LPARAM>(&nm));
    EXPECT_EQ(exp->Slider(false)->GetPos(), first + 40);
    EXPECT_EQ(exp->m_nEndEntry, first + 40);

    // The start slider past the end snaps back with the message.
    const size_t illegal = BoxCount(s.f, "Illegal time selected!");
    MoveSlider(exp, true, first + 45);
    EXPECT_EQ(exp->Slider(true)->GetPos(), first);
    EXPECT_EQ(BoxCount(s.f, "Illegal time selected!"), illegal + 1);

    // Legal moves set the pickers to their entries' minutes: entries 2 to 12.
    MoveSlider(exp, false, first + 12);
    MoveSlider(exp, true, first + 2);
    EXPECT_EQ(exp->m_nStartEntry, first + 2);
    EXPECT_EQ(exp->m_nEndEntry, first + 12);
    EXPECT_EQ(qpexport::SecondsOfPicker(PickerValue(exp, false)), (kFirstTime + 12) / 60 * 60);
}

void SetTarget(CDateTimePicker* exp, const std::string& dir) {
    exp->SetDlgItemText(IDC_EXP_TARGET, platform::Utf8ToU16(dir));
}

// Whether a control shows any pure white (the dialog's text colour).
bool ShowsWhite(CWnd* w) {
    const QImage img = w->GrabImage();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == 0xFFFFFFu) return true;
    return false;
}

// START, then the end report.
bool ExportAndWait(CDateTimePicker* exp, const Session& s) {
    const size_t done = BoxCount(s.f, "Extracting completed!");
    Click(exp, IDC_EXP_START);
    if (!WaitFor([&] { return BoxCount(s.f, "Extracting completed!") > done; }, kExportDeadlineMs)) return false;
    return WaitFor([&] { return !LibraryEntryTable::zIsExtractOpened(); });
}

int Frames(const exporttest::StreamInfo& st) { return std::atoi(st.at("nb_read_frames").c_str()); }

// AVI of channel 1 and the grid, every overlay: the names carry the first
// GOP's time, the channel, the size and the rate; ffprobe reads ten or
// eleven seconds of video from each.
void ExportAvi(CDateTimePicker* exp, const Session& s, const std::string& dir) {
    SetTarget(exp, dir);
    Click(exp, IDC_EXP_AVI);
    EXPECT_TRUE(exp->GetDlgItem(IDC_EXP_CH1 + 3)->IsWindowEnabled());
    EXPECT_FALSE(exp->GetDlgItem(IDC_EXP_CH1 + 4)->IsWindowEnabled());
    EXPECT_TRUE(exp->GetDlgItem(IDC_EXP_GRID)->IsWindowEnabled());
    // The operator sees which channels the recording has: the labels of
    // channels 1 to 4 white, those of 5 to 16 greyed.
    EXPECT_TRUE(ShowsWhite(exp->GetDlgItem(IDC_EXP_CH1_LABEL + 3)));
    EXPECT_FALSE(ShowsWhite(exp->GetDlgItem(IDC_EXP_CH1_LABEL + 4)));
    EXPECT_FALSE(ShowsWhite(exp->GetDlgItem(IDC_EXP_CH1 + 4)));
    exp->CheckDlgButton(IDC_EXP_CH1, BST_CHECKED);
    exp->CheckDlgButton(IDC_EXP_GRID, BST_CHECKED);
    for (int k = 0; k < 5; ++k) exp->CheckDlgButton(IDC_EXP_DATE_TIME + 2 * k, BST_CHECKED);
    ASSERT_TRUE(ExportAndWait(exp, s));
    EXPECT_EQ(exp->Progress()->GetPos(), 100);
    EXPECT_TRUE(exp->GetDlgItem(IDC_EXP_START)->IsWindowEnabled());

    const std::string stem = "CAR-0001_20231114_2213_22";
    const std::string ch1 = "AVI_" + stem + "_ch1_352X288@25fps.avi", grid = "AVI_" + stem + "_ch_all.avi";
    EXPECT_EQ(Files(dir), (std::vector<std::string>{ch1, grid}));
    for (const std::string& name : {ch1, grid}) {
        const auto streams = exporttest::Probe(dir + "/" + name);
        ASSERT_FALSE(streams.empty()) << name;
        EXPECT_EQ(streams[0].at("codec_type"), "video");
        const int frames = Frames(streams[0]);
        EXPECT_TRUE(frames == 250 || frames == 275) << name << ": " << frames;
        EXPECT_EQ(exporttest::DecodeErrors(dir + "/" + name), "") << name;
    }
}

// MOV of channel 2 with its subtitles.
void ExportMov(CDateTimePicker* exp, const Session& s, const std::string& dir) {
    SetTarget(exp, dir);
    Click(exp, IDC_EXP_MOV);
    EXPECT_FALSE(exp->GetDlgItem(IDC_EXP_GRID)->IsWindowEnabled());
    exp->CheckDlgButton(IDC_EXP_CH1, BST_UNCHECKED);
    exp->CheckDlgButton(IDC_EXP_CH1 + 1, BST_CHECKED);
    exp->CheckDlgButton(IDC_EXP_DATE_TIME, BST_CHECKED);
    ASSERT_TRUE(ExportAndWait(exp, s));
    const std::string stem = dir + "/MOV_CAR-0001_20231114_2213_22_ch2_352X288@25fps";
    EXPECT_EQ(Files(dir).size(), 2u);
    const auto streams = exporttest::Probe(stem + ".mov");
    ASSERT_FALSE(streams.empty());
    bool video = false;
    for (const auto& st : streams)
        if (st.at("codec_type") == "video") {
            video = true;
            EXPECT_EQ(st.at("codec_name"), "h264");
            const int frames = Frames(st);
            EXPECT_TRUE(frames == 250 || frames == 275) << frames;
        }
    EXPECT_TRUE(video);
    const auto srt = exporttest::Run("ffmpeg -nostdin -v error -i " + exporttest::Quote(stem + ".ssa") + " -f srt -");
    EXPECT_EQ(srt.status, 0) << srt.err;
    EXPECT_NE(srt.out.find("Nov 14 22:13:22 2023"), std::string::npos) << srt.out;
}

// The native copy: a pair named by car and time.
std::string ExportNative(CDateTimePicker* exp, const Session& s, const std::string& dir) {
    SetTarget(exp, dir);
    Click(exp, IDC_EXP_NATIVE);
    EXPECT_FALSE(exp->GetDlgItem(IDC_EXP_CH1)->IsWindowEnabled());
    EXPECT_FALSE(exp->GetDlgItem(IDC_EXP_DATE_TIME)->IsWindowEnabled());
    if (!ExportAndWait(exp, s)) {
        ADD_FAILURE() << "native export did not complete";
        return {};
    }
    const std::string base = dir + "/CAR-0001_20231114_2213_22";
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"CAR-0001_20231114_2213_22.dvr", "CAR-0001_20231114_2213_22.inx"}));
    return base;
}

// A target folder that fits but whose output names would not: refused once
// with the path named, nothing written, no completion.
void NamesTooLong(CDateTimePicker* exp, const Session& s, const std::string& out) {
    std::string dir = out + "/long/";
    while (dir.size() < 240) dir += std::string(std::min<size_t>(150, 240 - dir.size()), 'd') + "/";
    dir.resize(240);
    SetTarget(exp, dir);
    Click(exp, IDC_EXP_NATIVE);
    const size_t done = BoxCount(s.f, "Extracting completed!");
    Click(exp, IDC_EXP_START);
    ASSERT_TRUE(WaitFor([&] { return BoxCount(s.f, "The output path is too long: " + dir) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !exp->m_bBusy; }));
    EXPECT_TRUE(Files(dir).empty());
    EXPECT_EQ(BoxCount(s.f, "Extracting completed!"), done);
    EXPECT_EQ(BoxCount(s.f, "Extracting open fail!"), 0u);
    EXPECT_FALSE(LibraryEntryTable::zIsExtractOpened());
}

// Closing in the middle: stopped, the box, no "completed", no file left.
void CloseMidExport(CQuorvelPlayerDlg& dlg, const Session& s, const std::string& dir) {
    CDateTimePicker* exp = OpenExportDialog(dlg);
    ASSERT_NE(exp, nullptr);
    SetTarget(exp, dir);
    Click(exp, IDC_EXP_AVI);
    for (int c = 0; c < 4; ++c) exp->CheckDlgButton(IDC_EXP_CH1 + c, BST_CHECKED);
    exp->CheckDlgButton(IDC_EXP_GRID, BST_CHECKED);
    for (int k = 0; k < 5; ++k) exp->CheckDlgButton(IDC_EXP_DATE_TIME + 2 * k, BST_CHECKED);
    const size_t done = BoxCount(s.f, "Extracting completed!");
    Click(exp, IDC_EXP_START);
    ASSERT_TRUE(exp->m_bBusy);
    EXPECT_FALSE(exp->GetDlgItem(IDC_EXP_START)->IsWindowEnabled());
    ASSERT_TRUE(WaitFor([&] { return exp->Progress()->GetPos() > 0; }));
    ASSERT_LT(exp->Progress()->GetPos(), 100);
    exp->SendMessage(WM_CLOSE);
    EXPECT_FALSE(exp->GetSafeHwnd());
    EXPECT_EQ(BoxCount(s.f, "Stop extracting by user!"), 1u);
    ASSERT_TRUE(WaitFor([&] { return !LibraryEntryTable::zIsExtractOpened() && Files(dir).empty(); }))
        << Files(dir).size() << " files left";
    EXPECT_EQ(BoxCount(s.f, "Extracting completed!"), done);
}

std::u16string PlayTime(CQuorvelPlayerDlg& dlg) {
    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(IDC_TIME_TEXT))->GetText();
}

// Find: the time rows, a double click plays from its row and hides the
// dialog, the date search seeks to the entry of that minute.
void FindAndPlay(CQuorvelPlayerDlg& dlg) {
    Click(&dlg, IDC_BTN_FIND);
    CFindLocateDlg* find = dlg.FindDialog();
    ASSERT_NE(find, nullptr);
    ASSERT_TRUE(WaitFor([&] { return find->IsWindowVisible() && find->List()->GetItemCount() == 1; }));
    CListCtrl* list = find->List();
    EXPECT_EQ(list->GetColumnCount(), 3);
    EXPECT_EQ(list->GetColumnText(0), u"Time");
    EXPECT_EQ(list->GetItemText(0, 0), u"2023/11/14 22:13:20");
    EXPECT_FALSE(find->GetDlgItem(IDC_FIND_EVENT)->IsWindowEnabled());
    // Playing has gone past the first seconds: the row jumps back there.
    // The exports before may have taken longer than the recording lasts (a
    // slow build): the play is sent to the middle, as a timeline click does.
    dlg.PostMessage(WM_QP_SLIDER_RELEASE, IDC_TIMELINE, 50);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 2 && PlayTime(dlg) >= u"2023-11-14 22:13:30"; }))
        << platform::U16ToUtf8(PlayTime(dlg));
    list->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    NMHDR nm{list->GetSafeHwnd(), static_cast<UINT_PTR>(IDC_FIND_LIST), NM_DBLCLK};
    find->SendMessage(WM_NOTIFY, IDC_FIND_LIST, reinterpret_cast<LPARAM>(&nm));
    EXPECT_FALSE(find->IsWindowVisible());
    ASSERT_TRUE(WaitFor([&] { return PlayTime(dlg) < u"2023-11-14 22:13:26"; })) << platform::U16ToUtf8(PlayTime(dlg));
    // Shown again: refreshed (still three columns); the date search to 22:14.
    Click(&dlg, IDC_BTN_FIND);
    ASSERT_TRUE(WaitFor([&] { return find->IsWindowVisible() && find->List()->GetItemCount() == 1; }));
    EXPECT_EQ(list->GetColumnCount(), 3);
    SYSTEMTIME t = qpexport::PickerTimeOf(1700000040);
    static_cast<CDateTimeCtrl*>(find->GetDlgItem(IDC_FIND_PICKER))->SetTime(&t);
    Click(find, IDC_FIND_DATE_SEARCH);
    EXPECT_FALSE(find->IsWindowVisible());
    ASSERT_TRUE(WaitFor([&] { return PlayTime(dlg).substr(0, 18) == u"2023-11-14 22:14:0"; }))
        << platform::U16ToUtf8(PlayTime(dlg));
}

}  // namespace

TEST(ExportWindow, ExportsRangesAndStopsOnClose) {
    static int argc = 1;
    static char name[] = "export_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    Session s;
    s.f = MakeProgramFolder("export-window", 0);
    fixtures::RecordingOptions rec;
    rec.gops = kGops;
    rec.channels = 4;
    rec.entryEvery = 1;
    rec.firstTime = kFirstTime;
    s.recording = s.f.root + "/rec/CAR-0001";
    fs::create_directories(s.f.root + "/rec");
    ASSERT_FALSE(fixtures::MakeRecording(s.recording, rec).empty());

    ::setenv("QP_DATA_ROOT", s.f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", s.f.boxLog.c_str(), 1);
    platform::SetProgramFolder(s.f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    const std::string out = s.f.root + "/exports";
    bool checked = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            // Nothing open: the button does nothing.
            Click(&dlg, IDC_BTN_EXPORT);
            EXPECT_EQ(dlg.ExportDialog(), nullptr);
            dlg.Playback().OpenChosenFile(platform::Utf8ToU16(s.recording + ".dvr"));
            ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
            CDateTimePicker* exp = OpenExportDialog(dlg);
            ASSERT_NE(exp, nullptr);
            // A folder several levels deep is created whole.
            std::string native;
            for (const std::function<void()>& step : std::initializer_list<std::function<void()>>{
                     [&] { RangeControls(exp, s); }, [&] { ExportAvi(exp, s, out + "/avi/a/b"); },
                     [&] { ExportMov(exp, s, out + "/mov"); }, [&] { native = ExportNative(exp, s, out + "/dvr"); }, [&] { NamesTooLong(exp, s, out); }}) {
                if (::testing::Test::HasFatalFailure()) break;
                step();
            }
            if (!::testing::Test::HasFatalFailure()) FindAndPlay(dlg);
            if (!::testing::Test::HasFatalFailure()) {
                exp->SendMessage(WM_CLOSE);
                CloseMidExport(dlg, s, out + "/stopped");
            }
            // The native copy plays in the player.
            if (!native.empty() && !::testing::Test::HasFatalFailure()) {
                dlg.Playback().OpenChosenFile(platform::Utf8ToU16(native + ".dvr"));
                // Its index holds the exported range only, and it plays.
                EXPECT_TRUE(WaitFor([&] {
                    TimeInxHd hd{};
                    return dlg.StatusText().GetText() == u"playing.." && LibraryEntryTable::zTellTimeInxHd(&hd) &&
                           hd.LastEntry - hd.FirstEntry <= 11 && dlg.Timeline().m_nPos > 0;
                }));
            }
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    EXPECT_TRUE(checked);
}

// The time rows: the first entry, whole hours, an hour after the mark (the
// mark then the start of that minute) and every event entry.
TEST(FindThinning, OneRowAnHourAndEveryEvent) {
    const uint32_t base = 1700000000 / 3600 * 3600;  // a whole hour
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // (time, word 1)
        std::vector<uint32_t> shown;
    };
    const Case cases[] = {
        // every 10 s from hh:59:40 to hh+2:30:00, one event at hh+1:17:20
        {{}, {base + 3600 - 20, base + 3600, base + 3600 + 1040, base + 7200, base + 10800}},
        // no whole hour: hh:00:05, hh:00:15, ... an hour after the mark
        {{}, {base + 5, base + 3605, base + 7205}},
    };
    std::vector<std::pair<uint32_t, uint32_t>> a, b;
    for (uint32_t t = base + 3600 - 20; t <= base + 3 * 3600 + 1800; t += 10) a.push_back({t, t == base + 3600 + 1040 ? 0x00100000u : 0});
    for (uint32_t t = base + 5; t <= base + 7300; t += 10) b.push_back({t, 0});
    const std::vector<std::pair<uint32_t, uint32_t>>* inputs[] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        qpfind::TimeThinning thin;
        std::vector<uint32_t> shown;
        for (const auto& [t, w] : *inputs[k])
            if (thin.Show(t, w)) shown.push_back(t);
        EXPECT_EQ(shown, cases[k].shown) << k;
    }
}
