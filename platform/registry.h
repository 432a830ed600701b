// A small stand-in for the system registry: keys are sections of an INI
// file, values are "name=dword:XXXXXXXX" (32-bit number, hexadecimal) or
// "name=sz:text". The file is $QP_REGISTRY_FILE, else
// $XDG_CONFIG_HOME/QuorvelPlayer/registry.ini, else
// $HOME/.config/QuorvelPlayer/registry.ini; tests may point it elsewhere.
//
// Key paths are written as on Windows, "HKEY_LOCAL_MACHINE\\SOFTWARE\\...",
// and compared without regard to case. Keys that every Windows system has
// (the browser feature-control keys) exist here too without being stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

std::string RegistryFile();
void SetRegistryFile(const std::string& path);  // empty: back to the default

enum class RegStatus { Ok, NotFound, WrongType, Failed };

class RegistryKey {
public:
    // Opens an existing key; never creates one.
    static std::optional<RegistryKey> OpenExisting(const std::u16string& path);
    // Opens a key, creating it (and the registry file) when missing.
    static std::optional<RegistryKey> Create(const std::u16string& path);

    const std::u16string& Path() const { return path_; }

    RegStatus QueryDword(const std::u16string& name, uint32_t& value) const;
    RegStatus QueryString(const std::u16string& name, std::u16string& value) const;
    bool SetDword(const std::u16string& name, uint32_t value);
    bool SetString(const std::u16string& name, const std::u16string& value);
    bool DeleteValue(const std::u16string& name);

private:
    explicit RegistryKey(std::u16string path) : path_(std::move(path)) {}
    std::u16string path_;
};

}  // namespace platform
