// Whole transfers on a file descriptor. A short read or write goes on where
// it stopped and an interrupted call is repeated; an error, or the end of
// the file before n bytes were read, gives false. WriteAll writes at the
// descriptor's current position.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {

inline bool ReadAllAt(int fd, uint64_t offset, void* buffer, size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        offset += uint64_t(r);
        n -= size_t(r);
    }
    return true;
}

inline bool WriteAllAt(int fd, uint64_t offset, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off_t(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        offset += uint64_t(w);
        n -= size_t(w);
    }
    return true;
}

inline bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace platform
