/*
 * Builds the pop-out map window and the browser pane inside it. The pane loads the page for its
 * current map type and turns the page's "app:" navigations into hook calls. The window borrows the
 * car list panel by making itself its parent, and lays out panel, toggle bar, strip and pane from
 * two shared widths, so hiding the list only means setting its width to 0 and placing everything
 * again. The title bar and edges are painted by hand, and are drawn again after the messages whose
 * default handling could paint over them. Closing posts a command to the owner and leaves this
 * window in existence.
 */
#include "app/map/info_dlg.h"

#include "app/events/car_list.h"
#include "app/map/map_pages.h"
#include "appcore/app_config.h"

namespace {

// COLORREF is laid out as 0x00BBGGRR, so this is blue 255, green 216, red 0: a light blue, not the
// orange an RGB reading would suggest.
constexpr COLORREF kStripBack = 0xFFD800;
constexpr COLORREF kCaptionBand = 0x555555;
constexpr int kStripHeight = 20;

// The pop-out window's car list panel: the panel it was given, while this
// window is its parent.
CCarInfoDlg* PanelIn(CCarInfoDlg* panel, CWnd* window) {
    // The parent test matters once the panel has gone back to the main window: panel_ still points
    // to it, and without the test a resize here would move a panel that now belongs to the other
    // layout.
    if (!panel || !panel->GetSafeHwnd() || !window->GetSafeHwnd()) return nullptr;
    return panel->GetParent() == window ? panel : nullptr;
}

}  // namespace

// ---- the map pane -----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CGisInfoDlg, CDialog)
    ON_WM_SIZE()
    ON_WM_PAINT()
END_MESSAGE_MAP()

CGisInfoDlg::CGisInfoDlg(MapPaneHooks hooks) : CDialog(kGisPaneTemplate, nullptr), hooks_(std::move(hooks)) {
    mapType_ = g_AppConfig.MapType;
    geofenceMode_ = g_AppConfig.Geofence != 0;
}

void CGisInfoDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_GIS_BROWSER, browser_);
}

BOOL CGisInfoDlg::CreatePane(CWnd* parent) { return Create(kGisPaneTemplate, parent); }

// The order matters. The base call attaches browser_ to its control, the navigation handler is set
// before the browser exists so that the first page's messages are caught, and page_ gets its
// document before any page loads. created_ turns true last; until then LoadMapPage only stores the
// type, which Navigate then picks up here.
BOOL CGisInfoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    browser_.OnBeforeNavigate = [this](const std::u16string& url) { return OnBeforeNavigate2(url); };
    browser_.CreateBrowser();
    page_.SetDocument(&browser_);
    Navigate();
    browser_.Invalidate();
    browser_.UpdateWindow();
    created_ = true;
    Invalidate();
    return TRUE;
}

void CGisInfoDlg::Navigate() { browser_.Navigate(LocalMapAddress(MapPageAddress(mapType_))); }

void CGisInfoDlg::LoadMapPage(int mapType) {
    mapType_ = mapType;
    if (created_) Navigate();
}

void CGisInfoDlg::OnSize(UINT, int cx, int cy) {
    // WM_SIZE can arrive while the dialog is still being created, before the control is attached.
    if (browser_.GetSafeHwnd()) browser_.MoveWindow(0, 0, cx, cy);
}

void CGisInfoDlg::OnPaint() {
    // The browser covers the pane: nothing of its own to paint.
    CPaintDC dc(this);
}

// Returns true for the page messages it knows, even when the matching hook is empty, and false for
// every other address. rfind with position 0 tests the prefix only, case-sensitively and including
// the "&". The spelling "nomal" is part of what is matched, so it can change only together with
// the page.
bool CGisInfoDlg::OnBeforeNavigate2(const std::u16string& url) {
    auto starts = [&](const char16_t* p) { return url.rfind(p, 0) == 0; };
    if (starts(u"app:Online&")) return true;
    if (starts(u"app:nomal&") || starts(u"app:search&") || starts(u"app:GCMresponse&")) {
        if (hooks_.pageText) hooks_.pageText(url);
        return true;
    }
    if (starts(u"app:GetFocus&")) {
        browser_.FocusBrowser();
        return true;
    }
    if (starts(u"app:MapReady&")) {
        if (hooks_.ready) hooks_.ready();
        return true;
    }
    return false;
}

// ---- the pop-out window ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(CQuorvelInfoDlg, CDialog)
    ON_BN_CLICKED(IDC_INFO_TOGGLE, OnToggleCarList)
    ON_WM_SIZE()
    ON_WM_PAINT()
    ON_WM_CTLCOLOR()
    ON_WM_NCPAINT()
    ON_WM_NCHITTEST()
    ON_WM_NCMOUSEMOVE()
    ON_WM_NCLBUTTONDBLCLK()
    ON_WM_NCLBUTTONDOWN()
    ON_WM_NCACTIVATE()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CQuorvelInfoDlg::CQuorvelInfoDlg(MapPaneHooks hooks)
    : CDialog(kInfoDialogTemplate, nullptr), pane_(std::move(hooks)) {
    edgeTop_.LoadBitmap(1060);
    edgeBottom_.LoadBitmap(1060);
    edgeLeft_.LoadBitmap(1061);
    edgeRight_.LoadBitmap(1061);
    // The toggle's picture while the list is shown; OnToggleCarList swaps it with 1062.
    toggle_.m_bmBack.LoadBitmap(1059);
}

CQuorvelInfoDlg::~CQuorvelInfoDlg() = default;

void CQuorvelInfoDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_INFO_TOGGLE, toggle_);
    DDX_Control(dx, IDC_INFO_STRIP, strip_);
}

BOOL CQuorvelInfoDlg::CreateWindowFor(CWnd* owner, CCarInfoDlg* panel) {
    // Stored before Create, because OnInitDialog runs inside that call and already needs the
    // panel.
    panel_ = panel;
    return Create(kInfoDialogTemplate, owner);
}

BOOL CQuorvelInfoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CenterWindow();
    CRect client;
    GetClientRect(&client);
    const int w = client.Width(), h = client.Height();
    // Must come before the PanelIn call below, which yields the panel only once this window is its
    // parent.
    if (panel_) panel_->SetParent(this);
    pane_.CreatePane(this);
    if (CCarInfoDlg* panel = PanelIn(panel_, this)) {
        panel->MoveWindow(0, 0, listWidth_, h);
        panel->Invalidate();
        panel->UpdateWindow();
    }
    pane_.MoveWindow(listWidth_ + barWidth_, kStripHeight, w - listWidth_ - barWidth_, h - kStripHeight);
    pane_.ShowWindow(SW_SHOW);
    strip_.SetText(u" ", 0, 0x000000, kStripBack);
    strip_.MoveWindow(listWidth_, 0, w - listWidth_, kStripHeight);
    toggle_.MoveWindow(listWidth_, kStripHeight, barWidth_, h - kStripHeight);
    DrawFrame();
    return TRUE;
}

void CQuorvelInfoDlg::SetInfoText(const std::u16string& text) {
    strip_.SetText(text, 0, 0x000000, kStripBack);
    strip_.Invalidate();
}

void CQuorvelInfoDlg::PlacePanel() {
    if (CCarInfoDlg* panel = PanelIn(panel_, this)) {
        CRect client;
        GetClientRect(&client);
        panel->MoveWindow(0, 0, listWidth_, client.Height());
        panel->Invalidate();
        panel->UpdateWindow();
    }
}

void CQuorvelInfoDlg::Layout(int cx, int cy) {
    if (CCarInfoDlg* panel = PanelIn(panel_, this)) {
        panel->MoveWindow(0, 0, listWidth_, cy);
        panel->Invalidate();
    }
    PlaceParts(cx, cy);
}

// With a client area of 800 by 600 and the list shown, the toggle is at x 170, 3 wide and 580
// high, the pane starts at x 173 and is 627 wide, and the strip starts at x 170 and is 630 wide.
// With the list hidden the pane starts at x 3 and is 797 wide.
void CQuorvelInfoDlg::PlaceParts(int cx, int cy) {
    toggle_.MoveWindow(listWidth_, kStripHeight, barWidth_, cy - kStripHeight);
    pane_.MoveWindow(listWidth_ + barWidth_, kStripHeight, cx - listWidth_ - barWidth_, cy - kStripHeight);
    strip_.MoveWindow(listWidth_, 0, cx - listWidth_, kStripHeight);
}

void CQuorvelInfoDlg::OnSize(UINT type, int cx, int cy) {
    CDialog::OnSize(type, cx, cy);
    // Sizes that arrive during creation are skipped; OnInitDialog does the first layout once the
    // pane exists.
    if (!pane_.GetSafeHwnd()) return;
    Layout(cx, cy);
    for (CWnd* w : {static_cast<CWnd*>(&toggle_), static_cast<CWnd*>(&pane_), static_cast<CWnd*>(&strip_)}) {
        w->Invalidate();
        w->UpdateWindow();
    }
    DrawFrame();
}

void CQuorvelInfoDlg::OnToggleCarList() {
    listHidden_ = !listHidden_;
    // The old bitmap is released first, as the same object takes the next one.
    toggle_.m_bmBack.DeleteObject();
    toggle_.m_bmBack.LoadBitmap(listHidden_ ? 1062 : 1059);
    listWidth_ = listHidden_ ? 0 : 170;
    CRect client;
    GetClientRect(&client);
    const int w = client.Width(), h = client.Height();
    if (CCarInfoDlg* panel = PanelIn(panel_, this)) {
        if (listHidden_) panel->Invalidate();
        panel->MoveWindow(0, 0, listWidth_, h);
        panel->UpdateWindow();
    }
    PlaceParts(w, h);
    for (CWnd* c : {static_cast<CWnd*>(&toggle_), static_cast<CWnd*>(&strip_), static_cast<CWnd*>(&pane_)}) {
        c->Invalidate();
        c->UpdateWindow();
    }
}

// Reached from painting and from activation, which can come before the pane exists, hence the
// guard.
void CQuorvelInfoDlg::PaintParts() {
    if (!pane_.GetSafeHwnd()) return;
    if (CCarInfoDlg* panel = PanelIn(panel_, this)) {
        CRect client;
        GetClientRect(&client);
        panel->MoveWindow(0, 0, listWidth_, client.Height());
        panel->Invalidate();
        panel->UpdateWindow();
    }
    strip_.Invalidate();
    strip_.UpdateWindow();
    toggle_.Invalidate();
    toggle_.UpdateWindow();
    pane_.Browser().RedrawWindow();
    DrawFrame();
}

void CQuorvelInfoDlg::OnPaint() {
    {
        // Constructing and destroying the paint DC validates the update region; without it Windows
        // would keep sending WM_PAINT. The block ends the paint before the children are redrawn.
        CPaintDC dc(this);
    }
    PaintParts();
}

BOOL CQuorvelInfoDlg::OnNcActivate(BOOL active) {
    PaintParts();
    return CDialog::OnNcActivate(active);
}

HBRUSH CQuorvelInfoDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) { return CDialog::OnCtlColor(dc, wnd, ctlColor); }

LRESULT CQuorvelInfoDlg::DefWindowProc(UINT msg, WPARAM w, LPARAM l) {
    // Default handling goes first, since it may draw the standard caption and border; DrawFrame
    // then covers them.
    const LRESULT r = CDialog::DefWindowProc(msg, w, l);
    if (GetSafeHwnd() &&
        (msg == WM_MOVE || msg == WM_PAINT || msg == WM_NOTIFY || msg == WM_NCPAINT || msg == WM_NCACTIVATE))
        DrawFrame();
    return r;
}


// Draws in window coordinates, with 0,0 at the outer top left corner, but places the glyphs in
// screen coordinates because non-client mouse messages report screen points. With a frame of 3, a
// width of 800 and the window at 100,50, the close glyph is at 776,6 in the window and 876,56 on
// the screen. The edges come last, over the band.
void CQuorvelInfoDlg::DrawFrame() {
    if (!GetSafeHwnd()) return;
    CDC* dc = GetWindowDC();
    if (!dc) return;
    CRect wr;
    GetWindowRect(&wr);
    const int w = wr.Width(), h = wr.Height();
    const int f = ::GetSystemMetrics(SM_CXFIXEDFRAME);
    dc->FillSolidRect(CRect(f, f, w - f, f + ::GetSystemMetrics(SM_CYCAPTION)), kCaptionBand);
    const int y = f + 3;
    const int closeX = w - f - 21;
    glyphs_.Place(CPoint(wr.left + closeX, wr.top + y));
    glyphs_.Paint(*this, dc);
    DrawSkinBackground(edgeTop_, dc, 50, 0, CRect(0, 0, w, 3));
    DrawSkinBackground(edgeBottom_, dc, 50, 0, CRect(0, h - 3, w, h));
    DrawSkinBackground(edgeLeft_, dc, 0, 50, CRect(0, 0, 3, h));
    DrawSkinBackground(edgeRight_, dc, 0, 50, CRect(w - 3, 0, w, h));
    ReleaseDC(dc);
}

LRESULT CQuorvelInfoDlg::OnNcHitTest(CPoint p) { return PaintedFrameHit(*this, p, CDialog::OnNcHitTest(p)); }

// Closing brings the list and the map back to the main window (its
// Single Screen layout).
void CQuorvelInfoDlg::BackToMainWindow() {
    // Posted rather than sent, so the mouse or key handler that called this returns before the
    // layout changes.
    if (CWnd* owner = GetOwner()) owner->PostMessage(WM_COMMAND, 32811, 0);
}

// Escape closes the window as its close glyph does; ending the dialog would
// only hide it, with the car list and the map in it.
void CQuorvelInfoDlg::OnCancel() { BackToMainWindow(); }

void CQuorvelInfoDlg::OnNcMouseMove(UINT hit, CPoint p) {
    if (CDC* dc = GetWindowDC()) {
        glyphs_.Paint(*this, dc, &p);
        ReleaseDC(dc);
    }
    CDialog::OnNcMouseMove(hit, p);
}

void CQuorvelInfoDlg::OnNcLButtonDown(UINT hit, CPoint p) {
    if (glyphs_.close.PtInRect(p)) {
        BackToMainWindow();
    } else if (glyphs_.min.PtInRect(p)) {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, MAKELPARAM(p.x, p.y));
    } else if (glyphs_.max.PtInRect(p)) {
        SendMessage(WM_SYSCOMMAND, (IsZoomed() || IsIconic()) ? SC_RESTORE : SC_MAXIMIZE, MAKELPARAM(p.x, p.y));
    }
    const LPARAM at = MAKELPARAM(p.x, p.y);
    // The sizing commands are SC_SIZE plus the system's edge number, 1 for left to 8 for bottom
    // right, so a press on the top right corner sends SC_SIZE + 5.
    switch (hit) {
        case HTCAPTION: SendMessage(WM_SYSCOMMAND, SC_MOVE + 4, at); return;
        case HTLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 1, at); return;
        case HTRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 2, at); return;
        case HTTOP: SendMessage(WM_SYSCOMMAND, SC_SIZE + 3, at); return;
        case HTTOPLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 4, at); return;
        case HTTOPRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 5, at); return;
        case HTBOTTOM: SendMessage(WM_SYSCOMMAND, SC_SIZE + 6, at); return;
        case HTBOTTOMLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 7, at); return;
        case HTBOTTOMRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 8, at); return;
        default: CDialog::OnNcLButtonDown(hit, p); return;
    }
}

// The base class is not called, because default handling of a caption double click would toggle
// the size a second time.
void CQuorvelInfoDlg::OnNcLButtonDblClk(UINT, CPoint) {
    if (IsZoomed()) {
        SendMessage(WM_SYSCOMMAND, SC_RESTORE);
        Invalidate();
    } else {
        SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
        Invalidate();
        pane_.Browser().RedrawWindow();
    }
}
