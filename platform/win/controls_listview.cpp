// List views (report).
#include "platform/win/controls.h"

#include <QTreeWidget>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- list view (report) --------------------------------------------------------------------

LRESULT ListViewProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeListView(WindowData& d, QWidget* parent) {
    auto* t = new Host<QTreeWidget>(d.hwnd, parent);
    t->setRootIsDecorated(false);
    // A QTreeWidget starts with one column. Starting at zero lets InsertColumn count only the
    // columns the program adds.
    t->setColumnCount(0);
    t->setSelectionMode((d.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setAllColumnsShowFocus(true);
    HWND h = d.hwnd;
    // Captures the handle, not the window data, and looks the data up at each signal, so a signal
    // that comes after the data is gone does nothing. The NMHDR is on the stack and valid only
    // during Dispatch.
    auto notify = [h](UINT code) {
        auto dd = FindWindowData(h);
        if (!dd || !dd->parent) return;
        NMHDR nm;
        nm.hwndFrom = h; nm.idFrom = dd->id; nm.code = code;
        Dispatch(dd->parent, WM_NOTIFY, dd->id, reinterpret_cast<LPARAM>(&nm));
    };
    QObject::connect(t, &QTreeWidget::itemSelectionChanged, t, [notify] { notify(LVN_ITEMCHANGED); });
    QObject::connect(t, &QTreeWidget::itemClicked, t, [notify](QTreeWidgetItem*, int) { notify(NM_CLICK); });
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [notify](QTreeWidgetItem*, int) { notify(NM_DBLCLK); });
    return t;
}

}  // namespace qpwin_ctl

// Runs a statement on the UI thread with the tree widget as t. A return inside it leaves only the
// lambda, so each method sets its failure value first and the statement replaces it on success.
// The locals are held by reference, which needs RunOnUiThread to finish before the method goes on.
#define LV_OP(...)                                                 \
    HWND h = m_hWnd;                                                \
    RunOnUiThread([&] {                                             \
        auto* t = W<QTreeWidget>(FindWindowData(h));                \
        if (!t) return;                                             \
        __VA_ARGS__;                                                       \
    });

// A position outside 0 to the column count appends. The header texts are collected, the new one is
// put in among them and all are set again, as the widget itself only adds columns at the end. A
// negative width leaves the widget's default. Returns the position used, or -1 without a widget.
int CListCtrl::InsertColumn(int col, LPCTSTR heading, int format, int width) {
    int r = -1;
    LV_OP({
        int n = t->columnCount();
        int at = (col < 0 || col > n) ? n : col;
        QStringList labels;
        for (int i = 0; i < n; ++i) labels << t->headerItem()->text(i);
        labels.insert(at, QString::fromStdU16String(heading ? heading : u""));
        t->setColumnCount(n + 1);
        t->setHeaderLabels(labels);
        Qt::Alignment a = format == LVCFMT_RIGHT ? Qt::AlignRight : format == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
        t->headerItem()->setTextAlignment(at, a | Qt::AlignVCenter);
        if (width >= 0) t->setColumnWidth(at, width);
        r = at;
    })
    return r;
}

// An index outside 0 to the row count appends, so the caller should go on with the returned index,
// not the one it passed. The tree owns the new item once it is inserted.
int CListCtrl::InsertItem(int index, LPCTSTR text) {
    int r = -1;
    LV_OP({
        int n = t->topLevelItemCount();
        int at = (index < 0 || index > n) ? n : index;
        auto* it = new QTreeWidgetItem;
        it->setText(0, QString::fromStdU16String(text ? text : u""));
        t->insertTopLevelItem(at, it);
        r = at;
    })
    return r;
}

// The first text of a row can be set even before any column exists, which is why the limit is at
// least 1. Any other `sub` has to name an existing column, or FALSE comes back and nothing
// changes.
BOOL CListCtrl::SetItemText(int index, int sub, LPCTSTR text) {
    BOOL r = FALSE;
    LV_OP({
        QTreeWidgetItem* it = t->topLevelItem(index);
        if (!it || sub < 0 || sub >= std::max(1, t->columnCount())) return;
        it->setText(sub, QString::fromStdU16String(text ? text : u""));
        r = TRUE;
    })
    return r;
}

// A row that does not exist gives an empty string, the same as a cell without text.
std::u16string CListCtrl::GetItemText(int index, int sub) const {
    std::u16string r;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) r = it->text(sub).toStdU16String();
    })
    return r;
}

// takeTopLevelItem hands ownership back to the caller, so the item has to be deleted here; for an
// index out of range it gives null and the result stays FALSE.
BOOL CListCtrl::DeleteItem(int index) {
    BOOL r = FALSE;
    LV_OP({
        if (QTreeWidgetItem* it = t->takeTopLevelItem(index)) { delete it; r = TRUE; }
    })
    return r;
}

BOOL CListCtrl::DeleteColumn(int col) {
    BOOL r = FALSE;
    LV_OP({
        const int n = t->columnCount();
        if (col < 0 || col >= n) return;
        // Texts right of the column move one left, header and rows alike.
        QStringList labels;
        for (int i = 0; i < n; ++i)
            if (i != col) labels << t->headerItem()->text(i);
        for (int row = 0; row < t->topLevelItemCount(); ++row) {
            QTreeWidgetItem* it = t->topLevelItem(row);
            // Going left to right reads each text before it is overwritten. Deleting column 1 of 4
            // moves text 2 to 1 and 3 to 2; the last column is then dropped by the lower column
            // count.
            for (int i = col; i + 1 < n; ++i) it->setText(i, it->text(i + 1));
        }
        t->setColumnCount(n - 1);
        if (n > 1) t->setHeaderLabels(labels);
        r = TRUE;
    })
    return r;
}

// Removes the columns only; the rows remain until DeleteAllItems.
BOOL CListCtrl::DeleteAllColumns() {
    LV_OP({
        t->setColumnCount(0);
        t->setHeaderLabels({});
    })
    return TRUE;
}

int CListCtrl::GetColumnWidth(int col) const {
    int r = 0;
    LV_OP({
        if (col >= 0 && col < t->columnCount()) r = t->columnWidth(col);
    })
    return r;
}

// This is a switch, not a counter: after several locks a single UnlockWindowUpdate turns painting
// on again.
void CListCtrl::LockWindowUpdate() { LV_OP(t->setUpdatesEnabled(false)) }

void CListCtrl::UnlockWindowUpdate() {
    LV_OP({
        t->setUpdatesEnabled(true);
        t->viewport()->update();
    })
}

int CListCtrl::GetColumnCount() const {
    int r = 0;
    LV_OP(r = t->columnCount())
    return r;
}

std::u16string CListCtrl::GetColumnText(int col) const {
    std::u16string r;
    LV_OP({
        if (col >= 0 && col < t->columnCount()) r = t->headerItem()->text(col).toStdU16String();
    })
    return r;
}

BOOL CListCtrl::DeleteAllItems() { LV_OP(t->clear()) return TRUE; }

int CListCtrl::GetItemCount() const {
    int r = 0;
    LV_OP(r = t->topLevelItemCount())
    return r;
}

// The value lies in the row's item, under Qt::UserRole of column 0, so it stays with the row when
// others are inserted or deleted before it. DeleteColumn moves only texts and leaves it in place.
BOOL CListCtrl::SetItemData(int index, DWORD_PTR data) {
    BOOL r = FALSE;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) { it->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(data)); r = TRUE; }
    })
    return r;
}

// Gives 0 for a missing row as well as for a row without data, so 0 does not show whether the row
// exists.
DWORD_PTR CListCtrl::GetItemData(int index) const {
    DWORD_PTR r = 0;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) r = static_cast<DWORD_PTR>(it->data(0, Qt::UserRole).toULongLong());
    })
    return r;
}

// Looks only at rows after `start`, so -1 begins at the first. With rows 1 and 4 selected and
// LVNI_SELECTED given, passing each result back in yields 1, 4 and then -1. Without that flag the
// next row is returned whatever its state.
int CListCtrl::GetNextItem(int start, UINT flags) const {
    int r = -1;
    LV_OP({
        for (int i = start + 1; i < t->topLevelItemCount(); ++i) {
            if (!(flags & LVNI_SELECTED) || t->topLevelItem(i)->isSelected()) { r = i; return; }
        }
    })
    return r;
}

// Of the state bits only LVIS_SELECTED has an effect, and only when the mask names it; an existing
// row gives TRUE either way. A real change of selection also fires itemSelectionChanged, so the
// parent gets LVN_ITEMCHANGED for changes made by the program too.
BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    BOOL r = FALSE;
    LV_OP({
        QTreeWidgetItem* it = t->topLevelItem(index);
        if (!it) return;
        if (mask & LVIS_SELECTED) it->setSelected(state & LVIS_SELECTED);
        r = TRUE;
    })
    return r;
}

// Each call sets the selection behaviour afresh: a style without LVS_EX_FULLROWSELECT switches
// from the whole rows set in MakeListView to single cells.
DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    LV_OP({
        t->setSelectionBehavior((style & LVS_EX_FULLROWSELECT) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    })
    return 0;
}
#undef LV_OP
