// The push exports: the Apple client (the HTTP/2 provider interface, or the
// older binary interface and its feedback service) and the Android client
// (HTTP v1, or the older server-key interface) of the push library, one
// process-wide client each; zSetPushSettings chooses the interfaces.
// Nothing is thrown across these functions.
//
// With the HTTP/2 provider interface there is no feedback service: the
// feedback calls read the inactive-token records the service's answers
// brought (ApnsProvider), in the feedback service's record form, so the
// program's purge works on them unchanged.
#include "linklib/halcyra/halcyra.h"
#include "linklib/push/apns_client.h"
#include "linklib/push/apns_provider.h"
#include "linklib/push/fcm_client.h"
#include "linklib/push/fcm_v1.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

using qp::push::ProcessApnsClient;
using qp::push::ProcessApnsProvider;
using qp::push::ProcessFcmClient;
using qp::push::ProcessFcmV1Client;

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

// Current interfaces unless zSetPushSettings chose the older ones.
std::atomic<bool> g_appleLegacy{false}, g_androidLegacy{false};

struct Shared {
    std::mutex m;
    std::string caFile;
    std::string lastError;
};
Shared& S() {
    static Shared s;
    return s;
}

void NoteFailure(const std::string& text) {
    std::lock_guard<std::mutex> lock(S().m);
    S().lastError = text;
}

// "current" (or nothing) and "legacy"; anything else is refused.
bool InterfaceName(const char* text, bool& legacy) {
    const std::string name = Text(text);
    if (name.empty() || name == "current") legacy = false;
    else if (name == "legacy") legacy = true;
    else return false;
    return true;
}

}  // namespace

extern "C" {

bool zSetPushOptions(const char* caFile, const char* androidEndpoint) {
    return Guard(
        [&] {
            qp::push::ApnsOptions apns = ProcessApnsClient().Options();
            apns.caFile = Text(caFile);
            ProcessApnsClient().SetOptions(apns);
            qp::push::ApnsProviderSettings provider = ProcessApnsProvider().Settings();
            provider.caFile = Text(caFile);
            ProcessApnsProvider().SetSettings(provider);
            {
                std::lock_guard<std::mutex> lock(S().m);
                S().caFile = Text(caFile);
            }
            qp::push::FcmOptions fcm = ProcessFcmClient().Options();
            fcm.caFile = Text(caFile);
            const std::string endpoint = Text(androidEndpoint);
            if (endpoint.empty()) {
                fcm.endpoint = qp::push::kFcmDefaultEndpoint;
            } else if (endpoint.rfind("https://", 0) == 0) {
                fcm.endpoint = endpoint;
            } else {
                NoteFailure("the Android push address " + endpoint + " is not an https address");
                return false;  // only an https endpoint is spoken
            }
            ProcessFcmClient().SetOptions(fcm);
            return true;
        },
        false);
}

bool zSetPushSettings(const PushSettings* settings) {
    if (!settings || settings->size < sizeof(PushSettings)) return false;
    return Guard(
        [&] {
            bool appleLegacy = false, androidLegacy = false;
            if (!InterfaceName(settings->appleInterface, appleLegacy) ||
                !InterfaceName(settings->androidInterface, androidLegacy)) {
                NoteFailure("an interface setting is neither \"current\" nor \"legacy\"");
                return false;
            }
            g_appleLegacy = appleLegacy;
            g_androidLegacy = androidLegacy;
            std::string caFile;
            {
                std::lock_guard<std::mutex> lock(S().m);
                caFile = S().caFile;
            }
            qp::push::ApnsProviderSettings apple = ProcessApnsProvider().Settings();
            apple.tokenKeyFile = Text(settings->appleTokenKeyFile);
            apple.keyId = Text(settings->appleKeyId);
            apple.teamId = Text(settings->appleTeamId);
            apple.topic = Text(settings->appleTopic);
            apple.caFile = caFile;
            ProcessApnsProvider().SetSettings(apple);
            if (androidLegacy || Text(settings->serviceAccountFile).empty()) return true;
            qp::push::FcmV1Settings android;
            android.serviceAccountFile = Text(settings->serviceAccountFile);
            android.projectId = Text(settings->projectId);
            android.apiUrl = Text(settings->androidUrl);
            android.tokenUrl = Text(settings->tokenUrl);
            android.caFile = caFile;
            std::string error;
            if (ProcessFcmV1Client().Configure(android, error)) return true;
            NoteFailure(error);
            return false;
        },
        false);
}

int zPushLastError(char* buffer, int length) {
    if (!buffer || length <= 0) return -1;
    return Guard(
        [&] {
            std::lock_guard<std::mutex> lock(S().m);
            const size_t n = std::min(S().lastError.size(), size_t(length - 1));
            std::memcpy(buffer, S().lastError.data(), n);
            buffer[n] = '\0';
            return int(n);
        },
        -1);
}

bool zInitAPNs(const char* gateway, const char* pemPath) {
    if (!gateway || !pemPath) return false;
    return Guard(
        [&] {
            if (g_appleLegacy) {
                if (ProcessApnsClient().InitGateway(gateway, pemPath)) return true;
                NoteFailure(ProcessApnsClient().LastError());
                return false;
            }
            if (ProcessApnsProvider().Init(gateway, pemPath)) return true;
            NoteFailure(ProcessApnsProvider().LastError());
            return false;
        },
        false);
}

bool zInitAPNsFeedback(const char* feedback) {
    if (!feedback) return false;
    return Guard(
        [&] {
            // The provider interface has no feedback service: its answers
            // take its place, ready with the gateway.
            if (!g_appleLegacy) return ProcessApnsProvider().Ready();
            if (ProcessApnsClient().InitFeedback(feedback)) return true;
            NoteFailure(ProcessApnsClient().LastError());
            return false;
        },
        false);
}

bool zConnectAPNs(void) {
    return Guard(
        [] {
            // The provider connection is opened by the first notification
            // and kept open between passes, as the service asks of providers.
            if (!g_appleLegacy) return ProcessApnsProvider().Ready();
            return ProcessApnsClient().ConnectGateway();
        },
        false);
}

void zDisconnectAPNs(void) {
    Guard(
        [] {
            if (g_appleLegacy) ProcessApnsClient().DisconnectGateway();
            return 0;
        },
        0);
}

bool zAPNPush(const char* tokenHex, const char* payload) {
    if (!tokenHex || !payload) return false;
    return Guard(
        [&] {
            const bool sent = g_appleLegacy ? ProcessApnsClient().Push(tokenHex, payload)
                                            : ProcessApnsProvider().Push(tokenHex, payload);
            if (!sent)
                NoteFailure(g_appleLegacy ? ProcessApnsClient().LastError() : ProcessApnsProvider().LastError());
            return sent;
        },
        false);
}

bool zConnectAPNsFeedback(void) {
    return Guard(
        [] { return g_appleLegacy ? ProcessApnsClient().ConnectFeedback() : ProcessApnsProvider().BeginInactiveList(); },
        false);
}

void zDisconnectAPNsFeedback(void) {
    Guard(
        [] {
            if (g_appleLegacy) ProcessApnsClient().DisconnectFeedback();
            else ProcessApnsProvider().EndInactiveList();
            return 0;
        },
        0);
}

int zGetInactiveTokenList(char* buffer, int length) {
    if (!buffer || length <= 0) return -1;
    return Guard(
        [&] {
            return g_appleLegacy ? ProcessApnsClient().ReadFeedback(buffer, length)
                                 : ProcessApnsProvider().ReadInactive(buffer, length);
        },
        -1);
}

int zGCMPush(const char* serverKey, const char* json) {
    if (!serverKey || !json) return qp::push::kFcmNoClient;
    return Guard(
        [&] {
            // The current interface is authorised by the service account;
            // the server key is for the older one only.
            const qp::push::FcmOutcome out =
                g_androidLegacy ? ProcessFcmClient().Send(serverKey, json) : ProcessFcmV1Client().Send(json);
            if (out.result != qp::push::kFcmSent) NoteFailure(out.error);
            return out.result;
        },
        int(qp::push::kFcmNoClient));
}

}  // extern "C"
