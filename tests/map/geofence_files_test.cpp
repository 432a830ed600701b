// Geofence files and the inside/outside test, without a browser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/geofence/geofence_files.h"
#include "platform/kernel.h"
#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace qpgeofence;

namespace {

// A square from (lng 121, lat 24) to (121.1, 24.1) with a hole in the middle.
const char kSquareWithHole[] =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[121,24],[121.1,24],[121.1,24.1],[121,24.1],[121,24]],)"
    R"([[121.04,24.04],[121.06,24.04],[121.06,24.06],[121.04,24.06],[121.04,24.04]]]}}]})";

struct Folder {
    std::string root = fixtures::TempDir("geofence");
    Folder() {
        fs::create_directories(root + "/utilities/dep/geofence");
        platform::SetProgramFolder(root);
    }
    ~Folder() { fs::remove_all(root); }
};

}  // namespace

TEST(GeofenceFiles, InsideAndOutside) {
    Fence fence;
    ASSERT_TRUE(ParseFence(kSquareWithHole, fence));
    const struct {
        double lat, lng;
        bool inside;
    } cases[] = {
        {24.02, 121.02, true},   // in the square
        {24.05, 121.05, false},  // in its hole
        {24.2, 121.05, false},   // north of it
        {23.99, 121.05, false},  // south
        {24.05, 120.99, false},  // west
        {24.05, 121.11, false},  // east
        {24.09, 121.09, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Inside(fence, c.lat, c.lng), c.inside) << c.lat << "," << c.lng;

    // A bare polygon and a multipolygon of two triangles.
    ASSERT_TRUE(ParseFence(R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[0,10],[0,0]]]})", fence));
    EXPECT_TRUE(Inside(fence, 1, 1));
    EXPECT_FALSE(Inside(fence, 9, 9));
    ASSERT_TRUE(ParseFence(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[0,1],[0,0]]],)"
                           R"([[[5,5],[6,5],[5,6],[5,5]]]]})",
                           fence));
    EXPECT_EQ(fence.polygons.size(), 2u);
    EXPECT_TRUE(Inside(fence, 5.2, 5.2));
    EXPECT_FALSE(Inside(fence, 3, 3));

    // What is not a fence.
    for (const char* bad : {"", "not json", "[]", R"({"type":"Point","coordinates":[1,2]})",
                            R"({"type":"Polygon","coordinates":[[[0,0],[1,1]]]})",
                            R"({"type":"Polygon","coordinates":[[["a","b"],[1,1],[2,2]]]})",
                            R"({"type":"FeatureCollection","features":[]})"})
        EXPECT_FALSE(ParseFence(bad, fence)) << bad;
}

TEST(GeofenceFiles, OneFilePerGroupInsideTheFolder) {
    Folder f;
    const std::string folder = f.root + "/utilities/dep/geofence";
    ASSERT_TRUE(WriteFence("east", kSquareWithHole));
    EXPECT_EQ(ReadFenceLine("east").value_or(""), kSquareWithHole);
    EXPECT_TRUE(fs::exists(folder + "/east.json"));

    // Group names are operator input: each stays one name in the folder.
    for (const std::string group : {"../x", "../../etc/passwd", "a/b", "..", "."}) {
        ASSERT_TRUE(WriteFence(group, "{}")) << group;
        const fs::path file = GeofenceFile(group);
        EXPECT_EQ(file.parent_path(), fs::path(folder)) << group;
        EXPECT_TRUE(fs::exists(file)) << group;
    }
    EXPECT_FALSE(fs::exists(f.root + "/utilities/dep/x.json"));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 6u);  // nothing left behind by the replacements either

    // Only the first line, and at most 10239 characters of it, is the fence.
    std::ofstream(folder + "/long.json", std::ios::binary) << std::string(12000, 'a') << "\nsecond";
    EXPECT_EQ(ReadFenceLine("long")->size(), kMaxFenceLine);
    std::ofstream(folder + "/two.json", std::ios::binary) << "first\r\nsecond";
    EXPECT_EQ(ReadFenceLine("two").value_or(""), "first");
    EXPECT_FALSE(ReadFenceLine("missing").has_value());

    // An empty drawing deletes the group's fence.
    ASSERT_TRUE(WriteFence("east", ""));
    EXPECT_FALSE(fs::exists(folder + "/east.json"));
    EXPECT_TRUE(WriteFence("east", ""));

    // No folder: nothing written, and it is not created.
    fs::remove_all(folder);
    EXPECT_FALSE(WriteFence("east", "{}"));
    EXPECT_FALSE(fs::exists(folder));
}
