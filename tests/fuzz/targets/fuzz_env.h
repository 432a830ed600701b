// What the fuzz targets share: a scratch folder of the process, the input
// cut into pieces, and a network namespace of the process's own for the
// targets whose code binds the system's fixed ports.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzenv {

// The scratch folder once ScratchDir made it (never destroyed: the
// clean-up at exit still needs it).
inline const std::string* g_scratch = nullptr;

inline void RemoveScratchDir() {
    std::error_code e;
    if (g_scratch) std::filesystem::remove_all(*g_scratch, e);
}

// A fresh folder of this process under the system's temporary folder,
// removed when the process ends normally (EndAtOnce included).
inline const std::string& ScratchDir() {
    static const std::string* dir = [] {
        auto* base = new std::string((std::filesystem::temp_directory_path() /
                                      ("qp-fuzz-" + std::to_string(::getpid())))
                                         .string());
        std::error_code ec;
        std::filesystem::remove_all(*base, ec);
        std::filesystem::create_directories(*base, ec);
        g_scratch = base;
        std::atexit(RemoveScratchDir);
        return base;
    }();
    return *dir;
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

// Reads the input front to back: numbers for choices, then byte runs.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    size_t Left() const { return left_; }
    uint8_t U8() {
        if (!left_) return 0;
        --left_;
        return *p_++;
    }
    uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
    uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
    std::vector<uint8_t> Bytes(size_t n) {
        n = n < left_ ? n : left_;
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(left_); }
    // The pieces of a run of "length (16 bits), bytes" records.
    std::vector<std::vector<uint8_t>> Records(size_t maxCount) {
        std::vector<std::vector<uint8_t>> out;
        while (left_ >= 2 && out.size() < maxCount) out.push_back(Bytes(U16()));
        return out;
    }

private:
    const uint8_t* p_;
    size_t left_;
};

// Joins records the way Reader::Records reads them (for the seed writer).
inline void AppendRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& rec) {
    const size_t n = rec.size() < 0xFFFF ? rec.size() : 0xFFFF;
    out.push_back(uint8_t(n & 0xFF));
    out.push_back(uint8_t(n >> 8));
    out.insert(out.end(), rec.begin(), rec.begin() + std::ptrdiff_t(n));
}

// Ends the process as soon as the fuzzer is done, without the destructors
// of static objects: the targets that run links and the program's windows
// would otherwise tear those objects down while link threads may still call
// into them (shutting down in order is the program's own business, tested
// by its own tests). Crashes end the process before this matters.
inline void EndAtOnce() {
    static bool once = [] {
        std::atexit([] {
            std::fflush(nullptr);
            RemoveScratchDir();  // its own handler would not run
            std::_Exit(0);
        });
        return true;
    }();
    (void)once;
}

// Moves this process into a network namespace of its own with its loopback
// up, so the fixed ports the code under test binds cannot clash with tests
// running beside it. Must run before any thread starts. False when the
// system allows no namespace; the caller then goes on in the shared one.
inline bool PrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        // Map ourselves to root inside, for the right to bring the loopback up.
        auto put = [](const char* path, const std::string& text) {
            int fd = ::open(path, O_WRONLY);
            if (fd < 0) return;
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
}

}  // namespace fuzzenv
