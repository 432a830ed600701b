#include "fleet/safe_text.h"

#include <cstring>

namespace fleet {

namespace {
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
}  // namespace

std::string SafeFileComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsControl(c) || ch == '/' || ch == '\\' || ch == ':')
            out.push_back('_');
        else
            out.push_back(ch);
    }
    if (out.empty() || out == "." || out == "..")
        out.assign(out.size() == 0 ? 1 : out.size(), '_');
    return out;
}

std::string SafeLineText(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (IsControl(static_cast<unsigned char>(ch))) ch = '?';
    return out;
}

std::string FieldText(const void* field, size_t size) {
    if (!field) return {};
    const char* p = static_cast<const char*>(field);
    const void* z = std::memchr(p, 0, size);
    return std::string(p, z ? static_cast<const char*>(z) - p : size);
}

}  // namespace fleet
