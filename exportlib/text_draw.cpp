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
    std::map<size_t, FT_Face> faces;       // by index into files
    std::map<char32_t, int> faceForChar;   // -1: no font has it

    ~Impl() {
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
            glyph = f ? FT_Get_Char_Index(f, c) : 0;
            return f;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            if (i > 0 && files[i].charset && !FcCharSetHasChar(files[i].charset, c)) continue;
            FT_Face f = Face(i);
            if (!f) continue;
            FT_UInt g = FT_Get_Char_Index(f, c);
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
    Destroy();
    if (cellHeight <= 0) return false;
    auto impl = std::make_unique<Impl>();
    impl->cellHeight = cellHeight;
    if (FT_Init_FreeType(&impl->lib) != 0) {
        impl->lib = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(FontconfigLock());
        if (!FcInit()) return false;
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
        if (!pat) return false;
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result = FcResultNoMatch;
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
    if (!impl->Face(0)) return false;
    impl_ = std::move(impl);
    return true;
}

namespace {

void BlendGlyph(uint8_t* pixels, int stride, const FT_Bitmap& bm, int left, int top,
                int clipX0, int clipY0, int clipX1, int clipY1, const uint8_t colour[3]) {
    for (unsigned row = 0; row < bm.rows; ++row) {
        const int py = top + static_cast<int>(row);
        if (py < clipY0 || py >= clipY1) continue;
        const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch;
        uint8_t* dstRow = pixels + static_cast<ptrdiff_t>(py) * stride;
        for (unsigned col = 0; col < bm.width; ++col) {
            const int px = left + static_cast<int>(col);
            if (px < clipX0 || px >= clipX1) continue;
            const unsigned a = src[col];
            if (a == 0) continue;
            uint8_t* d = dstRow + px * 3;
            for (int k = 0; k < 3; ++k)
                d[k] = static_cast<uint8_t>((colour[k] * a + d[k] * (255 - a) + 127) / 255);
        }
    }
}

std::u32string ToCodePoints(std::u16string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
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

void ShadowTextDrawer::Draw(uint8_t* pixels, int width, int height, int stride,
                            std::u16string_view text, int x, int y,
                            const uint8_t textColour[3], const uint8_t shadowColour[3]) {
    if (!impl_ || !pixels || text.empty() || width <= 0 || height <= 0) return;
    const int clipX0 = std::max(x, 0), clipY0 = std::max(y, 0);
    const int clipX1 = width, clipY1 = height;
    if (clipX0 >= clipX1 || clipY0 >= clipY1) return;

    FT_Face main = impl_->Face(0);
    const int ascent = static_cast<int>((main->size->metrics.ascender + 63) >> 6);
    const int baseline = y + ascent;

    // Render each glyph once and place it twice: the shadow, then the text.
    struct Placed { FT_Face face; FT_UInt glyph; int penX; };
    std::vector<Placed> placed;
    int pen = x;
    FT_Face prevFace = nullptr;
    FT_UInt prevGlyph = 0;
    for (char32_t c : ToCodePoints(text)) {
        if (c < 0x20) continue;
        FT_UInt g = 0;
        FT_Face f = impl_->FaceFor(c, g);
        if (!f) {
            f = main;
            g = FT_Get_Char_Index(main, 0xFFFD);
            if (!g) g = FT_Get_Char_Index(main, '?');
        }
        if (prevFace == f && prevGlyph && FT_HAS_KERNING(f)) {
            FT_Vector k{};
            if (FT_Get_Kerning(f, prevGlyph, g, FT_KERNING_DEFAULT, &k) == 0) pen += static_cast<int>(k.x >> 6);
        }
        if (FT_Load_Glyph(f, g, FT_LOAD_DEFAULT) != 0) continue;
        placed.push_back({f, g, pen});
        pen += static_cast<int>((f->glyph->advance.x + 32) >> 6);
        prevFace = f;
        prevGlyph = g;
        if (pen >= clipX1 + 2) break;
    }
    for (int pass = 0; pass < 2; ++pass) {
        const int off = pass == 0 ? 1 : 0;
        const uint8_t* colour = pass == 0 ? shadowColour : textColour;
        for (const Placed& p : placed) {
            if (FT_Load_Glyph(p.face, p.glyph, FT_LOAD_RENDER) != 0) continue;
            FT_GlyphSlot slot = p.face->glyph;
            if (slot->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
            BlendGlyph(pixels, stride, slot->bitmap, p.penX + slot->bitmap_left + off,
                       baseline - slot->bitmap_top + off, clipX0, clipY0, clipX1, clipY1, colour);
        }
    }
}

int OverlayFontHeight(int width, int height) {
    const long long area = static_cast<long long>(width) * height;
    if (area > 960LL * 576) return 40;
    if (area > 352LL * 288) return 25;
    return 14;
}

}  // namespace exportlib
