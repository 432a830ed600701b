/*
 * Runs ffprobe and ffmpeg command lines through a shell and turns what they print into values a
 * test can compare. The checks build a command, hand it to Run and parse the captured stdout,
 * except that DecodeErrors works from stderr and the exit status. File paths go through Quote,
 * while a stream selector and the FrameMd5 arguments enter the shell line as given, so callers
 * must quote those where needed.
 */
#include "media_check.h"
#include "tests/fixtures/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace exporttest {

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

CommandResult Run(const std::string& command) {
    CommandResult r;
    // In a folder of the process, so that a killed test leaves no file.
    static const std::string errDir = fixtures::TempDir("export-err");
    std::string errPath = errDir + "/err-XXXXXX";
    const int fd = mkstemp(errPath.data());
    if (fd < 0) return r;
    ::close(fd);
    // The appended redirection covers only the last command of a pipeline or list, so pass a
    // single command. A file, unlike a second pipe, needs no reading while stdout is drained.
    FILE* p = popen((command + " 2>" + Quote(errPath)).c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Waiting before stdout is drained could hang on a full pipe; reading the stderr file before
    // the wait could miss its end.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errPath, std::ios::binary);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    ::unlink(errPath.c_str());
    return r;
}

std::vector<StreamInfo> Probe(const std::string& path) {
    std::vector<StreamInfo> streams;
    const CommandResult r = Run("ffprobe -v error -count_frames -show_streams -of default " + Quote(path));
    std::istringstream in(r.out);
    std::string line;
    StreamInfo cur;
    while (std::getline(in, line)) {
        if (line == "[STREAM]") cur.clear();
        else if (line == "[/STREAM]") streams.push_back(cur);
        else {
            const auto eq = line.find('=');
            // Splits at the first equals sign, so a value may contain more of them.
            if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return streams;
}

double StreamEnd(const std::string& path, const std::string& stream) {
    const CommandResult r = Run("ffprobe -v error -select_streams " + stream +
                                " -show_entries packet=pts_time,duration_time -of csv=p=0 " + Quote(path));
    std::istringstream in(r.out);
    std::string line;
    double end = -1;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double t = std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1);
        if (t > end) end = t;
    }
    return end;
}

std::string DecodeErrors(const std::string& path) {
    const CommandResult r = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null -");
    if (r.status != 0 && r.err.empty()) return "ffmpeg exit status " + std::to_string(r.status);
    return r.err;
}

long long DecodedAudioSamples(const std::string& path) {
    const CommandResult r =
        Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a:0 -ac 1 -f s16le -");
    if (r.status != 0) return -1;
    return static_cast<long long>(r.out.size() / 2);
}

std::vector<unsigned char> DecodedLuma(const std::string& path, int index, int width, int height) {
    const CommandResult r = Run("ffmpeg -nostdin -v error -i " + Quote(path) +
                                " -map 0:v:0 -vf " + Quote("select=eq(n\\," + std::to_string(index) + ")") +
                                " -frames:v 1 -pix_fmt yuv420p -f rawvideo -");
    const size_t luma = static_cast<size_t>(width) * height;
    // An index past the last frame yields no bytes and fails the size test. A 704 x 576 picture
    // needs 405504 luma bytes, 608256 with chroma.
    if (r.status != 0 || r.out.size() != luma * 3 / 2) return {};
    return std::vector<unsigned char>(r.out.begin(), r.out.begin() + static_cast<long>(luma));
}

std::vector<std::string> FrameMd5(const std::string& args) {
    const CommandResult r = Run("ffmpeg -nostdin -v error " + args + " -f framemd5 -");
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    return sums;
}

}  // namespace exporttest
