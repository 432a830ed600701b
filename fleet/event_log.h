// The per-car event logs and the daily operation log: append-only text
// files, each line ending in CR LF. A car's file of the day stays open
// between its lines (see event_log.cpp); the daily log is opened, appended
// to and closed per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace fleet {

struct StatusReport; // car_status.h

constexpr size_t kLogPathSize = 260;       // path buffers, terminator included
constexpr size_t kAlarmLineSize = 512;     // alarm line buffer, terminator included
constexpr size_t kDailyLineMax = 319;      // daily line with its line end

// --- folders -------------------------------------------------------------
// Root of the per-car event logs (UTF-8, at most 259 bytes kept). Empty
// means the program folder.
void SetEventLogRoot(const char* utf8Folder);
bool GetEventLogRoot(char* out260);
// Folder of the daily operation log, set once at start. Empty means the
// program folder.
void SetDailyLogDir(const char* utf8Folder);
bool GetDailyLogDir(char* out260);

// <root>/<car>/<today>.log, creating the car folder. The car id is reduced
// to one safe file-name component first.
bool MakeEventLogPath(const char* carId, char* out260);
// <folder>/<today>.log; a null folder means the program folder.
bool MakeDailyLogPath(const char* folder, char* out260);

// --- writers (failures are silent: the line is dropped) -------------------
// One alarm line for a status report with its event block.
void WriteAlarmEventLog(const StatusReport& report);
// One geofence line with the caller's UTC time and the car's MAC text.
void WriteGeofenceEventLog(const char* carId, const std::tm& utc, const char* macText);
// One line of today's operation log, tagged by the run mode.
void WriteDailyLog(std::u16string text);
void AppendDailyLogLine(std::string utf8);

// --- line builders (no line end) -------------------------------------------
std::string FormatAlarmLine(const StatusReport& report);
std::string FormatGeofenceLine(const std::tm& utc, std::string_view macText);
// "hh:mm:ss [Server]: text", cut so that with its line end it stays within
// kDailyLineMax bytes, never inside a UTF-8 sequence.
std::string FormatDailyLine(const std::tm& local, bool server, std::string_view utf8);

// --- operation-log viewer ---------------------------------------------------
// Opens <daily dir>/<day>.log into the one read handle; false when a file is
// open already or it cannot be opened.
bool OpenDailyLogForRead(const char* dayName);
std::FILE* DailyLogReadHandle();
void CloseDailyLogRead();

// The clock of the log writers (seconds since 1970); tests may replace it.
using LogClock = std::time_t (*)();
void SetLogClock(LogClock clock);

}  // namespace fleet
