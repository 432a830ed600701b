// Folder and file tests of the platform layer. Paths are "/" paths; the
// wide forms take UTF-16 and are converted to UTF-8 for the system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Longest path, in characters, that the folder functions accept.
constexpr size_t kMaxFolderPath = 259;

// True when path names a folder (or a link to one). One trailing "/" is
// ignored. Empty paths and paths over kMaxFolderPath characters are false.
bool DirectoryExists(std::u16string_view path);
bool DirectoryExists(std::string_view utf8Path);

// Creates every missing level of path (mode 0777 minus the umask) and
// returns DirectoryExists(path). Paths over kMaxFolderPath characters are
// refused.
bool CreateDirectoryPath(std::u16string_view path);
bool CreateDirectoryPath(std::string_view utf8Path);

// True when anything (file, folder, link) has that name.
bool FileExists(std::u16string_view path);
bool FileExists(std::string_view utf8Path);

// Leaves an existing regular file (or the file a link names) readable and
// writable by its owner only (mode 0600). A missing file is no error;
// false when the mode cannot be set.
bool RestrictToOwner(std::string_view utf8Path);

// Reduces a text from outside (a car id, a name from a recording) to one
// file-name component: "/", "\\", ":" and control characters become "_",
// and a result that would be empty, "." or ".." becomes underscores. The
// same text always gives the same component.
std::string SafeFileComponent(std::string_view text);

}  // namespace platform
