// The application object: one instance per machine, settings, language,
// and the main window run as a modal dialog. When the dialog ends, the
// program ends.
#pragma once

class CQuorvelPlayerApp {
public:
    CQuorvelPlayerApp() = default;
    ~CQuorvelPlayerApp() = default;
    // Always false: there is no main loop after the dialog.
    bool InitInstance();
    // The process's exit status: 1 when the start was refused (another
    // instance holds the lock, or the lock or the program folder cannot be
    // used), else 0.
    int ExitCode() const { return exitCode_; }

private:
    int exitCode_ = 0;
};

// Name of the one-instance lock (followed by a mark of the program folder).
inline constexpr char kInstanceLockName[] = "Zev.QuorvelPlayer.Network.3.0";
