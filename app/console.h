// What the program tells the person who started it from a terminal: the one
// start-up line (run mode, ports, folders, log file), why a second instance
// ends, and the orderly close on SIGINT and SIGTERM.
#pragma once

#include <functional>
#include <string>

namespace platform {
class SingleInstanceLock;
}

// The one-instance lock of a program folder: one instance per user and
// program folder, so that a second program folder (a client beside the
// server, say) can run at the same time.
std::string InstanceLockName(const std::string& baseName, const std::string& programFolder);

// Says on stderr which lock keeps this instance from starting.
void ReportSecondInstance(const platform::SingleInstanceLock& lock, const std::string& programFolder);

// The database start-up with its debug lines held back: a program that runs
// with INI files because no database server answers says so in its start-up
// line instead. With QP_DEBUG_OUTPUT=1 the lines go to stderr as they come.
// True when the database is connected.
bool InitDatabaseForStart();

// Prints the start-up line on stdout. `listening` says which of the server's
// ports listen and which do not, and why (a client ignores it).
// `databaseNote` is said after the database of a server with database.
void PrintStartLine(bool server, bool databaseConnected, const std::string& listening,
                    const std::string& databaseNote = {});
// The line itself (without a line end).
std::string StartLine(bool server, bool databaseConnected, const std::string& listening,
                      const std::string& databaseNote = {});

// QP_SCREENSHOT=<file.png>: the window's picture is written there as it
// starts to close (to see a headless program's car list). False when the
// variable is unset or the file cannot be written.
class CWnd;
bool SaveWindowPicture(const CWnd& window);

// From now on each SIGINT or SIGTERM calls `close` on the user-interface
// thread (the thread that calls this, which must run a Qt event loop).
void CloseOnTerminationSignals(std::function<void()> close);

// From now on each SIGINT or SIGTERM closes `window` (the main window) as its
// close box does, whatever runs over it: the modal dialogs, message boxes,
// file choosers and menus open over it end first, as by Cancel.
void CloseWindowOnTerminationSignals(const CWnd& window);
