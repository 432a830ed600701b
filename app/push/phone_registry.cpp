/*
 * Keeps the list of phones registered for push in memory, checks registrations before they enter
 * it, and stores it as one section of an ini file. The list is read and changed under lock_. A
 * change that must be stored raises changes_, and a background thread writes copies of the list
 * until saved_ has caught up, with the lock released during the disk write. An entry is identified
 * by its token, and the list runs from the oldest registration to the newest, which decides who
 * leaves when an account holds too many phones.
 */
#include "app/push/phone_registry.h"

#include "platform/fs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "fleet/record_bytes.h"
#include "linkproto/protocol.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace qppush {
namespace {

namespace rec = fleet::rec;

constexpr size_t kHeader = linkproto::kHeaderSize;
constexpr size_t kLoginFixed = 116;  // 52 bytes before the token, 64 after it
constexpr size_t kTokenStart = 52;
constexpr const char16_t* kSection = u"PavGID_0";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The ranges are spelled out so that the locale has no say. Space, quote, equals sign and control
// characters are refused, so an accepted token fits on one line of the ini file.
bool AndroidChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}

// The length comes from the packet's own header. The caller must pass a packet that holds the full
// header and that many bytes behind it.
uint32_t BodyLength(const uint8_t* packet) { return rec::U32(packet + 8); }

// Key("PavID_", 3) is "PavID_3"; the entries in the file are numbered from 1.
std::u16string Key(const char* name, size_t i) { return platform::Utf8ToU16(name + std::to_string(i)); }

// A key as the file's keys are matched (case-insensitive; the list's own
// keys are ASCII, and no other character folds to one).
std::u16string FoldKey(std::u16string key) {
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = char16_t(c - (u'a' - u'A'));
    return key;
}

// The keys of the section, read once: the first line of a key is the one a
// key lookup finds.
class SectionValues {
public:
    explicit SectionValues(const std::u16string& file) {
        // emplace leaves a key that is already present alone, which is what lets the first of two
        // equal keys win; an assignment would let the last one win.
        for (auto& [key, value] : platform::GetPrivateProfileSectionValues(kSection, file.c_str()))
            values_.emplace(FoldKey(key), std::move(value));
    }
    // The value read through a buffer of size characters.
    std::string Text(const std::u16string& key, size_t size) const {
        const auto it = values_.find(FoldKey(key));
        if (it == values_.end()) return {};
        // The size counts the terminator, as it would for a character buffer: 32 yields at most 31
        // UTF-16 units. It must be at least 1.
        return platform::U16ToUtf8(std::u16string_view(it->second).substr(0, size - 1));
    }
    uint32_t Number(const std::u16string& key) const {
        const auto it = values_.find(FoldKey(key));
        return it == values_.end() ? 0 : platform::ProfileIntValue(it->second, 0);
    }

private:
    std::unordered_map<std::u16string, std::u16string> values_;
};

// The section is built as one block of "key=value" texts, each ended by a null character, with one
// more null at the end. It works on a copy of the list and needs no lock.
bool WriteRegistrations(const std::u16string& path, const std::vector<PushRegistration>& list) {
    std::u16string data;
    auto put = [&](const std::u16string& key, const std::string& value) {
        data += key + u"=" + platform::Utf8ToU16(value);
        data.push_back(u'\0');
    };
    // The loader reads the entries 1 to PavNum and no others, so this number has to match the
    // entries that follow.
    put(u"PavNum", std::to_string(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const PushRegistration& r = list[i];
        const size_t n = i + 1;
        put(Key("GroupName_", n), r.GroupName);
        put(Key("PavID_", n), r.PhoneId);
        put(Key("Key_", n), "");
        put(Key("RegID_", n), r.RegId);
        put(Key("RegLen_", n), std::to_string(r.RegLen));
        put(Key("Event_", n), std::to_string(r.EventMask));
        // Written as unsigned and cast back when loaded: -1 is stored as 4294967295 and becomes -1
        // again.
        put(Key("Sock_", n), std::to_string(uint32_t(r.Socket)));
        put(Key("OStype_", n), std::to_string(uint32_t(r.OsType)));
        put(Key("Time_", n), std::to_string(r.Time));
    }
    data.push_back(u'\0');
    return platform::WritePrivateProfileSection(kSection, data.c_str(), path.c_str(),
                                                platform::IniMode::Private);
}

// Drops the oldest entries (the first in the list) of every group account
// that holds more than kMaxPhonesPerAccount.
void KeepNewestPerAccount(std::vector<PushRegistration>& list) {
    // Counts from the end, so the newest entries use up the account's places. If the limit were 2,
    // an account with A1, A2, A3 would count A3 as 1, A2 as 2 and A1 as 3, and A1 would go.
    std::unordered_map<std::string, size_t> seen;
    std::vector<bool> keep(list.size());
    for (size_t i = list.size(); i-- > 0;) keep[i] = ++seen[list[i].GroupName] <= kMaxPhonesPerAccount;
    size_t i = 0;
    // The index relies on erase_if visiting the elements once each from front to back; keep was
    // filled for exactly that order.
    std::erase_if(list, [&](const PushRegistration&) { return !keep[i++]; });
}

// Without this pause a disk that refuses the write would keep the saving thread spinning.
constexpr auto kRetryAfterFailedWrite = std::chrono::seconds(1);

}  // namespace

// Reads pairs of hex digits and skips spaces between pairs, not inside one: "ab cd" is two bytes,
// "a bcd" is refused. The text must give exactly the size of the array. After false, out may be
// partly filled and must not be used.
bool AppleTokenBytes(std::string_view text, std::array<uint8_t, kFeedbackTokenBytes>& out) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        // A single digit is left at the end.
        if (i + 1 >= text.size()) return false;
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        // The test for a full array comes before the store, so a longer token is refused instead
        // of written past the end.
        if (hi < 0 || lo < 0 || n == out.size()) return false;
        out[n++] = uint8_t(hi << 4 | lo);
        ++i;
    }
    return n == out.size();
}

// Type 1 must be an Apple token in hex; any other type is held to the Android characters. The
// length limit counts characters, spaces in an Apple token included.
bool ValidToken(std::string_view token, int osType) {
    if (token.empty() || token.size() > kMaxRegIdChars) return false;
    if (osType == 1) {
        std::array<uint8_t, kFeedbackTokenBytes> bytes;
        return AppleTokenBytes(token, bytes);
    }
    return std::all_of(token.begin(), token.end(), AndroidChar);
}

bool ValidPhoneName(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameChars) return false;
    // Control characters are refused because a line break in a name would start a new line in the
    // ini file. Bytes from 0x80 up pass, so UTF-8 names are possible; the length limit counts
    // bytes.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The token has no length field; its size is what remains of the body after the fixed part. Fields
// before it are addressed from the start and the name behind it from the end. The checks of token
// and name come after out is filled, so out may be used only when the result is true.
bool ParsePhoneLogin(const uint8_t* body, size_t length, PhoneLoginFields& out, std::string* why) {
    auto refuse = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!body || length < kLoginFixed + 1) return refuse("no room for a token");
    // A body of 180 bytes leaves 64 for the token, at offsets 52 to 115, and the name then starts
    // at 180 - 64 = 116.
    const size_t tokenLength = length - kLoginFixed;
    if (tokenLength > kMaxRegIdChars) return refuse("token too long");
    out.osType = body[18];
    out.eventMask = rec::U32(body + 36);
    out.time = rec::U32(body + 40);
    out.token.assign(reinterpret_cast<const char*>(body + kTokenStart), tokenLength);
    const char* name = reinterpret_cast<const char*>(body + length - 64);
    // The name field need not be terminated; strnlen stops at 32 bytes so that it does not run
    // into what follows.
    out.phoneId.assign(name, strnlen(name, 32));
    if (!ValidToken(out.token, out.osType)) return refuse("malformed token");
    if (!ValidPhoneName(out.phoneId)) return refuse("malformed account name");
    return true;
}

PhoneRegistry::~PhoneRegistry() {
    // The thread is moved out under the lock but joined without it, because SaverLoop needs the
    // lock to finish. stopping_ keeps ChangedLocked from starting another one.
    std::thread saver;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        saver = std::move(saver_);
    }
    saverWake_.notify_all();
    if (saver.joinable()) saver.join();
}

void PhoneRegistry::LoadPushRegistrations() {
    std::lock_guard<std::mutex> g(lock_);
    // The tokens are secrets: a file left readable by others (an older
    // copy, a restore) is closed to them before anything else happens.
    platform::RestrictToOwner(platform::U16ToUtf8(path_));
    const SectionValues file(path_);
    const uint32_t count = file.Number(u"PavNum");
    std::unordered_set<std::string> known;
    // Tokens already in the list are known from the start, so loading again adds no second entry
    // and does not overwrite a newer one.
    for (const PushRegistration& r : list_) known.insert(r.RegId);
    // The upper bound keeps a damaged count from holding the lock for billions of rounds.
    for (uint32_t i = 1; i <= count && i <= 100000; ++i) {
        PushRegistration r;
        r.GroupName = file.Text(Key("GroupName_", i), 32);
        r.PhoneId = file.Text(Key("PavID_", i), 32);
        r.RegId = file.Text(Key("RegID_", i), 192);
        // Taken from the token itself; the stored RegLen_ value is not read.
        r.RegLen = uint32_t(r.RegId.size());
        r.EventMask = file.Number(Key("Event_", i));
        r.Socket = int32_t(file.Number(Key("Sock_", i)));
        r.OsType = int32_t(file.Number(Key("OStype_", i)));
        r.Time = file.Number(Key("Time_", i));
        // Entries in the file pass the same token and phone name checks as a login. A bad one is
        // skipped, and the next save numbers the rest without a gap.
        if (!ValidToken(r.RegId, r.OsType) || !ValidPhoneName(r.PhoneId) || r.GroupName.size() > kMaxNameChars)
            continue;
        if (known.insert(r.RegId).second) list_.push_back(std::move(r));
    }
    KeepNewestPerAccount(list_);
}

bool PhoneRegistry::SavePushRegistrations() {
    std::unique_lock<std::mutex> lk(lock_);
    // Counting a change forces a write even when the list is the same as the stored one.
    ++changes_;
    return WriteLocked(lk);
}

bool PhoneRegistry::Flush(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(lock_);
    // The goal is fixed on entry, so changes made later do not prolong the wait. This only waits
    // for the saving thread and starts no write; false means the time ran out.
    const uint64_t target = changes_;
    return saverWake_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return saved_ >= target; });
}

// The caller holds lock_. The saving thread is created with the first change, so a registry that
// is only read never has one.
void PhoneRegistry::ChangedLocked() {
    ++changes_;
    if (!saver_.joinable() && !stopping_) saver_ = std::thread([this] { SaverLoop(); });
    saverWake_.notify_all();
}

// Enters and leaves with the lock held, but releases it during the disk write. Callers must
// therefore not rely on iterators or values read from the list before the call.
bool PhoneRegistry::WriteLocked(std::unique_lock<std::mutex>& lk) {
    // One writer at a time: otherwise an older copy could finish last and replace a newer one.
    // While waiting, the other writer may have stored everything, hence the test that follows.
    saverWake_.wait(lk, [&] { return !writing_; });
    if (saved_ >= changes_) return true;
    // Number and copy are taken under the same lock and belong together. If changes_ is 7 here and
    // becomes 8 during the write, saved_ ends at 7 and the saving thread writes again.
    const uint64_t target = changes_;
    const std::vector<PushRegistration> copy = list_;
    writing_ = true;
    lk.unlock();
    const bool ok = WriteRegistrations(path_, copy);
    lk.lock();
    writing_ = false;
    if (ok) saved_ = std::max(saved_, target);
    // Wakes a waiting writer, Flush and the saving thread alike; they share this condition and
    // test their own part of it.
    saverWake_.notify_all();
    return ok;
}

void PhoneRegistry::SaverLoop() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        // Changes that arrive during a write are stored together by the next one, not one by one.
        saverWake_.wait(lk, [&] { return stopping_ || saved_ < changes_; });
        if (saved_ >= changes_) return; // stopping, with nothing left to write
        if (WriteLocked(lk)) continue;
        if (stopping_) return; // the last write failed as well
        // A stop ends the pause early; the loop then makes one last attempt before it gives up.
        saverWake_.wait_for(lk, kRetryAfterFailedWrite, [&] { return stopping_; });
    }
}

bool PhoneRegistry::RegisterPhone(int socket, const uint8_t* packet, const std::string& group,
                                  std::string* why) {
    if (socket == -1 || !packet) return false;
    PhoneLoginFields f;
    // Parsing needs no shared state and happens before the lock, so a malformed packet does not
    // hold up the others.
    if (!ParsePhoneLogin(packet + kHeader, BodyLength(packet), f, why)) return false;
    if (group.empty() || !ValidPhoneName(group)) {
        if (why) *why = "malformed group name";
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    // The entry of the token, new or updated, goes to the end: the list is
    // in the order of the latest registrations, oldest first.
    PushRegistration r;
    auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& e) { return e.RegId == f.token; });
    if (it != list_.end()) {
        // A known token keeps its entry and its phone name, while group, mask, type, time and
        // socket are taken from this login. The entry must be moved out before the erase, which
        // invalidates the iterator.
        r = std::move(*it);
        list_.erase(it);
    } else {
        r.PhoneId = f.phoneId;
        r.RegId = f.token;
        r.RegLen = uint32_t(f.token.size());
    }
    r.Socket = socket;
    r.GroupName = group;
    r.EventMask = f.eventMask;
    r.OsType = f.osType;
    r.Time = f.time;
    r.Live = true;
    list_.push_back(std::move(r));
    // The account's oldest entries beyond its bound go.
    size_t held = size_t(
        std::count_if(list_.begin(), list_.end(), [&](const auto& e) { return e.GroupName == group; }));
    // Erasing runs from the front, so the account's oldest entries go until held is down to the
    // limit; the entry just added is last in the list.
    std::erase_if(list_, [&](const auto& e) {
        if (held <= kMaxPhonesPerAccount || e.GroupName != group) return false;
        --held;
        return true;
    });
    ChangedLocked();
    return true;
}

bool PhoneRegistry::UnregisterPhone(const uint8_t* packet, const std::string& group, std::string* why) {
    if (!packet) return false;
    PhoneLoginFields f;
    if (!ParsePhoneLogin(packet + kHeader, BodyLength(packet), f, why)) return false;
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& r) { return r.RegId == f.token; });
    // Nothing is registered, which is what the phone asked for, so a repeated request succeeds
    // too.
    if (it == list_.end()) return true;
    // Only the group that holds the token may remove it; the entry stays as it is.
    if (it->GroupName != group) {
        if (why) *why = "token registered under another group";
        return false;
    }
    list_.erase(it);
    ChangedLocked();
    return true;
}

bool PhoneRegistry::SetPhoneEventMask(int socket, const uint8_t* packet) {
    if (socket == -1 || !packet || BodyLength(packet) < 4) return false;
    const uint32_t mask = rec::U32(packet + kHeader);
    std::lock_guard<std::mutex> g(lock_);
    for (PushRegistration& r : list_) {
        // Socket numbers are reused. Without the test of Live an entry whose link has closed could
        // catch the mask meant for the phone now on that number.
        if (r.Socket != socket || !r.Live) continue;
        r.EventMask = mask;
        ChangedLocked();
        return true;
    }
    return false;
}

// The entry stays and the phone goes on getting notifications; only its tie to the socket ends.
// Live is not stored in the file, so no save is requested.
void PhoneRegistry::LinkClosed(int socket) {
    std::lock_guard<std::mutex> g(lock_);
    for (PushRegistration& r : list_)
        if (r.Socket == socket) r.Live = false;
}

int PhoneRegistry::Purge(const std::vector<FeedbackRecord>& records) {
    std::lock_guard<std::mutex> g(lock_);
    int removed = 0;
    for (const FeedbackRecord& record : records) {
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            std::array<uint8_t, kFeedbackTokenBytes> bytes;
            // Compared as bytes, because the same token can be written with capitals or spaces.
            if (it->OsType != 1 || !AppleTokenBytes(it->RegId, bytes) || bytes != record.token) continue;
            // A phone that registered at or after the reported time is in use again and stays: a
            // record of 1000 removes an entry of 900 but not one of 1100.
            if (record.time > it->Time) {
                list_.erase(it);
                ++removed;
            }
            // Leaving the loop is required after the erase, which invalidates the iterator.
            break;
        }
    }
    ChangedLocked();
    return removed;
}

void PhoneRegistry::RemoveTokens(const std::vector<std::string>& regIds) {
    if (regIds.empty()) return;
    std::lock_guard<std::mutex> g(lock_);
    const size_t before = list_.size();
    std::erase_if(list_, [&](const auto& r) { return std::find(regIds.begin(), regIds.end(), r.RegId) != regIds.end(); });
    // A save is requested only when something was really removed.
    if (list_.size() != before) ChangedLocked();
}

std::vector<PushRegistration> PhoneRegistry::Recipients(uint32_t event, const std::string& group) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<PushRegistration> out;
    for (const PushRegistration& r : list_) {
        // Entries of another type have no gateway, so they are left out even for the operator's
        // message.
        if (r.OsType != 1 && r.OsType != 2) continue;
        // A mask of 0x3 lets event 0x2 through and holds back 0x4. The operator's message passes
        // over both group and mask.
        if (event != kEventOperatorText && (r.GroupName != group || !(r.EventMask & event))) continue;
        out.push_back(r);
    }
    return out;
}

std::vector<PushRegistration> PhoneRegistry::Copy() {
    std::lock_guard<std::mutex> g(lock_);
    return list_;
}

}  // namespace qppush
