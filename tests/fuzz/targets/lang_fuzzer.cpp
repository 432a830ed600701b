// Fuzz target of the language file reader: every input is a language file
// in the program's language folder. It is loaded as the program loads it
// and read for its display name. Besides the sanitizers it checks that the
// loaded table is exactly what applying the file's lines one by one to the
// English table gives (lines end at LF, a CR before the LF is dropped, a
// line keeps its first 510 units and ends at U+0000), so no text can carry
// a line break or run past the line limit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"

using namespace lang;

namespace {

LanguageTable Expected(const std::string& bytes) {
    LanguageTable t = LanguageTable::English();
    const std::u16string text = platform::Utf8ToU16(bytes);
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find(u'\n', start);
        const bool atLf = lf != std::u16string::npos;
        std::u16string line = text.substr(start, atLf ? lf - start : std::u16string::npos);
        if (atLf && line.size() <= kLanguageLineLimit + 1 && !line.empty() && line.back() == u'\r') line.pop_back();
        if (line.size() > kLanguageLineLimit) line.resize(kLanguageLineLimit);
        ApplyLanguageLine(t, line);
        if (!atLf) break;
        start = lf + 1;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string folder = fuzzenv::ScratchDir() + "/program";
    std::filesystem::create_directories(folder + "/config/lang");
    platform::SetProgramFolder(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = platform::ProgramFolder() + "/config/lang/Fuzz.lng";
    FUZZ_CHECK(fuzzenv::WriteFile(path, data, size));
    FUZZ_CHECK(LoadLanguageFile(u"Fuzz.lng"));
    const std::shared_ptr<const LanguageTable> got = LanguageSnapshot();
    const LanguageTable want = Expected(std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < kLanguageKeyCount; ++i) {
        const std::u16string& s = got->keyed[i];
        FUZZ_CHECK(s == want.keyed[i]);
        if (s == EnglishText(LanguageKey(i))) continue;
        FUZZ_CHECK(s.size() <= kLanguageLineLimit);
        FUZZ_CHECK(s.find(u'\n') == std::u16string::npos && s.find(u'\0') == std::u16string::npos);
    }
    const std::u16string name = ReadLanguageName(path);
    FUZZ_CHECK(name.size() <= kLanguageLineLimit && name.find(u'\n') == std::u16string::npos);
    return 0;
}
