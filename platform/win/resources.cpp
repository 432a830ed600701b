/*
 * Finds resource files by id under a folder that can be changed while the program runs; the mutex
 * guards the folder text, and callers get copies of it.
 */
#include "platform/win/resources.h"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "platform/kernel.h"

namespace qpwin {

namespace {
std::mutex g_mutex;
std::string g_folder;

bool IsFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::string ResourceFolder() {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_folder.empty()) return g_folder;
    }
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("QP_RESOURCE_DIR"); env && *env) return env;
    return platform::ProgramFolder() + "/resources";
}

// Trailing slashes go, so "res//" becomes "res" while "/" stays; an empty text brings back the
// fallbacks.
void SetResourceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_folder = folder;
    while (g_folder.size() > 1 && g_folder.back() == '/') g_folder.pop_back();
}

std::string FindResourceFile(const std::string& kind, UINT id,
                             std::initializer_list<const char*> exts) {
    const std::string base = ResourceFolder() + "/" + kind + "/" + std::to_string(id);
    for (const char* ext : exts) {
        std::string p = base + ext;
        if (IsFile(p)) return p;
    }
    return {};
}

}  // namespace qpwin
