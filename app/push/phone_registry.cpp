#include "app/push/phone_registry.h"

#include "platform/fs.h"

#include <algorithm>
#include <cstring>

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

bool AndroidChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}

uint32_t BodyLength(const uint8_t* packet) { return rec::U32(packet + 8); }

std::u16string Key(const char* name, size_t i) { return platform::Utf8ToU16(name + std::to_string(i)); }

std::u16string Read(const std::u16string& key, size_t size, const std::u16string& file) {
    std::u16string buf(size, u'\0');
    const uint32_t n =
        platform::GetPrivateProfileString(kSection, key.c_str(), u"", buf.data(), uint32_t(size), file.c_str());
    buf.resize(n);
    return buf;
}

uint32_t ReadNumber(const std::u16string& key, const std::u16string& file) {
    return platform::GetPrivateProfileInt(kSection, key.c_str(), 0, file.c_str());
}

}  // namespace

bool AppleTokenBytes(std::string_view text, std::array<uint8_t, kFeedbackTokenBytes>& out) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        if (i + 1 >= text.size()) return false;
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0 || n == out.size()) return false;
        out[n++] = uint8_t(hi << 4 | lo);
        ++i;
    }
    return n == out.size();
}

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
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool ParsePhoneLogin(const uint8_t* body, size_t length, PhoneLoginFields& out, std::string* why) {
    auto refuse = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (!body || length < kLoginFixed + 1) return refuse("no room for a token");
    const size_t tokenLength = length - kLoginFixed;
    if (tokenLength > kMaxRegIdChars) return refuse("token too long");
    out.osType = body[18];
    out.eventMask = rec::U32(body + 36);
    out.time = rec::U32(body + 40);
    out.token.assign(reinterpret_cast<const char*>(body + kTokenStart), tokenLength);
    const char* name = reinterpret_cast<const char*>(body + length - 64);
    out.phoneId.assign(name, strnlen(name, 32));
    if (!ValidToken(out.token, out.osType)) return refuse("malformed token");
    if (!ValidPhoneName(out.phoneId)) return refuse("malformed account name");
    return true;
}

void PhoneRegistry::LoadPushRegistrations() {
    std::lock_guard<std::mutex> g(lock_);
    const std::u16string& f = path_;
    // The tokens are secrets: a file left readable by others (an older
    // copy, a restore) is closed to them before anything else happens.
    platform::RestrictToOwner(platform::U16ToUtf8(f));
    const uint32_t count = ReadNumber(u"PavNum", f);
    for (uint32_t i = 1; i <= count && i <= 100000; ++i) {
        PushRegistration r;
        r.GroupName = platform::U16ToUtf8(Read(Key("GroupName_", i), 32, f));
        r.PhoneId = platform::U16ToUtf8(Read(Key("PavID_", i), 32, f));
        r.RegId = platform::U16ToUtf8(Read(Key("RegID_", i), 192, f));
        r.RegLen = uint32_t(r.RegId.size());
        r.EventMask = ReadNumber(Key("Event_", i), f);
        r.Socket = int32_t(ReadNumber(Key("Sock_", i), f));
        r.OsType = int32_t(ReadNumber(Key("OStype_", i), f));
        r.Time = ReadNumber(Key("Time_", i), f);
        if (!ValidToken(r.RegId, r.OsType) || !ValidPhoneName(r.PhoneId) || r.GroupName.size() > kMaxNameChars)
            continue;
        const bool known = std::any_of(list_.begin(), list_.end(), [&](const auto& e) { return e.RegId == r.RegId; });
        if (!known) list_.push_back(std::move(r));
    }
}

bool PhoneRegistry::SavePushRegistrations() {
    std::lock_guard<std::mutex> g(lock_);
    return SaveLocked();
}

bool PhoneRegistry::SaveLocked() {
    std::u16string data;
    auto put = [&](const std::u16string& key, const std::string& value) {
        data += key + u"=" + platform::Utf8ToU16(value);
        data.push_back(u'\0');
    };
    put(u"PavNum", std::to_string(list_.size()));
    for (size_t i = 0; i < list_.size(); ++i) {
        const PushRegistration& r = list_[i];
        const size_t n = i + 1;
        put(Key("GroupName_", n), r.GroupName);
        put(Key("PavID_", n), r.PhoneId);
        put(Key("Key_", n), "");
        put(Key("RegID_", n), r.RegId);
        put(Key("RegLen_", n), std::to_string(r.RegLen));
        put(Key("Event_", n), std::to_string(r.EventMask));
        put(Key("Sock_", n), std::to_string(uint32_t(r.Socket)));
        put(Key("OStype_", n), std::to_string(uint32_t(r.OsType)));
        put(Key("Time_", n), std::to_string(r.Time));
    }
    data.push_back(u'\0');
    return platform::WritePrivateProfileSection(kSection, data.c_str(), path_.c_str(), platform::IniMode::Private);
}

bool PhoneRegistry::RegisterPhone(int socket, const uint8_t* packet, const std::string& group,
                                  std::string* why) {
    if (socket == -1 || !packet) return false;
    PhoneLoginFields f;
    if (!ParsePhoneLogin(packet + kHeader, BodyLength(packet), f, why)) return false;
    if (group.empty() || !ValidPhoneName(group)) {
        if (why) *why = "malformed group name";
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& r) { return r.RegId == f.token; });
    if (it == list_.end()) {
        PushRegistration r;
        r.PhoneId = f.phoneId;
        r.RegId = f.token;
        r.RegLen = uint32_t(f.token.size());
        list_.push_back(std::move(r));
        it = list_.end() - 1;
    }
    it->Socket = socket;
    it->GroupName = group;
    it->EventMask = f.eventMask;
    it->OsType = f.osType;
    it->Time = f.time;
    it->Live = true;
    SaveLocked();
    return true;
}

bool PhoneRegistry::UnregisterPhone(const uint8_t* packet, const std::string& group, std::string* why) {
    if (!packet) return false;
    PhoneLoginFields f;
    if (!ParsePhoneLogin(packet + kHeader, BodyLength(packet), f, why)) return false;
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& r) { return r.RegId == f.token; });
    if (it == list_.end()) return true;
    if (it->GroupName != group) {
        if (why) *why = "token registered under another group";
        return false;
    }
    list_.erase(it);
    SaveLocked();
    return true;
}

bool PhoneRegistry::SetPhoneEventMask(int socket, const uint8_t* packet) {
    if (socket == -1 || !packet || BodyLength(packet) < 4) return false;
    const uint32_t mask = rec::U32(packet + kHeader);
    std::lock_guard<std::mutex> g(lock_);
    for (PushRegistration& r : list_) {
        if (r.Socket != socket || !r.Live) continue;
        r.EventMask = mask;
        SaveLocked();
        return true;
    }
    return false;
}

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
            if (it->OsType != 1 || !AppleTokenBytes(it->RegId, bytes) || bytes != record.token) continue;
            if (record.time > it->Time) {
                list_.erase(it);
                ++removed;
            }
            break;
        }
    }
    SaveLocked();
    return removed;
}

void PhoneRegistry::RemoveTokens(const std::vector<std::string>& regIds) {
    if (regIds.empty()) return;
    std::lock_guard<std::mutex> g(lock_);
    const size_t before = list_.size();
    std::erase_if(list_, [&](const auto& r) { return std::find(regIds.begin(), regIds.end(), r.RegId) != regIds.end(); });
    if (list_.size() != before) SaveLocked();
}

std::vector<PushRegistration> PhoneRegistry::Recipients(uint32_t event, const std::string& group) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<PushRegistration> out;
    for (const PushRegistration& r : list_) {
        if (r.OsType != 1 && r.OsType != 2) continue;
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
