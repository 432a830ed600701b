/*
 * Shows a small popup with the text of the tool under the mouse. Messages enter through
 * FeedMessage, which finds the tool with ToolAt, keeps its index in pending_ and starts the show
 * timer; ShowNow then asks the owner, measures the text and shows the window, and OnPaint draws it
 * with the same font and line splitting. Code that removes tools must reset pending_. Until Create
 * has made the window, FeedMessage and HideTip return at once.
 */
#include "ui/pp_tooltip.h"

#include <QGuiApplication>

#include <algorithm>

#include "ui/skin_bitmap.h"

namespace qpui {

// Scans once from left to right and never reads decoded output again, so &amp;lt; becomes the text
// &lt; and not an opening bracket.
std::u16string TipPlainText(const std::u16string& html) {
    std::u16string out;
    size_t i = 0;
    while (i < html.size()) {
        const char16_t c = html[i];
        if (c == u'<') {
            const size_t end = html.find(u'>', i);
            if (end == std::u16string::npos) break;  // an unclosed tag ends the text
            // The name is lowered and loses trailing slashes and spaces before the comparison, so
            // BR, br/ and br / all count as br. A tag with attributes matches no name and is just
            // dropped.
            std::u16string tag = html.substr(i + 1, end - i - 1);
            for (auto& ch : tag) if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
            while (!tag.empty() && (tag.back() == u'/' || tag.back() == u' ')) tag.pop_back();
            if (tag == u"br" || tag == u"/p" || tag == u"/tr" || tag == u"/div") out += u'\n';
            i = end + 1;
            continue;
        }
        if (c == u'&') {
            static const struct { const char16_t* name; char16_t ch; } entities[] = {
                {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&quot;", u'"'}, {u"&nbsp;", u' '}, {u"&#39;", u'\''}};
            bool done = false;
            for (const auto& e : entities) {
                const std::u16string n(e.name);
                if (html.compare(i, n.size(), n) == 0) {
                    out += e.ch;
                    i += n.size();
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        if (c == u'\r') { ++i; continue; }
        out += c;
        ++i;
    }
    while (!out.empty() && (out.back() == u'\n' || out.back() == u' ')) out.pop_back();
    return out;
}

}  // namespace qpui

namespace {
constexpr COLORREF kTipBack = 0xE1FFFF, kTipText = 0x000000, kTipFrame = 0x646464;
constexpr int kPad = 4;

// Starts with one empty line, so the result is never empty, and two breaks in a row give an empty
// line between their neighbours.
std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> v(1);
    for (char16_t c : text) {
        if (c == u'\n') v.emplace_back();
        else v.back() += c;
    }
    return v;
}
}  // namespace

BEGIN_MESSAGE_MAP(CPPToolTip, CWnd)
    ON_WM_PAINT()
    ON_WM_TIMER()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CPPToolTip::CPPToolTip() {
    qpui::CreateSkinFont(font_, -12, 0, FW_NORMAL, DEFAULT_CHARSET, FF_SWISS, u"Arial");
}

CPPToolTip::~CPPToolTip() {
    // The lambda holds this while its context is the application, which can outlive the tip, so
    // the connection must be cut here. The void pointer is cast back so that delete runs the right
    // destructor.
    if (activeConn_) {
        QObject::disconnect(*static_cast<QMetaObject::Connection*>(activeConn_));
        delete static_cast<QMetaObject::Connection*>(activeConn_);
    }
    if (GetSafeHwnd()) DestroyWindow();
    font_.DeleteObject();
}

BOOL CPPToolTip::Create(CWnd* owner) {
    owner_ = owner;
    if (!CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, u"CPPToolTip", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0))
        return FALSE;
    if (owner) SetOwner(owner);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        auto* conn = new QMetaObject::Connection;
        *conn = QObject::connect(app, &QGuiApplication::applicationStateChanged, app, [this](Qt::ApplicationState s) {
            if (s != Qt::ApplicationActive) HideTip();
        });
        activeConn_ = conn;
    }
    return TRUE;
}

// Does not look for an earlier tip of the same window. ToolAt returns the first match, so a second
// entry would stay hidden behind it; ReplaceWindowTip changes a text.
void CPPToolTip::AddWindowTip(CWnd* wnd, const std::u16string& text) {
    if (!wnd) return;
    PPTOOLTIP_INFO ti;
    ti.hWnd = wnd->GetSafeHwnd();
    ti.nIDTool = static_cast<UINT>(wnd->GetDlgCtrlID());
    ti.sTooltip = text;
    tools_.push_back(ti);
}

void CPPToolTip::ReplaceWindowTip(CWnd* wnd, const std::u16string& text) {
    if (!wnd) return;
    for (auto& t : tools_)
        if (!t.byRect && t.hWnd == wnd->GetSafeHwnd()) {
            t.sTooltip = text;
            return;
        }
    AddWindowTip(wnd, text);
}

void CPPToolTip::PutRectTip(CWnd* host, const CRect& rect, const std::u16string& text, UINT id) {
    if (!host) return;
    // Dropping first keeps host and id unique among the rectangle tools, so a repeated call moves
    // or rewords the tool.
    DropRectTip(host, id);
    PPTOOLTIP_INFO ti;
    ti.hWnd = host->GetSafeHwnd();
    ti.nIDTool = id;
    ti.rectBounds = rect;
    ti.sTooltip = text;
    ti.byRect = true;
    tools_.push_back(ti);
}

void CPPToolTip::DropRectTip(CWnd* host, UINT id) {
    if (!host) return;
    const HWND h = host->GetSafeHwnd();
    const auto it = std::remove_if(tools_.begin(), tools_.end(),
                                   [&](const PPTOOLTIP_INFO& t) { return t.byRect && t.hWnd == h && t.nIDTool == id; });
    if (it != tools_.end()) {
        // Erasing shifts the later tools, so a waiting index could mean the wrong one. With -1 the
        // show timer still fires, but ShowNow does nothing.
        pending_ = -1;
        tools_.erase(it, tools_.end());
    }
}

void CPPToolTip::RemoveAllTips() {
    HideTip();
    tools_.clear();
}

// The result points into tools_ and is valid only until the list changes. Among overlapping tools
// of one kind the one added first wins.
const PPTOOLTIP_INFO* CPPToolTip::ToolAt(HWND target, POINT screen) const {
    // Rectangle tools are the more specific ones.
    for (const auto& t : tools_) {
        if (!t.byRect || !::IsWindow(t.hWnd)) continue;
        CRect r = t.rectBounds;
        CWnd::FromHandle(t.hWnd)->ClientToScreen(&r);
        if (r.PtInRect(screen)) return &t;
    }
    for (const auto& t : tools_) {
        if (t.byRect || !::IsWindow(t.hWnd)) continue;
        CWnd* w = CWnd::FromHandle(t.hWnd);
        if (!w->IsWindowVisible()) continue;
        CRect r;
        w->GetWindowRect(&r);
        // The rectangle test also finds a tool when the message went to another window, as with a
        // disabled control, whose mouse input goes to its parent.
        if (t.hWnd == target || r.PtInRect(screen)) return &t;
    }
    return nullptr;
}

void CPPToolTip::FeedMessage(MSG* msg) {
    if (!msg || !GetSafeHwnd()) return;
    switch (msg->message) {
        case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN: case WM_LBUTTONDBLCLK:
        case WM_NCLBUTTONDOWN: case WM_NCRBUTTONDOWN: case WM_KEYDOWN: case WM_SYSKEYDOWN:
        case WM_MOUSEWHEEL:
            HideTip();
            return;
        case WM_ACTIVATEAPP:
            if (!msg->wParam) HideTip();
            return;
        case WM_MOUSEMOVE: case WM_NCMOUSEMOVE: break;
        default: return;
    }
    const PPTOOLTIP_INFO* t = ToolAt(msg->hwnd, msg->pt);
    if (!t) {
        HideTip();
        return;
    }
    const int index = static_cast<int>(t - tools_.data());
    // Moves over the tool already shown must leave the tip and its hide timer alone, or each one
    // would hide it and restart the wait.
    if (IsTipShown() && shownTool_ == t->nIDTool && shownWnd_ == t->hWnd) return;
    if (IsTipShown()) HideTip();
    pending_ = index;
    pendingPt_ = msg->pt;
    SetTimer(kTimerShow, kShowDelayMs);  // restarts: the tip waits for the mouse to rest
}

void CPPToolTip::OnTimer(UINT_PTR id) {
    if (id == kTimerShow) {
        // Windows timers repeat, so this one is stopped before the single show.
        KillTimer(kTimerShow);
        ShowNow();
    } else if (id == kTimerHide) {
        HideTip();
    }
}

void CPPToolTip::ShowNow() {
    if (pending_ < 0 || pending_ >= static_cast<int>(tools_.size())) return;
    // The owner gets a copy: its changes hold for this showing only, and the record stays valid
    // even if the handler changes tools_.
    PPTOOLTIP_INFO ti = tools_[pending_];
    pending_ = -1;
    POINT pt = pendingPt_;
    if (owner_ && owner_->GetSafeHwnd()) {
        NM_PPTOOLTIP_DISPLAY nm;
        nm.hdr.hwndFrom = m_hWnd;
        nm.hdr.idFrom = ti.nIDTool;
        nm.hdr.code = PPTTN_DISPLAY;
        nm.pt = &pt;
        nm.ti = &ti;
        owner_->SendMessage(WM_NOTIFY, ti.nIDTool, reinterpret_cast<LPARAM>(&nm));
        if (!GetSafeHwnd()) return;
    }
    const std::u16string text = qpui::TipPlainText(ti.sTooltip);
    if (text.empty() || text.find_first_not_of(u' ') == std::u16string::npos) return;
    int w = 0, h = 0;
    {
        CClientDC dc(this);
        CFont* old = dc.SelectObject(&font_);
        for (const auto& line : Lines(text)) {
            // An empty line is measured as a space, since an empty string has no height.
            const CSize s = dc.GetTextExtent(line.empty() ? u" " : line);
            w = std::max<int>(w, s.cx);
            h += s.cy;
        }
        dc.SelectObject(old);
    }
    shownText_ = text;
    shownTool_ = ti.nIDTool;
    shownWnd_ = ti.hWnd;
    // Each side takes kPad plus one pixel of frame, so a text of 100 x 30 gives a window of 110 x
    // 40. Showing it without activation leaves the keyboard focus where it was.
    SetWindowPos(nullptr, pt.x, pt.y + 20, w + 2 * kPad + 2, h + 2 * kPad + 2, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(SW_SHOWNOACTIVATE);
    Invalidate();
    SetTimer(kTimerHide, kAutoPopMs);
}

// Also cancels a tip that is still waiting. Clearing the shown state lets the next move over the
// same tool start a new wait.
void CPPToolTip::HideTip() {
    if (!GetSafeHwnd()) return;
    pending_ = -1;
    KillTimer(kTimerShow);
    KillTimer(kTimerHide);
    if (IsWindowVisible()) ShowWindow(SW_HIDE);
    shownText_.clear();
    shownTool_ = 0;
    shownWnd_ = nullptr;
}

bool CPPToolTip::IsTipShown() const { return GetSafeHwnd() && IsWindowVisible() && !shownText_.empty(); }

void CPPToolTip::OnPaint() {
    CPaintDC dc(this);
    CRect c;
    GetClientRect(&c);
    dc.FillSolidRect(&c, kTipBack);
    CBrush frame(kTipFrame);
    dc.FrameRect(&c, &frame);
    CFont* old = dc.SelectObject(&font_);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(kTipText);
    int y = kPad + 1;
    for (const auto& line : Lines(shownText_)) {
        dc.TextOut(kPad + 1, y, line);
        y += dc.GetTextExtent(line.empty() ? u" " : line).cy;
    }
    dc.SelectObject(old);
}
