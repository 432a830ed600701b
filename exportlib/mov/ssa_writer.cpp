/*
 * Builds SubStation Alpha script text and appends it to files the caller has opened. For each GOP,
 * SsaWriteGopLines turns audio sample positions into start and end times and writes a Time line to
 * every wanted channel. If there is side data, it then writes a Log line whose text SsaLogText
 * assembles from the groups ReadSide decodes. The Log text is the same for all channels of a GOP;
 * only times and line numbers differ. SsaWriteHeader has to come first in each file, since the
 * Dialogue lines belong under its Events section.
 */
#include "exportlib/mov/ssa_writer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "exportlib/gps_text.h"

namespace exportlib::mov {

namespace {

// Big5 codes of the degree signs and of the full-width colon.
constexpr char kCelsius[] = "\xA2\x4A";
constexpr char kFahrenheit[] = "\xA2\x4B";
constexpr char kColon[] = "\xA1\x47";

// snprintf returns the length the full text would need, so the result is cut to the 127 characters
// that fit; a formatting error gives an empty string.
std::string Format(const char* fmt, auto... args) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// First records of the groups the subtitles show.
struct SideItems {
    std::optional<std::string> carId;
    std::optional<int> temperature;
    std::optional<uint16_t> speed;
    // Points into the caller's side block, so it must not be used after that buffer is gone.
    const uint8_t* gps = nullptr;  // 34-byte record
};

// Behind the 4-byte tag, each set bit of its first byte stands for one group: a 3-byte head, whose
// last two bytes are a little-endian record count, then the records. Groups lie in ascending bit
// order. A truncated group ends the walk, but items read before it are kept.
SideItems ReadSide(const uint8_t* side, size_t length) {
    SideItems items;
    if (side == nullptr || length < 4) return items;
    // The tag's upper 24 bits mark a valid block; anything else holds no group.
    if (side[1] != 0 || side[2] != 0 || side[3] != 0x5A) return items;
    const uint8_t groups = side[0];
    size_t at = 4;
    struct Group {
        uint8_t bit;
        size_t record;
    };
    static constexpr Group kGroups[] = {{0x01, 18}, {0x02, 2}, {0x04, 34}};
    for (const Group& g : kGroups) {
        if (!(groups & g.bit)) continue;
        if (length - at < 3) break;
        const size_t count = Le16(side + at + 1);
        at += 3;
        // Keeps `at` within the block, which the unsigned `length - at` relies on. With 40 bytes
        // left, three 18-byte records are refused because 40 / 18 is 2.
        if (count > (length - at) / g.record) break;  // group runs past the block
        const uint8_t* first = side + at;
        if (count > 0) {
            if (g.bit == 0x01) {
                std::string id(reinterpret_cast<const char*>(first), strnlen(reinterpret_cast<const char*>(first), 14));
                // A car id cannot start a line of its own in the script.
                for (char& c : id)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
                items.carId = id;
                // The byte is signed: 0xFB reads as -5.
                items.temperature = static_cast<int8_t>(first[14]);
            } else if (g.bit == 0x02) {
                items.speed = Le16(first);
            } else {
                items.gps = first;
            }
        }
        // Only the first record is used, but all must be stepped over to reach the next group's
        // head.
        at += count * g.record;
    }
    return items;
}

}  // namespace

// Hundredths are truncated, not rounded: position 12345 at rate 8000 is 1 second and 4345 samples,
// giving 0:00:01.54. The 64-bit product keeps the remainder times 100 from overflowing at high
// rates.
SsaTime SsaFormatTime(uint32_t p, uint32_t r) {
    if (r == 0) return {0, 0, 0, 0};
    const uint32_t s = p / r;
    return {s / 3600, (s / 60) % 60, s % 60, uint32_t(uint64_t(p % r) * 100 / r)};
}

std::string SsaLogText(const ExtractParam& plan, const uint8_t* side, size_t sideLength) {
    const SideItems items = ReadSide(side, sideLength);
    std::string text;
    // Set once an item is in the text, so that the later ones pad themselves away from it.
    bool placed = false;
    if (plan.showPlate && items.carId) {
        text += *items.carId;
        placed = true;
    }
    if (plan.showTemperature && items.temperature) {
        int t = *items.temperature;
        const char* unit = kCelsius;
        if (plan.temperatureUnit == 1) {
            // The cast drops the fraction: 21 degrees Celsius becomes 69.8 and shows as 69.
            t = static_cast<int>(t * 9.0 / 5.0 + 32.0);
            unit = kFahrenheit;
        }
        text += Format(placed ? "%6d" : "%d", t);
        text += unit;
        placed = true;
    }
    if (plan.showSpeed && items.speed) {
        // The low 12 bits hold the whole part and the top 4 bits the decimal digit: 0x5064 gives
        // 100 and 5, so "100.5" behind padding. The mile branch parses this text back and shows
        // 62.5.
        const std::string whole = Format("%6d.%d", *items.speed & 0x0FFF, *items.speed >> 12);
        if (plan.speedUnit == 1)
            text += Format(placed ? "%8.1fmile/h" : "%.1fmile/h", std::atof(whole.c_str()) * 0.622);
        else
            text += whole + "km/h";
        placed = true;
    }
    if (plan.showLngLat && items.gps) {
        std::string lng, lat;
        FormatGpsText(reinterpret_cast<const char*>(items.gps + 1), reinterpret_cast<const char*>(items.gps + 11),
                      nullptr, &lng, &lat, nullptr);
        if (placed) text += "   ";
        text += std::string("Lng") + kColon + lng + ", Lat" + kColon + lat;
        placed = true;
    }
    return text;
}

bool SsaWriter::SsaWriteLine(std::FILE* file, std::string_view text) {
    if (file == nullptr) return false;
    return text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

bool SsaWriter::SsaWriteHeader(std::FILE* file, uint32_t width, uint32_t height) {
    std::string h;
    h += "[Script Info]\n";
    h += "ScriptType: v4.00\n";
    h += "Collisions: Normal\n";
    h += Format("PlayResX: %u\n", width);
    h += Format("PlayResY: %u\n", height);
    h += "PlayDepth: 0\n";
    h += "Timer: 100.0000\n";
    h += "\n";
    h += "[V4 Styles]\n";
    h += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
         "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n";
    h += "Style: Time,Tahoma,24,&HFFFFFF,&H00FFFF,&H00FFFF,&H000000,-1,0,1,2,0,5,0,0,0,1\n";
    h += width > 352 ? "Style: Log,Tahoma,24," : "Style: Log,Tahoma,12,";
    h += "&HFFFFFF,&H00FFFF,&H00FFFF,&H000000,-1,0,1,2,0,1,0,0,0,1\n";
    h += "\n";
    h += "[Events]\n";
    h += "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect,, Text\n";
    return SsaWriteLine(file, h);
}

bool SsaWriter::SsaWriteGopLines(const ExtractParam& plan, uint32_t channelCount, uint32_t sampleRate,
                                 uint32_t timeWord, const uint8_t* side, size_t sideLength,
                                 const SsaChannel* channels) {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Bounds the index into movChannel; `channels` must have an entry for every index below the
    // resulting count.
    if (channelCount > uint32_t(kMaxChannels)) channelCount = kMaxChannels;
    auto prefix = [&](const SsaChannel& c) {
        const SsaTime a = SsaFormatTime(c.audioStart, sampleRate);
        const SsaTime b = SsaFormatTime(c.audioEnd, sampleRate);
        return Format("Dialogue: Marked=0,%u:%02u:%02u.%02u,%u:%02u:%02u.%02u,", a.hours, a.minutes, a.seconds,
                      a.hundredths, b.hours, b.minutes, b.seconds, b.hundredths);
    };
    // With the date switched off the Time line is still written, with empty text. gmtime_r applies
    // no time zone, so a time word of 3661 shows as 01:01:01.
    std::string when = "\n";
    if (plan.showDateTime) {
        const time_t t = static_cast<time_t>(timeWord);
        std::tm tm{};
        gmtime_r(&t, &tm);
        when = Format("%s %02d %02d:%02d:%02d %04d\n", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, tm.tm_year + 1900);
    }
    // Collects failures without stopping, so one channel's write error does not cost the others
    // their lines.
    bool ok = true;
    for (uint32_t i = 0; i < channelCount; ++i) {
        ++SsaLineNumber;
        if (plan.movChannel[i] && channels[i].file)
            ok &= SsaWriteLine(channels[i].file,
                               prefix(channels[i]) + Format("*Time,%u,0000,0000,0000,,", SsaLineNumber) + when);
    }
    // Without side data the counter does not advance for Log lines. A block that yields no items
    // still produces a Log line with empty text.
    if (sideLength == 0) return ok;
    const std::string items = SsaLogText(plan, side, sideLength) + "\n";
    for (uint32_t i = 0; i < channelCount; ++i) {
        ++SsaLineNumber;
        if (plan.movChannel[i] && channels[i].file)
            ok &= SsaWriteLine(channels[i].file,
                               prefix(channels[i]) + Format("*Log,%u,0000,0000,0000,,", SsaLineNumber) + items);
    }
    return ok;
}

}  // namespace exportlib::mov
