// File-system helpers of the export outputs.
#pragma once

#include <string>
#include <string_view>

namespace exportlib {

// Reduces a text that comes from a recording (a car id) to one safe file
// name component: separators, control characters and characters outside
// printable ASCII become '_', a name of only dots becomes "_"; an empty
// text becomes "_". At most maxLength bytes.
std::string SafeFileComponent(std::string_view text, size_t maxLength = 64);

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// Creates a new, empty file "<folder>/.<stem>-XXXXXX<suffix>" exclusively
// (never an existing one). Returns its descriptor and sets path, or -1.
int CreateTempFileIn(const std::string& folder, const std::string& stem, const std::string& suffix,
                     std::string* path);

// Renames from -> to without replacing an existing `to`. False (nothing
// changed) when `to` exists or the rename fails.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace exportlib
