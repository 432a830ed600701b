/*
 * Limits how many lines each key may write in a time window and counts the rest. When a window has
 * ended, a line made by countText_ tells how many were held back. There is no timer: ended windows
 * are noticed only when Write or Flush runs.
 */
#include "fleet/counted_lines.h"

#include "platform/kernel.h"

namespace fleet {

CountedLines::CountedLines(int linesPerWindow, uint32_t windowMs, size_t maxKeys, std::string otherKey,
                           CountText countText, std::function<void(const std::string&)> write)
    : linesPerWindow_(linesPerWindow),
      windowMs_(windowMs),
      maxKeys_(maxKeys),
      otherKey_(std::move(otherKey)),
      countText_(std::move(countText)),
      write_(std::move(write)) {}

std::vector<std::string> CountedLines::TakeEndedLocked(uint32_t now, bool all) {
    std::vector<std::string> lines;
    for (auto it = windows_.begin(); it != windows_.end();) {
        const Window& w = it->second;
        if (!all && now - w.start < windowMs_) {
            ++it;
            continue;
        }
        // A window that held nothing back ends silently.
        if (w.held) lines.push_back(countText_(it->first, w.held, (now - w.start) / 1000));
        it = windows_.erase(it);
    }
    return lines;
}

void CountedLines::Write(const std::string& key, const std::string& line) {
    const uint32_t now = platform::GetTickCount();
    std::vector<std::string> ended;
    bool write = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        ended = TakeEndedLocked(now, false);
        auto it = windows_.find(key);
        if (it == windows_.end()) {
            // Once maxKeys_ windows are open, new keys share the window of otherKey_, so the map
            // grows by at most one more.
            const std::string& k = windows_.size() < maxKeys_ ? key : otherKey_;
            it = windows_.try_emplace(k, Window{now, 0, 0}).first;
        }
        Window& w = it->second;
        if (w.written < linesPerWindow_) {
            ++w.written;
            write = true;
        } else {
            ++w.held;
        }
    }
    // Written after the lock is released, so a slow write_ does not block other callers' counting.
    for (const std::string& l : ended) write_(l);
    if (write) write_(line);
}

void CountedLines::Flush(bool all) {
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> g(mu_);
        ended = TakeEndedLocked(platform::GetTickCount(), all);
    }
    for (const std::string& l : ended) write_(l);
}

} // namespace fleet
