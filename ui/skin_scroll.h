// Painted scroll bars for any window with standard scroll bars. The window
// is wrapped in a container that takes its place in its parent; painted
// bars sit over the strips where the window keeps its own (hidden) bars and
// pass their scroll messages on to the window.
#pragma once

#include "platform/win/afxwin.h"
#include "ui/ui_messages.h"

namespace qpui {
// The scroll-bar control messages the painted bars answer themselves.
constexpr UINT kSbmSetScrollInfo = 0x00E9, kSbmGetScrollInfo = 0x00EA;
constexpr UINT kBmpArrowUp = 1026, kBmpArrowDown = 1025, kBmpArrowLeft = 1028, kBmpArrowRight = 1030,
               kBmpTrackV = 1031, kBmpTrackH = 1033, kBmpThumbV = 1032, kBmpThumbH = 1027,
               kBmpCorner = 1029;

// Thumb placement of a bar whose track is trackLen pixels long (after the
// two 16-pixel arrows). visible is false when the page covers the range.
struct ThumbPlace {
    int offset = 16;
    unsigned length = 0;
    bool visible = false;
};
ThumbPlace PlaceThumb(const SCROLLINFO& si, int drawPos, int trackLen);
// Position of a thumb dragged by delta pixels from startPos; false when the
// thumb cannot move (it fills the track, or the page covers the range).
bool DragThumbPos(const SCROLLINFO& si, int startPos, int delta, int trackLen, unsigned thumbLen, int* pos);
}  // namespace qpui

class CSkinScroll : public CScrollBar {
public:
    SCROLLINFO m_si;
    BOOL m_bDragThumb = FALSE;
    unsigned m_nThumbLen = 0;
    int m_nDrawPos = 0;
    CPoint m_ptPress;
    CRect m_rcArrow1, m_rcArrow2, m_rcThumb;
    int m_nDragStartPos = 0;
    int m_nArrowDown = 0;

    CSkinScroll();
    bool IsVertical() const { return (GetStyle() & SBS_VERT) != 0; }
    int TrackLength() const;

    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    void OnPaint();
    void OnLButtonDown(UINT flags, CPoint p);
    void OnLButtonUp(UINT flags, CPoint p);
    void OnMouseMove(UINT flags, CPoint p);
    void OnSize(UINT type, int cx, int cy);
    void OnTimer(UINT_PTR id);

protected:
    DECLARE_MESSAGE_MAP()
private:
    void SendScroll(UINT code, int pos = 0);
};

// The plain window the skinned window lives in; what the skinned window
// tells its owner (commands, notifications, owner-draw and colour
// requests) goes on to the container's parent, as before the wrapping.
class CScrollClipWnd : public CWnd {
public:
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
};

class CScrollParent : public CWnd {
public:
    CSkinScroll m_barVert;   // id 101
    CSkinScroll m_barHorz;   // id 100
    CScrollClipWnd m_wndClip;  // id 200
    WNDPROC m_pfnOldProc = nullptr;
    int m_nBarWidth = 0;
    int m_nCorner = 0;
    HWND m_hSkinned = nullptr;
    bool m_bDying = false;

    void OnSize(UINT type, int cx, int cy);
    void OnHScroll(UINT code, UINT pos, CScrollBar* bar);
    void OnVScroll(UINT code, UINT pos, CScrollBar* bar);
    void OnTimer(UINT_PTR id);
    void OnPaint();
    void OnDestroy();
    LRESULT OnScrollLayout(WPARAM w, LPARAM l);
    void PostNcDestroy() override { delete this; }

protected:
    DECLARE_MESSAGE_MAP()
private:
    void PassScroll(UINT msg, int bar, UINT code, UINT pos, CScrollBar* from);
};

CScrollParent* CreateSkinScroll(CWnd* wnd);
bool AttachSkinScroll(CWnd* wnd, CScrollParent* container);
bool DetachSkinScroll(CWnd* wnd);
LRESULT SkinScrollWndProc(HWND h, UINT msg, WPARAM w, LPARAM l);
