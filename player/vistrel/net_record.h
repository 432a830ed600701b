// What the two network sources answer alike behind the source facade: they
// are read by the reader thread from their own GOP queue, never by seeks or
// position, and report their player messages through the facade.
#pragma once

#include "player/vistrel/source_record.h"

namespace vistrel {

template <class NetSrc>
class NetRecord : public SourceRecord {
public:
    explicit NetRecord(MessageFn raise) : SourceRecord(std::move(raise)) {
        src_.SetMessageSink([this](int code, int error, int checked) { Raise(code, error, checked); });
    }

    bool IsNetwork() const override { return true; }
    int ChannelCount() override { return src_.ChannelCount(); }
    int Seek(uint64_t /*position*/) override {
        Raise(PM_SOURCE_SEEK_NETWORK);
        return -1;
    }
    int ReadQueued(uint8_t* buffer, size_t& length) override {
        size_t got = 0;
        const int r = src_.ReadGop(buffer, length, &got);
        length = r == READ_OK ? got : 0;
        return r;
    }

    // The network source itself (tests set its ports and delays).
    NetSrc& Source() { return src_; }

protected:
    NetSrc src_;
};

} // namespace vistrel
