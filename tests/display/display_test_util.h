// Helpers shared by the display tests.
#pragma once

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/media/video_surface.h"

namespace displaytest {

// Runs the user-interface thread's events until done() or the deadline.
inline bool Pump(const std::function<bool()>& done, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A packed picture (Y, V, U) of w x h: luma rising to the right and a
// little downwards, V rising downwards, U falling to the right.
inline std::vector<uint8_t> GradientPicture(int w, int h) {
    std::vector<uint8_t> p(media::PackedPictureBytes(w, h));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* Y = p.data();
    uint8_t* V = Y + size_t(w) * size_t(h);
    uint8_t* U = V + size_t(cw) * size_t(ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) Y[y * w + x] = uint8_t(16 + (200 * x / w + 20 * y / h));
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            V[y * cw + x] = uint8_t(80 + 100 * y / ch);
            U[y * cw + x] = uint8_t(170 - 90 * x / cw);
        }
    return p;
}

}  // namespace displaytest
