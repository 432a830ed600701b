/*
 * Builds the text and JSON of a phone notification, sends it through a table of gateway callbacks,
 * and connects this to the event queue, the settings and the link library. StartPhonePush loads
 * the registrations, gives the library its settings, stores registry and sender in one locked
 * holder, then installs the phone hooks and starts the queue. A queued PhonePush reaches the
 * sender, which asks the registry for recipients, sends one payload per phone and has the registry
 * drop tokens the Android call reports with result 3. The feedback purge runs beside the queue on
 * a worker thread and changes the same registry. StopPhonePush must take this down in order:
 * hooks, queue, purge, and the registry last.
 */
#include "app/push/phone_push.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/app_box.h"
#include "app/library_table.h"
#include "appcore/app_config.h"
#include "fleet/counted_lines.h"
#include "fleet/event_log.h"
#include "fleet/safe_text.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/hand_over.h"

namespace qppush {

// ---- texts and payloads -------------------------------------------------------------

std::string TimeText(const std::tm& t) {
    // An ordinary date needs 19 characters and the terminator. std::tm counts years from 1900 and
    // months from 0, so tm_year 124 and tm_mon 0 print as 2024/01.
    char s[48];
    std::snprintf(s, sizeof s, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return s;
}

// The event is compared as a whole value, not as a mask: 0x3 matches no case and gives the empty
// text, on which the sender drops the notification. Event 0x2 on channel 3 of car "bus7" gives
// "[bus7]-2024/01/05 08:30:00-Vloss->CH3".
std::string NotifyBody(uint32_t event, int channel, const std::string& name, const std::tm& t) {
    const std::string head = "[" + name + "]-" + TimeText(t) + "-";
    const std::string ch = "->CH" + std::to_string(channel);
    switch (event) {
    case 0x1: return head + "Alarm" + ch;
    case 0x2: return head + "Vloss" + ch;
    case 0x4: return head + "Relay" + ch;
    case 0x8: return head + "Tpms" + ch;
    case 0x10: return head + "G Sensor" + ch;
    case 0x20: return head + "Car Speed";
    case 0x40: return head + "Time Adjust" + ch;
    case 0x80: return head + "Temperature";
    case 0x100: return head + "Storage" + ch;
    case 0x200: return head + "Door Open";
    // Only this event treats channel 0 as unknown; the other texts with a channel print it as CH0.
    case 0x400: return head + "12V Short" + (channel == 0 ? std::string("->Unknown Channel") : ch);
    case kEventGeofence: return head + "Geofence";
    // Here name is the operator's message, so it goes to the end and the fixed sender name takes
    // the place of the car id in the brackets.
    case kEventOperatorText: return "[" + std::string(kControlCenter) + "]-" + TimeText(t) + "-" + name;
    default: return {};
    }
}

std::string JsonText(std::string_view text) {
    // Through UTF-16 and back: what is not UTF-8 becomes U+FFFD.
    const std::string utf8 = platform::U16ToUtf8(platform::Utf8ToU16(text));
    std::string out;
    out.reserve(utf8.size() + 8);
    for (const char c : utf8) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for control characters below; the unsigned value keeps them out of it.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", u);
            out += e;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ApplePayload(const std::string& title, const std::string& body, int videoExisted,
                         const std::string& path, int totalChannels) {
    // The texts go through JsonText because a quote in a message or path would otherwise end the
    // JSON string early; the numbers stand unquoted. videoExisted, path and totalChannels are
    // siblings of "aps", not members of it.
    return "{\"aps\":{\"alert\":{\"title\":\"" + JsonText(title) + "\",\"body\":\"" + JsonText(body) +
           "\"},\"badge\":1,\"sound\":\"default\",\"content-available\":1,\"mutable-content\":1}, "
           "\"videoExisted\":" + std::to_string(videoExisted) + ", \"path\":\"" + JsonText(path) +
           "\", \"totalChannels\":" + std::to_string(totalChannels) + "}";
}

std::string AndroidPayload(const std::string& regId, const std::string& title, const std::string& body,
                           int videoExisted, const std::string& path, const std::string& carId,
                           const std::string& timeText, int totalChannels) {
    // The registration id is part of the payload, both as the only addressee and as "token" in the
    // data, so this payload has to be built anew for each phone.
    return "{\"registration_ids\":[\"" + JsonText(regId) + "\"],\"data\":{\"title\":\"" + JsonText(title) +
           "\",\"message\":\"" + JsonText(body) + "\",\"videoExisted\":" + std::to_string(videoExisted) +
           ",\"path\":\"" + JsonText(path) + "\",\"car_id\":\"" + JsonText(carId) + "\",\"time\":\"" +
           JsonText(timeText) + "\",\"token\":\"" + JsonText(regId) +
           "\",\"totalChannels\":" + std::to_string(totalChannels) + "}}";
}

// ---- the sender ---------------------------------------------------------------------

PhonePushSender::PhonePushSender(std::shared_ptr<PhoneRegistry> registry, PushGateway gateway,
                                 std::string title, std::string serverKey, PushFailure failure)
    : registry_(std::move(registry)),
      gateway_(std::move(gateway)),
      PushTitle(std::move(title)),
      serverKey_(std::move(serverKey)),
      failure_(std::move(failure)) {}

// Works on a copy of the matching registrations, so the registry's lock is not held while the
// gateways are called and phones can register during a slow pass. A failure for one phone is
// reported and the loop goes on with the next.
void PhonePushSender::PushNotify(const qpevents::PhonePush& push) {
    const fleet::DvrEventNotice& n = push.notice;
    const std::string body = NotifyBody(n.bit, n.channel, n.carId, n.time);
    if (body.empty() || !registry_) return;
    const std::vector<PushRegistration> phones = registry_->Recipients(n.bit, push.group);
    if (phones.empty()) return;
    // Asks for the reason at the moment of the failure, because the library keeps only its last
    // one and a later call may replace it.
    auto reason = [&] { return gateway_.lastError ? gateway_.lastError() : std::string(); };
    auto fail = [&](const std::string& what, const PushRegistration& r, const std::string& why) {
        if (failure_) failure_(what + " (" + r.PhoneId + ")", why);
    };
    const bool operatorText = n.bit == kEventOperatorText;
    // For an operator's message carId holds the message itself; the payload's car_id must not
    // repeat it and gets the fixed sender name.
    const std::string carId = operatorText ? std::string(kControlCenter) : n.carId;
    const std::string timeText = TimeText(n.time);
    const int video = n.clipFlag;
    const int channels = n.channelCount;

    // Held for the whole pass, Android phones included. Connect, pushes and disconnect belong
    // together: a second pass in between could close the connection this one is still using.
    std::lock_guard<std::mutex> apple(appleLock_);
    bool anyApple = false;
    // The Apple connection is opened once for the pass, and not at all when the recipients are
    // Android phones only.
    for (const auto& r : phones) anyApple = anyApple || r.OsType == 1;
    bool connected = false;
    if (anyApple) {
        connected = gateway_.connectApple && gateway_.connectApple();
        // Reported once here; the loop then skips the Apple phones without a further report, while
        // the Android phones still get their notification.
        if (!connected && failure_) failure_("IOS:connect to the push gateway failed", reason());
    }
    std::vector<std::string> dropped;
    for (const PushRegistration& r : phones) {
        if (r.OsType == 1) {
            if (!connected) continue;
            const std::string payload = ApplePayload(PushTitle, body, video, n.clipPath, channels);
            // The limit applies to the finished JSON in bytes, after escaping: 2047 bytes are
            // sent, 2048 are not. A text can therefore be too long although it has few characters,
            // since a control character takes six bytes and many letters take two or three.
            if (payload.size() > kMaxPayloadBytes) {
                fail("IOS:notification longer than " + std::to_string(kMaxPayloadBytes) + " bytes, not sent",
                     r, {});
                continue;
            }
            if (!gateway_.applePush || !gateway_.applePush(r.RegId, payload))
                fail("IOS:Send Message had error!", r, reason());
        } else {
            const std::string payload =
                AndroidPayload(r.RegId, PushTitle, body, video, n.clipPath, carId, timeText, channels);
            if (payload.size() > kMaxPayloadBytes) {
                fail("Android:notification longer than " + std::to_string(kMaxPayloadBytes) +
                         " bytes, not sent",
                     r, {});
                continue;
            }
            // A missing callback counts as result 1, which ends in the general failure report
            // below.
            const int result = gateway_.androidPush ? gateway_.androidPush(serverKey_, payload) : 1;
            if (result == 0) continue;
            // Result 3 means the service dropped the registration. It is not passed to fail,
            // because the library's gateway callback has already logged it; the token is only
            // collected, so that the list under iteration and the registry stay apart.
            if (result == 3) dropped.push_back(r.RegId);
            else if (result == 4)
                fail("Android:Android Apk need update!", r, reason());
            else
                fail("Android:Send Message had error!", r, reason());
        }
    }
    if (connected && gateway_.disconnectApple) gateway_.disconnectApple();
    // One call for the whole pass gives at most one change of the registry, and so one request to
    // save, however many tokens were dropped. An empty list does nothing.
    registry_->RemoveTokens(dropped);
}

// Collects the records first and closes the connection before it touches the registry, so the
// registry is locked once and never during a network read. A missing registry or connect callback
// gives -1 as well.
int PhonePushSender::PurgeInactiveTokens() {
    if (!registry_ || !gateway_.connectFeedback || !gateway_.connectFeedback()) return -1;
    std::vector<FeedbackRecord> records;
    // One feedback record: 4 bytes of time, 2 bytes of token length, 32 bytes of token.
    uint8_t buf[38];
    while (gateway_.readFeedback && gateway_.readFeedback(reinterpret_cast<char*>(buf), sizeof buf) > 0) {
        FeedbackRecord r;
        // The numbers arrive with the highest byte first: 65 00 00 01 (hex) is 0x65000001. The
        // casts come before the shifts because a byte is promoted to signed int, where a value
        // from 0x80 up would not fit after a shift by 24.
        r.time = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
        const unsigned length = unsigned(buf[4]) << 8 | buf[5];
        if (length != kFeedbackTokenBytes) continue;  // not an Apple token of this interface
        std::copy(buf + 6, buf + 38, r.token.begin());
        records.push_back(r);
    }
    if (gateway_.disconnectFeedback) gateway_.disconnectFeedback();
    return registry_->Purge(records);
}

// ---- the program's phone push ---------------------------------------------------------

namespace {

// A purge that is still running when the timer fires again is left alone
// (the second Start is refused).

struct Running {
    // Guards the two pointers, not the objects behind them. Users copy a pointer under the lock
    // and work with the copy after releasing it, so a long save or push does not block the others.
    std::mutex m;
    std::shared_ptr<PhoneRegistry> registry;
    std::shared_ptr<PhonePushSender> sender;
};
Running& R() {
    static Running r;
    return r;
}
platform::WorkerThread g_purge;

// The registration list of config/GCMregID.ini, with its lock.
std::shared_ptr<PhoneRegistry> InitPushRegistrations() {
    return std::make_shared<PhoneRegistry>(platform::Utf8ToU16(platform::ProgramFolder()) +
                                           u"/config/GCMregID.ini");
}

// Saves the list once more, then lets go of it (and of the sender that
// shares it).
void FreePushRegistrations(PhoneRegistry& registry) {
    // Saved before the lock is taken, so nobody asking for the registrations waits for the disk.
    // StopPhonePush still holds its own pointer, therefore the resets below do not destroy the
    // registry while the lock is held.
    registry.SavePushRegistrations();
    std::lock_guard<std::mutex> g(R().m);
    R().registry.reset();
    R().sender.reset();
}
// Set by the first failure and not cleared again, not even by stopping and starting the push.
std::atomic<bool> g_noticeShown{false};

// The lines can carry names sent by phones and texts from the push library, so they pass through
// SafeLineText before they reach the log.
void LogText(const std::string& line) { fleet::WriteDailyLog(platform::Utf8ToU16(fleet::SafeLineText(line))); }

// The link library's reason for its last push failure ("" when none).
std::string LastPushError() {
    // The buffer starts as zeros; its text counts only when the library reports a length above 0.
    // A missing library function gives the empty reason.
    char text[512] = {};
    if (LibraryEntryTable::zPushLastError && LibraryEntryTable::zPushLastError(text, sizeof text) > 0)
        return text;
    return {};
}

// Push failures in the operation log. With a push service out of reach
// every event fails once per phone: the first kFailureLinesPerWindow
// failures of a minute are written one by one, the others only counted, and
// their count is written as one line once the minute is over (with the next
// failure or at the end of a notification pass) or at the stop.
constexpr int kFailureLinesPerWindow = 5;
constexpr uint32_t kFailureWindowMs = 60000;

// ReportFailure and the Android gateway callback share this one object, so their failures count
// towards the same limit. With 12 failures in a minute five are written singly and the closing
// line counts 7.
fleet::CountedLines& Failures() {
    static fleet::CountedLines lines(
        kFailureLinesPerWindow, kFailureWindowMs, 1, {},
        [](const std::string&, uint64_t count, uint32_t seconds) {
            return "push: " + std::to_string(count) + " more failures within " + std::to_string(seconds) +
                   " s, not logged one by one";
        },
        &LogText);
    return lines;
}

// Every failure goes to the operation log (see Failures); the first one
// of the run is also shown, on the user-interface thread (the sender's
// thread never waits for a person).
void ReportFailure(const std::string& text, const std::string& reason) {
    Failures().Write({}, "push: " + text + (reason.empty() ? std::string() : ": " + reason));
    // The exchange tests and sets in one step: of two threads failing at the same moment only one
    // goes on to show the box.
    if (g_noticeShown.exchange(true)) return;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The posted call can run after this function has returned, so it owns a copy of the text.
        // The box shows the text without the library's reason, which is only logged.
        const std::u16string box = platform::Utf8ToU16(text);
        qpwin::PostCall(app, [box] { ShowAppBox(nullptr, box); });
    }
}

// A key file setting: an absolute path, or one relative to the program's
// "config" folder; empty stays empty.
std::string KeyFilePath(const char16_t* stored) {
    // A leading slash is what marks an absolute path: "/etc/push.p8" stays as it is, "push.p8"
    // becomes the program folder with "/config/push.p8". An empty setting must not be extended, or
    // it would name the folder itself.
    const std::string path = platform::U16ToUtf8(stored);
    if (path.empty() || path[0] == '/') return path;
    return platform::ProgramFolder() + "/config/" + path;
}

// The callbacks look at the library's entry when they are called, and a missing function becomes
// an ordinary failure value instead of a call through a null pointer.
PushGateway LibraryGateway() {
    namespace T = LibraryEntryTable;
    PushGateway g;
    g.connectApple = [] { return T::zConnectAPNs && T::zConnectAPNs(); };
    g.applePush = [](const std::string& token, const std::string& payload) {
        return T::zAPNPush && T::zAPNPush(token.c_str(), payload.c_str());
    };
    g.disconnectApple = [] {
        if (T::zDisconnectAPNs) T::zDisconnectAPNs();
    };
    g.androidPush = [](const std::string& key, const std::string& payload) {
        const int result = T::zGCMPush ? T::zGCMPush(key.c_str(), payload.c_str()) : 1;
        // Why the service dropped a registration; other failures are
        // reported with their reason by the sender.
        if (result == 3) Failures().Write({}, "push: Android: " + LastPushError());
        return result;
    };
    g.connectFeedback = [] { return T::zConnectAPNsFeedback && T::zConnectAPNsFeedback(); };
    g.readFeedback = [](char* buffer, int length) {
        // Without the library function -1 ends the purge's read loop at once.
        return T::zGetInactiveTokenList ? T::zGetInactiveTokenList(buffer, length) : -1;
    };
    g.disconnectFeedback = [] {
        if (T::zDisconnectAPNsFeedback) T::zDisconnectAPNsFeedback();
    };
    g.lastError = &LastPushError;
    return g;
}

}  // namespace

void LogPushError(const std::string& what) {
    const std::string text = LastPushError();
    if (!text.empty()) LogText("push: " + what + ": " + text);
}

// The comparison is exact and case-sensitive; an empty or unknown setting selects the provider
// interface. The view makes it compare characters and not addresses.
bool AppleLegacy() { return std::u16string_view(g_AppConfig.AppleInterface) == u"legacy"; }

std::string AppleGatewayText() {
    return platform::U16ToAnsi(AppleLegacy() ? g_AppConfig.PushServer : g_AppConfig.AppleApiUrl);
}

void StartPhonePush() {
    auto registry = InitPushRegistrations();
    // Loaded before the hooks exist, so no phone can register while the stored list is still
    // incomplete.
    registry->LoadPushRegistrations();
    const std::string ca = platform::U16ToUtf8(g_AppConfig.PushCaFile);
    const std::string android = platform::U16ToUtf8(g_AppConfig.AndroidPushUrl);
    // With both settings empty the library is not called and keeps its own defaults. If only one
    // is set, the other is passed as an empty text.
    if ((!ca.empty() || !android.empty()) && LibraryEntryTable::zSetPushOptions &&
        !LibraryEntryTable::zSetPushOptions(ca.c_str(), android.c_str()))
        LogText("push: the Android push address is not an https address; the default is used");
    if (LibraryEntryTable::zSetPushSettings) {
        const auto u8 = [](const char16_t* t) { return platform::U16ToUtf8(t); };
        // The settings structure below holds bare pointers into these strings. They need names and
        // must live until the library call has returned; c_str() of a temporary would dangle
        // before that.
        const std::string appleInterface = u8(g_AppConfig.AppleInterface), tokenKey = KeyFilePath(g_AppConfig.TokenKeyFile),
                          keyId = u8(g_AppConfig.KeyId), teamId = u8(g_AppConfig.TeamId), topic = u8(g_AppConfig.Topic),
                          androidInterface = u8(g_AppConfig.AndroidInterface),
                          account = KeyFilePath(g_AppConfig.ServiceAccountFile), project = u8(g_AppConfig.ProjectId),
                          androidUrl = u8(g_AppConfig.AndroidApiUrl), tokenUrl = u8(g_AppConfig.OAuthTokenUrl);
        PushSettings settings{};
        settings.size = sizeof settings;
        settings.appleInterface = appleInterface.c_str();
        settings.appleTokenKeyFile = tokenKey.c_str();
        settings.appleKeyId = keyId.c_str();
        settings.appleTeamId = teamId.c_str();
        settings.appleTopic = topic.c_str();
        settings.androidInterface = androidInterface.c_str();
        settings.serviceAccountFile = account.c_str();
        settings.projectId = project.c_str();
        settings.androidUrl = androidUrl.c_str();
        settings.tokenUrl = tokenUrl.c_str();
        // A refusal is logged and the start goes on, so phones can still register.
        if (!LibraryEntryTable::zSetPushSettings(&settings)) LogPushError("settings refused");
    }
    auto sender = std::make_shared<PhonePushSender>(registry, LibraryGateway(),
                                                    platform::U16ToUtf8(g_AppConfig.ServerIp),
                                                    platform::U16ToUtf8(g_AppConfig.GcmServerKey), &ReportFailure);
    {
        // Filled before hooks and queue are active, because StopPhonePush does nothing when it
        // finds no registry here.
        std::lock_guard<std::mutex> g(R().m);
        R().registry = registry;
        R().sender = sender;
    }
    qpevents::PhoneHooks hooks;
    // The hooks own a share of the registry, so it stays alive for a hook that is still running
    // after the holder has been cleared.
    hooks.registerPhone = [registry](int socket, const uint8_t* packet, const std::string& group) {
        std::string why;
        if (!registry->RegisterPhone(socket, packet, group, &why))
            LogText("PavApp registration refused: " + why + "(" + std::to_string(socket) + ")");
    };
    // The result goes back to the caller of the hook; a token that is not registered counts as
    // success.
    hooks.unregisterPhone = [registry](const uint8_t* packet, const std::string& group) {
        std::string why;
        if (registry->UnregisterPhone(packet, group, &why)) return true;
        LogText("PavApp unregistration refused: " + why);
        return false;
    };
    hooks.setEventMask = [registry](int socket, const uint8_t* packet) {
        registry->SetPhoneEventMask(socket, packet);
    };
    hooks.linkClosed = [registry](int socket) { registry->LinkClosed(socket); };
    qpevents::SetPhoneHooks(std::move(hooks));
    // Started last, when the sender and the settings are complete. The flush after each pass
    // writes the count of a minute that is over even if no further failure follows.
    qpevents::StartPushQueue([sender](const qpevents::PhonePush& p) {
        sender->PushNotify(p);
        Failures().Flush(false);
    });
}

void StopPhonePush() {
    std::shared_ptr<PhoneRegistry> registry;
    {
        // The lock covers only the copy: FreePushRegistrations takes the same mutex further down,
        // and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(R().m);
        registry = R().registry;
    }
    // Also ends a second stop, since the first one cleared the pointer.
    if (!registry) return;
    // The hooks go first, so that no new registration comes in during the shutdown. The queue then
    // gets up to 15 seconds to send what it holds.
    qpevents::SetPhoneHooks({});
    qpevents::FlushPushQueue(15000);
    qpevents::StopPushQueue();
    // Only after the queue has stopped, because its last passes can still add to the count.
    Failures().Flush(true);
    // Waits up to 30 seconds for a purge, before the final save, so that its removals are in the
    // saved list.
    g_purge.Join(30000);
    FreePushRegistrations(*registry);
}

std::shared_ptr<PhoneRegistry> PhoneRegistrations() {
    std::lock_guard<std::mutex> g(R().m);
    return R().registry;
}

void PurgeInactiveTokensLater() {
    std::shared_ptr<PhonePushSender> sender;
    {
        std::lock_guard<std::mutex> g(R().m);
        sender = R().sender;
    }
    if (!sender) return;
    // The worker holds its own share of the sender, which therefore outlives a stop that clears
    // the holder meanwhile. An unreachable service (-1) and a purge without removals (0) leave no
    // line in the log.
    g_purge.Start([sender] {
        const int removed = sender->PurgeInactiveTokens();
        if (removed > 0) LogText("push: " + std::to_string(removed) + " inactive registrations removed");
    });
}

void PushNotify(const std::string& path, const std::string& group, uint32_t event, int channel,
                const std::string& name, const std::tm& time, int videoExisted, int totalChannels) {
    qpevents::PhonePush p;
    p.notice.clipPath = path;
    p.notice.carId = name;
    p.notice.bit = event;
    p.notice.channel = channel;
    p.notice.time = time;
    // This and the channel count are one byte wide in the notice, so callers must stay within 0 to
    // 255; 256 would arrive as 0.
    p.notice.clipFlag = uint8_t(videoExisted);
    p.notice.channelCount = uint8_t(totalChannels);
    p.group = group;
    qpevents::QueuePhonePush(std::move(p));
}

}  // namespace qppush
