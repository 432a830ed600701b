/*
 * Builds menus in memory from resource text or call by call, runs handlers that update their
 * entries, and shows them as Qt pop-ups. Each HMENU is a heap object listed in g_menus while it
 * lives. Menus form a tree: an entry's popup belongs to the menu that holds it, and FreeMenu
 * releases the whole branch. Most item operations go through FindItem, which gives a pointer into
 * the item vector, valid only until that vector changes. TrackPopupMenu sends WM_INITMENUPOPUP
 * first, so that handlers can set states, and then copies the result into a QMenu.
 */
#include "platform/win/menu.h"

#include <QActionGroup>
#include <QMenu>
#include <QTimer>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/text.h"
#include "platform/win/modal_loops.h"
#include "platform/win/parse_p.h"
#include "platform/win/resources.h"
#include "platform/win/temp_wrapper_p.h"
#include "platform/win/wnd_p.h"

namespace qpwin {
namespace {

// Guards the g_menus set only. The items inside a menu are read and changed without it.
std::mutex g_menuMutex;
// Holds root menus and popups alike. A handle is tested against this set before it is
// dereferenced, since the pointer itself cannot tell whether its menu was freed.
std::unordered_set<HMENU> g_menus;

HMENU NewMenu() {
    auto* m = new HMENU__;
    std::lock_guard<std::mutex> lk(g_menuMutex);
    g_menus.insert(m);
    return m;
}

// Frees a menu and all popups below it. Erasing from the set comes first and decides who frees: a
// null, unknown or already freed handle ends here.
void FreeMenu(HMENU m) {
    {
        std::lock_guard<std::mutex> lk(g_menuMutex);
        if (!g_menus.erase(m)) return;
    }
    // The lock is released by now, because each recursive call takes the same non-recursive mutex.
    for (auto& it : m->items)
        if (it.sub) FreeMenu(it.sub);
    // The kept wrapper loses its handle before the menu goes, so it does not hold the address of
    // freed memory.
    detail::DropWrapper(m->wrapper, [](CMenu& w) { w.m_hMenu = nullptr; });
    delete m;
}

// Base 0 lets the text choose the radix: "0x10" gives 16, "010" gives 8 and "16" gives 16. The
// whole string must be a number, so "12a" fails. An empty string needs its own test, as strtoul
// would stop at its end with 0 and look successful.
bool ParseNumber(const std::string& s, UINT* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (*end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<UINT>(v);
    return true;
}

// Finds an item by command id (searching popups too) or by position.
MenuItem* FindItem(HMENU m, UINT item, UINT flags, HMENU* owner = nullptr, int* index = nullptr) {
    if (!IsLiveMenu(m)) return nullptr;
    // A position counts only in m itself; popups are not entered.
    if (flags & MF_BYPOSITION) {
        if (item >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = static_cast<int>(item);
        return &m->items[item];
    }
    // The search is depth first, so entries of a popup come before later siblings and the first
    // match wins. A popup or separator never matches by id. On success owner and index tell where
    // the item sits, which may be a nested menu.
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        if (!it.sub && !it.separator && it.id == item) {
            if (owner) *owner = m;
            if (index) *index = static_cast<int>(i);
            return &it;
        }
        if (it.sub) {
            if (MenuItem* f = FindItem(it.sub, item, flags, owner, index)) return f;
        }
    }
    return nullptr;
}

// Adds the kind of item to the stored state bits. For a popup the number of entries goes above the
// low byte: three entries and no other state give 0x10 | 0x300 = 0x310.
UINT StateOf(const MenuItem& it) {
    UINT s = it.state;
    if (it.separator) s |= MF_SEPARATOR;
    if (it.sub) s |= MF_POPUP | (static_cast<UINT>(it.sub->items.size()) << 8);
    if (it.radio) s |= MFT_RADIOCHECK;
    return s;
}

}  // namespace

bool IsLiveMenu(HMENU h) {
    if (!h) return false;
    std::lock_guard<std::mutex> lk(g_menuMutex);
    return g_menus.count(h) != 0;
}

// Reads line by line, with stack.back() as the menu that receives the next item. The top level has
// no BEGIN of its own; each POPUP must be followed by BEGIN on a later line and closed by END. The
// caller owns the returned root.
HMENU ParseMenu(const std::string& text, std::string* err) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    HMENU root = NewMenu();
    std::vector<HMENU> stack{root};
    bool expectBegin = false;
    // Freeing the root is enough on every error, since each popup is hung into its parent as soon
    // as it is made.
    auto fail = [&](const std::string& why) -> HMENU {
        if (err) *err = "line " + std::to_string(lineNo) + ": " + why;
        FreeMenu(root);
        return nullptr;
    };
    std::vector<Token> toks;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string e;
        if (!TokenizeLine(line, &toks, &e)) return fail(e);
        if (toks.empty()) continue;
        const std::string& kw = toks[0].text;
        if (toks[0].kind != Token::Word) return fail("expected a keyword");
        if (kw == "BEGIN" || kw == "{") {
            if (!expectBegin) return fail("BEGIN without POPUP");
            expectBegin = false;
            continue;
        }
        if (expectBegin) return fail("expected BEGIN after POPUP");
        if (kw == "END" || kw == "}") {
            if (stack.size() <= 1) return fail("END without POPUP");
            stack.pop_back();
            continue;
        }
        if (kw == "POPUP" || kw == "MENUITEM") {
            MenuItem item;
            size_t i = 1;
            // Only the bare word makes a separator; a quoted "SEPARATOR" is an ordinary item text.
            if (kw == "MENUITEM" && toks.size() >= 2 && toks[1].kind == Token::Word && toks[1].text == "SEPARATOR") {
                item.separator = true;
                stack.back()->items.push_back(item);
                continue;
            }
            if (toks.size() < 2 || toks[1].kind != Token::String) return fail("expected the item text");
            item.text = platform::Utf8ToU16(toks[1].text);
            i = 2;
            if (kw == "MENUITEM") {
                if (i < toks.size() && toks[i].text == ",") ++i;
                if (i >= toks.size() || !ParseNumber(toks[i].text, &item.id)) return fail("expected the command id");
                ++i;
            }
            // Commas and bars are skipped alike, so options combine in either style: GRAYED |
            // CHECKED gives state 0x1 | 0x8 = 0x9.
            for (; i < toks.size(); ++i) {
                const std::string& o = toks[i].text;
                if (o == "," || o == "|") continue;
                if (o == "GRAYED") item.state |= MF_GRAYED;
                else if (o == "INACTIVE") item.state |= MF_DISABLED;
                else if (o == "CHECKED") item.state |= MF_CHECKED;
                else if (o == "RADIO") item.radio = true;
                else return fail("unknown option " + o);
            }
            if (kw == "POPUP") {
                item.sub = NewMenu();
                // The item is copied into the parent before its entries are read. The copy shares
                // the sub pointer, so lines parsed later still reach the same popup.
                stack.back()->items.push_back(item);
                stack.push_back(item.sub);
                expectBegin = true;
            } else {
                stack.back()->items.push_back(item);
            }
            continue;
        }
        return fail("unknown keyword " + kw);
    }
    if (expectBegin || stack.size() != 1) {
        lineNo = lineNo + 1;
        return fail("missing END");
    }
    return root;
}

// Calls the target's update handler once for each entry of this popup, with the entry's position
// in m_nIndex, through which CCmdUI changes it. Entries inside sub-popups are not visited.
void RunMenuUpdatePass(CWnd* target, CMenu* popup) {
    if (!target || !popup || !IsLiveMenu(popup->m_hMenu)) return;
    HMENU m = popup->m_hMenu;
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuItem& it = m->items[i];
        if (it.separator) continue;
        CCmdUI ui;
        ui.m_pMenu = popup;
        ui.m_nIndex = static_cast<UINT>(i);
        if (it.sub) {
            // A popup entry follows the handler of its first command.
            if (it.sub->items.empty() || it.sub->items[0].sub || it.sub->items[0].separator) continue;
            // The handler sees the id of the first command but m_nIndex of the popup entry, so
            // Enable(FALSE) greys the popup itself.
            ui.m_nID = it.sub->items[0].id;
        } else {
            ui.m_nID = it.id;
        }
        target->RunUpdateHandler(&ui);
    }
}

CMenu* MenuFromHandle(HMENU h) { return CMenu::FromHandle(h); }

}  // namespace qpwin

using namespace qpwin;

// Works by position, so it changes exactly the entry being updated even when an id occurs twice or
// the entry is a popup without an id.
void CCmdUI::Enable(BOOL on) {
    if (m_pMenu) m_pMenu->EnableMenuItem(m_nIndex, MF_BYPOSITION | (on ? MF_ENABLED : MF_GRAYED));
}

void CCmdUI::SetCheck(int check) {
    if (m_pMenu) m_pMenu->CheckMenuItem(m_nIndex, MF_BYPOSITION | (check ? MF_CHECKED : MF_UNCHECKED));
}

// The bullet mark stays set when on is false; only the check is cleared.
void CCmdUI::SetRadio(BOOL on) {
    if (!m_pMenu) return;
    if (MenuItem* it = FindItem(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION)) it->radio = true;
    SetCheck(on ? 1 : 0);
}

void CCmdUI::SetText(LPCTSTR text) {
    if (!m_pMenu || !text) return;
    if (MenuItem* it = FindItem(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION)) it->text = text;
}

void CWnd::OnInitMenuPopup(CMenu* popup, UINT, BOOL sysMenu) {
    if (!sysMenu) RunMenuUpdatePass(this, popup);
}

// A wrapper from FromHandle does not own its menu, so destroying it leaves the menu alone.
CMenu::~CMenu() {
    if (owns_) DestroyMenu();
}

// Looks in the set directly, because IsLiveMenu would lock the mutex already held here. The
// wrapper is kept in the menu and must not be used after the menu is freed.
CMenu* CMenu::FromHandle(HMENU h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_menuMutex);
    if (!g_menus.count(h)) return nullptr;
    return detail::KeptWrapper<CMenu>(h->wrapper, [h](CMenu& w) {
        if (w.m_hMenu != h) w.m_hMenu = h;
    });
}

// Takes ownership, and refuses when this object already holds a handle, which would otherwise be
// lost.
BOOL CMenu::Attach(HMENU h) {
    if (m_hMenu || !IsLiveMenu(h)) return FALSE;
    m_hMenu = h;
    owns_ = true;
    return TRUE;
}

// Gives up ownership without freeing. Needed before a popup made through a CMenu is handed to a
// parent menu, or this object's destructor would free it while the parent still lists it.
HMENU CMenu::Detach() {
    HMENU h = m_hMenu;
    m_hMenu = nullptr;
    owns_ = false;
    return h;
}

// The old menu goes first, so after a failed load this object holds no menu.
BOOL CMenu::LoadMenu(UINT id) {
    DestroyMenu();
    std::string path = FindResourceFile("menus", id, {".menu"});
    std::string text, err;
    if (path.empty() || !ReadTextFile(path, &text)) {
        std::fprintf(stderr, "menu %u: no resource file\n", id);
        return FALSE;
    }
    HMENU m = ParseMenu(text, &err);
    if (!m) {
        std::fprintf(stderr, "menu %u: %s\n", id, err.c_str());
        return FALSE;
    }
    m_hMenu = m;
    owns_ = true;
    return TRUE;
}

BOOL CMenu::CreatePopupMenu() {
    DestroyMenu();
    m_hMenu = NewMenu();
    owns_ = true;
    return TRUE;
}

// Frees the menu whether or not this object owns it. Both fields are cleared before FreeMenu,
// since nothing here may be touched afterwards.
BOOL CMenu::DestroyMenu() {
    HMENU h = m_hMenu;
    if (!h) return FALSE;
    m_hMenu = nullptr;
    owns_ = false;
    FreeMenu(h);  // last use of this object: it may be the menu's kept wrapper
    return TRUE;
}

int CMenu::GetMenuItemCount() const {
    return IsLiveMenu(m_hMenu) ? static_cast<int>(m_hMenu->items.size()) : -1;
}

UINT CMenu::GetMenuItemID(int pos) const {
    if (!IsLiveMenu(m_hMenu) || pos < 0 || pos >= static_cast<int>(m_hMenu->items.size())) return 0xFFFFFFFFu;
    const MenuItem& it = m_hMenu->items[pos];
    if (it.sub) return 0xFFFFFFFFu;
    return it.separator ? 0 : it.id;
}

// A plain item has a null sub, for which FromHandle gives null.
CMenu* CMenu::GetSubMenu(int pos) const {
    if (!IsLiveMenu(m_hMenu) || pos < 0 || pos >= static_cast<int>(m_hMenu->items.size())) return nullptr;
    return FromHandle(m_hMenu->items[pos].sub);
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
    MenuItem* it = FindItem(m_hMenu, item, flags);
    return it ? StateOf(*it) : 0xFFFFFFFFu;
}

// When nothing is found, text is emptied and 0 returned, the same result as for an item with no
// text. The length counts UTF-16 units.
int CMenu::GetMenuString(UINT item, std::u16string& text, UINT flags) const {
    MenuItem* it = FindItem(m_hMenu, item, flags);
    text = it ? it->text : std::u16string();
    return it ? static_cast<int>(text.size()) : 0;
}

// Replaces the two disabling bits and keeps the rest. With state 0x9 and flags MF_BYPOSITION |
// MF_ENABLED, the old value returned is 0x1 and the state becomes 0x8.
UINT CMenu::EnableMenuItem(UINT item, UINT flags) {
    MenuItem* it = FindItem(m_hMenu, item, flags);
    if (!it) return 0xFFFFFFFFu;
    UINT old = it->state & (MF_GRAYED | MF_DISABLED);
    it->state = (it->state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return old;
}

UINT CMenu::CheckMenuItem(UINT item, UINT flags) {
    MenuItem* it = FindItem(m_hMenu, item, flags);
    if (!it) return 0xFFFFFFFFu;
    UINT old = it->state & MF_CHECKED;
    it->state = (it->state & ~MF_CHECKED) | (flags & MF_CHECKED);
    return old;
}

// Checks one item of a range and unchecks the others, skipping popups and separators. If check
// matches nothing in the range, all its checks are cleared and the result is FALSE.
BOOL CMenu::CheckMenuRadioItem(UINT first, UINT last, UINT check, UINT flags) {
    HMENU owner = nullptr;
    int a = -1, b = -1;
    if (flags & MF_BYPOSITION) {
        if (!IsLiveMenu(m_hMenu) || last >= m_hMenu->items.size() || first > last) return FALSE;
        owner = m_hMenu;
        a = static_cast<int>(first);
        b = static_cast<int>(last);
    } else {
        HMENU o2 = nullptr;
        // Both ends must lie in the same menu, since the range is walked by index in one vector.
        if (!FindItem(m_hMenu, first, flags, &owner, &a) || !FindItem(m_hMenu, last, flags, &o2, &b) || owner != o2)
            return FALSE;
        // Ids need not follow the order of the entries, so the range ends may come out reversed.
        if (a > b) std::swap(a, b);
    }
    bool found = false;
    for (int i = a; i <= b; ++i) {
        MenuItem& it = owner->items[i];
        if (it.sub || it.separator) continue;
        const bool on = (flags & MF_BYPOSITION) ? static_cast<UINT>(i) == check : it.id == check;
        if (on) { it.state |= MF_CHECKED; it.radio = true; found = true; }
        else it.state &= ~MF_CHECKED;
    }
    return found;
}

// Replaces an item in place. Its state is taken wholly from flags, so a check or grey not passed
// again is lost, while a null text keeps the old one.
BOOL CMenu::ModifyMenu(UINT item, UINT flags, UINT_PTR newId, LPCTSTR text) {
    MenuItem* it = FindItem(m_hMenu, item, flags);
    if (!it) return FALSE;
    if (flags & MF_SEPARATOR) {
        if (it->sub) FreeMenu(it->sub);
        *it = MenuItem();
        it->separator = true;
        return TRUE;
    }
    if (flags & MF_POPUP) {
        HMENU sub = reinterpret_cast<HMENU>(newId);
        // The replaced popup is freed, unless the same handle is passed again.
        if (it->sub && it->sub != sub) FreeMenu(it->sub);
        it->sub = sub;
    } else if (!it->sub) {
        it->id = static_cast<UINT>(newId);
    }
    // A popup renamed by position keeps its entries.
    if (text) it->text = text;
    it->separator = false;
    it->state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    return TRUE;
}

// With MF_POPUP, id carries the popup's handle, and the popup then belongs to this menu.
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCTSTR text) {
    if (!IsLiveMenu(m_hMenu)) return FALSE;
    MenuItem it;
    if (flags & MF_SEPARATOR) it.separator = true;
    else if (flags & MF_POPUP) it.sub = reinterpret_cast<HMENU>(id);
    else it.id = static_cast<UINT>(id);
    if (text) it.text = text;
    it.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    m_hMenu->items.push_back(it);
    return TRUE;
}

BOOL CMenu::InsertMenu(UINT item, UINT flags, UINT_PTR id, LPCTSTR text) {
    if (!IsLiveMenu(m_hMenu)) return FALSE;
    size_t pos = m_hMenu->items.size();
    if (flags & MF_BYPOSITION) {
        // A position past the end appends: with three entries, 1 inserts before the second and 9
        // becomes 3.
        if (item < pos) pos = item;
    } else {
        HMENU owner = nullptr;
        int idx = -1;
        // An id found inside a popup gives an index into another vector, so it is not used and the
        // new item goes to the end.
        if (FindItem(m_hMenu, item, flags, &owner, &idx) && owner == m_hMenu) pos = static_cast<size_t>(idx);
    }
    MenuItem it;
    if (flags & MF_SEPARATOR) it.separator = true;
    else if (flags & MF_POPUP) it.sub = reinterpret_cast<HMENU>(id);
    else it.id = static_cast<UINT>(id);
    if (text) it.text = text;
    it.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    m_hMenu->items.insert(m_hMenu->items.begin() + static_cast<long>(pos), it);
    return TRUE;
}

// Takes the entry out but does not free its popup, which stays live for whoever holds the handle.
// DeleteMenu frees it as well.
BOOL CMenu::RemoveMenu(UINT item, UINT flags) {
    HMENU owner = nullptr;
    int idx = -1;
    if (!FindItem(m_hMenu, item, flags, &owner, &idx)) return FALSE;
    owner->items.erase(owner->items.begin() + idx);
    return TRUE;
}

BOOL CMenu::DeleteMenu(UINT item, UINT flags) {
    HMENU owner = nullptr;
    int idx = -1;
    if (!FindItem(m_hMenu, item, flags, &owner, &idx)) return FALSE;
    if (owner->items[idx].sub) FreeMenu(owner->items[idx].sub);
    owner->items.erase(owner->items.begin() + idx);
    return TRUE;
}

namespace {

QString MenuText(const std::u16string& t) {
    // '&' marks the access key; "&&" is a literal ampersand. Qt reads the
    // same convention. A tab separates an accelerator text.
    return QString::fromStdU16String(t);
}

// Rebuilds qm from the current items. The triggered actions write through chosen, which must
// therefore outlive the QMenu.
void FillQMenu(QMenu* qm, HMENU m, HWND owner, UINT* chosen) {
    qm->clear();
    if (!IsLiveMenu(m)) return;
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuItem& it = m->items[i];
        if (it.separator) { qm->addSeparator(); continue; }
        const bool enabled = !(it.state & (MF_GRAYED | MF_DISABLED));
        if (it.sub) {
            QMenu* sub = qm->addMenu(MenuText(it.text));
            sub->setEnabled(enabled);
            // The handler below runs later, when the item vector may have changed, so it captures
            // the handle and index by value and not the item reference.
            HMENU sm = it.sub;
            UINT index = static_cast<UINT>(i);
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, sm, owner, chosen, index] {
                // Handlers may change the popup, so it is filled again after the message and shows
                // their changes. The connection sits on sub, which the refill clears but does not
                // delete.
                Dispatch(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(sm), MAKELPARAM(static_cast<int>(index), 0));
                FillQMenu(sub, sm, owner, chosen);
            });
            FillQMenu(sub, sm, owner, chosen);
            continue;
        }
        QAction* a = qm->addAction(MenuText(it.text));
        a->setData(it.id);
        a->setEnabled(enabled);
        // Must come before setChecked, which has no effect on an action that is not checkable.
        a->setCheckable(it.state & MF_CHECKED);
        a->setChecked(it.state & MF_CHECKED);
        const UINT id = it.id;
        QObject::connect(a, &QAction::triggered, a, [chosen, id] { *chosen = id; });
    }
}

}  // namespace

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT) {
    if (!IsLiveMenu(m_hMenu) || !owner || DisplayLost()) return FALSE;
    UINT chosen = 0;
    HMENU menu = m_hMenu;
    HWND ownerH = owner->m_hWnd;
    // The lambda captures locals by reference and sets chosen, which is read right after this
    // call.
    RunOnUiThread([&] {
        if (!(flags & TPM_NONOTIFY)) Dispatch(ownerH, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
        // The handler just run may have destroyed the menu.
        if (!IsLiveMenu(menu)) return;
        QMenu qm(owner->Widget());
        FillQMenu(&qm, menu, ownerH, &chosen);
        QSize s = qm.sizeHint();
        QPoint at(x, y);
        // Moves the top-left corner so that x and y name the requested edge or centre. For x 500
        // and width 120, right alignment gives 380 and centring 440.
        if (flags & TPM_RIGHTALIGN) at.rx() -= s.width();
        else if (flags & TPM_CENTERALIGN) at.rx() -= s.width() / 2;
        if (flags & TPM_BOTTOMALIGN) at.ry() -= s.height();
        else if (flags & TPM_VCENTERALIGN) at.ry() -= s.height() / 2;
        // The end callback may run at once, before exec has started, when a close would do
        // nothing. The zero timer delays it until the menu's loop runs. Declared after qm, the
        // scope is unregistered before qm is destroyed.
        ModalLoopScope scope([&qm] { QTimer::singleShot(0, &qm, [&qm] { qm.close(); }); });
        qm.exec(at);
    });
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // A chosen value of 0 means no choice, so an item with id 0 posts nothing.
    if (chosen) ::PostMessage(ownerH, WM_COMMAND, chosen, 0);
    return TRUE;
}
