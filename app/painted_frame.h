#pragma once
// The painted frame shared by the main window and the pop-out car list.
#include "platform/win/afxwin.h"

// The painted frames of the main and the pop-out window: the hit test
// (10-pixel corners, 3-pixel edges, the client area as caption; defaultHit
// is the window's own answer) and a 16 x 16 caption glyph at its screen
// rectangle.
LRESULT PaintedFrameHit(CWnd& window, CPoint p, LRESULT defaultHit);
void PaintFrameGlyph(CWnd& window, CDC* dc, const CRect& screenRect, UINT bitmap);

// The close, maximise and minimise glyphs of a painted caption, in screen
// coordinates, laid out right to left from the close glyph.
struct CaptionGlyphs {
    CRect close, max, min;
    void Place(CPoint closeTopLeft);
    // Paints the three; the one under the mouse (a screen point) lit.
    void Paint(CWnd& window, CDC* dc, const CPoint* mouse = nullptr) const;
};
