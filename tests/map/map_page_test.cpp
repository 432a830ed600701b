// The map side in a real browser (headless Qt WebEngine): the browser
// control gives its bridge only to the program's own pages; the main window
// in server mode with the local map page puts simulated DVRs on the map,
// moves them, follows the selected car, shows hostile car ids as text,
// draws the played car's track, deletes a car, and moves the car list and
// the map into the pop-out window and back. Screenshots of both windows go
// to the build folder.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "app/user_messages.h"
#include "platform/browser/browser.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/dvr_sim.h"

namespace fs = std::filesystem;
using namespace spinetest;

namespace {

constexpr int kDeadlineMs = 30000;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        platform::Sleep(5);
    }
    return true;
}

// Calls a page function and waits for its outcome.
struct CallResult {
    bool called = false, answered = false, ok = false;
    std::u16string value;
};
CallResult Call(CWebPage page, const std::u16string& fn, const std::vector<std::u16string>& args = {}) {
    auto r = std::make_shared<CallResult>();
    r->called = page.InvokeScript(fn, args, [r](bool ok, const std::u16string& v) {
        r->answered = true;
        r->ok = ok;
        r->value = v;
    });
    if (r->called) WaitFor([r] { return r->answered; });
    return *r;
}

QJsonObject State(CWebPage page) {
    const CallResult r = Call(page, u"GetMapState");
    if (!r.ok) return {};
    return QJsonDocument::fromJson(QString::fromStdU16String(r.value).toUtf8()).object();
}

QJsonObject Marker(const QJsonObject& state, const QString& name) {
    for (const auto& m : state.value("markers").toArray())
        if (m.toObject().value("name").toString() == name) return m.toObject();
    return {};
}

// Waits until the car's marker satisfies pred (the page is asked again and
// again).
bool WaitMarker(CWebPage page, const QString& name, const std::function<bool(const QJsonObject&)>& pred) {
    return WaitFor([&] {
        const QJsonObject m = Marker(State(page), name);
        return !m.isEmpty() && pred(m);
    });
}

bool Near(double a, double b) { return std::fabs(a - b) < 1e-4; }

// The window's picture once the page in it has painted (the first grabs
// of a fresh page are blank).
QImage Picture(CWnd& window) {
    QImage image;
    WaitFor([&] {
        image = window.GrabImage();
        if (image.isNull()) return false;
        const QRgb first = image.pixel(image.width() - 40, image.height() / 2);
        for (int y = 100; y < image.height() - 10; y += 17)
            if (image.pixel(image.width() - 40, y) != first) return true;
        return false;
    });
    return image;
}

void SavePicture(CWnd& window, const std::string& name) {
    const QImage image = Picture(window);
    fs::create_directories(std::string(QP_BUILD_DIR) + "/screenshots");
    EXPECT_TRUE(image.save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/screenshots/" + name)));
}

qpsim::DvrConfig Dvr(const std::string& id, uint8_t last) {
    qpsim::DvrConfig c;
    c.carId = id;
    c.mac[5] = last;
    c.account = "accEast";
    c.password = "pwEast";
    return c;
}

const char kGroups[] =
    "[GISGroup]\r\nGroupNum=1\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n";

// ---- the browser control and its bridge ----------------------------------------------

void CheckBridge(const std::string& pageFolder) {
    CWnd host;
    ASSERT_TRUE(host.CreateEx(0, u"QpWnd", u"browser", WS_POPUP, CRect(0, 0, 400, 300), nullptr, 0));
    host.ShowWindow(SW_SHOW);
    CExplorer1 browser;
    ASSERT_TRUE(browser.Create(CRect(0, 0, 400, 300), &host, 1));
    std::vector<std::u16string> texts;
    browser.OnBeforeNavigate = [&](const std::u16string& url) {
        if (url.rfind(u"app:", 0) == 0) texts.push_back(url);
        return url.rfind(u"app:", 0) == 0;
    };
    CWebPage page(&browser);
    EXPECT_FALSE(page.CallPageFunction(u"ClearAll_O"));  // nothing loaded yet

    // A copy of the no-network page outside the program's page folder
    // loads and answers calls, but has no bridge: no ready text arrives.
    const std::string outside = fs::temp_directory_path().string() + "/qp-map-outside-" + std::to_string(::getpid());
    fs::create_directories(outside);
    for (const char* f : {"no_net.html", "no_net.js", "map.css"})
        fs::copy_file(pageFolder + "/" + f, outside + "/" + f, fs::copy_options::overwrite_existing);
    browser.Navigate(platform::Utf8ToU16(outside + "/no_net.html"));
    ASSERT_TRUE(WaitFor([&] { return browser.DocumentReady(); }));
    EXPECT_FALSE(browser.BridgeGiven());
    EXPECT_EQ(Call(page, u"GetMapState").value, u"{\"page\":\"no_net\",\"markers\":[]}");
    platform::Sleep(300);
    QApplication::processEvents();
    EXPECT_TRUE(texts.empty());

    // The same page from the program's folder gets it and reports ready.
    browser.Navigate(platform::Utf8ToU16(pageFolder + "/no_net.html"));
    ASSERT_TRUE(WaitFor([&] { return !texts.empty(); }));
    EXPECT_TRUE(browser.BridgeGiven());
    EXPECT_EQ(texts.front(), u"app:MapReady&");
    // The no-network page answers every map function without a fault.
    for (const char16_t* fn : {u"ModifyMark_O", u"ClearAll_N", u"AddGLatLng_N", u"SelMarker", u"DelMark_O"})
        EXPECT_TRUE(Call(page, fn, {u"online", u"a", u"b", u"1", u"2", u"m"}).ok) << platform::U16ToUtf8(fn);
    EXPECT_EQ(Call(page, u"onGeoFenceRange", {u"1", u"2", u"g"}).value, u"inside");
    // A function the page lacks: the call goes out, the page says no.
    const CallResult missing = Call(page, u"NoSuchFunction");
    EXPECT_TRUE(missing.called);
    EXPECT_FALSE(missing.ok);
    fs::remove_all(outside);
    browser.DestroyWindow();
    host.DestroyWindow();
}

// ---- the main window ---------------------------------------------------------------------

void CheckMainWindow(CQuorvelPlayerDlg& dlg) {
    CExplorer1& browser = dlg.MapBrowser();
    CWebPage main = dlg.MainMapPage();
    ASSERT_TRUE(WaitFor([&] { return dlg.MapReadyFlag == 1; }));
    EXPECT_TRUE(browser.BridgeGiven());
    EXPECT_EQ(State(main).value("page").toString(), "map");
    EXPECT_EQ(State(main).value("tiles").toString(), "");  // the offline grid

    // The link server starts on the window's network thread, which may come
    // after the page is ready: its login port is waited for first.
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kDeadlineMs));

    // A DVR logs in with a position: its marker appears, online.
    qpsim::DvrSim van(Dvr("VAN07", 7));
    van.SetPosition("12115.0000E", "2430.0000N", 40);
    ASSERT_EQ(van.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(van.SendStatus());
    ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) {
        return m.value("status").toString() == "online" && Near(m.value("lat").toDouble(), 24.5) &&
               Near(m.value("lng").toDouble(), 121.25);
    }));
    QJsonObject m = Marker(State(main), "VAN07");
    EXPECT_EQ(m.value("mac").toString(), "00-1a-2b-3c-4d-07");
    EXPECT_EQ(m.value("label").toString(), "VAN07");

    // It reports a new position: the marker moves.
    van.SetPosition("12130.0000E", "2445.0000S", 40);
    ASSERT_TRUE(van.SendStatus());
    ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) {
        return Near(m.value("lat").toDouble(), -24.75) && Near(m.value("lng").toDouble(), 121.5);
    }));

    // Its row is selected: the map pans to it, the strip shows the position.
    CCarInfoDlg* panel = dlg.CarListPanel();
    ASSERT_NE(panel, nullptr);
    int row = -1;
    ASSERT_TRUE(WaitFor([&] {
        row = panel->m_list.FindCarRow("VAN07", van.Config().mac);
        return row >= 0;
    }));
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) { return m.value("selected").toBool(); }));
    const QJsonArray centre = State(main).value("center").toArray();
    EXPECT_NEAR(centre.at(0).toDouble(), -24.75, 0.01);
    EXPECT_NEAR(centre.at(1).toDouble(), 121.5, 0.01);
    auto* caption = static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_MAP_CAPTION));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->GetText(), u"longitude:121.500000,latitude:-24.75000");

    // Hostile car ids stay text and run nothing.
    qpsim::DvrSim quote(Dvr("x');alert(1)//", 8));
    quote.SetPosition("12116.0000E", "2431.0000N", 0);
    qpsim::DvrSim markup(Dvr("<img src=x>", 9));
    markup.SetPosition("12117.0000E", "2432.0000N", 0);
    ASSERT_EQ(quote.Login(), linkproto::ACK_OK);
    ASSERT_EQ(markup.Login(), linkproto::ACK_OK);
    // The selected car keeps the others' markers coming only when no row is
    // selected: the selection goes first.
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitFor([&] { return panel->m_list.CurrentSelection() == -1; }));
    ASSERT_TRUE(quote.SendStatus());
    ASSERT_TRUE(markup.SendStatus());
    ASSERT_TRUE(WaitMarker(main, "x');alert(1)//", [](const QJsonObject& m) {
        return m.value("label").toString() == "x');alert(1)//" && m.value("labelElements").toInt() == 0;
    }));
    ASSERT_TRUE(WaitMarker(main, "<img src=x>", [](const QJsonObject& m) {
        return m.value("label").toString() == "<img src=x>" && m.value("labelElements").toInt() == 0;
    }));
    // A longer payload straight through the page call.
    const std::u16string payload = u"<img src=x onerror=\"window.__hit=1\">\");window.__hit=1;(\"";
    EXPECT_TRUE(Call(main, u"ModifyMark_O", {u"warning", u"00-00-00-00-00-0a", payload, u"24.6", u"121.3", u"<b>m</b>"}).ok);
    m = Marker(State(main), QString::fromStdU16String(payload));
    EXPECT_EQ(m.value("label").toString(), QString::fromStdU16String(payload));
    EXPECT_EQ(m.value("model").toString(), "<b>m</b>");
    EXPECT_EQ(State(main).value("images").toInt(), 0);
    EXPECT_TRUE(Call(main, u"DelMark_O", {payload, u"00-00-00-00-00-0a"}).ok);

    // The played car's track.
    qpplay::StoreTrackPoint({u"VAN07", u"1700000000", u"24.500000", u"121.250000"});
    dlg.SendMessage(WM_QP_MAP_MARKER, MAP_ADD_TRACK_POINT, 0);
    qpplay::StoreTrackPoint({u"VAN07", u"1700000001", u"24.501000", u"121.251000"});
    dlg.SendMessage(WM_QP_MAP_MARKER, MAP_ADD_TRACK_POINT, 0);
    ASSERT_TRUE(WaitFor([&] { return State(main).value("track").toObject().value("points").toArray().size() == 2; }));
    // A different car's first point starts a new track.
    qpplay::StoreTrackPoint({u"BUS01", u"1700000002", u"24.6", u"121.3"});
    dlg.SendMessage(WM_QP_MAP_MARKER, MAP_ADD_TRACK_POINT, 0);
    ASSERT_TRUE(WaitFor([&] {
        const QJsonObject t = State(main).value("track").toObject();
        return t.value("key").toString() == "BUS01" && t.value("points").toArray().size() == 1;
    }));
    SavePicture(dlg, "map-main-window.png");
    dlg.SendMessage(WM_QP_MAP_MARKER, MAP_CLEAR_TRACK, 0);
    ASSERT_TRUE(WaitFor([&] { return State(main).value("track").toObject().value("points").toArray().isEmpty(); }));

    // It logs out and its link closes: the marker turns offline.
    ASSERT_EQ(van.Logout(), linkproto::ACK_OK);
    van.Close();
    ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) { return m.value("status").toString() == "offline"; }));

    // Double Screen: the list and a map with the markers in the pop-out.
    dlg.SendMessage(WM_COMMAND, ID_CMD_DOUBLE_SCREEN, 0);
    CQuorvelInfoDlg* popOut = dlg.InfoDlg();
    ASSERT_TRUE(popOut && popOut->GetSafeHwnd());
    EXPECT_TRUE(popOut->IsWindowVisible());
    EXPECT_EQ(dlg.CarListInMainWindow, 0);
    EXPECT_EQ(panel->GetParent(), popOut);
    CWebPage pane = popOut->Pane().Page();
    ASSERT_TRUE(WaitMarker(pane, "VAN07", [](const QJsonObject& m) { return m.value("status").toString() == "offline"; }));
    ASSERT_TRUE(WaitMarker(pane, "x');alert(1)//", [](const QJsonObject& m) { return m.value("status").toString() == "online"; }));
    EXPECT_TRUE(State(main).value("markers").toArray().isEmpty());
    // Selecting a car there fills the pop-out's strip.
    row = panel->m_list.FindCarRow("VAN07", van.Config().mac);
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitMarker(pane, "VAN07", [](const QJsonObject& m) { return m.value("selected").toBool(); }));
    EXPECT_EQ(popOut->InfoText(), u"longitude:121.500000,latitude:-24.75000");
    // The toggle bar hides the list and widens the map.
    CRect before, after;
    popOut->Pane().GetWindowRect(&before);
    popOut->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_INFO_TOGGLE, BN_CLICKED), 0);
    popOut->Pane().GetWindowRect(&after);
    EXPECT_TRUE(popOut->ListHidden());
    EXPECT_EQ(after.Width(), before.Width() + 170);
    popOut->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_INFO_TOGGLE, BN_CLICKED), 0);
    EXPECT_FALSE(popOut->ListHidden());
    SavePicture(*popOut, "map-pop-out-window.png");

    // Its close glyph brings them back.
    popOut->DrawFrame();
    CRect wr;
    popOut->GetWindowRect(&wr);
    const int f = ::GetSystemMetrics(SM_CXFIXEDFRAME);
    const CPoint close(wr.right - f - 21 + 8, wr.top + f + 3 + 8);
    popOut->SendMessage(WM_NCLBUTTONDOWN, HTCLOSE, MAKELPARAM(close.x, close.y));
    ASSERT_TRUE(WaitFor([&] { return dlg.CarListInMainWindow == 1; }));
    EXPECT_FALSE(popOut->IsWindowVisible());
    EXPECT_EQ(panel->GetParent(), &dlg);
    ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) { return m.value("status").toString() == "offline"; }));

    // Delete a car: its marker goes.
    row = panel->m_list.FindCarRow("<img src=x>", markup.Config().mac);
    ASSERT_GE(row, 0);
    dlg.SendMessage(WM_QP_DELETE_CAR, panel->m_list.Item(row)->Key, 0);
    ASSERT_TRUE(WaitFor([&] { return Marker(State(main), "<img src=x>").isEmpty(); }));
    EXPECT_LT(panel->m_list.FindCarRow("<img src=x>", markup.Config().mac), 0);
    EXPECT_FALSE(Marker(State(main), "VAN07").isEmpty());
}

}  // namespace

TEST(MapPage, BridgeMarkersTrackAndPopOut) {
    static int argc = 1;
    static char name[] = "map_page_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder f = MakeProgramFolder("map", 0, {}, "[UnitSetting]\r\nDefaultMapType=1\r\n");
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    fs::create_directories(f.folder + "/utilities");
    fs::create_directory_symlink(std::string(QP_BIN_DIR) + "/utilities/dep", f.folder + "/utilities/dep");
    ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    CheckBridge(f.folder + "/utilities/dep");

    {
        CQuorvelPlayerDlg dlg;
        bool checked = false;
        QTimer::singleShot(300, [&] {
            CheckMainWindow(dlg);
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
    }
    fs::remove_all(f.root);
}
