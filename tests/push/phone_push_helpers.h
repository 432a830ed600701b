// What the phone push window tests share: the phones' registrations as
// GCMregID.ini holds them, the boxes shown, the simulators' inputs.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "linkproto/protocol.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "platform/win/wnd.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"

namespace pushtest::phones {

using spinetest::ProgramFolder;
using spinetest::ReadLines;

// Lets the push tests check a server from outside, by the files it writes. Entries turns the
// registration file into a list and HasToken searches that list, while BoxCount counts lines of
// the box log. Each call reads its file afresh, so these checks can be polled until the server has
// written. Alarm and Reg build what the simulated DVRs and phones send.
inline constexpr int kWait = 30000;
inline constexpr char kIos1[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
inline constexpr char kIos2[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
inline constexpr char kEastToken[] = "fcm-east_Token:APA91b.x1";
inline constexpr char kWestToken[] = "fcm-west_Token:APA91b.x2";

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = kWait) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}

// ---- GCMregID.ini --------------------------------------------------------------------

struct FileEntry {
    // Values stay as the file's text: a mask of 0x7FF | 0x4000 reads "18431".
    std::string group, phone, key, regId, osType, event;
};
// The file's entries, read in one pass (keys matched without regard to
// case, the first line of a key counting; a missing key reads "<none>").
inline std::vector<FileEntry> Entries(const std::string& path, int* count = nullptr) {
    const std::u16string file = platform::Utf8ToU16(path);
    auto fold = [](std::string key) {
        // The cast matters: toupper is undefined for a negative char, which a UTF-8 byte can be.
        for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        return key;
    };
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : platform::GetPrivateProfileSectionValues(u"PavGID_0", file.c_str()))
        values.emplace(fold(platform::U16ToUtf8(key)), platform::U16ToUtf8(value));
    auto text = [&](const std::string& key) {
        const auto it = values.find(fold(key));
        return it == values.end() ? std::string("<none>") : it->second;
    };
    // Keys are stored folded, so the file's PavNum is found only in upper case.
    const auto num = values.find("PAVNUM");
    const int n =
        num == values.end() ? -1 : int(platform::ProfileIntValue(platform::Utf8ToU16(num->second), -1));
    // Without a PavNum line the count is -1 and the list is empty.
    if (count) *count = n;
    std::vector<FileEntry> out;
    // The file numbers entries from 1, so RegID_1 ends up in element 0.
    for (int i = 1; i <= n; ++i) {
        const std::string s = std::to_string(i);
        out.push_back({text("GroupName_" + s), text("PavID_" + s), text("Key_" + s), text("RegID_" + s),
                       text("OStype_" + s), text("Event_" + s)});
    }
    return out;
}
// Only entries within PavNum are searched, and the token must match exactly, case included.
inline bool HasToken(const std::string& path, const std::string& token) {
    for (const auto& e : Entries(path))
        if (e.regId == token) return true;
    return false;
}

inline int BoxCount(const ProgramFolder& f, const std::string& text) {
    int n = 0;
    // The whole line must equal the text; a longer line containing it is not counted.
    for (const auto& l : ReadLines(f.boxLog)) n += l == text;
    return n;
}

inline linkproto::EventBlock Alarm() {
    linkproto::EventBlock e;
    e.EventFlags = 0x1;
    e.alarm = 0x1;
    return e;
}

inline qpsim::PhoneSim::Registration Reg(const std::string& token, uint8_t os, uint32_t mask) {
    qpsim::PhoneSim::Registration r;
    r.token = token;
    r.osType = os;
    r.eventMask = mask;
    return r;
}

}  // namespace pushtest::phones
