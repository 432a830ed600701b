// Export cost on 4 channels of D1 (704 x 576, 25 fps) of camera-like
// material (grain on moving content, about 1.5 Mbit/s per channel, every
// second its own video), each output against a reference that does the
// same work on the same material, measured in turn in the same run:
// - AVI with burnt-in text (date/time, plate and speed) of every channel:
//   CPU of the export against four ffmpeg runs side by side, each with one
//   thread for decoding, filtering and encoding, with the same two text
//   lines (drawtext), the same encoders (MPEG-4 Part 2 at the same bit
//   rate and key interval, WMA v1 at 192 kbit/s) and the same sound. Goal:
//   at most 1.2 times the reference's CPU.
// - MOV (H.264 unchanged, mu-law sound, subtitles) of every channel: CPU
//   against one ffmpeg run remuxing the four streams and the sound
//   (-c copy). Goal: no more CPU than the remux.
// - The native .dvr/.inx copy: wall time against a plain copy of the
//   recording's files through a 1 MiB buffer. Goal: at most 1.5 times the
//   plain copy.
// The last two are cheap per second of material: they run over the
// material several times (both sides alike), so that a run takes long
// enough for the tool's start-up not to count.
// Every figure is the minimum and the median ratio over the pairs, ours and
// the reference alternating which runs first.
//   export_bench [seconds of material, 40] [pairs, 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/paired.h"
#include "exportlib/extract_session.h"
#include "exportlib/mov/mov_output.h"
#include "media/gop_parser.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace {

constexpr int kChannels = 4, kWidth = 704, kHeight = 576, kFps = 25;
constexpr int kRepeat = 5;  // passes over the material for MOV and the native copy

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(f);
}

struct Material {
    std::vector<Bytes> gops;
    std::vector<player::GopInfo*> infos;
    ~Material() {
        for (auto* i : infos) {
            player::FreeGopInfo(*i);
            delete i;
        }
    }
};

exportlib::ExtractParam BasePlan(const player::GopInfo& first, const std::string& dir) {
    exportlib::ExtractParam p{};
    p.channelCount = kChannels;
    p.sampleRate = first.SampleRate;
    p.sampleBits = first.SampleBits;
    p.planWidth = first.LastWidth;
    p.planHeight = first.LastHeight;
    for (int c = 0; c < kChannels; ++c) {
        p.width[c] = kWidth;
        p.height[c] = kHeight;
        p.fps[c] = first.FrameRate[c];
    }
    std::snprintf(p.targetDir, sizeof p.targetDir, "%s", dir.c_str());
    return p;
}

// Exports the material, fed `repeat` times over.
bool Export(const Material& m, const exportlib::ExtractParam& plan, exportlib::MovOutput* mov, int repeat = 1) {
    exportlib::ExtractState session;
    session.SetMovOutput(mov);
    if (!session.Pre(plan)) return false;
    for (int r = 0; r < repeat; ++r)
        for (size_t g = 0; g < m.gops.size(); ++g)
            if (session.Write(1, m.gops[g].data(), static_cast<int>(m.gops[g].size()), m.infos[g]) != 0)
                return false;
    return session.Fin();
}

// Appends the file `repeat` times to `to` through a user-space buffer.
bool CopyRepeated(const std::string& from, const std::string& to, int repeat) {
    std::vector<char> buffer(1 << 20);
    std::ofstream out(to, std::ios::binary);
    for (int r = 0; r < repeat && out; ++r) {
        std::ifstream in(from, std::ios::binary);
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            out.write(buffer.data(), in.gcount());
        }
    }
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string dir = fixtures::TempDir("export-bench");
    const std::string out = dir + "/out";

    Material m;
    fixtures::RecordingOptions ro;
    ro.gops = seconds;
    ro.channels = kChannels;
    ro.video.width = kWidth;
    ro.video.height = kHeight;
    ro.video.fps = kFps;
    ro.video.gopSize = kFps;
    ro.video.noise = 10;
    ro.video.bitRate = 1500000;
    ro.distinctGops = true;
    m.gops = fixtures::MakeGops(ro);
    if (m.gops.size() != size_t(seconds)) {
        std::fprintf(stderr, "could not make the material (libx264?)\n");
        return 1;
    }
    std::vector<Bytes> streams(kChannels);
    Bytes sound;
    for (const Bytes& g : m.gops) {
        auto* info = new player::GopInfo{};
        player::ResetGopInfo(*info);
        if (player::ParseGop(g.data(), g.size(), 0, true, *info) < 0) {
            std::fprintf(stderr, "material does not parse\n");
            return 1;
        }
        m.infos.push_back(info);
        for (int c = 0; c < kChannels; ++c)
            for (int j = 0; j < info->FrameRate[c]; ++j) {
                const uint8_t* f = g.data() + info->FrameOffset[c][j];
                streams[size_t(c)].insert(streams[size_t(c)].end(), f, f + info->FrameLength[c][j]);
            }
        sound.insert(sound.end(), info->AudioBuffer, info->AudioBuffer + info->AudioLength);
    }
    const player::GopInfo& first = *m.infos[0];
    const int fps = first.FrameRate[0];
    const std::string rate = std::to_string(first.SampleRate);
    bool wrote = WriteFile(dir + "/sound.ul", sound) &&
                 CopyRepeated(dir + "/sound.ul", dir + "/sound-repeated.ul", kRepeat);
    for (int c = 0; c < kChannels; ++c) {
        const std::string stem = dir + "/ch" + std::to_string(c);
        wrote = WriteFile(stem + ".h264", streams[size_t(c)]) &&
                CopyRepeated(stem + ".h264", stem + "-repeated.h264", kRepeat) && wrote;
    }
    const std::string recording = dir + "/source";
    fixtures::WritePair(recording, m.gops);
    if (!wrote) {
        std::fprintf(stderr, "could not write the reference inputs\n");
        return 1;
    }
    const auto fresh = [&] {
        fs::remove_all(out);
        fs::create_directory(out);
    };
    std::printf("export benchmark: %d channels %dx%d at %d fps, %d s of material (%.2f Mbit/s per channel), "
                "%d pairs\n",
                kChannels, kWidth, kHeight, fps, seconds, double(streams[0].size()) * 8 / seconds / 1e6, pairs);
    bool allMet = true;

    // AVI with text. The overlay's font is "Arial" (Liberation Sans here) at
    // a cell height of 25 pixels on D1, an em of 22 pixels.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.showDateTime = plan.showPlate = plan.showSpeed = 1;
        for (int c = 0; c < kChannels; ++c) {
            plan.aviChannel[c] = 1;
            std::snprintf(plan.aviPath[c], sizeof plan.aviPath[c], "%s/ch%d.avi", out.c_str(), c);
        }
        const std::string font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
        const std::string style =
            "fontfile=" + font + ":fontsize=22:fontcolor=white:shadowcolor=black:shadowx=1:shadowy=1";
        // gmtime's default layout is the overlay's "%Y-%m-%d %H:%M:%S".
        const std::string filter = "drawtext=" + style + ":x=2:y=2:text='%{pts\\:gmtime\\:" +
                                   std::to_string(first.GopTime) + "}',drawtext=" + style +
                                   ":x=2:y=h-25:text='CAR-0001    60.0km/h'";
        std::vector<std::vector<std::string>> commands;
        for (int c = 0; c < kChannels; ++c)
            commands.push_back({"ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_threads", "1", "-threads", "1",
                                "-f", "h264", "-r", std::to_string(fps), "-i", dir + "/ch" + std::to_string(c) + ".h264",
                                "-f", "mulaw", "-ar", rate, "-ac", "1", "-i", dir + "/sound.ul", "-vf", filter,
                                "-threads", "1", "-c:v", "mpeg4", "-b:v", std::to_string(kWidth * kHeight), "-g", "12",
                                "-bf", "0", "-c:a", "wmav1", "-b:a", "192k", out + "/ref" + std::to_string(c) + ".avi"});
        const auto p = qpbench::RunPairs(
            pairs, fresh, [&] { return Export(m, plan, nullptr); }, [&] { return qpbench::RunAll(commands); });
        allMet = qpbench::Report("AVI with text, 4 channels (vs ffmpeg)", p, true, 1.2) && allMet;
    }

    // MOV with subtitles.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.showDateTime = plan.showPlate = plan.showSpeed = 1;
        for (int c = 0; c < kChannels; ++c) {
            plan.movChannel[c] = 1;
            std::snprintf(plan.movPath[c], sizeof plan.movPath[c], "%s/ch%d", out.c_str(), c);
        }
        std::vector<std::string> remux = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        for (int c = 0; c < kChannels; ++c)
            remux.insert(remux.end(), {"-f", "h264", "-r", std::to_string(fps), "-i",
                                       dir + "/ch" + std::to_string(c) + "-repeated.h264"});
        remux.insert(remux.end(), {"-f", "mulaw", "-ar", rate, "-ac", "1", "-i", dir + "/sound-repeated.ul"});
        for (int c = 0; c < kChannels; ++c)
            remux.insert(remux.end(), {"-map", std::to_string(c) + ":v", "-map", std::to_string(kChannels) + ":a",
                                       "-c", "copy", out + "/ref" + std::to_string(c) + ".mov"});
        const auto p = qpbench::RunPairs(
            pairs, fresh,
            [&] {
                exportlib::mov::MovExportOutput mov;
                return Export(m, plan, &mov, kRepeat);
            },
            [&] { return qpbench::RunAll({remux}); });
        allMet = qpbench::Report("MOV + SSA, 4 channels (vs ffmpeg -c copy)", p, true, 1.0) && allMet;
    }

    // Native copy.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.dvrCopy = 1;
        std::snprintf(plan.dvrPath, sizeof plan.dvrPath, "%s/copy.dvr", out.c_str());
        std::snprintf(plan.inxPath, sizeof plan.inxPath, "%s/copy.inx", out.c_str());
        const auto p = qpbench::RunPairs(
            pairs, fresh, [&] { return Export(m, plan, nullptr, kRepeat); },
            [&] {
                return CopyRepeated(recording + ".dvr", out + "/plain.dvr", kRepeat) &&
                       CopyRepeated(recording + ".inx", out + "/plain.inx", 1);
            });
        allMet = qpbench::Report("native .dvr/.inx copy (vs plain copy)", p, false, 1.5) && allMet;
    }
    fs::remove_all(dir);
    return allMet ? 0 : 2;
}
