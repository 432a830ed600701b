// Outside checks of written media files with the ffprobe and ffmpeg tools.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace exporttest {

struct CommandResult {
    int status = -1;
    std::string out, err;
};
// Runs a shell command line, capturing stdout and stderr.
CommandResult Run(const std::string& command);
std::string Quote(const std::string& s);

// One stream as ffprobe reports it (key=value of -show_streams, frames counted).
using StreamInfo = std::map<std::string, std::string>;
std::vector<StreamInfo> Probe(const std::string& path);
// Where a stream ends in seconds: the latest time stamp plus duration of
// its packets, by their own timing (stream e.g. "v:0", "a:0"); -1 when it
// has none.
double StreamEnd(const std::string& path, const std::string& stream);
// ffmpeg decodes every stream; returns its error output (empty when clean).
std::string DecodeErrors(const std::string& path);
// Decoded audio samples of the first audio stream (mono 16-bit).
long long DecodedAudioSamples(const std::string& path);
// Decoded luma plane of video frame `index` (studio range, as stored), empty when none.
std::vector<unsigned char> DecodedLuma(const std::string& path, int index, int width, int height);

// The MD5 of every decoded frame, in order, as `ffmpeg <args> -f framemd5`
// lists them.
std::vector<std::string> FrameMd5(const std::string& args);

}  // namespace exporttest
