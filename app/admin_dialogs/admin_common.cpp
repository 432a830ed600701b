/*
 * Keeps the list of open administration dialogs and routes upload callbacks to the dialog that
 * started them. OnInitDialog enters a dialog in g_open and OnDestroy takes it out; when that
 * empties the list, the notice kept by PostWhenNoAdminDialog is posted. UploadEventRoute has its
 * own mutex: after Attach, Deliver posts to the window or passes a reconnect request to the
 * library, until Detach.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "app/admin_dialogs/admin_dialogs.h"
#include "app/library_table.h"
#include "app/app_box.h"

namespace {
std::mutex g_openMu;
std::vector<CAdminDialog*> g_open;
struct Notice {
    HWND wnd = nullptr;
    UINT msg = 0;
    WPARAM w = 0;
} g_whenNone;

void PostNotice(const Notice& n) {
    if (n.wnd) ::PostMessage(n.wnd, n.msg, n.w, 0);
}
}  // namespace

BEGIN_MESSAGE_MAP(CAdminDialog, CSubDialog)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CAdminDialog::CAdminDialog(UINT templateId, CWnd* parent) : CSubDialog(templateId) { m_pParentWnd = parent; }

CAdminDialog::~CAdminDialog() {
    std::lock_guard<std::mutex> g(g_openMu);
    g_open.erase(std::remove(g_open.begin(), g_open.end(), this), g_open.end());
}

BOOL CAdminDialog::OnInitDialog() {
    CSubDialog::OnInitDialog();
    std::lock_guard<std::mutex> g(g_openMu);
    g_open.push_back(this);
    return TRUE;
}

void CAdminDialog::OnDestroy() {
    Notice due;
    {
        std::lock_guard<std::mutex> g(g_openMu);
        g_open.erase(std::remove(g_open.begin(), g_open.end(), this), g_open.end());
        // The swap takes the notice and clears g_whenNone in one step, so it is posted once.
        if (g_open.empty()) std::swap(due, g_whenNone);
    }
    PostNotice(due);
    CWnd::OnDestroy();
}

void CAdminDialog::CloseDialog() { SendMessage(WM_CLOSE); }

CAdminDialog* TopAdminDialog() {
    std::lock_guard<std::mutex> g(g_openMu);
    return g_open.empty() ? nullptr : g_open.back();
}

void PostWhenNoAdminDialog(HWND wnd, UINT msg, WPARAM w) {
    Notice now;
    {
        std::lock_guard<std::mutex> g(g_openMu);
        if (g_open.empty()) now = Notice{wnd, msg, w};
        else g_whenNone = Notice{wnd, msg, w};
    }
    PostNotice(now);
}

int AdminBox(CWnd* wnd, const std::u16string& text, UINT type) {
    return ShowAppBox(wnd ? wnd->GetSafeHwnd() : nullptr, text, type);
}

void UploadEventRoute::Attach(HWND wnd, const UploadTarget& target) {
    std::lock_guard<std::mutex> g(mu_);
    wnd_ = wnd;
    target_ = target;
}

void UploadEventRoute::Detach(HWND owner) {
    std::lock_guard<std::mutex> g(mu_);
    // If a second dialog has attached meanwhile, a late Detach from the first leaves it in place.
    if (!owner || wnd_ == owner) wnd_ = nullptr;
}

void UploadEventRoute::Deliver(int kind, int type, int value) {
    if (kind != 1) return;
    HWND wnd;
    UploadTarget t;
    {
        // Window and target are copied together, so they belong to the same Attach and the library
        // call below runs without the lock.
        std::lock_guard<std::mutex> g(mu_);
        wnd = wnd_;
        t = target_;
    }
    if (!wnd) return;
    if (type == UPLOAD_RECONNECT) {
        if (LibraryEntryTable::zRconnectReq)
            LibraryEntryTable::zRconnectReq(t.RunMode, t.Mac, t.CarName, uint16_t(value), 3);
        return;
    }
    ::PostMessage(wnd, message_, WPARAM(type), LPARAM(value));
}
