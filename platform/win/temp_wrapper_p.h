// The object a FromHandle function hands out for a handle the caller did not
// wrap. The thing behind the handle keeps it (in its wrapper slot) from the
// first call on and frees it together with itself, so a pointer handed out
// stays valid for as long as the handle does, however many others are handed
// out meanwhile. The wrapper never deletes what it wraps.
#pragma once

namespace qpwin::detail {

// The kept wrapper, made on first use. attach sets the wrapper's handle
// (again, when a caller detached it). Call with the lock of the handle's
// table held, for a live handle.
template <class T, class Slot, class Attach>
T* KeptWrapper(Slot*& slot, Attach attach) {
    if (!slot) slot = new T;
    T* w = static_cast<T*>(slot);
    attach(*w);
    return w;
}

// Frees the kept wrapper of a handle that is going away; detach first cuts
// it loose so that it frees nothing itself.
template <class Slot, class Detach>
void DropWrapper(Slot*& slot, Detach detach) {
    if (!slot) return;
    detach(*slot);
    delete slot;
    slot = nullptr;
}

}  // namespace qpwin::detail
