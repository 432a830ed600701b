// The local recording pair (.dvr/.inx) behind the source facade: source
// type 0, opened from its two paths.
#pragma once

#include "media/recorder_file.h"
#include "player/vistrel/source_record.h"

namespace vistrel {

class PairRecord final : public SourceRecord {
public:
    explicit PairRecord(MessageFn raise);

    int Type() const override { return SOURCE_RECORDING; }
    bool IsRecording() const override { return true; }
    // Tests the pointers only: an empty string passes here and is left for Open to judge.
    bool TakesPaths(const char* dvrPath, const char* inxPath) const override {
        return dvrPath != nullptr && inxPath != nullptr;
    }
    bool Open(const std::string& dvrPath, const std::string& inxPath) override;
    int Close() override { return pair_.Close(); }

    int ChannelCount() override { return pair_.ChannelCapacity(); }
    int CarId(char out[16]) override { return pair_.CarId(out); }
    int SampleRate() override { return pair_.SampleRate(); }
    int SampleBits() override { return pair_.SampleBits(); }
    int Seek(uint64_t position) override { return pair_.Seek(position); }
    // On entry length is the room in buffer, afterwards the bytes read. The reader passes n as 20
    // for a jump and speed / 8 - 1 from speed 16 up, so 1 at 16 and 3 at 32; plain steps pass 0.
    int Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) override {
        return ReadFrom(pair_, kind, n, buffer, length);
    }
    // The reader takes this before and after each read as the GOP's start and end. If a forward
    // read fails and leaves it at 4096, the reader seeks to 4608 to get past the spot.
    int64_t Tell() override { return int64_t(pair_.Tell()); }
    int64_t TotalLength() override { return int64_t(pair_.TotalLength()); }
    int BeginTime() override { return int(pair_.BeginTime()); }
    int EndTime() override { return int(pair_.EndTime()); }
    bool TimeIndexHead(TimeInxHd* out) override { return pair_.TimeIndexHead(out); }
    bool TimeIndexEntry(int n, TimeInxUnit* out) override { return pair_.TimeIndexEntry(n, out); }
    std::unique_ptr<ExtractRecord> ExtractCopy() override;

    // Closes the pair when the facade goes (whatever is open then).
    void Release() { pair_.Close(); }

private:
    player::RecorderFileSrc pair_;
};

} // namespace vistrel
