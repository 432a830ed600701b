// The map side in a real browser (headless Qt WebEngine): the browser
// control gives its bridge only to the program's own pages; the main window
// in server mode with the local map page puts simulated DVRs on the map,
// moves them, follows the selected car, shows hostile car ids as text,
// draws the played car's track, deletes a car, and moves the car list and
// the map into the pop-out window and back; a fence drawn in the geofence
// editor is saved and checked against a car that drives in and out. Screenshots
// of the windows go to the build folder.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"

#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "app/geofence/geofence_editor.h"
#include "appcore/user_messages.h"
#include "linkproto/protocol.h"
#include "platform/browser/browser.h"
#include "platform/browser/browser_p.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/admin_dialogs/with_dialog.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"
#include "tests/push/android_fake.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/clip_sim.h"
#include "tools/sim/dvr_sim.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace spinetest;

namespace {

constexpr int kDeadlineMs = 30000;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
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

// The n of the car list caption's "Online:n/m"; -1 before the counter ran.
int OnlineCount(CCarInfoDlg& panel) {
    const std::string text = platform::U16ToUtf8(panel.m_caption.GetText());
    int online = -1, rows = -1;
    if (std::sscanf(text.c_str(), "Online:%d/%d", &online, &rows) != 2) return -1;
    return online;
}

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
    "[GISGroup]\r\nGroupNum=2\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
    "[GISGID_1]\r\nGroupName=../x\r\nGisID=4\r\nGisACC=accX\r\nGisPW=pwX\r\n";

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
    const std::string outside = fixtures::TempDir("map-outside");
    ASSERT_FALSE(outside.empty());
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
    CExplorer1& browser = dlg.MapSide().Browser();
    CWebPage main = dlg.MapSide().MainPage();
    ASSERT_TRUE(WaitFor([&] { return dlg.MapSide().MapReadyFlag == 1; }));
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

    // Marker moves do not paint the main window on the spot: the page's
    // view paints itself once the engine has drawn them, and a paint per
    // marker would send the whole main window to the screen again for every
    // report of a fleet. The page still gets each move.
    {
        struct PaintRequests : QObject {
            int requests = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::UpdateRequest) ++requests;
                return false;
            }
        } counter;
        ASSERT_NE(browser.Widget(), nullptr);
        QWidget* top = browser.Widget()->window();
        auto moveTo = [&](const std::string& lon) {
            van.SetPosition(lon, "2445.0000S", 40);
            const fleet::CarStatus car = fleet::CarStatusOf(van.Record());
            dlg.SendMessage(WM_QP_MAP_MARKER, MAP_CAR_ONLINE, reinterpret_cast<LPARAM>(&car));
        };
        QApplication::processEvents();
        top->installEventFilter(&counter);
        for (int i = 1; i <= 20; ++i) moveTo("121" + std::to_string(30 + i) + ".0000E");
        top->removeEventFilter(&counter);
        EXPECT_EQ(counter.requests, 0);
        ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) {
            return Near(m.value("lng").toDouble(), 121 + 50.0 / 60);
        }));
        moveTo("12130.0000E");  // back where the car's last report put it
        ASSERT_TRUE(WaitMarker(main, "VAN07", [](const QJsonObject& m) { return Near(m.value("lng").toDouble(), 121.5); }));
    }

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
    CQuorvelInfoDlg* popOut = dlg.MapSide().InfoDlg();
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

    // Escape there closes it as its close glyph does.
    CWnd* toggle = popOut->GetDlgItem(IDC_INFO_TOGGLE);
    toggle->SetFocus();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(toggle->Widget(), &escape);
    ASSERT_TRUE(WaitFor([&] { return dlg.CarListInMainWindow == 1; }));
    EXPECT_FALSE(popOut->IsWindowVisible());
    EXPECT_EQ(panel->GetParent(), &dlg);
    dlg.SendMessage(WM_COMMAND, ID_CMD_DOUBLE_SCREEN, 0);
    ASSERT_TRUE(popOut->IsWindowVisible());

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

    // "Delete from List" of an online car, as the operator does it: the row
    // selected, the car menu's command. Its marker goes, the online count
    // drops at once (its link stays open), and the position strip shows
    // the row that took the selection over.
    ASSERT_TRUE(WaitFor([&] { return OnlineCount(*panel) == 2; }));  // the two hostile ids
    row = panel->m_list.FindCarRow("<img src=x>", markup.Config().mac);
    ASSERT_GE(row, 0);
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitFor([&] { return caption->GetText().find(u"longitude:121.283333") == 0; }));
    panel->m_list.SendMessage(WM_COMMAND, kCmdDeleteCar, 0);
    ASSERT_TRUE(WaitFor([&] { return Marker(State(main), "<img src=x>").isEmpty(); }));
    EXPECT_LT(panel->m_list.FindCarRow("<img src=x>", markup.Config().mac), 0);
    EXPECT_FALSE(Marker(State(main), "VAN07").isEmpty());
    EXPECT_TRUE(markup.Connected());
    ASSERT_TRUE(WaitFor([&] { return OnlineCount(*panel) == 1; }));
    const CarListItem* next = panel->m_list.Item(panel->m_list.CurrentSelection());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(caption->GetText(), u"longitude:" + next->Longitude + u",latitude:" + next->Latitude);
    markup.Close();
    // The last row deleted too: no row is selected, the strip is empty.
    while (panel->m_list.GetCount() > 0) {
        if (panel->m_list.CurrentSelection() != 0) panel->m_list.SelectRow(0);
        ASSERT_EQ(panel->m_list.CurrentSelection(), 0);
        panel->m_list.SendMessage(WM_COMMAND, kCmdDeleteCar, 0);
        const int before = panel->m_list.GetCount();
        ASSERT_TRUE(WaitFor([&] { return panel->m_list.GetCount() < before; }));
    }
    EXPECT_EQ(caption->GetText(), u" ");
    ASSERT_TRUE(WaitFor([&] { return OnlineCount(*panel) == 0; }));
}


// ---- geofences ------------------------------------------------------------------------------

// Runs a script on a browser's page and waits for its value.
QVariant RunScript(CExplorer1& browser, const QString& script) {
    auto done = std::make_shared<bool>(false);
    auto value = std::make_shared<QVariant>();
    browser.State()->page->runJavaScript(script, [done, value](const QVariant& v) {
        *value = v;
        *done = true;
    });
    WaitFor([done] { return *done; });
    return *value;
}

// What an operator does with the mouse: picks the polygon tool, clicks four
// corners on the map and presses "Finish".
const char kDrawSquare[] = R"((function () {
  var icon = document.querySelector('.leaflet-pm-icon-polygon');
  if (!icon) return 'no tool';
  var fire = function (el, type, x, y) {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 }));
  };
  var tool = icon.closest('a') || icon.parentNode;
  fire(tool, 'click', 0, 0);
  var map = document.getElementById('map');
  var r = map.getBoundingClientRect();
  [[0.3, 0.3], [0.7, 0.3], [0.7, 0.7], [0.3, 0.7]].forEach(function (p) {
    var x = r.left + r.width * p[0], y = r.top + r.height * p[1];
    ['mousemove', 'click'].forEach(function (t) { fire(map, t, x, y); });
  });
  var finish = document.querySelector('.leaflet-pm-actions-container .action-finish');
  if (!finish) return 'no finish';
  fire(finish, 'click', 0, 0);
  return 'drawn';
})())";

// "dddmm.mmmmE" and "ddmm.mmmmN" of decimal degrees.
std::pair<std::string, std::string> Nmea(double lat, double lng) {
    char lon[32], la[32];
    const double alng = std::fabs(lng), alat = std::fabs(lat);
    std::snprintf(lon, sizeof lon, "%03d%07.4f%c", int(alng), (alng - int(alng)) * 60, lng < 0 ? 'W' : 'E');
    std::snprintf(la, sizeof la, "%02d%07.4f%c", int(alat), (alat - int(alat)) * 60, lat < 0 ? 'S' : 'N');
    return {lon, la};
}

int GeofenceLines(const std::string& dataRoot, const std::string& car) {
    int n = 0;
    const fs::path folder = fs::path(dataRoot) / "event" / car;
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) n += line.find(", Geofence") != std::string::npos;
    }
    return n;
}

int GeofenceEvents(qpsim::PcClientSim& pc) {
    int n = 0;
    for (const auto& p : pc.Received()) {
        linkproto::PacketView v;
        if (linkproto::ParsePacket(p.data(), p.size(), v) == linkproto::DecodeError::None &&
            v.hdr.Command == linkproto::CMD_GEOFENCE_EVENT)
            ++n;
    }
    return n;
}

// Opens the editor through its menu command, acts on it once it shows and
// returns when it has gone.
bool WithEditor(CQuorvelPlayerDlg& dlg, const std::function<void(CGeoFenceEditor&)>& act) {
    return admintest::WithDialog<CGeoFenceEditor>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_GEOFENCE, 0); },
                                                  [&](CGeoFenceEditor& editor) {
                                                      act(editor);
                                                      editor.CloseDialog();
                                                  });
}

void SelectGroup(CGeoFenceEditor& editor, int index) {
    CListBox* list = static_cast<CListBox*>(editor.GetDlgItem(CGeoFenceEditor::IDC_GROUPS));
    list->SetCurSel(index);
    editor.SendMessage(WM_COMMAND, MAKEWPARAM(CGeoFenceEditor::IDC_GROUPS, LBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(list->GetSafeHwnd()));
}

void CheckGeofences(CQuorvelPlayerDlg& dlg, const ProgramFolder& f, pushtest::AndroidFake& android) {
    const std::string folder = f.folder + "/utilities/dep/geofence";
    CWebPage main = dlg.MapSide().MainPage();
    EXPECT_EQ(dlg.GeofenceText().GetText(), u"Geofence Disable");

    // A phone of the group and a PC client hear of the exits.
    qpsim::PhoneSim phone("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim::Registration reg;
    reg.token = "fcm-geofence_1";
    reg.eventMask = 0x4000;
    ASSERT_EQ(phone.Login("accEast", "pwEast", reg), linkproto::ACK_OK);
    qpsim::PcClientSim pc("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(pc.Login("accEast", "pwEast"), linkproto::ACK_OK);

    // The editor: the groups, a square drawn on the east group's map, saved.
    QJsonObject saved;
    ASSERT_TRUE(WithEditor(dlg, [&](CGeoFenceEditor& editor) {
        ASSERT_TRUE(WaitFor([&] { return editor.PageReady(); }));
        EXPECT_EQ(editor.GetWindowText(), u"GeoFence");
        CListBox* groups = static_cast<CListBox*>(editor.GetDlgItem(CGeoFenceEditor::IDC_GROUPS));
        ASSERT_EQ(groups->GetCount(), 2);
        std::u16string first;
        groups->GetText(0, first);
        EXPECT_EQ(first, u"east");
        std::u16string hint;
        editor.GetDlgItemText(CGeoFenceEditor::IDC_HINT, hint);
        EXPECT_EQ(hint, u"Please select group for edit.");
        SelectGroup(editor, 0);
        EXPECT_EQ(editor.SelectedGroup(), "east");
        // A group is chosen: the request to choose one goes.
        editor.GetDlgItemText(CGeoFenceEditor::IDC_HINT, hint);
        EXPECT_EQ(hint, u"");
        ASSERT_TRUE(WaitFor([&] { return State(editor.Page()).value("editMode").toBool(); }));
        EXPECT_EQ(RunScript(editor.Browser(), kDrawSquare).toString(), "drawn");
        ASSERT_TRUE(WaitFor([&] { return State(editor.Page()).value("polygons").toInt() == 1; }));
        editor.SendMessage(WM_COMMAND, MAKEWPARAM(CGeoFenceEditor::IDC_SAVE, BN_CLICKED), 0);
        ASSERT_TRUE(WaitFor([&] { return editor.savesDone == 1; }));
        saved = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(folder + "/east.json"))).object();

        // The "../x" group: its drawing stays a file inside the folder.
        SelectGroup(editor, 1);
        EXPECT_EQ(State(editor.Page()).value("polygons").toInt(), 0);
        EXPECT_TRUE(Call(editor.Page(), u"readFile", {QString::fromStdString(ReadFile(folder + "/east.json")).toStdU16String()}).ok);
        editor.SendMessage(WM_COMMAND, MAKEWPARAM(CGeoFenceEditor::IDC_SAVE, BN_CLICKED), 0);
        ASSERT_TRUE(WaitFor([&] { return editor.savesDone == 2; }));
    }));
    const QJsonArray ring = saved.value("features").toArray().at(0).toObject().value("geometry").toObject()
                                .value("coordinates").toArray().at(0).toArray();
    ASSERT_GE(ring.size(), 5);
    EXPECT_EQ(saved.value("type").toString(), "FeatureCollection");
    EXPECT_TRUE(fs::exists(folder + "/.._x.json"));
    EXPECT_FALSE(fs::exists(f.folder + "/utilities/dep/x.json"));
    EXPECT_FALSE(fs::exists(f.folder + "/utilities/x.json"));
    double west = 180, east = -180, south = 90, north = -90;
    for (const auto& p : ring) {
        west = std::min(west, p.toArray().at(0).toDouble());
        east = std::max(east, p.toArray().at(0).toDouble());
        south = std::min(south, p.toArray().at(1).toDouble());
        north = std::max(north, p.toArray().at(1).toDouble());
    }
    const double midLat = (south + north) / 2, midLng = (west + east) / 2, width = east - west;
    // Each report a new position, so that the marker shows when it was taken.
    int step = 0;
    auto insideLng = [&] { return midLng + width * 0.02 * (++step % 5); };
    auto outsideLng = [&] { return east + width * (1 + 0.1 * ++step); };

    // Geofences on: the setting, the menu text, the indicator; the page has
    // the group's fence.
    dlg.SendMessage(WM_COMMAND, ID_CMD_GEOFENCE_MODE, 0);
    EXPECT_EQ(g_AppConfig.Geofence, 1);
    EXPECT_EQ(platform::GetPrivateProfileInt(u"Function", u"Geofence", 9, AppConfigPath().c_str()), 1u);
    std::u16string menuText;
    dlg.MainMenu().GetMenuString(ID_CMD_GEOFENCE_MODE, menuText, MF_BYCOMMAND);
    EXPECT_EQ(menuText, u"Geofence Disable");
    EXPECT_EQ(dlg.GeofenceText().GetText(), u"Geofence Enable");
    ASSERT_TRUE(WaitFor([&] { return State(main).value("fences").toArray().contains("east"); }));

    // A car of the group drives inside, out, stays out, back in and out.
    qpsim::DvrSim car(Dvr("FENCE1", 0x21));
    auto drive = [&](double lng) {
        const auto at = Nmea(midLat, lng);
        car.SetPosition(at.first, at.second, 30);
        EXPECT_TRUE(car.SendStatus());
        // The check runs right after the marker update of the same report.
        EXPECT_TRUE(WaitMarker(main, "FENCE1", [lng](const QJsonObject& m) { return std::fabs(m.value("lng").toDouble() - lng) < 1e-4; }));
    };
    // No car selected: the map follows every car.
    CCarInfoDlg* panel = dlg.CarListPanel();
    if (panel->m_list.CurrentSelection() != -1) panel->m_list.SelectRow(panel->m_list.CurrentSelection());
    ASSERT_TRUE(WaitFor([&] { return panel->m_list.CurrentSelection() == -1; }));
    ASSERT_EQ(car.Login(), linkproto::ACK_OK);
    drive(insideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 0);
    drive(outsideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 1);
    auto store = dlg.CarListPanel()->m_list.Events();
    const std::string key = "001a2b3c4d21";
    EXPECT_EQ(store->GetRowMark(key), "event");
    bool recorded = false;
    for (const auto& [time, text] : store->CopyCarEvents(key)) recorded = recorded || text == "GEOFENCE";
    EXPECT_TRUE(recorded);
    drive(outsideLng());
    drive(insideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 1);
    drive(outsideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 2);
    ASSERT_TRUE(WaitFor([&] { return pushtest::CountMessages(android, "[FENCE1]") >= 2 && GeofenceEvents(pc) >= 2; }));
    EXPECT_EQ(pushtest::CountMessages(android, "[FENCE1]"), 2u);
    EXPECT_EQ(pushtest::CountMessages(android, "-Geofence"), 2u);
    EXPECT_EQ(GeofenceEvents(pc), 2);

    // The selected car's group fence is shown, and hidden again.
    const int row = panel->m_list.FindCarRow("FENCE1", car.Config().mac);
    ASSERT_GE(row, 0);
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitFor([&] {
        return dlg.MapSide().Geofences().GeofenceShownFlag == 1 && State(main).value("polygons").toInt() == 1;
    }));
    SavePicture(dlg, "map-geofence.png");
    panel->m_list.SelectRow(row);
    ASSERT_TRUE(WaitFor([&] {
        return dlg.MapSide().Geofences().GeofenceShownFlag == 0 && State(main).value("polygons").toInt() == 0;
    }));

    // While the editor is open nothing is checked; closing it resets the
    // cars, so the next outside position counts as leaving.
    drive(insideLng());
    ASSERT_TRUE(WithEditor(dlg, [&](CGeoFenceEditor&) {
        EXPECT_EQ(dlg.MapSide().Geofences().GeofenceEditorOpen, 1);
        drive(outsideLng());
        EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 2);
    }));
    ASSERT_TRUE(WaitFor([&] { return dlg.MapSide().Geofences().GeofenceEditorOpen == 0; }));
    drive(outsideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 3);

    // Another car selected: FENCE1's reports move no marker, but its exit
    // is still seen within a report.
    qpsim::DvrSim other(Dvr("FENCE2", 0x22));
    {
        const auto at = Nmea(midLat, midLng);
        other.SetPosition(at.first, at.second, 0);
    }
    ASSERT_EQ(other.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(other.SendStatus());
    int otherRow = -1;
    ASSERT_TRUE(WaitFor([&] { return (otherRow = panel->m_list.FindCarRow("FENCE2", other.Config().mac)) >= 0; }));
    panel->m_list.SelectRow(otherRow);
    ASSERT_TRUE(WaitFor([&] { return Marker(State(main), "FENCE2").value("selected").toBool(); }));
    // The row shows each report: it is applied, and checked, with it.
    auto driveUnselected = [&](double lng) {
        const auto at = Nmea(midLat, lng);
        car.SetPosition(at.first, at.second, 30);
        EXPECT_TRUE(car.SendStatus());
        EXPECT_TRUE(WaitFor([&] {
            const CarListItem* it = panel->m_list.Item(panel->m_list.FindCarRow("FENCE1", car.Config().mac));
            return it && std::fabs(std::stod(platform::U16ToUtf8(it->Longitude)) - lng) < 1e-4;
        }));
    };
    const double shownLng = Marker(State(main), "FENCE1").value("lng").toDouble();
    driveUnselected(insideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), 3);
    driveUnselected(outsideLng());
    ASSERT_TRUE(WaitFor([&] { return GeofenceLines(f.dataRoot, "FENCE1") == 4; }));
    // The page was not asked to draw the unselected car's moves.
    EXPECT_EQ(Marker(State(main), "FENCE1").value("lng").toDouble(), shownLng);
    panel->m_list.SelectRow(otherRow);
    ASSERT_TRUE(WaitFor([&] { return panel->m_list.CurrentSelection() == -1; }));

    // A car that stands outside its fence: the fences are switched off and
    // on (every car counts as inside again), and the next report of the
    // standing car, a report that changes nothing, raises the exit with its
    // own time, not the time of the car's first report.
    qpsim::DvrSim still(Dvr("STILL3", 0x23));
    {
        const auto at = Nmea(midLat, east + width * 3);
        still.SetPosition(at.first, at.second, 0);
    }
    ASSERT_EQ(still.Login(), linkproto::ACK_OK);
    const std::time_t firstReport = std::time(nullptr);
    ASSERT_TRUE(still.SendStatus());
    ASSERT_TRUE(WaitFor([&] { return GeofenceLines(f.dataRoot, "STILL3") == 1; }));
    dlg.SendMessage(WM_COMMAND, ID_CMD_GEOFENCE_MODE, 0);
    dlg.SendMessage(WM_COMMAND, ID_CMD_GEOFENCE_MODE, 0);
    ASSERT_EQ(g_AppConfig.Geofence, 1);
    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= firstReport + 2; }));
    const std::time_t sent = std::time(nullptr);
    ASSERT_TRUE(still.SendStatus());
    ASSERT_TRUE(WaitFor([&] { return GeofenceLines(f.dataRoot, "STILL3") == 2; }));
    {
        const auto events = store->CopyCarEvents("001a2b3c4d23");
        ASSERT_FALSE(events.empty());
        std::tm t{};
        ASSERT_NE(strptime(events.rbegin()->first.c_str(), "%Y/%m/%d %H:%M:%S", &t), nullptr);
        const std::time_t raised = timegm(&t);
        EXPECT_GE(raised, sent);
        EXPECT_LE(raised, sent + 2);
    }

    // Double Screen and back, twice: the pop-out's page loads each time and
    // gets every car again, and no car outside its fence leaves it again,
    // neither then nor with its next report. (FENCE1 first leaves once more
    // after the switch off and on.)
    driveUnselected(outsideLng());
    const int fence1Lines = GeofenceLines(f.dataRoot, "FENCE1");
    EXPECT_EQ(fence1Lines, 5);
    for (int round = 0; round < 2; ++round) {
        CQuorvelInfoDlg* popOut = dlg.MapSide().InfoDlg();
        ASSERT_TRUE(popOut && popOut->GetSafeHwnd());
        CWebPage pane = popOut->Pane().Page();
        // A marker removed from the old page comes back only with the new one.
        EXPECT_TRUE(Call(pane, u"DelMark_O", {u"STILL3", u"00-1a-2b-3c-4d-23"}).ok);
        dlg.SendMessage(WM_COMMAND, ID_CMD_DOUBLE_SCREEN, 0);
        ASSERT_EQ(dlg.CarListInMainWindow, 0);
        ASSERT_TRUE(WaitMarker(pane, "STILL3", [](const QJsonObject&) { return true; }));
        dlg.SendMessage(WM_COMMAND, ID_CMD_SINGLE_SCREEN, 0);
        ASSERT_TRUE(WaitFor([&] { return dlg.CarListInMainWindow == 1; }));
    }
    EXPECT_EQ(GeofenceLines(f.dataRoot, "STILL3"), 2);
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), fence1Lines);
    driveUnselected(outsideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), fence1Lines);
    still.Close();
    other.Close();

    // Off again: "0" and the texts swap back; no more checks.
    dlg.SendMessage(WM_COMMAND, ID_CMD_GEOFENCE_MODE, 0);
    EXPECT_EQ(platform::GetPrivateProfileInt(u"Function", u"Geofence", 9, AppConfigPath().c_str()), 0u);
    dlg.MainMenu().GetMenuString(ID_CMD_GEOFENCE_MODE, menuText, MF_BYCOMMAND);
    EXPECT_EQ(menuText, u"Geofence Enable");
    EXPECT_EQ(dlg.GeofenceText().GetText(), u"Geofence Disable");
    drive(insideLng());
    drive(outsideLng());
    EXPECT_EQ(GeofenceLines(f.dataRoot, "FENCE1"), fence1Lines);
    car.Close();
    pc.Close();
}

// ---- a car's row after its events -------------------------------------------------------

// A car that had an event and then went offline shows offline, also when
// the report of its stored clip arrives after its link closed (a DVR that
// uploads the clip and ends).
void CheckOfflineAfterEvent(CQuorvelPlayerDlg& dlg, const ProgramFolder& f) {
    CCarInfoDlg* panel = dlg.CarListPanel();
    CWebPage main = dlg.MapSide().MainPage();
    if (panel->m_list.CurrentSelection() != -1) panel->m_list.SelectRow(panel->m_list.CurrentSelection());
    ASSERT_TRUE(WaitFor([&] { return panel->m_list.CurrentSelection() == -1; }));
    qpsim::DvrSim bus(Dvr("BUS08", 0x08));
    bus.SetPosition("12118.0000E", "2433.0000N", 0);
    ASSERT_EQ(bus.Login(), linkproto::ACK_OK);
    linkproto::EventBlock ev;
    ev.EventFlags = 1;
    ev.alarm = 1;
    ASSERT_TRUE(bus.SendStatus(ev));
    auto row = [&] { return panel->m_list.Item(panel->m_list.FindCarRow("BUS08", bus.Config().mac)); };
    ASSERT_TRUE(WaitFor([&] { return row() && row()->State == 3; }));
    ASSERT_TRUE(WaitMarker(main, "BUS08", [](const QJsonObject& m) { return m.value("status").toString() == "online"; }));
    // The DVR begins the event's clip, then its link closes.
    fixtures::RecordingOptions one;
    one.gops = 1;
    const auto gops = fixtures::MakeGops(one);
    ASSERT_FALSE(gops.empty());
    qpsim::ClipUploadSim clip;
    ASSERT_EQ(clip.Begin(bus.Record(), ev), linkproto::ACK_OK);
    bus.Close();
    ASSERT_TRUE(WaitFor([&] { return row() && row()->State == 0; }));
    ASSERT_TRUE(WaitMarker(main, "BUS08", [](const QJsonObject& m) { return m.value("status").toString() == "offline"; }));

    // The clip ends afterwards: its report, with the event in its record,
    // is handled before the clip's last log line, and its row change is
    // applied once the new event's mark has been taken.
    ASSERT_TRUE(clip.SendGop(gops.front(), false));
    auto store = panel->m_list.Events();
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& line : DailyLogLines(f))
            if (line.find("SVR_VIDEOCLIP_DONE") != std::string::npos) return true;
        return false;
    }));
    ASSERT_TRUE(WaitFor([&] { return store->GetRowMark("001a2b3c4d08") != "event"; }));
    ASSERT_NE(row(), nullptr);
    EXPECT_EQ(row()->State, 0);
    EXPECT_EQ(Marker(State(main), "BUS08").value("status").toString(), "offline");
    clip.Close();
}

// ---- seeking from the track --------------------------------------------------------------

std::u16string PlayText(CQuorvelPlayerDlg& dlg, int id) {
    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(id))->GetText();
}

// "yyyy-mm-dd hh:mm:ss" as seconds without a time-zone shift; -1 when malformed.
long long Seconds(const std::u16string& text) {
    std::tm t{};
    if (!strptime(platform::U16ToUtf8(text).c_str(), "%Y-%m-%d %H:%M:%S", &t)) return -1;
    return static_cast<long long>(timegm(&t));
}

// A left click of the mouse at a point of the browser's view, as the
// operator's mouse gives it.
void Click(CExplorer1& browser, QPoint at) {
    QWidget* target = browser.State()->view->focusProxy();
    ASSERT_NE(target, nullptr);
    const QPointF local(at), global(target->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
}

// A recording with GPS plays; a click on a point of its track on the map
// seeks the video to that point's time.
void CheckTrackSeek(CQuorvelPlayerDlg& dlg, const std::string& recording) {
    CWebPage main = dlg.MapSide().MainPage();
    dlg.Playback().OpenChosenFile(platform::Utf8ToU16(recording + ".dvr"));
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
    QJsonObject track;
    ASSERT_TRUE(WaitFor([&] {
        track = State(main).value("track").toObject();
        return track.value("points").toArray().size() >= 7;
    }));
    EXPECT_EQ(track.value("key").toString(), "CAR-0001");
    // The map stands still (a pan to the track's head is over).
    QJsonArray pixels;
    ASSERT_TRUE(WaitFor([&] {
        const QJsonArray before = pixels;
        track = State(main).value("track").toObject();
        pixels = track.value("pixels").toArray();
        return !before.isEmpty() && before.at(1) == pixels.at(1);
    }));
    const QJsonArray times = track.value("times").toArray();
    ASSERT_EQ(times.size(), pixels.size());
    const long long first = times.at(0).toString().toLongLong();
    const long long wanted = times.at(1).toString().toLongLong();
    EXPECT_GT(wanted, first);
    ASSERT_GT(Seconds(PlayText(dlg, IDC_TIME_TEXT)), wanted + 3);
    const QJsonArray at = pixels.at(1).toArray();
    // The points lie apart on the screen, and the one clicked is in view.
    const QJsonArray next = pixels.at(2).toArray();
    ASSERT_GT(std::hypot(next.at(0).toDouble() - at.at(0).toDouble(), next.at(1).toDouble() - at.at(1).toDouble()), 12);
    const QPoint point(int(std::lround(at.at(0).toDouble())), int(std::lround(at.at(1).toDouble())));
    ASSERT_TRUE(dlg.MapSide().Browser().Widget()->rect().contains(point));
    Click(dlg.MapSide().Browser(), point);
    ASSERT_TRUE(WaitFor([&] {
        const long long now = Seconds(PlayText(dlg, IDC_TIME_TEXT));
        return now >= wanted && now <= wanted + 3;
    }));
}

}  // namespace

TEST(MapPage, BridgeMarkersTrackAndPopOut) {
    static int argc = 1;
    static char name[] = "map_page_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    pushtest::AndroidFake android;
    const std::string ini = "[UnitSetting]\r\nDefaultMapType=1\r\n[APN]\r\nCaFile=" + pushtest::TestPki::Get().caCert +
                            "\r\nAndroidPushUrl=" + android.Url() + "\r\nGcmServerKey=key\r\n"
                            "AppleInterface=legacy\r\nAndroidInterface=legacy\r\n"
                            "PushServer=127.0.0.1:1\r\nFeedbackServer=127.0.0.1:1\r\n";
    ProgramFolder f = MakeProgramFolder("map", 0, {}, ini);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    // Copies of the pages and libraries of the build (a page gets the bridge
    // only from inside the program folder); a geofence folder of its own.
    fs::create_directories(f.folder + "/utilities/dep/geofence");
    for (const auto& e : fs::directory_iterator(std::string(QP_BIN_DIR) + "/utilities/dep"))
        if (e.path().filename() != "geofence")
            fs::copy(e.path(), f.folder + "/utilities/dep/" + e.path().filename().string(), fs::copy_options::recursive);
    netplaytest::UseProgramFolder(f);
    // A recording whose GPS moves about 550 m from second to second.
    fixtures::RecordingOptions rec;
    rec.gops = 40;
    rec.entryEvery = 1;
    rec.gpsStepPerGop = 3000;
    const std::string recording = f.root + "/rec/CAR-0001";
    fs::create_directories(f.root + "/rec");
    ASSERT_FALSE(fixtures::MakeRecording(recording, rec).empty());

    CheckBridge(f.folder + "/utilities/dep");

    {
        CQuorvelPlayerDlg dlg;
        bool checked = false;
        QTimer::singleShot(300, [&] {
            CheckMainWindow(dlg);
            if (!::testing::Test::HasFatalFailure()) CheckGeofences(dlg, f, android);
            if (!::testing::Test::HasFatalFailure()) CheckOfflineAfterEvent(dlg, f);
            if (!::testing::Test::HasFatalFailure()) CheckTrackSeek(dlg, recording);
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
    }
    fs::remove_all(f.root);
}
