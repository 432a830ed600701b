// The car list's rows as they show inside the painted scroll container that
// wraps the list box: 34-pixel rows of two lines (name and group; connection
// count and "Public IP"), the event icon of an online car with events, and a
// screenshot in the build folder.
#include "tests/events/events_env.h"

#include <QImage>
#include <QPainter>

#include <ctime>

namespace {

COLORREF ColourAt(const QImage& img, int x, int y) {
    const QRgb p = img.pixel(x, y);
    return RGB(qRed(p), qGreen(p), qBlue(p));
}

// Whether any pixel of the rectangle has the colour.
bool Shows(const QImage& img, const CRect& r, COLORREF c) {
    for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, img.height()); ++y)
        for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, img.width()); ++x)
            if (ColourAt(img, x, y) == c) return true;
    return false;
}

TEST(CarListRows, TwoLineRowsInsideTheScrollContainer) {
    evtest::EnsureApp();
    evtest::Folder folder;
    // The event icon beside the program: a red square on black (black is
    // transparent), drawn 16 x 16.
    std::filesystem::create_directories(folder.path_ / "utilities" / "dep");
    QImage icon(510, 510, QImage::Format_RGB32);
    icon.fill(Qt::black);
    QPainter(&icon).fillRect(64, 64, 382, 382, QColor(230, 0, 0));
    ASSERT_TRUE(icon.save(QString::fromStdString((folder.path_ / "utilities" / "dep" / "status_alarm.png").string())));

    fleet::FleetModel fleet;
    auto panel = evtest::MakePanel(&fleet);
    CListBoxEx& list = panel->m_list;
    ASSERT_NE(panel->m_pScroll, nullptr);
    ASSERT_EQ(list.GetParent(), &panel->m_pScroll->m_wndClip);  // the list lives inside the container

    CarRowValues online;
    online.name = u"BUS7";
    const uint8_t busMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x07};
    std::copy(busMac, busMac + 6, online.mac);
    online.state = 1;
    online.linkKind = 1;
    online.linkState = 0;  // bit 0 clear: "Public IP"
    online.latitude = u"24.999920";
    online.longitude = u"121.502708";
    CarRowValues offline = online;
    offline.name = u"VAN2";
    offline.mac[5] = 0x02;
    offline.state = 0;
    offline.linkKind = 0;
    list.SetCarGroup("BUS7", "north");
    std::tm when{};
    when.tm_year = 124; when.tm_mon = 2; when.tm_mday = 9; when.tm_hour = 13;
    list.Events()->AddEvent(when, fleet::MacToKey(busMac), 1, 1);
    list.AddRow(online);
    list.AddRow(offline);
    ASSERT_EQ(list.GetCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list.GetItemHeight(i), 34) << i;
        CRect r;
        list.GetItemRect(i, &r);
        EXPECT_EQ(r.Height(), 34) << i;
    }

    const COLORREF green = 0x009600, grey = 0x646464, publicIp = 0xFF6464;
    // Rows in panel coordinates.
    CRect panelRect;
    panel->GetWindowRect(&panelRect);
    auto rowRect = [&](int i) {
        CRect r;
        list.GetItemRect(i, &r);
        list.ClientToScreen(&r);
        r.OffsetRect(-panelRect.left, -panelRect.top);
        return r;
    };
    // The container places the list once its layout message is handled.
    QImage shot;
    EXPECT_TRUE(evtest::WaitFor([&] {
        shot = panel->GrabImage();
        const CRect first = rowRect(0);
        return Shows(shot, CRect(first.left, first.top, first.right, first.top + 16), green);
    }));
    const std::string path = std::string(QP_EVENTS_TEST_OUT) + "/events_car_list_rows.png";
    shot.save(QString::fromStdString(path));

    const CRect bus = rowRect(0), van = rowRect(1);
    const int w = bus.Width();
    const CRect busLine1(bus.left, bus.top, bus.right, bus.top + 16), busLine2(bus.left, bus.top + 16, bus.right, bus.bottom);
    EXPECT_TRUE(Shows(shot, busLine1, green)) << path;                                       // "BUS7 (north)"
    EXPECT_TRUE(Shows(shot, CRect(busLine2.left, busLine2.top, busLine2.left + w / 2, busLine2.bottom), publicIp)) << path;
    EXPECT_TRUE(Shows(shot, CRect(busLine2.right - 30, busLine2.top, busLine2.right, busLine2.bottom), green)) << path;  // "1/2"
    EXPECT_EQ(ColourAt(shot, bus.left + w - 40 + 8, bus.top + 7 + 8), RGB(230, 0, 0)) << path;  // event icon
    const CRect vanLine2(van.left, van.top + 16, van.right, van.bottom);
    EXPECT_TRUE(Shows(shot, CRect(van.left, van.top, van.right, van.top + 16), grey)) << path;
    EXPECT_TRUE(Shows(shot, CRect(vanLine2.right - 30, vanLine2.top, vanLine2.right, vanLine2.bottom), grey)) << path;  // "0/2"
    EXPECT_FALSE(Shows(shot, vanLine2, publicIp)) << path;  // offline: no "Public IP"

    // No scroll bar while the rows fit; the painted bar comes with more rows
    // than fit and takes its strip from the rows' width.
    EXPECT_FALSE(panel->m_pScroll->m_barVert.IsWindowVisible());
    for (int i = 0; i < 15; ++i) {
        CarRowValues more = offline;
        more.name = u"CAR" + evtest::U(std::to_string(10 + i));
        more.mac[5] = static_cast<uint8_t>(0x10 + i);
        list.AddRow(more);
    }
    EXPECT_TRUE(evtest::WaitFor([&] { return panel->m_pScroll->m_barVert.IsWindowVisible() && rowRect(0).Width() < w; }));

    list.OnClose();
    panel->DestroyWindow();
}

}  // namespace

namespace {

fleet::CarStatus StatusOf(const char* id, uint8_t macLast, const char* latitude) {
    linkproto::CarStatusRecord r{};
    std::memcpy(r.car.carId, id, std::strlen(id));
    r.car.mac[5] = macLast;
    std::memcpy(r.longitude, "12130.1625E", 11);
    std::memcpy(r.latitude, latitude, 10);
    return fleet::CarStatusOf(r);
}

}  // namespace

// Reports reach the row of their own car also after the rows changed by
// other means between them: reordered with the same number of rows, or
// one deleted.
TEST(CarListRows, ReportsFindTheirCarsRowAfterTheRowsChangedOtherwise) {
    evtest::EnsureApp();
    evtest::Folder folder;
    fleet::FleetModel fleet;
    auto panel = evtest::MakePanel(&fleet);
    CListBoxEx& list = panel->m_list;
    struct Car {
        const char* id;
        uint8_t mac;
        std::string latitude;  // as the last report gave it
    };
    std::vector<Car> cars = {{"BUS1", 1, "2459.0000N"}, {"BUS2", 2, "2459.1000N"}, {"BUS3", 3, "2459.2000N"}};
    // The user-interface thread applies each change at once, so every
    // report below is a batch of its own.
    for (const Car& c : cars) UpdateCarRow(*panel, StatusOf(c.id, c.mac, c.latitude.c_str()), 1, 1);
    ASSERT_EQ(list.GetCount(), 3);
    auto rowsHoldTheirCars = [&] {
        for (const CarListItem& row : CopyCarRows(panel.get())) {
            const std::string name = platform::U16ToUtf8(row.Name);
            const auto car = std::find_if(cars.begin(), cars.end(), [&](const Car& c) { return name == c.id; });
            if (car == cars.end()) return testing::AssertionFailure() << "a row of no car: " << name;
            const fleet::CarStatus expected = StatusOf(car->id, car->mac, car->latitude.c_str());
            if (row.Latitude != evtest::U(expected.latitudeText))
                return testing::AssertionFailure() << name << " shows " << platform::U16ToUtf8(row.Latitude);
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(rowsHoldTheirCars());

    // The rows made again in another order (BUS1 offline sorts last).
    std::vector<CarRowValues> values;
    for (int i = 0; i < list.GetCount(); ++i) {
        CarRowFields f;
        ASSERT_TRUE(list.GetRowFields(i, f));
        CarRowValues v;
        v.name = f.name;
        std::memcpy(v.mac, f.mac, 6);
        v.state = f.name == u"BUS1" ? 0 : 1;
        v.latitude = f.latitude;
        v.longitude = f.longitude;
        values.push_back(v);
    }
    list.OnClose();
    for (const CarRowValues& v : values) list.AddRow(v);
    ASSERT_EQ(list.GetCount(), 3);
    cars[1].latitude = "2459.5000N";
    UpdateCarRow(*panel, StatusOf("BUS2", 2, cars[1].latitude.c_str()), 1, 1);
    EXPECT_TRUE(rowsHoldTheirCars());

    // One row deleted.
    list.DeleteCarRow("BUS3", StatusOf("BUS3", 3, "2459.2000N").Mac());
    cars.erase(cars.begin() + 2);
    cars[0].latitude = "2459.7000N";
    UpdateCarRow(*panel, StatusOf("BUS1", 1, cars[0].latitude.c_str()), 1, 0);
    EXPECT_TRUE(rowsHoldTheirCars());
    EXPECT_EQ(list.GetCount(), 2);
}
