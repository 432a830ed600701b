// Messages and their dispatch: the window procedure chain, the default
// window procedure, sending and posting, message maps, command routing and
// the notifications reflected to controls.
#include "platform/win/wnd.h"

#include <QApplication>

#include "platform/win/wnd_p.h"

namespace qpwin {

// Every message that runs a window procedure here passes through this call. The pushed Ctx lets
// the default handling further down find the message again, so nested dispatches form a stack with
// the innermost message at the back. The local d keeps the window data alive even if the procedure
// destroys the window. An unknown handle or a missing procedure yields 0.
LRESULT Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l, const std::function<LRESULT()>* qtDefault) {
    auto d = FindWindowData(h);
    if (!d || !d->proc) return 0;
    t_ctx.push_back(Ctx{h, msg, w, l, qtDefault, false});
    // The destructor pops the entry on every way out, an exception included; a leftover entry
    // would make Default() replay the wrong message.
    struct Pop { ~Pop() { t_ctx.pop_back(); } } pop;
    return d->proc(h, msg, w, l);
}

// A window with an attached CWnd goes through its message maps first. Without one, the class
// procedure decides, and the plain default procedure is the last resort.
LRESULT AfxWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    if (d->wnd) return d->wnd->WindowProc(msg, w, l);
    return d->classProc ? d->classProc(h, msg, w, l) : ::DefWindowProc(h, msg, w, l);
}

}  // namespace qpwin

using namespace qpwin;

// ---- default window procedure ---------------------------------------------

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // Qt's own handling counts as the default for a message made from a Qt event, and it replaces
    // the switch below. Handle and message must both match the innermost entry, so a different
    // message sent from within a handler can't trigger it.
    if (!t_ctx.empty()) {
        Ctx& c = t_ctx.back();
        if (c.h == h && c.msg == msg && c.qtDefault && !c.used) {
            // Marked before the call, so that default handling re-entered for the same entry
            // doesn't run the Qt event twice; a second call goes on to the switch.
            c.used = true;
            return (*c.qtDefault)();
        }
    }
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (msg) {
        case WM_NCHITTEST:
            return DefaultHitTest(d, QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)));
        case WM_NCLBUTTONDOWN: {
            // Sizing hits run from HTLEFT (10) to HTBOTTOMRIGHT (17), and subtracting 9 gives the
            // edge number 1 to 8 that the size command carries in its low four bits. HTLEFT thus
            // becomes SC_SIZE + 1.
            const LRESULT hit = static_cast<LRESULT>(w);
            if (hit == HTCAPTION) Dispatch(h, WM_SYSCOMMAND, SC_MOVE + 2, l);
            else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT && (d->style & WS_THICKFRAME))
                Dispatch(h, WM_SYSCOMMAND, SC_SIZE + static_cast<UINT>(hit - 9), l);
            else if (hit == HTCLOSE) Dispatch(h, WM_SYSCOMMAND, SC_CLOSE, l);
            return 0;
        }
        case WM_NCLBUTTONDBLCLK:
            if (w == HTCAPTION && (d->style & WS_MAXIMIZEBOX) && (d->style & WS_THICKFRAME))
                Dispatch(h, WM_SYSCOMMAND, d->widget && d->widget->isMaximized() ? SC_RESTORE : SC_MAXIMIZE, l);
            return 0;
        case WM_SYSCOMMAND: {
            // The low four bits hold the edge or the move detail, so they are masked off before
            // comparing: SC_MOVE + 2 still reads as SC_MOVE.
            const UINT cmd = static_cast<UINT>(w) & 0xFFF0;
            CWnd* wnd = CWnd::FromHandle(h);
            if (cmd == SC_CLOSE) Dispatch(h, WM_CLOSE, 0, 0);
            else if (cmd == SC_MINIMIZE) wnd->ShowWindow(SW_MINIMIZE);
            else if (cmd == SC_MAXIMIZE) wnd->ShowWindow(SW_MAXIMIZE);
            else if (cmd == SC_RESTORE) wnd->ShowWindow(SW_RESTORE);
            else if (cmd == SC_MOVE || cmd == SC_SIZE) {
                // An l of 0 means the command came without a point, so tracking starts from the
                // current cursor position.
                QPoint pt = l ? QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)) : QCursor::pos();
                int hit = HTCAPTION;
                if (cmd == SC_SIZE) {
                    const int edge = static_cast<int>(w & 0xF);
                    // A size command without an edge in 1 to 8 is dropped. A valid one is turned
                    // back into a hit code, for instance 8 + 9 = 17, HTBOTTOMRIGHT.
                    if (edge < 1 || edge > 8) return 0;
                    hit = edge + 9;
                }
                // This only records the start state and grabs the mouse; the window moves later,
                // when mouse moves arrive while trackHit is set.
                StartTracking(d, hit, pt);
            }
            return 0;
        }
        case WM_CLOSE:
            // Destroying is only the default answer to a close request, so a handler that doesn't
            // pass WM_CLOSE on keeps the window open.
            DestroyWindowHandle(h);
            return 0;
        case WM_ERASEBKGND:
            return 0;
        // Reached when neither the control nor a handler has supplied a brush. Edits and list
        // boxes get white, all others the face colour, and the text is black; the brush travels
        // back as the result.
        case WM_CTLCOLORMSGBOX: case WM_CTLCOLOREDIT: case WM_CTLCOLORLISTBOX: case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG: case WM_CTLCOLORSCROLLBAR: case WM_CTLCOLORSTATIC: {
            CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(w));
            const bool white = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
            if (dc) {
                dc->SetTextColor(0);
                dc->SetBkColor(white ? 0xFFFFFF : kFaceColour);
            }
            return reinterpret_cast<LRESULT>(SysColorBrush(white ? 0xFFFFFF : kFaceColour));
        }
        case WM_PAINT: {
            CWnd* wnd = CWnd::FromHandle(h);
            CPaintDC dc(wnd);
            return 0;
        }
        case WM_NCPAINT:
            DefaultNcPaint(d);
            return 0;
        case WM_NCCALCSIZE: {
            // With w set, l points to an NCCALCSIZE_PARAMS whose first rectangle is the one to
            // shrink; otherwise l is that rectangle itself.
            RECT* r = w ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(l)->rgrc[0] : reinterpret_cast<RECT*>(l);
            if (!r) return 0;
            RECT in = NonClientInsets(d->style, d->exStyle, d->native);
            r->left += in.left;
            r->top += in.top;
            // Clamped so that a window smaller than its frame gets an empty client area, not a
            // negative one: left 0, right 10 and insets of 8 give left 8 and right max(8, 2) = 8.
            r->right = std::max(r->left, r->right - in.right);
            r->bottom = std::max(r->top, r->bottom - in.bottom);
            return 0;
        }
        case WM_NCACTIVATE:
            // Sent as a message, not painted directly, so a window that draws its own frame also
            // handles the activation change.
            Dispatch(h, WM_NCPAINT, 1, 0);
            return TRUE;
        case WM_SETCURSOR: {
            // The parent is asked first, with the same parameters, and a nonzero answer ends the
            // matter. As the default answers nonzero only for a shape other than the arrow, an
            // ordinary parent leaves the choice to the child.
            if ((d->style & WS_CHILD) && d->parent &&
                Dispatch(d->parent, WM_SETCURSOR, w, l))
                return TRUE;
            // Hit codes can be negative, so the low word is sign-extended: 0xFFFE becomes -2, not
            // 65534.
            const LRESULT hit = static_cast<int16_t>(LOWORD(l));
            Qt::CursorShape shape = CursorForHit(hit);
            SetWidgetCursor(h, shape);
            return shape != Qt::ArrowCursor;
        }
        case WM_RBUTTONUP: {
            if (!d->widget) return 0;
            // The message carries client coordinates. Adding the client origin gives widget
            // coordinates, which Qt can then map to the screen.
            QPoint g = d->widget->mapToGlobal(QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)) + ClientOrigin(*d));
            Dispatch(h, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(h), MAKELPARAM(g.x(), g.y()));
            return 0;
        }
        case WM_CONTEXTMENU:
            // Climbs one parent at a time until a handler takes it or a top-level window is
            // reached; w keeps naming the window that was clicked.
            if ((d->style & WS_CHILD) && d->parent) return Dispatch(d->parent, WM_CONTEXTMENU, w, l);
            return 0;
        case WM_SETTEXT: {
            const auto* t = reinterpret_cast<const char16_t*>(l);
            std::u16string s = t ? t : u"";
            {
                // The lock covers only the stored text and is released before the callback and the
                // Qt calls, which may come back to this window.
                std::lock_guard<std::mutex> lk(g_regMutex);
                d->text = s;
            }
            if (d->onSetText) d->onSetText(s);
            if (!(d->style & WS_CHILD) && d->widget) d->widget->setWindowTitle(QString::fromStdU16String(s));
            // WS_CAPTION consists of two style bits, so both must be present; a window with just a
            // border has no drawn title to refresh.
            if (!d->native && (d->style & WS_CAPTION) == WS_CAPTION) {
                std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
                d->ncDirty = true;
                if (d->widget) d->widget->update();
            }
            return TRUE;
        }
        case WM_GETTEXT: {
            // Here l points to a std::u16string to fill, not to a character buffer with a size in
            // w. A null pointer yields 0, else the result is the length in UTF-16 units.
            auto* out = reinterpret_cast<std::u16string*>(l);
            if (!out) return 0;
            if (d->onGetText) *out = d->onGetText();
            else {
                std::lock_guard<std::mutex> lk(g_regMutex);
                *out = d->text;
            }
            return static_cast<LRESULT>(out->size());
        }
        case WM_SETFONT:
            d->font = reinterpret_cast<HFONT>(w);
            // The handle is stored as given, so it is checked for a live font before being
            // dereferenced.
            if (d->widget && qpwin::IsLiveGdiObject(d->font, GdiObject::Font)) d->widget->setFont(d->font->qfont);
            if (l && d->widget) d->widget->update();
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(d->font);
        case WM_QUERYDRAGICON:
            return 0;
        default:
            return 0;
    }
}

LRESULT CallWindowProc(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
    return proc ? proc(h, msg, w, l) : 0;
}

LRESULT SendMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (IsUiThread()) return Dispatch(h, msg, w, l);
    // Spares the thread switch for a handle that is already gone; Dispatch looks it up again,
    // since the window can vanish in between.
    if (!FindWindowData(h)) return 0;
    LRESULT r = 0;
    // The lambda writes to the local r, so RunOnUiThread must not return before it has run.
    RunOnUiThread([&] { r = Dispatch(h, msg, w, l); });
    return r;
}

BOOL PostMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // TRUE says only that the message was queued. The event carries the handle, and the window may
    // be destroyed before delivery.
    if (!g_uiAlive || !FindWindowData(h)) return FALSE;
    PostToDispatcher(new PostedEvent(h, msg, w, l));
    return TRUE;
}

namespace {
// WM_COMPAREITEM / WM_DELETEITEM go back to the control that asked.
LRESULT ReflectToItem(CWnd* self, UINT msg, WPARAM w, LPARAM l) {
    // The message decides which structure l points to, and l must not be null. CWnd's own
    // OnChildNotify finds no entry for these two messages, so the default runs unless the
    // control's class answers them.
    HWND item = nullptr;
    if (msg == WM_COMPAREITEM) item = reinterpret_cast<COMPAREITEMSTRUCT*>(l)->hwndItem;
    else item = reinterpret_cast<DELETEITEMSTRUCT*>(l)->hwndItem;
    if (CWnd* c = CWnd::FromHandle(item)) {
        LRESULT r = 0;
        if (c->OnChildNotify(msg, w, l, &r)) return r;
    }
    return self->Default();
}
}  // namespace

const MessageMap* CWnd::GetThisMessageMap() {
    using ThisClass = CWnd;
    // FindEntry has no count to go by, so the kEnd entry must stay last.
    static const MsgMapEntry entries[] = {
        ON_WM_DRAWITEM()
        ON_WM_MEASUREITEM()
        ON_WM_CTLCOLOR()
        ON_WM_INITMENUPOPUP()
        {kMsg, WM_COMPAREITEM, 0, 0, 0, &ReflectToItem},
        {kMsg, WM_DELETEITEM, 0, 0, 0, &ReflectToItem},
        {kEnd, 0, 0, 0, 0, nullptr}};
    // The null base marks the root of the chain, where the search through derived classes' maps
    // ends.
    static const MessageMap map = {nullptr, &entries[0]};
    return &map;
}

const MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

LRESULT CWnd::SendMessage(UINT msg, WPARAM w, LPARAM l) const { return ::SendMessage(m_hWnd, msg, w, l); }
BOOL CWnd::PostMessage(UINT msg, WPARAM w, LPARAM l) const { return ::PostMessage(m_hWnd, msg, w, l); }

// Replays the innermost message with its original parameters, so changes a handler made to its own
// arguments are not seen. It is meaningful only while a message is being handled.
LRESULT CWnd::Default() {
    if (t_ctx.empty()) return 0;
    // Copied, because the default handling may dispatch further messages and push onto the stack.
    Ctx c = t_ctx.back();
    return DefWindowProc(c.msg, c.w, c.l);
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    LRESULT r = 0;
    if (!OnWndMsg(msg, w, l, &r)) r = DefWindowProc(msg, w, l);
    return r;
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM w, LPARAM l) {
    // The replaced procedure gets the message, unless it is AfxWndProc: that would lead back
    // through WindowProc to this line without end.
    if (m_pfnSuper && m_pfnSuper != AfxWndProc) return CallWindowProc(m_pfnSuper, m_hWnd, msg, w, l);
    return ::DefWindowProc(m_hWnd, msg, w, l);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

namespace {
// Searches the most derived map first and then its bases; the first match wins, so a derived class
// overrides its base and an earlier entry hides a later one.
const MsgMapEntry* FindEntry(const MessageMap* map, UINT kind, UINT msg, UINT code, UINT id) {
    for (; map; map = map->base ? map->base() : nullptr) {
        for (const MsgMapEntry* e = map->entries; e && e->kind != kEnd; ++e) {
            if (e->kind != kind) continue;
            switch (kind) {
                case kMsg:
                    if (e->message == msg) return e;
                    break;
                case kMsgRange:
                    // Range entries keep their lowest message in message and their highest in
                    // idLast, both inclusive.
                    if (msg >= e->message && msg <= e->idLast) return e;
                    break;
                case kCommand:
                case kNotify:
                    if (e->code == code && id >= e->idFirst && id <= e->idLast) return e;
                    break;
                case kUpdateUi:
                    if (id >= e->idFirst && id <= e->idLast) return e;
                    break;
                case kReflectCommand:
                case kReflectNotify:
                    if (e->code == code) return e;
                    break;
                case kReflectCtlColor:
                    return e;
                default: break;
            }
        }
    }
    return nullptr;
}
}  // namespace

BOOL CWnd::OnWndMsg(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    // Commands and notifications are routed by id and code, so a plain message entry for either is
    // not consulted.
    if (msg == WM_COMMAND) {
        if (OnCommand(w, l)) { *result = 1; return TRUE; }
        return FALSE;
    }
    if (msg == WM_NOTIFY) {
        LRESULT r = 0;
        if (OnNotify(w, l, &r)) { *result = r; return TRUE; }
        return FALSE;
    }
    const MessageMap* map = GetMessageMap();
    const MsgMapEntry* e = FindEntry(map, kMsg, msg, 0, 0);
    // Tried only after the whole chain has no exact entry, so an exact entry in a base class beats
    // a range in a derived one.
    if (!e) e = FindEntry(map, kMsgRange, msg, 0, 0);
    if (!e) return FALSE;
    *result = e->thunk(this, msg, w, l);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM w, LPARAM l) {
    HWND ctrl = reinterpret_cast<HWND>(l);
    if (ctrl) {
        // The control that sent the command gets the first chance; if it takes it, the parent's
        // handler doesn't run.
        if (CWnd* c = FromHandle(ctrl)) {
            LRESULT r = 0;
            if (c->OnChildNotify(WM_COMMAND, w, l, &r)) return TRUE;
        }
    }
    // The high word is the notification code and the low word the id: w = 0x03000065 looks for
    // code 0x0300 and id 101.
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kCommand, WM_COMMAND, HIWORD(w), LOWORD(w));
    if (!e) return FALSE;
    e->thunk(this, WM_COMMAND, w, l);
    return TRUE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM l, LRESULT* result) {
    auto* nm = reinterpret_cast<NMHDR*>(l);
    if (!nm) return FALSE;
    if (CWnd* c = FromHandle(nm->hwndFrom)) {
        if (c->OnChildNotify(WM_NOTIFY, 0, l, result)) return TRUE;
    }
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kNotify, WM_NOTIFY, nm->code, static_cast<UINT>(nm->idFrom));
    // Tooltip text requests name their tool by window; handlers take id 0.
    constexpr UINT kNeedText = static_cast<UINT>(-520);
    // The id search above comes first, so a handler for that very id still wins over the one for
    // id 0.
    if (!e && nm->code == kNeedText) e = FindEntry(GetMessageMap(), kNotify, WM_NOTIFY, nm->code, 0);
    if (!e) return FALSE;
    *result = e->thunk(this, WM_NOTIFY, 0, l);
    return TRUE;
}

// Runs on the control itself, looking for reflected entries in its own map. FALSE tells the parent
// to carry on with its own handlers.
BOOL CWnd::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    const MessageMap* map = GetMessageMap();
    const MsgMapEntry* e = nullptr;
    if (msg == WM_COMMAND) e = FindEntry(map, kReflectCommand, msg, HIWORD(w), 0);
    else if (msg == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(l);
        if (nm) e = FindEntry(map, kReflectNotify, msg, nm->code, 0);
    } else if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
        e = FindEntry(map, kReflectCtlColor, msg, 0, 0);
        if (e) {
            LRESULT r = e->thunk(this, msg, w, l);
            // A null brush means the control has no preference, so the parent or the default picks
            // the colours.
            if (!r) return FALSE;
            *result = r;
            return TRUE;
        }
        return FALSE;
    }
    if (!e) return FALSE;
    LRESULT r = e->thunk(this, msg, w, l);
    if (result) *result = r;
    return TRUE;
}

BOOL CWnd::RunUpdateHandler(CCmdUI* ui) {
    // Matches by command id alone and hands the ui object to the handler through l. FALSE means
    // that no handler exists for the id.
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kUpdateUi, 0, 0, ui->m_nID);
    if (!e) return FALSE;
    e->thunk(this, 0, 0, reinterpret_cast<LPARAM>(ui));
    return TRUE;
}

void CWnd::OnDrawItem(int, DRAWITEMSTRUCT* dis) {
    if (dis) {
        if (CWnd* c = FromHandle(dis->hwndItem)) {
            LRESULT r = 0;
            // The control is offered the item before the default handling; a null structure or an
            // unknown control goes straight to Default().
            if (c->OnChildNotify(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(dis), &r)) return;
        }
    }
    Default();
}

void CWnd::OnMeasureItem(int id, MEASUREITEMSTRUCT* mis) {
    if (mis) {
        // The request names the control by id only; the control may sit
        // deeper than a child (a list inside a painted scroll container).
        if (CWnd* c = GetDescendantWindow(id)) {
            LRESULT r = 0;
            if (c->OnChildNotify(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(mis), &r)) return;
        }
    }
    Default();
}

HBRUSH CWnd::OnCtlColor(CDC* dc, CWnd* wnd, UINT) {
    // A window isn't asked about itself, and without a message in progress there is nothing to
    // pass on.
    if (wnd && wnd != this && t_ctx.size()) {
        LRESULT r = 0;
        // The unnamed parameter isn't used; the control gets the original message, which still
        // tells an edit from a list box or a static.
        const Ctx c = t_ctx.back();
        if (wnd->OnChildNotify(c.msg, c.w, c.l, &r)) return reinterpret_cast<HBRUSH>(r);
    }
    (void)dc;
    return reinterpret_cast<HBRUSH>(Default());
}
