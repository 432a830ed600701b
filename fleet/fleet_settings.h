// What the fleet's records take from the program's settings, through one
// small interface the program installs at start. Until it does (and in
// tests that install none) the defaults below hold.
#pragma once

#include <memory>
#include <string>

namespace fleet {

class Settings {
public:
    virtual ~Settings() = default;
    // Operation-log lines are tagged "[Server]" or "[Client]".
    virtual bool ServerMode() const { return true; }
    // The server address named in the stream address of a car's database
    // row (8-bit text); empty when none is set.
    virtual std::string StreamServer() const { return {}; }
};

// Installs settings (null: the defaults). Any thread.
void UseSettings(std::shared_ptr<const Settings> settings);
std::shared_ptr<const Settings> CurrentSettings();

}  // namespace fleet
