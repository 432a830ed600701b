// Shadowed text laid out and rendered with FreeType into coverage masks that
// the caller burns into its pictures; the faces are
// found through fontconfig, so no display is needed. Characters the main
// face lacks (for example the degree signs or the full-width colon) come
// from the first installed font that has them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace exportlib {

// How much one shadowed line of text covers each pixel of its rectangle
// (x, y) - (x + width, y + height) of the picture: the shadow and the text,
// 0 (not at all) to 255 (fully), rows top-down. The shadow lies under the
// text.
struct TextMask {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> shadow, text;
    bool Empty() const { return width <= 0 || height <= 0; }
};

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

    // Lays out text with its cell's top left at (x, y), clipped to the
    // rectangle (x, y) - (width, height) of a picture: a shadow one pixel
    // right and down, then the text itself. Each glyph is rendered once per
    // drawer and kept. An empty mask when nothing is visible.
    void Render(std::u16string_view text, int x, int y, int width, int height, TextMask* mask);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Cell height of the overlay font for a picture size: 40 above 960 x 576
// pixels, 25 above 352 x 288, else 14.
int OverlayFontHeight(int width, int height);

}  // namespace exportlib
