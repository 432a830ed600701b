/*
 * Tests, creates and protects paths through POSIX calls, with no state kept between them. The wide
 * overloads convert to UTF-8 and forward, so the rules sit in the narrow versions. Creating a
 * folder path ends in the folder test, which decides its result.
 */
#include "platform/fs.h"

#include "platform/text.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace platform {

namespace {

// Length in UTF-16 units, the unit the folder limit counts in.
size_t WideLength(std::string_view utf8) { return Utf8ToU16(utf8).size(); }

std::string WithoutTrailingSlash(std::string_view path) {
    std::string p(path);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

bool DirectoryExists(std::string_view utf8Path) {
    if (utf8Path.empty() || WideLength(utf8Path) > kMaxFolderPath) return false;
    std::string p = WithoutTrailingSlash(utf8Path);
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::u16string_view path) { return DirectoryExists(U16ToUtf8(path)); }

bool CreateDirectoryPath(std::string_view utf8Path) {
    if (utf8Path.empty() || WideLength(utf8Path) > kMaxFolderPath) return false;
    if (DirectoryExists(utf8Path)) return true;
    std::string p = WithoutTrailingSlash(utf8Path);
    // Runs one step past the last character so that the final level is made too: "a/b//c" tries
    // "a", "a/b" and "a/b//c".
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') continue;
        if (p[i - 1] == '/') continue;  // "//" or the root
        std::string level = p.substr(0, i);
        ::mkdir(level.c_str(), 0777);  // an existing level fails harmlessly
    }
    return DirectoryExists(utf8Path);
}

bool CreateDirectoryPath(std::u16string_view path) { return CreateDirectoryPath(U16ToUtf8(path)); }

bool FileExists(std::string_view utf8Path) {
    if (utf8Path.empty()) return false;
    struct stat st{};
    // lstat does not follow a link, so a dangling one still counts as existing.
    return ::lstat(std::string(utf8Path).c_str(), &st) == 0;
}

bool FileExists(std::u16string_view path) { return FileExists(U16ToUtf8(path)); }

bool RestrictToOwner(std::string_view utf8Path) {
    const std::string path(utf8Path);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    // The mask takes in the set-id and sticky bits, so 04600 is not accepted as 0600.
    if ((st.st_mode & 07777) == 0600) return true;
    return ::chmod(path.c_str(), 0600) == 0;
}

std::string SafeFileComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up are not mistaken for control characters.
        const auto c = static_cast<unsigned char>(ch);
        const bool bad = c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':';
        out.push_back(bad ? '_' : ch);
    }
    // ".." becomes "__", an empty text "_".
    if (out.empty() || out == "." || out == "..") out.assign(out.empty() ? 1 : out.size(), '_');
    return out;
}

}  // namespace platform
