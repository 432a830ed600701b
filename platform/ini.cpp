/*
 * Reads and edits INI files in the manner of the Windows profile functions. A lookup loads the
 * file afresh into a list of lines, with no cache between calls, then searches the list and copies
 * the answer out. Writers pass a change function to Modify, which resolves links, takes the
 * process mutex and then the lock file, loads, applies the change and replaces the file by a
 * rename. Readers take no lock, since the rename shows them either the old file or the new one.
 * Lines that are not edited keep their text, so comments and layout survive.
 */
#include "platform/ini.h"

#include "platform/kernel.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

enum class Encoding { Utf8, Utf8Bom, Utf16LeBom, Ansi };

struct Line {
    std::u16string text;
    std::u16string eol;  // "\r\n", "\n", "\r" or empty for a last line without one
};

// Parse and Join are opposites: joining the lines gives back the decoded text exactly, mixed line
// endings included. An empty or missing file has no lines and takes "\r\n" for what is added.
struct Document {
    Encoding enc = Encoding::Utf8;
    std::vector<Line> lines;
    std::u16string newline = u"\r\n";  // used for lines the program adds
};

// A number is read through a buffer of this many characters (its
// terminator included): what lies beyond is not read.
constexpr uint32_t kIntBufferSize = 64;

// Every write in this process goes through one lock; flock on the lock file
// orders writers of different processes.
std::mutex g_writeMutex;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Used for comparing names only, not for what is written. It maps one unit to one unit, which lets
// ProfileNameEquals compare lengths first.
char16_t FoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // Latin-1, Greek and Cyrillic small letters lie 0x20 above their capitals. 0xF7 is the
    // division sign, which would fold onto the multiplication sign 0xD7, and 0x3C2, the final
    // sigma, has no capital at that distance.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F)
        return static_cast<char16_t>(c - 1);  // Latin Extended-A pairs (approximately)
    return c;
}

bool HasLineBreak(const char16_t* s) {
    if (!s) return false;
    for (; *s; ++s)
        if (*s == u'\r' || *s == u'\n') return true;
    return false;
}

// A section header: "[name]" after optional blanks.
std::optional<std::u16string_view> SectionName(std::u16string_view line) {
    // The result is a view into the line and is valid only while that line is unchanged. Text
    // after the first "]" is ignored: "[ a ] x" gives "a".
    std::u16string_view t = Trim(line);
    if (t.empty() || t[0] != u'[') return std::nullopt;
    size_t close = t.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// A key line: "key = value"; comment lines (";" or "#") are not keys.
bool SplitKeyLine(std::u16string_view line, std::u16string_view& key, std::u16string_view& value) {
    std::u16string_view t = Trim(line);
    if (t.empty() || t[0] == u';' || t[0] == u'#' || t[0] == u'[') return false;
    // The first "=" divides, so "a=b=c" is key "a" with value "b=c".
    size_t eq = t.find(u'=');
    if (eq == std::u16string_view::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return !key.empty();
}

std::string PathOf(const char16_t* file) { return U16ToUtf8(file); }

// ---- decoding and encoding -------------------------------------------------

bool IsValidUtf8(std::string_view bytes) {
    return U16ToUtf8(Utf8ToU16(bytes)) == bytes;
}

std::u16string Decode(const std::string& bytes, Encoding& enc) {
    // Marks are looked for first; bytes without one are UTF-8 when valid as such, else ANSI. Plain
    // ASCII therefore counts as UTF-8.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE) {
        enc = Encoding::Utf16LeBom;
        std::u16string out;
        out.reserve((bytes.size() - 2) / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         (static_cast<uint8_t>(bytes[i + 1]) << 8));
        return out;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        enc = Encoding::Utf8Bom;
        return Utf8ToU16(std::string_view(bytes).substr(3));
    }
    if (IsValidUtf8(bytes)) {
        enc = Encoding::Utf8;
        return Utf8ToU16(bytes);
    }
    enc = Encoding::Ansi;
    return AnsiToU16(bytes);
}

// Windows-1252 with the five unassigned bytes passed through as the code
// points they were read as. False when some character has no byte.
bool EncodeAnsi(std::u16string_view text, std::string& out) {
    out = U16ToAnsi(text);
    for (size_t i = 0; i < text.size(); ++i) {
        if (out[i] != '?' || text[i] == u'?') continue;
        char16_t c = text[i];
        if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)
            out[i] = static_cast<char>(c);
        else
            return false;
    }
    return true;
}

std::string Encode(const std::u16string& text, Encoding& enc) {
    // Without a byte order mark the encoding is told from the bytes: text
    // whose bytes would read as another encoding (a legacy file left with
    // only byte runs that are valid UTF-8, a text starting with what reads
    // as a mark) is written as UTF-8 with one, so it reads back as written.
    auto readsBack = [&](const std::string& bytes) {
        Encoding again;
        return Decode(bytes, again) == text;
    };
    // ANSI text holding only "Ã©" would be saved as C3 A9 and read back as "é"; the check catches
    // this and the file changes to UTF-8 with a mark. The caller's enc is changed with it.
    if (enc == Encoding::Ansi) {
        std::string out;
        if (EncodeAnsi(text, out) && readsBack(out)) return out;
        enc = Encoding::Utf8Bom;  // keep the text rather than turning it into '?'
    }
    if (enc == Encoding::Utf8) {
        std::string out = U16ToUtf8(text);
        if (readsBack(out)) return out;
        enc = Encoding::Utf8Bom;
    }
    switch (enc) {
    case Encoding::Utf16LeBom: {
        std::string out("\xFF\xFE", 2);
        out.reserve(2 + text.size() * 2);
        for (char16_t c : text) {
            out += static_cast<char>(c & 0xFF);
            out += static_cast<char>(c >> 8);
        }
        return out;
    }
    case Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + U16ToUtf8(text);
    default:
        return U16ToUtf8(text);
    }
}

// ---- files -----------------------------------------------------------------

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadAll(const std::string& path, std::string& bytes) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Failed;
    }
    char buf[65536];
    // Reads to the end rather than by st_size, which is 0 for /proc files such as the one
    // ProcessUmask reads.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

Document Parse(const std::string& bytes, Encoding enc) {
    Document doc;
    doc.enc = enc;
    std::u16string text = Decode(bytes, doc.enc);
    bool newlineSeen = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = i;
        while (e < text.size() && text[e] != u'\r' && text[e] != u'\n') ++e;
        Line line{text.substr(i, e - i), {}};
        if (e < text.size()) {
            // "\r\n" is one ending, while a lone "\r" or "\n" also ends a line. For "a\r\nb" the
            // lines are "a" with "\r\n" and "b" with none.
            size_t len = (text[e] == u'\r' && e + 1 < text.size() && text[e + 1] == u'\n') ? 2 : 1;
            line.eol = text.substr(e, len);
            if (!newlineSeen) { doc.newline = line.eol; newlineSeen = true; }
            e += len;
        }
        doc.lines.push_back(std::move(line));
        i = e;
    }
    return doc;
}

ReadResult Load(const std::string& path, Document& doc) {
    std::string bytes;
    ReadResult r = ReadAll(path, bytes);
    // Anything but Ok leaves an empty document. The readers ignore the result and so answer as for
    // an empty file; Modify has to look at it.
    doc = r == ReadResult::Ok ? Parse(bytes, Encoding::Utf8) : Document{};
    return r;
}

std::u16string Join(const Document& doc) {
    std::u16string out;
    for (const Line& l : doc.lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

// The lines of the first section called name: [header, end).
struct SectionRange { size_t header, end; };

// Names are looked up without surrounding blanks, as the file's names are read.
std::optional<SectionRange> FindSection(const Document& doc, std::u16string_view name) {
    name = Trim(name);
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        auto s = SectionName(doc.lines[i].text);
        if (!s || !ProfileNameEquals(*s, name)) continue;
        size_t e = i + 1;
        while (e < doc.lines.size() && !SectionName(doc.lines[e].text)) ++e;
        return SectionRange{i, e};
    }
    return std::nullopt;
}

std::optional<size_t> FindKey(const Document& doc, const SectionRange& r, std::u16string_view key) {
    key = Trim(key);
    // The first of duplicate keys wins, for reading, replacing and deleting alike.
    for (size_t i = r.header + 1; i < r.end; ++i) {
        std::u16string_view k, v;
        if (SplitKeyLine(doc.lines[i].text, k, v) && ProfileNameEquals(k, key)) return i;
    }
    return std::nullopt;
}

// Inserts lines at pos, giving the line before a line break when it had none.
void InsertLines(Document& doc, size_t pos, std::vector<std::u16string> texts) {
    // Without this, "b=2" added after a last line "a=1" would give "a=1b=2".
    if (pos > 0 && doc.lines[pos - 1].eol.empty()) doc.lines[pos - 1].eol = doc.newline;
    std::vector<Line> add;
    for (auto& t : texts) add.push_back(Line{std::move(t), doc.newline});
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
}

mode_t ProcessUmask() {
    // Reading the umask through umask() would briefly change it for every
    // thread; /proc tells it without side effects.
    std::string status;
    if (ReadAll("/proc/self/status", status) == ReadResult::Ok) {
        size_t p = status.find("Umask:");
        // The value is octal: "Umask:\t0022" gives 022. strtoul skips the blank after the six
        // characters of the label.
        if (p != std::string::npos) return static_cast<mode_t>(std::strtoul(status.c_str() + p + 6, nullptr, 8));
    }
    return 022;
}

bool WriteFd(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the document to a temporary file beside path and renames it over.
bool Save(const std::string& path, Document& doc, bool existed, mode_t oldMode, IniMode mode) {
    std::string bytes = Encode(Join(doc), doc.enc);
    static std::atomic<unsigned> counter{0};
    // Beside the target, so rename stays inside one file system and replaces the file in one step.
    // Process id and counter keep names apart between processes and threads, and O_EXCL refuses a
    // name already taken.
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The temporary file starts as 0600 and gets its final mode before any data is written. fchmod
    // ignores the umask, so for a new file it is taken off by hand: 0666 with 022 gives 0644.
    mode_t want = mode == IniMode::Private ? 0600 : existed ? (oldMode & 07777) : (0666 & ~ProcessUmask());
    // fsync comes before the rename, so that a crash does not leave the name on a file whose data
    // had not reached the disk.
    bool ok = ::fchmod(fd, want) == 0 && WriteFd(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// The file a write really changes: the target of a symbolic link, so that
// the rename does not replace the link itself.
std::string ResolveTarget(const std::string& path) {
    char buf[PATH_MAX];
    // realpath fails for a file not yet there, and the path is then used as given. The lock name
    // comes from the result, so writers going through different links share one lock.
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

// The write lock of one file, on "<file>.lock" beside it; the lock file
// is there only while a write runs. (Writers of other users may share it.)
class FileLock {
public:
    explicit FileLock(const std::string& path) : path_(path + ".lock") {
        fd_ = AcquireLockFile(path_, true, nullptr, 0666);
    }
    ~FileLock() { ReleaseLockFile(fd_, path_); }
    bool Held() const { return fd_ >= 0; }
private:
    std::string path_;
    int fd_ = -1;
};

// Loads the file under the write locks, lets change edit it, and saves it
// when change reports an edit (or the mode has to be made private).
template <class Change>
bool Modify(const char16_t* file, IniMode mode, Change change) {
    if (!file || !*file) return false;
    std::string path = ResolveTarget(PathOf(file));
    // The order matters: the load comes after both locks, so change works on the newest text and
    // an edit by another writer using these locks is not lost. On return the locks go in reverse,
    // the lock file before the mutex.
    std::lock_guard<std::mutex> inProcess(g_writeMutex);
    FileLock lock(path);
    if (!lock.Held()) return false;
    Document doc;
    ReadResult r = Load(path, doc);
    if (r == ReadResult::Failed) return false;  // never replace a file we could not read
    bool existed = r == ReadResult::Ok;
    struct stat st{};
    if (existed && ::stat(path.c_str(), &st) != 0) return false;
    bool changed = change(doc);
    if (!changed) {
        if (!existed) return true;  // nothing to delete in a missing file
        if (mode == IniMode::Private && (st.st_mode & 07777) != 0600)
            return ::chmod(path.c_str(), 0600) == 0;
        return true;
    }
    return Save(path, doc, existed, st.st_mode, mode);
}

uint32_t CopyOut(std::u16string_view value, char16_t* out, uint32_t size) {
    // size must be at least 1, which the caller checks, as size - 1 would wrap at 0. "abcdef" into
    // 4 units gives "abc" and returns 3.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(value.size(), size - 1));
    std::copy_n(value.data(), n, out);
    out[n] = 0;
    return n;
}

uint32_t CopyList(const std::vector<std::u16string>& names, char16_t* out, uint32_t size) {
    std::u16string all;
    for (const auto& n : names) {
        all += n;
        all += char16_t(0);
    }
    // Each name carries its terminator and one more ends the list: "a" and "bc" fill 6 units and
    // return 5, the last terminator not counted.
    if (all.size() + 1 <= size) {
        std::copy(all.begin(), all.end(), out);
        out[all.size()] = 0;
        return static_cast<uint32_t>(all.size());
    }
    if (size < 2) {
        out[0] = 0;
        return 0;
    }
    // A list that does not fit is cut and closed with two terminators. The same names into 5 units
    // leave "a" and "b" and return 3.
    std::copy_n(all.data(), size - 2, out);
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

// A value in matching single or double quotes loses the quotes.
std::u16string_view Unquoted(std::u16string_view v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

bool ProfileNameEquals(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key,
                                 const char16_t* def, char16_t* out, uint32_t size,
                                 const char16_t* file) {
    if (!out || size == 0) return 0;
    Document doc;
    if (file && *file) Load(PathOf(file), doc);

    // A null section asks for all section names, and key is then not looked at; a null key asks
    // for the key names of one section. Duplicates are listed as often as they occur.
    if (!section) {
        std::vector<std::u16string> names;
        for (const Line& l : doc.lines)
            if (auto s = SectionName(l.text)) names.emplace_back(*s);
        return CopyList(names, out, size);
    }
    auto range = FindSection(doc, section);
    if (!key) {
        std::vector<std::u16string> keys;
        if (range) {
            for (size_t i = range->header + 1; i < range->end; ++i) {
                std::u16string_view k, v;
                if (SplitKeyLine(doc.lines[i].text, k, v)) keys.emplace_back(k);
            }
        }
        return CopyList(keys, out, size);
    }
    if (range) {
        if (auto at = FindKey(doc, *range, key)) {
            std::u16string_view k, v;
            SplitKeyLine(doc.lines[*at].text, k, v);
            // A key that is present but empty returns "" and not the default.
            return CopyOut(Unquoted(v), out, size);
        }
    }
    // The default loses trailing blanks but keeps leading ones and quotes: "  a  " gives "  a".
    std::u16string_view d = def ? std::u16string_view(def) : std::u16string_view();
    while (!d.empty() && IsBlank(d.back())) d.remove_suffix(1);
    return CopyOut(d, out, size);
}

std::vector<std::pair<std::u16string, std::u16string>> GetPrivateProfileSectionValues(const char16_t* section,
                                                                                      const char16_t* file) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    if (!section || !file || !*file) return out;
    Document doc;
    Load(PathOf(file), doc);
    auto range = FindSection(doc, section);
    if (!range) return out;
    for (size_t i = range->header + 1; i < range->end; ++i) {
        std::u16string_view k, v;
        if (!SplitKeyLine(doc.lines[i].text, k, v)) continue;
        out.emplace_back(k, Unquoted(v));
    }
    return out;
}

uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, int def,
                              const char16_t* file) {
    char16_t buf[kIntBufferSize];
    // The default passed is empty, so a missing key and an empty value look the same and both give
    // def.
    uint32_t n = GetPrivateProfileString(section, key, u"", buf, kIntBufferSize, file);
    return ProfileIntValue(std::u16string_view(buf, n), def);
}

uint32_t ProfileIntValue(std::u16string_view value, int def) {
    value = value.substr(0, kIntBufferSize - 1);
    if (value.empty()) return static_cast<uint32_t>(def);
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) negative = value[i++] == u'-';
    // Reading stops at the first non-digit, and non-empty text without digits gives 0, not def.
    // Overflow wraps at 32 bits: "4294967297" gives 1, and "-12x" gives 4294967284, which is -12
    // as a signed number.
    uint32_t v = 0;
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i)
        v = v * 10u + static_cast<uint32_t>(value[i] - u'0');
    return negative ? 0u - v : v;
}

bool WritePrivateProfileString(const char16_t* section, const char16_t* key,
                               const char16_t* value, const char16_t* file, IniMode mode) {
    // A break inside a text would add lines of its own; a value "1\n[x]" would start a new
    // section. A null key or value passes, as it asks for a deletion.
    if (!section || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    return Modify(file, mode, [&](Document& doc) {
        auto range = FindSection(doc, section);
        if (!key) {
            if (!range) return false;
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(range->header),
                            doc.lines.begin() + static_cast<std::ptrdiff_t>(range->end));
            return true;
        }
        std::optional<size_t> at = range ? FindKey(doc, *range, key) : std::nullopt;
        if (!value) {
            if (!at) return false;
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(*at));
            return true;
        }
        if (at) {
            std::u16string& text = doc.lines[*at].text;
            // Keeps the line up to its "=", with its indent and spelling of the key: "  Key = 1"
            // set to "2" becomes "  Key =2". FindKey returned the line, so it has an "=".
            std::u16string updated = text.substr(0, text.find(u'=') + 1) + value;
            if (updated == text) return false;
            text = std::move(updated);
            return true;
        }
        std::u16string line = std::u16string(key) + u"=" + value;
        if (range) {
            // Steps back over blank lines so they still part this section from the next. With the
            // header at 0, a key at 1, a blank at 2 and the next header at 3, pos goes from 3 to
            // 2.
            size_t pos = range->end;  // after the section's last non-blank line
            while (pos > range->header + 1 && Trim(doc.lines[pos - 1].text).empty()) --pos;
            InsertLines(doc, pos, {std::move(line)});
        } else {
            InsertLines(doc, doc.lines.size(), {u"[" + std::u16string(section) + u"]", std::move(line)});
        }
        return true;
    });
}

bool WritePrivateProfileSection(const char16_t* section, const char16_t* data,
                                const char16_t* file, IniMode mode) {
    if (!section || !data) return false;
    std::u16string list;
    const char16_t* p = data;
    // Copies text by text with terminators, since the pointer tells no length. "a=1" and "b=2"
    // make 8 units, and the push below adds the closing one.
    for (; *p; p += std::char_traits<char16_t>::length(p) + 1) list.append(p, std::char_traits<char16_t>::length(p) + 1);
    list.push_back(0);
    return WritePrivateProfileSections({{section, list}}, file, mode);
}

bool WritePrivateProfileSections(const std::vector<std::pair<std::u16string, std::u16string>>& sections,
                                 const char16_t* file, IniMode mode) {
    // All lists are split and tested before the file is opened, so one bad text refuses the whole
    // call and nothing is written. The single Modify then puts all sections into one save.
    std::vector<std::vector<std::u16string>> all;
    for (const auto& [section, data] : sections) {
        // The lookup below sees a name only up to its first null character while a new header
        // would take it whole, so such names are refused.
        if (HasLineBreak(section.c_str()) || section.find(char16_t(0)) != std::u16string::npos) return false;
        std::vector<std::u16string>& lines = all.emplace_back();
        for (size_t at = 0; at < data.size() && data[at] != 0;) {
            size_t end = data.find(char16_t(0), at);
            if (end == std::u16string::npos) end = data.size();
            lines.emplace_back(data.substr(at, end - at));
            if (HasLineBreak(lines.back().c_str())) return false;
            at = end + 1;
        }
    }
    return Modify(file, mode, [&](Document& doc) {
        for (size_t i = 0; i < sections.size(); ++i) {
            std::vector<std::u16string> lines = all[i];
            // Looked up anew for each section, because the edits before it shift the lines. A name
            // given twice therefore ends with its last list.
            auto range = FindSection(doc, sections[i].first.c_str());
            if (range) {
                // The header line keeps its text and everything below it in the section goes,
                // comments and blank lines too. The header lies before the erased lines, so its
                // index is still right for the insert.
                doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(range->header) + 1,
                                doc.lines.begin() + static_cast<std::ptrdiff_t>(range->end));
                InsertLines(doc, range->header + 1, lines);
            } else {
                lines.insert(lines.begin(), u"[" + sections[i].first + u"]");
                InsertLines(doc, doc.lines.size(), lines);
            }
        }
        return true;
    });
}

bool ProfileSectionExists(const char16_t* section, const char16_t* file) {
    if (!section || !file) return false;
    Document doc;
    Load(PathOf(file), doc);
    return FindSection(doc, section).has_value();
}

}  // namespace platform
