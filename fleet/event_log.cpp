#include "fleet/event_log.h"

#include "fleet/car_status.h"
#include "fleet/fleet_settings.h"
#include "fleet/safe_text.h"
#include "platform/fs.h"
#include "platform/kernel.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace fleet {

namespace {

std::mutex g_mutex;  // guards the folder texts, the mode and the clock
std::string g_eventRoot;
uint64_t g_rootChanges = 0;  // SetEventLogRoot calls, so that cached car paths follow a new root
std::string g_dailyDir;
LogClock g_clock = nullptr;

std::mutex g_readMutex;
std::FILE* g_readHandle = nullptr;

std::time_t Now() {
    LogClock c;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        c = g_clock;
    }
    return c ? c() : std::time(nullptr);
}

std::tm LocalNow() {
    std::time_t t = Now();
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string Effective(const std::string& folder) {
    return folder.empty() ? platform::ProgramFolder() : folder;
}

std::string CutFolder(const char* folder) {
    std::string s = folder ? folder : "";
    if (s.size() > kLogPathSize - 1) s.resize(kLogPathSize - 1);
    return s;
}

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string DayName(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return name;
}

std::string TodayName() { return DayName(Now()); }

bool CopyOut(const std::string& s, char* out) {
    if (!out) return false;
    if (s.size() > kLogPathSize - 1) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// One open-append-write-close; the line gets its CR LF here.
void AppendLine(const char* path, std::string line) {
    line += "\r\n";
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

void AppendWord(std::string& line, std::string_view word, size_t longest) {
    // Room for the word's longest form, the closing ".\n" and the terminator.
    if (line.size() + longest + 2 + 1 > kAlarmLineSize) return;
    line += word;
}

}  // namespace

void SetEventLogRoot(const char* utf8Folder) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_eventRoot = CutFolder(utf8Folder);
    ++g_rootChanges;
}

bool GetEventLogRoot(char* out260) {
    if (!out260) return false;
    std::string root;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        root = g_eventRoot;
    }
    std::string s = Effective(root);
    if (s.size() > kLogPathSize - 1) s.resize(kLogPathSize - 1);
    return CopyOut(s, out260);
}

void SetDailyLogDir(const char* utf8Folder) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_dailyDir = CutFolder(utf8Folder);
}

bool GetDailyLogDir(char* out260) {
    if (!out260) return false;
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        dir = g_dailyDir;
    }
    std::string s = Effective(dir);
    if (s.size() > kLogPathSize - 1) s.resize(kLogPathSize - 1);
    return CopyOut(s, out260);
}

void SetLogClock(LogClock clock) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_clock = clock;
}

namespace {

// The car's event-log folder under the root.
std::string EventLogFolder(const char* carId) {
    char root[kLogPathSize];
    GetEventLogRoot(root);
    return Join(root, platform::SafeFileComponent(carId));
}

// Today's event-log files of the cars stay open between their lines, so a
// car that reports events every second costs one write per line, not an
// open and a close, and its file's name is made again only when the day or
// the event root changed. A file that was removed meanwhile (no name left,
// for example its folder was cleared) is opened again under its name, and
// the folder made again; a new day's file replaces the car's old one. With
// a small limit of open files, or once the cars fill the table, lines are
// written with an open and a close each.
class OpenLogs {
public:
    void Append(const char* carId, std::string_view line) {
        std::time_t now;
        uint64_t rootChanges;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            now = g_clock ? g_clock() : std::time(nullptr);
            rootChanges = g_rootChanges;
        }
        std::lock_guard<std::mutex> lk(mu_);
        if (now != dayOf_ || !dayKnown_) {
            day_ = DayName(now);
            dayOf_ = now;
            dayKnown_ = true;
        }
        auto it = files_.find(std::string_view(carId));
        if (it != files_.end() && (it->second.day != day_ || it->second.rootChanges != rootChanges ||
                                   Removed(it->second.fd))) {
            ::close(it->second.fd);
            files_.erase(it);
            it = files_.end();
        }
        if (it != files_.end()) {
            ssize_t n = ::write(it->second.fd, line.data(), line.size());
            (void)n;
            return;
        }
        const std::string folder = EventLogFolder(carId);
        const std::string path = Join(folder, day_);
        if (path.size() > kLogPathSize - 1) return;
        const int fd = Open(folder, path);
        if (fd < 0) return;
        ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        if (files_.size() < kMaxOpen && Roomy())
            files_.emplace(std::string(carId), File{day_, rootChanges, fd});
        else
            ::close(fd);
    }

private:
    static constexpr size_t kMaxOpen = 256;
    struct File {
        std::string day;        // the file's name in the car's folder
        uint64_t rootChanges;   // of the root its folder lies under
        int fd = -1;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static bool Removed(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
    }
    // The folder is made only when the file cannot be opened for want of it.
    static int Open(const std::string& folder, const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT && platform::CreateDirectoryPath(std::string_view(folder)))
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        return fd;
    }
    // Files are kept open only far below the process's limit.
    static bool Roomy() {
        rlimit r{};
        return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= 8 * kMaxOpen;
    }
    std::mutex mu_;
    std::unordered_map<std::string, File, Hash, std::equal_to<>> files_;  // car id -> today's file
    std::string day_;  // today's file name as of dayOf_
    std::time_t dayOf_ = 0;
    bool dayKnown_ = false;
};

OpenLogs& Logs() {
    static OpenLogs* logs = new OpenLogs; // written to until the process ends
    return *logs;
}

// Appends a line to today's event log of the car.
void AppendEventLogLine(const char* carId, std::string line) {
    line += "\r\n";
    Logs().Append(carId, line);
}

} // namespace

bool MakeEventLogPath(const char* carId, char* out260) {
    if (!carId || !out260) return false;
    const std::string folder = EventLogFolder(carId);
    if (!platform::CreateDirectoryPath(std::string_view(folder))) return false;
    return CopyOut(Join(folder, TodayName()), out260);
}

bool MakeDailyLogPath(const char* folder, char* out260) {
    if (!out260) return false;
    std::string dir = folder ? std::string(folder) : platform::ProgramFolder();
    return CopyOut(Join(dir, TodayName()), out260);
}

std::string FormatAlarmLine(const StatusReport& report) {
    const linkproto::CarStatusRecord& record = report.status.record;
    // "hh:mm:ss [XX-XX-XX-XX-XX-XX]": the report's UTC time of day (the
    // seconds of the day of a signed 32-bit time) and the MAC. Written for
    // every report with events, so by hand rather than by formatted prints.
    const int64_t t = record.reportTime;
    const int day = int(((t % 86400) + 86400) % 86400);
    const uint8_t* m = record.car.mac;
    static constexpr char kHex[] = "0123456789ABCDEF";
    char head[28];
    const int hms[3] = {day / 3600, day / 60 % 60, day % 60};
    for (int i = 0; i < 3; ++i) {
        head[3 * i] = char('0' + hms[i] / 10);
        head[3 * i + 1] = char('0' + hms[i] % 10);
        head[3 * i + 2] = i < 2 ? ':' : ' ';
    }
    head[9] = '[';
    for (int i = 0; i < 6; ++i) {
        head[10 + 3 * i] = kHex[m[i] >> 4];
        head[11 + 3 * i] = kHex[m[i] & 0xF];
        head[12 + 3 * i] = i < 5 ? '-' : ']';
    }
    std::string line;
    line.reserve(kAlarmLineSize);
    line.assign(head, sizeof head);

    if (report.eventBytes < 4) return line;
    const linkproto::EventBlock& words = report.events;
    const uint32_t flags = words.EventFlags;

    static const char* const kWordNames[4] = {"ALARM", "VLOSS", "RELAY", "TPMS"};
    for (int k = 0; k < 4; ++k) {
        if (!(flags & (1u << k))) continue;
        const uint32_t w = words.EventWord(1u << k);
        // ", NAME" and the bit's number from 1.
        char word[16] = ", ";
        const size_t name = std::strlen(kWordNames[k]);
        std::memcpy(word + 2, kWordNames[k], name);
        const size_t longest = 2 + name + 2;
        for (int bit = 0; bit < 32; ++bit) {
            if (!(w & (1u << bit))) continue;
            const std::to_chars_result r = std::to_chars(word + 2 + name, word + sizeof word, bit + 1);
            AppendWord(line, std::string_view(word, size_t(r.ptr - word)), longest);
        }
    }
    if (flags & 0x7F0u) {
        static const char* const kStatusWords[12] = {
            ", G-sensor X", ", G-sensor Y", ", G-sensor Z", ", Car speed",
            ", Time adjust forward", ", Time adjust backward", ", Over heat", ", RECORD",
            ", HDD ERROR", ", SD ERROR", ", FAN ERROR", ", DOOR OPEN"};
        const uint32_t status = words.EventStatusWord;
        for (int bit = 0; bit < 12; ++bit)
            if (status & (1u << bit))
                AppendWord(line, kStatusWords[bit], std::strlen(kStatusWords[bit]));
        if (flags & 0x400u) {
            const uint32_t shorts = (status >> 12) & 0xFFu;
            if (shorts == 0) {
                static const char kUnknown[] = ", 12V Short Unknown Channel";
                AppendWord(line, kUnknown, sizeof kUnknown - 1);
            } else {
                for (int n = 1; n <= 8; ++n)
                    if (shorts & (1u << (n - 1)))
                        AppendWord(line, ", 12V Short" + std::to_string(n),
                                   std::strlen(", 12V Short8"));
            }
        }
    }
    return line;
}

void WriteAlarmEventLog(const StatusReport& report) {
    const std::string carId = linkproto::GetText(report.status.record.car.carId);
    AppendEventLogLine(carId.c_str(), FormatAlarmLine(report) + ".");
}

std::string FormatGeofenceLine(const std::tm& utc, std::string_view macText) {
    char head[32];
    std::snprintf(head, sizeof head, "%02d:%02d:%02d [", utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string mac = SafeLineText(macText);
    if (mac.size() > 64) mac.resize(64);
    return head + mac + "], Geofence";
}

void WriteGeofenceEventLog(const char* carId, const std::tm& utc, const char* macText) {
    if (!carId || !macText) return;
    AppendEventLogLine(carId, FormatGeofenceLine(utc, macText) + ".");
}

std::string FormatDailyLine(const std::tm& local, bool server, std::string_view utf8) {
    char head[30];
    std::snprintf(head, sizeof head, "%02d:%02d:%02d %s", local.tm_hour, local.tm_min,
                  local.tm_sec, server ? "[Server]:" : "[Client]:");
    std::string line = std::string(head) + " " + SafeLineText(utf8);
    const size_t room = kDailyLineMax - 1;  // one byte for the line end
    if (line.size() > room) {
        size_t cut = room;
        // Step back over continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    return line;
}

void AppendDailyLogLine(std::string utf8) {
    char dir[kLogPathSize];
    GetDailyLogDir(dir);
    char path[kLogPathSize];
    if (!MakeDailyLogPath(dir, path)) return;
    AppendLine(path, FormatDailyLine(LocalNow(), CurrentSettings()->ServerMode(), utf8));
}

void WriteDailyLog(std::u16string text) {
    AppendDailyLogLine(platform::U16ToUtf8(text));
}

bool OpenDailyLogForRead(const char* dayName) {
    if (!dayName) return false;
    std::lock_guard<std::mutex> lk(g_readMutex);
    if (g_readHandle) return false;
    char dir[kLogPathSize];
    GetDailyLogDir(dir);
    const std::string path = std::string(dir) + "/" + platform::SafeFileComponent(dayName) + ".log";
    g_readHandle = std::fopen(path.c_str(), "r");
    return g_readHandle != nullptr;
}

std::FILE* DailyLogReadHandle() {
    std::lock_guard<std::mutex> lk(g_readMutex);
    return g_readHandle;
}

void CloseDailyLogRead() {
    std::lock_guard<std::mutex> lk(g_readMutex);
    if (g_readHandle) std::fclose(g_readHandle);
    g_readHandle = nullptr;
}

}  // namespace fleet
