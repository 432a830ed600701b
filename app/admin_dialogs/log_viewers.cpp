// The event-log viewer (cars, days, lines) and the operation-log viewer
// (days, lines, with the retention of the day files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>

#include "app/admin_dialogs/admin_dialogs.h"
#include "fleet/event_log.h"
#include "platform/text.h"

namespace {
enum : int { IDC_CARS = 29000, IDC_DAYS = 29001, IDC_LINES = 29002, IDC_LOG_DAYS = 15000, IDC_LOG_LINES = 15001 };
// The reader has lines for the list (lparam: the read's generation).
constexpr UINT WM_QP_LOG_LINES = WM_APP + 40;

// Both flags also stay false for sockets, pipes and devices and when the stat fails. Callers test
// a flag before using an entry, so these are passed over like links.
struct DirEntry {
    std::string name;
    bool dir = false, file = false;  // a link is neither
};

// The entries of a folder in ascending name order; links are reported as
// neither folder nor file, so nothing behind them is listed or touched.
std::vector<DirEntry> ListFolder(const std::string& folder) {
    std::vector<DirEntry> out;
    DIR* d = ::opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        DirEntry de;
        de.name = e->d_name;
        if (de.name == "." || de.name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            de.dir = S_ISDIR(st.st_mode);
            de.file = S_ISREG(st.st_mode);
        }
        out.push_back(std::move(de));
    }
    ::closedir(d);
    // Names compare byte by byte, so zero-padded dates sort by time: 2024-02-10.log comes before
    // 2024-10-02.log. The retention below takes its oldest files from the front, and the viewers
    // select the last row as the newest.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

bool EndsWithLog(const std::string& n) { return n.size() >= 4 && n.compare(n.size() - 4, 4, ".log") == 0; }

// A line as read (at most 511 bytes a read) without its line end.
std::u16string ShownLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return platform::Utf8ToU16(line);
}
}  // namespace

// Only the shape is tested: ten characters plus ".log", with dashes at indexes 4 and 7.
// 2024-05-01.log passes; digits are not checked.
bool IsDayFileName(const std::string& name) {
    return name.size() == 14 && EndsWithLog(name) && name[4] == '-' && name[7] == '-';
}

// Listing also deletes. With keep 3 and five day files, surplus is 2: the first two in name order
// are unlinked and three are returned. Other .log files are listed too, but are neither counted
// nor removed.
std::vector<std::string> ListDaysWithRetention(const std::string& folder, int keep) {
    const std::vector<DirEntry> entries = ListFolder(folder);
    int dayFiles = 0;
    for (const auto& e : entries)
        if (e.file && IsDayFileName(e.name)) ++dayFiles;
    int surplus = dayFiles > keep ? dayFiles - keep : 0;
    std::vector<std::string> days;
    for (const auto& e : entries) {
        if (!e.file || !EndsWithLog(e.name)) continue;
        if (surplus > 0 && IsDayFileName(e.name)) {
            // unlinkat on the name inside the folder: a name is never a path.
            DIR* d = ::opendir(folder.c_str());
            if (d) {
                ::unlinkat(::dirfd(d), e.name.c_str(), 0);
                ::closedir(d);
            }
            // The count drops whether or not the unlink worked, so a file that cannot be removed
            // never causes a newer one to be deleted in its place. It is still left out of the
            // returned list.
            --surplus;
            continue;
        }
        days.push_back(e.name.substr(0, e.name.size() - 4));
    }
    return days;
}

// ---- CDialogEventMgr ----------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogEventMgr, CAdminDialog)
    ON_LBN_SELCHANGE(IDC_CARS, OnCarChange)
    ON_LBN_SELCHANGE(IDC_DAYS, OnDayChange)
END_MESSAGE_MAP()

CDialogEventMgr::CDialogEventMgr(CWnd* parent) : CAdminDialog(2126, parent) {}

void CDialogEventMgr::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_CARS, cars);
    DDX_Control(dx, IDC_DAYS, days);
    DDX_Control(dx, IDC_LINES, lines);
}

// Each real folder under the log root becomes one car. OnCarChange is called by hand after
// SetCurSel because, in Win32, a selection made in code sends no LBN_SELCHANGE.
BOOL CDialogEventMgr::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    char root[260] = {};
    fleet::GetEventLogRoot(root);
    root_ = root;
    for (const auto& e : ListFolder(root_))
        if (e.dir) cars.AddString(platform::Utf8ToU16(e.name).c_str());
    if (cars.GetCount() > 0) {
        cars.SetCurSel(cars.GetCount() - 1);
        OnCarChange();
    }
    return TRUE;
}

// A car change cascades: it refills the days, selects the last one and calls OnDayChange for the
// lines. Both lists are emptied before the selection is tested, so no rows of the previous car
// remain.
void CDialogEventMgr::OnCarChange() {
    days.ResetContent();
    lines.ResetContent();
    const int car = cars.GetCurSel();
    if (car < 0) return;
    std::u16string name;
    cars.GetText(car, name);
    for (const auto& e : ListFolder(root_ + "/" + platform::U16ToUtf8(name)))
        if (e.file && EndsWithLog(e.name))
            days.AddString(platform::Utf8ToU16(e.name.substr(0, e.name.size() - 4)).c_str());
    if (days.GetCount() > 0) {
        days.SetCurSel(days.GetCount() - 1);
        OnDayChange();
    }
}

void CDialogEventMgr::OnDayChange() {
    const int car = cars.GetCurSel(), day = days.GetCurSel();
    // With neither list selected the lines stay as they are; with just one selected they are
    // cleared and nothing is read.
    if (car < 0 && day < 0) return;
    lines.ResetContent();
    if (car < 0 || day < 0) return;
    std::u16string carName, dayName;
    cars.GetText(car, carName);
    days.GetText(day, dayName);
    const std::string path = root_ + "/" + platform::U16ToUtf8(carName) + "/" + platform::U16ToUtf8(dayName) + ".log";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    // A line longer than the buffer becomes several rows: 1000 bytes give one of 511 and one of
    // 489. The whole file is read here on the calling thread, unlike in the operation-log viewer.
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) lines.AddString(ShownLine(buf).c_str());
    std::fclose(f);
}

// ---- CDialogLogMgr ------------------------------------------------------------

namespace {
// Lines read but not yet in the list, with the read they belong to.
std::mutex g_pendingMu;
// Filled by the reader thread and emptied by OnReaderLine, always under g_pendingMu. It has file
// scope, so every CDialogLogMgr would share this one queue.
std::vector<std::u16string> g_pending;
uint32_t g_pendingGeneration = 0;
}  // namespace

BEGIN_MESSAGE_MAP(CDialogLogMgr, CAdminDialog)
    ON_LBN_SELCHANGE(IDC_LOG_DAYS, OnSelchangeDayList)
    ON_WM_CLOSE()
    ON_MESSAGE(WM_QP_LOG_LINES, OnReaderLine)
END_MESSAGE_MAP()

CDialogLogMgr::CDialogLogMgr(CWnd* parent) : CAdminDialog(2106, parent) {}

// Destroying a std::thread that is still joinable ends the program, so the reader is joined here
// if OnClose has not already done it.
CDialogLogMgr::~CDialogLogMgr() { StopReader(); }

void CDialogLogMgr::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LOG_DAYS, dayList);
    DDX_Control(dx, IDC_LOG_LINES, lineList);
}

BOOL CDialogLogMgr::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    FillDayList();
    // Must be set before the thread starts, since the reader's loop tests it first and would
    // otherwise return at once.
    run_ = true;
    reader_ = std::thread([this] { LogReaderThread(); });
    if (dayList.GetCount() > 0) {
        dayList.SetCurSel(dayList.GetCount() - 1);
        OnSelchangeDayList();
    }
    return TRUE;
}

BOOL CDialogLogMgr::PreTranslateMessage(MSG* msg) {
    // Swallows Enter and Escape before the default dialog handling can turn them into OK or
    // Cancel.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
    return CAdminDialog::PreTranslateMessage(msg);
}

// Filling the list also prunes the folder to DailyLogKeepDays day files.
void CDialogLogMgr::FillDayList() {
    dayList.ResetContent();
    char dir[260] = {};
    fleet::GetDailyLogDir(dir);
    for (const std::string& day : ListDaysWithRetention(dir, DailyLogKeepDays))
        dayList.AddString(platform::Utf8ToU16(day).c_str());
}

void CDialogLogMgr::OnSelchangeDayList() {
    selected_ = dayList.GetCurSel();
    if (selected_ < 0) return;
    std::u16string day;
    dayList.GetText(selected_, day);
    {
        std::lock_guard<std::mutex> g(dayMu_);
        dayToRead_ = day;
    }
    // A running read stops after its current line; the new one follows.
    reading_ = false;
    // Messages already posted for the earlier day carry the old number, and OnReaderLine drops
    // them by it. The day and the number must both be set before wake_.Set(), because the reader
    // copies them once it wakes.
    ++generation_;
    lineList.ResetContent();
    wake_.Set();
}

void CDialogLogMgr::LogReaderThread() {
    while (run_.load()) {
        wake_.Wait();
        // StopReader wakes the thread without giving it a day, so run_ is tested again before
        // anything is read.
        if (!run_.load()) break;
        const uint32_t generation = generation_.load();
        std::u16string day;
        {
            std::lock_guard<std::mutex> g(dayMu_);
            day = dayToRead_;
        }
        reading_ = true;
        {
            std::lock_guard<std::mutex> g(g_pendingMu);
            // Leftovers of the previous read go, and the queue takes the new number, so a late
            // message for the old read finds no match and takes no lines.
            g_pending.clear();
            g_pendingGeneration = generation;
        }
        if (fleet::OpenDailyLogForRead(platform::U16ToUtf8(day).c_str())) {
            char buf[512];
            std::FILE* f = fleet::DailyLogReadHandle();
            while (f && reading_.load() && run_.load() && std::fgets(buf, sizeof buf, f)) {
                bool first = false;
                {
                    std::lock_guard<std::mutex> g(g_pendingMu);
                    // Only a line that enters an empty queue posts a message. If 500 lines arrive
                    // while the window is busy, one message fetches them all.
                    first = g_pending.empty();
                    g_pending.push_back(ShownLine(buf));
                }
                if (first) PostMessage(WM_QP_LOG_LINES, 0, LPARAM(generation));
            }
            fleet::CloseDailyLogRead();
        }
        reading_ = false;
        // Posted even when the log could not be opened or the read was cut short, so that each
        // read ends with a done message.
        PostMessage(WM_QP_LOG_LINES, 1, LPARAM(generation));
    }
}

// The lines are swapped out under the lock and added to the list outside it, so the reader is not
// held up by the control. The done message often finds the queue already empty, which is harmless.
LRESULT CDialogLogMgr::OnReaderLine(WPARAM done, LPARAM generation) {
    std::vector<std::u16string> lines;
    {
        std::lock_guard<std::mutex> g(g_pendingMu);
        if (g_pendingGeneration == uint32_t(generation)) lines.swap(g_pending);
    }
    if (uint32_t(generation) != generation_.load()) return 0;  // a read that was replaced
    for (const auto& l : lines) lineList.AddString(l.c_str());
    if (done) ++readsDone;
    return 0;
}

// Both flags are cleared before the wake, so the thread sees them whether it was waiting or in the
// middle of a file. A second call finds nothing to join and changes nothing.
void CDialogLogMgr::StopReader() {
    run_ = false;
    reading_ = false;
    wake_.Set();
    // The reader only posts, so waiting for it here cannot block it.
    if (reader_.joinable()) reader_.join();
}

void CDialogLogMgr::OnClose() {
    // The reader has ended before the dialog closes, so it posts nothing to a window that is going
    // away.
    StopReader();
    CAdminDialog::OnCancel();
}
