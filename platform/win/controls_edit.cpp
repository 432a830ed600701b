// Edit fields: one line, password, read-only, multi-line and numbers.
#include "platform/win/controls.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- edits ------------------------------------------------------------------------

LRESULT EditProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

// ES_MULTILINE settles which widget backs the field, so the CEdit methods below look for a
// QLineEdit, a QPlainTextEdit or both, and do nothing when the widget is of another kind.
QWidget* MakeEdit(WindowData& d, QWidget* parent) {
    HWND h = d.hwnd;
    if (d.style & ES_MULTILINE) {
        auto* e = new Host<QPlainTextEdit>(h, parent);
        e->setReadOnly(d.style & ES_READONLY);
        e->setLineWrapMode((d.style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        QObject::connect(e, &QPlainTextEdit::textChanged, e, [h] { NotifyParent(h, EN_CHANGE); });
        d.onSetText = [e](const std::u16string& t) {
            QString s = QString::fromStdU16String(t);
            // Callers use CR LF line ends but the widget keeps LF, so text is converted here and
            // back in onGetText: "a", CR LF, "b" is held as three characters and read back as
            // four.
            s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            e->setPlainText(s);
        };
        d.onGetText = [e] {
            QString s = e->toPlainText();
            s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
            return s.toStdU16String();
        };
        return e;
    }
    auto* e = new Host<QLineEdit>(h, parent);
    e->setReadOnly(d.style & ES_READONLY);
    if (d.style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
    // The validator holds back typed characters other than digits; QLineEdit does not apply it to
    // setText. The edit is its parent and deletes it.
    if (d.style & ES_NUMBER) e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
    if (d.style & ES_CENTER) e->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    else if (d.style & ES_RIGHT) e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    e->setFrame(true);
    // textChanged fires for setText as well as for typing, so the parent gets EN_CHANGE for both.
    QObject::connect(e, &QLineEdit::textChanged, e, [h] { NotifyParent(h, EN_CHANGE); });
    d.onSetText = [e](const std::u16string& t) { e->setText(QString::fromStdU16String(t)); };
    d.onGetText = [e] { return e->text().toStdU16String(); };
    return e;
}

}  // namespace qpwin_ctl

void CEdit::SetReadOnly(BOOL on) {
    HWND h = m_hWnd;
    // The lambda holds locals by reference, so this relies on RunOnUiThread returning only after
    // it has run.
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        if (on) d->style |= ES_READONLY; else d->style &= ~ES_READONLY;
        if (auto* e = W<QLineEdit>(d)) e->setReadOnly(on);
        if (auto* e = W<QPlainTextEdit>(d)) e->setReadOnly(on);
    });
}

void CEdit::LimitText(int chars) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        // Zero or less goes back to 32767, QLineEdit's own default limit.
        if (auto* e = W<QLineEdit>(FindWindowData(h))) e->setMaxLength(chars > 0 ? chars : 32767);
    });
}

void CEdit::SetSel(int start, int end) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        if (auto* e = W<QLineEdit>(FindWindowData(h))) {
            // setSelection takes a length, not an end: 2 and 5 select the three characters at 2, 3
            // and 4.
            if (start == 0 && end == -1) e->selectAll();
            else if (start == -1) e->deselect();
            else e->setSelection(start, end - start);
        }
    });
}

void CEdit::ReplaceSel(LPCTSTR text) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        // insert replaces the selection, or adds at the cursor when there is none; null text
        // counts as empty.
        if (auto* e = W<QLineEdit>(d)) e->insert(QString::fromStdU16String(text ? text : u""));
        if (auto* e = W<QPlainTextEdit>(d)) e->insertPlainText(QString::fromStdU16String(text ? text : u""));
    });
}
