// Builds DVR status records with event blocks for the fleet tests.
#pragma once

#include "fleet/car_status.h"
#include "fleet/fleet_settings.h"
#include "linkproto/protocol.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fleet_test {

// The program's settings as a test chooses them.
struct TestSettings : fleet::Settings {
    bool server = true;
    std::string streamServer;
    bool ServerMode() const override { return server; }
    std::string StreamServer() const override { return streamServer; }
};
inline void UseTestSettings(bool server, std::string streamServer = {}) {
    auto s = std::make_shared<TestSettings>();
    s->server = server;
    s->streamServer = std::move(streamServer);
    fleet::UseSettings(std::move(s));
}

struct Report {
    std::array<uint8_t, 108> head{};
    std::vector<uint8_t> tail;  // event block and whatever follows it

    Report& Text(size_t off, size_t size, const std::string& s) {
        for (size_t i = 0; i < size; ++i) head[off + i] = i < s.size() ? uint8_t(s[i]) : 0;
        return *this;
    }
    Report& CarId(const std::string& id) { return Text(0, 16, id); }
    Report& Mac(std::initializer_list<uint8_t> m) {
        std::copy(m.begin(), m.end(), head.begin() + 42);
        return *this;
    }
    Report& Lon(const std::string& s) { return Text(56, 11, s); }
    Report& Lat(const std::string& s) { return Text(67, 10, s); }
    Report& Alt(const std::string& s) { return Text(77, 10, s); }
    Report& Time(int32_t t) {
        for (int i = 0; i < 4; ++i) head[88 + i] = uint8_t(uint32_t(t) >> (8 * i));
        return *this;
    }
    Report& Speed(uint16_t v) { head[92] = v & 0xFF; head[93] = v >> 8; return *this; }
    Report& Conn(uint8_t c) { head[94] = c; return *this; }
    // Replaces the event block with flags and words and sets the event count.
    Report& Events(uint32_t flags, std::vector<uint32_t> words) {
        tail.clear();
        Add32(flags);
        for (uint32_t w : words) Add32(w);
        head[95] = uint8_t(tail.size());
        return *this;
    }
    Report& EventCount(uint8_t n) { head[95] = n; return *this; }
    void Add32(uint32_t v) {
        for (int i = 0; i < 4; ++i) tail.push_back(uint8_t(v >> (8 * i)));
    }
    const uint8_t* data() const {
        joined.assign(head.begin(), head.end());
        joined.insert(joined.end(), tail.begin(), tail.end());
        return joined.data();
    }
    size_t size() const { return head.size() + tail.size(); }
    // The record as the link codec types it, and its car identity.
    linkproto::CarStatusRecord Record() const {
        linkproto::CarStatusRecord r;
        std::memcpy(&r, head.data(), sizeof r);
        return r;
    }
    linkproto::CarInfo Info() const { return Record().car; }
    // The report as the network would hand over its first length bytes,
    // decoded (a default report when they are fewer than a record).
    fleet::StatusReport Decoded(size_t length = SIZE_MAX) const {
        fleet::StatusReport out;
        fleet::DecodeStatusReport(data(), std::min(length, size()), out);
        return out;
    }

private:
    mutable std::vector<uint8_t> joined;
};

}  // namespace fleet_test
