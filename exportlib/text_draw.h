// Shadowed text drawn into a 24-bit pixel buffer with FreeType; the faces are
// found through fontconfig, so no display is needed. Characters the main
// face lacks (for example the degree signs or the full-width colon) come
// from the first installed font that has them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace exportlib {

class ShadowTextDrawer {
public:
    ShadowTextDrawer();
    ~ShadowTextDrawer();
    ShadowTextDrawer(const ShadowTextDrawer&) = delete;
    ShadowTextDrawer& operator=(const ShadowTextDrawer&) = delete;

    // Loads the font family (fontconfig name, e.g. "Arial") at a cell height
    // of cellHeight pixels (ascent plus descent). False when no font loads.
    bool Create(const std::string& family, int cellHeight);
    bool Ready() const;
    void Destroy();

    // Draws text with its cell's top left at (x, y), clipped to the
    // rectangle (x, y) - (width, height) of a top-down buffer of 3 bytes per
    // pixel and `stride` bytes per row: a shadow one pixel right and down,
    // then the text itself. Colours are 0xRRGGBB-free triplets written as
    // given to bytes 0, 1, 2.
    void Draw(uint8_t* pixels, int width, int height, int stride,
              std::u16string_view text, int x, int y,
              const uint8_t textColour[3], const uint8_t shadowColour[3]);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Cell height of the overlay font for a picture size: 40 above 960 x 576
// pixels, 25 above 352 x 288, else 14.
int OverlayFontHeight(int width, int height);

}  // namespace exportlib
