// The program side of the player in tests: every callback is recorded, and
// the test waits for the statuses it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "player/vistrel/vistrel.h"

// Records every callback the player makes and lets a test thread block until what it expects has
// arrived. The static handlers run on whatever thread calls them, append one entry to a list under
// the mutex, then wake all waiters. Each wait re-checks its list under the same mutex, so an entry
// that came before the wait began still counts. Lists only grow between calls to Clear, so a test
// takes a count first, sends its command, then looks from that index on; an index taken before a
// Clear no longer fits.
struct StreamEv {
    int side, code, value;
    std::vector<uint8_t> entry;  // index entries (code 20): the 16 bytes
};

// Keeps the length of the extracted data but not the bytes. When hasInfo is false, gopTime is 0
// and means nothing.
struct ExtractEvent {
    int kind, value, length;
    bool hasInfo;
    uint32_t gopTime;
};

class CallbackLog {
public:
    // The handlers are plain functions with no context argument, so they reach the log through
    // this one instance, built on first use.
    static CallbackLog& Get() {
        static CallbackLog log;
        return log;
    }
    // Empties the lists only: the last car id, GPS text and speed and the stopExtract settings
    // keep their values.
    void Clear() {
        std::lock_guard<std::mutex> l(m_);
        statuses.clear();
        messages.clear();
        frames.clear();
        extracts.clear();
        disks.clear();
        streams.clear();
    }
    // Index of the first status `code` at or after `from`, waiting up to
    // `ms`; -1 when it did not come.
    int WaitStatus(int code, size_t from = 0, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        int found = -1;
        // The predicate runs before the first sleep and once more at the timeout, so found is set
        // whenever a match is in the list by then.
        cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < statuses.size(); ++i)
                if (statuses[i].first == code) { found = int(i); return true; }
            return false;
        });
        return found;
    }
    // Waits until at least n statuses were reported after `from`.
    bool WaitCount(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        // n is a total since the last Clear, not a number of new statuses: with 5 logged, waiting
        // for the next one takes n = 6.
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return statuses.size() >= n; });
    }
    bool WaitExtract(int kind, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (auto& e : extracts) if (e.kind == kind) return true;
            return false;
        });
    }
    bool WaitFrames(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
    }
    // Waits until at least n GOPs were reported, or status `code` came at
    // or after `from`.
    bool WaitFramesOrStatus(size_t n, int code, size_t from, int ms = 20000) {
        // Here n is again a total, while `from` limits the statuses only. The result does not tell
        // which of the two conditions was met.
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            if (frames.size() >= n) return true;
            for (size_t i = from; i < statuses.size(); ++i)
                if (statuses[i].first == code) return true;
            return false;
        });
    }
    // Waits for a GOP reported at or after index `from` whose time is
    // below `time`.
    bool WaitFrameBefore(uint32_t time, size_t from, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < frames.size(); ++i)
                if (frames[i] < time) return true;
            return false;
        });
    }
    // Waits for the disk report (kind, result).
    bool WaitDisk(int kind, int result, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (auto& d : disks) if (d.first == kind && d.second == result) return true;
            return false;
        });
    }
    // Waits until the stream event (side, code) was raised n times.
    bool WaitStream(int side, int code, size_t n = 1, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            // Each match adds 1, so events raised before the call count towards n too.
            for (auto& e : streams) k += e.side == side && e.code == code;
            return k >= n;
        });
    }
    // This and the similar getters return a copy made while the lock is held, so a test can walk
    // it while callbacks go on appending.
    std::vector<StreamEv> Streams() { std::lock_guard<std::mutex> l(m_); return streams; }
    std::vector<std::pair<int, int>> Disks() { std::lock_guard<std::mutex> l(m_); return disks; }
    size_t CountStatus(int code) {
        std::lock_guard<std::mutex> l(m_);
        size_t n = 0;
        for (auto& s : statuses) n += s.first == code;
        return n;
    }
    std::vector<std::pair<int, int>> Statuses() { std::lock_guard<std::mutex> l(m_); return statuses; }
    std::vector<std::tuple<int, int, int>> Messages() { std::lock_guard<std::mutex> l(m_); return messages; }
    std::vector<uint32_t> Frames() { std::lock_guard<std::mutex> l(m_); return frames; }
    std::vector<ExtractEvent> Extracts() { std::lock_guard<std::mutex> l(m_); return extracts; }
    // Looks once without waiting, so first wait for something reported after the message, such as
    // the command's status.
    bool HasMessage(int code) {
        std::lock_guard<std::mutex> l(m_);
        for (auto& m : messages) if (std::get<0>(m) == code) return true;
        return false;
    }
    size_t StatusCount() { std::lock_guard<std::mutex> l(m_); return statuses.size(); }

    // The callbacks as the program hands them to zInit.
    static void OnStatus(int status, int value) {
        auto& g = Get();
        { std::lock_guard<std::mutex> l(g.m_); g.statuses.emplace_back(status, value); }
        // Notified after the lock is released, so a woken waiter need not block on it again.
        g.cv_.notify_all();
    }
    static void OnFrame(uint32_t gopTime, const char* carId, const void* gps, const int32_t*, float,
                        float speed, int, const void*, int, const void*, int, int, int, int, int, int) {
        auto& g = Get();
        {
            std::lock_guard<std::mutex> l(g.m_);
            g.frames.push_back(gopTime);
            g.lastCarId = carId ? carId : "";
            // The GPS text is taken as exactly 10 characters with no terminator needed, whereas
            // carId must be null-terminated. Null pointers give empty strings.
            g.lastGps = gps ? std::string(static_cast<const char*>(gps), 10) : "";
            g.lastSpeed = speed;
        }
        g.cv_.notify_all();
    }
    static void OnDiskScan(int kind, const char*, int result) {
        auto& g = Get();
        { std::lock_guard<std::mutex> l(g.m_); g.disks.emplace_back(kind, result); }
        g.cv_.notify_all();
    }
    static void OnStreamEvent(int side, int code, int value, void* extra) {
        auto& g = Get();
        {
            std::lock_guard<std::mutex> l(g.m_);
            StreamEv e{side, code, value, {}};
            // Only index entries have `extra` read, and it must then point to at least 16 bytes.
            // For other codes, or a null pointer, entry stays empty.
            if (code == SE_INDEX_ENTRY && extra) {
                auto* p = static_cast<const uint8_t*>(extra);
                e.entry.assign(p, p + 16);
            }
            g.streams.push_back(std::move(e));
        }
        g.cv_.notify_all();
    }
    static int OnExtract(int kind, int value, const void*, int length, const void* info) {
        auto& g = Get();
        uint32_t t = 0;
        // memcpy reads the 4 bytes at offset 24 without needing the pointer to be aligned.
        if (info) std::memcpy(&t, static_cast<const uint8_t*>(info) + 24, 4);  // GopInfo::GopTime
        bool stop = false;
        {
            std::lock_guard<std::mutex> l(g.m_);
            g.extracts.push_back(ExtractEvent{kind, value, length, info != nullptr, t});
            stop = g.stopExtractAtFirstGop && kind == EXTRACT_GOP;
        }
        // Called after the lock is released: m_ is not recursive, so a callback made from within
        // stopExtract would otherwise deadlock. The GOP is already logged by then, and while the
        // flag stays set each further GOP calls it again.
        if (stop && g.stopExtract) g.stopExtract();
        g.cv_.notify_all();
        return 0;
    }
    static void OnMessage(int code, int error, int checked) {
        auto& g = Get();
        { std::lock_guard<std::mutex> l(g.m_); g.messages.emplace_back(code, error, checked); }
        g.cv_.notify_all();
    }

    std::string lastCarId, lastGps;
    float lastSpeed = 0;
    // Has an effect only when stopExtract is set as well.
    bool stopExtractAtFirstGop = false;
    int (*stopExtract)() = nullptr;  // zStopExtract of the library under test

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, int>> statuses;
    std::vector<std::tuple<int, int, int>> messages;
    // One entry per OnFrame call, so a GOP stepped through frame by frame appears several times.
    std::vector<uint32_t> frames;
    std::vector<ExtractEvent> extracts;
    std::vector<std::pair<int, int>> disks;
    std::vector<StreamEv> streams;
};
