// The four binary user account stores: up to 1024 {in use, name, password}
// records per file, the password field kept scrambled on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

enum UserCategory : int { USER_LOCAL = 0, USER_CLIENT = 1, USER_DVR = 2, USER_APP = 3 };

constexpr int kUserSlots = 1024;
constexpr int32_t kUserStoreMagic = 511;
constexpr size_t kUserTextSize = 32;

#pragma pack(push, 1)
struct UserRecord {
    int32_t InUse = 0;
    char Name[kUserTextSize] = {};
    char Password[kUserTextSize] = {};
};
struct UserStoreHeader {
    int32_t Magic = kUserStoreMagic;
    int32_t Count = 0;
};
#pragma pack(pop)
static_assert(sizeof(UserRecord) == 68 && sizeof(UserStoreHeader) == 8);

// The store file of a category: <program folder>/config/usr/<name>; empty
// for a category outside 0 to 3.
std::string UserStorePath(int category);

// Sets the files that hold account passwords (GroupIdMgr.ini and the four
// user stores) to mode 0600 where they exist: run at start, so a file
// written by hand or by an older program is not left readable by others.
void RestrictSecretFiles();

// Length-keeping, reversible transform of the text in a 32-byte password
// field (the bytes from the first zero on are left alone); never produces a
// zero byte.
void ScramblePassword(char* field);
void UnscramblePassword(char* field);

struct UserEntry {
    std::string name;
    std::string password;
};
// Reads a store file: magic 511, count not above room, every record whole.
bool ReadUserStoreFile(const std::string& path, int room, std::vector<UserEntry>& out);
// Creates or empties the file (mode 0600) and writes the header.
bool WriteUserStoreHeader(const std::string& path, const UserStoreHeader& header);
// Appends the record with its password scrambled.
bool AppendUserRecord(const std::string& path, const UserRecord& record);

class UserStore {
public:
    explicit UserStore(std::string path);  // loads at once
    bool Load();
    // Writes the slots in use to a new file beside the store and renames it
    // over the store, so a failed write never leaves a half file.
    bool Save();
    bool Add(const std::string& name, const std::string& password);
    bool Remove(const std::string& name);
    bool ChangePassword(const std::string& name, const std::string& oldPassword,
                        const std::string& newPassword);
    bool FindPassword(const std::string& name, char* out32) const;

    const std::string& Path() const { return path_; }
    const UserRecord& Slot(int i) const { return slots_[i]; }
    // Result of the last Save (true before any).
    bool LastSaveOk() const { return lastSaveOk_; }

private:
    int FindSlot(const std::string& name) const;
    std::string path_;
    std::vector<UserRecord> slots_;
    bool lastSaveOk_ = true;
};

}  // namespace admin
