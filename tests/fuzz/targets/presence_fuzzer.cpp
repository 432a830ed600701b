// Fuzz target of the presence socket's receive side: every input is one
// block as a peer sends it (at most 259 bytes, as the receive loop reads
// them). The block goes through the socket object's receive handler, which
// decodes it as the system's single-byte text and answers a probe. Besides
// the sanitizers it checks that the text kept is the block decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/presence_socket.h"
#include "platform/text.h"
#include "tests/fuzz/targets/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= admin::kPresenceBlock) size = admin::kPresenceBlock - 1;
    static admin::CMySocket* socket = new admin::CMySocket();  // never listening: no answer goes out
    socket->OnReceive(data, size);
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(socket->ReceivedText() == platform::AnsiToU16(block));
    return 0;
}
