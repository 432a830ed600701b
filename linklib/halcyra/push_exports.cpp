// The push exports: the Apple client (binary provider interface and its
// feedback service) and the Android client of the push library, one
// process-wide client each. Nothing is thrown across these functions.
#include "linklib/halcyra/halcyra.h"
#include "linklib/push/apns_client.h"
#include "linklib/push/fcm_client.h"

#include <string>

using qp::push::ProcessApnsClient;
using qp::push::ProcessFcmClient;

namespace {

template <class F, class R>
R Guard(F&& f, R failed) {
    try {
        return f();
    } catch (...) {
        return failed;
    }
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

bool zSetPushOptions(const char* caFile, const char* androidEndpoint) {
    return Guard(
        [&] {
            qp::push::ApnsOptions apns = ProcessApnsClient().Options();
            apns.caFile = Text(caFile);
            ProcessApnsClient().SetOptions(apns);
            qp::push::FcmOptions fcm = ProcessFcmClient().Options();
            fcm.caFile = Text(caFile);
            const std::string endpoint = Text(androidEndpoint);
            if (endpoint.empty()) {
                fcm.endpoint = qp::push::kFcmDefaultEndpoint;
            } else if (endpoint.rfind("https://", 0) == 0) {
                fcm.endpoint = endpoint;
            } else {
                return false;  // only an https endpoint is spoken
            }
            ProcessFcmClient().SetOptions(fcm);
            return true;
        },
        false);
}

bool zInitAPNs(const char* gateway, const char* pemPath) {
    if (!gateway || !pemPath) return false;
    return Guard([&] { return ProcessApnsClient().InitGateway(gateway, pemPath); }, false);
}

bool zInitAPNsFeedback(const char* feedback) {
    if (!feedback) return false;
    return Guard([&] { return ProcessApnsClient().InitFeedback(feedback); }, false);
}

bool zConnectAPNs(void) {
    return Guard([] { return ProcessApnsClient().ConnectGateway(); }, false);
}

void zDisconnectAPNs(void) {
    Guard([] { ProcessApnsClient().DisconnectGateway(); return 0; }, 0);
}

bool zAPNPush(const char* tokenHex, const char* payload) {
    if (!tokenHex || !payload) return false;
    return Guard([&] { return ProcessApnsClient().Push(tokenHex, payload); }, false);
}

bool zConnectAPNsFeedback(void) {
    return Guard([] { return ProcessApnsClient().ConnectFeedback(); }, false);
}

void zDisconnectAPNsFeedback(void) {
    Guard([] { ProcessApnsClient().DisconnectFeedback(); return 0; }, 0);
}

int zGetInactiveTokenList(char* buffer, int length) {
    if (!buffer || length <= 0) return -1;
    return Guard([&] { return ProcessApnsClient().ReadFeedback(buffer, length); }, -1);
}

int zGCMPush(const char* serverKey, const char* json) {
    if (!serverKey || !json) return qp::push::kFcmNoClient;
    return Guard([&] { return ProcessFcmClient().Push(serverKey, json); }, int(qp::push::kFcmNoClient));
}

}  // extern "C"
