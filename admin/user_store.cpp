/*
 * Stores user names and passwords in small binary files: a header with a magic value and a count,
 * then fixed-size records. UserStore keeps a fixed set of slots in memory with readable passwords;
 * they are scrambled on the way to the file and unscrambled when read. Its constructor loads the
 * file, and each successful change calls Save, which writes a complete new file and renames it
 * over the old one. The free functions do the file work for a given path.
 */
#include "admin/user_store.h"

#include "admin/group_table.h"
#include "platform/fs.h"
#include "platform/text.h"

#include "platform/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace admin {

namespace {

// Rotation of the byte values 1..255 by a position-dependent step, so the
// result is never zero and the length is kept.
uint8_t Step(size_t i) { return uint8_t((i * 73 + 41) % 254 + 1); }

// The last byte stays zero whatever the length of s, and no remains of a longer old text are left.
void CopyText(char* field, const std::string& s) {
    std::memset(field, 0, kUserTextSize);
    std::memcpy(field, s.data(), std::min(s.size(), kUserTextSize - 1));
}

std::string FieldText(const char* field) {
    return std::string(field, strnlen(field, kUserTextSize - 1));
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop continues from where it stopped.
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        // End of file counts as failure, so a record cut short is not accepted.
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

std::string UserStorePath(int category) {
    static const char* const kNames[4] = {"local.ini", "client.usr", "dvr.usr", "pavapp.usr"};
    // A category outside 0 to 3 gives an empty path, which ReadUserStoreFile refuses.
    if (category < 0 || category > 3) return {};
    return platform::ProgramFolder() + "/config/usr/" + kNames[category];
}

void RestrictSecretFiles() {
    // The group file is included because it holds passwords too, under GisPW.
    platform::RestrictToOwner(platform::U16ToUtf8(GroupIniPath()));
    for (int category = 0; category < 4; ++category) platform::RestrictToOwner(UserStorePath(category));
}

// Rotates each byte within 1..255, so no byte becomes zero and the text keeps its length. At
// position 0 the step is 41 + 1 = 42: 'a' (97) becomes (96 + 42) % 255 + 1 = 139, and 250 wraps
// round to 37.
void ScramblePassword(char* field) {
    if (!field) return;
    for (size_t i = 0; i < kUserTextSize && field[i] != 0; ++i) {
        const unsigned v = uint8_t(field[i]);
        field[i] = char(uint8_t((v - 1 + Step(i)) % 255 + 1));
    }
}

void UnscramblePassword(char* field) {
    if (!field) return;
    for (size_t i = 0; i < kUserTextSize && field[i] != 0; ++i) {
        const unsigned v = uint8_t(field[i]);
        // Adding 255 first keeps the unsigned difference from going below zero. For 139 at
        // position 0: (138 + 255 - 42) % 255 + 1 = 97.
        field[i] = char(uint8_t((v - 1 + 255 - Step(i)) % 255 + 1));
    }
}

// All or nothing: out is emptied at the start and filled once every announced record has been
// read. A count below zero or above room is refused before any record is read.
bool ReadUserStoreFile(const std::string& path, int room, std::vector<UserEntry>& out) {
    out.clear();
    if (path.empty()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    UserStoreHeader h;
    bool ok = ReadAll(fd, &h, sizeof h) && h.Magic == kUserStoreMagic && h.Count >= 0 &&
              h.Count <= room;
    std::vector<UserEntry> got;
    for (int i = 0; ok && i < h.Count; ++i) {
        UserRecord r;
        if (!ReadAll(fd, &r, sizeof r)) {
            ok = false;
            break;
        }
        UnscramblePassword(r.Password);
        got.push_back({FieldText(r.Name), FieldText(r.Password)});
    }
    ::close(fd);
    if (ok) out = std::move(got);
    return ok;
}

bool WriteUserStoreHeader(const std::string& path, const UserStoreHeader& header) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open applies just to a newly created file; fchmod also covers one that
    // already exists.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, &header, sizeof header);
    // close can report a delayed write error, so its result counts. It comes first in the
    // expression so that it runs even after a failure.
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool AppendUserRecord(const std::string& path, const UserRecord& record) {
    // Scrambling a copy leaves the caller's record readable. The file must exist already, since
    // open is not told to create it; Save writes the header first.
    UserRecord copy = record;
    ScramblePassword(copy.Password);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, &copy, sizeof copy);
    ok = (::close(fd) == 0) && ok;
    return ok;
}

UserStore::UserStore(std::string path) : path_(std::move(path)), slots_(kUserSlots) { Load(); }

// Entries fill the slots from 0 upwards, so gaps left by removed users disappear on a reload. When
// the file cannot be read, the store is left empty.
bool UserStore::Load() {
    for (auto& s : slots_) s = UserRecord{};
    std::vector<UserEntry> entries;
    if (!ReadUserStoreFile(path_, kUserSlots, entries)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        slots_[i].InUse = 1;
        CopyText(slots_[i].Name, entries[i].name);
        CopyText(slots_[i].Password, entries[i].password);
    }
    return true;
}

bool UserStore::Save() {
    UserStoreHeader h;
    for (const auto& s : slots_)
        if (s.InUse) ++h.Count;
    // A name beside the target keeps both in one directory, so rename can replace the file in a
    // single step and the old one stays whole until then.
    const std::string tmp = path_ + ".tmp";
    bool ok = !path_.empty() && WriteUserStoreHeader(tmp, h);
    for (const auto& s : slots_) {
        if (!ok) break;
        if (s.InUse) ok = AppendUserRecord(tmp, s);
    }
    if (ok) {
        // The data is forced to disk before the rename; otherwise a crash could leave the new name
        // on incomplete contents.
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
    }
    ok = ok && std::rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok && !path_.empty()) ::unlink(tmp.c_str());
    lastSaveOk_ = ok;
    return ok;
}

// Names are compared as stored, cut to kUserTextSize - 1 bytes, so two long names that differ
// after that point count as the same user.
int UserStore::FindSlot(const std::string& fullName) const {
    const std::string name = fullName.substr(0, kUserTextSize - 1);  // as stored
    for (int i = 0; i < kUserSlots; ++i)
        if (slots_[i].InUse && FieldText(slots_[i].Name) == name) return i;
    return -1;
}

bool UserStore::Add(const std::string& name, const std::string& password) {
    if (name.empty()) return false;
    char found[kUserTextSize];
    // The password copied here is not used; the call serves to refuse a name that is already
    // taken.
    if (FindPassword(name, found)) return false;
    for (auto& s : slots_) {
        if (s.InUse) continue;
        s.InUse = 1;
        CopyText(s.Name, name);
        CopyText(s.Password, password);
        Save();  // the change stands even when the file cannot be written
        return true;
    }
    return false;
}

bool UserStore::Remove(const std::string& name) {
    if (name.empty()) return false;
    const int i = FindSlot(name);
    if (i < 0) return false;
    slots_[i] = UserRecord{};
    Save();
    return true;
}

bool UserStore::ChangePassword(const std::string& name, const std::string& oldPassword,
                               const std::string& newPassword) {
    if (name.empty()) return false;
    const int i = FindSlot(name);
    if (i < 0) return false;
    // The old password is cut like the stored one, so a longer text still matches the form kept in
    // the slot.
    if (FieldText(slots_[i].Password) != oldPassword.substr(0, kUserTextSize - 1)) return false;
    CopyText(slots_[i].Password, newPassword);
    Save();
    return true;
}

// Copies the whole field, so out32 must have room for kUserTextSize bytes. The text arrives
// readable and zero-terminated.
bool UserStore::FindPassword(const std::string& name, char* out32) const {
    if (name.empty() || !out32) return false;
    const int i = FindSlot(name);
    if (i < 0) return false;
    std::memcpy(out32, slots_[i].Password, kUserTextSize);
    return true;
}

}  // namespace admin
