// Temporary wrapper objects handed out by the FromHandle functions: one per
// handle and thread, never deleting what they wrap. When a thread has kept
// more than cap of them, the old ones are detached and dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

namespace qpwin::detail {

template <class T, class H, class AttachFn>
T* TempWrapperFor(H h, std::size_t cap, AttachFn attach) {
    if (!h) return nullptr;
    struct Holder {
        std::unordered_map<H, std::unique_ptr<T>> map;
        ~Holder() { for (auto& kv : map) kv.second->Detach(); }
    };
    thread_local Holder holder;
    auto it = holder.map.find(h);
    if (it != holder.map.end()) return it->second.get();
    if (holder.map.size() > cap) {
        for (auto& kv : holder.map) kv.second->Detach();
        holder.map.clear();
    }
    auto w = std::make_unique<T>();
    attach(*w, h);
    T* raw = w.get();
    holder.map.emplace(h, std::move(w));
    return raw;
}

}  // namespace qpwin::detail
