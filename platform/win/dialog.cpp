/*
 * Turns text dialog templates into windows, runs them modally or modelessly, and gives Qt's
 * message box and file choosers Win32-style calls. A template is found by id and parsed line by
 * line; CreateFromTemplate then makes the hidden frame and its controls and sends WM_INITDIALOG
 * before the dialog is shown. DoModal spins an event loop until EndDialog has stored a result and
 * set ended_, or the window is gone. UpdateData moves values between controls and variables
 * through the DDX and DDV functions, which break off with an exception on bad input.
 */
#include "platform/win/dialog.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/text.h"
#include "platform/win/controls.h"
#include "platform/win/modal_loops.h"
#include "platform/win/parse_p.h"
#include "platform/win/resources.h"
#include "platform/win/wnd_p.h"

using namespace qpwin;

namespace qpwin {

namespace {

// Built on first use and shared afterwards. Window, extended and control styles sit in the one
// table; which word a bit ends up in depends on the template field being parsed.
const std::unordered_map<std::string, DWORD>& StyleTable() {
    static const std::unordered_map<std::string, DWORD> t = {
        {"WS_OVERLAPPED", WS_OVERLAPPED}, {"WS_POPUP", WS_POPUP}, {"WS_CHILD", WS_CHILD},
        {"WS_VISIBLE", WS_VISIBLE}, {"WS_DISABLED", WS_DISABLED}, {"WS_CLIPSIBLINGS", WS_CLIPSIBLINGS},
        {"WS_CLIPCHILDREN", WS_CLIPCHILDREN}, {"WS_CAPTION", WS_CAPTION}, {"WS_BORDER", WS_BORDER},
        {"WS_DLGFRAME", WS_DLGFRAME}, {"WS_VSCROLL", WS_VSCROLL}, {"WS_HSCROLL", WS_HSCROLL},
        {"WS_SYSMENU", WS_SYSMENU}, {"WS_THICKFRAME", WS_THICKFRAME}, {"WS_GROUP", WS_GROUP},
        {"WS_TABSTOP", WS_TABSTOP}, {"WS_MINIMIZEBOX", WS_MINIMIZEBOX}, {"WS_MAXIMIZEBOX", WS_MAXIMIZEBOX},
        {"WS_OVERLAPPEDWINDOW", WS_OVERLAPPEDWINDOW},
        {"WS_EX_CLIENTEDGE", WS_EX_CLIENTEDGE}, {"WS_EX_STATICEDGE", WS_EX_STATICEDGE},
        {"WS_EX_TOOLWINDOW", WS_EX_TOOLWINDOW}, {"WS_EX_TOPMOST", WS_EX_TOPMOST},
        {"WS_EX_DLGMODALFRAME", WS_EX_DLGMODALFRAME}, {"WS_EX_LEFTSCROLLBAR", WS_EX_LEFTSCROLLBAR},
        {"WS_EX_TRANSPARENT", WS_EX_TRANSPARENT}, {"WS_EX_APPWINDOW", WS_EX_APPWINDOW},
        {"DS_MODALFRAME", DS_MODALFRAME}, {"DS_SETFONT", DS_SETFONT}, {"DS_CENTER", DS_CENTER},
        {"BS_PUSHBUTTON", BS_PUSHBUTTON}, {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
        {"BS_CHECKBOX", BS_CHECKBOX}, {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
        {"BS_RADIOBUTTON", BS_RADIOBUTTON}, {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
        {"BS_3STATE", BS_3STATE}, {"BS_AUTO3STATE", BS_AUTO3STATE}, {"BS_GROUPBOX", BS_GROUPBOX},
        {"BS_OWNERDRAW", BS_OWNERDRAW}, {"BS_BITMAP", BS_BITMAP}, {"BS_PUSHLIKE", BS_PUSHLIKE},
        {"BS_NOTIFY", BS_NOTIFY},
        {"SS_LEFT", SS_LEFT}, {"SS_CENTER", SS_CENTER}, {"SS_RIGHT", SS_RIGHT}, {"SS_ICON", SS_ICON},
        {"SS_BLACKRECT", SS_BLACKRECT}, {"SS_OWNERDRAW", SS_OWNERDRAW}, {"SS_BITMAP", SS_BITMAP},
        {"SS_NOTIFY", SS_NOTIFY}, {"SS_CENTERIMAGE", SS_CENTERIMAGE}, {"SS_SUNKEN", SS_SUNKEN},
        {"ES_LEFT", ES_LEFT}, {"ES_CENTER", ES_CENTER}, {"ES_RIGHT", ES_RIGHT},
        {"ES_MULTILINE", ES_MULTILINE}, {"ES_PASSWORD", ES_PASSWORD}, {"ES_AUTOVSCROLL", ES_AUTOVSCROLL},
        {"ES_AUTOHSCROLL", ES_AUTOHSCROLL}, {"ES_READONLY", ES_READONLY}, {"ES_WANTRETURN", ES_WANTRETURN},
        {"ES_NUMBER", ES_NUMBER},
        {"LBS_NOTIFY", LBS_NOTIFY}, {"LBS_SORT", LBS_SORT}, {"LBS_OWNERDRAWFIXED", LBS_OWNERDRAWFIXED},
        {"LBS_OWNERDRAWVARIABLE", LBS_OWNERDRAWVARIABLE}, {"LBS_HASSTRINGS", LBS_HASSTRINGS},
        {"LBS_NOINTEGRALHEIGHT", LBS_NOINTEGRALHEIGHT}, {"LBS_WANTKEYBOARDINPUT", LBS_WANTKEYBOARDINPUT},
        {"LBS_EXTENDEDSEL", LBS_EXTENDEDSEL}, {"LBS_STANDARD", LBS_STANDARD},
        {"CBS_SIMPLE", CBS_SIMPLE}, {"CBS_DROPDOWN", CBS_DROPDOWN}, {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST},
        {"CBS_AUTOHSCROLL", CBS_AUTOHSCROLL}, {"CBS_SORT", CBS_SORT}, {"CBS_HASSTRINGS", CBS_HASSTRINGS},
        {"SBS_HORZ", SBS_HORZ}, {"SBS_VERT", SBS_VERT},
        {"PBS_SMOOTH", PBS_SMOOTH}, {"PBS_VERTICAL", PBS_VERTICAL},
        {"TBS_HORZ", TBS_HORZ}, {"TBS_VERT", TBS_VERT}, {"TBS_NOTICKS", TBS_NOTICKS}, {"TBS_BOTH", TBS_BOTH},
        {"TCS_BOTTOM", TCS_BOTTOM}, {"TCS_BUTTONS", TCS_BUTTONS}, {"TCS_VERTICAL", TCS_VERTICAL},
        {"TCS_OWNERDRAWFIXED", TCS_OWNERDRAWFIXED}, {"TCS_FIXEDWIDTH", TCS_FIXEDWIDTH},
        {"DTS_SHORTDATEFORMAT", DTS_SHORTDATEFORMAT}, {"DTS_UPDOWN", DTS_UPDOWN},
        {"DTS_TIMEFORMAT", DTS_TIMEFORMAT}, {"DTS_LONGDATEFORMAT", DTS_LONGDATEFORMAT},
        {"LVS_REPORT", LVS_REPORT}, {"LVS_SINGLESEL", LVS_SINGLESEL},
        {"LVS_SHOWSELALWAYS", LVS_SHOWSELALWAYS}, {"LVS_NOSORTHEADER", LVS_NOSORTHEADER},
        {"UDS_WRAP", UDS_WRAP}, {"UDS_SETBUDDYINT", UDS_SETBUDDYINT}, {"UDS_ALIGNRIGHT", UDS_ALIGNRIGHT},
        {"UDS_AUTOBUDDY", UDS_AUTOBUDDY}, {"UDS_ARROWKEYS", UDS_ARROWKEYS},
    };
    return t;
}

bool ParseInt(const std::string& s, long long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. A number too
    // large for long long saturates, and the range checks of the callers then reject it.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end) return false;
    *out = v;
    return true;
}

// Reads "A | B | NOT C | 0x10" starting at toks[i] until a ',' or the end.
// NOT clears bits from *base.
bool ParseStyle(const std::vector<Token>& toks, size_t& i, DWORD* base, std::string* err) {
    // Added and removed bits are collected apart and applied at the end, so NOT wins wherever it
    // stands. A control starting with WS_CHILD and WS_VISIBLE and reading "NOT WS_VISIBLE |
    // WS_TABSTOP" ends with WS_CHILD and WS_TABSTOP.
    DWORD add = 0, remove = 0;
    bool any = false;
    while (i < toks.size() && toks[i].text != ",") {
        if (toks[i].text == "|") { ++i; continue; }
        bool neg = false;
        if (toks[i].text == "NOT") {
            neg = true;
            if (++i >= toks.size()) { *err = "NOT without a style"; return false; }
        }
        DWORD v = 0;
        long long n = 0;
        if (StyleByName(toks[i].text, &v)) {
        } else if (ParseInt(toks[i].text, &n) && n >= 0 && n <= 0xFFFFFFFFll) {
            v = static_cast<DWORD>(n);
        } else {
            *err = "unknown style " + toks[i].text;
            return false;
        }
        if (neg) remove |= v; else add |= v;
        any = true;
        ++i;
    }
    // An empty field is an error. A control without extra styles has to say 0, which counts as a
    // style.
    if (!any) { *err = "expected a style"; return false; }
    *base = (*base | add) & ~remove;
    return true;
}

// Moves i past the comma only if there is one, so it also serves to test for an optional field.
bool ExpectComma(const std::vector<Token>& toks, size_t& i) {
    if (i < toks.size() && toks[i].text == ",") { ++i; return true; }
    return false;
}

// Reads count numbers separated by commas into out, which must have room for them. On failure i
// and part of out have already changed. The signed 16-bit limit on each number keeps later sums
// such as x plus width well inside a LONG.
bool ParseInts(const std::vector<Token>& toks, size_t& i, int count, long long* out, std::string* err) {
    for (int k = 0; k < count; ++k) {
        if (k > 0 && !ExpectComma(toks, i)) { *err = "expected ','"; return false; }
        if (i >= toks.size() || !ParseInt(toks[i].text, &out[k]) || out[k] < -32768 || out[k] > 32767) {
            *err = "expected a number";
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace

// Leaves *value alone when the name is unknown.
bool StyleByName(const std::string& name, DWORD* value) {
    auto& t = StyleTable();
    auto it = t.find(name);
    if (it == t.end()) return false;
    *value = it->second;
    return true;
}

// Reads header lines until BEGIN, then CONTROL lines until END. Everything is collected in a local
// template and copied to *out at the very end, so a failed parse leaves the caller's template as
// it was.
bool ParseDialogTemplate(const std::string& text, DialogTemplate* out, std::string* err) {
    DialogTemplate t;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    bool haveDialog = false, inBody = false, ended = false;
    std::vector<Token> toks;
    // Prefixes the reason with the current line number and returns false, so that callers can
    // write "return fail(...)". A null err is allowed.
    auto fail = [&](const std::string& why) {
        if (err) *err = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::string e;
        if (!TokenizeLine(line, &toks, &e)) return fail(e);
        if (toks.empty()) continue;
        // Comes after the test for empty lines, so blank lines may still follow END.
        if (ended) return fail("text after END");
        // Refers into toks, so it holds only until the next line is tokenized.
        const std::string& kw = toks[0].text;
        size_t i = 1;
        if (!inBody) {
            if (kw == "DIALOG") {
                long long v[4];
                if (!ParseInts(toks, i, 4, v, &e)) return fail(e);
                if (v[2] <= 0 || v[3] <= 0) return fail("dialog size must be positive");
                // The template gives position and size, the RECT holds edges: "DIALOG 10, 20, 200,
                // 100" is stored as 10,20,210,120, still in dialog units.
                t.rc = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]), static_cast<LONG>(v[1] + v[3])};
                haveDialog = true;
            } else if (kw == "STYLE") {
                // Works on the value already in t.style, so several STYLE lines add up.
                if (!ParseStyle(toks, i, &t.style, &e)) return fail(e);
            } else if (kw == "EXSTYLE") {
                if (!ParseStyle(toks, i, &t.exStyle, &e)) return fail(e);
            } else if (kw == "CAPTION" || kw == "CLASS") {
                if (i >= toks.size() || toks[i].kind != Token::String) return fail("expected a quoted text");
                (kw == "CAPTION" ? t.caption : t.className) = platform::Utf8ToU16(toks[i].text);
                ++i;
            } else if (kw == "FONT") {
                long long pts = 0;
                if (i >= toks.size() || !ParseInt(toks[i].text, &pts) || pts <= 0 || pts > 72) return fail("expected a point size");
                ++i;
                if (!ExpectComma(toks, i) || i >= toks.size() || toks[i].kind != Token::String) return fail("expected ', \"face\"'");
                t.fontPoints = static_cast<int>(pts);
                t.fontFace = platform::Utf8ToU16(toks[i].text);
                ++i;
            } else if (kw == "BEGIN") {
                // DIALOG is the one header line that must be there; the others may be left out or
                // come in another order.
                if (!haveDialog) return fail("BEGIN before DIALOG");
                inBody = true;
            } else {
                return fail("unknown keyword " + kw);
            }
        } else {
            if (kw == "END") { ended = true; continue; }
            if (kw != "CONTROL") return fail("expected CONTROL or END");
            // The fields are text, id, class, style, x, y, width and height, with an optional
            // extended style at the end.
            DialogTemplate::Control c;
            if (i >= toks.size() || toks[i].kind != Token::String) return fail("expected the control text");
            c.text = platform::Utf8ToU16(toks[i++].text);
            long long id = 0;
            // The id may be -1, the usual value for a control nobody addresses, or any 16-bit
            // number.
            if (!ExpectComma(toks, i) || i >= toks.size() || !ParseInt(toks[i].text, &id) || id < -1 || id > 0xFFFF)
                return fail("expected the control id");
            c.id = static_cast<int>(id);
            ++i;
            if (!ExpectComma(toks, i) || i >= toks.size() || toks[i].kind != Token::String) return fail("expected the class name");
            c.className = platform::Utf8ToU16(toks[i++].text);
            if (!ExpectComma(toks, i)) return fail("expected ','");
            // Controls are visible children unless the template says otherwise, so a hidden one
            // needs NOT WS_VISIBLE.
            c.style = WS_CHILD | WS_VISIBLE;
            if (!ParseStyle(toks, i, &c.style, &e)) return fail(e);
            if (!ExpectComma(toks, i)) return fail("expected ','");
            long long v[4];
            if (!ParseInts(toks, i, 4, v, &e)) return fail(e);
            c.rc = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]), static_cast<LONG>(v[1] + v[3])};
            if (ExpectComma(toks, i)) {
                if (!ParseStyle(toks, i, &c.exStyle, &e)) return fail(e);
            }
            // Anything left after the last field is an error, so a misplaced comma is not silently
            // ignored.
            if (i != toks.size()) return fail("unexpected " + toks[i].text);
            t.controls.push_back(c);
        }
    }
    if (!haveDialog) return fail("no DIALOG line");
    if (!ended) return fail("missing END");
    *out = t;
    return true;
}

bool LoadDialogTemplate(UINT id, DialogTemplate* out, std::string* err) {
    std::string path = FindResourceFile("dialogs", id, {".dlg"});
    std::string text;
    // A file that is missing and one that cannot be read give the same message.
    if (path.empty() || !ReadTextFile(path, &text)) {
        if (err) *err = "dialog " + std::to_string(id) + ": no template file";
        return false;
    }
    std::string e;
    if (!ParseDialogTemplate(text, out, &e)) {
        if (err) *err = path + ": " + e;
        return false;
    }
    return true;
}

// The dialog window class: a painted window whose background is the brush
// the dialog answers to WM_CTLCOLORDLG, and whose close is Cancel.
static LRESULT DialogClassProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_ERASEBKGND: {
            CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(w));
            if (!dc) return 0;
            // The message goes to the dialog itself, with the DC to paint on in w, so a handler in
            // the dialog's message map can pick the brush. Without a brush the background is
            // reported as not erased.
            HBRUSH b = reinterpret_cast<HBRUSH>(Dispatch(h, WM_CTLCOLORDLG, w, reinterpret_cast<LPARAM>(h)));
            if (!b) return 0;
            CRect r;
            if (CWnd* wnd = CWnd::FromHandle(h)) wnd->GetClientRect(&r);
            dc->FillRect(&r, b);
            return TRUE;
        }
        case WM_CLOSE:
            // Does not destroy the window: the command reaches OnCancel or the dialog's own
            // handler, which decides what closing means.
            Dispatch(h, WM_COMMAND, IDCANCEL, 0);
            return 0;
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

void RegisterDialogClass() {
    ClassInfo ci;
    ci.proc = DialogClassProc;
    ci.dialog = true;
    ci.makeWidget = [](WindowData& d, QWidget* parent) -> QWidget* { return new Host<QWidget>(d.hwnd, parent); };
    ci.makeView = [] { return std::make_unique<CWnd>(); };
    // The name must stay the one CreateFromTemplate uses when a template has no CLASS line.
    RegisterClass(u"#32770", ci);
}

}  // namespace qpwin

// ---- CDialog ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

// Fills the controls from the variables. TRUE asks CreateFromTemplate to focus the first enabled
// tab stop; an override that has set the focus itself returns FALSE to keep it.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // When a value is refused the dialog stays open, and UpdateData has already put the focus on
    // the field.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

// With save TRUE values go from the controls to the variables, with FALSE the other way. A failed
// check ends the exchange by exception, so fields handled before it keep their new values and
// later ones are not touched.
BOOL CDialog::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    try {
        DoDataExchange(&dx);
    } catch (const DataExchangeFailure&) {
        // Holds the id last noted by a DDX function, so the focus goes to the field that failed; 0
        // means no control was noted.
        if (dx.m_idLastControl) {
            if (CWnd* c = GetDlgItem(dx.m_idLastControl)) c->SetFocus();
        }
        return FALSE;
    }
    return TRUE;
}

// Leaves DoDataExchange at once, whatever follows there. UpdateData catches it, so the DDX and DDV
// functions belong inside such a call.
void CDataExchange::Fail() { throw DataExchangeFailure(); }

// A horizontal dialog unit is a quarter of the average character width and a vertical one an
// eighth of the character height. With base units of 6 and 13, a width of 100 becomes 150 pixels
// and a height of 80 becomes 130. Division drops the fraction.
void CDialog::MapDialogRect(LPRECT r) const {
    if (!r) return;
    r->left = r->left * baseX_ / 4;
    r->right = r->right * baseX_ / 4;
    r->top = r->top * baseY_ / 8;
    r->bottom = r->bottom * baseY_ / 8;
}

// Makes the frame and the controls, initialises them and shows the dialog where due. It refuses an
// object that already has a window, and returns false if the window could not be made or was
// destroyed during WM_INITDIALOG.
bool CDialog::CreateFromTemplate(UINT id, CWnd* parent, bool modal) {
    if (m_hWnd) return false;
    DialogTemplate t;
    std::string err;
    if (!LoadDialogTemplate(id, &t, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    m_nIDTemplate = id;
    m_pParentWnd = parent;
    // Frees the font of an earlier run. Together with clearing ended_ this lets the same object be
    // opened again.
    ReleaseFont();
    modal_ = modal;
    ended_ = false;
    bool ok = false;
    RunOnUiThread([&] {
        // Dialog units from the dialog's font.
        CFont font;
        // The size is passed in tenths of a point, so 9 points are given as 90.
        font.CreatePointFont(t.fontPoints * 10, t.fontFace.c_str());
        {
            QFontMetrics fm(font.m_hObject->qfont);
            const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
            // The sample has 52 letters, so dividing by 26 gives twice the average width; adding 1
            // before halving rounds up. A sample 338 pixels wide gives 13, then 14 / 2 = 7. The
            // lower bound of 1 keeps every converted size from becoming zero.
            baseX_ = std::max(1, (fm.horizontalAdvance(sample) / 26 + 1) / 2);
            baseY_ = std::max(1, fm.height());
        }
        // The dialog takes the font over from the local CFont, which would otherwise free it at
        // the end of this block while the controls use it.
        font_ = font.Detach();
        CRect rc = t.rc;
        MapDialogRect(&rc);
        // The frame stays hidden while it is filled and initialised, so the user does not see it
        // being built; the end of this function shows it.
        DWORD style = t.style & ~WS_VISIBLE;
        if (!(style & WS_CHILD)) style |= WS_POPUP;
        if ((t.style & DS_MODALFRAME)) style |= WS_DLGFRAME;
        // The template's size is that of the client area, so the border and caption are added
        // around it.
        RECT in = NonClientInsets(style, t.exStyle, false);
        int w = rc.Width() + in.left + in.right, h = rc.Height() + in.top + in.bottom;
        int x = rc.left, y = rc.top;
        // Template positions count from the parent's client area. A top-level window needs screen
        // coordinates, so the parent's origin is added; a child dialog keeps its relative
        // position.
        if (!(style & WS_CHILD) && parent && parent->m_hWnd) {
            CPoint origin(0, 0);
            parent->ClientToScreen(&origin);
            x += origin.x;
            y += origin.y;
        }
        std::u16string cls = t.className.empty() ? std::u16string(u"#32770") : t.className;
        HWND hw = CreateWindowHandle(t.exStyle, cls, t.caption, style, x, y, w, h,
                                     parent ? parent->m_hWnd : nullptr, 0);
        if (!hw) return;
        auto d = FindWindowData(hw);
        d->dialog = true;
        Attach(hw);
        // The class procedure is saved before AfxWndProc replaces it, so that messages go through
        // this object first and can still reach the class afterwards. The WM_SETFONT and
        // WM_INITDIALOG below depend on the swap being done.
        m_pfnSuper = d->proc;
        d->proc = AfxWndProc;
        PreSubclassWindow();
        RecalcNonClient(d);
        Dispatch(hw, WM_SETFONT, reinterpret_cast<WPARAM>(font_), 0);
        for (const auto& c : t.controls) {
            CRect r = c.rc;
            MapDialogRect(&r);
            // The mask turns an id of -1 into 65535. The control is made hidden and shown after it
            // has its font, so it does not appear in the wrong one.
            HWND ch = CreateWindowHandle(c.exStyle, c.className, c.text, c.style & ~WS_VISIBLE, r.left, r.top,
                                         r.Width(), r.Height(), hw, static_cast<UINT>(c.id & 0xFFFF));
            // A control of unknown class is reported and left out, and the rest of the dialog
            // still opens.
            if (!ch) {
                std::fprintf(stderr, "dialog %u: control %d has unknown class\n", id, c.id);
                continue;
            }
            Dispatch(ch, WM_SETFONT, reinterpret_cast<WPARAM>(font_), 0);
            if (c.style & WS_VISIBLE) {
                if (auto cd = FindWindowData(ch); cd && cd->widget) cd->widget->show();
            }
        }
        const bool topLevel = !(style & WS_CHILD);
        if (topLevel && (t.style & DS_CENTER)) CenterWindow();
        CRect placed;
        // Remembers the position before initialisation, to tell afterwards whether OnInitDialog
        // moved the dialog.
        GetWindowRect(&placed);
        LRESULT focus = Dispatch(hw, WM_INITDIALOG, 0, 0);
        // Initialisation runs the dialog's own code, which may have destroyed the window. It is
        // looked up afresh, and leaving here makes the creation count as failed.
        if (!FindWindowData(hw)) return;
        // As the framework does after WM_INITDIALOG: a top-level dialog that
        // its initialisation did not move, and that is modal (its owner is
        // disabled for it) or has no owner, opens centred over its owner (or
        // the screen). A modeless one stands where its template puts it
        // (DS_CENTER: centred).
        if (topLevel && !(t.style & WS_VISIBLE) && (modal || !GetOwner())) {
            CRect now;
            GetWindowRect(&now);
            // Only the corner is compared, so a dialog that merely resized itself is still
            // centred.
            if (now.TopLeft() == placed.TopLeft()) CenterWindow();
        }
        // A nonzero answer leaves the focus to this code, which gives it to the first child that
        // is a tab stop and enabled.
        if (focus) {
            for (HWND c : ChildWindows(hw)) {
                auto cd = FindWindowData(c);
                if (cd && (cd->style & WS_TABSTOP) && !(cd->style & WS_DISABLED)) {
                    if (cd->widget) cd->widget->setFocus();
                    break;
                }
            }
        }
        ok = true;
        // A modeless dialog without WS_VISIBLE in its template stays hidden until the caller shows
        // it.
        if (modal || (t.style & WS_VISIBLE)) ShowWindow(SW_SHOW);
    });
    return ok;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    // Without a parent argument the one stored in the object is used.
    return CreateFromTemplate(templateId, parent ? parent : m_pParentWnd, false) ? TRUE : FALSE;
}

// Runs the dialog named by m_nIDTemplate and returns the value given to EndDialog. The result is
// -1 when the dialog could not be created, and IDCANCEL when the display is lost or the window
// went away without EndDialog.
INT_PTR CDialog::DoModal() {
    if (DisplayLost()) return IDCANCEL;
    INT_PTR result = -1;
    RunOnUiThread([&] {
        CWnd* owner = m_pParentWnd;
        // Registered before the dialog is made: a close of the program during
        // its start ends it as Cancel does once the start is over.
        ModalLoopScope scope([this] { return m_hWnd; },
                             [this] {
                                 if (ended_) return;
                                 result_ = IDCANCEL;
                                 ended_ = true;
                             });
        if (!CreateFromTemplate(m_nIDTemplate, owner, true)) return;
        HWND self = m_hWnd;
        // Remembered so that an owner that was already disabled, for instance by an outer modal
        // dialog, is not enabled when this one ends.
        const bool ownerWasEnabled = owner && owner->IsWindowEnabled();
        if (ownerWasEnabled) owner->EnableWindow(FALSE);
        if (QWidget* w = Widget()) w->setWindowModality(Qt::ApplicationModal);
        scope.Run();
        // Sleeps until there is something to handle: every way the loop can
        // end (a message handled here, EndDialog from another thread) wakes it.
        QEventLoop loop;
        // If OnInitDialog already called EndDialog, ended_ is set and the loop does not start. The
        // window test covers a dialog destroyed without EndDialog.
        while (!ended_ && ::IsWindow(self)) {
            loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
            ProcessSentMessages();
        }
        // The owner is enabled before the dialog's window goes, so that it can be activated in its
        // place. It may have been destroyed during the loop, hence the second test.
        if (ownerWasEnabled && owner->IsWindow()) owner->EnableWindow(TRUE);
        result = ended_ ? result_ : IDCANCEL;
        if (::IsWindow(self)) {
            // Freed here rather than left to a deferred delete: with no event
            // loop above this one (a dialog run from the top level) that would
            // never come, and every run would keep its widgets. Nothing of
            // the dialog's own can still be on the stack once its loop is over.
            QPointer<QWidget> widget = Widget();
            DestroyWindowHandle(self);
            // Destroying the handle may already have deleted the widget. The QPointer is then null
            // and the delete does nothing, where a plain pointer would lead to a double delete.
            delete widget.data();
        }
        // Comes after the window is destroyed, because its controls use the font until then.
        ReleaseFont();
        modal_ = false;
    });
    return result;
}

// Records the result and marks the end without destroying anything. DoModal destroys a modal
// dialog once its loop has returned; a modeless one is merely hidden, so its creator has to
// destroy it.
void CDialog::EndDialog(int result) {
    // Read before the end is announced: once it is, the modal loop may
    // return and clear the flag, and a hide sent from another thread would
    // then wait for a user-interface thread that may be waiting for it.
    const bool modal = modal_;
    // Stored before ended_ is set, since the modal loop reads the result as soon as it sees the
    // flag.
    result_ = result;
    ended_ = true;
    // The modal loop sleeps until an event arrives, so a flag set from another thread would go
    // unnoticed without this.
    if (!IsUiThread()) WakeUiThread();
    if (!modal) ShowWindow(SW_HIDE);
}

CDialog::~CDialog() {
    // The window goes first so that no control is left with a freed font.
    if (m_hWnd) {
        auto d = FindWindowData(m_hWnd);
        // The window is destroyed only if it still belongs to this object, not when its data
        // points to another one.
        if (d && d->wnd == this) DestroyWindowHandle(m_hWnd);
    }
    ReleaseFont();
}

void CDialog::PostNcDestroy() { ReleaseFont(); }

// Can be called repeatedly: the destructor, PostNcDestroy and DoModal may all come here for the
// same font, and the cleared handle makes later calls do nothing.
void CDialog::ReleaseFont() {
    if (font_) ::DeleteObject(font_);
    font_ = nullptr;
}

// Handles the dialog's keys before the focused control sees them. TRUE means the key is used up;
// FALSE lets it go on to the control.
BOOL CDialog::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN) return FALSE;
    // Tab and the arrow keys move among the controls of the top-level
    // dialog, those of its pages (child dialogs) included.
    if (!(GetStyle() & WS_CHILD) && DialogNavigationKey(m_hWnd, *msg)) return TRUE;
    CWnd* focus = GetFocus();
    auto fd = focus ? FindWindowData(focus->m_hWnd) : nullptr;
    switch (msg->wParam) {
        case VK_ESCAPE:
            // Sent as a command rather than by calling OnCancel, so that a handler in a derived
            // class's message map is honoured.
            SendMessage(WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        case VK_RETURN: {
            // A multiline edit with ES_WANTRETURN keeps Enter for a new line. In any other edit
            // Enter presses the default button.
            if (fd && fd->className == u"Edit" && (fd->style & ES_MULTILINE) && (fd->style & ES_WANTRETURN)) return FALSE;
            // Enter presses the focused push button itself, even if another is the default. The
            // comparison covers BS_PUSHBUTTON (0) and BS_DEFPUSHBUTTON (1).
            if (fd && fd->className == u"Button" && ((fd->style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON)) {
                SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<int>(fd->id), BN_CLICKED), reinterpret_cast<LPARAM>(fd->hwnd));
                return TRUE;
            }
            // Stands unless a child button has the default style; the first such button wins.
            int id = IDOK;
            for (HWND c : ChildWindows(m_hWnd)) {
                auto cd = FindWindowData(c);
                if (cd && cd->className == u"Button" && (cd->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                    id = static_cast<int>(cd->id);
                    break;
                }
            }
            HWND b = ::GetDlgItem(m_hWnd, id);
            // A disabled default button swallows Enter without a command. If no control has the
            // id, the command is still sent with no handle, so a dialog without an OK button can
            // react to Enter.
            if (b && !(FindWindowData(b)->style & WS_DISABLED)) {
                SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(b));
            } else if (!b) {
                SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void CDialog::SetDlgItemText(int id, LPCTSTR text) {
    if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}

// Returns the length in UTF-16 units. A missing control gives an empty text and 0.
int CDialog::GetDlgItemText(int id, std::u16string& text) const {
    text.clear();
    if (CWnd* c = GetDlgItem(id)) c->GetWindowText(text);
    return static_cast<int>(text.size());
}

void CDialog::SetDlgItemInt(int id, int value, BOOL isSigned) {
    // As unsigned, -1 is written as 4294967295.
    std::string s = isSigned ? std::to_string(value) : std::to_string(static_cast<unsigned>(value));
    SetDlgItemText(id, platform::Utf8ToU16(s).c_str());
}

// Spaces at both ends are dropped, and the rest must be a whole decimal number: "12a" or an empty
// text gives 0 with *ok FALSE. A negative number comes back as its 32-bit pattern, so -5 is
// 4294967291 until the caller casts it to int. Without ok, a bad text looks the same as a real 0.
UINT CDialog::GetDlgItemInt(int id, BOOL* ok, BOOL isSigned) const {
    std::u16string t;
    GetDlgItemText(id, t);
    std::string s = platform::U16ToUtf8(t);
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    char* end = nullptr;
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    // The text is parsed in 64 bits so that values beyond the 32-bit limits can be recognised and
    // refused instead of wrapping.
    bool good = !s.empty() && end && !*end && (isSigned ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX));
    if (ok) *ok = good;
    return good ? static_cast<UINT>(v) : 0;
}

void CDialog::CheckDlgButton(int id, UINT check) {
    if (CWnd* c = GetDlgItem(id)) c->SendMessage(BM_SETCHECK, check);
}

UINT CDialog::IsDlgButtonChecked(int id) const {
    CWnd* c = GetDlgItem(id);
    // A missing control reads as 0, the same as an unchecked one.
    return c ? static_cast<UINT>(c->SendMessage(BM_GETCHECK)) : 0;
}

// The ids of the group must be consecutive. If check lies outside first to last, all the buttons
// are cleared.
void CDialog::CheckRadioButton(int first, int last, int check) {
    for (int id = first; id <= last; ++id)
        if (CWnd* c = GetDlgItem(id)) c->SendMessage(BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED);
}

// Returns the lowest checked id, or 0 when none is checked.
int CDialog::GetCheckedRadioButton(int first, int last) const {
    for (int id = first; id <= last; ++id)
        if (IsDlgButtonChecked(id) == BST_CHECKED) return id;
    return 0;
}

void CDialog::GotoDlgCtrl(CWnd* ctrl) {
    if (ctrl) ctrl->SetFocus();
}

// ---- data exchange ----------------------------------------------------------

static CWnd* DxItem(CDataExchange* dx, int id) {
    // Noted before the lookup, so that a failure in the DDX function or in a DDV check after it
    // sends the focus to this control.
    dx->m_idLastControl = id;
    return dx->m_pDlgWnd->GetDlgItem(id);
}

// Ties the object to the control in both directions of the exchange. The first call subclasses the
// control; later ones find a window already attached and return. A missing control fails the whole
// exchange.
void DDX_Control(CDataExchange* dx, int id, CWnd& ctrl) {
    if (ctrl.m_hWnd) return;
    HWND h = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (!h || !ctrl.SubclassWindow(h)) dx->Fail();
}

void DDX_Text(CDataExchange* dx, int id, std::u16string& value) {
    CWnd* c = DxItem(dx, id);
    if (!c) return;
    if (dx->m_bSaveAndValidate) c->GetWindowText(value);
    else c->SetWindowText(value.c_str());
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
    if (!DxItem(dx, id)) return;
    if (dx->m_bSaveAndValidate) {
        BOOL ok = FALSE;
        int v = static_cast<int>(dx->m_pDlgWnd->GetDlgItemInt(id, &ok, TRUE));
        if (!ok) {
            // The message comes before Fail, which does not return, so the focus moves to the
            // field after the user has closed the box. The variable keeps its old value.
            AfxMessageBox(u"Please enter an integer.", MB_OK | MB_ICONEXCLAMATION);
            dx->Fail();
        }
        value = v;
    } else {
        dx->m_pDlgWnd->SetDlgItemInt(id, value, TRUE);
    }
}

// The variable holds the button's check state, not a plain yes or no: a three-state box can give 2
// for indeterminate.
void DDX_Check(CDataExchange* dx, int id, int& value) {
    CWnd* c = DxItem(dx, id);
    if (!c) return;
    if (dx->m_bSaveAndValidate) value = static_cast<int>(c->SendMessage(BM_GETCHECK));
    else c->SendMessage(BM_SETCHECK, static_cast<WPARAM>(value));
}

// The variable is the zero-based position in the group, not an id: in a group 101, 102, 103 with
// 102 checked it becomes 1. Loading -1 clears all the buttons.
void DDX_Radio(CDataExchange* dx, int id, int& value) {
    // The group runs from id through the following radio buttons up to the
    // next WS_GROUP.
    HWND dlg = dx->m_pDlgWnd->m_hWnd;
    std::vector<HWND> group;
    bool in = false;
    for (HWND c : ChildWindows(dlg)) {
        auto cd = FindWindowData(c);
        // Other kinds of control are passed over before the group is found and end it afterwards.
        if (!cd || cd->className != u"Button") { if (in) break; continue; }
        const DWORD type = cd->style & BS_TYPEMASK;
        const bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
        if (!in) {
            // The first button is taken by id alone; its own WS_GROUP style, which normally marks
            // the start, must not end the group.
            if (static_cast<int>(cd->id) == id) { in = true; group.push_back(c); }
            continue;
        }
        if (!radio || (cd->style & WS_GROUP)) break;
        group.push_back(c);
    }
    dx->m_idLastControl = id;
    if (dx->m_bSaveAndValidate) {
        // Stays -1 when no button is checked or no button has the id.
        value = -1;
        for (size_t i = 0; i < group.size(); ++i)
            if (::SendMessage(group[i], BM_GETCHECK, 0, 0) == BST_CHECKED) value = static_cast<int>(i);
    } else {
        for (size_t i = 0; i < group.size(); ++i)
            ::SendMessage(group[i], BM_SETCHECK, static_cast<int>(i) == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    // The cast is unchecked, so the id must name a combo box.
    auto* c = static_cast<CComboBox*>(DxItem(dx, id));
    if (!c) return;
    if (dx->m_bSaveAndValidate) index = c->GetCurSel();
    else c->SetCurSel(index);
}

void DDX_LBIndex(CDataExchange* dx, int id, int& index) {
    auto* c = static_cast<CListBox*>(DxItem(dx, id));
    if (!c) return;
    if (dx->m_bSaveAndValidate) index = c->GetCurSel();
    else c->SetCurSel(index);
}

// Both limits are allowed values, and loading is not checked. Call it right after the DDX_Text for
// the same control, so that the focus returns to that field. The variable already holds the
// refused value when this fails.
void DDV_MinMaxInt(CDataExchange* dx, int value, int minVal, int maxVal) {
    if (!dx->m_bSaveAndValidate || (value >= minVal && value <= maxVal)) return;
    std::u16string msg = platform::Utf8ToU16("Please enter an integer between " + std::to_string(minVal) +
                                             " and " + std::to_string(maxVal) + ".");
    AfxMessageBox(msg, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
}

void DDV_MaxChars(CDataExchange* dx, const std::u16string& value, int maxChars) {
    // Counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts as
    // two.
    if (!dx->m_bSaveAndValidate || static_cast<int>(value.size()) <= maxChars) return;
    AfxMessageBox(platform::Utf8ToU16("Enter no more than " + std::to_string(maxChars) + " characters."),
                  MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
}

// ---- message boxes and choosers ---------------------------------------------

namespace {

// Runs a file chooser as a modal loop; the chosen path, empty when cancelled.
QString RunChooser(QFileDialog& chooser) {
    if (DisplayLost()) return {};
    // When the program closes, the rejection is posted to the chooser's own event loop instead of
    // being called from the closing code. With the chooser as context it is dropped if the chooser
    // is already gone.
    ModalLoopScope scope([&chooser] { QTimer::singleShot(0, &chooser, [&chooser] { chooser.reject(); }); });
    if (chooser.exec() != QDialog::Accepted) return {};
    const QStringList files = chooser.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace

// Room a title bar takes beside its caption: the window icon and the
// minimise, maximise and close buttons with their margins.
constexpr int kCaptionButtonsRoom = 160;

// Shows a QMessageBox and translates the Win32 flags and result. With the display lost it answers
// IDCANCEL without showing anything. Null text becomes empty and a null caption gets the default
// one.
int MessageBox(HWND owner, LPCTSTR text, LPCTSTR caption, UINT type) {
    int result = IDCANCEL;
    if (DisplayLost()) return result;
    std::u16string t = text ? text : u"";
    std::u16string c = caption ? caption : u"QuorvelPlayer";
    InitUiThread();
    RunOnUiThread([&] {
        // An owner that is null or has no window data gives a box without a parent; otherwise the
        // box belongs to the owner's top-level window.
        auto od = FindWindowData(owner);
        QMessageBox box(od && od->widget ? od->widget->window() : nullptr);
        box.setWindowTitle(QString::fromStdU16String(c));
        box.setText(QString::fromStdU16String(t));
        // The icon sits in bits 4 to 7 of the type and the button set in bits 0 to 3: MB_YESNO
        // with MB_ICONQUESTION is 0x24, which splits into 0x20 and 0x4.
        switch (type & 0xF0) {
            case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
            case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
            case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
            case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
            default: break;
        }
        switch (type & 0xF) {
            case MB_OKCANCEL:
                box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
                box.setEscapeButton(QMessageBox::Cancel);
                break;
            case MB_YESNO:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
                // The escape button decides what Escape or closing the box means: No here, Cancel
                // where there is one, and OK for a box with nothing else.
                box.setEscapeButton(QMessageBox::No);
                break;
            case MB_YESNOCANCEL:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
                box.setEscapeButton(QMessageBox::Cancel);
                break;
            default:
                box.setStandardButtons(QMessageBox::Ok);
                box.setEscapeButton(QMessageBox::Ok);
                break;
        }
        if (type & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // The window system writes the caption in the box's title bar beside
        // its buttons, as far as the box is wide: a box sized to a short text
        // alone would show the caption cut.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            const int captionWidth = box.fontMetrics().horizontalAdvance(QString::fromStdU16String(c));
            // An invisible row of no height across all columns, whose width becomes the least
            // width of the box: a caption of 200 pixels asks for 360. The layout takes ownership
            // of the spacer.
            grid->addItem(new QSpacerItem(captionWidth + kCaptionButtonsRoom, 0, QSizePolicy::Minimum,
                                          QSizePolicy::Fixed),
                          grid->rowCount(), 0, 1, grid->columnCount());
        }
        ModalLoopScope scope([&box] { QTimer::singleShot(0, &box, [&box] { box.reject(); }); });
        int r = box.exec();
        switch (r) {
            case QMessageBox::Ok: result = IDOK; break;
            case QMessageBox::Yes: result = IDYES; break;
            case QMessageBox::No: result = IDNO; break;
            // Cancel and any other outcome are reported as IDCANCEL.
            default: result = IDCANCEL; break;
        }
    });
    return result;
}

int AfxMessageBox(LPCTSTR text, UINT type) { return ::MessageBox(nullptr, text, nullptr, type); }

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) { return ::MessageBox(m_hWnd, text, caption, type); }

CFileDialog::CFileDialog(BOOL open, LPCTSTR defExt, LPCTSTR fileName, DWORD, LPCTSTR filter, CWnd* parent)
    : open_(open != 0), defExt_(defExt ? defExt : u""), fileName_(fileName ? fileName : u""),
      filter_(filter ? filter : u""), parent_(parent) {}

INT_PTR CFileDialog::DoModal() {
    // "Name|*.a;*.b|Name2|*.c||" becomes Qt's "Name (*.a *.b);;Name2 (*.c)".
    QStringList parts = QString::fromStdU16String(filter_).split(u'|');
    QStringList filters;
    // Names and patterns come in pairs. The empty name produced by the closing "||" ends the list,
    // and a name left without a pattern is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString pat = parts[i + 1];
        pat.replace(u';', u' ');
        filters << QStringLiteral("%1 (%2)").arg(parts[i], pat);
    }
    INT_PTR result = IDCANCEL;
    RunOnUiThread([&] {
        QWidget* pw = parent_ ? parent_->Widget() : nullptr;
        QString start = QString::fromStdU16String(m_initialDir);
        // Joins the initial folder and the file name into one start path, so the chooser opens
        // there with the name filled in; either part may be missing.
        if (!fileName_.empty()) start = start.isEmpty() ? QString::fromStdU16String(fileName_) : start + u'/' + QString::fromStdU16String(fileName_);
        QFileDialog chooser(pw, QString(), start, filters.join(QStringLiteral(";;")));
        chooser.setAcceptMode(open_ ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        chooser.setFileMode(open_ ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        QString chosen = RunChooser(chooser);
        if (chosen.isEmpty()) return;
        // The default extension is added when saving under a name without one: with "txt", "list"
        // becomes "list.txt" while "list.log" stays as it is.
        if (!open_ && !defExt_.empty() && QFileInfo(chosen).suffix().isEmpty())
            chosen += u'.' + QString::fromStdU16String(defExt_);
        path_ = chosen.toStdU16String();
        result = IDOK;
    });
    return result;
}

std::u16string CFileDialog::GetFileName() const {
    // Qt writes paths with forward slashes on every platform, so no other separator is looked for.
    auto pos = path_.find_last_of(u'/');
    return pos == std::u16string::npos ? path_ : path_.substr(pos + 1);
}

// The path is both input and output: it names the folder to start in and is replaced only when the
// user chooses one, in which case the result is true.
bool BrowseForFolder(CWnd* owner, LPCTSTR title, std::u16string& path) {
    bool ok = false;
    RunOnUiThread([&] {
        QFileDialog chooser(owner ? owner->Widget() : nullptr, QString::fromStdU16String(title ? title : u""),
                            QString::fromStdU16String(path));
        // Qt honours ShowDirsOnly just in this file mode, so the two settings belong together.
        chooser.setFileMode(QFileDialog::Directory);
        chooser.setOption(QFileDialog::ShowDirsOnly, true);
        QString chosen = RunChooser(chooser);
        if (chosen.isEmpty()) return;
        path = chosen.toStdU16String();
        ok = true;
    });
    return ok;
}
