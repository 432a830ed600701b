// Recorded play of a car over the network from the main window's car list,
// in this process and headless: simulated DVRs log in to the window's link
// server, and the DVR simulator's stream side serves the time index and the
// GOPs of a recording pair made by the fixture library. The car menu's
// "Net Recorded Play" opens the history dialog: the index rows arrive, a
// range is picked, "Download Only" writes a pair equal to the DVR's GOPs
// that the window then plays, "Link Again" lists the index again, a
// "Download Preview" plays while it downloads and its stop keeps or
// removes the files as the operator answers, closing is refused while a
// transfer runs, a car whose name is a path writes only into the
// download folder, and a car going offline ends its running transfer
// ("DVR offline") but leaves the preview of a finished one playing.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/event_type_texts.h"
#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/netplay/net_play_his_dlg.h"
#include "appcore/user_messages.h"
#include "car_menu_pick.h"
#include "lang/language.h"
#include "linkproto/protocol.h"
#include "media/gop_format.h"
#include "net_play_helpers.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "program_folder.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/dvr_sim.h"
#include "tools/sim/stream_dvr.h"

using namespace spinetest;
using namespace netplaytest;
namespace fs = std::filesystem;

namespace {

// The operator's answer to "Save downloaded files?"; every other box is
// answered OK.
std::atomic<int> g_saveAnswer{IDOK};
std::atomic<int> g_saveAsked{0};

int AnswerBox(const std::u16string& text, UINT) {
    if (text.rfind(u"Save downloaded files?", 0) == 0) {
        ++g_saveAsked;
        return g_saveAnswer.load();
    }
    return IDOK;
}

bool BoxShown(const ProgramFolder& f, const std::string& text, size_t from = 0) {
    const auto lines = ReadLines(f.boxLog);
    return std::any_of(lines.begin() + long(std::min(from, lines.size())), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

size_t BoxCount(const ProgramFolder& f) { return ReadLines(f.boxLog).size(); }

// Lines of the daily log that hold text.
size_t LogCount(const ProgramFolder& f, const std::string& text) {
    const auto lines = DailyLogLines(f);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Every file of a tree, as paths relative to its root.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

}  // namespace

TEST(NetPlayHistory, EventTextsOfIndexEntries) {
    LoadEventTypeTexts();
    using qpnetplay::HistoryEventText;
    auto word = [](unsigned e, unsigned s) {
        return uint32_t((e & 0xF) << 20 | (e >> 4 & 0x3) << 29 | (s & 0x1F) << 24);
    };
    const std::u16string g = EventTypeTexts[13], alarm = EventTypeTexts[3];
    struct Case { unsigned e, s; std::u16string text; };
    const Case cases[] = {
        {0, 0, u""},
        {0, 2, EventTypeTexts[18]},
        {1, 7, EventTypeTexts[1]},
        {2, 1, PowerOffTexts[1]},
        {2, 9, EventTypeTexts[2]},
        {3, 2, u"CH02 " + alarm},
        {4, 2, u"2 " + std::u16string(EventTypeTexts[4])},
        {4, 3, EventTypeTexts[4]},
        {13, 1, g + u"(Y)"},
        {13, 5, g + u"(?)"},
        {16, 4, u"CH04 " + std::u16string(EventTypeTexts[48])},
        {17, 0, EventTypeTexts[49]},
        {63, 0, u""},  // beyond the table: no text
    };
    for (const Case& c : cases) EXPECT_EQ(HistoryEventText(word(c.e, c.s)), c.text) << c.e << " " << c.s;
    EXPECT_EQ(qpnetplay::HistoryTimeText(1536141318), u"2018-09-05 09:55:18");
    EXPECT_EQ(qpnetplay::HistoryPositionText(0), u"0x00");
    EXPECT_EQ(qpnetplay::HistoryPositionText(0x1A200), u"0x1A200");
}

TEST(NetPlayHistory, FileNamesStayInTheDownloadFolder) {
    using qpnetplay::MakeHistoryFileNames;
    auto n = MakeHistoryFileNames("/dl/", "BUS7", true, u"2018-09-05 09:55:18", 0);
    EXPECT_EQ(n.dvr, "/dl/BUS7_20180905_095518.DVR");
    EXPECT_EQ(n.inx, "/dl/BUS7_20180905_095518.inx");
    for (const char* car : {"../../x", "..", "a/b", "a\\b", "x\n/"}) {
        n = MakeHistoryFileNames("/dl", car, true, u"2018-09-05 09:55:18", 0);
        ASSERT_EQ(n.dvr.rfind("/dl/", 0), 0u) << car;
        EXPECT_EQ(n.dvr.find('/', 4), std::string::npos) << car;
        EXPECT_EQ(fs::path(n.dvr).parent_path(), "/dl") << car;
    }
    // A preview only is named after the present (local) time.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 4;
    tm.tm_min = 5;
    tm.tm_sec = 6;
    tm.tm_isdst = -1;
    n = MakeHistoryFileNames("/dl", "BUS7", false, u"2018-09-05 09:55:18", std::mktime(&tm));
    EXPECT_EQ(n.dvr, "/dl/BUS7_2024_02_03_04_05_06.DVR");
    // Names the player could not take are refused whole.
    EXPECT_TRUE(MakeHistoryFileNames("/" + std::string(250, 'd'), "BUS7", true, u"2018-09-05 09:55:18", 0)
                    .dvr.empty());
}

TEST(NetPlayHistory, RecordedPlayFromTheCarMenu) {
    static int argc = 1;
    static char name[] = "net_play_history_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const std::string scratch = fixtures::TempDir("nethis");
    const std::string download = scratch + "/dl/in";
    ProgramFolder f = MakeProgramFolder("net-history", 0, {}, "[DownloadSetting]\r\nDefaultDir=" + download + "\r\n");
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    UseProgramFolder(f);
    SetHeadlessBoxAnswer(&AnswerBox);

    // The DVR's recording: 12 GOPs of four channels, one second apart, as
    // a .dvr/.inx pair; the simulator's stream side serves it.
    fixtures::RecordingOptions o = FourSmallChannels(12);
    o.firstTime = 1536141318;  // 2018-09-05 09:55:18
    const std::string pair = scratch + "/rec";
    ASSERT_EQ(fixtures::MakeRecording(pair, o).size(), 12u);
    qpsim::StreamDvr stream;
    ASSERT_TRUE(stream.LoadRecording(pair + ".dvr"));
    ASSERT_EQ(stream.indexEntries, 12);
    ASSERT_EQ(stream.Listen(linkproto::kDvrStreamPort), linkproto::kDvrStreamPort);

    qpsim::DvrConfig cfg = EastCar("BUS7");
    qpsim::DvrSim dvr(cfg);
    qpsim::DvrConfig evilCfg = cfg;
    evilCfg.carId = "../../x";
    qpsim::DvrSim evil(evilCfg);

    bool done = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            [&] {
                // The DVR's reports count the players its stream side serves.
                dvr.SetLinkCounter([&] { return stream.Links(); });
                ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
                dvr.StartReporting(500, 0);
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 1; }));
                auto linkKind = [&] {
                    for (int i = 0; i < List(dlg).GetCount(); ++i)
                        if (CarListItem* it = List(dlg).Item(i); it && it->Name == std::u16string(u"BUS7"))
                            return int(it->LinkKind);
                    return -1;
                };
                EXPECT_EQ(linkKind(), 0);

                // "Net Recorded Play" from the car menu, with the mouse: the
                // dialog lists the DVR's index.
                size_t boxes = BoxCount(f);
                ASSERT_TRUE(CarMenuPick(dlg, u"BUS7", kCmdRecordPlay)) << "Net Recorded Play is greyed";
                ASSERT_TRUE(WaitFor([&] { return dlg.HistoryDialog() && dlg.HistoryDialog()->IsWindowVisible(); }));
                CNetPlayHisDlg& his = *dlg.HistoryDialog();
                auto enabled = [&](int id) { return his.GetDlgItem(id)->IsWindowEnabled() != FALSE; };
                auto click = [&](int id) {
                    ASSERT_TRUE(enabled(id)) << id;
                    his.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
                };
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 2; }));
                ASSERT_TRUE(WaitFor([&] { return BoxShown(f, "Dowload time index data completed.", boxes); }));
                ASSERT_TRUE(WaitFor([&] { return his.LinkIdle(); }));
                CListCtrl* list = his.List();
                ASSERT_EQ(list->GetItemCount(), 12);
                EXPECT_EQ(list->GetItemText(0, 0), u"2018-09-05 09:55:18");
                EXPECT_EQ(list->GetItemText(0, 1), u"0x00");
                EXPECT_EQ(list->GetItemText(11, 0), u"2018-09-05 09:55:29");
                EXPECT_TRUE(enabled(IDC_NPH_DOWNLOAD_ONLY));
                EXPECT_FALSE(enabled(IDC_NPH_STOP));
                EXPECT_FALSE(dlg.play.fileOpenAllowed.load());

                // A range needs a start before its end.
                his.PickRow(4);
                his.PickRow(4);
                boxes = BoxCount(f);
                click(IDC_NPH_DOWNLOAD_ONLY);
                EXPECT_TRUE(BoxShown(f, "Illegal Start time or End time!", boxes));
                EXPECT_EQ(his.HistoryActivity(), 0);

                // Download Only of rows 2 to 6: the DVR's GOPs 2 to 6, under
                // the start row's time, played by the window afterwards.
                his.OnReset();
                his.PickRow(1);
                his.PickRow(5);
                EXPECT_EQ(his.StartEntry(), 2);
                EXPECT_EQ(his.EndEntry(), 6);
                click(IDC_NPH_DOWNLOAD_ONLY);
                EXPECT_FALSE(enabled(IDC_NPH_EXIT));
                EXPECT_TRUE(enabled(IDC_NPH_STOP));
                const std::string dvrFile = download + "/BUS7_20180905_095519.DVR";
                const std::string inxFile = download + "/BUS7_20180905_095519.inx";
                ASSERT_TRUE(WaitFor([&] { return his.HistoryActivity() == 2 && his.LinkIdle(); }));
                EXPECT_TRUE(enabled(IDC_NPH_EXIT));
                EXPECT_EQ(Names(download), (std::set<std::string>{"BUS7_20180905_095519.DVR",
                                                                  "BUS7_20180905_095519.inx"}));
                const auto got = qpsim::ReadRecordingGops(dvrFile);
                ASSERT_EQ(got.size(), 5u);
                for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == stream.gops[i + 1]) << i;
                EXPECT_EQ(RowState(dlg, u"BUS7"), 1);
                his.GrabImage().save(
                    QString::fromStdString(std::string(QP_BUILD_DIR) + "/net_play_history_dialog.png"));

                // Link Again after the transfer lists the index again.
                boxes = BoxCount(f);
                click(IDC_NPH_LINK_AGAIN);
                ASSERT_TRUE(WaitFor([&] { return BoxShown(f, "Dowload time index data completed.", boxes); }));
                ASSERT_TRUE(WaitFor([&] { return his.LinkIdle() && list->GetItemCount() == 12; }));

                // Download Preview of rows 1 to 12, slowly: it plays in the
                // window while it downloads; closing is refused meanwhile;
                // the stop asks, and Cancel removes both files.
                stream.historyIntervalMs = 1500;
                his.PickRow(0);
                his.PickRow(11);
                click(IDC_NPH_DOWNLOAD_PREVIEW);
                auto playText = [&](int id) {
                    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(id))->GetText();
                };
                // "playing.." and, with each GOP that arrives, "playing...".
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText().rfind(u"playing..", 0) == 0; }));
                ASSERT_TRUE(WaitFor([&] { return playText(IDC_PLATE_TEXT) == u"CAR-0001"; }));
                EXPECT_EQ(his.HistoryActivity(), 1) << "the download still runs";
                // Meanwhile the DVR reports one player linked ("1/2").
                EXPECT_TRUE(WaitFor([&] { return linkKind() == 1; })) << linkKind();
                dlg.GrabImage().save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/net_play_history.png"));
                boxes = BoxCount(f);
                his.SendMessage(WM_CLOSE);
                EXPECT_TRUE(BoxShown(f, "Not allowed!", boxes));
                EXPECT_TRUE(his.IsWindowVisible());
                g_saveAnswer = IDCANCEL;
                g_saveAsked = 0;
                click(IDC_NPH_STOP);
                EXPECT_EQ(g_saveAsked.load(), 1);
                EXPECT_EQ(his.HistoryActivity(), 0);
                EXPECT_TRUE(his.LinkIdle());
                EXPECT_EQ(Names(download), (std::set<std::string>{"BUS7_20180905_095519.DVR",
                                                                  "BUS7_20180905_095519.inx"}));
                // The stop ends the preview's play and closes the source.
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));

                // Download Only stopped half way with OK: the pair so far
                // is kept under its own names and holds whole GOPs.
                click(IDC_NPH_LINK_AGAIN);
                ASSERT_TRUE(WaitFor([&] { return his.LinkIdle() && list->GetItemCount() == 12; }));
                his.PickRow(2);
                his.PickRow(11);
                const uint32_t sentBefore = stream.GopsSent();
                click(IDC_NPH_DOWNLOAD_ONLY);
                ASSERT_TRUE(stream.WaitGopsSent(sentBefore + 2, std::chrono::seconds(30)));
                g_saveAnswer = IDOK;
                click(IDC_NPH_STOP);
                EXPECT_EQ(g_saveAsked.load(), 2);
                const std::string keptDvr = download + "/BUS7_20180905_095520.DVR";
                ASSERT_TRUE(fs::exists(keptDvr));
                ASSERT_TRUE(fs::exists(download + "/BUS7_20180905_095520.inx"));
                const auto kept = qpsim::ReadRecordingGops(keptDvr);
                ASSERT_GE(kept.size(), 1u);
                ASSERT_LT(kept.size(), 10u);
                for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i] == stream.gops[i + 2]) << i;
                for (const auto& n : Names(download)) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
                stream.historyIntervalMs = 0;

                // Exit: the dialog closes, remembers its place, the row is
                // back online and files may be opened again; the downloaded
                // pair plays in the window.
                click(IDC_NPH_EXIT);
                EXPECT_FALSE(his.IsWindowVisible());
                ASSERT_TRUE(WaitFor([&] { return dlg.play.fileOpenAllowed.load(); }));
                EXPECT_EQ(RowState(dlg, u"BUS7"), 1);
                CRect place;
                his.GetWindowRect(&place);
                EXPECT_EQ(g_AppConfig.NetPlayDlgX, place.left);
                EXPECT_NE(ReadFile(f.folder + "/config/AppConfig.ini").find("[NetPlayDlg]"), std::string::npos);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                // The link is gone: the DVR reports nobody linked again.
                EXPECT_TRUE(WaitFor([&] { return linkKind() == 0; })) << linkKind();
                dlg.Playback().OpenChosenFile(platform::Utf8ToU16(dvrFile));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
                ASSERT_TRUE(WaitFor([&] { return playText(IDC_TIME_TEXT).size() == 19; }));
                dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_CLOSE, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));

                // A car whose name is a path: its files stay in the
                // download folder.
                const std::set<std::string> scratchBefore = Tree(scratch);
                ASSERT_EQ(evil.Login(), linkproto::ACK_OK);
                evil.StartReporting(500, 0);
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"../../x") == 1; }));
                boxes = BoxCount(f);
                CarMenuCommand(dlg, u"../../x", kCmdRecordPlay);
                ASSERT_TRUE(WaitFor([&] { return his.IsWindowVisible(); }));
                ASSERT_TRUE(WaitFor([&] { return BoxShown(f, "Dowload time index data completed.", boxes); }));
                ASSERT_TRUE(WaitFor([&] { return his.LinkIdle() && list->GetItemCount() == 12; }));
                his.PickRow(0);
                his.PickRow(3);
                click(IDC_NPH_DOWNLOAD_ONLY);
                ASSERT_TRUE(WaitFor([&] { return his.HistoryActivity() == 2 && his.LinkIdle(); }));
                std::set<std::string> added;
                for (const auto& p : Tree(scratch))
                    if (!scratchBefore.count(p)) added.insert(p);
                EXPECT_EQ(added, (std::set<std::string>{"dl/in/.._.._x_20180905_095518.DVR",
                                                        "dl/in/.._.._x_20180905_095518.inx"}));
                EXPECT_EQ(qpsim::ReadRecordingGops(download + "/.._.._x_20180905_095518.DVR").size(), 4u);
                click(IDC_NPH_EXIT);
                EXPECT_FALSE(his.IsWindowVisible());

                constexpr int kLongGops = 90;
                // The car going offline: its link to the server closes, as
                // when the DVR dies. Returns once the window has seen it and
                // every message it posted then has been handled.
                auto carGoesOffline = [&] {
                    auto logouts = [&] { return LogCount(f, "dvr logout, carid:BUS7("); };
                    const auto before = logouts();
                    dvr.StopReporting();
                    dvr.Close();
                    ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 0 && logouts() > before; }));
                    bool flushed = false;
                    QMetaObject::invokeMethod(qApp, [&] { flushed = true; }, Qt::QueuedConnection);
                    ASSERT_TRUE(WaitFor([&] { return flushed; }));
                };
                auto openHistory = [&] {
                    const size_t from = BoxCount(f);
                    ASSERT_TRUE(CarMenuPick(dlg, u"BUS7", kCmdRecordPlay)) << "Net Recorded Play is greyed";
                    ASSERT_TRUE(WaitFor([&] { return his.IsWindowVisible(); }));
                    ASSERT_TRUE(WaitFor([&] { return BoxShown(f, "Dowload time index data completed.", from); }));
                    ASSERT_TRUE(WaitFor([&] { return his.LinkIdle() && list->GetItemCount() == kLongGops; }));
                };

                // A recording that plays far longer than the steps below
                // take, served once no player is linked any more.
                ASSERT_TRUE(WaitFor([&] { return stream.Links() == 0; }));
                fixtures::RecordingOptions lo = FourSmallChannels(kLongGops);
                lo.firstTime = o.firstTime;
                ASSERT_EQ(fixtures::MakeRecording(scratch + "/long", lo).size(), size_t(kLongGops));
                ASSERT_TRUE(stream.LoadRecording(scratch + "/long.dvr"));

                // A finished "Download Preview" plays from the local pair:
                // its car going offline afterwards leaves the preview alone.
                ASSERT_NO_FATAL_FAILURE(openHistory());
                his.PickRow(0);
                his.PickRow(kLongGops - 1);
                click(IDC_NPH_DOWNLOAD_PREVIEW);
                ASSERT_TRUE(WaitFor([&] {
                    return his.HistoryActivity() == 2 && his.LinkIdle() && dlg.play.PlayState.load() == 2;
                }));
                EXPECT_EQ(static_cast<CProgressCtrl*>(his.GetDlgItem(IDC_NPH_PROGRESS))->GetPos(), 100);
                auto stops = [&] { return LogCount(f, "stop ok."); };
                const size_t stopsBefore = stops();
                boxes = BoxCount(f);
                g_saveAsked = 0;
                ASSERT_NO_FATAL_FAILURE(carGoesOffline());
                EXPECT_FALSE(BoxShown(f, "DVR offline", boxes));
                EXPECT_EQ(g_saveAsked.load(), 0);
                EXPECT_EQ(his.HistoryActivity(), 2);
                EXPECT_EQ(dlg.play.PlayState.load(), 2);
                EXPECT_TRUE(enabled(IDC_NPH_STOP));
                // It goes on playing: its time moves on, twice, and the
                // player was told no stop.
                for (int i = 0; i < 2; ++i) {
                    const std::u16string shown = playText(IDC_TIME_TEXT);
                    EXPECT_TRUE(WaitFor([&] { return playText(IDC_TIME_TEXT) != shown; }));
                }
                EXPECT_EQ(dlg.play.PlayState.load(), 2);
                EXPECT_EQ(stops(), stopsBefore);
                EXPECT_EQ(Names(download).count("BUS7_20180905_095518.DVR"), 1u);
                // Stop ends the preview's play (the source stays open
                // until the dialog is left); the kept pair stays.
                click(IDC_NPH_STOP);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 1; }));
                EXPECT_EQ(Names(download).count("BUS7_20180905_095518.inx"), 1u);
                click(IDC_NPH_EXIT);
                EXPECT_FALSE(his.IsWindowVisible());
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));

                // Offline while the transfer still runs: "DVR offline", and
                // the transfer ends as with Stop.
                ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
                dvr.StartReporting(500, 0);
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 1; }));
                ASSERT_NO_FATAL_FAILURE(openHistory());
                stream.historyIntervalMs = 1500;
                his.PickRow(0);
                his.PickRow(kLongGops - 1);
                click(IDC_NPH_DOWNLOAD_PREVIEW);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 2; }));
                EXPECT_EQ(his.HistoryActivity(), 1) << "the download still runs";
                boxes = BoxCount(f);
                g_saveAnswer = IDCANCEL;
                g_saveAsked = 0;
                ASSERT_NO_FATAL_FAILURE(carGoesOffline());
                EXPECT_TRUE(BoxShown(f, "DVR offline", boxes));
                EXPECT_EQ(g_saveAsked.load(), 1);
                EXPECT_EQ(his.HistoryActivity(), 0);
                EXPECT_TRUE(his.LinkIdle());
                EXPECT_FALSE(enabled(IDC_NPH_STOP));
                EXPECT_EQ(Names(download).count("BUS7_20180905_095518.DVR"), 0u);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                stream.historyIntervalMs = 0;
                click(IDC_NPH_EXIT);
                EXPECT_FALSE(his.IsWindowVisible());
            }();
            done = true;
            dvr.StopReporting();
            evil.StopReporting();
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    SetHeadlessBoxAnswer(nullptr);
    EXPECT_TRUE(done);
    EXPECT_TRUE(LogHas(f, "recorded net data download completed."));
    EXPECT_TRUE(LogHas(f, "close ok."));
    // Stopping a transfer while its preview plays, and leaving the dialog
    // after a stopped transfer or a "Download Only", ask the player for no
    // close or stop it must refuse: no error line reaches the log.
    EXPECT_FALSE(LogHas(f, "ErrorCode: ")) << [&] {
        std::string all;
        for (const auto& l : DailyLogLines(f)) all += l + "\n";
        return all;
    }();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::remove_all(f.root, ec);
}
