/*
 * Builds the picture list once, on the first request, and hands out that same list by const
 * reference afterwards. Entries follow the field order of ImageSpec: id, width, height, role,
 * keyed, key, colour, param, lit. Runs of similar pictures come from loops whose index gives both
 * the id and the param. The generator names its files by id, so a repeated id would overwrite an
 * earlier bitmap.
 */
#include "platform/win/resource_images.h"

namespace qpwin {

namespace {

constexpr uint32_t kBlack = 0x000000;
// Smoothing 250 ink over a face of 48 passes through greys near 154. The generator moves those
// from 146 to 162 up to 178, so no picture pixel equals the key.
constexpr uint32_t kPlayKey = 0x9A9A9A;   // RGB(154,154,154)
constexpr uint32_t kAlarmKey = 0x191919;
constexpr uint32_t kGaugeKey = 0x1A1A1A;

std::vector<ImageSpec> Build() {
    std::vector<ImageSpec> v;
    auto add = [&](ImageSpec s) { v.push_back(s); };
    // Colours hold red in the lowest byte: 0x00A5FF is red 255, green 165, blue 0, an orange.
    add({1001, 32, 32, ImageRole::Icon, false, 0, 0x00A5FF, 0, false});
    add({1002, 64, 40, ImageRole::Background, false, 0, 0x333333, 0, false});
    add({1004, 7, 7, ImageRole::Dot, true, kBlack, 0xE0E0E0, 0, false});
    add({1005, 20, 5, ImageRole::Line, false, 0, 0x707070, 0, false});
    add({1006, 200, 100, ImageRole::Background, false, 0, 0x2A2A2A, 0, false});
    // Caption glyphs, 16 x 16: normal and lit forms.
    add({1007, 16, 16, ImageRole::Glyph, false, 0, 0x555555, kGlyphMinimise, false});
    add({1008, 16, 16, ImageRole::Glyph, false, 0, 0x808080, kGlyphMinimise, true});
    add({1009, 16, 16, ImageRole::Glyph, false, 0, 0x555555, kGlyphMaximise, false});
    add({1010, 16, 16, ImageRole::Glyph, false, 0, 0x808080, kGlyphMaximise, true});
    add({1011, 16, 16, ImageRole::Glyph, false, 0, 0x555555, kGlyphClose, false});
    add({1012, 16, 16, ImageRole::Glyph, false, 0, 0x808080, kGlyphClose, true});
    add({1013, 16, 16, ImageRole::Glyph, false, 0, 0x555555, kGlyphRestore, false});
    add({1014, 16, 16, ImageRole::Glyph, false, 0, 0x808080, kGlyphRestore, true});
    // Volume slider.
    add({1022, 20, 5, ImageRole::Line, false, 0, 0xD77800, 0, false});
    add({1023, 20, 5, ImageRole::Line, false, 0, 0xC0C0C0, 0, false});
    add({1024, 32, 31, ImageRole::Dot, true, kBlack, 0xD0D0D0, 0, false});
    // Scroll bar parts.
    add({1025, 16, 16, ImageRole::ScrollPart, false, 0, 0x505050, kPartDown, false});
    add({1026, 16, 16, ImageRole::ScrollPart, false, 0, 0x505050, kPartUp, false});
    // Thumbs, tracks and the corner match no arrow case in the generator, so they get just a face
    // and a frame.
    add({1027, 96, 16, ImageRole::ScrollPart, false, 0, 0x8C8C8C, kPartThumbH, false});
    add({1028, 17, 16, ImageRole::ScrollPart, false, 0, 0x505050, kPartLeft, false});
    add({1029, 16, 16, ImageRole::ScrollPart, false, 0, 0x3C3C3C, kPartCorner, false});
    add({1030, 17, 16, ImageRole::ScrollPart, false, 0, 0x505050, kPartRight, false});
    add({1031, 16, 153, ImageRole::ScrollPart, false, 0, 0x3C3C3C, kPartTrackV, false});
    add({1032, 16, 29, ImageRole::ScrollPart, false, 0, 0x8C8C8C, kPartThumbV, false});
    add({1033, 195, 16, ImageRole::ScrollPart, false, 0, 0x3C3C3C, kPartTrackH, false});
    // Alarm indicators 0..9: off 1039 + 2i, on 1040 + 2i.
    for (int i = 0; i < 10; ++i) {
        // The number shown is one above the index: i = 9 gives ids 1057 and 1058, both showing 10.
        add({static_cast<unsigned>(1039 + 2 * i), 168, 158, ImageRole::Alarm, true, kAlarmKey, 0x808080, i + 1, false});
        add({static_cast<unsigned>(1040 + 2 * i), 168, 158, ImageRole::Alarm, true, kAlarmKey, 0x0000E0, i + 1, true});
    }
    // Panel toggle bar: shown and hidden forms; frame borders.
    add({1059, 3, 20, ImageRole::Background, false, 0, 0x808080, 0, false});
    add({1060, 1047, 6, ImageRole::Border, false, 0, 0x464646, 0, false});
    add({1061, 3, 379, ImageRole::Border, false, 0, 0x464646, 0, false});
    add({1062, 3, 20, ImageRole::Background, false, 0, 0x505050, 0, false});
    add({1063, 1047, 6, ImageRole::Border, false, 0, 0x464646, 0, false});
    add({1064, 3, 379, ImageRole::Border, false, 0, 0x464646, 0, false});
    // Toolbar buttons: 128 x 32 strips on black.
    for (unsigned id = 1065; id <= 1073; ++id)
        add({id, 128, 32, ImageRole::Strip4, true, kBlack, 0xC08040, static_cast<int>(id - 1065), false});
    // Play bar buttons: 192 x 48 strips on RGB(154,154,154).
    for (unsigned id = 1074; id <= 1085; ++id)
        add({id, 192, 48, ImageRole::Strip4, true, kPlayKey, 0x303030, static_cast<int>(id - 1074), false});
    // The params go on from the loop's 0..11, but the generator picks a button's picture by id. A
    // new strip id also needs an entry in its kButtonPictures, or generation stops.
    add({1122, 192, 48, ImageRole::Strip4, true, kPlayKey, 0x303030, 12, false});
    add({1123, 192, 48, ImageRole::Strip4, true, kPlayKey, 0x303030, 13, false});
    // Bar gauge levels 0..15 and the speed panel.
    for (int n = 0; n < 16; ++n)
        add({static_cast<unsigned>(1086 + n), 336, 75, ImageRole::Gauge, true, kGaugeKey, 0x00C8FF, n, false});
    add({1102, 322, 97, ImageRole::Background, false, 0, 0x3A3A3A, 0, false});
    return v;
}

}  // namespace

const std::vector<ImageSpec>& ResourceImages() {
    // A local static is initialised once even when first calls race, and the returned reference
    // stays valid until the program ends.
    static const std::vector<ImageSpec> table = Build();
    return table;
}

}  // namespace qpwin
