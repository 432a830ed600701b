// Live play of a car over the network from the main window's car list, in
// this process and headless: a simulated DVR logs in to the window's link
// server, its stream side answers on the DVR's stream port with real GOPs
// made by the fixture library, and its talkback side takes the microphone
// (the silent test source). The car menu's "Net Realtime Play" opens the
// parameter dialog; OK plays the car live, its row shows it connected, the
// talk button carries audio to the DVR, and Stop brings the row back online.
// A second car plays over a link the DVR makes back to the player. Neither
// request leaves a player error in the operation log.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/netplay/net_play.h"
#include "app/netplay/net_play_param_dlg.h"
#include "linkproto/protocol.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "net_play_helpers.h"
#include "program_folder.h"
#include "talkback/dvr_receiver.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/dvr_sim.h"
#include "tools/sim/stream_dvr.h"

using namespace spinetest;
using namespace netplaytest;

TEST(NetPlayWindow, LinkModeChoiceByLinkKindRunModeAndChannelByte) {
    using qpnetplay::LinkModeChoice;
    struct Case { int kind, run; uint8_t byte; int mode; };
    const Case cases[] = {
        {0, 0, 0x00, 0}, {0, 1, 0x00, 0}, {0, 0, 0x01, 4}, {0, 1, 0x01, 1},
        {1, 0, 0x00, 0}, {1, 0, 0x02, 4}, {1, 1, 0x10, 5}, {1, 0, 0x10, 0}, {1, 1, 0x00, 0}, {1, 1, 0x01, 1},
        {2, 0, 0x10, qpnetplay::kLinkRefused}, {2, 1, 0x01, qpnetplay::kLinkRefused}, {2, 1, 0x10, 5},
        {3, 0, 0x00, 0}, {3, 1, 0x10, 1}, {4, 0, 0x40, 4}, {3, 1, 0x50, 5},
        {3, 0, 0x20, qpnetplay::kLinkNothing}, {5, 1, 0x30, qpnetplay::kLinkNothing}, {3, 0, 0x60, qpnetplay::kLinkNothing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinkModeChoice(c.kind, c.run, c.byte), c.mode) << c.kind << " " << c.run << " " << int(c.byte);
}

TEST(NetPlayWindow, ParameterListsAndRecordFields) {
    using namespace qpnetplay;
    EXPECT_EQ(StreamListPosition(4), 2);
    EXPECT_EQ(StreamOfPosition(2), 4);
    EXPECT_EQ(StreamOfPosition(-1), 0);
    EXPECT_EQ(FrameRateListPosition(20), 16);
    EXPECT_EQ(FrameRateListPosition(25), 17);
    EXPECT_EQ(FrameRateListPosition(30), 18);
    EXPECT_EQ(FrameRateOfPosition(0), 0);
    EXPECT_EQ(VideoModeOfRate(0), 0);
    EXPECT_EQ(VideoModeOfRate(1), 2);
    EXPECT_EQ(FrameRateOfPosition(18), 30);
    EXPECT_EQ(VideoModeOfRate(30), 1);
}

TEST(NetPlayWindow, LivePlayFromTheCarMenuWithTalkback) {
    static int argc = 1;
    static char name[] = "net_play_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder f = MakeProgramFolder("net-play", 0);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    UseProgramFolder(f);

    // The DVR's stream side on its stream port: four channels, a GOP every
    // 200 ms.
    fixtures::RecordingOptions o = FourSmallChannels(20);
    qpsim::StreamDvr stream;
    stream.gops = fixtures::MakeGops(o);
    qpsim::ChainGops(stream.gops);
    stream.intervalMs = 200;
    ASSERT_EQ(stream.Listen(2200), 2200);

    qpsim::DvrConfig cfg = EastCar("BUS7");
    qpsim::DvrSim dvr(cfg);
    qpsim::DvrConfig backCfg = cfg;
    backCfg.carId = "BUS8";
    backCfg.linkFlags = 0x01;
    qpsim::DvrSim back(backCfg);
    std::atomic<int> connectBacks{0}, backPort{0}, backKind{-1};
    back.SetStreamConnectBack([&](const std::string&, uint16_t port, uint8_t kind) {
        backPort = port;
        backKind = kind;
        if (stream.ConnectBack(port)) ++connectBacks;
    });

    bool done = false;
    ParamDialogAnswer answer;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            auto scenario = [&] {
                ASSERT_TRUE(dvr.StartTalkback());
                ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
                dvr.StartReporting(500, 0);
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 1; }));

                // Enter and Escape in the car list leave the list on screen.
                List(dlg).SetFocus();
                for (const int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
                    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                    QCoreApplication::sendEvent(List(dlg).Widget(), &press);
                }
                EXPECT_TRUE(dlg.CarListPanel()->IsWindowVisible());

                // The car menu's "Net Realtime Play" on the selected row.
                answer.Arm();
                CarMenuCommand(dlg, u"BUS7", kCmdLivePlay);
                // "playing.." may give way to "playing..." (the first GOP) before
                // a poll sees it: either says the play started.
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText().rfind(u"playing..", 0) == 0; }));
                EXPECT_EQ(answer.shown, 1);
                EXPECT_TRUE(answer.box1Checked);
                EXPECT_TRUE(answer.box4Enabled);
                EXPECT_FALSE(answer.box5Enabled);
                // Connected row, a direct link (server mode, link kind 1).
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 2; }));
                EXPECT_EQ(dlg.play.NetPlayKind.load(), 0);
                EXPECT_TRUE(WaitFor([&] { return stream.Count(linkproto::CMD_LIVE_REQ) >= 1; }));
                ASSERT_TRUE(WaitFor([&] { return stream.GopsSent() >= 5; }));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing..."; }));
                EXPECT_TRUE(LogHas(f, "initialization of opening realtime net data ok."));
                // Live pictures reach the grid: the play texts follow the
                // frames (the recording's car id and time).
                auto playText = [&](int id) {
                    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(id))->GetText();
                };
                ASSERT_TRUE(WaitFor([&] { return playText(IDC_PLATE_TEXT) == u"CAR-0001"; }));
                ASSERT_TRUE(WaitFor([&] { return playText(IDC_TIME_TEXT).size() == 19; }));
                dlg.GrabImage().save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/net_play_live.png"));

                // Talkback: the library reports the link; the talk button is
                // shown and carries the microphone to the DVR while pressed.
                TalkReachesTheDvr(dlg, f, dvr);
                if (::testing::Test::HasFatalFailure()) return;
                CSkinButton* talk = dlg.PictureButton(IDC_BTN_TALK_ON);

                // Stop: the live source closes, the row is online again, the
                // talkback is released and its button hidden.
                dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STOP, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 1; }));
                EXPECT_FALSE(talk->IsWindowVisible());
                EXPECT_EQ(dlg.play.CurrentTarget.name[0], 0);
                // The car keeps its parameters for the next time.
                CListBoxEx& l2 = List(dlg);
                for (int i = 0; i < l2.GetCount(); ++i)
                    if (CarListItem* it = l2.Item(i); it && std::u16string(it->Name) == u"BUS7") {
                        // Copies: the record is packed.
                        EXPECT_EQ(uint32_t{it->NetPlay.ChannelMask}, 0xFu);
                        EXPECT_EQ(std::string(it->NetPlay.DvrAddress), "127.0.0.1");
                        EXPECT_EQ(int32_t{it->NetPlay.ChannelCount}, 4);
                    }

                // Connect-back (link mode 4): a car whose channel byte has a
                // low half, on a server. The player listens, the server
                // orders the DVR to connect to it, and the stream comes over
                // the DVR's link.
                ASSERT_EQ(back.Login(), linkproto::ACK_OK);
                back.StartReporting(500, 0);
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS8") == 1; }));
                back.SetPosition("12131.0000E", "2504.0000N", 30);
                ASSERT_TRUE(WaitFor([&] {
                    for (int i = 0; i < List(dlg).GetCount(); ++i)
                        if (CarListItem* it = List(dlg).Item(i);
                            it && std::u16string(it->Name) == u"BUS8" && it->LinkState == 0x01)
                            return true;
                    return false;
                }));
                const uint32_t sentBefore = stream.GopsSent();
                CarMenuCommand(dlg, u"BUS8", kCmdLivePlay);
                ASSERT_TRUE(WaitFor([&] { return answer.shown == 2; }));
                EXPECT_EQ(dlg.play.NetPlayKind.load(), 4);
                ASSERT_TRUE(WaitFor([&] { return connectBacks.load() == 1; }));
                EXPECT_EQ(backPort.load(), linkproto::kConnectBackPort);
                EXPECT_EQ(backKind.load(), 0);
                ASSERT_TRUE(WaitFor([&] { return stream.GopsSent() >= sentBefore + 5; }));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing..."; }));
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS8") == 2; }));
                dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STOP, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS8") == 1; }));
                // Both requests came while nothing was open: the preparation
                // asked the player for nothing it had to refuse, so the log
                // holds no player errors.
                EXPECT_FALSE(LogHas(f, "ErrorCode:"));

                // Parameters the player refuses (no channel ticked): the
                // box, and nothing stays open in the player, so the next
                // play opens at the first try.
                answer.tick = 0;
                CarMenuCommand(dlg, u"BUS7", kCmdLivePlay);
                ASSERT_TRUE(WaitFor([&] {
                    const auto boxes = ReadLines(f.boxLog);
                    return std::find(boxes.begin(), boxes.end(), "realtime net data open fail!") != boxes.end();
                }));
                EXPECT_EQ(answer.shown, 3);
                ASSERT_TRUE(WaitFor([&] { return LibraryEntryTable::zTellOpenedType() == SOURCE_NONE; }))
                    << "open in the player: " << LibraryEntryTable::zTellOpenedType();
                answer.tick = 0xF;
                // (BUS7's row is still selected: a second selection would
                // clear it, so the other car plays.)
                CarMenuCommand(dlg, u"BUS8", kCmdLivePlay);
                ASSERT_TRUE(WaitFor([&] { return answer.shown == 4; }));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing..."; }));
                dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STOP, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                const auto boxes = ReadLines(f.boxLog);
                EXPECT_EQ(std::count(boxes.begin(), boxes.end(), std::string("realtime net data open fail!")), 1);

                // A DVR that takes the request and sends no video: after the
                // bound the status line says so, the source closes and the
                // row is online again; no box.
                stream.streamOnRequest = false;
                const size_t requests = stream.Count(linkproto::CMD_LIVE_REQ);
                CarMenuCommand(dlg, u"BUS7", kCmdLivePlay);
                ASSERT_TRUE(WaitFor([&] { return answer.shown == 5; }));
                ASSERT_TRUE(WaitFor([&] { return stream.Count(linkproto::CMD_LIVE_REQ) > requests; }));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"buffering.."; }));
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; },
                                    int(qpplay::PlaybackController::kNoPictureBoundMs) + kDeadlineMs))
                    << platform::U16ToUtf8(dlg.StatusText().GetText());
                EXPECT_EQ(dlg.StatusText().GetText(), u"data request fail, play later!");
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS7") == 1; }));
                EXPECT_EQ(ReadLines(f.boxLog), boxes);
                stream.streamOnRequest = true;
            };
            scenario();
            done = true;
            answer.timer.stop();
            dvr.StopReporting();
            back.StopReporting();
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(LogHas(f, "close ok."));
}
