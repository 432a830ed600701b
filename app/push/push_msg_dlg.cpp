#include "app/push/push_msg_dlg.h"

#include <ctime>

#include "app/app_box.h"
#include "app/main_dlg.h"
#include "app/push/phone_push.h"
#include "platform/text.h"

BEGIN_MESSAGE_MAP(CPushMsgDlg, CAdminDialog)
    ON_BN_CLICKED(IDC_BROADCAST, OnBroadcast)
    ON_BN_CLICKED(IDC_RESETTING, OnResetting)
END_MESSAGE_MAP()

CPushMsgDlg::CPushMsgDlg(CWnd* parent) : CAdminDialog(2127, parent) {}

bool CPushMsgDlg::Broadcast() {
    std::u16string text;
    GetDlgItemText(IDC_MESSAGE, text);
    if (text.empty()) {
        ShowAppBox(m_hWnd, u"Please Enter the message!");
        return false;
    }
    // Characters, not UTF-16 units: a pair of surrogates is one.
    size_t characters = 0;
    for (const char16_t c : text)
        if (c < 0xDC00 || c > 0xDFFF) ++characters;
    if (characters > qppush::kMaxOperatorMessage) {
        ShowAppBox(m_hWnd, u"The message max length is 256 char!");
        return false;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    qppush::QueueNotification("", qppush::kControlCenter, qppush::kEventOperatorText, 0, platform::U16ToUtf8(text),
                              local, 0, 0);
    return true;
}

void CQuorvelPlayerDlg::OnPushControl() {
    CPushMsgDlg dlg(this);
    dlg.DoModal();
}
