// The AVI writer checked from outside (ffprobe/ffmpeg read what it wrote), the
// burnt-in text on small pictures, and the grid composition.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <array>
#include <fstream>

#include "exportlib/avi_writer.h"
#include "media_check.h"
#include "tests/fixtures/temp_dir.h"

using namespace exportlib;
using namespace exporttest;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Flat(int w, int h, uint8_t y, uint8_t first, uint8_t second) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    const size_t l = static_cast<size_t>(w) * h;
    std::fill(p.begin(), p.begin() + l, y);
    std::fill(p.begin() + l, p.begin() + l + l / 4, first);
    std::fill(p.begin() + l + l / 4, p.end(), second);
    return p;
}

class TempDir {
public:
    explicit TempDir(const std::string& tag) : path(fixtures::TempDir("export-" + tag)) {}
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// ------------------------------------------------------------ colour pair

TEST(OverlayColours, WhiteAndBlackMapToStudioRange) {
    const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
    const PictureColour w = ToPictureColour(white), b = ToPictureColour(black);
    EXPECT_NEAR(w.y, 235, 1);
    EXPECT_NEAR(w.first, 128, 1);
    EXPECT_NEAR(w.second, 128, 1);
    EXPECT_EQ(b.y, 16);
    EXPECT_EQ(b.first, 128);
    EXPECT_EQ(b.second, 128);
}

TEST(OverlayFont, CellHeightFollowsPictureArea) {
    struct Case { int w, h, font; };
    for (const Case& c : {Case{704, 576, 25}, Case{1920, 1080, 40}, Case{352, 288, 14}, Case{960, 576, 25},
                          Case{962, 576, 40}, Case{354, 288, 25}, Case{1280, 720, 40}})
        EXPECT_EQ(OverlayFontHeight(c.w, c.h), c.font) << c.w << "x" << c.h;
}

// ---------------------------------------------------------------- overlay

struct Stats { int bright = 0, dark = 0, off = 0; };

Stats Scan(const std::vector<uint8_t>& pic, int w, int x0, int y0, int x1, int y1) {
    Stats s;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const int v = pic[static_cast<size_t>(y) * w + x];
            if (v >= 200) ++s.bright;
            if (v <= 60) ++s.dark;
            if (std::abs(v - 128) > 1) ++s.off;
        }
    return s;
}

TEST(AviOverlay, TextIsBurntInWithShadowAndLeavesTheRestAlone) {
    TempDir dir("overlay");
    AviWriter w;
    ASSERT_TRUE(w.Open(dir.path + "/o.avi", 352, 288, 25, 8000, 16));
    EXPECT_EQ(w.FontHeight(), 14);
    const std::u16string line1 = u"2014-05-12 09:30:15";
    const std::u16string line2 = u"BUS12   88.5km/h  Lng\uFF1A114.1, 23\u2103";
    w.SetText(line1.c_str(), 2, 2, line2.c_str(), 2, 274);
    auto pic = Flat(352, 288, 128, 128, 128);
    // WriteFrame burns the text into its own copy; the caller's picture stays.
    const auto clean = pic;
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 25, pic.data(), static_cast<int>(pic.size()), 352, 288, 4), 0);
    EXPECT_EQ(pic, clean);
    w.DrawText(pic.data());

    const Stats top = Scan(pic, 352, 0, 0, 200, 20);
    EXPECT_GT(top.bright, 20) << "white text in line 1";
    EXPECT_GT(top.dark, 10) << "black shadow in line 1";
    const Stats bottom = Scan(pic, 352, 0, 272, 352, 288);
    EXPECT_GT(bottom.bright, 20) << "white text in line 2";
    EXPECT_EQ(Scan(pic, 352, 0, 40, 352, 250).off, 0) << "between the lines the picture is unchanged";
    EXPECT_EQ(Scan(pic, 352, 250, 0, 352, 20).off, 0) << "right of line 1 nothing is drawn";
    const size_t l = 352 * 288;
    for (size_t i = l + (60 / 2) * 176; i < l + (240 / 2) * 176; ++i)
        ASSERT_NEAR(pic[i], 128, 1) << "first chroma plane at " << i - l;
    EXPECT_TRUE(w.Close());
}

TEST(AviOverlay, SecondLineMovesUpWhenFirstIsEmpty) {
    TempDir dir("overlay2");
    AviWriter w;
    ASSERT_TRUE(w.Open(dir.path + "/o.avi", 704, 576, 25, 8000, 16));
    EXPECT_EQ(w.FontHeight(), 25);
    const std::u16string line2 = u"BUS12";
    w.SetText(u"", 2, 2, line2.c_str(), 2, 551);
    auto pic = Flat(704, 576, 128, 128, 128);
    w.DrawText(pic.data());
    EXPECT_GT(Scan(pic, 704, 0, 0, 120, 32).bright, 20);
    EXPECT_EQ(Scan(pic, 704, 0, 500, 704, 576).off, 0);
    EXPECT_TRUE(w.Close());
}

TEST(AviOverlay, NoTextLeavesPictureUntouched) {
    TempDir dir("overlay3");
    AviWriter w;
    ASSERT_TRUE(w.Open(dir.path + "/o.avi", 64, 48, 25, 8000, 16));
    w.SetText(nullptr, 2, 2, u"", 2, 30);
    auto pic = Flat(64, 48, 77, 99, 155);
    const auto orig = pic;
    w.DrawText(pic.data());
    EXPECT_EQ(pic, orig);
    EXPECT_TRUE(w.Close());
}

// ------------------------------------------------------------- AVI files

struct AviCase {
    int width, height, fps, rate, frames, chunkBytes;
};

// A moving gradient, so the encoder has real work.
std::vector<uint8_t> Pattern(int w, int h, int n) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + y + n * 4);
    return p;
}

TEST(AviFile, OutsideToolsReadWhatWasWritten) {
    const AviCase cases[] = {
        {704, 576, 25, 8000, 50, 640},     // one second of audio per 25 frames
        {352, 288, 12, 8000, 24, 641},     // odd chunk: replaced by silence
        {1280, 720, 25, 16000, 25, 0},     // no audio: silence
        {1920, 1080, 15, 8000, 15, 1066},
    };
    for (const AviCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TempDir dir("avi");
        const std::string path = dir.path + "/clip.avi";
        AviWriter w;
        ASSERT_TRUE(w.Open(path, c.width, c.height, c.fps, c.rate, 16));
        const std::u16string line1 = u"2014-05-12 09:30:15";
        w.SetText(line1.c_str(), 2, 2, nullptr, 2, 0);
        long long samples = 0;
        std::vector<uint8_t> audio(static_cast<size_t>(std::max(c.chunkBytes, 1)), 0);
        for (int i = 0; i < c.frames; ++i) {
            for (size_t k = 0; k + 1 < audio.size(); k += 2) {
                const int16_t s = static_cast<int16_t>(((k / 2 + i * 37) % 40) * 200 - 4000);
                audio[k] = static_cast<uint8_t>(s & 0xFF);
                audio[k + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
            }
            auto pic = Pattern(c.width, c.height, i);
            ASSERT_EQ(w.WriteFrame(audio.data(), c.chunkBytes, c.fps, pic.data(), static_cast<int>(pic.size()),
                                   c.width, c.height, 4),
                      0);
            samples += (c.chunkBytes > 0 && c.chunkBytes % 2 == 0) ? c.chunkBytes / 2 : c.rate / c.fps;
        }
        ASSERT_TRUE(w.Close());
        EXPECT_FALSE(w.IsOpen());

        const auto streams = Probe(path);
        ASSERT_EQ(streams.size(), 2u);
        const StreamInfo& v = streams[0];
        const StreamInfo& a = streams[1];
        EXPECT_EQ(v.at("codec_name"), "mpeg4");
        EXPECT_EQ(v.at("width"), std::to_string(c.width));
        EXPECT_EQ(v.at("height"), std::to_string(c.height));
        EXPECT_EQ(v.at("r_frame_rate"), std::to_string(c.fps) + "/1");
        EXPECT_EQ(v.at("nb_read_frames"), std::to_string(c.frames));
        // No empty frames: the sound encoder's start delay shifts no picture.
        EXPECT_EQ(v.at("nb_frames"), std::to_string(c.frames));
        EXPECT_EQ(std::stod(v.at("duration")), double(c.frames) / c.fps);
        EXPECT_EQ(a.at("codec_name"), "wmav1");
        EXPECT_EQ(a.at("sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(a.at("channels"), "1");
        EXPECT_EQ(DecodeErrors(path), "");
        // Every sample fed comes back; the last block is padded with silence.
        const long long decoded = DecodedAudioSamples(path);
        const long long block = c.rate <= 16000 ? 512 : 1024;
        EXPECT_GE(decoded, samples);
        EXPECT_LT(decoded, samples + 2 * block) << "fed " << samples;
        // The picture content survives encoding (luma of the first frame).
        const auto luma = DecodedLuma(path, 0, c.width, c.height);
        ASSERT_FALSE(luma.empty());
        const int y = c.height / 2, x = c.width / 2;
        EXPECT_NEAR(luma[static_cast<size_t>(y) * c.width + x], static_cast<uint8_t>(x + y), 12);
    }
}

TEST(AviFile, SkippedPictureKeepsTimingAndWrongSizeIsRefused) {
    TempDir dir("skip");
    const std::string path = dir.path + "/s.avi";
    AviWriter w;
    ASSERT_TRUE(w.Open(path, 320, 240, 10, 8000, 16));
    auto pic = Pattern(320, 240, 0);
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 10, pic.data(), static_cast<int>(pic.size()), 320, 240, 4), 0);
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 10, nullptr, 0, 320, 240, 4), 0);
    auto small = Pattern(160, 120, 0);
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 10, small.data(), static_cast<int>(small.size()), 160, 120, 4), 1);
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 10, pic.data(), 1000, 320, 240, 4), 1) << "buffer too small";
    EXPECT_EQ(w.WriteFrame(nullptr, 0, 10, pic.data(), static_cast<int>(pic.size()), 320, 240, 4), 0);
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(DecodeErrors(path), "");
    const auto streams = Probe(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), "2");
}

TEST(AviFile, OpenRefusesBadArgumentsAndLeavesNothing) {
    TempDir dir("open");
    AviWriter w;
    struct Case { int w, h, fps, rate; };
    for (const Case& c : {Case{0, 288, 25, 8000}, Case{352, 0, 25, 8000}, Case{351, 288, 25, 8000},
                          Case{352, 288, 0, 8000}, Case{352, 288, 25, 0}, Case{352, 288, 25, 96000}}) {
        EXPECT_FALSE(w.Open(dir.path + "/bad.avi", c.w, c.h, c.fps, c.rate, 16))
            << c.w << "x" << c.h << "@" << c.fps << " " << c.rate;
        EXPECT_FALSE(fs::exists(dir.path + "/bad.avi"));
    }
    EXPECT_FALSE(w.Open(dir.path + "/missing/x.avi", 352, 288, 25, 8000, 16));
    // An existing file is never replaced.
    const std::string existing = dir.path + "/keep.avi";
    { std::ofstream(existing) << "keep"; }
    EXPECT_FALSE(w.Open(existing, 352, 288, 25, 8000, 16));
    EXPECT_EQ(fs::file_size(existing), 4u);
    EXPECT_FALSE(w.Close()) << "closing a closed writer";
    ASSERT_TRUE(w.Open(dir.path + "/ok.avi", 352, 288, 25, 8000, 16));
    EXPECT_FALSE(w.Open(dir.path + "/ok2.avi", 352, 288, 25, 8000, 16)) << "already open";
    EXPECT_TRUE(w.Close());
}

TEST(AviFile, WriteFailureIsReported) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    AviWriter w;
    if (!w.OpenFd(fd, "/dev/full", 352, 288, 25, 8000, 16)) return;  // failed at the header: reported
    bool anyFailed = false;
    for (int i = 0; i < 100; ++i) {
        auto pic = Pattern(352, 288, i);
        anyFailed |= w.WriteFrame(nullptr, 0, 25, pic.data(), static_cast<int>(pic.size()), 352, 288, 4) != 0;
    }
    EXPECT_TRUE(anyFailed || w.Failed());
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(w.Failed());
}

// ------------------------------------------------------------------- grid

TEST(Grid, LayoutPerChannelCount) {
    struct Case { int n, cw, ch, cols, rows, gw, gh; };
    for (const Case& c : {Case{4, 640, 360, 2, 2, 1280, 720}, Case{8, 640, 360, 3, 3, 1920, 1080},
                          Case{12, 480, 360, 4, 3, 1920, 1080}, Case{16, 480, 270, 4, 4, 1920, 1080}}) {
        GridLayout g;
        ASSERT_TRUE(GridLayoutFor(c.n, &g));
        EXPECT_EQ(g.cellWidth, c.cw);
        EXPECT_EQ(g.cellHeight, c.ch);
        EXPECT_EQ(g.columns, c.cols);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.Width(), c.gw);
        EXPECT_EQ(g.Height(), c.gh);
    }
    for (int n : {0, 1, 6, 9, 17}) EXPECT_FALSE(GridLayoutFor(n, nullptr)) << n;
}

// Reads (luma, first chroma, second chroma) at grid pixel (x, y).
std::array<int, 3> At(const std::vector<uint8_t>& g, int gw, int gh, int x, int y) {
    const size_t l = static_cast<size_t>(gw) * gh;
    const size_t c = static_cast<size_t>(y / 2) * (gw / 2) + x / 2;
    return {g[static_cast<size_t>(y) * gw + x], g[l + c], g[l + l / 4 + c]};
}

TEST(Grid, CellsLandInRowMajorOrderAndMissingOnesAreBlack) {
    for (int n : {4, 8, 12, 16}) {
        SCOPED_TRACE(n);
        GridLayout L;
        ASSERT_TRUE(GridLayoutFor(n, &L));
        std::vector<std::vector<uint8_t>> cells;
        const uint8_t* ptr[16] = {};
        bool has[16] = {};
        for (int k = 0; k < 16; ++k) {
            cells.push_back(Flat(L.cellWidth, L.cellHeight, static_cast<uint8_t>(20 + k),
                                 static_cast<uint8_t>(60 + k), static_cast<uint8_t>(100 + k)));
            ptr[k] = cells.back().data();
            has[k] = k != 2;  // channel 2 never delivered a picture
        }
        std::vector<uint8_t> grid(1920 * 1080 * 3 / 2, 0xEE);
        int size = 0, gw = 0, gh = 0;
        ASSERT_TRUE(ComposeChannelGrid(grid.data(), ptr, has, n, L.cellWidth, L.cellHeight, &size, &gw, &gh));
        EXPECT_EQ(gw, L.Width());
        EXPECT_EQ(gh, L.Height());
        EXPECT_EQ(size, gw * gh * 3 / 2);
        for (int cell = 0; cell < L.columns * L.rows; ++cell) {
            const int r = cell / L.columns, c = cell % L.columns;
            for (auto [dx, dy] : {std::pair{0, 0}, std::pair{L.cellWidth - 1, L.cellHeight - 1}}) {
                const auto px = At(grid, gw, gh, c * L.cellWidth + dx, r * L.cellHeight + dy);
                if (cell == 2 || cell >= n)
                    EXPECT_EQ(px, (std::array<int, 3>{0, 128, 128})) << "cell " << cell;
                else
                    EXPECT_EQ(px, (std::array<int, 3>{20 + cell, 60 + cell, 100 + cell})) << "cell " << cell;
            }
        }
    }
    // With 12 channels, cell 5 is in row 1, column 1.
    GridLayout L;
    GridLayoutFor(12, &L);
    EXPECT_EQ(5 / L.columns, 1);
    EXPECT_EQ(5 % L.columns, 1);
}

TEST(Grid, RefusesBadArguments) {
    std::vector<uint8_t> grid(16);
    const uint8_t* ptr[16] = {};
    bool has[16] = {};
    int s, w, h;
    EXPECT_FALSE(ComposeChannelGrid(grid.data(), ptr, has, 6, 640, 360, &s, &w, &h));
    EXPECT_FALSE(ComposeChannelGrid(nullptr, ptr, has, 4, 640, 360, &s, &w, &h));
    EXPECT_FALSE(ComposeChannelGrid(grid.data(), nullptr, has, 4, 640, 360, &s, &w, &h));
}

}  // namespace
