// The live stream of one DVR behind the source facade: source type 3,
// opened by zOpenEx; its link is made again by PLAY after STOP.
#pragma once

#include "player/netsrc/live_net_src.h"
#include "player/vistrel/net_record.h"

namespace vistrel {

class LiveRecord final : public NetRecord<netsrc::LiveNetSrc> {
public:
    using NetRecord::NetRecord;

    int Type() const override { return SOURCE_LIVE; }
    bool IsLive() const override { return true; }
    // Stores the parameters and, when the live source took them, starts
    // the link: configured and started tell how far it came.
    void OpenLive(const NetPlayParam& param, netsrc::StreamEventFn streamEvent, int linkMode, int runMode,
                  const uint8_t* mac, const char* name, netsrc::ConnectorFn connector, bool& configured,
                  bool& started);
    int Close() override { return src_.Close(); }
    bool RestartLink() override;
};

} // namespace vistrel
