/*
 * Lets the operator type a message and queue it for the registered phones, and shows at opening
 * which kind of credential is set and how many Android phones are registered. Broadcast checks for
 * empty text, then length, then a recipient; the first check that fails shows its box and returns
 * false with nothing queued. OnPushControl, a method of the main dialog, runs this dialog modally.
 */
#include "app/push/push_msg_dlg.h"

#include <ctime>
#include <string_view>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/main_dlg.h"
#include "app/push/phone_push.h"
#include "platform/text.h"

BEGIN_MESSAGE_MAP(CPushMsgDlg, CAdminDialog)
    ON_BN_CLICKED(IDC_BROADCAST, OnBroadcast)
    ON_BN_CLICKED(IDC_RESETTING, OnResetting)
END_MESSAGE_MAP()

CPushMsgDlg::CPushMsgDlg(CWnd* parent) : CAdminDialog(2127, parent) {}

BOOL CPushMsgDlg::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    size_t android = 0;
    // The registry pointer can be null; the count then stays 0 and the dialog still opens.
    if (auto registry = qppush::PhoneRegistrations())
        for (const qppush::PushRegistration& r : registry->Copy()) android += r.OsType == 2;
    // What authorises the Android pushes: the service account for the
    // current interface, the server key for the older one (never the
    // secret itself).
    const bool legacy = std::u16string_view(g_AppConfig.AndroidInterface) == u"legacy";
    const char16_t* credential =
        legacy ? (g_AppConfig.GcmServerKey[0] ? u"server key set" : u"no server key set")
               : (g_AppConfig.ServiceAccountFile[0] ? u"service account set" : u"no service account set");
    SetDlgItemText(IDC_GCM_SERVER, std::u16string(u"GCM Server: ") + credential);
    SetDlgItemText(IDC_GCM_ID, u"GCM ID: " + platform::Utf8ToU16(std::to_string(android)) +
                                   u" Android phone(s) registered");
    return TRUE;
}

bool CPushMsgDlg::Broadcast() {
    std::u16string text;
    GetDlgItemText(IDC_MESSAGE, text);
    if (text.empty()) {
        ShowAppBox(m_hWnd, u"Please Enter the message!");
        return false;
    }
    // Characters, not UTF-16 units: a pair of surrogates is one.
    size_t characters = 0;
    // Skips low surrogates, so a pair counts once through its high half: a letter and one emoji
    // are three units but two characters.
    for (const char16_t c : text)
        if (c < 0xDC00 || c > 0xDFFF) ++characters;
    if (characters > qppush::kMaxOperatorMessage) {
        // The limit is fixed text here and has to change together with kMaxOperatorMessage.
        ShowAppBox(m_hWnd, u"The message max length is 256 char!");
        return false;
    }
    auto registry = qppush::PhoneRegistrations();
    if (!registry || registry->Recipients(qppush::kEventOperatorText, qppush::kControlCenter).empty()) {
        ShowAppBox(m_hWnd, u"No phone is registered: the message was not sent.", MB_ICONWARNING);
        return false;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    qppush::PushNotify("", qppush::kControlCenter, qppush::kEventOperatorText, 0, platform::U16ToUtf8(text),
                       local, 0, 0);
    return true;
}

void CQuorvelPlayerDlg::OnPushControl() {
    CPushMsgDlg dlg(this);
    dlg.DoModal();
}
