// A byte buffer whose end is followed by an inaccessible page, so a read
// one byte past the data faults instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Maps whole pages privately, turns the last one into the guard and copies the input so that its
// last byte touches it. The mapping lives as long as the object, so pointers from data() end with
// it; copying is deleted because two owners would unmap twice.
class GuardedBuffer {
public:
    explicit GuardedBuffer(const std::vector<uint8_t>& data) { Assign(data.data(), data.size()); }
    GuardedBuffer(const uint8_t* data, size_t n) { Assign(data, n); }
    ~GuardedBuffer() { if (map_ != MAP_FAILED) ::munmap(map_, mapLen_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void Assign(const uint8_t* data, size_t n) {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        // Rounds up, then adds the guard page: 5000 bytes with 4096-byte pages give 2 + 1 = 3, and
        // the data starts at 8192 - 5000 = 3192. For n = 0 only the guard is mapped.
        const size_t pages = (n + page - 1) / page + 1;
        mapLen_ = pages * page;
        map_ = ::mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto* base = static_cast<uint8_t*>(map_);
        ::mprotect(base + (pages - 1) * page, page, PROT_NONE);
        data_ = base + (pages - 1) * page - n;
        if (n) std::memcpy(data_, data, n);
        size_ = n;
    }
    void* map_ = MAP_FAILED;
    size_t mapLen_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
