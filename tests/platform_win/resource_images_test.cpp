// The drawn bitmap and icon resources: every id at its size, key colours
// exact, loaded by id.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win/resource_images.h"
#include "tests/platform_win/win_test_env.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Points resource lookup at the built program's own folder for one test. The destructor puts the
// test folder back even when an ASSERT returns early; the setting outlives the test, so later
// tests would otherwise load from the wrong place.
struct ResourceFolderScope {
    ResourceFolderScope() { qpwin::SetResourceFolder(QP_BIN_DIR "/resources"); }
    ~ResourceFolderScope() { qpwin::SetResourceFolder(QP_WIN_TEST_RESOURCES); }
};

TEST(ResourceImages, EveryIdLoadsAtItsSizeWithAnExactKeyColour) {
    ResourceFolderScope scope;
    std::set<unsigned> ids;
    for (const qpwin::ImageSpec& s : qpwin::ResourceImages()) {
        EXPECT_TRUE(ids.insert(s.id).second) << "duplicate id " << s.id;
        // Icons are only checked for a non-null handle; the size and key checks below need a
        // CBitmap.
        if (s.role == qpwin::ImageRole::Icon) {
            EXPECT_NE(LoadIcon(s.id), nullptr) << s.id;
            continue;
        }
        CBitmap bmp;
        ASSERT_TRUE(bmp.LoadBitmap(s.id)) << s.id;
        BITMAP info;
        ASSERT_TRUE(bmp.GetBitmap(&info));
        EXPECT_EQ(info.bmWidth, s.width) << s.id;
        EXPECT_EQ(info.bmHeight, s.height) << s.id;
        if (!s.keyed) continue;
        const QImage& img = bmp.Image();
        // A COLORREF keeps red in its low byte and a QRgb keeps blue there, so the key is taken
        // apart and rebuilt: RGB(255, 0, 128) becomes 0xFF0080. The mask drops alpha from the
        // pixel.
        const int kr = GetRValue(s.key), kg = GetGValue(s.key), kb = GetBValue(s.key);
        EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, static_cast<QRgb>((kr << 16) | (kg << 8) | kb)) << s.id;
        int keyPixels = 0, nearMisses = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                // A near miss is within 8 of the key in every channel without being equal. With
                // key (255, 0, 255), pixel (250, 3, 255) is one and (240, 0, 255) is not. An exact
                // key comparison would leave such pixels visible as a fringe.
                const int dr = std::abs(qRed(p) - kr), dg = std::abs(qGreen(p) - kg), db = std::abs(qBlue(p) - kb);
                if ((dr | dg | db) == 0) ++keyPixels;
                else if (dr <= 8 && dg <= 8 && db <= 8) ++nearMisses;
            }
        }
        EXPECT_GT(keyPixels, 0) << s.id;
        EXPECT_LT(keyPixels, img.width() * img.height()) << s.id;
        EXPECT_EQ(nearMisses, 0) << s.id;
    }
    // The ids the painted controls name.
    for (unsigned id : {1004u, 1005u, 1011u, 1012u, 1022u, 1023u, 1024u, 1028u, 1029u, 1059u, 1060u, 1061u,
                        1063u, 1064u, 1074u, 1085u, 1086u, 1101u, 1102u, 1122u, 1123u})
        EXPECT_TRUE(ids.count(id)) << id;
    // Four equal frames side by side in the button strips.
    CBitmap strip;
    ASSERT_TRUE(strip.LoadBitmap(1074));
    EXPECT_EQ(strip.Image().width() % 4, 0);
    CBitmap none;
    EXPECT_FALSE(none.LoadBitmap(4242));
}

// The normal frame of a button strip as raw pixels.
std::vector<QRgb> NormalFrame(unsigned id) {
    // Returns the leftmost quarter row by row without alpha. A failed load gives an empty vector,
    // and two of those would compare equal, so the caller asserts the load first.
    CBitmap bmp;
    if (!bmp.LoadBitmap(id)) return {};
    const QImage& img = bmp.Image();
    std::vector<QRgb> px;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width() / 4; ++x) px.push_back(img.pixel(x, y) & 0xFFFFFF);
    return px;
}

TEST(ResourceImages, ButtonPicturesDifferAndKeepTheirFacesWhole) {
    ResourceFolderScope scope;
    std::vector<unsigned> buttons;
    for (unsigned id = 1065; id <= 1085; ++id) buttons.push_back(id);
    buttons.push_back(1122);
    buttons.push_back(1123);
    // Keyed by the whole pixel content; the value is the first id that had it.
    std::map<std::vector<QRgb>, unsigned> seen;
    for (unsigned id : buttons) {
        SCOPED_TRACE(id);
        CBitmap bmp;
        ASSERT_TRUE(bmp.LoadBitmap(id));
        const QImage& img = bmp.Image();
        // The corner pixel stands for the key colour here.
        const QRgb key = img.pixel(0, 0) & 0xFFFFFF;
        const int fw = img.width() / 4;
        for (int f = 0; f < 4; ++f) {
            // Every frame has its picture: light ink on its face...
            int ink = 0;
            // Each comparison adds 0 or 1. The fourth frame passes with a darker grey, 160 instead
            // of 235.
            for (int y = 0; y < img.height(); ++y)
                for (int x = f * fw; x < (f + 1) * fw; ++x) ink += qGray(img.pixel(x, y)) >= (f == 3 ? 160 : 235);
            // More than one percent of the frame: at 60 by 30 the limit is 18, so 19 pixels pass.
            EXPECT_GT(ink, fw * img.height() / 100) << "frame " << f;
            // ...and no key pixel inside the face cuts a hole into the button.
            for (int y = 8; y < img.height() - 8; ++y)
                for (int x = f * fw + 8; x < (f + 1) * fw - 8; ++x)
                    ASSERT_NE(img.pixel(x, y) & 0xFFFFFF, key) << "frame " << f << " at " << x << "," << y;
        }
        // No two buttons share a picture.
        auto [it, fresh] = seen.emplace(NormalFrame(id), id);
        // On a duplicate, emplace keeps the old entry and returns it, so the message names the
        // earlier button.
        EXPECT_TRUE(fresh) << "same picture as " << it->second;
    }
}

TEST(ResourceImages, GeneratorNamesAMissingIconTheme) {
    const std::string out = fixtures::TempDir("resgen") + "/missing";
    // popen captures standard output only, so the shell folds the error text into it.
    const std::string cmd = std::string(QP_BIN_DIR "/../tools/qp_resgen ") + out + " /nonexistent/icons 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) said += buf;
    const int status = ::pclose(pipe);
    std::error_code ec;
    // The error_code overload does not throw if removal fails.
    std::filesystem::remove_all(out, ec);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find("adwaita-icon-theme"), std::string::npos) << said;
}

}  // namespace
