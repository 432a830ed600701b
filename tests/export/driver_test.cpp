// A stand-in for the program's extract callback drives the shared library
// (bound with dlopen, as the program binds it) over fixture recordings; the
// outputs are checked with ffprobe/ffmpeg and the player's pair reader.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "appcore/export_names.h"
#include "exportlib/cadrillo_api.h"
#include "media_check.h"
#include "media/recorder_file.h"
#include "tests/fixtures/fixtures.h"

using exportlib::ExtractParam;
namespace fs = std::filesystem;

namespace {

struct Cadrillo {
    void* handle = nullptr;
    zExtractInfoFn info = nullptr;
    zExtractPreFn pre = nullptr;
    zExtractWriteFn write = nullptr;
    zExtractFinFn fin = nullptr;
    zIsExtractOpenedFn opened = nullptr;
    Cadrillo() {
        handle = dlopen(QP_BIN_DIR "/libCadrillo.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        info = reinterpret_cast<zExtractInfoFn>(dlsym(handle, "zExtractInfo"));
        pre = reinterpret_cast<zExtractPreFn>(dlsym(handle, "zExtractPre"));
        write = reinterpret_cast<zExtractWriteFn>(dlsym(handle, "zExtractWrite"));
        fin = reinterpret_cast<zExtractFinFn>(dlsym(handle, "zExtractFin"));
        opened = reinterpret_cast<zIsExtractOpenedFn>(dlsym(handle, "zIsExtractOpened"));
    }
    bool Ok() const { return info && pre && write && fin && opened; }
};

Cadrillo& Lib() {
    static Cadrillo lib;
    return lib;
}

// The program's extract callback, reduced to what reaches the library; the
// plan is completed by the program's own naming code.
struct Driver {
    ExtractParam plan{};
    int openFailures = 0, finished = 0;
    bool finResult = false;

    void OnExtract(int kind, const uint8_t* data, int length, player::GopInfo* info) {
        Cadrillo& lib = Lib();
        if (kind == 1 && info) {
            if (!lib.opened()) {
                if (!qpexport::CompletePlan(plan, *info, plan.channelCount, 0, 0, nullptr) || !lib.pre(plan)) {
                    ++openFailures;
                    return;
                }
            } else {
                qpexport::HalveOldFrameRates(*info);
            }
            lib.write(1, data, length, info);
        } else if (kind == 2 && lib.opened()) {
            finResult = lib.fin();
            ++finished;
        }
    }
};

// Parses fixture GOPs as the player's extract thread does.
struct Parsed {
    std::vector<fixtures::Bytes> gops;
    std::vector<player::GopInfo*> infos;
    explicit Parsed(std::vector<fixtures::Bytes> g) : gops(std::move(g)) {
        for (auto& b : gops) {
            auto* i = new player::GopInfo{};
            player::ResetGopInfo(*i);
            EXPECT_GE(player::ParseGop(b.data(), b.size(), 0, true, *i), 0);
            infos.push_back(i);
        }
    }
    ~Parsed() {
        for (auto* i : infos) {
            player::FreeGopInfo(*i);
            delete i;
        }
    }
};

// Hands every GOP of the recording to the callback, in order.
void FeedAll(Driver& drv, const Parsed& parsed) {
    for (size_t g = 0; g < parsed.gops.size(); ++g)
        drv.OnExtract(1, parsed.gops[g].data(), static_cast<int>(parsed.gops[g].size()), parsed.infos[g]);
}

// The player's pair reader finds exactly these GOPs, byte for byte, in the pair.
void ExpectPairHolds(const std::string& dvr, const std::string& inx, const std::vector<fixtures::Bytes>& gops) {
    player::RecorderFileSrc src;
    ASSERT_EQ(src.Open(dvr, inx), 0);
    std::vector<uint8_t> buf(player::kRawGopBufferSize);
    for (const auto& g : gops) {
        size_t len = buf.size();
        ASSERT_EQ(src.ReadNext(buf.data(), len), player::kReadOk);
        ASSERT_GE(len, g.size());
        EXPECT_EQ(std::memcmp(buf.data(), g.data(), g.size()), 0);
    }
    size_t len = buf.size();
    EXPECT_EQ(src.ReadNext(buf.data(), len), player::kReadEnd);
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fixtures::Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return fixtures::Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(CadrilloDriver, InfoAndRefusals) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok()) << dlerror();
    char v[19], t[19], d[19];
    EXPECT_EQ(lib.info(v, t, d), 11);
    EXPECT_STREQ(v, "5.7");
    EXPECT_STREQ(t, "09:55:08");
    EXPECT_STREQ(d, "Sep  5 2018");
    ExtractParam p{};
    p.channelCount = 6;
    EXPECT_FALSE(lib.pre(p));
    EXPECT_FALSE(lib.opened());
    EXPECT_FALSE(lib.fin()) << "finishing with nothing open does nothing";
    EXPECT_EQ(lib.write(1, "x", 1, nullptr), 1);
}

TEST(CadrilloDriver, ExportsChannelsGridAndNativeCopy) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok());
    fixtures::RecordingOptions ro;
    ro.gops = 3;
    ro.channels = 4;
    ro.carId = "../BUS 12";
    ro.video.width = 352;
    ro.video.height = 288;
    Parsed parsed(fixtures::MakeGops(ro));
    ASSERT_EQ(parsed.infos.size(), 3u);
    const std::string dir = fixtures::TempDir("export-driver");

    Driver drv;
    drv.plan.channelCount = 4;
    drv.plan.sampleRate = parsed.infos[0]->SampleRate;
    drv.plan.sampleBits = parsed.infos[0]->SampleBits;
    drv.plan.aviChannel[0] = drv.plan.aviChannel[2] = 1;
    drv.plan.aviAll = 1;
    drv.plan.dvrCopy = 1;
    drv.plan.showDateTime = drv.plan.showPlate = drv.plan.showSpeed = 1;
    std::snprintf(drv.plan.targetDir, 260, "%s", dir.c_str());

    FeedAll(drv, parsed);
    EXPECT_TRUE(lib.opened());
    // A second plan while one is open is refused and disturbs nothing.
    EXPECT_FALSE(lib.pre(drv.plan));
    // A GOP of another frame size is skipped everywhere, the copy included.
    player::GopInfo other = *parsed.infos[0];
    other.LastWidth = 704;
    EXPECT_EQ(lib.write(1, parsed.gops[0].data(), static_cast<int>(parsed.gops[0].size()), &other), 1);
    // A GOP whose frame table points past its bytes is skipped, never read.
    player::GopInfo bad = *parsed.infos[1];
    bad.FrameOffset[2][3] = static_cast<int32_t>(parsed.gops[1].size()) - 4;
    EXPECT_EQ(lib.write(1, parsed.gops[1].data(), static_cast<int>(parsed.gops[1].size()), &bad), 1);
    drv.OnExtract(2, nullptr, 0, nullptr);
    EXPECT_EQ(drv.finished, 1);
    EXPECT_TRUE(drv.finResult);
    EXPECT_FALSE(lib.opened());

    const auto names = Files(dir);
    ASSERT_EQ(names.size(), 5u) << "no temporary files stay behind";
    const std::string stamp = "20231114_2213_20";  // 1700000000
    const std::string ch1 = dir + "/AVI_.._BUS 12_" + stamp + "_ch1_352X288@25fps.avi";
    const std::string ch3 = dir + "/AVI_.._BUS 12_" + stamp + "_ch3_352X288@25fps.avi";
    const std::string all = dir + "/AVI_.._BUS 12_" + stamp + "_ch_all.avi";
    struct Want { std::string path; int w, h; };
    for (const Want& want : {Want{ch1, 352, 288}, Want{ch3, 352, 288}, Want{all, 1280, 720}}) {
        SCOPED_TRACE(want.path);
        ASSERT_TRUE(fs::exists(want.path));
        const auto s = exporttest::Probe(want.path);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].at("codec_name"), "mpeg4");
        EXPECT_EQ(s[0].at("width"), std::to_string(want.w));
        EXPECT_EQ(s[0].at("height"), std::to_string(want.h));
        EXPECT_EQ(s[0].at("r_frame_rate"), "25/1");
        EXPECT_EQ(s[0].at("nb_read_frames"), "75");
        EXPECT_EQ(s[1].at("codec_name"), "wmav1");
        EXPECT_EQ(s[1].at("sample_rate"), std::to_string(drv.plan.sampleRate));
        EXPECT_EQ(exporttest::DecodeErrors(want.path), "");
        const long long samples = exporttest::DecodedAudioSamples(want.path);
        // Three seconds of sound: each GOP's quarter second made up to its
        // second with silence.
        ASSERT_LT(parsed.infos[0]->AudioLength, parsed.infos[0]->SampleRate);
        const long long fed = 3LL * parsed.infos[0]->SampleRate;
        EXPECT_NEAR(exporttest::StreamEnd(want.path, "a:0"), 3.0, 0.3);
        EXPECT_GE(samples, fed);
        EXPECT_LT(samples, fed + 1024);
    }

    // The native copy: every GOP byte for byte on a 512-byte boundary, one
    // entry for the first GOP and the terminator, readable by the player.
    const std::string dvr = dir + "/.._BUS 12_" + stamp + ".dvr";
    const std::string inx = dir + "/.._BUS 12_" + stamp + ".inx";
    const auto dvrBytes = ReadAll(dvr);
    const auto inxBytes = ReadAll(inx);
    uint64_t off = 0;
    for (const auto& g : parsed.gops) {
        ASSERT_LE(off + g.size(), dvrBytes.size());
        EXPECT_EQ(std::memcmp(dvrBytes.data() + off, g.data(), g.size()), 0);
        off += (g.size() + 511) / 512 * 512;
    }
    EXPECT_EQ(off, dvrBytes.size());
    ASSERT_EQ(inxBytes.size(), 48u);
    auto le32 = [&](size_t o) { uint32_t v; std::memcpy(&v, inxBytes.data() + o, 4); return v; };
    auto le64 = [&](size_t o) { uint64_t v; std::memcpy(&v, inxBytes.data() + o, 8); return v; };
    EXPECT_EQ(le32(0), 0x1738BABEu);
    EXPECT_EQ(le32(4), 1u);
    EXPECT_EQ(le32(8), 2u);
    EXPECT_EQ(le32(16), 1700000000u);
    EXPECT_EQ(le64(24), 0u);
    EXPECT_EQ(le32(32), 1700000002u);
    EXPECT_EQ(le64(40), dvrBytes.size());
    ExpectPairHolds(dvr, inx, parsed.gops);
    fs::remove_all(dir);
}

TEST(CadrilloDriver, GridCellOfAChannelWithoutPicturesStaysBlack) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok());
    fixtures::RecordingOptions ro;
    ro.gops = 2;
    ro.channels = 4;
    Parsed parsed(fixtures::MakeGops(ro));
    ASSERT_EQ(parsed.infos.size(), 2u);
    // Channel 2's coded frames are wiped: nothing of it decodes.
    for (size_t g = 0; g < parsed.gops.size(); ++g)
        for (int j = 0; j < parsed.infos[g]->FrameRate[1]; ++j)
            std::memset(parsed.gops[g].data() + parsed.infos[g]->FrameOffset[1][j], 0,
                        static_cast<size_t>(parsed.infos[g]->FrameLength[1][j]));
    const std::string dir = fixtures::TempDir("export-grid");
    Driver drv;
    drv.plan.channelCount = 4;
    drv.plan.sampleRate = 8000;
    drv.plan.sampleBits = 8;
    drv.plan.aviAll = 1;
    drv.plan.aviChannel[1] = 1;
    std::snprintf(drv.plan.targetDir, 260, "%s", dir.c_str());
    FeedAll(drv, parsed);
    drv.OnExtract(2, nullptr, 0, nullptr);
    ASSERT_TRUE(drv.finResult);
    std::string grid, ch2;
    for (const auto& n : Files(dir)) {
        if (n.find("ch_all") != std::string::npos) grid = dir + "/" + n;
        if (n.find("_ch2_") != std::string::npos) ch2 = dir + "/" + n;
    }
    ASSERT_FALSE(grid.empty());
    ASSERT_FALSE(ch2.empty()) << "the channel file is written even without pictures";
    EXPECT_EQ(exporttest::DecodeErrors(grid), "");
    EXPECT_EQ(exporttest::DecodeErrors(ch2), "");
    EXPECT_EQ(exporttest::Probe(ch2).at(0).at("nb_read_frames"), "50");
    for (int frame : {0, 30}) {
        const auto luma = exporttest::DecodedLuma(grid, frame, 1280, 720);
        ASSERT_FALSE(luma.empty());
        // Cell 1 (top right) is black; cell 0 (top left) shows its channel.
        long dark = 0, lit = 0;
        for (int y = 60; y < 300; ++y)
            for (int x = 40; x < 600; ++x) {
                dark += luma[static_cast<size_t>(y) * 1280 + 640 + x] <= 4;
                lit += luma[static_cast<size_t>(y) * 1280 + x] > 20;
            }
        EXPECT_GT(dark, 240 * 560 * 99 / 100) << "frame " << frame;
        EXPECT_GT(lit, 240 * 560 / 2) << "frame " << frame;
    }
    fs::remove_all(dir);
}

TEST(CadrilloDriver, FailedOpenClosesAndRemovesWhatItOpened) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok());
    const std::string dir = fixtures::TempDir("export-fail");
    ExtractParam p{};
    p.channelCount = 4;
    p.sampleRate = 8000;
    p.sampleBits = 8;
    p.aviChannel[0] = p.aviChannel[1] = 1;
    p.width[0] = 352;
    p.height[0] = 288;
    p.fps[0] = p.fps[1] = 25;  // channel 1 has no size: its writer cannot open
    std::snprintf(p.aviPath[0], 260, "%s/a.avi", dir.c_str());
    std::snprintf(p.aviPath[1], 260, "%s/b.avi", dir.c_str());
    p.dvrCopy = 1;
    std::snprintf(p.dvrPath, 260, "%s/c.dvr", dir.c_str());
    std::snprintf(p.inxPath, 260, "%s/c.inx", dir.c_str());
    EXPECT_FALSE(lib.pre(p));
    EXPECT_FALSE(lib.opened());
    EXPECT_TRUE(Files(dir).empty());
    // The native copy in a folder that does not exist fails after the AVI opened.
    p.width[1] = 352;
    p.height[1] = 288;
    std::snprintf(p.dvrPath, 260, "%s/missing/c.dvr", dir.c_str());
    std::snprintf(p.inxPath, 260, "%s/missing/c.inx", dir.c_str());
    EXPECT_FALSE(lib.pre(p));
    EXPECT_TRUE(Files(dir).empty());
    // Nothing is left open: the next plan opens.
    p.dvrCopy = 0;
    ASSERT_TRUE(lib.pre(p));
    // A final name that appeared meanwhile is not replaced; the finish says so.
    { std::ofstream(dir + "/a.avi") << "mine"; }
    EXPECT_FALSE(lib.fin());
    EXPECT_FALSE(lib.opened());
    EXPECT_EQ(ReadAll(dir + "/a.avi").size(), 4u);
    EXPECT_TRUE(fs::exists(dir + "/b.avi"));
    fs::remove_all(dir);
}

// The coded frames of one channel, back to back: the elementary stream the
// recording holds for it.
fixtures::Bytes ChannelStream(const Parsed& parsed, int channel) {
    fixtures::Bytes es;
    for (size_t g = 0; g < parsed.gops.size(); ++g) {
        const player::GopInfo& i = *parsed.infos[g];
        for (int j = 0; j < i.FrameRate[channel]; ++j) {
            const uint8_t* f = parsed.gops[g].data() + i.FrameOffset[channel][j];
            es.insert(es.end(), f, f + i.FrameLength[channel][j]);
        }
    }
    return es;
}

void WriteFile(const std::string& path, const fixtures::Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

TEST(CadrilloDriver, OneExportWritesAviMovSubtitlesAndNativeCopy) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok());
    fixtures::RecordingOptions ro;
    ro.gops = 3;
    ro.channels = 4;
    ro.carId = "BUS-7";
    Parsed parsed(fixtures::MakeGops(ro));
    ASSERT_EQ(parsed.infos.size(), 3u);
    const fixtures::Bytes ch2Stream = ChannelStream(parsed, 1);
    const std::string dir = fixtures::TempDir("export-all");

    Driver drv;
    drv.plan.channelCount = 4;
    drv.plan.sampleRate = parsed.infos[0]->SampleRate;
    drv.plan.sampleBits = parsed.infos[0]->SampleBits;
    drv.plan.aviChannel[0] = 1;
    drv.plan.movChannel[1] = 1;
    drv.plan.dvrCopy = 1;
    drv.plan.showDateTime = drv.plan.showPlate = 1;
    std::snprintf(drv.plan.targetDir, 260, "%s", dir.c_str());
    FeedAll(drv, parsed);
    drv.OnExtract(2, nullptr, 0, nullptr);
    ASSERT_EQ(drv.openFailures, 0);
    ASSERT_TRUE(drv.finResult);

    const std::string stem = "BUS-7_20231114_2213_20";
    const std::string avi = dir + "/AVI_" + stem + "_ch1_352X288@25fps.avi";
    const std::string mov = dir + "/MOV_" + stem + "_ch2_352X288@25fps";
    const std::string dvr = dir + "/" + stem + ".dvr", inx = dir + "/" + stem + ".inx";
    EXPECT_EQ(Files(dir).size(), 5u) << "AVI, MOV, SSA and the pair; nothing temporary";

    // AVI: MPEG-4 Part 2 and WMA, every frame, clean decode.
    const auto a = exporttest::Probe(avi);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].at("codec_name"), "mpeg4");
    EXPECT_EQ(a[0].at("nb_read_frames"), "75");
    EXPECT_EQ(a[1].at("codec_name"), "wmav1");
    EXPECT_EQ(exporttest::DecodeErrors(avi), "");
    // The sound keeps in step with the three seconds of pictures (its last
    // encoder block, short of a whole one, is dropped).
    EXPECT_NEAR(exporttest::StreamEnd(avi, "v:0"), 3.0, 1e-3);
    EXPECT_NEAR(exporttest::StreamEnd(avi, "a:0"), 3.0, 0.3);

    // MOV: the channel's H.264 unchanged (same decoded frames as the source
    // stream) with mu-law sound for the whole three seconds.
    const auto m = exporttest::Probe(mov + ".mov");
    ASSERT_EQ(m.size(), 2u);
    for (const auto& st : m) {
        if (st.at("codec_type") == "video") {
            EXPECT_EQ(st.at("codec_name"), "h264");
            EXPECT_EQ(st.at("width"), "352");
            EXPECT_EQ(st.at("height"), "288");
            EXPECT_EQ(st.at("nb_read_frames"), "75");
        } else {
            EXPECT_EQ(st.at("codec_name"), "pcm_mulaw");
        }
    }
    EXPECT_EQ(exporttest::DecodeErrors(mov + ".mov"), "");
    // The recording spans three seconds (three GOPs one second apart) with a
    // quarter second of sound in each: the movie's picture and sound both
    // last the three seconds, the sound made up to each second with silence.
    ASSERT_LT(parsed.infos[0]->AudioLength, parsed.infos[0]->SampleRate) << "the fixture's sound is short";
    EXPECT_NEAR(exporttest::StreamEnd(mov + ".mov", "v:0"), 3.0, 1e-3);
    EXPECT_NEAR(exporttest::StreamEnd(mov + ".mov", "a:0"), 3.0, 1e-3);
    EXPECT_EQ(exporttest::DecodedAudioSamples(mov + ".mov"), 3LL * parsed.infos[0]->SampleRate);
    const std::string es = dir + "/source-ch2.h264";
    WriteFile(es, ch2Stream);
    const auto want = exporttest::FrameMd5("-f h264 -i " + exporttest::Quote(es));
    ASSERT_EQ(want.size(), 75u);
    EXPECT_EQ(exporttest::FrameMd5("-i " + exporttest::Quote(mov + ".mov") + " -map 0:v"), want);

    // SSA: ffmpeg reads the time and plate lines of every GOP back, each
    // over the GOP's second.
    const auto srt = exporttest::Run("ffmpeg -nostdin -v error -i " + exporttest::Quote(mov + ".ssa") + " -f srt -");
    EXPECT_EQ(srt.status, 0) << srt.err;
    const int gopMs = 1000;
    auto at = [](int ms) {
        char t[32];
        std::snprintf(t, sizeof t, "00:00:%02d,%03d", ms / 1000, ms % 1000);
        return std::string(t);
    };
    for (int g = 0; g < 3; ++g) {
        const std::string timing = at(g * gopMs) + " --> " + at((g + 1) * gopMs) + "\n";
        EXPECT_NE(srt.out.find(timing + "Nov 14 22:13:2" + std::to_string(g) + " 2023\n"), std::string::npos)
            << srt.out;
        EXPECT_NE(srt.out.find(timing + "BUS-7\n"), std::string::npos) << srt.out;
    }

    // Native copy: the GOPs byte for byte, read back by the player.
    ExpectPairHolds(dvr, inx, parsed.gops);
    fs::remove_all(dir);
}

TEST(CadrilloDriver, NativeCopyNeverReplacesAnEarlierExport) {
    Cadrillo& lib = Lib();
    ASSERT_TRUE(lib.Ok());
    fixtures::RecordingOptions ro;
    ro.gops = 2;
    ro.channels = 4;
    Parsed parsed(fixtures::MakeGops(ro));
    ASSERT_EQ(parsed.infos.size(), 2u);
    const std::string stem = "CAR-0001_20231114_2213_20";
    const fixtures::Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    auto plan = [](Driver& d, const std::string& dir) {
        d.plan.channelCount = 4;
        d.plan.sampleRate = 8000;
        d.plan.sampleBits = 8;
        d.plan.aviChannel[0] = 1;
        d.plan.dvrCopy = 1;
        std::snprintf(d.plan.targetDir, 260, "%s", dir.c_str());
    };

    // Either half of an earlier pair under the name refuses the export before
    // anything is written, and leaves the earlier files as they were.
    for (const char* existing : {".dvr", ".inx", "both"}) {
        SCOPED_TRACE(existing);
        const std::string dir = fixtures::TempDir("export-keep");
        std::vector<std::string> kept;
        for (const char* ext : {".dvr", ".inx"})
            if (std::string(existing) == "both" || std::string(existing) == ext) {
                kept.push_back(stem + ext);
                WriteFile(dir + "/" + stem + ext, earlier);
            }
        Driver drv;
        plan(drv, dir);
        drv.OnExtract(1, parsed.gops[0].data(), static_cast<int>(parsed.gops[0].size()), parsed.infos[0]);
        EXPECT_EQ(drv.openFailures, 1);
        EXPECT_FALSE(lib.opened());
        EXPECT_EQ(Files(dir), kept) << "no AVI and no temporary file stays behind";
        for (const auto& name : kept) EXPECT_EQ(ReadAll(dir + "/" + name), earlier);
        fs::remove_all(dir);
    }

    // A pair that appears while the export runs is not replaced either: the
    // finish reports the failure, no half pair is left under the final
    // names, and the copy stays whole in its temporary folder.
    const std::string dir = fixtures::TempDir("export-race");
    Driver drv;
    plan(drv, dir);
    FeedAll(drv, parsed);
    ASSERT_TRUE(lib.opened());
    WriteFile(dir + "/" + stem + ".inx", earlier);
    drv.OnExtract(2, nullptr, 0, nullptr);
    EXPECT_FALSE(drv.finResult);
    EXPECT_EQ(ReadAll(dir + "/" + stem + ".inx"), earlier);
    EXPECT_FALSE(fs::exists(dir + "/" + stem + ".dvr"));
    std::string temp;
    for (const auto& n : Files(dir))
        if (n.rfind(".dvr-", 0) == 0) temp = dir + "/" + n;
    ASSERT_FALSE(temp.empty());
    ExpectPairHolds(temp + "/p.dvr", temp + "/p.inx", parsed.gops);
    fs::remove_all(dir);
}

}  // namespace
