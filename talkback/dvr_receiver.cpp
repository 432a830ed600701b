/*
 * Receives talkback audio and file uploads over links it accepts or opens itself, answers the
 * requests and keeps counts for the program running it. The transport calls ReceiverProc, which
 * finds the owning Core through two process-wide maps and passes the event to Handle or Closed. A
 * link must say HELLO with the upload purpose before it may send a file, and must start a talk
 * before its audio counts. Two locks are involved: g_regMu for the maps and a Core's mu for its
 * links and results. Where both are held, mu is taken first, so nothing may lock mu while holding
 * g_regMu.
 */
#include "talkback/dvr_receiver.h"

#include "platform/file_io.h"
#include "talkback/sonvari_wire.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sonvari {

namespace {

struct FileState {
    int fd = -1;
    std::string name, partPath, finalPath;
    uint64_t size = 0, received = 0;
    EVP_MD_CTX* md = nullptr;
    size_t record = 0;  // index in the upload list

    // Drops whatever the file still holds and can be called repeatedly, because each member is
    // reset once released. It also serves as the cleanup after a successful upload: by then fd is
    // -1 and partPath is empty, so only the digest context is left to free.
    void Abort() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!partPath.empty()) ::unlink(partPath.c_str());
        partPath.clear();
        if (md) EVP_MD_CTX_free(md);
        md = nullptr;
    }
};

struct LinkState {
    uint8_t purpose = 0;
    bool talking = false;
    // The sequence number and ramp position expected next; both restart at 0 with each TALK_START.
    uint32_t nextSeq = 0;
    uint32_t rampNext = 0;
    FileState file;
};

}  // namespace

// Shared between the DvrReceiver and the maps, so a callback that has already looked it up can
// finish after the receiver is destroyed. The members are guarded by mu, except listener, which is
// guarded by g_regMu.
struct DvrReceiver::Core {
    ReceiverConfig cfg;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopped = false;
    int listener = -1;
    std::map<int, LinkState> links;
    TalkStats talk;
    std::vector<UploadRecord> uploads;

    void Handle(int handle, const char* data, int length);
    void Closed(int handle);
    void Answer(int handle, uint8_t op, uint16_t tag, uint32_t result, uint64_t value = 0);
    void EndLink(int handle, LinkState& ls);
};

namespace {

std::mutex g_regMu;
// The maps are allocated once and not destroyed, so transport threads can still look things up
// while the process exits.
std::map<int, std::shared_ptr<DvrReceiver::Core>>& ByHandle() {
    static auto* m = new std::map<int, std::shared_ptr<DvrReceiver::Core>>;
    return *m;
}
std::map<uint16_t, std::shared_ptr<DvrReceiver::Core>>& ByPort() {
    static auto* m = new std::map<uint16_t, std::shared_ptr<DvrReceiver::Core>>;
    return *m;
}

// Finds the owner under g_regMu but calls it after releasing the lock, since Handle may take
// g_regMu itself. An accepted link is unknown at its first event; its local port leads to the
// listener's Core, and the handle is then remembered. The handle's entry goes with the CLOSED
// event, so a reused handle number doesn't reach the old owner.
int ReceiverProc(int side, int handle, char* data, int length, int event) {
    std::shared_ptr<DvrReceiver::Core> core;
    {
        std::lock_guard<std::mutex> g(g_regMu);
        auto it = ByHandle().find(handle);
        if (it != ByHandle().end()) {
            core = it->second;
        } else if (side == TCP_SIDE_ACCEPTED) {
            // A new link of one of the listeners: find it by local port.
            sockaddr_in local{};
            if (zGetSockName(handle, &local) == 0) {
                auto pt = ByPort().find(ntohs(local.sin_port));
                if (pt != ByPort().end()) {
                    core = pt->second;
                    ByHandle()[handle] = core;
                }
            }
        }
        if (core && event == TCP_EVT_CLOSED) ByHandle().erase(handle);
    }
    if (!core) {
        // Data without an owner closes the link, as nobody would answer it.
        if (event == TCP_EVT_DATA) zUninitTcp_S(handle);
        return 0;
    }
    if (event == TCP_EVT_DATA) core->Handle(handle, data, length);
    else if (event == TCP_EVT_CLOSED) core->Closed(handle);
    return 0;
}

}  // namespace

// Callers hold mu. Every answer carries the MAC and car id, and repeats the request's tag so the
// sender can match the two.
void DvrReceiver::Core::Answer(int handle, uint8_t op, uint16_t tag, uint32_t result, uint64_t value) {
    SonvariAnswer a{};
    a.result = result;
    a.value = value;
    std::memcpy(a.mac, cfg.mac, 6);
    CopyText(a.carId, sizeof a.carId, cfg.carId);
    auto p = BuildAnswer(op, tag, a);
    int err = 0;
    zSend_S(handle, reinterpret_cast<const char*>(p.data()), int(p.size()), &err);
}

void DvrReceiver::Core::EndLink(int handle, LinkState& ls) {
    if (ls.file.fd >= 0) ls.file.Abort();
    (void)handle;
}

// Handles one whole packet under mu. Paths that leave the switch with break reach the notify at
// the end, which wakes WaitFor to test its condition again.
void DvrReceiver::Core::Handle(int handle, const char* data, int length) {
    std::lock_guard<std::mutex> g(mu);
    if (stopped) return;
    auto lit = links.find(handle);
    // A link's state is created by its first data, so OpenLinks doesn't count a connection that
    // has sent nothing.
    if (lit == links.end()) lit = links.emplace(handle, LinkState{}).first;
    LinkState& ls = lit->second;
    Packet p;
    p.bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    if (linkproto::ParsePacket(p.bytes.data(), p.bytes.size(), p.view) != linkproto::DecodeError::None ||
        !p.view.HasMagic()) {
        ++talk.malformed;
        cv.notify_all();
        return;
    }
    if (p.Command() == linkproto::CMD_BYPASS) return;  // our own registration echoed: nothing to do
    if (p.Command() != kCmdRequest) {
        ++talk.malformed;
        cv.notify_all();
        return;
    }
    switch (p.Op()) {
    case OP_HELLO: {
        SonvariHello h{};
        if (!ReadBody(p, h) || std::memcmp(h.magic, "SNVR", 4) != 0) {
            ++talk.malformed;
            break;
        }
        if (cfg.refuseHello) {
            Answer(handle, OP_HELLO, p.Tag(), RES_REFUSED);
            break;
        }
        // With reachAgain at 2, the first two upload HELLOs get this answer and the third is
        // accepted. The link's purpose isn't set here, so a FILE_BEGIN sent on it anyway is
        // refused.
        if (h.purpose == PURPOSE_UPLOAD && cfg.reachAgain > 0) {
            --cfg.reachAgain;
            Answer(handle, OP_HELLO, p.Tag(), RES_REACH_AGAIN);
            break;
        }
        // A repeated HELLO on a link that already has a purpose is answered but not counted as
        // another link.
        if (ls.purpose == 0 && h.purpose == PURPOSE_TALKBACK) {
            ++talk.links;
            talk.sampleRate = h.sampleRate;
            talk.channels = h.channels;
            talk.frameMs = h.frameMs;
        }
        ls.purpose = h.purpose;
        Answer(handle, OP_HELLO, p.Tag(), RES_OK);
        break;
    }
    case OP_KEEPALIVE:
        ++talk.keepAlives;
        if (cfg.answerKeepAlive) Answer(handle, OP_KEEPALIVE, p.Tag(), RES_OK);
        break;
    case OP_TALK_START:
        if (cfg.refuseTalkStart) {
            Answer(handle, OP_TALK_START, p.Tag(), RES_REFUSED);
            break;
        }
        ++talk.starts;
        ls.talking = true;
        ls.nextSeq = 0;
        ls.rampNext = 0;
        Answer(handle, OP_TALK_START, p.Tag(), RES_OK);
        break;
    case OP_AUDIO: {
        SonvariAudioHead head{};
        if (!ReadBody(p, head) || !ls.talking || talk.channels == 0) {
            ++talk.malformed;
            break;
        }
        size_t pcm = p.view.received - sizeof head;
        // The sample count must account for the whole body: 160 samples in stereo need 640 bytes.
        // The 64-bit product keeps a huge count from wrapping round to a matching size, which the
        // loop below relies on to stay inside the packet.
        if (uint64_t(head.samples) * talk.channels * 2 != pcm) {
            ++talk.malformed;
            break;
        }
        // A jump counts once, however many packets it skips: expecting 5 and getting 8 adds one
        // gap, and 9 is expected next.
        if (head.sequence != ls.nextSeq) ++talk.sequenceGaps;
        ls.nextSeq = head.sequence + 1;
        ++talk.audioPackets;
        talk.samples += head.samples;
        const uint8_t* s = p.view.body + sizeof head;
        // Looks at the first channel only. rampNext advances per sample received, so after a lost
        // packet of 160 samples the later ones are off by 480 and count as ramp errors too. The
        // ramp count means something only when the sender uses the ramp source.
        for (uint32_t i = 0; i < head.samples; ++i) {
            int16_t v;
            std::memcpy(&v, s + size_t(i) * talk.channels * 2, 2);
            if (v != 0) ++talk.nonZero;
            if (v != int16_t(uint16_t(ls.rampNext * 3u))) ++talk.rampErrors;
            ++ls.rampNext;
        }
        break;
    }
    case OP_TALK_STOP:
        ++talk.stops;
        ls.talking = false;
        Answer(handle, OP_TALK_STOP, p.Tag(), RES_OK);
        break;
    case OP_BYE:
        // Only counted; the link's state stays until the transport reports it closed.
        ++talk.byes;
        break;
    case OP_FILE_BEGIN: {
        SonvariFileBegin b{};
        if (!ReadBody(p, b) || ls.purpose != PURPOSE_UPLOAD) {
            ++talk.malformed;
            Answer(handle, OP_FILE_BEGIN, p.Tag(), RES_REFUSED);
            break;
        }
        // A new FILE_BEGIN discards an unfinished file on the same link, even if the new one is
        // then refused. The earlier upload record stays in the list.
        ls.file.Abort();
        if (b.size > cfg.maxFileSize) {
            Answer(handle, OP_FILE_BEGIN, p.Tag(), RES_REFUSED);
            break;
        }
        FileState& f = ls.file;
        f.name = SafeFileName(FieldText(b.name, sizeof b.name));
        f.finalPath = cfg.storeDir + "/" + f.name;
        f.partPath = f.finalPath + ".part";
        f.size = b.size;
        f.received = 0;
        // Data goes to the .part name, so the final name appears only after the checks in
        // FILE_END. O_TRUNC clears a leftover part file, and O_NOFOLLOW makes the open fail if
        // that name is a symbolic link.
        f.fd = ::open(f.partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        f.md = EVP_MD_CTX_new();
        if (f.fd < 0 || !f.md || EVP_DigestInit_ex(f.md, EVP_sha256(), nullptr) != 1) {
            f.Abort();
            Answer(handle, OP_FILE_BEGIN, p.Tag(), RES_STORE_FAILED);
            break;
        }
        UploadRecord rec;
        rec.name = f.name;
        rec.size = f.size;
        // Kept as an index because the vector may move its records as it grows. Later steps use it
        // only while fd is open, which means this line has run for the current file.
        f.record = uploads.size();
        uploads.push_back(rec);
        Answer(handle, OP_FILE_BEGIN, p.Tag(), RES_OK);
        break;
    }
    case OP_FILE_DATA: {
        FileState& f = ls.file;
        uint64_t offset = 0;
        if (!ReadBody(p, offset) || f.fd < 0) {
            ++talk.malformed;
            Answer(handle, OP_FILE_DATA, p.Tag(), RES_REFUSED);
            break;
        }
        size_t n = p.view.received - sizeof offset;
        // Chunks must arrive in order without gaps or overlap. Since received never exceeds size,
        // the subtraction can't wrap: with 600 of 1000 bytes stored, a chunk of 400 at offset 600
        // fits and one of 401 ends the upload.
        if (offset != f.received || n > f.size - f.received) {
            uploads[f.record].result = RES_SIZE_MISMATCH;
            f.Abort();
            Answer(handle, OP_FILE_DATA, p.Tag(), RES_SIZE_MISMATCH);
            break;
        }
        const uint8_t* d = p.view.body + sizeof offset;
        if (!platform::WriteAll(f.fd, d, n)) {
            uploads[f.record].result = RES_STORE_FAILED;
            f.Abort();
            Answer(handle, OP_FILE_DATA, p.Tag(), RES_STORE_FAILED);
            break;
        }
        EVP_DigestUpdate(f.md, d, n);
        f.received += n;
        uploads[f.record].received = f.received;
        if (cfg.dropAfterBytes && f.received >= cfg.dropAfterBytes) {
            // This DVR goes away in the middle of the upload.
            f.Abort();
            // This destroys ls and f, so the code must return without touching them. No answer is
            // sent, and the record keeps the byte count with result 0.
            links.erase(handle);
            {
                std::lock_guard<std::mutex> rg(g_regMu);
                ByHandle().erase(handle);
            }
            zUninitTcp_S(handle);
            cv.notify_all();
            return;
        }
        Answer(handle, OP_FILE_DATA, p.Tag(), RES_OK, f.received);
        break;
    }
    case OP_FILE_END: {
        FileState& f = ls.file;
        SonvariFileEnd e{};
        if (!ReadBody(p, e) || f.fd < 0) {
            ++talk.malformed;
            Answer(handle, OP_FILE_END, p.Tag(), RES_REFUSED);
            break;
        }
        uint8_t digest[32]{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(f.md, digest, &len);
        uint32_t result = RES_OK;
        // Cheapest checks first, then the disk: the announced, final and received sizes must
        // agree, then the digest. Only after fsync and close succeed is the file renamed, so a
        // file under its final name has been fully checked and flushed.
        if (e.size != f.size || f.received != f.size) result = RES_SIZE_MISMATCH;
        else if (std::memcmp(digest, e.sha256, 32) != 0) result = RES_CHECKSUM_MISMATCH;
        else if (::fsync(f.fd) != 0 || ::close(f.fd) != 0) result = RES_STORE_FAILED;
        else {
            f.fd = -1;
            // If the rename fails, partPath stays set and the Abort below deletes the part file.
            if (::rename(f.partPath.c_str(), f.finalPath.c_str()) != 0) result = RES_STORE_FAILED;
            else f.partPath.clear();
        }
        UploadRecord& rec = uploads[f.record];
        rec.result = result;
        if (result == RES_OK) rec.path = f.finalPath;
        f.Abort();
        Answer(handle, OP_FILE_END, p.Tag(), result);
        break;
    }
    default:
        ++talk.malformed;
        break;
    }
    cv.notify_all();
}

void DvrReceiver::Core::Closed(int handle) {
    std::lock_guard<std::mutex> g(mu);
    auto it = links.find(handle);
    if (it == links.end()) return;
    EndLink(handle, it->second);
    links.erase(it);
    cv.notify_all();
}

DvrReceiver::DvrReceiver(ReceiverConfig cfg) : core_(std::make_shared<Core>()) {
    core_->cfg = std::move(cfg);
    if (core_->cfg.storeDir.empty()) core_->cfg.storeDir.push_back('.');
}

// Late callbacks may still hold the Core, so stopped makes Handle ignore their data.
DvrReceiver::~DvrReceiver() {
    DropAll();
    std::lock_guard<std::mutex> g(core_->mu);
    core_->stopped = true;
}

// Does nothing when already listening, and can listen again after DropAll. The lock is held from
// opening the listener until its port is in the map, so the first accepted link can't be looked up
// too early.
bool DvrReceiver::Start() {
    if (core_->cfg.port == 0) return true;
    std::lock_guard<std::mutex> rg(g_regMu);
    if (core_->listener >= 0) return true;
    int l = zInitTcp_S(core_->cfg.port, &ReceiverProc);
    if (l < 0) return false;
    core_->listener = l;
    ByPort()[core_->cfg.port] = core_;
    return true;
}

bool DvrReceiver::ConnectBack(const std::string& host, uint16_t port, uint8_t relayIndex) {
    int err = 0;
    int h;
    {
        // Held across the connect so the first event finds its owner.
        std::lock_guard<std::mutex> rg(g_regMu);
        h = zInitTcp_C(host.c_str(), port, &ReceiverProc, &err);
        if (h < 0) return false;
        ByHandle()[h] = core_;
    }
    linkproto::NatShortBody reg{};
    reg.port = port;
    reg.role = 0;
    reg.index = relayIndex;
    reg.mode = 3;
    auto pkt = linkproto::BuildRecordPacket(0, linkproto::CMD_BYPASS, reg);
    return zSend_C(h, reinterpret_cast<const char*>(pkt.data()), int(pkt.size()), &err) >= 0;
}

// Entries are removed under g_regMu, but the handles are closed after its release, so ReceiverProc
// isn't blocked by a close in progress. The port entry is removed only if it belongs to this
// receiver. Unfinished uploads lose their part files.
void DvrReceiver::DropAll() {
    std::vector<int> handles;
    int listener;
    {
        std::lock_guard<std::mutex> rg(g_regMu);
        for (auto it = ByHandle().begin(); it != ByHandle().end();) {
            if (it->second == core_) {
                handles.push_back(it->first);
                it = ByHandle().erase(it);
            } else {
                ++it;
            }
        }
        listener = core_->listener;
        core_->listener = -1;
        auto pt = ByPort().find(core_->cfg.port);
        if (pt != ByPort().end() && pt->second == core_) ByPort().erase(pt);
    }
    if (listener >= 0) zUninitTcp_S(listener);
    for (int h : handles) zUninitTcp_S(h);
    std::lock_guard<std::mutex> g(core_->mu);
    for (auto& [h, ls] : core_->links) core_->EndLink(h, ls);
    core_->links.clear();
    core_->cv.notify_all();
}

void DvrReceiver::NotifyTalk(bool possible) {
    std::lock_guard<std::mutex> g(core_->mu);
    for (auto& [h, ls] : core_->links) {
        if (ls.purpose != PURPOSE_TALKBACK) continue;
        // Audio that still arrives counts as malformed until the link sends TALK_START again; a
        // later "possible" notice doesn't resume the talk by itself.
        if (!possible) ls.talking = false;
        core_->Answer(h, possible ? OP_NOTE_FREE : OP_NOTE_BUSY, 0, RES_OK);
    }
}

TalkStats DvrReceiver::Talk() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->talk;
}

std::vector<UploadRecord> DvrReceiver::Uploads() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->uploads;
}

int DvrReceiver::OpenLinks() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return int(core_->links.size());
}

// The condition is tested at once and after each notify, and its last value is returned at the
// timeout. It must use its arguments: calling Talk or Uploads from inside would lock mu a second
// time.
bool DvrReceiver::WaitFor(const std::function<bool(const TalkStats&, const std::vector<UploadRecord>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(core_->mu);
    return core_->cv.wait_for(g, timeout, [&] { return pred(core_->talk, core_->uploads); });
}

}  // namespace sonvari
