// The MOV outputs driven by the export pipeline, GOPs parsed as the player
// hands them over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../export/media_check.h"
#include "exportlib/extract_session.h"
#include "exportlib/mov/mov_output.h"
#include "media/gop_parser.h"
#include "tests/fixtures/fixtures.h"

using fixtures::Bytes;

namespace {

// Encodes one-second clips at two picture sizes, packs them into four GOPs and pushes those
// through an export session with a MOV output attached, then inspects the finished files. The
// output is set before Pre, Pre takes the plan before the first Write, and Fin comes before the
// movies are probed. The third GOP changes the frame size of channel 0, so the one session has to
// end a movie and open another.
std::vector<Bytes> Second(int width, int height) {
    fixtures::EncodeOptions o;
    o.width = width;
    o.height = height;
    o.frames = 25;
    return fixtures::EncodeH264(o);
}

// Channel 0 at the given size, channel 1 (the GOP's last frames) at 352 x 288.
Bytes Gop(const std::vector<Bytes>& ch0, int code0, const std::vector<Bytes>& ch1, uint32_t time) {
    fixtures::GopSpec spec;
    spec.capacityCode = 2;
    spec.resolutionCode = 6;
    spec.pal = true;
    spec.gopTime = time;
    spec.frames = {ch0, ch1};
    spec.audio = fixtures::BuildAudioV4({Bytes(8000, 0x10)}, 80, 4);
    fixtures::SideSpec s;
    // The slashes would lead into other directories if the id went into a path as it is. The
    // second movie's name carries CAR_.._9 instead.
    s.status.push_back(fixtures::StatusItem{"CAR/../9", 20, 0, 0});
    spec.side = fixtures::BuildSide(s);
    fixtures::BuiltGop g = fixtures::BuildGop(spec);
    for (size_t h : g.headers) {
        uint8_t* p = g.bytes.data() + h;
        // The spec gave code 6 to the whole GOP. The low nibble of byte 8 is the channel, so just
        // the headers of channel 0 get code0, and the high nibble of byte 9 is kept.
        if ((p[8] & 0xF) == 0) p[9] = uint8_t((p[9] & 0xF0) | code0);
    }
    return g.bytes;
}

TEST(MovSession, FrameSizeChangeContinuesInANewMovieNamedAfterTheGop) {
    const auto small = Second(352, 288), large = Second(704, 576);
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(large.empty());
    const std::string dir = fixtures::TempDir("movsession");
    std::vector<Bytes> gops = {Gop(small, 6, small, 1700000000), Gop(small, 6, small, 1700000001),
                               Gop(large, 4, small, 1700000002), Gop(large, 4, small, 1700000003)};

    exportlib::ExtractParam plan{};
    plan.channelCount = 4;
    plan.sampleRate = 8000;
    plan.sampleBits = 16;
    plan.planWidth = 352;
    plan.planHeight = 288;
    for (int c = 0; c < 4; ++c) {
        plan.width[c] = 352;
        plan.height[c] = 288;
        plan.fps[c] = 25;
    }
    plan.movChannel[0] = 1;
    // The plan names the first movie, with channel 0 written as ch1. The second name is built from
    // the GOP that changed size: 1700000002 is 22:13:22 UTC.
    const std::string first = dir + "/MOV_CAR_20231114_2213_20_ch1_352X288@25fps";
    std::snprintf(plan.movPath[0], sizeof plan.movPath[0], "%s", first.c_str());
    std::snprintf(plan.targetDir, sizeof plan.targetDir, "%s", dir.c_str());

    exportlib::mov::MovExportOutput mov;
    exportlib::ExtractState session;
    session.SetMovOutput(&mov);
    ASSERT_TRUE(session.Pre(plan));
    player::GopInfo info{};
    player::ResetGopInfo(info);
    for (const Bytes& g : gops) {
        ASSERT_GE(player::ParseGop(g.data(), g.size(), 0, true, info), 0);
        EXPECT_EQ(session.Write(1, g.data(), int(g.size()), &info), 0);
        // One GopInfo serves all four GOPs, so it is reset before each parse and freed once after
        // the last.
        player::ResetGopInfo(info);
    }
    player::FreeGopInfo(info);
    EXPECT_TRUE(session.Fin());

    // The car id is reduced to one file name component.
    const std::string second = dir + "/MOV_CAR_.._9_20231114_2213_22_ch1_704X576@25fps";
    struct Want {
        std::string stem, width, height;
    };
    for (const Want& k : {Want{first, "352", "288"}, Want{second, "704", "576"}}) {
        const std::string movPath = k.stem + ".mov";
        ASSERT_TRUE(std::filesystem::exists(movPath)) << movPath;
        EXPECT_TRUE(std::filesystem::exists(k.stem + ".ssa"));
        for (const auto& s : exporttest::Probe(movPath)) {
            // An audio stream has no picture size to look up, and at() throws on a missing key.
            if (s.at("codec_type") != "video") continue;
            EXPECT_EQ(s.at("width"), k.width);
            EXPECT_EQ(s.at("height"), k.height);
            // Each movie takes two GOPs of 25 frames. The audio check below follows the same sum:
            // 2 x 8000 samples.
            EXPECT_EQ(s.at("nb_read_frames"), "50");
        }
        EXPECT_EQ(exporttest::DecodedAudioSamples(movPath), 16000);
        EXPECT_EQ(exporttest::DecodeErrors(movPath), "");
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 4u) << "two movies and two subtitle files, no side files";
    std::filesystem::remove_all(dir);
}

}  // namespace
