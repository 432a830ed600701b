// The program's bitmap and icon resources: id, size, key colour and role.
// The generator (resgen) draws each into resources/bitmaps/<id>.bmp (icons
// into resources/icons/<id>.png) at build time; the table is also what the
// tests check the files against.
#pragma once

#include <cstdint>
#include <vector>

namespace qpwin {

enum class ImageRole {
    Glyph,        // caption glyph: close, maximise, restore, minimise
    Border,       // uniform frame border
    Background,   // panel or strip background
    Strip4,       // four-frame button strip (normal, hover, pressed, disabled)
    Dot,          // slider thumb or knob
    Line,         // slider track line
    ScrollPart,   // scroll bar arrow, track, thumb or corner
    Gauge,        // bar gauge picture, level in `param`
    Alarm,        // numbered warning triangle, number in `param`, lit when `lit`
    Icon,         // window icon
};

struct ImageSpec {
    unsigned id;
    int width, height;
    ImageRole role;
    bool keyed;          // has a key colour that must stay exact
    uint32_t key;        // COLORREF
    uint32_t colour;     // main colour of the drawing (COLORREF)
    int param;           // role detail (glyph kind, level, number, arrow direction)
    bool lit;            // hover/on form
};

// Glyph kinds for ImageRole::Glyph / arrow directions for ScrollPart.
enum : int { kGlyphClose = 0, kGlyphMaximise, kGlyphRestore, kGlyphMinimise,
             kPartUp = 10, kPartDown, kPartLeft, kPartRight, kPartTrackV, kPartTrackH,
             kPartThumbV, kPartThumbH, kPartCorner };

const std::vector<ImageSpec>& ResourceImages();

}  // namespace qpwin
