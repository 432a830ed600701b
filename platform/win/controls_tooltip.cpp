// Tooltips: CToolTipCtrl with callback texts, shown by QToolTip.
#include "platform/win/controls.h"

#include <QTimer>
#include <QToolTip>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

// ---- tooltips -------------------------------------------------------------------------

struct CToolTipCtrl::Timers {
    // Runs from the first mouse move over a tool until its tip appears.
    QTimer show;
    // Takes the tip away again after the auto-pop time.
    QTimer hide;
};

CToolTipCtrl::CToolTipCtrl() : timers_(std::make_unique<Timers>()) {
    timers_->show.setSingleShot(true);
    timers_->hide.setSingleShot(true);
    // Capturing this is sound because the timers belong to the object and their connections end
    // with them.
    QObject::connect(&timers_->show, &QTimer::timeout, [this] { Show(); });
    QObject::connect(&timers_->hide, &QTimer::timeout, [this] { Hide(); });
}

CToolTipCtrl::~CToolTipCtrl() {
    // QToolTip shows one tip for the whole application, so it is hidden only if this control has
    // put a text there, and only from the thread that may touch widgets.
    if (!shown_.empty() && IsUiThread()) QToolTip::hideText();
}

BOOL CToolTipCtrl::Create(CWnd* owner, DWORD) {
    owner_ = owner ? owner->m_hWnd : nullptr;
    return owner_ != nullptr;
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCTSTR text, LPCRECT, UINT_PTR id) {
    if (!tool) return FALSE;
    Tool t;
    t.wnd = tool->m_hWnd;
    // The callback marker is a special pointer value, not a string, so it is compared by address
    // and must not be read as text.
    t.callback = text == LPSTR_TEXTCALLBACK;
    if (!t.callback && text) t.text = text;
    // Without an id the tool's window handle serves as one, and the owner gets it in the text
    // request.
    t.id = id ? id : reinterpret_cast<UINT_PTR>(tool->m_hWnd);
    tools_.push_back(t);
    return TRUE;
}

void CToolTipCtrl::Activate(BOOL on) {
    active_ = on != 0;
    if (!active_) Hide();
}
void CToolTipCtrl::SetDelayTime(UINT ms) { delay_ = ms; }
void CToolTipCtrl::SetAutoPopTime(UINT ms) { autoPop_ = ms; }
void CToolTipCtrl::SetMaxTipWidth(int w) { maxWidth_ = w; }

std::u16string CToolTipCtrl::TextFor(CWnd* tool) {
    if (!tool) return {};
    // The first entry for the window decides. A callback tool asks the owner each time the tip is
    // about to show, so its text can change between showings.
    for (const Tool& t : tools_) {
        if (t.wnd != tool->m_hWnd) continue;
        if (!t.callback) return t.text;
        NMTTDISPINFO info;
        info.hdr.hwndFrom = m_hWnd;
        info.hdr.idFrom = t.id;
        info.hdr.code = TTN_NEEDTEXT;
        if (owner_) ::SendMessage(owner_, WM_NOTIFY, t.id, reinterpret_cast<LPARAM>(&info));
        return info.text;
    }
    return {};
}

void CToolTipCtrl::Show() {
    CWnd* tool = CWnd::FromHandle(pending_);
    std::u16string text = active_ ? TextFor(tool) : std::u16string();
    // An unknown tool, an inactive control or an empty text shows nothing and clears what was
    // there.
    if (text.empty() || !tool) {
        Hide();
        return;
    }
    shown_ = text;
    // The offset puts the tip below and right of the pointer: a mouse at 100,200 gives 112,216.
    QToolTip::showText(QPoint(pendingPt_.x, pendingPt_.y) + QPoint(12, 16), QString::fromStdU16String(text),
                       tool->Widget());
    // An auto-pop time of 0 starts no timer here.
    if (autoPop_) timers_->hide.start(static_cast<int>(autoPop_));
}

void CToolTipCtrl::Hide() {
    timers_->show.stop();
    timers_->hide.stop();
    if (!shown_.empty()) QToolTip::hideText();
    shown_.clear();
}

void CToolTipCtrl::RelayEvent(MSG* msg) {
    if (!msg || !IsUiThread()) return;
    switch (msg->message) {
        case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN: case WM_KEYDOWN:
        case WM_MOUSEWHEEL: case WM_NCLBUTTONDOWN:
            // A press, key or wheel turn cancels the tip. Clearing pending_ lets the next move
            // over the same tool start a new delay.
            Hide();
            pending_ = nullptr;
            return;
        case WM_MOUSEMOVE: break;
        default: return;
    }
    if (!active_) return;
    bool isTool = false;
    for (const Tool& t : tools_) isTool |= t.wnd == msg->hwnd;
    if (!isTool) {
        Hide();
        pending_ = nullptr;
        return;
    }
    // Further moves over the same tool neither restart the delay nor move the tip. Once the tip
    // has timed out, both conditions fail and the next move starts over.
    if (msg->hwnd == pending_ && (!shown_.empty() || timers_->show.isActive())) return;
    Hide();
    pending_ = msg->hwnd;
    pendingPt_ = msg->pt;
    timers_->show.start(static_cast<int>(delay_));
}
