// Combo boxes.
#include "platform/win/controls.h"

#include <QComboBox>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- combo box --------------------------------------------------------------------

LRESULT ComboProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeCombo(WindowData& d, QWidget* parent) {
    auto* c = new Host<QComboBox>(d.hwnd, parent);
    // Two-bit type field; the drop-down list type (3) is the one that gets no edit line.
    const DWORD type = d.style & 0x3;
    c->setEditable(type == CBS_DROPDOWN || type == CBS_SIMPLE);
    HWND h = d.hwnd;
    // activated fires for a choice by the user, not for setCurrentIndex, so SetCurSel does not
    // send CBN_SELCHANGE.
    QObject::connect(c, qOverload<int>(&QComboBox::activated), c, [h](int) { NotifyParent(h, CBN_SELCHANGE); });
    if (c->isEditable()) {
        // Unlike activated, this also fires when the program changes the text, so setting the
        // window text can reach the parent as CBN_EDITCHANGE.
        QObject::connect(c, &QComboBox::editTextChanged, c, [h](const QString&) { NotifyParent(h, CBN_EDITCHANGE); });
        d.onSetText = [c](const std::u16string& t) { c->setEditText(QString::fromStdU16String(t)); };
    }
    d.onGetText = [c] { return c->currentText().toStdU16String(); };
    // The template height includes the drop-down list; the box itself is
    // one line high.
    d.maxHeight = c->sizeHint().height();
    return c;
}

}  // namespace qpwin_ctl

// Runs the body on the UI thread with the widget as c. The body captures locals by reference, so
// RunOnUiThread must finish before the method returns its result. A return inside the body leaves
// the lambda, not the method, and a missing widget leaves the result at its initial value. It
// declares h, so use it once per scope.
#define COMBO_OP(...)                                  \
    HWND h = m_hWnd;                                    \
    RunOnUiThread([&] {                                 \
        auto* c = W<QComboBox>(FindWindowData(h));      \
        if (!c) return;                                 \
        __VA_ARGS__;                                    \
    });

int CComboBox::AddString(LPCTSTR text) {
    int r = -1;
    auto d = FindWindowData(m_hWnd);
    const bool sorted = d && (d->style & CBS_SORT);
    COMBO_OP({
        QString s = QString::fromStdU16String(text ? text : u"");
        int at = c->count();
        if (sorted) {
            // Finds the first item greater than the new text, ignoring case. Adding "Mango" to
            // "apple", "Pear" gives index 1; an equal text goes after the existing ones, and with
            // nothing greater the item is appended.
            for (int i = 0; i < c->count(); ++i)
                if (c->itemText(i).compare(s, Qt::CaseInsensitive) > 0) { at = i; break; }
        }
        c->insertItem(at, s);
        r = at;
    })
    return r;
}

// An index below zero or past the end appends. The position is taken as given even with CBS_SORT,
// so mixing this with AddString can break the order that AddString searches by.
int CComboBox::InsertString(int index, LPCTSTR text) {
    int r = -1;
    COMBO_OP({
        int at = (index < 0 || index > c->count()) ? c->count() : index;
        c->insertItem(at, QString::fromStdU16String(text ? text : u""));
        r = at;
    })
    return r;
}

// Returns the number of items left, so 0 is a success (the last item went) and -1 a failure.
int CComboBox::DeleteString(UINT index) {
    int r = -1;
    COMBO_OP({
        if (static_cast<int>(index) < c->count()) { c->removeItem(static_cast<int>(index)); r = c->count(); }
    })
    return r;
}

void CComboBox::ResetContent() { COMBO_OP(c->clear()) }

int CComboBox::GetCount() const {
    int r = 0;
    COMBO_OP(r = c->count())
    return r;
}

int CComboBox::GetCurSel() const {
    int r = -1;
    COMBO_OP(r = c->currentIndex())
    return r;
}

// An index out of range clears the selection and returns -1. For a deliberate -1 that result is
// therefore no error.
int CComboBox::SetCurSel(int index) {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { c->setCurrentIndex(index); r = index; }
        else c->setCurrentIndex(-1);
    })
    return r;
}

// Returns the length in UTF-16 units, so 0 means an empty item and -1 a bad index. On failure text
// keeps its old content.
int CComboBox::GetLBText(int index, std::u16string& text) const {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { text = c->itemText(index).toStdU16String(); r = static_cast<int>(text.size()); }
    })
    return r;
}

// Gives 0 for a bad index as well as for an item with no data, so the two cannot be told apart by
// the result.
DWORD_PTR CComboBox::GetItemData(int index) const {
    DWORD_PTR r = 0;
    COMBO_OP({
        if (index >= 0 && index < c->count()) r = static_cast<DWORD_PTR>(c->itemData(index).toULongLong());
    })
    return r;
}

// Stored as a 64-bit unsigned value so that a pointer fits without loss; GetItemData reads it back
// the same way. Returns 0 on success.
int CComboBox::SetItemData(int index, DWORD_PTR data) {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { c->setItemData(index, QVariant::fromValue<qulonglong>(data)); r = 0; }
    })
    return r;
}
#undef COMBO_OP
