// Output names of an export, completed from the first GOP of the range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "appcore/export_names.h"

using exportlib::ExtractParam;

namespace {

// Builds a GOP record whose first channels are 352x288 at the given rate. The rest stays zero from
// the memset. The last size is 704x576 on purpose, so a test can tell it from the channels' size.
player::GopInfo Gop(int version, uint32_t time, const char* carId, int channels, int rate) {
    player::GopInfo info;
    std::memset(&info, 0, sizeof info);
    info.Version = version;
    info.GopTime = time;
    info.ChannelCapacity = channels;
    std::strncpy(info.CarId, carId, sizeof info.CarId);
    for (int c = 0; c < channels; ++c) {
        info.Width[c] = 352;
        info.Height[c] = 288;
        info.FrameRate[c] = rate;
    }
    info.LastWidth = 704;
    info.LastHeight = 576;
    return info;
}

// The plan starts zeroed, which both terminates targetDir and leaves every output switched off.
// dir has to be shorter than the field, as the copy itself has no limit.
ExtractParam PlanIn(const std::string& dir) {
    ExtractParam plan{};
    std::memcpy(plan.targetDir, dir.data(), dir.size());
    return plan;
}

}  // namespace

TEST(ExportNames, TimeTextIsTheRecorderClock) {
    EXPECT_EQ(qpexport::GopTimeText(0), "19700101_0000_00");
    // 1399887015 is 2014-05-12 09:30:15 in UTC; the text must not shift with the local time zone.
    EXPECT_EQ(qpexport::GopTimeText(1399887015), "20140512_0930_15");
}

TEST(ExportNames, NamesOfEveryOutput) {
    ExtractParam plan = PlanIn("/exp");
    plan.aviChannel[0] = 1;
    plan.aviChannel[5] = 1;  // not below the source's four channels: no name
    plan.movChannel[1] = 1;
    plan.aviAll = 1;
    plan.dvrCopy = 1;
    player::GopInfo info = Gop(4, 1399887015, "BUS12", 4, 25);
    std::string tooLong;
    ASSERT_TRUE(qpexport::CompletePlan(plan, info, 4, 1, 0, &tooLong));
    // Indexes count from 0 but names from 1, so channel 0 becomes ch1. Index 16 holds the file of
    // all channels.
    EXPECT_STREQ(plan.aviPath[0], "/exp/AVI_BUS12_20140512_0930_15_ch1_352X288@25fps.avi");
    EXPECT_STREQ(plan.aviPath[5], "");
    EXPECT_STREQ(plan.movPath[1], "/exp/MOV_BUS12_20140512_0930_15_ch2_352X288@25fps");
    EXPECT_STREQ(plan.aviPath[16], "/exp/AVI_BUS12_20140512_0930_15_ch_all.avi");
    EXPECT_STREQ(plan.dvrPath, "/exp/BUS12_20140512_0930_15.dvr");
    EXPECT_STREQ(plan.inxPath, "/exp/BUS12_20140512_0930_15.inx");
    EXPECT_EQ(plan.planWidth, 704);
    EXPECT_EQ(plan.planHeight, 576);
    EXPECT_EQ(plan.speedUnit, 1);
    EXPECT_EQ(plan.fps[0], 25);
    // One channel AVI, a MOV with its SSA, the all-channel AVI, and the .dvr with its .inx make 6.
    // The refused channel 5 adds none.
    EXPECT_EQ(qpexport::PlannedOutputs(plan).size(), 6u);  // AVI, MOV + SSA, grid, pair
}

TEST(ExportNames, OldGopsHalveTheirRate) {
    // Version 3 turns 30 into 15 and version 4 keeps 30. The file name must carry the corrected
    // rate as well.
    for (const auto& [version, want] : {std::pair{3, 15}, std::pair{4, 30}}) {
        ExtractParam plan = PlanIn("/e");
        plan.aviChannel[0] = 1;
        player::GopInfo info = Gop(version, 0, "C", 1, 30);
        ASSERT_TRUE(qpexport::CompletePlan(plan, info, 1, 0, 0, nullptr));
        EXPECT_EQ(plan.fps[0], want);
        EXPECT_EQ(info.FrameRate[0], want) << "written back into the GOP record";
        EXPECT_EQ(std::string(plan.aviPath[0]), "/e/AVI_C_19700101_0000_00_ch1_352X288@" + std::to_string(want) + "fps.avi");
    }
}

// A car id from the recording never chooses a folder.
TEST(ExportNames, CarIdIsOneSafeComponent) {
    ExtractParam plan = PlanIn("/e");
    plan.dvrCopy = 1;
    player::GopInfo info = Gop(4, 0, "../../etc/x", 1, 25);
    ASSERT_TRUE(qpexport::CompletePlan(plan, info, 1, 0, 0, nullptr));
    const std::string dvr = plan.dvrPath;
    // Each slash becomes an underscore while the dots stay: without a slash they cannot lead out
    // of the folder.
    EXPECT_EQ(dvr, "/e/.._.._etc_x_19700101_0000_00.dvr");  // one name inside /e
}

// A name over its field is refused whole and the fields keep what they held.
TEST(ExportNames, OverLongNameIsRefusedNotCut) {
    const std::string dir = "/" + std::string(200, 'd');
    // Kind 0 asks for an AVI, 1 for a MOV, 2 for neither; the .dvr copy is always on. For kinds 0
    // and 1 the folder has 222 characters, so the .dvr path fits with 252 but the AVI path reaches
    // 274. For kind 2 the folder has 252 and the .dvr path itself reaches 282.
    for (int kind = 0; kind < 3; ++kind) {
        ExtractParam plan = PlanIn(dir);
        std::strcpy(plan.aviPath[0], "earlier");
        plan.aviChannel[0] = kind == 0;
        plan.movChannel[0] = kind == 1;
        plan.dvrCopy = 1;
        const std::string longDir = dir + "/" + std::string(kind == 2 ? 50 : 20, 'e');
        std::memset(plan.targetDir, 0, sizeof plan.targetDir);
        std::memcpy(plan.targetDir, longDir.data(), longDir.size());
        player::GopInfo info = Gop(4, 0, "CAR-0001", 1, 25);
        std::string tooLong;
        EXPECT_FALSE(qpexport::CompletePlan(plan, info, 1, 0, 0, &tooLong)) << kind;
        // The MOV path is held without its four-character ending, so that is added before
        // comparing with the limit of 259.
        EXPECT_GT(tooLong.size() + (kind == 1 ? 4 : 0), 259u) << tooLong;
        EXPECT_EQ(tooLong.compare(0, longDir.size(), longDir), 0);
        EXPECT_STREQ(plan.aviPath[0], "earlier");
        // Even where the .dvr path would have fitted, it stays empty: one name that is too long
        // stops all of them from being stored.
        EXPECT_STREQ(plan.dvrPath, "");
    }
}
