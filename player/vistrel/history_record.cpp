/*
 * Hands the facade's open and download calls to the network history source, narrowing the plain
 * int arguments to the widths it takes.
 */
#include "player/vistrel/history_record.h"

namespace vistrel {

void HistoryRecord::OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                                int linkChoice, netsrc::ConnectorFn connector,
                                netsrc::StreamEventFn streamEvent) {
    src_.Open(mac, name, address, int32_t(runMode), uint8_t(linkChoice), std::move(connector),
              std::move(streamEvent));
}

int HistoryRecord::Download(int first, int last, const std::string& dvrPath, const std::string& inxPath,
                            int option, bool feedPlayback) {
    // Only the low 8 bits of option survive the cast: 256 would arrive as 0.
    return src_.Download(first, last, dvrPath, inxPath, uint8_t(option), feedPlayback ? 1 : 0);
}

} // namespace vistrel
