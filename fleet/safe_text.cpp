/*
 * Masks control bytes one for one, so the text keeps its length.
 */
#include "fleet/safe_text.h"

namespace fleet {

std::string SafeLineText(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        // With a signed char, UTF-8 bytes from 0x80 up would compare below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) ch = '?';
    }
    return out;
}

}  // namespace fleet
