// Guard for texts that come from DVRs, peers or files before they reach a
// line-based file. (File-name components go through platform::SafeFileComponent.)
#pragma once

#include <string>
#include <string_view>

namespace fleet {

// Replaces CR, LF and every other control character (bytes below 0x20 and
// 0x7F) by '?', so the text cannot start a new line or hide one.
std::string SafeLineText(std::string_view text);

}  // namespace fleet
