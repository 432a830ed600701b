// Clip server and clip store of port 2210.
#include "linklib/halcyra/clip_server.h"

#include "linklib/halcyra/halcyra.h"
#include "linklib/halcyra/link_object.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "media/gop_format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace halcyra {

using namespace linkproto;

namespace {

constexpr size_t kRecordSize = sizeof(CarStatusRecord);  // 108
constexpr size_t kClipFlagOffset = offsetof(CarStatusRecord, clipFlag);
constexpr size_t kNameLimit = 260;  // folder + car id + name + tag + 4 stays below this
constexpr size_t kNoticeLineLimit = 511;

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

// The real path of file when it lies below the real folder root.
std::string ResolveInside(const std::string& rootReal, const std::string& file) {
    std::string real = RealPath(file);
    if (real.empty() || rootReal.empty()) return {};
    std::string prefix = rootReal.back() == '/' ? rootReal : rootReal + "/";
    if (real.size() <= prefix.size() || real.compare(0, prefix.size(), prefix) != 0) return {};
    return real;
}

// Makes the folder and every missing level above it; true when it exists
// afterwards.
bool MakeFolderPath(const std::string& folder) {
    return platform::CreateDirectoryPath(folder);
}

// Both files of base.dvr / base.inx can be opened for reading.
bool ClipPairExists(const std::string& base) {
    return ::access((base + ".dvr").c_str(), R_OK) == 0 && ::access((base + ".inx").c_str(), R_OK) == 0;
}

// Reads one stored pair back GOP by GOP: the index gives the first and the
// last time and the end offset; GOPs start on 512-byte boundaries.
class ClipReader {
public:
    ~ClipReader() { Close(); }

    bool OpenClipPair(const std::string& dvrPath, const std::string& inxPath) {
        dvr_ = ::open(dvrPath.c_str(), O_RDONLY | O_CLOEXEC);
        inx_ = ::open(inxPath.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t raw[16];
        struct stat st{};
        bool ok = dvr_ >= 0 && inx_ >= 0 && ::fstat(dvr_, &st) == 0 && platform::ReadAllAt(inx_, 0, raw, 16);
        if (ok) {
            const player::InxHeader h = player::DecodeInxHeader(raw);
            ok = h.FirstEntry >= 1 && h.LastEntry >= 1 && platform::ReadAllAt(inx_, uint64_t(h.FirstEntry) * 16, raw, 16);
            if (ok) first_ = player::DecodeInxEntry(raw).GopTime;
            ok = ok && platform::ReadAllAt(inx_, uint64_t(h.LastEntry) * 16, raw, 16);
            if (ok) {
                const player::InxEntry last = player::DecodeInxEntry(raw);
                last_ = last.GopTime;
                end_ = last.Offset;
            }
        }
        if (!ok) {
            Close();
            return false;
        }
        size_ = uint64_t(st.st_size);
        pos_ = 0;
        return true;
    }

    void Close() {
        if (dvr_ >= 0) ::close(dvr_);
        if (inx_ >= 0) ::close(inx_);
        dvr_ = inx_ = -1;
    }

    enum Result { kGop, kEnd, kError };

    // The next GOP, padded to 512 bytes, into buffer of capacity bytes.
    Result ReadNextGop(uint8_t* buffer, size_t capacity, size_t& length) {
        uint8_t block[player::kDvrBlock];
        while (pos_ < end_ && pos_ < size_) {
            pos_ = player::RoundUp512(pos_);
            if (pos_ >= end_ || pos_ >= size_) break;
            const size_t avail = size_t(std::min<uint64_t>(player::kDvrBlock, size_ - pos_));
            if (avail < player::kGopHeaderSize) break;
            if (!platform::ReadAllAt(dvr_, pos_, block, avail)) return kError;
            const player::GopHeaderWords h = player::GopHeaderWords::From(block);
            if (h.Magic() != player::kGopMagic || h.TotalLength() == 0) {
                pos_ += player::kDvrBlock;
                continue;
            }
            const uint64_t padded = player::RoundUp512(h.TotalLength());
            if (padded > capacity || pos_ + padded > size_) return kError;
            if (!platform::ReadAllAt(dvr_, pos_, buffer, size_t(padded))) return kError;
            pos_ += padded;
            length = size_t(padded);
            return kGop;
        }
        return kEnd;
    }

private:
    int dvr_ = -1, inx_ = -1;
    uint32_t first_ = 0, last_ = 0;
    uint64_t end_ = 0, size_ = 0, pos_ = 0;
};

// Appends tags to a clip name while the whole path stays inside the limit.
struct TagWriter {
    std::string& name;
    size_t fixed;  // folder and car id
    bool Add(const std::string& tag) {
        if (fixed + name.size() + tag.size() + 4 >= kNameLimit) return false;
        name += tag;
        return true;
    }
};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The error of a failed call; EIO when the call left none.
int LastError() { return errno != 0 ? errno : EIO; }

std::string Numbered(const char* format, int n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

}  // namespace

namespace {
std::atomic<bool> g_clipServerGone{false};
}  // namespace

ClipServer* ClipServer::Instance() {
    if (g_clipServerGone.load()) return nullptr;
    static ClipServer* server = new ClipServer;
    // Unloading the library (or the end of the process) stops the server
    // before the link object it calls goes: that object is made first
    // here, so it is destroyed after this. Once every thread of the server
    // has ended it is freed; one that outlived the stop time-out may still
    // use it, and then it is kept.
    static struct Unload {
        Unload() { LinkObject::Instance(); }
        ~Unload() {
            g_clipServerGone = true;
            try {
                if (server->Shutdown()) delete server;
            } catch (...) {
            }
        }
    } unload;
    return server;
}

std::string ClipServer::Root() const {
    std::lock_guard<std::mutex> g(rootMu_);
    return root_;
}

// ---- set-up ---------------------------------------------------------------------------

bool ClipServer::SetVideoProc(const char* root) {
    if (!root) return false;
    const size_t n = strnlen(root, kMaxRootLength + 1);
    if (n == 0 || n > kMaxRootLength) return false;
    std::string r(root, n);
    {
        std::lock_guard<std::mutex> g(rootMu_);
        if (stopped_) return false;
        root_ = r;
        if (listener_ == -1) {
            int h = zInitTcp_S(kClipPort, &ClipServer::ClipTcpProc);
            if (h < 0) return false;
            listener_ = h;
            TrellanOptions o{};
            o.maxFrame = kFrameCap;
            o.frameTimeoutMs = kFrameTimeoutMs;
            o.deadlineMs = LinkObject::LoginTimeoutMs();
            zSetTcpOptions(h, &o);
        }
        if (!watch_.Active()) {
            try {
                watch_.Start([this] { Watch(); }, "clip-watch");
            } catch (...) {
                // Uploads still work; idle ones keep their slots until
                // their connection goes. The next call tries again.
            }
        }
    }
    LoadNoticeList(r);
    return true;
}

void ClipServer::SetIdleTimeout(unsigned ms) {
    idleTimeoutMs_ = ms ? ms : kDefaultIdleTimeoutMs;
    watchWake_.Set();  // the watcher's next check may come sooner
}

// Sleeps until the earliest moment an upload can have been idle too long
// (without uploads, until one begins: ClaimSlot wakes it), so an idle
// server does not wake for it.
void ClipServer::Watch() {
    while (watch_.Running()) {
        const unsigned timeout = idleTimeoutMs_.load();
        const int64_t now = NowMs();
        int64_t next = INT64_MAX;
        for (int i = 0; i < kUploadSlots; ++i) {
            ClipUploadSlot& s = slots_[i];
            const int socket = s.socket.load();
            if (socket == -1) continue;
            const int64_t due = s.lastActiveMs.load() + int64_t(timeout);
            if (due > now) next = std::min(next, due);
            else TakeBack(i, socket);
        }
        const uint32_t wait =
            next == INT64_MAX ? platform::kInfinite : uint32_t(std::clamp<int64_t>(next - now, 1, 24 * 3600 * 1000));
        watchWake_.Wait(wait);  // an upload began, the time-out changed, or stopping
    }
}

void ClipServer::TakeBack(int index, int socket) {
    // The connection goes first, with no lock held: once it is closed no
    // packet of it can reach the slot any more.
    zUninitTcp_S(socket);
    ClipUploadSlot& s = slots_[index];
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.socket.load() == socket) FinishClip(index, false);
}

// ---- transport callback ---------------------------------------------------------------

int ClipServer::ClipTcpProc(int /*side*/, int socket, char* data, int length, int event) {
    try {
        // The server being unloaded closes this link and waits for this
        // callback before it goes.
        ClipServer* s = Instance();
        if (!s) return 0;
        if (event == TCP_EVT_DATA) {
            if (data && length > 0) s->OnPacket(socket, reinterpret_cast<const uint8_t*>(data), size_t(length));
        } else if (event == TCP_EVT_CLOSED || event == 4) {
            s->OnClosed(socket);
        }
    } catch (...) {
        // Nothing may escape into the transport's thread.
    }
    return 0;
}

void ClipServer::OnPacket(int socket, const uint8_t* data, size_t length) {
    PacketView v;
    if (ParsePacket(data, length, v) != DecodeError::None || !v.HasMagic()) return;
    switch (v.hdr.Command) {
    case CMD_CLIP_BEGIN: OnClipBegin(socket, v); break;
    case CMD_STREAM_DATA: OnClipData(socket, v); break;
    case CMD_CLIP_FETCH: OnClipFetch(socket, v); break;
    default: break;
    }
}

// ---- slots ------------------------------------------------------------------------------

int ClipServer::FindClipSlot(int socket, const std::string& car, std::pair<int, int>* victim) {
    *victim = {-1, -1};
    std::lock_guard<std::mutex> g(slotsMu_);
    for (int i = 0; i < kUploadSlots; ++i) {
        if (slots_[i].socket.load() != -1) continue;
        slots_[i].lastActiveMs.store(NowMs());
        slots_[i].car = car;
        slots_[i].socket.store(socket);
        watchWake_.Set();  // the watcher may sleep without a time-out
        return i;
    }
    // Every slot is taken: the share of each uploading DVR.
    std::vector<std::pair<std::string, int>> held; // car, slots
    for (const ClipUploadSlot& s : slots_) {
        auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == s.car; });
        if (it == held.end())
            held.emplace_back(s.car, 1);
        else
            ++it->second;
    }
    auto mine = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == car; });
    const int own = mine == held.end() ? 0 : mine->second;
    const int share = std::max(1, kUploadSlots / int(held.size() + (mine == held.end() ? 1 : 0)));
    auto most = std::max_element(held.begin(), held.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (own >= share || most->second <= share) return -1;
    int64_t oldest = INT64_MAX;
    for (int i = 0; i < kUploadSlots; ++i) {
        const ClipUploadSlot& s = slots_[i];
        if (s.car != most->first || s.lastActiveMs.load() >= oldest) continue;
        oldest = s.lastActiveMs.load();
        *victim = {i, s.socket.load()};
    }
    return -1;
}

void ClipServer::ReleaseSlot(ClipUploadSlot& s) {
    if (s.dvr >= 0) ::close(s.dvr);
    if (s.inx >= 0) ::close(s.inx);
    s.dvr = s.inx = -1;
    s.firstTime = s.lastTime = 0;
    s.dvrSize = 0;
    s.basePath.clear();
    s.eventRecord.clear();
    s.dvrLink = -1;
    std::lock_guard<std::mutex> g(slotsMu_);
    s.car.clear();
    s.socket.store(-1);
}

int ClipServer::LockSlotOf(int socket, std::unique_lock<std::mutex>& lock) {
    int index = -1;
    {
        std::lock_guard<std::mutex> g(slotsMu_);
        for (int i = 0; i < kUploadSlots && index < 0; ++i)
            if (slots_[i].socket.load() == socket) index = i;
    }
    if (index < 0) return -1;
    lock = std::unique_lock<std::mutex>(slots_[index].mu);
    // The clip may have been finished while the lock was awaited.
    return slots_[index].socket.load() == socket ? index : -1;
}

int ClipServer::LoggedInDvrOf(int socket, const uint8_t* record) const {
    // Port 2210 has no login: the link's address and the MAC the DVR
    // logged in with are all that tie a clip to a car.
    sockaddr_in peer{};
    if (zGetPeerName(socket, &peer) != 0) return -1;
    const CarIdKey key = CarIdKey::FromField(reinterpret_cast<const char*>(record), sizeof(CarInfo::carId));
    if (key.text.empty()) return -1;
    const uint8_t* mac = record + offsetof(CarInfo, mac);
    DvrNodeTable& nodes = LinkObject::Instance().Nodes();
    for (int i = 0; i < DvrNodeTable::kSize; ++i) {
        std::optional<DvrNode> n = nodes.GetNode(i);
        if (!n || n->socket == -1 || n->statusLength == 0 || !key.Matches(n->CarId()) ||
            !n->LoggedInWith(mac))
            continue;
        sockaddr_in dvr{};
        if (zGetPeerName(n->socket, &dvr) == 0 && dvr.sin_addr.s_addr == peer.sin_addr.s_addr)
            return n->socket;
    }
    return -1;
}

// ---- clip name ----------------------------------------------------------------------------

std::string ClipServer::ClipName(const std::string& carId, const uint8_t* record, const uint8_t* events,
                                 size_t eventLength, size_t folderLength) {
    int32_t reportTime = 0;
    std::memcpy(&reportTime, record + offsetof(CarStatusRecord, reportTime), 4);
    const time_t t = time_t(reportTime);
    struct tm tm{};
    gmtime_r(&t, &tm);
    char head[64];
    std::snprintf(head, sizeof head, "-%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string name = "[" + carId + "]" + head;
    TagWriter tags{name, folderLength + carId.size()};

    if (eventLength == 0) {
        tags.Add("[No Event]");
        return name;
    }
    EventBlock e;
    DecodeEventBlock(events, eventLength, e);  // words cut short stay 0
    if ((e.EventFlags & 0x7FFu) == 0) tags.Add("[Unknown Event]");
    const struct {
        uint32_t word;
        const char* format;
    } groups[] = {{e.alarm, "(ALARM%02d)"}, {e.vloss, "(VLOSS%02d)"}, {e.relay, "(RELAY%02d)"}, {e.tpms, "(TPMS%02d)"}};
    for (const auto& g : groups)
        for (int n = 1; n <= 32; ++n)
            if ((g.word >> (n - 1)) & 1u)
                if (!tags.Add(Numbered(g.format, n))) break;
    static const char* const kStatusTags[12] = {
        "(G-sensor X)", "(G-sensor Y)", "(G-sensor Z)", "(Car Speed)", "(Time adjust forward)",
        "(Time adjust backward)", "(Over Heat)", "(RECORD)", "(HDD ERROR)", "(SD ERROR)", "(FAN ERROR)",
        "(DOOR OPEN)"};
    for (int b = 0; b < 12; ++b)
        if ((e.EventStatusWord >> b) & 1u) tags.Add(kStatusTags[b]);
    if (e.EventFlags & EVT_12V_SHORT) {
        bool any = false;
        for (int ch = 1; ch <= 8; ++ch) {
            if (!((e.EventStatusWord >> (11 + ch)) & 1u)) continue;
            any = true;
            if (!tags.Add(Numbered("(12V Short%02d)", ch))) break;
        }
        if (!any) tags.Add("(12V Short Unknown Channel)");
    }
    return name;
}

// ---- upload -------------------------------------------------------------------------------

void ClipServer::OnClipBegin(int socket, const PacketView& v) {
    if (v.received < kRecordSize) return;
    const uint8_t* record = v.body;
    const size_t eventLength = record[offsetof(CarStatusRecord, eventCount)];
    if (v.received < kRecordSize + eventLength) return;  // the event block was cut short
    const int dvrLink = LoggedInDvrOf(socket, record);
    if (dvrLink == -1) return;

    // A new clip on a connection that still has one open ends that one
    // first; when that one cannot be stored the connection goes with it.
    {
        std::unique_lock<std::mutex> lock;
        int open = LockSlotOf(socket, lock);
        if (open >= 0 && !FinishClip(open, false)) {
            lock.unlock();
            zUninitTcp_S(socket);
            return;
        }
    }

    const std::string carText = GetText(reinterpret_cast<const char*>(record), sizeof(CarInfo::carId));
    std::pair<int, int> victim;
    int index = FindClipSlot(socket, carText, &victim);
    if (index < 0 && victim.first >= 0) {
        // A DVR that holds more than its share gives its longest idle
        // upload up for this one.
        TakeBack(victim.first, victim.second);
        index = FindClipSlot(socket, carText, &victim);
    }
    if (index < 0) return;  // all slots busy: no answer
    ClipUploadSlot& s = slots_[index];
    std::unique_lock<std::mutex> lock(s.mu);

    const std::string root = Root();
    const std::string carId = platform::SafeFileComponent(carText);
    const std::string folder = root + "/" + carId + "/video";
    if (root.empty() || !MakeFolderPath(folder)) {
        ReleaseSlot(s);
        LinkObject::Instance().Raise(SVR_VIDEOCLIP_PATH, socket, reinterpret_cast<intptr_t>(folder.c_str()), 0, 0);
        return;
    }
    const std::string name = ClipName(carId, record, record + kRecordSize, eventLength, folder.size());

    // An earlier clip of the same name is never overwritten: the new one
    // takes the first free numbered name.
    std::string base;
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        base = folder + "/" + name + (attempt == 1 ? std::string() : "_" + std::to_string(attempt));
        const std::string dvrPath = base + ".dvr", inxPath = base + ".inx";
        s.dvr = ::open(dvrPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (s.dvr < 0) {
            const int err = errno;
            if (err == EEXIST && attempt < kMaxNameTries) continue;
            ReleaseSlot(s);
            LinkObject::Instance().Raise(SVR_VIDEOCLIP_DVR, socket, reinterpret_cast<intptr_t>(dvrPath.c_str()), 0, err);
            return;
        }
        s.inx = ::open(inxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (s.inx < 0) {
            const int err = errno;
            ::close(s.dvr);
            s.dvr = -1;
            ::unlink(dvrPath.c_str());
            if (err == EEXIST && attempt < kMaxNameTries) continue;
            ReleaseSlot(s);
            LinkObject::Instance().Raise(SVR_VIDEOCLIP_INX, socket, reinterpret_cast<intptr_t>(inxPath.c_str()), 0, err);
            return;
        }
        break;
    }

    s.basePath = base;
    s.dvrLink = dvrLink;
    s.firstTime = s.lastTime = 0;
    s.dvrSize = 0;
    s.eventRecord.assign(record, record + kRecordSize + eventLength);
    s.eventRecord[kClipFlagOffset] = 0;
    s.eventRecord.insert(s.eventRecord.end(), base.begin(), base.end());
    s.eventRecord.push_back(0);
    lock.unlock();

    // The link now carries a clip: it may stay past the login time-out.
    zSetLinkDeadline(socket, 0);
    PacketHeader h = MakeHeader(Tag::kClipAck, CMD_ACK, 4, 1);
    AckPacket ack{h, ACK_OK};
    LinkObject::Instance().Send(socket, &ack, sizeof ack);
}

void ClipServer::OnClipData(int socket, const PacketView& v) {
    std::unique_lock<std::mutex> lock;
    const int index = LockSlotOf(socket, lock);
    if (index < 0) return;
    ClipUploadSlot& s = slots_[index];

    pckRqt head{};
    const uint8_t* gop = nullptr;
    size_t gopLength = 0;
    if (DecodeStreamData(v, head, gop, gopLength) != DecodeError::None) return;
    if (gopLength < player::kGopHeaderSize || gopLength > player::kRawGopBufferSize ||
        player::ReadLe32(gop) != player::kGopMagic)
        return; // not a GOP: ignored with its more-flag, and no sign of life
    s.lastActiveMs.store(NowMs());

    // Each GOP starts on a 512-byte boundary, the way the recording reader
    // finds GOPs again. A GOP that cannot be written fails the whole clip:
    // a clip with a hole would be announced as complete.
    const uint64_t padded = player::RoundUp512(gopLength);
    static const uint8_t kZeros[player::kDvrBlock] = {};
    errno = 0;
    if (!platform::WriteAllAt(s.dvr, s.dvrSize, gop, gopLength) ||
        (padded > gopLength && !platform::WriteAllAt(s.dvr, s.dvrSize + gopLength, kZeros, size_t(padded - gopLength)))) {
        FailClip(index, false, LastError());
        lock.unlock();
        zUninitTcp_S(socket);
        return;
    }
    s.dvrSize += padded;
    const uint32_t time = player::ReadLe32(gop + 12);
    if (s.firstTime == 0) s.firstTime = time;
    s.lastTime = time;
    if (head.more == 0) {
        const bool stored = FinishClip(index, true);
        lock.unlock();
        // A link without a clip must begin the next one within the bound.
        if (stored)
            zSetLinkDeadline(socket, LinkObject::LoginTimeoutMs());
        else
            zUninitTcp_S(socket);
    }
}

void ClipServer::OnClosed(int socket) {
    std::unique_lock<std::mutex> lock;
    const int index = LockSlotOf(socket, lock);
    if (index >= 0) FinishClip(index, false);
}

void ClipServer::PushToGroup(const std::vector<uint8_t>& record, int dvrLink) {
    LinkObject& link = LinkObject::Instance();
    std::optional<DvrNode> node = link.Nodes().FindNodeBySocket(dvrLink);
    if (!node) return;
    std::vector<uint8_t> packet = BuildPacket(0, CMD_STATUS_PUSH, record.data(), record.size());
    link.SendToGroup(packet.data(), packet.size(), node->groupKey);
}

bool ClipServer::CloseClipFiles(ClipUploadSlot& s, int& error, bool& inxFailed) {
    uint8_t inx[48] = {};
    player::WriteLe32(inx + 0, player::kInxMagic);
    player::WriteLe32(inx + 4, 1);
    player::WriteLe32(inx + 8, 2);
    player::WriteLe32(inx + 16, s.firstTime);
    player::WriteLe64(inx + 24, 0);
    player::WriteLe32(inx + 32, s.lastTime + 10);
    player::WriteLe64(inx + 40, s.dvrSize);
    // Synced before they are closed: a file system that allocates late
    // reports a full disk here, not after the clip was announced.
    inxFailed = false;
    errno = 0;
    if (::fsync(s.dvr) != 0) {
        error = LastError();
        return false;
    }
    const int dvr = s.dvr;
    s.dvr = -1;
    if (::close(dvr) != 0) {
        error = LastError();
        return false;
    }
    inxFailed = true;
    errno = 0;
    if (!platform::WriteAllAt(s.inx, 0, inx, sizeof inx) || ::fsync(s.inx) != 0) {
        error = LastError();
        return false;
    }
    const int inxFd = s.inx;
    s.inx = -1;
    if (::close(inxFd) != 0) {
        error = LastError();
        return false;
    }
    return true;
}

bool ClipServer::FinishClip(int index, bool video) {
    ClipUploadSlot& s = slots_[index];
    if (s.dvrSize == 0) {
        // Not a single GOP arrived: there is no clip to keep or announce.
        RemoveClipFiles(s);
        ReleaseSlot(s);
        return true;
    }
    int error = 0;
    bool inx = false;
    if (!CloseClipFiles(s, error, inx)) {
        FailClip(index, inx, error);
        return false;
    }

    const int socket = s.socket.load();
    if (video) s.eventRecord[kClipFlagOffset] = 1;
    LinkObject& link = LinkObject::Instance();
    link.Raise(SVR_DVR_STATUS, socket, reinterpret_cast<intptr_t>(s.eventRecord.data()), intptr_t(s.eventRecord.size()),
               0);
    PushToGroup(s.eventRecord, s.dvrLink);
    link.Raise(SVR_VIDEOCLIP_DONE, socket, 0, 0, index);
    AppendNotice(s.basePath);
    ReleaseSlot(s);
    return true;
}

void ClipServer::RemoveClipFiles(ClipUploadSlot& s) {
    if (s.dvr >= 0) ::close(s.dvr);
    if (s.inx >= 0) ::close(s.inx);
    s.dvr = s.inx = -1;
    ::unlink((s.basePath + ".dvr").c_str());
    ::unlink((s.basePath + ".inx").c_str());
}

void ClipServer::FailClip(int index, bool inx, int error) {
    ClipUploadSlot& s = slots_[index];
    RemoveClipFiles(s);
    const std::string dvrPath = s.basePath + ".dvr", inxPath = s.basePath + ".inx";
    const std::string& failed = inx ? inxPath : dvrPath;
    LinkObject::Instance().Raise(inx ? SVR_VIDEOCLIP_INX : SVR_VIDEOCLIP_DVR, s.socket.load(),
                                 reinterpret_cast<intptr_t>(failed.c_str()), 0, error);
    ReleaseSlot(s);
}

// ---- notice list --------------------------------------------------------------------------

int64_t ClipServer::AppendNotice(const std::string& path) {
    std::lock_guard<std::mutex> g(noticeMu_);
    const int64_t id = nextId_++;
    notices_.push_back(noticeItem{id, path});
    const std::string line = std::to_string(id) + "=" + path + "\n";
    const int fd = ::open(noticePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // The line goes whole or not at all: a part written to a full disk is
    // cut off again, so the next line starts on a line of its own.
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0;
    const bool written = platform::WriteAll(fd, line.data(), line.size());
    if (!written && sized && ::ftruncate(fd, st.st_size) != 0) {
        // Nothing more can be done: the next load skips a damaged line.
    }
    ::close(fd);
    return written ? id : -1;
}

void ClipServer::LoadNoticeList(const std::string& root) {
    std::lock_guard<std::mutex> g(noticeMu_);
    notices_.clear();
    nextId_ = 0;
    noticePath_ = root + "/notice.txt";
    std::ifstream in(noticePath_, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line.size() > kNoticeLineLimit) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        char* end = nullptr;
        const std::string number = line.substr(0, eq);
        const long long value = std::strtoll(number.c_str(), &end, 10);
        if (end == number.c_str() || *end != '\0') continue;  // not a number: a damaged line
        const int32_t id = int32_t(value);
        nextId_ = int64_t(uint64_t(uint32_t(id) + 1u));
        std::string path = line.substr(eq + 1);
        if (ClipPairExists(path)) notices_.push_back(noticeItem{id, std::move(path)});
    }
}

// ---- fetch --------------------------------------------------------------------------------

void ClipServer::OnClipFetch(int socket, const PacketView& v) {
    const size_t n = std::min(v.received, kMaxFetchBody);
    const void* zero = std::memchr(v.body, 0, n);
    std::string path;
    if (zero) path.assign(reinterpret_cast<const char*>(v.body), static_cast<const uint8_t*>(zero) - v.body);
    for (char& c : path)
        if (c == '\\') c = '/';

    // The pair must lie inside the store root, whatever the path says
    // through "..", links or separators.
    std::string dvrPath, inxPath;
    if (!path.empty() && path.size() <= kMaxFetchPath) {
        const std::string rootReal = RealPath(Root());
        dvrPath = ResolveInside(rootReal, path + ".dvr");
        inxPath = ResolveInside(rootReal, path + ".inx");
    }
    if (dvrPath.empty() || inxPath.empty()) {
        zUninitTcp_S(socket);
        return;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> g(fetchMu_);
        std::erase_if(fetches_, [](const std::unique_ptr<platform::WorkerThread>& t) { return t->Join(0); });
        if (!stopped_ && fetches_.size() < size_t(kMaxFetches)) {
            try {
                auto t = std::make_unique<platform::WorkerThread>();
                fetches_.reserve(fetches_.size() + 1);  // the push below cannot fail
                zSetLinkDeadline(socket, 0);            // the fetch takes as long as the clip needs
                started = t->Start([socket, dvrPath, inxPath] { ClipSendThread(socket, dvrPath, inxPath); });
                if (started) fetches_.push_back(std::move(t));
            } catch (...) {
            }
        }
    }
    // Too many fetches at once, or the server stops: the link goes.
    if (!started) zUninitTcp_S(socket);
}

void ClipServer::ClipSendThread(int socket, std::string dvrPath, std::string inxPath) {
    try {
        ClipReader reader;
        if (reader.OpenClipPair(dvrPath, inxPath)) {
            std::unique_ptr<uint8_t[]> packet(new uint8_t[kHeaderSize + player::kRawGopBufferSize]);
            bool ended = false;
            for (;;) {
                size_t length = 0;
                const ClipReader::Result r =
                    reader.ReadNextGop(packet.get() + kHeaderSize, player::kRawGopBufferSize, length);
                if (r == ClipReader::kError) break;
                if (r == ClipReader::kEnd) {
                    ended = true;
                    break;
                }
                PacketHeader h = MakeHeader(Tag::kClipData, CMD_CLIP_DATA, uint32_t(length), 1);
                std::memcpy(packet.get(), &h, sizeof h);
                int err = 0;
                // A fetch has a thread of its own, so it waits for room
                // rather than dropping the rest of the clip.
                if (zSend_S_Block(socket, reinterpret_cast<const char*>(packet.get()), int(kHeaderSize + length),
                                  &err) < 0)
                    break;
            }
            if (ended) {
                PacketHeader h = MakeHeader(Tag::kClipData, CMD_CLIP_DATA, 0, 1);
                int err = 0;
                zSend_S_Block(socket, reinterpret_cast<const char*>(&h), int(sizeof h), &err);
            }
        }
    } catch (...) {
        // Out of memory: the fetch ends without data.
    }
    zUninitTcp_S(socket);
}

// ---- stop ---------------------------------------------------------------------------------

bool ClipServer::Shutdown() {
    {
        std::scoped_lock g(rootMu_, fetchMu_);
        if (stopped_) return true;
        stopped_ = true;
        listener_ = -1;  // closed below with the links
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    auto left = [&end] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        return uint32_t(std::max<int64_t>(ms, 0));
    };
    bool ended = watch_.Stop(left(), [this] { watchWake_.Set(); });
    // No callback of the port runs after this, and a fetch's send on a
    // closed link fails at once, so the fetches end.
    zUninitTcpProc(&ClipServer::ClipTcpProc);
    std::vector<std::unique_ptr<platform::WorkerThread>> fetches;
    {
        std::lock_guard<std::mutex> g(fetchMu_);
        fetches.swap(fetches_);
    }
    for (auto& t : fetches) ended = t->Stop(left()) && ended;
    for (ClipUploadSlot& s : slots_) {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.socket.load() == -1) continue;
        int error = 0;
        bool inx = false;
        if (s.dvrSize == 0 || !CloseClipFiles(s, error, inx)) RemoveClipFiles(s);
        ReleaseSlot(s);
    }
    return ended;
}

}  // namespace halcyra

extern "C" bool zSetVideoProc(const char* root) {
    try {
        halcyra::ClipServer* s = halcyra::ClipServer::Instance();
        return s && s->SetVideoProc(root);
    } catch (...) {
        return false;
    }
}

extern "C" void zSetClipIdleTimeout(unsigned int ms) {
    try {
        if (halcyra::ClipServer* s = halcyra::ClipServer::Instance()) s->SetIdleTimeout(ms);
    } catch (...) {
    }
}
