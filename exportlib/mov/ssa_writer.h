// SubStation Alpha v4 subtitles beside every exported movie: a Time line and,
// when the GOP carries side data, a Log line per GOP, timed by the channel's
// audio sample position so that they stay in step with the movie's sound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "exportlib/extract_param.h"

namespace exportlib::mov {

struct SsaTime {
    uint32_t hours, minutes, seconds, hundredths;
};
// Sample position p at rate r as h:mm:ss.hh (rate 0 gives zero).
SsaTime SsaFormatTime(uint32_t position, uint32_t sampleRate);

// The subtitle state of one channel for one GOP, filled by the movie writer.
struct SsaChannel {
    std::FILE* file = nullptr;  // null: no line for this channel in this GOP
    uint32_t audioStart = 0;    // sample position before the GOP
    uint32_t audioEnd = 0;      // sample position after the GOP
};

// The Dialogue line texts of one GOP's overlay items, as written after
// "*Log,n,0000,0000,0000,,". Exposed for tests.
std::string SsaLogText(const ExtractParam& plan, const uint8_t* side, size_t sideLength);

class SsaWriter {
public:
    // Line numbers restart whenever the files of any channel are opened.
    void ResetLineNumber() { SsaLineNumber = 0; }
    uint32_t LineNumber() const { return SsaLineNumber; }

    // The script header; false on a write error.
    static bool SsaWriteHeader(std::FILE* file, uint32_t width, uint32_t height);
    // Appends the text as it stands; false on a write error.
    static bool SsaWriteLine(std::FILE* file, std::string_view text);

    // Time lines (and Log lines when sideLength is not 0) of one GOP for the
    // channels below channelCount; channels[i].file null writes nothing for
    // channel i but still counts its line numbers. False when a write failed.
    bool SsaWriteGopLines(const ExtractParam& plan, uint32_t channelCount, uint32_t sampleRate,
                          uint32_t timeWord, const uint8_t* side, size_t sideLength,
                          const SsaChannel* channels);

private:
    uint32_t SsaLineNumber = 0;
};

}  // namespace exportlib::mov
