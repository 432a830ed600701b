// Export cost on 4 channels of D1 (704 x 576, 25 fps) for a given number of
// seconds (60 by default), each output against a reference measured in the
// same run on the same material:
// - AVI with burnt-in text (date/time, plate and speed) of every channel
//   against the ffmpeg tool doing the same per channel (drawtext, scale,
//   mpeg4, wmav1), the four tool runs side by side as the export runs its
//   channels side by side;
// - the native .dvr/.inx copy against a plain copy of the recording file;
// - MOV (H.264 unchanged, mu-law sound, subtitles) against `ffmpeg -c copy`.
// Wall-clock times, best of a few runs; the ratio is ours / reference.
//   export_bench [seconds] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "exportlib/extract_session.h"
#include "exportlib/mov/mov_output.h"
#include "media/gop_parser.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;
using fixtures::Bytes;

namespace {

constexpr int kChannels = 4, kWidth = 704, kHeight = 576;

double Seconds(const std::function<bool()>& work, bool* ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = work() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Best(int runs, const std::function<void()>& before, const std::function<bool()>& work, bool* ok) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        before();
        best = std::min(best, Seconds(work, ok));
    }
    return best;
}

// Runs the commands side by side; true when every one exits with 0.
bool RunAll(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& cmd : commands) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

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

bool Export(const Material& m, const exportlib::ExtractParam& plan, exportlib::MovOutput* mov) {
    exportlib::ExtractSession session;
    session.SetMovOutput(mov);
    if (!session.Pre(plan)) return false;
    for (size_t g = 0; g < m.gops.size(); ++g)
        if (session.Write(1, m.gops[g].data(), static_cast<int>(m.gops[g].size()), m.infos[g]) != 0) return false;
    return session.Fin();
}

void Report(const char* what, double ours, double reference, bool ok) {
    std::printf("%-44s ours %8.3f s   reference %8.3f s   ratio %6.2f%s\n", what, ours, reference,
                reference > 0 ? ours / reference : 0.0, ok ? "" : "   (A RUN FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string dir = fixtures::TempDir("export-bench");
    const std::string out = dir + "/out";

    // Material: 4 channels of D1, one GOP a second.
    Material m;
    fixtures::RecordingOptions ro;
    ro.gops = seconds;
    ro.channels = kChannels;
    ro.video.width = kWidth;
    ro.video.height = kHeight;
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
    bool wrote = WriteFile(dir + "/sound.ul", sound);
    for (int c = 0; c < kChannels; ++c)
        wrote = WriteFile(dir + "/ch" + std::to_string(c) + ".h264", streams[size_t(c)]) && wrote;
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
    std::printf("export benchmark: %d channels %dx%d, %d s, best of %d\n", kChannels, kWidth, kHeight, seconds, runs);

    // AVI with text.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.showDateTime = plan.showPlate = plan.showSpeed = 1;
        for (int c = 0; c < kChannels; ++c) {
            plan.aviChannel[c] = 1;
            std::snprintf(plan.aviPath[c], sizeof plan.aviPath[c], "%s/ch%d.avi", out.c_str(), c);
        }
        bool ok = true;
        const double ours = Best(runs, fresh, [&] { return Export(m, plan, nullptr); }, &ok);
        const std::string font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
        const std::string style =
            "fontfile=" + font + ":fontsize=20:fontcolor=white:shadowcolor=black:shadowx=1:shadowy=1";
        const std::string filter = "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ",drawtext=" +
                                   style + ":x=2:y=2:text='%{pts\\:gmtime\\:" + std::to_string(first.GopTime) +
                                   "}',drawtext=" + style + ":x=2:y=h-25:text='CAR-0001    60.0km/h'";
        std::vector<std::vector<std::string>> cmds;
        for (int c = 0; c < kChannels; ++c)
            cmds.push_back({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-r", std::to_string(fps), "-i",
                            dir + "/ch" + std::to_string(c) + ".h264", "-f", "mulaw", "-ar", rate, "-ac", "1", "-i",
                            dir + "/sound.ul", "-vf", filter, "-c:v", "mpeg4", "-b:v",
                            std::to_string(kWidth * kHeight), "-g", "12", "-c:a", "wmav1", "-b:a", "192k",
                            out + "/ref" + std::to_string(c) + ".avi"});
        const double ref = Best(runs, fresh, [&] { return RunAll(cmds); }, &ok);
        Report("AVI with text, 4 channels (vs ffmpeg)", ours, ref, ok);
    }

    // Native copy.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.dvrCopy = 1;
        std::snprintf(plan.dvrPath, sizeof plan.dvrPath, "%s/copy.dvr", out.c_str());
        std::snprintf(plan.inxPath, sizeof plan.inxPath, "%s/copy.inx", out.c_str());
        bool ok = true;
        const double ours = Best(runs * 3, fresh, [&] { return Export(m, plan, nullptr); }, &ok);
        const double ref = Best(runs * 3, fresh, [&] {
            std::error_code ec;
            return fs::copy_file(recording + ".dvr", out + "/plain.dvr", ec) &&
                   fs::copy_file(recording + ".inx", out + "/plain.inx", ec);
        }, &ok);
        Report("native .dvr/.inx copy (vs plain file copy)", ours, ref, ok);
    }

    // MOV with subtitles.
    {
        exportlib::ExtractParam plan = BasePlan(first, out);
        plan.showDateTime = plan.showPlate = plan.showSpeed = 1;
        for (int c = 0; c < kChannels; ++c) {
            plan.movChannel[c] = 1;
            std::snprintf(plan.movPath[c], sizeof plan.movPath[c], "%s/ch%d", out.c_str(), c);
        }
        bool ok = true;
        const double ours = Best(runs, fresh, [&] {
            exportlib::mov::MovExportOutput mov;
            return Export(m, plan, &mov);
        }, &ok);
        const double ref = Best(runs, fresh, [&] {
            bool all = true;
            for (int c = 0; c < kChannels; ++c)
                all = RunAll({{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-r", std::to_string(fps),
                               "-i", dir + "/ch" + std::to_string(c) + ".h264", "-f", "mulaw", "-ar", rate, "-ac",
                               "1", "-i", dir + "/sound.ul", "-c", "copy",
                               out + "/ref" + std::to_string(c) + ".mov"}}) &&
                      all;
            return all;
        }, &ok);
        Report("MOV + SSA, 4 channels (vs ffmpeg -c copy)", ours, ref, ok);
    }
    fs::remove_all(dir);
    return 0;
}
