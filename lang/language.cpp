#include "lang/language.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/kernel.h"
#include "platform/text.h"

namespace lang {

namespace {

struct KeyDefault {
    std::string_view name;
    std::u16string_view english;
};

constexpr KeyDefault kDefaults[] = {
#define QP_LANGUAGE_KEY(key, english) {#key, english},
#include "lang/language_keys.inc"
#undef QP_LANGUAGE_KEY
};
static_assert(std::size(kDefaults) == kLanguageKeyCount, "the table holds 359 keys");

constexpr std::u16string_view kPushControl = u"Push Control";
constexpr std::u16string_view kStorageFormat = u"STORAGE FORMAT";
constexpr std::u16string_view kLanguageMark = u"Language=";

// Kept for the whole process (never destroyed), so that threads and library
// callbacks still running while the process exits can use it.
const std::unordered_map<std::string_view, LanguageKey>& KeyIndex() {
    static const auto* index = [] {
        auto* m = new std::unordered_map<std::string_view, LanguageKey>();
        m->reserve(kLanguageKeyCount);
        for (std::size_t i = 0; i < kLanguageKeyCount; ++i)
            m->emplace(kDefaults[i].name, static_cast<LanguageKey>(i));
        return m;
    }();
    return *index;
}

// The published table. Writers are serialised among themselves so that a
// single-line update never loses a concurrent one.
struct TableState {
    std::mutex readMutex;   // guards `table` (held only for a pointer copy)
    std::mutex writeMutex;  // serialises loads and line updates
    std::shared_ptr<const LanguageTable> table =
        std::make_shared<const LanguageTable>(LanguageTable::English());
};

// Like the key index, the state lives until the process is gone.
TableState& State() {
    static TableState* state = new TableState();
    return *state;
}

std::shared_ptr<const LanguageTable> Current() {
    TableState& s = State();
    std::lock_guard<std::mutex> lk(s.readMutex);
    return s.table;
}

void Publish(std::shared_ptr<const LanguageTable> table) {
    TableState& s = State();
    std::lock_guard<std::mutex> lk(s.readMutex);
    s.table.swap(table);
    // The old table is released outside the lock, when `table` goes.
}

// Cuts text at its first U+0000, as a C string would end there.
std::u16string_view UpToNul(std::u16string_view s) {
    auto nul = s.find(u'\0');
    return nul == std::u16string_view::npos ? s : s.substr(0, nul);
}

// Turns decoded file text into lines: a line ends at LF, a CR right before
// the LF is dropped, only the first kLanguageLineLimit units of a line are
// kept (the rest up to the LF is skipped), and U+0000 ends the content.
class LineSplitter {
public:
    // Calls onLine(std::u16string_view) for every complete line; stops and
    // returns false as soon as onLine returns false.
    template <class F>
    bool Feed(std::u16string_view text, F& onLine) {
        for (char16_t c : text) {
            if (c == u'\n') {
                if (!Emit(true, onLine)) return false;
                continue;
            }
            if (line_.size() <= kLanguageLineLimit) line_.push_back(c);
            ++length_;
        }
        return true;
    }
    // The last line, which needs no LF.
    template <class F>
    bool Finish(F& onLine) {
        return length_ == 0 || Emit(false, onLine);
    }

private:
    template <class F>
    bool Emit(bool atLineFeed, F& onLine) {
        // line_ holds up to one unit more than the limit, so a CR right
        // before the LF of a line just over the limit is still seen.
        if (atLineFeed && length_ == line_.size() && !line_.empty() && line_.back() == u'\r')
            line_.pop_back();
        if (line_.size() > kLanguageLineLimit) line_.resize(kLanguageLineLimit);
        bool more = onLine(UpToNul(line_));
        line_.clear();
        length_ = 0;
        return more;
    }

    std::u16string line_;
    std::size_t length_ = 0;  // units of the current line seen so far
};

// Length of the UTF-8 byte run at the end of `bytes` that starts a sequence
// the buffer does not yet hold completely; those bytes wait for the next read
// so that a sequence split between two reads decodes as one.
std::size_t IncompleteTail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        return len > back ? back : 0;
    }
    return 0;
}

// Opens a language file and hands its lines to onLine until it returns false.
// False when the file cannot be opened (or is no regular file); a read error
// ends the file as its end would.
template <class F>
bool ReadLanguageLines(const std::string& path, F onLine) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    LineSplitter splitter;
    std::string pending;
    char buf[64 * 1024];
    bool more = true;
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of file or read error
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t keep = IncompleteTail(pending);
        std::size_t ready = pending.size() - keep;
        more = splitter.Feed(platform::Utf8ToU16(std::string_view(pending).substr(0, ready)), onLine);
        pending.erase(0, ready);
        if (!more) break;
    }
    ::close(fd);
    if (more && !pending.empty()) more = splitter.Feed(platform::Utf8ToU16(pending), onLine);
    if (more) splitter.Finish(onLine);
    return true;
}

}  // namespace

LanguageTable LanguageTable::English() {
    LanguageTable t;
    for (std::size_t i = 0; i < kLanguageKeyCount; ++i) t.keyed[i] = std::u16string(kDefaults[i].english);
    t.pushControl = kPushControl;
    t.storageFormat = kStorageFormat;
    for (std::size_t ch = 1; ch <= kChannelLabelCount; ++ch)
        t.ChannelLabels[ch - 1] = platform::U16("CH" + std::to_string(ch));
    return t;
}

std::u16string LangText(LanguageKey key) {
    auto i = static_cast<std::size_t>(key);
    if (i >= kLanguageKeyCount) return {};
    return Current()->keyed[i];
}

std::u16string PushControlText() { return Current()->pushControl; }
std::u16string StorageFormatText() { return Current()->storageFormat; }

std::u16string ChannelLabel(int channel) {
    if (channel < 1 || channel > static_cast<int>(kChannelLabelCount)) return {};
    return Current()->ChannelLabels[static_cast<std::size_t>(channel - 1)];
}

std::shared_ptr<const LanguageTable> LanguageSnapshot() { return Current(); }

std::string_view LanguageKeyName(LanguageKey key) {
    auto i = static_cast<std::size_t>(key);
    return i < kLanguageKeyCount ? kDefaults[i].name : std::string_view{};
}

std::optional<LanguageKey> FindLanguageKey(std::string_view name) {
    const auto& index = KeyIndex();
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

std::optional<LanguageKey> FindLanguageKey(std::u16string_view name) {
    // Key names are ASCII; anything else cannot match.
    std::string ascii;
    ascii.reserve(name.size());
    for (char16_t c : name) {
        if (c == 0 || c > 0x7F) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return FindLanguageKey(std::string_view(ascii));
}

std::u16string_view EnglishText(LanguageKey key) {
    auto i = static_cast<std::size_t>(key);
    return i < kLanguageKeyCount ? kDefaults[i].english : std::u16string_view{};
}

void SetDefaultTexts() {
    std::lock_guard<std::mutex> lk(State().writeMutex);
    Publish(std::make_shared<const LanguageTable>(LanguageTable::English()));
}

void ApplyLanguageLine(LanguageTable& table, std::u16string_view line) {
    line = UpToNul(line);
    auto eq = line.find(u'=');
    if (eq == std::u16string_view::npos) return;
    auto key = FindLanguageKey(line.substr(0, eq));
    if (!key) return;
    table.keyed[static_cast<std::size_t>(*key)] = std::u16string(line.substr(eq + 1));
}

void ApplyLanguageLine(std::u16string_view line) {
    std::lock_guard<std::mutex> lk(State().writeMutex);
    auto next = std::make_shared<LanguageTable>(*Current());
    ApplyLanguageLine(*next, line);
    Publish(std::move(next));
}

bool LoadLanguageFile(std::u16string_view name) {
    std::lock_guard<std::mutex> lk(State().writeMutex);
    auto next = std::make_shared<LanguageTable>(LanguageTable::English());
    bool loaded = false;
    // The name is one file inside the language folder: a separator or a
    // U+0000 would make it reach somewhere else.
    if (name.find(u'/') == std::u16string_view::npos && name.find(u'\0') == std::u16string_view::npos) {
        std::string path = platform::ProgramFolder() + "/config/lang/" + platform::U16ToUtf8(name);
        if (platform::Utf8ToU16(path).size() <= kLanguagePathLimit) {
            loaded = ReadLanguageLines(path, [&](std::u16string_view line) {
                ApplyLanguageLine(*next, line);
                return true;
            });
        }
    }
    Publish(std::move(next));
    return loaded;
}

std::u16string ReadLanguageName(const std::string& path) {
    std::u16string DisplayName;
    ReadLanguageLines(path, [&](std::u16string_view line) {
        auto at = line.find(kLanguageMark);
        if (at == std::u16string_view::npos) return true;
        DisplayName = line.substr(at + kLanguageMark.size());
        return false;
    });
    return DisplayName;
}

std::u16string ReadLanguageName(std::u16string_view path) {
    if (path.find(u'\0') != std::u16string_view::npos) return {};
    return ReadLanguageName(platform::U16ToUtf8(path));
}

}  // namespace lang
