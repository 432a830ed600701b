/*
 * Creates hidden temporary files and folders under unique names and moves finished output to its
 * final name without overwriting anything. A temporary made in the target's own folder stays on
 * the same file system, which RenameNoReplace needs.
 */
#include "exportlib/output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace exportlib {

// "a/b" gives "a", and "/b" gives "/" rather than an empty string.
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int CreateTempFileIn(const std::string& folder, const std::string& stem, const std::string& suffix,
                     std::string* path) {
    std::string name = folder + "/." + stem + "-XXXXXX" + suffix;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // The suffix length tells mkostemps where the X's end; it overwrites them in place, hence the
    // writable copy. The file starts with mode 0600, so it is widened afterwards. The caller must
    // close the descriptor.
    const int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return -1;
    (void)fchmod(fd, 0644);
    if (path) *path = buf.data();
    return fd;
}

std::string CreateTempFolderIn(const std::string& folder, const std::string& stem) {
    std::string name = folder + "/." + stem + "-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Any other error, such as an existing target, is final. The link fallback cannot move
    // folders.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace exportlib
