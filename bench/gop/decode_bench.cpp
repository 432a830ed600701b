// Decode cost of CH264Dec (the unit copied behind the decoder's padding,
// decoded, the picture copied out as packed Y, V, U by DecodeFrame, which
// the export uses, or left in place by DecodeView, which the player uses)
// against plain
// libavcodec decoding the same access units on one thread in this process,
// the units already padded and the pictures left where the decoder put
// them. Both sides decode every stream of a scenario with a fresh decoder
// per stream; the CPU time of each pass is measured, ours and the
// reference in turn, the order alternating from pair to pair. The material
// is camera-like: grain on moving content at a realistic bit rate.
// Goal: at most 1.1 times the reference's CPU.
//   gop_decode_bench [frames per stream, 250] [pairs, 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/common/paired.h"
#include "media/codec/h264_dec.h"
#include "tests/fixtures/fixtures.h"

namespace {

struct Scenario {
    const char* name;
    int channels, width, height, bitRate;
};

// The units of one stream as the reference feeds them: padded packets
// made once, outside the measurement.
struct PaddedStream {
    std::vector<AVPacket*> packets;
    explicit PaddedStream(const std::vector<fixtures::Bytes>& units) {
        for (const auto& u : units) {
            AVPacket* p = av_packet_alloc();
            if (p && av_new_packet(p, int(u.size())) == 0) std::copy(u.begin(), u.end(), p->data);
            packets.push_back(p);
        }
    }
    ~PaddedStream() {
        for (auto* p : packets) av_packet_free(&p);
    }
    PaddedStream(const PaddedStream&) = delete;
    PaddedStream& operator=(const PaddedStream&) = delete;
};

// Plain libavcodec: one thread, every picture received, nothing copied.
bool ReferenceDecode(const PaddedStream& s, long* pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    bool ok = ctx && frame;
    if (ok) {
        ctx->thread_count = 1;
        ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            ++*pictures;
            av_frame_unref(frame);
        }
    };
    for (size_t i = 0; ok && i < s.packets.size(); ++i) {
        ok = s.packets[i] && avcodec_send_packet(ctx, s.packets[i]) >= 0;
        receive();
    }
    if (ok) {
        avcodec_send_packet(ctx, nullptr);
        receive();
    }
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

bool OursDecode(const std::vector<fixtures::Bytes>& units, std::vector<uint8_t>& picture, long* pictures) {
    codec::CH264Dec dec;
    if (!dec.Open()) return false;
    for (const auto& u : units) {
        int size = 0, w = 0, h = 0;
        if (dec.DecodeFrame(u.data(), int(u.size()), picture.data(), &size, &w, &h)) ++*pictures;
    }
    return true;
}

bool OursDecodeInPlace(const std::vector<fixtures::Bytes>& units, long* pictures) {
    codec::CH264Dec dec;
    if (!dec.Open()) return false;
    for (const auto& u : units) {
        codec::PictureView v;
        if (dec.DecodeView(u.data(), int(u.size()), v)) ++*pictures;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(25, std::atoi(argv[1])) : 250;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const Scenario scenarios[] = {{"16 x D1 704x576", 16, 704, 576, 1500000},
                                  {"4 x 1080p", 4, 1920, 1080, 6000000}};
    std::vector<uint8_t> picture(codec::kMaxPictureBytes);
    bool allMet = true;
    std::printf("decode benchmark: %d frames per stream, %d pairs\n", frames, pairs);
    for (const auto& s : scenarios) {
        std::vector<std::vector<fixtures::Bytes>> streams;
        size_t bytes = 0;
        for (int c = 0; c < s.channels; ++c) {
            fixtures::EncodeOptions e;
            e.width = s.width;
            e.height = s.height;
            e.frames = frames;
            e.gopSize = 25;
            e.seed = c;
            e.noise = 10;
            e.bitRate = s.bitRate;
            streams.push_back(fixtures::EncodeH264(e));
            if (streams.back().size() != size_t(frames)) {
                std::fprintf(stderr, "could not make the material (libx264?)\n");
                return 1;
            }
            for (const auto& u : streams.back()) bytes += u.size();
        }
        std::vector<std::unique_ptr<PaddedStream>> padded;
        for (const auto& units : streams) padded.push_back(std::make_unique<PaddedStream>(units));

        long oursPictures = 0, referencePictures = 0;
        const auto p = qpbench::RunPairs(
            pairs, nullptr,
            [&] {
                bool ok = true;
                for (const auto& units : streams) ok = OursDecode(units, picture, &oursPictures) && ok;
                return ok;
            },
            [&] {
                bool ok = true;
                for (const auto& stream : padded) ok = ReferenceDecode(*stream, &referencePictures) && ok;
                return ok;
            });
        std::printf("%s: %.2f Mbit/s per stream, pictures ours %ld reference %ld\n", s.name,
                    double(bytes) * 8 / s.channels / (frames / 25.0) / 1e6, oursPictures, referencePictures);
        const bool same = oursPictures == referencePictures;
        if (!same) std::printf("  the two sides decoded a different number of pictures\n");
        allMet = qpbench::Report(std::string("  DecodeFrame vs libavcodec, ") + s.name, p, true, 1.1) && same && allMet;

        long inPlacePictures = 0;
        referencePictures = 0;
        const auto q = qpbench::RunPairs(
            pairs, nullptr,
            [&] {
                bool ok = true;
                for (const auto& units : streams) ok = OursDecodeInPlace(units, &inPlacePictures) && ok;
                return ok;
            },
            [&] {
                bool ok = true;
                for (const auto& stream : padded) ok = ReferenceDecode(*stream, &referencePictures) && ok;
                return ok;
            });
        const bool sameInPlace = inPlacePictures == referencePictures;
        if (!sameInPlace) std::printf("  the two sides decoded a different number of pictures\n");
        allMet = qpbench::Report(std::string("  DecodeView vs libavcodec, ") + s.name, q, true, 1.1) && sameInPlace &&
                 allMet;
    }
    return allMet ? 0 : 2;
}
