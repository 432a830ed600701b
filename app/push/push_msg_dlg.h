// The operator's message to every registered phone (template 2127), opened
// from the main window's "Push Control" command.
#pragma once

#include <string>

#include "app/admin_dialogs/admin_dialogs.h"

class CPushMsgDlg : public CAdminDialog {
public:
    enum : int { IDC_BROADCAST = 20501, IDC_RESETTING = 20502, IDC_GCM_SERVER = 20503, IDC_GCM_ID = 20504,
                 IDC_MESSAGE = 20505 };
    explicit CPushMsgDlg(CWnd* parent = nullptr);
    // The two status lines: whether the Android service's server key is set
    // (the key itself is never shown) and how many Android phones are
    // registered.
    BOOL OnInitDialog() override;
    // Checks the message and queues it for every phone; the dialog stays
    // open. True when it was queued; with no phone registered nothing is
    // queued and a box says so.
    bool Broadcast();

protected:
    DECLARE_MESSAGE_MAP()
    void OnBroadcast() { Broadcast(); }
    void OnResetting() {}
};
