// The phones registered for push notifications: one process-wide list kept
// in config/GCMregID.ini, under one lock. A change only marks the list; a
// saver thread of the list writes it back (atomically, mode 0600) from a
// copy taken under the lock, so no login, status report or push waits for
// the file, and changes made while a write runs go out together in the
// next one. Each group account keeps at most kMaxPhonesPerAccount
// registrations: a new one beyond that drops the account's oldest.
//
// Registrations come from the phone-app login of the link protocol. Its
// body, of length n, carries the operating system at byte 18, the event
// mask at 36, the registration time at 40, the token text from byte 52 up to
// n - 64, then the 32-byte account name and the 32-byte password (the
// password is checked by the login and never kept here). Tokens and account
// names come from the network: they are checked before they are stored
// (an Apple token is 64 hexadecimal digits, pairs optionally separated by
// spaces; an Android registration id is letters, digits and "-_:."; both at
// most 191 characters; an account name is 1..31 printable characters).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qppush {

constexpr uint32_t kEventGeofence = 0x4000;
constexpr uint32_t kEventOperatorText = 0xFFFF;
constexpr size_t kMaxRegIdChars = 191;
constexpr size_t kMaxNameChars = 31;
constexpr size_t kFeedbackTokenBytes = 32;
// Registrations one group account may hold (a phone that registers again
// counts as the newest).
constexpr size_t kMaxPhonesPerAccount = 1000;

struct PushRegistration {
    int32_t Socket = -1;
    std::string GroupName;  // UTF-8
    std::string PhoneId;    // UTF-8
    std::string RegId;      // the key of the list
    uint32_t RegLen = 0;
    uint32_t EventMask = 0;
    int32_t OsType = 0;     // 1 Apple, 2 Android
    uint32_t Time = 0;
    // Registered by a connection of this run that has not closed since: only
    // such a registration takes an event-mask change from its socket.
    bool Live = false;
};

// One inactive token the Apple feedback service reported.
struct FeedbackRecord {
    uint32_t time = 0;
    std::array<uint8_t, kFeedbackTokenBytes> token{};
};

// The checks applied to what a phone sends.
bool ValidToken(std::string_view token, int osType);
bool ValidPhoneName(std::string_view text);
// The 32 token bytes of an Apple device token text (hexadecimal pairs,
// spaces skipped); false when it does not hold exactly 32 bytes.
bool AppleTokenBytes(std::string_view text, std::array<uint8_t, kFeedbackTokenBytes>& out);

// What a phone-app login or logout body carries. False (with why) for a body
// too short for its fields or a token or name that fails the checks.
struct PhoneLoginFields {
    std::string token, phoneId;
    int32_t osType = 0;
    uint32_t eventMask = 0, time = 0;
};
bool ParsePhoneLogin(const uint8_t* body, size_t length, PhoneLoginFields& out, std::string* why);

class PhoneRegistry {
public:
    explicit PhoneRegistry(std::u16string path) : path_(std::move(path)) {}
    // Writes what is still unsaved before it returns.
    ~PhoneRegistry();
    PhoneRegistry(const PhoneRegistry&) = delete;
    PhoneRegistry& operator=(const PhoneRegistry&) = delete;

    // Appends every well-formed entry of the file, read in one pass
    // (entries whose token or name fail the checks are left out, and the
    // file is rewritten without them at the next change; of an account
    // with more than kMaxPhonesPerAccount entries the last ones in the file
    // are kept). A missing file or PavNum 0: nothing. An existing file is
    // left readable by its owner only (0600).
    void LoadPushRegistrations();
    // Writes the list now (the whole section in one atomic replacement,
    // 0600) and returns when it is written: the close.
    bool SavePushRegistrations();
    // Waits until every change made before the call is in the file; false
    // when that did not happen within timeoutMs.
    bool Flush(uint32_t timeoutMs);

    // A login's registration: an entry with the same token is updated
    // (socket, group, mask, system, time) and becomes the newest, else one
    // is appended; the account's oldest entries beyond
    // kMaxPhonesPerAccount go. Saved later.
    // False (with why) when the packet is malformed or fails the checks.
    bool RegisterPhone(int socket, const uint8_t* packet, const std::string& group,
                       std::string* why = nullptr);
    // A logout whose account belongs to group removes the entry with its
    // token, when that entry was registered under group. Saved later. False
    // (with why) for a malformed packet or an entry of another group, which
    // stays.
    bool UnregisterPhone(const uint8_t* packet, const std::string& group, std::string* why = nullptr);
    // Sets the mask of the first live entry of the socket from the first
    // four bytes of the body. False when the socket has no live entry.
    bool SetPhoneEventMask(int socket, const uint8_t* packet);
    // The socket's link closed: its entries are no longer live.
    void LinkClosed(int socket);
    // Removes the Apple entry of each record's token whose registration is
    // older than the record; saved (also when nothing went). Returns the
    // number removed.
    int Purge(const std::vector<FeedbackRecord>& records);
    // Removes the entries with these tokens (Android answers that dropped
    // them); saved when one went.
    void RemoveTokens(const std::vector<std::string>& regIds);

    // Copies of the entries an event goes to: the operator's text to every
    // Apple and Android phone, any other event to the phones of the group
    // whose mask has the event's bit.
    std::vector<PushRegistration> Recipients(uint32_t event, const std::string& group);

    std::vector<PushRegistration> Copy();
    std::u16string Path() const { return path_; }

private:
    // Under lock_: the list changed; the saver writes it soon.
    void ChangedLocked();
    // Under lock_ (released while the file is written): writes a copy of
    // the list, one write at a time.
    bool WriteLocked(std::unique_lock<std::mutex>& lk);
    void SaverLoop();
    std::u16string path_;
    std::mutex lock_;
    std::vector<PushRegistration> list_;
    // The saver, under lock_.
    std::condition_variable saverWake_;
    uint64_t changes_ = 0, saved_ = 0;
    bool writing_ = false, stopping_ = false;
    std::thread saver_;
};

}  // namespace qppush
