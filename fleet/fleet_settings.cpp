/*
 * Keeps the installed settings behind a mutex and hands out shared ownership, so a caller's
 * pointer stays valid after another install.
 */
#include "fleet/fleet_settings.h"

#include <mutex>

namespace fleet {

namespace {
std::mutex g_mu;
std::shared_ptr<const Settings> g_settings;
}  // namespace

void UseSettings(std::shared_ptr<const Settings> settings) {
    std::lock_guard<std::mutex> g(g_mu);
    g_settings = std::move(settings);
}

std::shared_ptr<const Settings> CurrentSettings() {
    std::lock_guard<std::mutex> g(g_mu);
    // A null pointer is replaced once by a default object, which later calls share.
    if (!g_settings) g_settings = std::make_shared<Settings>();
    return g_settings;
}

}  // namespace fleet
