// Live play through the server's bypass relay: a server-mode program runs
// as its own process with a relay DVR simulator logged in; this process is
// a client-mode program logged in to it. The car menu's "Net Realtime
// Play" on the client goes through the connector (link mode 5 for a car
// of link kind 1 whose channel byte has a high half), the DVR follows the
// server's bypass order, and its GOPs reach the client's grid. The DVR
// takes talkback as a DVR does: the talk button carries the microphone to it
// and no talkback box comes up over the picture.
#include <signal.h>

#include <QElapsedTimer>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "appcore/app_config.h"
#include "app/main_dlg.h"
#include "linkproto/protocol.h"
#include "net_play_helpers.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "program_folder.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/relay_sims.h"
#include "tools/sim/stream_dvr.h"

using namespace spinetest;
using namespace netplaytest;

TEST(NetPlayRelay, ClientPlaysACarThroughTheServersRelay) {
    static int argc = 1;
    static char name[] = "net_play_relay_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder server = MakeProgramFolder("relay-server", 0);
    std::ofstream(server.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    ProgramFolder client = MakeProgramFolder("relay-client", 1);
    {
        const std::string ini = client.folder + "/config/AppConfig.ini";
        std::string text = ReadFile(ini);
        const std::string at = "ServerIp=127.0.0.1\r\n";
        text.insert(text.find(at) + at.size(), "UserName=accEast\r\nPassWord=pwEast\r\n");
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    }
    pid_t serverPid = Start(server, 600000);
    ASSERT_TRUE(WaitForPort(1200, 15000));

    fixtures::RecordingOptions o = FourSmallChannels(20);
    qpsim::RelayDvrOptions ro;
    ro.gops = fixtures::MakeGops(o);
    qpsim::ChainGops(ro.gops);
    ro.intervalMs = 200;
    qpsim::DvrConfig cfg = EastCar("BUS9");
    cfg.connection = 1;
    cfg.linkFlags = 0x11;
    qpsim::RelayDvrSim dvr(cfg, ro);
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(dvr.StartTalkback());
    dvr.StartReporting(500, 0);

    UseProgramFolder(client);

    bool done = false;
    ParamDialogAnswer answer;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            [&] {
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS9") == 1; }));
                // A row takes the link kind of the car's reports once it
                // changes: the car moves.
                dvr.SetPosition("12131.0000E", "2504.0000N", 30);
                ASSERT_TRUE(WaitFor([&] {
                    for (int i = 0; i < List(dlg).GetCount(); ++i)
                        if (CarListItem* it = List(dlg).Item(i); it && it->LinkKind == 1) return true;
                    return false;
                }));
                answer.Arm();
                CarMenuCommand(dlg, u"BUS9", kCmdLivePlay);
                ASSERT_TRUE(WaitFor([&] { return answer.shown == 1; }));
                EXPECT_EQ(dlg.play.NetPlayKind.load(), 5);
                ASSERT_TRUE(dvr.WaitStream(std::chrono::seconds(15)));
                ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing..."; }));
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS9") == 2; }));
                auto playText = [&](int id) {
                    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(id))->GetText();
                };
                ASSERT_TRUE(WaitFor([&] { return playText(IDC_PLATE_TEXT) == u"CAR-0001"; }));
                EXPECT_GE(dvr.Stream()->GopsSent(), 1u);
                dlg.GrabImage().save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/net_play_relay.png"));

                // Talkback beside the relayed video: the talk button is
                // offered and carries the microphone to the DVR.
                TalkReachesTheDvr(dlg, client, dvr);
                if (::testing::Test::HasFatalFailure()) return;
                EXPECT_GE(dvr.Stream()->GopsSent(), 2u);

                dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STOP, BN_CLICKED), 0);
                ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState.load() == 0; }));
                ASSERT_TRUE(WaitFor([&] { return RowState(dlg, u"BUS9") == 1; }));
                // The relay ends the viewer's link once the DVR has stopped:
                // the operator's stop is no link break.
                ASSERT_TRUE(WaitFor([&] { return LogHas(client, "close ok."); }));
                ASSERT_TRUE(WaitFor([&] { return !dvr.Stream() || !dvr.Stream()->Connected(); }));
                QElapsedTimer settle;
                settle.start();
                qpwin::PumpUntil([&] { return settle.elapsed() > 1000; }, 5000);
                EXPECT_FALSE(LogHas(client, "play link is breakup")) << "stop seen as a link break";
                EXPECT_FALSE(LogHas(client, "ErrorCode:"));
                for (const auto& box : ReadLines(client.boxLog)) {
                    EXPECT_NE(box, "Link break...");
                    EXPECT_NE(box, "Talkback link faile!");
                }
            }();
            done = true;
            answer.timer.stop();
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(LogHas(client, "close ok."));
    dvr.StopReporting();
    ASSERT_EQ(::kill(serverPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(serverPid, 30000), 0);
}
