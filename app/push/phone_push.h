// Phone notifications (server mode): the texts and payloads of a
// notification, the sender that hands them to the Apple and Android push
// clients of the link library, and the purge of tokens the Apple feedback
// service reports inactive.
//
// Notifications are queued by whoever raises them (the server-event handler
// for DVR events, the geofence check, the operator's message dialog) and
// sent by the push queue's thread, never under the server mutex, so a slow
// gateway holds up no login or status report. A DVR event goes to the
// phones of the car's own group whose mask has its bit; the operator's
// message (event 0xFFFF) goes to every phone.
//
// Gateway failures are written to the operation log, one line each with the
// push client's reason, the first few of a minute one by one and the rest as
// one line with their count; at most one of them is also shown to the
// operator in a box, on the user-interface thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/events/event_handlers.h"
#include "app/push/phone_registry.h"

namespace qppush {

constexpr size_t kMaxPayloadBytes = 2047;
constexpr size_t kMaxOperatorMessage = 256;  // characters
constexpr const char* kControlCenter = "Control Center";

// "%04d/%02d/%02d %02d:%02d:%02d".
std::string TimeText(const std::tm& t);
// The notification text of an event; empty for a value that sends nothing.
// name is the car id, or the operator's message for 0xFFFF.
std::string NotifyBody(uint32_t event, int channel, const std::string& name, const std::tm& t);
// A text as the inside of a JSON string (quotes, backslashes and control
// characters escaped; a byte sequence that is not UTF-8 becomes U+FFFD).
std::string JsonText(std::string_view text);
std::string ApplePayload(const std::string& title, const std::string& body, int videoExisted,
                         const std::string& path, int totalChannels);
std::string AndroidPayload(const std::string& regId, const std::string& title, const std::string& body,
                           int videoExisted, const std::string& path, const std::string& carId,
                           const std::string& timeText, int totalChannels);

// The link library's push functions the sender uses.
struct PushGateway {
    std::function<bool()> connectApple;
    std::function<bool(const std::string& token, const std::string& payload)> applePush;
    std::function<void()> disconnectApple;
    std::function<int(const std::string& serverKey, const std::string& payload)> androidPush;
    std::function<bool()> connectFeedback;
    std::function<int(char* buffer, int length)> readFeedback;
    std::function<void()> disconnectFeedback;
    // Why the last push or connect failed (empty when unknown).
    std::function<std::string()> lastError;
};

// A failure: the text of the failure (shown to the operator) and the push
// client's reason (logged with it).
using PushFailure = std::function<void(const std::string& text, const std::string& reason)>;

class PhonePushSender {
public:
    // failure gets every failure (logged by the caller).
    PhonePushSender(std::shared_ptr<PhoneRegistry> registry, PushGateway gateway, std::string title,
                    std::string serverKey, PushFailure failure);

    // Sends one notification to every matching phone (on the push thread).
    void PushNotify(const qpevents::PhonePush& push);
    // Reads the feedback service's inactive tokens and drops the Apple
    // registrations they make stale. -1 when the service could not be
    // reached, else the number of registrations removed.
    int PurgeInactiveTokens();

private:
    std::shared_ptr<PhoneRegistry> registry_;
    PushGateway gateway_;
    std::string PushTitle; // the [NetWorkSetting] ServerIp text
    std::string serverKey_;
    PushFailure failure_;
    std::mutex appleLock_;  // one notification pass on the Apple gateway at a time
};

// ---- the program's phone push ---------------------------------------------------------

// Writes the link library's last push failure to the operation log, after
// what ("push: <what>: <reason>"); nothing when there is none.
void LogPushError(const std::string& what);
// Whether [APN] AppleInterface chose the binary interface.
bool AppleLegacy();
// What zInitAPNs gets as the gateway: [APN] PushServer for the binary
// interface, [APN] AppleApiUrl (empty: the library's default) for the
// provider interface.
std::string AppleGatewayText();

// Loads config/GCMregID.ini, installs the server handlers' phone hooks and
// starts the push queue with the link library's push functions. Server mode,
// after the link library is bound and before the server starts.
void StartPhonePush();
// Stops the queue (what is queued is sent first, for a bounded time), removes
// the hooks, ends a running purge and saves the list once more. After the
// server stopped.
void StopPhonePush();
// The registrations (null when phone push is not running).
std::shared_ptr<PhoneRegistry> PhoneRegistrations();
// Timer 0: runs the feedback purge on a worker thread (one at a time).
void PurgeInactiveTokensLater();
// Queues a notification for the push thread, which sends it to every
// matching phone (dropped when phone push is not running).
void PushNotify(const std::string& path, const std::string& group, uint32_t event, int channel,
                const std::string& name, const std::tm& time, int videoExisted, int totalChannels);

}  // namespace qppush
