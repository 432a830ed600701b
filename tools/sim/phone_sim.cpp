/*
 * Sends a phone application's requests, each built as one packet and passed through Exchange,
 * which connects when needed, sends, and waits for the acknowledgement with the given tag; it
 * returns 0 when the connection or the send fails. Login comes before Logout, which repeats the
 * stored account, password and registration.
 */
#include "tools/sim/client_sims.h"

#include <ctime>

namespace qpsim {

using namespace linkproto;

uint32_t PhoneSim::Exchange(const std::vector<uint8_t>& packet, uint16_t tag, std::chrono::milliseconds timeout) {
    if (!Connected() && !Connect(host_, port_)) return 0;
    if (!Send(packet)) return 0;
    return WaitAck(timeout, tag);
}

uint32_t PhoneSim::Login(const std::string& account, const std::string& password, const Registration& reg,
                         std::chrono::milliseconds timeout) {
    account_ = account;
    password_ = password;
    reg_ = reg;
    return Exchange(MakeAppLogin(false, account, password, reg.token, reg.osType, reg.eventMask,
                                 uint32_t(std::time(nullptr))),
                    Tag::kLogin, timeout);
}

uint32_t PhoneSim::Logout(std::chrono::milliseconds timeout) {
    return Exchange(MakeAppLogin(true, account_, password_, reg_.token, reg_.osType, reg_.eventMask,
                                 uint32_t(std::time(nullptr))),
                    Tag::kLogout, timeout);
}

uint32_t PhoneSim::SetEventMask(uint32_t mask, std::chrono::milliseconds timeout) {
    const VideoEventPacket p = MakeVideoEvent(mask);
    // The packet is a plain record, so its bytes are copied as they lie in memory.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    return Exchange(std::vector<uint8_t>(bytes, bytes + sizeof p), p.hdr.Tag, timeout);
}

}  // namespace qpsim
