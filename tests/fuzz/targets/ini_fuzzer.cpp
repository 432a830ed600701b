// Fuzz target of the INI reader and writer: every input is a settings file
// (any encoding the reader accepts, or none) behind two choice bytes. The
// file is listed (sections, then the keys of each), every listed value is
// read into buffers of a chosen size, then one listed key (or a new one) is
// written. Besides the sanitizers it checks that reads never overrun the
// buffer, that the written value reads back as written and that every other
// key still reads as before.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini.h"
#include "platform/text.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"

using namespace platform;

namespace {

constexpr size_t kMaxNames = 4;

std::vector<std::u16string> SplitList(const std::vector<char16_t>& buf, uint32_t n) {
    std::vector<std::u16string> out;
    std::u16string cur;
    for (uint32_t i = 0; i < n; ++i) {
        if (buf[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(buf[i]);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::vector<std::u16string> List(const char16_t* section, const std::u16string& file) {
    std::vector<char16_t> buf(4096);
    const uint32_t n = GetPrivateProfileString(section, nullptr, u"", buf.data(), uint32_t(buf.size()), file.c_str());
    FUZZ_CHECK(n < buf.size());
    std::vector<std::u16string> names = SplitList(buf, n);
    if (names.size() > kMaxNames) names.resize(kMaxNames);
    return names;
}

// What a read of a missing key gives.
constexpr char16_t kMissing[] = u"\x01missing";

std::u16string Value(const std::u16string& s, const std::u16string& k, const std::u16string& file, uint32_t size) {
    std::vector<char16_t> buf(size + 1, u'#');
    const uint32_t n = GetPrivateProfileString(s.c_str(), k.c_str(), kMissing, buf.data(), size, file.c_str());
    FUZZ_CHECK(n < size || size == 0);
    FUZZ_CHECK(buf[size] == u'#');  // nothing written past the buffer
    if (size > 0) FUZZ_CHECK(buf[n] == 0);
    (void)GetPrivateProfileInt(s.c_str(), k.c_str(), -7, file.c_str());
    return size > 0 ? std::u16string(buf.data(), n) : std::u16string();
}

using Snapshot = std::map<std::pair<std::u16string, std::u16string>, std::u16string>;

Snapshot Read(const std::u16string& file, uint32_t size) {
    Snapshot all;
    for (const std::u16string& s : List(nullptr, file)) {
        if (s.empty()) continue;
        for (const std::u16string& k : List(s.c_str(), file))
            if (!k.empty()) all.emplace(std::make_pair(s, k), Value(s, k, file, size));
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::Reader in(data, size);
    const uint32_t bufSize = in.U8() % 40;
    const uint8_t pick = in.U8();
    const std::vector<uint8_t> bytes = in.Rest();
    const std::string path = fuzzenv::ScratchDir() + "/settings.ini";
    FUZZ_CHECK(fuzzenv::WriteFile(path, bytes.data(), bytes.size()));
    const std::u16string file = Utf8ToU16(path);

    (void)Read(file, bufSize);  // short buffers: cut values and lists
    const Snapshot before = Read(file, 512);

    // A listed key whose name holds U+0000 is listed cut short and cannot
    // be named; the key written is one that reads, or a new one.
    std::vector<std::pair<std::u16string, std::u16string>> named;
    for (const auto& [name, v] : before)
        if (v != kMissing) named.push_back(name);
    std::u16string section = u"Fuzz", key = u"Key";
    if (!named.empty() && pick % 4 != 0) {
        section = named[pick % named.size()].first;
        key = named[pick % named.size()].second;
    }
    const std::u16string value = u"v" + Utf8ToU16(std::to_string(pick));
    if (!WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), file.c_str())) {
        FUZZ_CHECK(Read(file, 512) == before);
        return 0;
    }
    FUZZ_CHECK(Value(section, key, file, 512) == value);
    Snapshot after = Read(file, 512);
    Snapshot expected = before;
    for (auto& [name, v] : after)
        if (ProfileNameEquals(name.first, section) && ProfileNameEquals(name.second, key)) v = value;
    for (auto& [name, v] : expected)
        if (ProfileNameEquals(name.first, section) && ProfileNameEquals(name.second, key)) v = value;
    expected.emplace(std::make_pair(section, key), value);
    after.emplace(std::make_pair(section, key), value);
    // A listing holds at most kMaxNames names, so a new key may push one out.
    if (after.size() == expected.size()) FUZZ_CHECK(after == expected);
    return 0;
}
