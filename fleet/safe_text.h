// Guards for texts that come from DVRs, peers or files before they reach a
// path or a line-based file.
#pragma once

#include <string>
#include <string_view>

namespace fleet {

// Reduces a text to one file-name component: no "/" or "\", no control
// characters, never "." or ".." and never empty. The result is stable, so
// the same car id always gives the same folder.
std::string SafeFileComponent(std::string_view text);

// Replaces CR, LF and every other control character (bytes below 0x20 and
// 0x7F) by '?', so the text cannot start a new line or hide one.
std::string SafeLineText(std::string_view text);

// The bytes of a fixed-size text field up to its first zero byte or its end.
std::string FieldText(const void* field, size_t size);

}  // namespace fleet
