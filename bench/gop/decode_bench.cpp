// Decode cost of CH264Dec (decode + packed Y/V/U copy) against the ffmpeg
// tool decoding the same elementary streams single-threaded to nowhere,
// measured as CPU time in the same run. The tool's start-up cost (runs on
// a one-frame stream) is taken off its time.
//   gop_decode_bench [frames-per-stream]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "media/codec/h264_dec.h"
#include "tests/fixtures/fixtures.h"

namespace {

double ProcessCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ChildrenCpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool RunFfmpeg(const std::string& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-f", "h264", "-i",
               file.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Scenario {
    const char* name;
    int channels, width, height;
};

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
    const std::string dir = fixtures::TempDir("gop-bench");
    const Scenario scenarios[] = {{"16 x D1 704x576", 16, 704, 576}, {"4 x 1080p", 4, 1920, 1080}};
    std::vector<uint8_t> picture(codec::kMaxPictureBytes);
    int rc = 0;
    for (const auto& s : scenarios) {
        std::vector<std::vector<fixtures::Bytes>> streams;
        std::vector<std::string> files;
        for (int c = 0; c < s.channels; ++c) {
            fixtures::EncodeOptions e;
            e.width = s.width; e.height = s.height; e.frames = frames; e.gopSize = 25; e.seed = c;
            streams.push_back(fixtures::EncodeH264(e));
            const auto bytes = fixtures::JoinUnits(streams.back());
            files.push_back(dir + "/c" + std::to_string(c) + ".h264");
            std::ofstream(files.back(), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        const double t0 = ProcessCpu();
        long decoded = 0;
        for (const auto& units : streams) {
            codec::CH264Dec dec;
            if (!dec.Open()) return 1;
            for (const auto& u : units) {
                int size, w, h;
                decoded += dec.DecodeFrame(u.data(), int(u.size()), picture.data(), &size, &w, &h) ? 1 : 0;
            }
        }
        const double ours = ProcessCpu() - t0;
        const double c0 = ChildrenCpu();
        bool ok = true;
        for (const auto& f : files) ok = RunFfmpeg(f) && ok;
        const double whole = ChildrenCpu() - c0;
        // The tool's start-up: the same runs on a stream of one frame.
        const std::string one = dir + "/one.h264";
        std::ofstream(one, std::ios::binary)
            .write(reinterpret_cast<const char*>(streams[0][0].data()), std::streamsize(streams[0][0].size()));
        const double c1 = ChildrenCpu();
        for (size_t i = 0; i < files.size(); ++i) ok = RunFfmpeg(one) && ok;
        const double startup = ChildrenCpu() - c1;
        const double ref = whole - startup;
        if (!ok || ref <= 0) {
            std::fprintf(stderr, "%s: ffmpeg reference failed\n", s.name);
            rc = 1;
            continue;
        }
        std::printf("%-16s frames %5ld  CH264Dec %.3f s CPU  ffmpeg %.3f s CPU (%.3f s with start-up)"
                    "  ratio %.2f\n",
                    s.name, decoded, ours, ref, whole, ours / ref);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return rc;
}
