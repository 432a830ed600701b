/*
 * Checks the folder helpers on a real file system: which names count as existing, how nested
 * folders are created, and how long a path may be. The tests work below a temporary folder of
 * their own, and creation is judged by the return value together with a separate look at the disk.
 */
#include "platform/fs.h"

#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace platform;
namespace sfs = std::filesystem;

namespace {
// Owns one test's folder; the destructor removes it with its contents, also when the test fails.
struct TempDir {
    TempDir() : path(fixtures::TempDir("fs")) {}
    ~TempDir() { sfs::remove_all(path); }
    std::string path;
};
}  // namespace

TEST(Folders, ExistsWithOrWithoutTrailingSlashAndForFilesNot) {
    TempDir t;
    std::ofstream(t.path + "/file.txt") << "x";
    EXPECT_TRUE(DirectoryExists(t.path));
    EXPECT_TRUE(DirectoryExists(t.path + "/"));
    EXPECT_TRUE(DirectoryExists(Utf8ToU16(t.path + "/")));
    EXPECT_TRUE(DirectoryExists(std::string("/")));
    EXPECT_FALSE(DirectoryExists(t.path + "/file.txt"));
    EXPECT_FALSE(DirectoryExists(t.path + "/none"));
    EXPECT_FALSE(DirectoryExists(std::string()));
    EXPECT_TRUE(FileExists(t.path + "/file.txt"));
    EXPECT_TRUE(FileExists(Utf8ToU16(t.path)));  // folders count as existing names
    EXPECT_FALSE(FileExists(t.path + "/none"));
}

TEST(Folders, CreatesMissingLevels) {
    TempDir t;
    std::u16string deep = Utf8ToU16(t.path + "/a/b\u00E9/c/");
    EXPECT_TRUE(CreateDirectoryPath(deep));
    EXPECT_TRUE(sfs::is_directory(t.path + "/a/b\u00E9/c"));
    EXPECT_TRUE(CreateDirectoryPath(deep));  // already there
    EXPECT_TRUE(CreateDirectoryPath(t.path + "//x//y"));
    EXPECT_TRUE(sfs::is_directory(t.path + "/x/y"));

    // A file in the way makes it fail.
    std::ofstream(t.path + "/blocker") << "x";
    EXPECT_FALSE(CreateDirectoryPath(t.path + "/blocker/sub"));
}

TEST(Folders, RefusesPathsOverTheLimit) {
    TempDir t;
    std::string base = t.path + "/";
    // Pads the path to exactly kMaxFolderPath characters, so that over is one too long and the
    // limit itself is still allowed.
    std::string atLimit = base + std::string(kMaxFolderPath - base.size(), 'd');
    std::string over = atLimit + "e";
    EXPECT_TRUE(CreateDirectoryPath(atLimit));
    EXPECT_TRUE(DirectoryExists(atLimit));
    EXPECT_FALSE(CreateDirectoryPath(over));
    EXPECT_FALSE(sfs::exists(over));
    // The limit counts characters, not bytes.
    std::u16string wide = Utf8ToU16(base);
    while (wide.size() < kMaxFolderPath) wide += (wide.size() % 60 == 0) ? u'/' : u'\u00E9';
    // The slashes keep the added names to 59 characters, 118 bytes in UTF-8. A limit counted in
    // bytes would refuse this path, since each accented letter takes two.
    EXPECT_TRUE(CreateDirectoryPath(wide));
    EXPECT_FALSE(CreateDirectoryPath(wide + u"\u00E9"));
}
