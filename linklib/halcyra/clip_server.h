// The clip server of port 2210 and the clip store behind it: DVRs upload
// event clips (a clip begin with the car's status record, then GOPs), each
// stored as a .dvr/.inx recording pair under the store root and listed in
// "notice.txt"; any peer fetches a stored clip back GOP by GOP.
//
// Uploads run on the transport's threads; each slot has a lock of its own,
// so clips of different connections are written in parallel. Fetches run
// on threads of their own, at most kMaxFetches at a time. No lock of this
// object is held while a send waits for room; the program's callback is
// called with only the lock of the slot it concerns held.
//
// Every thread of the server (the idle watch and the fetches) is kept and
// joined: unloading the library (or the end of the process) stops the
// watch, closes the listener and every link of the port, which ends the
// fetches' sends, and joins them, each within kStopTimeoutMs. An upload
// still open then keeps what arrived as a readable pair, unannounced.
//
// A clip is announced (status event, push to the group, done event, notice
// line) only once both files are written, synced and closed. A write that
// fails (a full disk) ends the clip as an error instead: its files are
// removed, event 18 or 19 names the file and the error, and the upload's
// connection is closed. An upload that sends nothing for the idle time-out
// has its connection closed and is finished as if the DVR had gone, so no
// connection holds a slot for long without using it.
#pragma once

#include "linkproto/protocol.h"
#include "media/gop_format.h"
#include "platform/kernel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halcyra {

class ClipServer {
public:
    static constexpr int kUploadSlots = 30;
    static constexpr int kMaxFetches = 8;          // each holds a 12 MiB packet buffer
    static constexpr size_t kMaxRootLength = 259;
    static constexpr size_t kMaxFetchBody = 1024;
    static constexpr size_t kMaxFetchPath = 1019;
    static constexpr int kMaxNameTries = 100;      // name, then name_2 ... name_100
    static constexpr unsigned kDefaultIdleTimeoutMs = 60000;
    static constexpr uint32_t kStopTimeoutMs = 20000;
    // Largest packet of the port: a data piece with the largest GOP.
    static constexpr uint32_t kFrameCap =
        uint32_t(linkproto::kHeaderSize + sizeof(linkproto::pckRqt) + player::kRawGopBufferSize);
    static constexpr uint32_t kFrameTimeoutMs = 120000;

    // The server; null once the library is being unloaded.
    static ClipServer* Instance();

    // zSetVideoProc: replaces the store root, opens the listener on the
    // first call and reloads the notice list.
    bool SetVideoProc(const char* root);

    // How long an upload may send nothing before its slot is taken back
    // (0: the default).
    void SetIdleTimeout(unsigned ms);

    static int ClipTcpProc(int side, int socket, char* data, int length, int event);

    // The clip name (without collision suffix) of a clip begin: the car id
    // component, date and time of the report and the event tags that fit
    // beside folderLength characters of folder.
    static std::string ClipName(const std::string& carId, const uint8_t* record, const uint8_t* events,
                                size_t eventLength, size_t folderLength);

private:
    struct ClipUploadSlot {
        std::mutex mu;                 // held while the slot's clip is worked on
        std::atomic<int> socket{-1};   // -1: free; written under slotsMu_
        std::atomic<int64_t> lastActiveMs{0}; // the clip begin or the latest GOP of the upload
        std::string car;                      // the uploading DVR's car id; under slotsMu_
        int dvrLink = -1;                     // that DVR's login link
        int dvr = -1, inx = -1;
        uint32_t firstTime = 0, lastTime = 0;
        uint64_t dvrSize = 0;
        std::string basePath;
        std::vector<uint8_t> eventRecord;  // record, event block, base path, zero
    };

    ClipServer() = default;

    // Stops the watch, closes the port's listener and links, joins the
    // fetches and closes the files of uploads still open. The server takes
    // nothing new afterwards. False when a thread did not end within the
    // stop time-out (it may still use the server).
    bool Shutdown();

    void OnPacket(int socket, const uint8_t* data, size_t length);
    void OnClipBegin(int socket, const linkproto::PacketView& v);
    void OnClipData(int socket, const linkproto::PacketView& v);
    void OnClipFetch(int socket, const linkproto::PacketView& v);
    void OnClosed(int socket);

    // The login link of the DVR the clip begin on socket belongs to: one
    // logged in with the record's car id and MAC, from the address socket
    // is connected from; -1 when there is none.
    int LoggedInDvrOf(int socket, const uint8_t* record) const;
    // Lowest free slot, taken for socket and car; -1 when all are busy.
    // Then, when car is owed a slot by the fair share, *victim names the
    // upload to take back (index and socket), else its index is -1.
    int FindClipSlot(int socket, const std::string& car, std::pair<int, int>* victim);
    // Closes the upload's connection and finishes its clip as if its DVR
    // had gone (when the slot still belongs to that socket).
    void TakeBack(int index, int socket);
    void ReleaseSlot(ClipUploadSlot& s);
    // Lowest slot of socket, locked in lock; -1 when none.
    int LockSlotOf(int socket, std::unique_lock<std::mutex>& lock);
    // Finishes the clip (the caller holds the slot's lock) and frees the
    // slot: once the index is written and both files are closed, raises
    // the status event, pushes the record, raises the done event and adds
    // the notice line; when a write fails, removes the pair and reports the
    // file instead (FailClip). False when the clip failed: the caller then
    // closes the upload's connection, after it released the lock.
    bool FinishClip(int index, bool video);
    // Writes the index, syncs and closes both files of the slot's clip;
    // false with the error and the file that failed (inx) otherwise.
    static bool CloseClipFiles(ClipUploadSlot& s, int& error, bool& inx);
    // The clip cannot be stored: closes and removes both files, raises
    // event 18 (the .dvr) or 19 (the .inx) with the error, frees the slot.
    void FailClip(int index, bool inx, int error);
    // Closes both files of the slot's clip and removes them.
    static void RemoveClipFiles(ClipUploadSlot& s);
    // Pushes a finished clip's record to the group of the DVR logged in
    // on dvrLink; nothing when that DVR is gone.
    void PushToGroup(const std::vector<uint8_t>& record, int dvrLink);
    // Takes back the slots of uploads idle beyond the time-out.
    void Watch();

    int64_t AppendNotice(const std::string& path);
    void LoadNoticeList(const std::string& root);
    std::string Root() const;

    static void ClipSendThread(int socket, std::string dvrPath, std::string inxPath);

    mutable std::mutex rootMu_;
    std::string root_;
    int listener_ = -1;
    bool stopped_ = false;  // under rootMu_ and fetchMu_: Shutdown has begun

    std::mutex slotsMu_;
    std::array<ClipUploadSlot, kUploadSlots> slots_;

    // The fetch threads; ended ones are joined when the next fetch comes.
    std::mutex fetchMu_;
    std::vector<std::unique_ptr<platform::WorkerThread>> fetches_;

    std::atomic<unsigned> idleTimeoutMs_{kDefaultIdleTimeoutMs};
    platform::WorkerThread watch_;  // started under rootMu_
    platform::Event watchWake_;  // auto-reset: an upload began, the time-out changed, or Stop

    struct noticeItem {
        int64_t id;
        std::string path;
    };
    std::mutex noticeMu_;
    std::vector<noticeItem> notices_;
    std::string noticePath_;
    int64_t nextId_ = 0;
};

}  // namespace halcyra
