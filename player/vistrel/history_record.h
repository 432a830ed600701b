// A DVR's recordings over the network behind the source facade: source
// type 4, opened by zOpenRx; it fetches the DVR's time index, downloads a
// range into a recording pair and can queue what it downloads for playing.
#pragma once

#include "player/netsrc/recorder_net_src.h"
#include "player/vistrel/net_record.h"

namespace vistrel {

class HistoryRecord final : public NetRecord<netsrc::RecorderNetSrc> {
public:
    using NetRecord::NetRecord;

    int Type() const override { return SOURCE_HISTORY; }
    bool MakesWayForOpen() const override { return true; }
    // A history source still linking or linked takes no second open: it
    // would be refused without a word, and no index would come.
    bool TakesSecondOpen() const { return !src_.Busy() && src_.LinkHandle() < 0; }
    // Starts the index link in the background (what the history source
    // answers is reported through the stream events).
    void OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode, int linkChoice,
                     netsrc::ConnectorFn connector, netsrc::StreamEventFn streamEvent);
    int Close() override { return src_.Close(); }
    bool RestartLink() override { return true; }

    int Download(int first, int last, const std::string& dvrPath, const std::string& inxPath, int option,
                 bool feedPlayback) override;
    int StopDownload() override { return src_.StopDownload(); }
    void SetSendRequestInxHdMode(int mode) override { src_.SetSendRequestInxHdMode(mode); }
    void ClearQueue() override { src_.ClearQueue(); }
};

} // namespace vistrel
