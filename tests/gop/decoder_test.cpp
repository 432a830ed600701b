/*
 * Encodes small H.264 streams and checks what the decoder makes of them, with the ffmpeg command
 * line tool as the independent reference for picture content. The fixture gives each of its tests
 * a scratch directory and one large output buffer filled with a marker byte, so a test can tell
 * untouched memory from written memory. The tests cover exact pictures, input without a picture,
 * the size limit, scaling and flushing. The bank tests check when its decoders become available
 * and that a flush leaves them in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "media/codec/decoder_bank.h"
#include "tests/fixtures/fixtures.h"

using codec::CH264Dec;
using codec::DecoderBank;
using fixtures::Bytes;

namespace {

// Per-frame MD5s of the ffmpeg tool's decode of an elementary stream.
std::vector<std::string> FfmpegFrameMd5(const std::string& dir, const Bytes& stream) {
    const std::string in = dir + "/s.h264", out = dir + "/s.md5";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                             std::streamsize(stream.size()));
    // The output is forced to yuv420p so that the hashes cover the same plane layout as the test's
    // own. The -y is needed because one test calls this several times with the same file names.
    const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -f h264 -i '" + in +
                            "' -f framemd5 -pix_fmt yuv420p -y '" + out + "'";
    std::vector<std::string> sums;
    // A failed run gives an empty list, which the caller notices by comparing the number of hashes
    // with the number of units.
    if (std::system(cmd.c_str()) != 0) return sums;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last field of a comma-separated line: "0, 3, 3, 1, 152064, ab12" gives "
        // ab12", and the next line removes the space.
        sums.push_back(line.substr(line.rfind(',') + 1));
        sums.back().erase(0, sums.back().find_first_not_of(' '));
    }
    return sums;
}

// Our picture is Y, V, U; the tool hashes Y, U, V.
std::string Md5OfYuv(const std::vector<uint8_t>& pic, int w, int h) {
    // Chroma sizes round up for odd dimensions. A 1366x768 picture has 1049088 luma bytes and 683
    // * 384 = 262272 bytes in each chroma plane.
    const size_t y = size_t(w) * h, c = size_t((w + 1) / 2) * ((h + 1) / 2);
    std::vector<uint8_t> yuv(pic.begin(), pic.begin() + long(y));
    // Takes the third plane before the second; without this swap every hash would differ from the
    // tool's unless both chroma planes were equal.
    yuv.insert(yuv.end(), pic.begin() + long(y + c), pic.begin() + long(y + 2 * c));
    yuv.insert(yuv.end(), pic.begin() + long(y), pic.begin() + long(y + c));
    return fixtures::Md5Hex(yuv.data(), yuv.size());
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override { dir = fixtures::TempDir("gop-dec"); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    // Large enough for the biggest picture the decoder may write, and filled with 0xCD to show
    // where nothing was written.
    std::vector<uint8_t> pic = std::vector<uint8_t>(codec::kMaxPictureBytes, 0xCD);
};

}  // namespace

TEST_F(DecoderTest, PicturesMatchTheFfmpegToolFrameByFrame) {
    // The last size is over a megabyte, which is copied out with streaming
    // stores, and its rows (1366 and 683 bytes) start at every alignment.
    for (auto [w, h] : {std::pair{352, 288}, std::pair{704, 576}, std::pair{1366, 768}}) {
        fixtures::EncodeOptions e;
        e.width = w; e.height = h; e.frames = 30; e.gopSize = 10;
        const auto units = fixtures::EncodeH264(e);
        ASSERT_EQ(units.size(), 30u);
        // With a GOP size of 10, units 0, 10 and 20 start a GOP. Each must carry its own parameter
        // sets (NAL types 7 and 8) and an SEI (type 6) besides its slices, so decoding can begin
        // at any of them.
        for (size_t i = 0; i < units.size(); i += 10) {
            const auto types = fixtures::NalTypes(units[i]);
            ASSERT_GE(types.size(), 4u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            EXPECT_NE(std::find(types.begin(), types.end(), 6), types.end());
            EXPECT_EQ(std::vector<uint8_t>(units[i].begin(), units[i].begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        }
        const auto expected = FfmpegFrameMd5(dir, fixtures::JoinUnits(units));
        // Equal counts also show that each unit holds exactly one picture, which the comparison by
        // index below relies on.
        ASSERT_EQ(expected.size(), units.size()) << "ffmpeg tool failed";

        CH264Dec dec;
        ASSERT_TRUE(dec.Open());
        for (size_t i = 0; i < units.size(); ++i) {
            int size = 0, pw = 0, ph = 0;
            // Refilled for every frame, so a picture left from the frame before cannot pass for a
            // new one.
            std::fill(pic.begin(), pic.end(), 0xCD);
            // Each unit must give its picture at once; a decoder that held pictures back for
            // reordering would fail on the first.
            ASSERT_TRUE(dec.DecodeFrame(units[i].data(), int(units[i].size()), pic.data(), &size, &pw, &ph)) << i;
            ASSERT_EQ(pw, w);
            ASSERT_EQ(ph, h);
            // All tested sizes are even, so the formula is exact: 1366 * 768 * 3 / 2 = 1573632.
            ASSERT_EQ(size, w * h * 3 / 2);
            EXPECT_EQ(pic[size_t(size)], 0xCD);  // nothing written past the picture
            EXPECT_EQ(Md5OfYuv(pic, w, h), expected[i]) << "frame " << i;
        }
        dec.Close();
        EXPECT_FALSE(dec.IsOpen());
        ASSERT_TRUE(dec.Open());  // may be opened again
    }
}

TEST_F(DecoderTest, ParameterSetsAloneGiveNoPictureAndLeaveTheBufferAlone) {
    fixtures::EncodeOptions e;
    e.frames = 1; e.gopSize = 1;
    const auto units = fixtures::EncodeH264(e);
    ASSERT_EQ(units.size(), 1u);
    // Cut the unit before its first slice.
    const Bytes& u = units[0];
    size_t cut = 0;
    // Looks for a four-byte start code followed by NAL type 5, an IDR slice. The type is in the
    // low five bits of the next byte: 0x65 & 0x1F = 5. Everything before it is parameter sets and
    // other non-picture data.
    for (size_t i = 0; i + 4 < u.size(); ++i)
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 0 && u[i + 3] == 1 && (u[i + 4] & 0x1F) == 5) { cut = i; break; }
    // A cut of 0 would mean that no such slice was found or that nothing precedes it, and the test
    // would then decode an empty input.
    ASSERT_GT(cut, 0u);
    CH264Dec dec;
    ASSERT_TRUE(dec.Open());
    // The value -7 cannot be a real result, so it shows whether a failed call touched its outputs.
    int size = -7, w = -7, h = -7;
    EXPECT_FALSE(dec.DecodeFrame(u.data(), int(cut), pic.data(), &size, &w, &h));
    EXPECT_EQ(size, -7);
    EXPECT_EQ(pic[0], 0xCD);
    EXPECT_FALSE(dec.DecodeFrame(u.data(), 0, pic.data(), &size, &w, &h));
    CH264Dec closed;
    // The complete unit is passed here, so the missing Open is the only reason for this call to
    // fail.
    EXPECT_FALSE(closed.DecodeFrame(u.data(), int(u.size()), pic.data(), &size, &w, &h));
    // The whole unit still decodes afterwards.
    EXPECT_TRUE(dec.DecodeFrame(u.data(), int(u.size()), pic.data(), &size, &w, &h));
}

TEST_F(DecoderTest, PictureSizeLimit) {
    CH264Dec dec;
    ASSERT_TRUE(dec.Open());
    int size = 0, w = 0, h = 0;
    fixtures::EncodeOptions e;
    e.frames = 1; e.gopSize = 1; e.width = 1920; e.height = 1080;
    auto units = fixtures::EncodeH264(e);
    ASSERT_EQ(units.size(), 1u);
    // Full HD must still fit: 1920 * 1080 * 3 / 2 = 3110400 bytes.
    EXPECT_TRUE(dec.DecodeFrame(units[0].data(), int(units[0].size()), pic.data(), &size, &w, &h));
    EXPECT_EQ(size, 1920 * 1080 * 3 / 2);
    // This picture would need 4718592 bytes and must be refused. The same decoder gets it, so the
    // limit has to hold when the size changes in mid-stream too.
    e.width = 2048; e.height = 1536;
    units = fixtures::EncodeH264(e);
    ASSERT_EQ(units.size(), 1u);
    // The successful decode above left a picture in the buffer; without the refill the check of
    // pic[0] would say nothing about this call.
    std::fill(pic.begin(), pic.end(), 0xCD);
    size = w = h = -1;
    EXPECT_FALSE(dec.DecodeFrame(units[0].data(), int(units[0].size()), pic.data(), &size, &w, &h));
    EXPECT_EQ(size, -1);
    EXPECT_EQ(pic[0], 0xCD);
}

TEST_F(DecoderTest, ScaleKeepsPlaneOrderAndSize) {
    const int sw = 704, sh = 576, tw = 480, th = 270;
    std::vector<uint8_t> src(size_t(sw) * sh * 3 / 2);
    // Each plane gets one flat value of its own, so planes that are swapped or mixed show up in a
    // single sample.
    std::fill(src.begin(), src.begin() + sw * sh, 100);                       // Y
    std::fill(src.begin() + sw * sh, src.begin() + sw * sh * 5 / 4, 200);     // V
    std::fill(src.begin() + sw * sh * 5 / 4, src.end(), 50);                  // U
    // The 16 extra bytes are a guard behind the scaled picture, which takes 480 * 270 * 3 / 2 =
    // 194400 bytes.
    std::vector<uint8_t> dst(size_t(tw) * th * 3 / 2 + 16, 0xEE);
    CH264Dec dec;
    // The return value is the target height, and the decoder need not be opened to scale.
    EXPECT_EQ(dec.ScaleYuv420(sw, sh, tw, th, src.data(), dst.data()), th);
    const size_t y = size_t(tw) * th, c = y / 4;
    // Samples are taken from the middle of each plane, away from its edges, and may differ by 1
    // for rounding in the scaler.
    EXPECT_NEAR(dst[y / 2], 100, 1);
    EXPECT_NEAR(dst[y + c / 2], 200, 1);
    EXPECT_NEAR(dst[y + c + c / 2], 50, 1);
    // First guard byte, at index 194400; the scaler must not write past the last plane.
    EXPECT_EQ(dst[y + 2 * c], 0xEE);
    // Cached scaler: a second call of another geometry still works.
    EXPECT_EQ(dec.ScaleYuv420(sw, sh, 352, 288, src.data(), dst.data()), 288);
    // A source width of 0 must be refused with 0 rows rather than passed on to the scaler.
    EXPECT_EQ(dec.ScaleYuv420(0, sh, 352, 288, src.data(), dst.data()), 0);
}

TEST(DecoderBankTest, ReadinessAndParseEntry) {
    DecoderBank bank;
    EXPECT_FALSE(bank.Ready());
    EXPECT_EQ(bank.Decoder(0), nullptr);
    auto info = std::make_unique<player::GopInfo>();
    player::ResetGopInfo(*info);
    fixtures::GopSpec spec;
    spec.frames = {{Bytes(10, 1)}};
    const Bytes g = fixtures::BuildGop(spec).bytes;
    // The GOP is well formed, since the same bytes are parsed successfully below; it is the
    // uninitialised bank that makes this fail.
    EXPECT_EQ(bank.Parse(g.data(), g.size(), 0, false, *info), -1);

    bank.FailOpenForTest(2);
    // One decoder failing to open must fail the whole bank. Decoder 0 is then not handed out
    // either, so callers never see a partly open bank.
    EXPECT_FALSE(bank.Initialise());
    EXPECT_FALSE(bank.Ready());
    EXPECT_EQ(bank.Decoder(0), nullptr);
    // Turns the forced failure off; the same bank must be able to initialise after a failed
    // attempt.
    bank.FailOpenForTest(-1);
    ASSERT_TRUE(bank.Initialise());
    EXPECT_TRUE(bank.Ready());
    // The bank's last valid index is 15, and 16 must give null.
    ASSERT_NE(bank.Decoder(15), nullptr);
    EXPECT_TRUE(bank.Decoder(15)->IsOpen());
    EXPECT_EQ(bank.Decoder(16), nullptr);
    EXPECT_EQ(bank.Parse(g.data(), g.size(), 0, false, *info), 4);
    bank.Release();
    EXPECT_FALSE(bank.Ready());
    player::FreeGopInfo(*info);
}

// A decoder kept open across plays and flushed in between decodes the next
// stream exactly as a freshly opened one, whatever the first stream left
// behind (another size, a cut GOP), and its in-place view of each picture
// holds the same bytes DecodeFrame copies out. A stream that starts without
// its parameter sets gives no picture on either.
TEST_F(DecoderTest, FlushedDecoderDecodesTheNextStreamLikeAFreshOne) {
    // Twelve frames with a GOP size of 6 give two GOPs, units 0 to 5 and 6 to 11. The seed and
    // noise vary the content between streams.
    auto encode = [](int w, int h, int seed, int noise) {
        fixtures::EncodeOptions e;
        e.width = w; e.height = h; e.frames = 12; e.gopSize = 6; e.seed = seed; e.noise = noise;
        return fixtures::EncodeH264(e);
    };
    const auto small = encode(352, 288, 1, 0);
    const auto d1 = encode(704, 576, 2, 6);
    const auto other = encode(352, 288, 3, 6);
    ASSERT_EQ(small.size(), 12u);
    struct Case {
        const char* name;
        const std::vector<Bytes>* first;
        size_t firstUnits;  // units of the first stream decoded before the flush
        const std::vector<Bytes>* next;
        size_t from;        // first unit of the next stream
    };
    // The cut-off points matter: 4 units stop inside the first GOP, 9 inside the second, so the
    // kept decoder still holds references when it is flushed. Starting at unit 6 enters at a GOP
    // boundary, while starting at 1 skips the unit that carries the parameter sets.
    const Case cases[] = {
        {"smaller picture, cut mid-GOP", &small, 4, &d1, 0},
        {"same size, whole GOPs", &other, 12, &small, 0},
        {"larger picture, then a stream from its second GOP", &d1, 9, &other, 6},
        {"a stream without its parameter sets", &d1, 3, &small, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CH264Dec kept, fresh;
        ASSERT_TRUE(kept.Open());
        int size = 0, w = 0, h = 0;
        for (size_t i = 0; i < c.firstUnits; ++i)
            ASSERT_TRUE(kept.DecodeFrame((*c.first)[i].data(), int((*c.first)[i].size()), pic.data(), &size, &w, &h));
        // Flushing must drop what the first stream left behind but keep the decoder open, as it is
        // not opened again before the next stream.
        kept.Flush();
        ASSERT_TRUE(kept.IsOpen());
        ASSERT_TRUE(fresh.Open());
        int pictures = 0;
        for (size_t i = c.from; i < c.next->size(); ++i) {
            const Bytes& u = (*c.next)[i];
            std::vector<uint8_t> want(codec::kMaxPictureBytes, 0xCD);
            const bool freshOk = fresh.DecodeFrame(u.data(), int(u.size()), want.data(), &size, &w, &h);
            codec::PictureView v;
            const bool keptOk = kept.DecodeView(u.data(), int(u.size()), v);
            // Both decoders get the same unit in step, and they must agree on failures too. A kept
            // decoder that still used the first stream's parameter sets could give a picture where
            // the fresh one gives none.
            ASSERT_EQ(keptOk, freshOk) << "unit " << i;
            if (!freshOk) continue;
            ++pictures;
            ASSERT_EQ(v.width, w);
            ASSERT_EQ(v.height, h);
            // The view's planes, packed as Y, V, U, are the fresh decoder's picture.
            std::vector<uint8_t> got;
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            // Rows are copied one at a time because a plane's pitch may be larger than its visible
            // width; a plain block copy would take the padding with it.
            for (int p = 0; p < 3; ++p)
                for (int r = 0; r < (p == 0 ? h : ch); ++r)
                    got.insert(got.end(), v.plane[p] + size_t(r) * size_t(v.pitch[p]),
                               v.plane[p] + size_t(r) * size_t(v.pitch[p]) + (p == 0 ? w : cw));
            ASSERT_EQ(got.size(), size_t(size));
            ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "unit " << i;
        }
        // Streams begun at their first unit must give a picture for every unit. For the others it
        // is enough that both decoders agree.
        if (c.from == 0) {
            EXPECT_EQ(pictures, int(c.next->size()));
        }
    }
}

TEST(DecoderBankTest, FlushKeepsTheBankReadyAndItsDecodersOpen) {
    DecoderBank bank;
    bank.Flush();  // nothing open yet: nothing to do
    EXPECT_FALSE(bank.Ready());
    ASSERT_TRUE(bank.Initialise());
    CH264Dec* before = bank.Decoder(5);
    bank.Flush();
    EXPECT_TRUE(bank.Ready());
    // The same pointer after the flush means callers may keep a decoder they obtained before it.
    EXPECT_EQ(bank.Decoder(5), before);
    EXPECT_TRUE(bank.Decoder(5)->IsOpen());
}
