// File-system helpers of the export outputs.
#pragma once

#include <string>
#include <string_view>

namespace exportlib {

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// Creates a new, empty file "<folder>/.<stem>-XXXXXX<suffix>" exclusively
// (never an existing one). Returns its descriptor and sets path, or -1.
int CreateTempFileIn(const std::string& folder, const std::string& stem, const std::string& suffix,
                     std::string* path);

// Creates a new folder "<folder>/.<stem>-XXXXXX" (mode 0700) that nobody
// else can write into. Returns its path, or "" when it cannot be made.
std::string CreateTempFolderIn(const std::string& folder, const std::string& stem);

// Renames from -> to without replacing an existing `to`. False (nothing
// changed) when `to` exists or the rename fails.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace exportlib
