/*
 * Turns a line of UTF-16 text into two coverage planes, one for the text and one for its shadow.
 * Create asks fontconfig for a sorted list of font files and opens the first as the main face;
 * later files are opened only while looking for a character. Render converts the text to code
 * points, finds a face for each, places the glyph bitmaps along a pen position and adds them to
 * planes cut to the visible part. Faces, character lookups and glyphs are cached in Impl without a
 * lock, so calls on one drawer must not overlap.
 */
#include "exportlib/text_draw.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace exportlib {

namespace {

// fontconfig keeps process-wide state; its queries are serialised here.
std::mutex& FontconfigLock() {
    static std::mutex m;
    return m;
}

struct FontFile {
    std::string path;
    int index = 0;
    FcCharSet* charset = nullptr;  // owned by the font set
};

}  // namespace

struct ShadowTextDrawer::Impl {
    FT_Library lib = nullptr;
    int cellHeight = 0;
    FcFontSet* fonts = nullptr;            // sorted candidates, best first
    std::vector<FontFile> files;           // same order as fonts
    // Null marks a file that failed to open or to take the size, so it is not tried again.
    std::map<size_t, FT_Face> faces;       // by index into files
    std::map<char32_t, int> faceForChar;   // -1: no font has it

    // A rendered glyph: its coverage bitmap, where it lies from the pen
    // (left, top above the baseline) and how far it moves the pen.
    struct Glyph {
        bool ok = false;
        int left = 0, top = 0, width = 0, rows = 0, advance = 0;
        std::vector<uint8_t> pixels;  // width x rows
    };
    // Render holds pointers to these glyphs while it adds more, which works because a std::map
    // never moves its elements.
    std::map<std::pair<FT_Face, FT_UInt>, Glyph> glyphs;

    const Glyph& Rendered(FT_Face f, FT_UInt g) {
        // The entry goes in before the load, so a glyph that fails is remembered with ok false and
        // not loaded again.
        auto [it, fresh] = glyphs.try_emplace({f, g});
        Glyph& out = it->second;
        if (!fresh) return out;
        if (FT_Load_Glyph(f, g, FT_LOAD_RENDER) != 0) return out;
        const FT_GlyphSlot slot = f->glyph;
        // The advance is in 1/64 pixel; adding 32 rounds to the nearest pixel, so 480 (7.5 pixels)
        // gives 512 >> 6 = 8.
        out.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        out.ok = true;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return out;  // advances, draws nothing
        out.left = slot->bitmap_left;
        out.top = slot->bitmap_top;
        out.width = static_cast<int>(bm.width);
        out.rows = static_cast<int>(bm.rows);
        out.pixels.resize(size_t(out.width) * size_t(out.rows));
        // Rows are copied one at a time because pitch, the byte step between FreeType's rows, may
        // differ from the width, while pixels is packed.
        for (int r = 0; r < out.rows; ++r)
            std::copy_n(bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch, out.width,
                        out.pixels.begin() + static_cast<ptrdiff_t>(r) * out.width);
        return out;
    }

    ~Impl() {
        // Faces belong to the library, so they are released before it.
        for (auto& [i, f] : faces) FT_Done_Face(f);
        faces.clear();
        if (lib) FT_Done_FreeType(lib);
        if (fonts) {
            std::lock_guard<std::mutex> g(FontconfigLock());
            FcFontSetDestroy(fonts);
        }
    }

    FT_Face Face(size_t i) {
        auto it = faces.find(i);
        if (it != faces.end()) return it->second;
        FT_Face face = nullptr;
        if (FT_New_Face(lib, files[i].path.c_str(), files[i].index, &face) != 0) {
            faces[i] = nullptr;
            return nullptr;
        }
        FT_Size_RequestRec req{};
        req.type = FT_SIZE_REQUEST_TYPE_CELL;  // height = ascent + descent
        // Sizes are in 1/64 pixel: a cell of 25 pixels is requested as 1600.
        req.height = static_cast<FT_Long>(cellHeight) << 6;
        if (FT_Request_Size(face, &req) != 0 &&
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(cellHeight)) != 0) {
            FT_Done_Face(face);
            face = nullptr;
        }
        faces[i] = face;
        return face;
    }

    // The face that draws c, or null when no installed font has it.
    FT_Face FaceFor(char32_t c, FT_UInt& glyph) {
        auto known = faceForChar.find(c);
        if (known != faceForChar.end()) {
            if (known->second < 0) return nullptr;
            FT_Face f = Face(static_cast<size_t>(known->second));
            // Only the face is remembered per character, so the glyph index is looked up again.
            glyph = f ? FT_Get_Char_Index(f, c) : 0;
            return f;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            // The main face is asked whatever its charset says; a later file is skipped unopened
            // when its charset lacks the character.
            if (i > 0 && files[i].charset && !FcCharSetHasChar(files[i].charset, c)) continue;
            FT_Face f = Face(i);
            if (!f) continue;
            FT_UInt g = FT_Get_Char_Index(f, c);
            // Index 0 is FreeType's answer for a character the face lacks.
            if (g == 0) continue;
            faceForChar[c] = static_cast<int>(i);
            glyph = g;
            return f;
        }
        faceForChar[c] = -1;
        return nullptr;
    }
};

ShadowTextDrawer::ShadowTextDrawer() = default;
ShadowTextDrawer::~ShadowTextDrawer() = default;

bool ShadowTextDrawer::Ready() const { return impl_ != nullptr; }
void ShadowTextDrawer::Destroy() { impl_.reset(); }

bool ShadowTextDrawer::Create(const std::string& family, int cellHeight) {
    // The old font goes first, so after a failed Create the drawer is not ready.
    Destroy();
    if (cellHeight <= 0) return false;
    auto impl = std::make_unique<Impl>();
    impl->cellHeight = cellHeight;
    if (FT_Init_FreeType(&impl->lib) != 0) {
        impl->lib = nullptr;
        return false;
    }
    {
        // This block must end before impl can be destroyed with a font set in it: ~Impl takes the
        // same mutex, which is not recursive.
        std::lock_guard<std::mutex> g(FontconfigLock());
        if (!FcInit()) return false;
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
        if (!pat) return false;
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result = FcResultNoMatch;
        // FcTrue trims fonts that add no characters to those before them. The charset pointers
        // taken below point into this set, so it has to live as long as files.
        impl->fonts = FcFontSort(nullptr, pat, FcTrue, nullptr, &result);
        FcPatternDestroy(pat);
        if (!impl->fonts) return false;
        for (int i = 0; i < impl->fonts->nfont; ++i) {
            FcPattern* p = impl->fonts->fonts[i];
            FcChar8* file = nullptr;
            if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
            FontFile ff;
            ff.path = reinterpret_cast<const char*>(file);
            FcPatternGetInteger(p, FC_INDEX, 0, &ff.index);
            FcPatternGetCharSet(p, FC_CHARSET, 0, &ff.charset);
            impl->files.push_back(ff);
        }
    }
    if (impl->files.empty()) return false;
    // Render uses the main face without a null check, so a drawer whose first file does not load
    // is never put in place.
    if (!impl->Face(0)) return false;
    impl_ = std::move(impl);
    return true;
}

namespace {

// Adds a glyph's coverage to a mask plane (w x h at ox, oy), clipped to
// the plane: two coverages a and b together cover a + b - a x b.
void AddGlyph(std::vector<uint8_t>& plane, int ox, int oy, int w, int h, const uint8_t* glyph, int gw, int gh,
              int gx, int gy) {
    const int x0 = std::max(gx, ox), x1 = std::min(gx + gw, ox + w);
    const int y0 = std::max(gy, oy), y1 = std::min(gy + gh, oy + h);
    for (int py = y0; py < y1; ++py) {
        const uint8_t* src = glyph + static_cast<ptrdiff_t>(py - gy) * gw;
        uint8_t* dst = plane.data() + static_cast<ptrdiff_t>(py - oy) * w;
        for (int px = x0; px < x1; ++px) {
            const unsigned a = src[px - gx];
            if (a == 0) continue;
            const unsigned c = dst[px - ox];
            // The product is rounded, so 128 over 128 gives 256 - 64 = 192. Full coverage stays at
            // 255 whatever is added, so the sum always fits a byte.
            dst[px - ox] = static_cast<uint8_t>(c + a - (c * a + 127) / 255);
        }
    }
}

std::u32string ToCodePoints(std::u16string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A
            // surrogate without its partner becomes U+FFFD below.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

void ShadowTextDrawer::Render(std::u16string_view text, int x, int y, int width, int height, TextMask* mask) {
    if (!mask) return;
    // Set before the checks, so every early return leaves an empty mask even if the caller reuses
    // one.
    mask->width = mask->height = 0;
    if (!impl_ || text.empty() || width <= 0 || height <= 0) return;
    const int clipX0 = std::max(x, 0), clipY0 = std::max(y, 0);
    const int clipX1 = width, clipY1 = height;
    if (clipX0 >= clipX1 || clipY0 >= clipY1) return;

    FT_Face main = impl_->Face(0);
    // Rounds the ascent up to whole pixels: 1217 (just over 19) gives 1280 >> 6 = 20.
    const int ascent = static_cast<int>((main->size->metrics.ascender + 63) >> 6);
    const int baseline = y + ascent;

    // Place the glyphs; the shadow of each lies one pixel right and down.
    struct Placed { const Impl::Glyph* glyph; int x, y; };
    std::vector<Placed> placed;
    int pen = x;
    FT_Face prevFace = nullptr;
    FT_UInt prevGlyph = 0;
    // The box starts inside out, so it stays empty if no glyph has pixels.
    int bx0 = clipX1, by0 = clipY1, bx1 = clipX0, by1 = clipY0;
    for (char32_t c : ToCodePoints(text)) {
        if (c < 0x20) continue;
        FT_UInt g = 0;
        FT_Face f = impl_->FaceFor(c, g);
        // No font has the character: the main face's replacement character stands in, then its
        // question mark. If it has neither, g is 0, the face's missing-glyph shape.
        if (!f) {
            f = main;
            g = FT_Get_Char_Index(main, 0xFFFD);
            if (!g) g = FT_Get_Char_Index(main, '?');
        }
        // Kerning pairs exist only within one face, so a change of face starts afresh.
        if (prevFace == f && prevGlyph && FT_HAS_KERNING(f)) {
            FT_Vector k{};
            if (FT_Get_Kerning(f, prevGlyph, g, FT_KERNING_DEFAULT, &k) == 0) pen += static_cast<int>(k.x >> 6);
        }
        const Impl::Glyph& glyph = impl_->Rendered(f, g);
        if (!glyph.ok) continue;
        if (!glyph.pixels.empty()) {
            const Placed p{&glyph, pen + glyph.left, baseline - glyph.top};
            placed.push_back(p);
            bx0 = std::min(bx0, p.x);
            by0 = std::min(by0, p.y);
            // The extra pixel right and below makes room for the shadow.
            bx1 = std::max(bx1, p.x + glyph.width + 1);
            by1 = std::max(by1, p.y + glyph.rows + 1);
        }
        pen += glyph.advance;
        prevFace = f;
        prevGlyph = g;
        // The rest of a long text would start beyond the right edge, so its layout stops here.
        if (pen >= clipX1 + 2) break;
    }
    bx0 = std::max(bx0, clipX0);
    by0 = std::max(by0, clipY0);
    bx1 = std::min(bx1, clipX1);
    by1 = std::min(by1, clipY1);
    if (bx0 >= bx1 || by0 >= by1) return;
    mask->x = bx0;
    mask->y = by0;
    mask->width = bx1 - bx0;
    mask->height = by1 - by0;
    const size_t n = size_t(mask->width) * size_t(mask->height);
    mask->shadow.assign(n, 0);
    mask->text.assign(n, 0);
    for (const Placed& p : placed) {
        const Impl::Glyph& g = *p.glyph;
        AddGlyph(mask->shadow, bx0, by0, mask->width, mask->height, g.pixels.data(), g.width, g.rows, p.x + 1,
                 p.y + 1);
        AddGlyph(mask->text, bx0, by0, mask->width, mask->height, g.pixels.data(), g.width, g.rows, p.x, p.y);
    }
}

int OverlayFontHeight(int width, int height) {
    // The product is widened first so that it cannot overflow an int. The limits themselves belong
    // to the smaller size: 960 x 576 gives 25 and 352 x 288 gives 14.
    const long long area = static_cast<long long>(width) * height;
    if (area > 960LL * 576) return 40;
    if (area > 352LL * 288) return 25;
    return 14;
}

}  // namespace exportlib
