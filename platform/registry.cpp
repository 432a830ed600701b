/*
 * Keys and typed values are kept as sections and prefixed strings in one INI file, read and
 * written through the profile functions. A RegistryKey holds nothing but its path, so each query
 * or change goes back to whatever file RegistryFile names at that moment. Reads pass through
 * ReadRaw and then check the type prefix; writes add the prefix and pass through WriteRaw, which
 * makes the folder first. The mutex covers only the override path, not the file access.
 */
#include "platform/registry.h"

#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/text.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex g_fileMutex;
// Path set by SetRegistryFile; while empty, the environment decides.
std::string g_file;

const char16_t* const kBuiltInKeys[] = {
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl",
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION",
    u"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl",
    u"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION",
};

// These keys open without a section in the file; their values are still looked up there like those
// of other keys.
bool IsBuiltIn(const std::u16string& path) {
    for (const char16_t* k : kBuiltInKeys)
        if (ProfileNameEquals(path, k)) return true;
    return false;
}

// Key paths and value names end up as INI section and key names.
bool ValidName(const std::u16string& s) {
    // These characters would change how the line is parsed: a name "a=b" would read back as name
    // "a".
    for (char16_t c : s)
        if (c == u'\r' || c == u'\n' || c == u'=' || c == u'[' || c == u']') return false;
    return !s.empty();
}

// RegistryFile locks g_fileMutex, which is not recursive, so this must not be called with that
// mutex held.
std::u16string FileW() { return Utf8ToU16(RegistryFile()); }

bool EnsureFolder() {
    std::string f = RegistryFile();
    auto slash = f.rfind('/');
    // A bare file name or a file directly under "/" has no folder to create, so both count as
    // success.
    return slash == std::string::npos || slash == 0 || CreateDirectoryPath(f.substr(0, slash));
}

// Returns the text with its type prefix still on; an invalid name is reported as NotFound without
// touching the file.
RegStatus ReadRaw(const std::u16string& key, const std::u16string& name, std::u16string& raw) {
    if (!ValidName(name)) return RegStatus::NotFound;
    std::vector<char16_t> buf(32768);
    std::u16string file = FileW();
    // A sentinel that no stored value can equal tells "missing" from "empty".
    const char16_t* missing = u"\x01missing";
    GetPrivateProfileString(key.c_str(), name.c_str(), missing, buf.data(),
                            static_cast<uint32_t>(buf.size()), file.c_str());
    raw = buf.data();
    return raw == missing ? RegStatus::NotFound : RegStatus::Ok;
}

bool WriteRaw(const std::u16string& key, const std::u16string& name, const std::u16string& raw) {
    if (!ValidName(name) || !EnsureFolder()) return false;
    return WritePrivateProfileString(key.c_str(), name.c_str(), raw.c_str(), FileW().c_str());
}

}  // namespace

// Worked out anew on each call, so a changed variable takes effect at once. Variables set to an
// empty string count as unset.
std::string RegistryFile() {
    std::lock_guard<std::mutex> lk(g_fileMutex);
    if (!g_file.empty()) return g_file;
    if (const char* f = std::getenv("QP_REGISTRY_FILE"); f && *f) return f;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/QuorvelPlayer/registry.ini";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::string(h) + "/.config/QuorvelPlayer/registry.ini";
    return "/tmp/QuorvelPlayer/registry.ini";
}

void SetRegistryFile(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_fileMutex);
    g_file = path;
}

std::optional<RegistryKey> RegistryKey::OpenExisting(const std::u16string& path) {
    if (!ValidName(path)) return std::nullopt;
    // The built-in list is checked first, so those keys open even when there is no registry file.
    if (IsBuiltIn(path) || ProfileSectionExists(path.c_str(), FileW().c_str()))
        return RegistryKey(path);
    return std::nullopt;
}

std::optional<RegistryKey> RegistryKey::Create(const std::u16string& path) {
    if (!ValidName(path)) return std::nullopt;
    // An existing key returns here, so the empty section below is written only for a key that has
    // none, and built-in keys are not stored.
    if (auto k = OpenExisting(path)) return k;
    if (!EnsureFolder()) return std::nullopt;
    if (!WritePrivateProfileSection(path.c_str(), u"", FileW().c_str())) return std::nullopt;
    return RegistryKey(path);
}

// value is written only on Ok; on any other status the caller's variable keeps its content.
RegStatus RegistryKey::QueryDword(const std::u16string& name, uint32_t& value) const {
    std::u16string raw;
    RegStatus s = ReadRaw(path_, name, raw);
    if (s != RegStatus::Ok) return s;
    const std::u16string prefix = u"dword:";
    // Exactly eight digits must follow the prefix, 14 characters in all, so v cannot overflow 32
    // bits.
    if (raw.size() != prefix.size() + 8 || !ProfileNameEquals(raw.substr(0, prefix.size()), prefix))
        return RegStatus::WrongType;
    uint32_t v = 0;
    for (size_t i = prefix.size(); i < raw.size(); ++i) {
        char16_t c = raw[i];
        uint32_t d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return RegStatus::WrongType;
        // Each digit moves the earlier ones up four bits: "0000001f" reaches 1, then 1 * 16 + 15 =
        // 31.
        v = (v << 4) | d;
    }
    value = v;
    return RegStatus::Ok;
}

RegStatus RegistryKey::QueryString(const std::u16string& name, std::u16string& value) const {
    std::u16string raw;
    RegStatus s = ReadRaw(path_, name, raw);
    if (s != RegStatus::Ok) return s;
    // A bare "sz:" passes and yields an empty string, which keeps an empty value distinct from a
    // missing one.
    if (raw.size() < 3 || !ProfileNameEquals(raw.substr(0, 3), u"sz:")) return RegStatus::WrongType;
    value = raw.substr(3);
    return RegStatus::Ok;
}

bool RegistryKey::SetDword(const std::u16string& name, uint32_t value) {
    static const char hex[] = "0123456789abcdef";
    std::u16string raw = u"dword:";
    // Highest digit first with leading zeros, the fixed width QueryDword demands: 255 becomes
    // "dword:000000ff". shift must be signed for the loop to end below 0.
    for (int shift = 28; shift >= 0; shift -= 4) raw += static_cast<char16_t>(hex[(value >> shift) & 0xF]);
    return WriteRaw(path_, name, raw);
}

bool RegistryKey::SetString(const std::u16string& name, const std::u16string& value) {
    // The prefix keeps the type: a text such as "dword:00000001" is stored behind "sz:" and still
    // reads back as a string.
    return WriteRaw(path_, name, u"sz:" + value);
}

bool RegistryKey::DeleteValue(const std::u16string& name) {
    if (!ValidName(name)) return false;
    // A null value asks the profile function to remove the entry, whereas an empty string would
    // store an empty one.
    return WritePrivateProfileString(path_.c_str(), name.c_str(), nullptr, FileW().c_str());
}

}  // namespace platform
