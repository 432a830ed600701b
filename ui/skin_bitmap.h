// Bitmap helpers shared by the painted controls: the bitmap object they keep
// their images in, stretched copies, cutting one frame out of a four-frame
// strip, window regions from a key colour, and split-point stretching that
// makes borders and backgrounds of any size from one small bitmap.
#pragma once

#include <string>

#include "platform/win/afxwin.h"

// A bitmap object with size accessors.
class CEnBitmap : public CBitmap {
public:
    int GetWidth() const;
    int GetHeight() const;
    CRect GetRect() const { return CRect(0, 0, GetWidth(), GetHeight()); }
};

// Stretches the whole bitmap into rc (copy). True.
bool DrawBitmapStretched(const CRect& rc, CEnBitmap& bmp, CDC* dc);
// Stretches src (whole bitmap when null) into dst, colour-on-colour. False
// only when dst is null.
bool CopyBitmapRect(const CRect* src, const CRect* dst, CEnBitmap& bmp, CDC* dc);
// Cuts frame n (1..4, left to right) out of a four-frame strip into out.
// False for an empty strip or a frame number outside 1..4.
bool ExtractStripFrame(CEnBitmap& strip, CEnBitmap& out, int frame);
// A region of the bitmap's pixels that are not transparent: a pixel is
// transparent when each of its red, green and blue values v lies in
// [key, min(255, key + tolerance)] for that channel. The caller owns the
// region; null for an empty bitmap.
HRGN BitmapToRegion(CEnBitmap& bmp, COLORREF key, COLORREF tolerance);
// Builds a bitmap of rc's size from src by split-point stretching (see
// skin_bitmap.cpp). False when src is empty, rc is empty or the split point
// lies outside src.
bool ComposeSkinBitmap(CEnBitmap& src, int splitX, int splitY, const CRect& rc, CEnBitmap& out);
// Composes and copies the result 1:1 into rc of dc. FALSE (nothing drawn)
// when the bitmap cannot be composed.
BOOL DrawSkinBackground(CEnBitmap& src, CDC* dc, int splitX, int splitY, const CRect& rc);

namespace qpui {
// The installed face that stands in for a face the painting asks for:
// "Arial" draws with Liberation Sans (same metrics), the Chinese song face
// with an installed CJK face.
std::u16string FontFace(const std::u16string& face);
// CFont::CreateFont with the face mapped as above.
BOOL CreateSkinFont(CFont& font, int height, int width, int weight, BYTE charSet, BYTE family,
                    const std::u16string& face, BYTE quality = DEFAULT_QUALITY);
}  // namespace qpui
