// Apple push client over the service's HTTP/2 provider interface: one
// long-lived HTTP/2 connection over TLS 1.2 or later, one POST per
// notification to /3/device/<token> with the apns-topic, apns-push-type and
// apns-priority headers. Authenticated either by the provider certificate
// and key (the same PEM file the binary interface uses) or by a token key
// (.p8) with its key id and team id: ES256-signed bearer tokens, renewed
// before the service would call them expired.
//
// The service answers each notification. An answer that the token is no
// longer registered (410, with the time it stopped being valid) or is not
// a device token at all (400 BadDeviceToken, dated now) is kept as an
// inactive-token record of the feedback service's form, so that the
// program's feedback purge drops registrations by the same rule as before;
// the program reads the records through the feedback calls
// (BeginInactiveList, ReadInactive, EndInactiveList).
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "linklib/push/apns_client.h"
#include "linklib/push/https_session.h"
#include "linklib/push/push_keys.h"

namespace qp::push {

constexpr const char* kApnsDefaultUrl = "https://api.push.apple.com";
constexpr size_t kApnsMaxHttp2Payload = 4096;

struct ApnsProviderSettings {
    std::string tokenKeyFile;    // .p8; empty: the certificate and key of the PEM file
    std::string keyId, teamId;   // of the token key
    std::string topic;           // the application's bundle id (required with a token key)
    std::string caFile;          // trusted roots; empty: the system's store
    long tokenRenewSeconds = 50 * 60;  // the service refuses tokens older than an hour
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
};

class ApnsProvider {
public:
    void SetSettings(const ApnsProviderSettings& settings);
    const ApnsProviderSettings& Settings() const { return settings_; }

    // Stores the endpoint ("https://host[:port]", or "host:port" meaning
    // https) and loads the credentials: the token key when one is set, else
    // the certificate chain and key of pemPath. No traffic. True: ready.
    bool Init(const std::string& endpoint, const std::string& pemPath);
    bool Ready() const { return ready_; }

    // Sends one notification; opens the connection when none is open and
    // opens it again once when the service closed it. True when the service
    // took it, and also when it answered that the token is gone (the record
    // is kept for the purge).
    bool Push(std::string_view tokenHex, std::string_view payload);
    // Closes the connection (the next push opens another).
    void Close() { session_.Close(); }
    long Connections() const { return session_.Connections(); }

    // Inactive-token records the answers brought, as the feedback service
    // sent them: a snapshot is taken by BeginInactiveList, read 38 bytes at
    // a time by ReadInactive (0 at its end) and dropped by EndInactiveList.
    bool BeginInactiveList();
    int ReadInactive(void* buffer, int length);
    void EndInactiveList();
    size_t PendingInactive() const;

    std::string LastError() const;

private:
    std::string BearerToken(bool renew);
    void NoteError(const std::string& text);
    void KeepInactive(const ApnsToken& token, uint32_t time);

    ApnsProviderSettings settings_;
    std::string base_;
    bool ready_ = false;
    bool tokenAuth_ = false;
    PKey tokenKey_;
    std::string bearer_;
    time_t bearerIssued_ = 0;
    HttpsSession session_;

    mutable std::mutex listLock_;  // pushes and the purge run on different threads
    std::deque<ApnsFeedbackRecord> pending_;
    std::vector<ApnsFeedbackRecord> reading_;
    size_t readPos_ = 0;
    mutable std::mutex errorLock_;
    std::string lastError_;
};

ApnsProvider& ProcessApnsProvider();

}  // namespace qp::push
