// Lines of one kind in the operation log, counted beyond a few: of each key
// (a peer address, say), the first lines of a window are written one by
// one; the others are only counted, and their count is written as one line
// once the window has passed (with the next line or a Flush) or at
// Flush(true). Keys beyond a bound in one window share one count, so the
// table stays bounded however many keys take part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fleet {

class CountedLines {
public:
    // The line that says how many of key's lines were held back within
    // seconds.
    using CountText = std::function<std::string(const std::string& key, uint64_t count, uint32_t seconds)>;
    // write gets every line written (outside the table's lock).
    CountedLines(int linesPerWindow, uint32_t windowMs, size_t maxKeys, std::string otherKey,
                 CountText countText, std::function<void(const std::string&)> write);

    void Write(const std::string& key, const std::string& line);
    // Writes the count lines of the windows that have passed; all: of every
    // window, passed or not (at a stop).
    void Flush(bool all);

private:
    struct Window {
        uint32_t start = 0;
        int written = 0;
        uint64_t held = 0;
    };
    std::vector<std::string> TakeEndedLocked(uint32_t now, bool all);
    const int linesPerWindow_;
    const uint32_t windowMs_;
    const size_t maxKeys_;
    const std::string otherKey_;
    const CountText countText_;
    const std::function<void(const std::string&)> write_;
    std::mutex mu_;
    std::map<std::string, Window> windows_;
};

} // namespace fleet
