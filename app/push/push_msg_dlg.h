// The operator's message to every registered phone (template 2127), opened
// from the main window's "Push Control" command.
#pragma once

#include <string>

#include "app/admin_dialogs/admin_dialogs.h"

class CPushMsgDlg : public CAdminDialog {
public:
    enum : int { IDC_BROADCAST = 20501, IDC_RESETTING = 20502, IDC_MESSAGE = 20505 };
    explicit CPushMsgDlg(CWnd* parent = nullptr);
    // Checks the message and queues it for every phone; the dialog stays
    // open. True when it was queued.
    bool Broadcast();

protected:
    DECLARE_MESSAGE_MAP()
    void OnBroadcast() { Broadcast(); }
    void OnResetting() {}
};
