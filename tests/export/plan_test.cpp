// The plan record crosses the library boundary by value: every field must sit
// at its fixed byte offset and a zeroed record must read as "nothing wanted".
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exportlib/extract_param.h"

using exportlib::ExtractParam;

namespace {

// Writes the value's own bytes through memcpy, so an offset that is not a multiple of four is
// fine. Nothing checks the range: off plus sizeof v has to stay within raw, and the explicit
// template argument in the calls fixes how many bytes go in.
template <typename T>
void Put(std::vector<uint8_t>& raw, size_t off, T v) {
    std::memcpy(raw.data() + off, &v, sizeof v);
}

TEST(ExtractParamLayout, FieldsReadFromTheirByteOffsets) {
    std::vector<uint8_t> raw(9628, 0);
    Put<int32_t>(raw, 0, 12);
    Put<int32_t>(raw, 4, 8000);
    Put<int32_t>(raw, 8, 16);
    raw[12 + 3] = 1;   // aviChannel[3]
    raw[28] = 1;       // aviAll
    Put<int32_t>(raw, 32, 704);
    Put<int32_t>(raw, 36, 576);
    Put<int32_t>(raw, 40 + 4 * 15, 352);   // width[15]
    Put<int32_t>(raw, 104 + 4 * 2, 288);   // height[2]
    Put<int32_t>(raw, 168 + 4 * 1, 25);    // fps[1]
    raw[232] = 1;
    std::memcpy(raw.data() + 233, "a.dvr", 6);
    std::memcpy(raw.data() + 493, "a.inx", 6);
    // Path entries are 260 bytes apart, so entry 16 of aviPath starts at 753 + 4160 = 4913 and
    // ends at 5173, where movPath begins.
    std::memcpy(raw.data() + 753 + 260 * 16, "all.avi", 8);
    std::memcpy(raw.data() + 5173 + 260 * 15, "mov15", 6);
    raw[9333 + 7] = 1;  // movChannel[7]
    std::memcpy(raw.data() + 9349, "/tmp/x", 7);
    Put<int32_t>(raw, 9612, 1);
    Put<int32_t>(raw, 9616, 1);
    // The five neighbouring flags get different values, 10 to 14, so that two swapped fields would
    // show; byte 9622 holds 12 and comes back as showSpeed.
    for (int i = 0; i < 5; ++i) raw[9620 + i] = static_cast<uint8_t>(10 + i);

    ExtractParam p;
    // The copy takes the record's own size, so sizeof p must not exceed the 9628 bytes held by
    // raw.
    std::memcpy(&p, raw.data(), sizeof p);
    EXPECT_EQ(p.channelCount, 12);
    EXPECT_EQ(p.sampleRate, 8000);
    EXPECT_EQ(p.sampleBits, 16);
    EXPECT_EQ(p.aviChannel[3], 1);
    EXPECT_EQ(p.aviAll, 1);
    EXPECT_EQ(p.planWidth, 704);
    EXPECT_EQ(p.planHeight, 576);
    EXPECT_EQ(p.width[15], 352);
    EXPECT_EQ(p.height[2], 288);
    EXPECT_EQ(p.fps[1], 25);
    EXPECT_EQ(p.dvrCopy, 1);
    EXPECT_STREQ(p.dvrPath, "a.dvr");
    EXPECT_STREQ(p.inxPath, "a.inx");
    EXPECT_STREQ(p.aviPath[16], "all.avi");
    EXPECT_STREQ(p.movPath[15], "mov15");
    EXPECT_EQ(p.movChannel[7], 1);
    EXPECT_STREQ(p.targetDir, "/tmp/x");
    EXPECT_EQ(p.speedUnit, 1);
    EXPECT_EQ(p.temperatureUnit, 1);
    EXPECT_EQ(p.showDateTime, 10);
    EXPECT_EQ(p.showPlate, 11);
    EXPECT_EQ(p.showSpeed, 12);
    EXPECT_EQ(p.showTemperature, 13);
    EXPECT_EQ(p.showLngLat, 14);
    // aviAll is also entry 16 of aviChannel.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p)[offsetof(ExtractParam, aviChannel) + 16], 1);
}

TEST(ExtractParamLayout, ValueInitialisedRecordIsAllZero) {
    ExtractParam p{};
    // Comparing raw bytes covers the padding as well, and a member with a non-zero default would
    // fail here.
    std::vector<uint8_t> zero(sizeof p, 0);
    EXPECT_EQ(std::memcmp(&p, zero.data(), sizeof p), 0);
}

}  // namespace
