// Moving between the controls of a dialog with the keyboard, as the dialog
// manager does: Tab and Shift+Tab go from tab stop (WS_TABSTOP) to tab stop
// and enter a group of radio buttons once, at its checked button; the arrow
// keys move within a group (a control with WS_GROUP starts one, the next such
// control starts the next) and check the automatic radio button they reach.
#include <QGuiApplication>

#include <algorithm>

#include "platform/win/controls.h"
#include "platform/win/wnd_p.h"

namespace qpwin {

namespace {

using Data = std::shared_ptr<WindowData>;

bool IsRadio(const Data& d) {
    const DWORD type = d->style & BS_TYPEMASK;
    return d->className == u"Button" && (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON);
}

// A control inside a dialog that is itself a child window (a page) is
// reached from the dialog around it, as one list.
bool IsPage(const Data& d) {
    return d->dialog && (d->style & WS_CHILD);
}

// The control can be given the keyboard now: shown, enabled and of a kind
// that takes it (statics, group boxes and painted buttons do not).
bool CanFocus(const Data& d) {
    QWidget* w = d->widget;
    return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus);
}

// The child windows of h, in the order they were made.
std::vector<Data> Controls(HWND h) {
    std::vector<Data> out;
    for (HWND c : ChildWindows(h)) {
        Data d = FindWindowData(c);
        if (d && (d->style & WS_CHILD) && d->parent == h) out.push_back(d);
    }
    return out;
}

// The controls of dialog h in tab order, pages opened in place.
void TabOrder(HWND h, std::vector<Data>* out) {
    for (const Data& d : Controls(h)) {
        if (IsPage(d)) {
            if (d->widget && d->widget->isVisible()) TabOrder(d->hwnd, out);
        } else {
            out->push_back(d);
        }
    }
}

// The bounds [first, last) of the group of siblings[i].
std::pair<size_t, size_t> GroupOf(const std::vector<Data>& siblings, size_t i) {
    size_t first = i;
    while (first > 0 && !(siblings[first]->style & WS_GROUP)) --first;
    size_t last = i + 1;
    while (last < siblings.size() && !(siblings[last]->style & WS_GROUP)) ++last;
    return {first, last};
}

size_t IndexOf(const std::vector<Data>& list, HWND h) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->hwnd == h) return i;
    return list.size();
}

bool SameGroup(const Data& a, const Data& b) {
    if (a->parent != b->parent) return false;
    const std::vector<Data> siblings = Controls(a->parent);
    const size_t i = IndexOf(siblings, a->hwnd), j = IndexOf(siblings, b->hwnd);
    if (i == siblings.size() || j == siblings.size()) return false;
    return GroupOf(siblings, i) == GroupOf(siblings, j);
}

// The checked radio button of the group of radio d that can take the
// keyboard, else d.
Data CheckedOfGroup(const Data& d) {
    const std::vector<Data> siblings = Controls(d->parent);
    const size_t i = IndexOf(siblings, d->hwnd);
    if (i == siblings.size()) return d;
    const auto [first, last] = GroupOf(siblings, i);
    for (size_t k = first; k < last; ++k) {
        const Data& s = siblings[k];
        if (IsRadio(s) && CanFocus(s) && Dispatch(s->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED) return s;
    }
    return d;
}

// The control of the dialog that has the keyboard (the one holding the focus
// widget, or the control it lies in).
Data FocusControl(HWND dlg, HWND focus, const std::vector<Data>& order) {
    for (HWND h = focus; h;) {
        if (IndexOf(order, h) < order.size()) return FindWindowData(h);
        Data d = FindWindowData(h);
        if (!d || !(d->style & WS_CHILD) || d->parent == dlg) break;
        h = d->parent;
    }
    return nullptr;
}

void GiveFocus(const Data& d, Qt::FocusReason reason) {
    if (d->widget) d->widget->setFocus(reason);
}

bool Tab(HWND dlg, const Data& current, bool back) {
    std::vector<Data> order;
    TabOrder(dlg, &order);
    const size_t n = order.size();
    if (n == 0) return true;
    const size_t at = current ? IndexOf(order, current->hwnd) : n;
    for (size_t k = 1; k <= n; ++k) {
        size_t j = 0;
        if (at == n)
            j = back ? n - k : k - 1;
        else
            j = back ? (at + n - k) % n : (at + k) % n;
        const Data& c = order[j];
        if (!(c->style & WS_TABSTOP) || !CanFocus(c)) continue;
        // A group of radio buttons is one stop: Tab leaves it rather than
        // going to another button of it.
        if (current && IsRadio(current) && IsRadio(c) && c != current && SameGroup(current, c)) continue;
        GiveFocus(IsRadio(c) ? CheckedOfGroup(c) : c, back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }
    return true;
}

// Controls that use the arrow keys themselves: everything but buttons and
// statics, and a multi-line edit also Tab.
bool WantsArrows(const Data& d) {
    return d->className != u"Button" && d->className != u"Static";
}
bool WantsTab(const Data& d) {
    return d->className == u"Edit" && (d->style & ES_MULTILINE);
}

bool Arrow(const Data& current, bool back) {
    const std::vector<Data> siblings = Controls(current->parent);
    const size_t i = IndexOf(siblings, current->hwnd);
    if (i == siblings.size()) return false;
    const auto [first, last] = GroupOf(siblings, i);
    const size_t n = last - first;
    for (size_t k = 1; k < n; ++k) {
        const size_t j = first + (back ? (i - first + n - k) % n : (i - first + k) % n);
        const Data c = siblings[j];
        if (!CanFocus(c)) continue;
        GiveFocus(c, back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        if ((c->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON && IsRadio(c) &&
            Dispatch(c->hwnd, BM_GETCHECK, 0, 0) != BST_CHECKED)
            Dispatch(c->hwnd, BM_CLICK, 0, 0);
        return true;
    }
    return true;
}

} // namespace

bool DialogNavigationKey(HWND dlg, const MSG& m) {
    if (m.message != WM_KEYDOWN) return false;
    const bool tab = m.wParam == VK_TAB;
    const bool arrow =
        m.wParam == VK_LEFT || m.wParam == VK_RIGHT || m.wParam == VK_UP || m.wParam == VK_DOWN;
    if (!tab && !arrow) return false;
    const Qt::KeyboardModifiers mods = QGuiApplication::keyboardModifiers();
    if (mods & (Qt::ControlModifier | Qt::AltModifier)) return false;
    std::vector<Data> order;
    TabOrder(dlg, &order);
    const Data current = FocusControl(dlg, m.hwnd, order);
    if (tab) {
        if (current && WantsTab(current)) return false;
        return Tab(dlg, current, (mods & Qt::ShiftModifier) != 0);
    }
    if (!current || WantsArrows(current)) return false;
    return Arrow(current, m.wParam == VK_LEFT || m.wParam == VK_UP);
}

} // namespace qpwin
