#include "player/vistrel/live_record.h"

namespace vistrel {

void LiveRecord::OpenLive(const NetPlayParam& param, netsrc::StreamEventFn streamEvent, int linkMode,
                          int runMode, const uint8_t* mac, const char* name, netsrc::ConnectorFn connector,
                          bool& configured, bool& started) {
    configured = src_.Configure(param, std::move(streamEvent), int32_t(linkMode), mac, name,
                                std::move(connector), int32_t(runMode)) == 0;
    started = configured && src_.Start() == 0;
}

bool LiveRecord::RestartLink() {
    // A stopped play keeps its link: only a link that is down is made again.
    if (src_.Linked() && src_.LinkHandle() >= 0) return true;
    if (src_.Busy()) return true;
    return src_.Start() == 0;
}

} // namespace vistrel
