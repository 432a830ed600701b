// Tiny "--name value" argument reader for the simulator programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace qpsim {

class Args {
public:
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0) { bad_ = a; continue; }
            a = a.substr(2);
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) values_[a] = argv[++i];
            else values_[a] = "1";
        }
    }
    bool Has(const std::string& k) const { return values_.count(k) != 0; }
    std::string Str(const std::string& k, const std::string& def = "") const {
        auto it = values_.find(k);
        return it == values_.end() ? def : it->second;
    }
    // Numbers in decimal or 0x hex; a bad number falls back to def and is
    // remembered as an error.
    uint64_t Num(const std::string& k, uint64_t def, uint64_t max) {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        char* end = nullptr;
        unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
        if (!end || *end || it->second.empty() || v > max) {
            bad_ = "--" + k + " " + it->second;
            return def;
        }
        return v;
    }
    // The password comes from QP_SIM_PASSWORD when not given, so that it
    // need not appear in a process list.
    std::string Password() const {
        if (Has("password")) return Str("password");
        const char* e = std::getenv("QP_SIM_PASSWORD");
        return e ? e : "";
    }
    const std::string& Bad() const { return bad_; }

private:
    std::map<std::string, std::string> values_;
    std::string bad_;
};

}  // namespace qpsim
