// Keeps freed large blocks for the next allocation of the same size. The
// recording reader allocates a 12 MiB GOP buffer and the probe's 16 picture
// buffers on every open; under AddressSanitizer each of these is a fresh
// mapping with its shadow poisoned and unpoisoned, which makes one input
// take most of a second. Handing the same blocks back keeps the fuzzer at
// hundreds of inputs a second. The blocks still come from the sanitizer's
// allocator with their exact size, so overruns past their end are caught;
// only use after free of these few large blocks goes unseen.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

constexpr size_t kLarge = 1 << 20;
constexpr int kKept = 32;

struct Cache {
    std::mutex m;
    void* block[kKept] = {};
    size_t size[kKept] = {};
};
Cache& TheCache() {
    static Cache* c = new Cache;  // never destroyed: used until the process ends
    return *c;
}

void* Take(size_t n) {
    if (n >= kLarge) {
        Cache& c = TheCache();
        std::lock_guard<std::mutex> l(c.m);
        for (int i = 0; i < kKept; ++i)
            if (c.block[i] != nullptr && c.size[i] == n) {
                void* p = c.block[i];
                c.block[i] = nullptr;
                return p;
            }
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void Give(void* p) {
    if (p == nullptr) return;
    const size_t n = __sanitizer_get_allocated_size(p);
    if (n >= kLarge) {
        Cache& c = TheCache();
        std::lock_guard<std::mutex> l(c.m);
        for (int i = 0; i < kKept; ++i)
            if (c.block[i] == nullptr) {
                c.block[i] = p;
                c.size[i] = n;
                return;
            }
    }
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try { return Take(n); } catch (...) { return nullptr; }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try { return Take(n); } catch (...) { return nullptr; }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
