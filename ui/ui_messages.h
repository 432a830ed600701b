// User messages the painted controls post or use.
#pragma once

#include "platform/win/wintypes.h"

// Timeline slider (wParam = control id, lParam = position).
constexpr UINT WM_QP_SLIDER_DRAG = WM_USER + 100;
constexpr UINT WM_QP_SLIDER_MOVE = WM_USER + 101;
constexpr UINT WM_QP_SLIDER_RELEASE = WM_USER + 102;
constexpr UINT WM_QP_SLIDER_POSTEXT = WM_USER + 103;
constexpr UINT WM_QP_SLIDER_MOVED = WM_USER + 104;
// Volume slider (wParam = control id, lParam = 0..100).
constexpr UINT WM_QP_VOLUME = WM_USER + 113;
// Skinned scroll bars: container re-layout (wParam = WS_VSCROLL bit,
// lParam = WS_EX_LEFTSCROLLBAR bit of the skinned window).
constexpr UINT WM_QP_SCROLL_LAYOUT = WM_USER + 10;
// The HTML tooltip's notification before a tip shows (WM_NOTIFY code).
constexpr UINT PPTTN_DISPLAY = WM_USER + 100;
