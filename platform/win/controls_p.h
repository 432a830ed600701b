// Internals shared by the source files of the standard controls.
#pragma once

#include <QColor>
#include <QWidget>

#include <memory>

#include "platform/win/controls.h"
#include "platform/win/wnd_p.h"

namespace qpwin_ctl {

using namespace qpwin;

template <class T>
T* W(const std::shared_ptr<WindowData>& d) {
    return d ? dynamic_cast<T*>(d->widget.data()) : nullptr;
}

HWND ParentOf(HWND h);
QColor Q(COLORREF c);

// Asks the parent for the control's colours (WM_CTLCOLOR*) and applies the
// answer to the Qt widget's palette.
void ApplyCtlColor(const std::shared_ptr<WindowData>& d, UINT msg);

// Class procedure of the Qt-backed controls: colours before Qt paints.
LRESULT NativeDefault(HWND h, UINT msg, WPARAM w, LPARAM l, UINT ctlColorMsg);

template <class Q>
QWidget* MakeHost(WindowData& d, QWidget* parent) {
    return new Host<Q>(d.hwnd, parent);
}

// The class procedure and the widget maker of each kind (one file each).
LRESULT PlainProc(HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT ButtonProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeButton(WindowData& d, QWidget* parent);
LRESULT StaticProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeStatic(WindowData& d, QWidget* parent);
LRESULT EditProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeEdit(WindowData& d, QWidget* parent);
LRESULT ListBoxProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeListBox(WindowData& d, QWidget* parent);
LRESULT ComboProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeCombo(WindowData& d, QWidget* parent);
LRESULT ProgressProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeProgress(WindowData& d, QWidget* parent);
LRESULT TrackbarProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeTrackbar(WindowData& d, QWidget* parent);
LRESULT TabProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeTab(WindowData& d, QWidget* parent);
LRESULT DateTimeProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeDateTime(WindowData& d, QWidget* parent);
LRESULT ListViewProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeListView(WindowData& d, QWidget* parent);
LRESULT IpProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeIp(WindowData& d, QWidget* parent);
LRESULT UpDownProc(HWND h, UINT msg, WPARAM w, LPARAM l);
QWidget* MakeUpDown(WindowData& d, QWidget* parent);
LRESULT ScrollBarProc(HWND h, UINT msg, WPARAM w, LPARAM l);

}  // namespace qpwin_ctl
