// The burnt-in text on a real decoded picture: drawn straight into the
// picture's planes, it lands where the former whole-picture bitmap round
// trip (picture to RGB, text drawn, back to 4:2:0) put it, with the same
// values apart from that round trip's rounding, and every pixel and chroma
// sample the text does not touch keeps the decoded value exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exportlib/avi_writer.h"
#include "media/codec/h264_dec.h"
#include "tests/fixtures/fixtures.h"

using namespace exportlib;

namespace {

constexpr int W = 704, H = 576;

// The former conversion pair, kept here as the reference. Returns for
// every pixel whether its RGB value had to be clamped (then the reference
// itself changed the colour, not only rounded it).
std::vector<bool> ReferenceYuvToRgb(const uint8_t* picture, uint8_t* rgb) {
    std::vector<bool> clamped(size_t(W) * H, false);
    const int cw = W / 2;
    const uint8_t* Y = picture;
    const uint8_t* first = picture + size_t(W) * H;
    const uint8_t* second = first + size_t(cw) * (H / 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int ci = (y / 2) * cw + x / 2;
            const int u = first[ci] - 128, v = second[ci] - 128;
            const int L = 76309 * (Y[size_t(y) * W + x] - 16);
            const int c[3] = {(L + 104597 * v) >> 16, (L - 25675 * u - 53279 * v) >> 16, (L + 132201 * u) >> 16};
            uint8_t* p = rgb + (size_t(y) * W + x) * 3;
            for (int k = 0; k < 3; ++k) {
                if (c[k] < 0 || c[k] > 255) clamped[size_t(y) * W + x] = true;
                p[k] = uint8_t(std::clamp(c[k], 0, 255));
            }
        }
    return clamped;
}

void ReferenceRgbToYuv(const uint8_t* rgb, uint8_t* picture) {
    const auto& T = Colours().rgbToYuv;
    const size_t n = size_t(W) * H;
    std::vector<uint8_t> cb(n), cr(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b0 = rgb[i * 3], b1 = rgb[i * 3 + 1], b2 = rgb[i * 3 + 2];
        picture[i] = uint8_t(std::clamp((T[0][b0] + T[1][b1] + T[2][b2] + 0x100000) >> 16, 0, 255));
        cb[i] = uint8_t(std::clamp((T[5][b2] - T[4][b1] - T[3][b0] + 0x800000) >> 16, 0, 255));
        cr[i] = uint8_t(std::clamp((T[5][b0] - T[7][b2] - T[6][b1] + 0x800000) >> 16, 0, 255));
    }
    const int cw = W / 2, ch = H / 2;
    uint8_t* first = picture + n;
    uint8_t* second = first + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const size_t a = size_t(y * 2) * W + x * 2, b = a + W;
            first[y * cw + x] = uint8_t((cb[a] + cb[a + 1] + cb[b] + cb[b + 1]) / 4);
            second[y * cw + x] = uint8_t((cr[a] + cr[a + 1] + cr[b] + cr[b + 1]) / 4);
        }
}

// A shadow then the text blended into the RGB bitmap by their coverage.
void ReferenceDraw(uint8_t* rgb, const TextMask& m) {
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            const unsigned s = m.shadow[size_t(y) * m.width + x], t = m.text[size_t(y) * m.width + x];
            uint8_t* p = rgb + (size_t(m.y + y) * W + (m.x + x)) * 3;
            for (int k = 0; k < 3; ++k) {
                unsigned v = (0 * s + p[k] * (255 - s) + 127) / 255;
                p[k] = uint8_t((255 * t + v * (255 - t) + 127) / 255);
            }
        }
}

bool Inside(const TextMask& m, int x, int y) {
    return x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height;
}

}  // namespace

TEST(OverlayOnDecodedPicture, TextWhereTheBitmapRoundTripPutItAndTheRestBitExact) {
    // A noisy D1 picture, decoded as the export decodes it.
    fixtures::EncodeOptions e;
    e.width = W;
    e.height = H;
    e.frames = 3;
    e.gopSize = 3;
    e.noise = 12;
    e.bitRate = 1500000;
    const auto units = fixtures::EncodeH264(e);
    ASSERT_EQ(units.size(), 3u) << "no libx264";
    codec::CH264Dec dec;
    ASSERT_TRUE(dec.Open());
    std::vector<uint8_t> decoded(codec::kMaxPictureBytes);
    int size = 0, w = 0, h = 0;
    for (const auto& u : units) ASSERT_TRUE(dec.DecodeFrame(u.data(), int(u.size()), decoded.data(), &size, &w, &h));
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    decoded.resize(size_t(size));

    const std::string dir = fixtures::TempDir("overlay");
    ASSERT_FALSE(dir.empty());
    AviWriter writer;
    ASSERT_TRUE(writer.Open(dir + "/o.avi", W, H, 25, 8000, 16));
    const std::u16string line1 = u"2014-05-12 09:30:15";
    const std::u16string line2 = u"BUS12    23\u2103    88.5km/h    Lng\uFF1A114.059464, Lat\uFF1A22.552057";
    writer.SetText(line1.c_str(), 2, 2, line2.c_str(), 2, H - 25);
    std::vector<uint8_t> burnt = decoded;
    writer.DrawText(burnt.data());
    // WriteFrame draws into its own copy and leaves the picture alone.
    const std::vector<uint8_t> before = decoded;
    EXPECT_EQ(writer.WriteFrame(nullptr, 0, 25, decoded.data(), size, W, H, 4), 0);
    EXPECT_EQ(decoded, before);
    EXPECT_TRUE(writer.Close());
    std::filesystem::remove_all(dir);

    // The masks the lines make at the writer's font size.
    ShadowTextDrawer drawer;
    ASSERT_TRUE(drawer.Create("Arial", OverlayFontHeight(W, H)));
    TextMask m1, m2;
    drawer.Render(line1, 2, 2, W, H, &m1);
    drawer.Render(line2, 2, H - 25, W, H, &m2);
    ASSERT_FALSE(m1.Empty());
    ASSERT_FALSE(m2.Empty());
    EXPECT_LT(m1.y + m1.height, 40) << "line 1 at the top";
    EXPECT_GT(m2.y, H - 30) << "line 2 at the bottom";
    EXPECT_GT(m2.width, 400) << "the whole of line 2";

    // The reference: the whole picture through the bitmap and back.
    std::vector<uint8_t> rgb(size_t(W) * H * 3), reference(decoded.size());
    const std::vector<bool> clamped = ReferenceYuvToRgb(decoded.data(), rgb.data());
    ReferenceDraw(rgb.data(), m1);
    ReferenceDraw(rgb.data(), m2);
    ReferenceRgbToYuv(rgb.data(), reference.data());

    auto covered = [&](const TextMask& m, int x, int y) {
        if (!Inside(m, x, y)) return 0u;
        const size_t i = size_t(y - m.y) * m.width + (x - m.x);
        return unsigned(m.shadow[i]) + m.text[i];
    };
    const size_t lumaSize = size_t(W) * H;
    size_t touched = 0, compared = 0, fullText = 0;
    int worst = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * W + x;
            if (covered(m1, x, y) + covered(m2, x, y) == 0) {
                ASSERT_EQ(burnt[i], decoded[i]) << "untouched luma at " << x << "," << y;
                continue;
            }
            ++touched;
            const bool full = (Inside(m1, x, y) && m1.text[size_t(y - m1.y) * m1.width + x - m1.x] == 255) ||
                              (Inside(m2, x, y) && m2.text[size_t(y - m2.y) * m2.width + x - m2.x] == 255);
            if (full) {
                ++fullText;
                EXPECT_EQ(burnt[i], reference[i]) << "white text at " << x << "," << y;
            }
            if (clamped[i]) continue;  // the reference changed that colour itself
            ++compared;
            worst = std::max(worst, std::abs(int(burnt[i]) - int(reference[i])));
        }
    EXPECT_GT(touched, 2000u);
    EXPECT_GT(fullText, 300u);
    EXPECT_GT(compared, touched / 2);
    EXPECT_LE(worst, 3) << "luma beyond the reference's rounding";

    // Chroma: samples whose 2 x 2 block the text does not touch are exact;
    // the others follow the reference within its rounding.
    const int cw = W / 2;
    int worstChroma = 0;
    for (int plane = 0; plane < 2; ++plane) {
        const size_t base = lumaSize + size_t(plane) * (lumaSize / 4);
        for (int cy = 0; cy < H / 2; ++cy)
            for (int cx = 0; cx < cw; ++cx) {
                const size_t i = base + size_t(cy) * cw + cx;
                unsigned cover = 0;
                bool clamp = false;
                for (int k = 0; k < 4; ++k) {
                    const int x = cx * 2 + (k & 1), y = cy * 2 + (k >> 1);
                    cover += covered(m1, x, y) + covered(m2, x, y);
                    clamp = clamp || clamped[size_t(y) * W + x];
                }
                if (cover == 0) {
                    ASSERT_EQ(burnt[i], decoded[i]) << "untouched chroma " << plane << " at " << cx << "," << cy;
                } else if (!clamp) {
                    worstChroma = std::max(worstChroma, std::abs(int(burnt[i]) - int(reference[i])));
                }
            }
    }
    EXPECT_LE(worstChroma, 3) << "chroma beyond the reference's rounding";
}
