/*
 * Loads the settings file into g_AppConfig and RunMode and writes single keys back to it.
 * ReadAppConfig drives the start: it reads key after key, derives PemPath and EventFolderUtf8 from
 * texts already read, and ends by creating the folders. The read order therefore matters around
 * PemFile, IeVersion and EventFolder. The write functions change the file and leave g_AppConfig as
 * it is. Message texts pass through one replaceable handler under a mutex, with standard error as
 * the fallback.
 */
#include "appcore/app_config.h"

#include "appcore/text_helpers.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/text.h"

#include <cstdio>
#include <mutex>

int RunMode = 0;
AppConfig g_AppConfig{};

namespace {

constexpr char16_t kEmulationKey[] =
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\"
    u"FEATURE_BROWSER_EMULATION";

std::mutex g_boxMutex;
std::function<void(const std::u16string&)> g_box;

void ShowBox(const std::u16string& text) {
    std::function<void(const std::u16string&)> box;
    {
        std::lock_guard<std::mutex> lk(g_boxMutex);
        // The handler is copied under the lock and called after its release: a box can stay open
        // for long, and a handler that calls SetAppMessageBoxHandler would deadlock on this
        // non-recursive mutex.
        box = g_box;
    }
    if (box) box(text);
    else std::fprintf(stderr, "%s\n", platform::U16ToUtf8(text).c_str());
}

// Reads one text key into a fixed buffer (cut to the buffer size minus one).
template <size_t N>
void ReadText(char16_t (&dst)[N], const char16_t* section, const char16_t* key,
              const std::u16string& def, const std::u16string& file) {
    platform::GetPrivateProfileString(section, key, def.c_str(), dst, N, file.c_str());
}

int ReadInt(const char16_t* section, const char16_t* key, int def, const std::u16string& file) {
    return static_cast<int>(platform::GetPrivateProfileInt(section, key, def, file.c_str()));
}

std::u16string Folder(const std::u16string& root, const char16_t* leaf) { return root + u"/" + leaf; }

}  // namespace

std::u16string AppConfigPath() {
    return platform::Utf8ToU16(platform::ProgramFolder()) + u"/config/AppConfig.ini";
}

// An empty handler is accepted and sends later texts to standard error again.
void SetAppMessageBoxHandler(std::function<void(const std::u16string&)> handler) {
    std::lock_guard<std::mutex> lk(g_boxMutex);
    g_box = std::move(handler);
}

// Does nothing for a null buffer or size 0; otherwise the result ends in a zero. A 40-character
// value for a 32-character buffer keeps its first 31.
void CopySetting(char16_t* dst, size_t size, std::u16string_view value) {
    if (!dst || size == 0) return;
    size_t n = std::min(value.size(), size - 1);
    std::copy_n(value.data(), n, dst);
    dst[n] = 0;
}

void CopyUtf8Folder(char* dst, size_t size, std::u16string_view folder) {
    if (!dst || size == 0) return;
    std::string utf8 = platform::U16ToUtf8(folder);
    // Starts at the largest cut that leaves room for the zero, then steps back while the first
    // dropped byte is a UTF-8 continuation byte (10xxxxxx). With size 4, "abé" is 4 bytes: n
    // starts at 3, byte 3 is the second half of é, so n becomes 2 and the result is "ab".
    size_t n = std::min(utf8.size(), size - 1);
    while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    std::copy_n(utf8.data(), n, dst);
    dst[n] = 0;
}

bool WriteAppConfigText(const char16_t* section, const char16_t* key, std::u16string_view value) {
    // A string_view need not end in a zero, but the platform call takes a zero-terminated text,
    // hence the copy.
    std::u16string v(value);
    return platform::WritePrivateProfileString(section, key, v.c_str(), AppConfigPath().c_str(),
                                               platform::IniMode::Private);
}

bool WriteAppConfigInt(const char16_t* section, const char16_t* key, int value) {
    // The longest int text, -2147483648, needs 11 characters and a zero, so 16 is enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return WriteAppConfigText(section, key, platform::Utf8ToU16(text));
}

void SetBrowserEmulation() {
    std::u16string name = platform::Utf8ToU16(platform::ExecutableName());
    auto key = platform::RegistryKey::OpenExisting(kEmulationKey);
    if (!key) {
        ShowBox(u"Open registry fail");
        return;
    }
    const uint32_t wanted = static_cast<uint32_t>(g_AppConfig.IeVersion);
    uint32_t current = 0;
    // Writes only when the value differs or could not be read. The default case covers a missing
    // value and other read failures alike, and tries to store the wanted number.
    switch (key->QueryDword(name, current)) {
    case platform::RegStatus::Ok:
        if (current != wanted && !key->SetDword(name, wanted))
            ShowBox(u"change registry value for IE version fail");
        break;
    default:
        if (!key->SetDword(name, wanted)) ShowBox(u"Set registry value for IE version fail");
        break;
    }
}

void ReadAppConfig() {
    AppConfig& c = g_AppConfig;
    const std::u16string file = AppConfigPath();
    const std::u16string root = platform::Utf8ToU16(platform::DefaultDataRoot());
    // It holds passwords and keys: never readable by others, however it was
    // written.
    platform::RestrictToOwner(platform::U16ToUtf8(file));

    ReadText(c.LangFile, u"MutiLanguage", u"LangFile", u"", file);
    RunMode = ReadInt(u"NetWorkSetting", u"RunMode", 0, file);
    c.Geofence = ReadInt(u"Function", u"Geofence", 0, file);
    uint32_t period = platform::GetPrivateProfileInt(u"TIMER", u"CheckAPNsInactiveTokenPeriod", 3600,
                                                     file.c_str());
    // The period is forced into its range: 5 becomes 15, 100000 becomes 86400, and a missing key
    // gives 3600.
    if (period < 15u) period = 15u;
    if (period > 86400u) period = 86400u;
    c.CheckAPNsInactiveTokenPeriod = period;
    ReadText(c.PushServer, u"APN", u"PushServer", u"gateway.push.apple.com:2195", file);
    ReadText(c.FeedbackServer, u"APN", u"FeedbackServer", u"feedback.push.apple.com:2196", file);
    ReadText(c.PemFile, u"APN", u"PemFile", u"/config/PAPNsCK.pem", file);
    // Joins the two texts without adding a separator, so PemFile has to begin with a slash, as its
    // default does. This must follow the read of PemFile, and the joined path is cut to 259
    // characters.
    CopySetting(c.PemPath, platform::Utf8ToU16(platform::ProgramFolder()) + c.PemFile);
    ReadText(c.GcmServerKey, u"APN", u"GcmServerKey", u"", file);
    ReadText(c.PushCaFile, u"APN", u"CaFile", u"", file);
    ReadText(c.AndroidPushUrl, u"APN", u"AndroidPushUrl", u"", file);
    ReadText(c.AppleInterface, u"APN", u"AppleInterface", u"", file);
    ReadText(c.AppleApiUrl, u"APN", u"AppleApiUrl", u"", file);
    ReadText(c.TokenKeyFile, u"APN", u"TokenKeyFile", u"", file);
    ReadText(c.KeyId, u"APN", u"KeyId", u"", file);
    ReadText(c.TeamId, u"APN", u"TeamId", u"", file);
    ReadText(c.Topic, u"APN", u"Topic", u"", file);
    ReadText(c.AndroidInterface, u"APN", u"AndroidInterface", u"", file);
    ReadText(c.ServiceAccountFile, u"APN", u"ServiceAccountFile", u"", file);
    ReadText(c.ProjectId, u"APN", u"ProjectId", u"", file);
    ReadText(c.AndroidApiUrl, u"APN", u"AndroidApiUrl", u"", file);
    ReadText(c.OAuthTokenUrl, u"APN", u"OAuthTokenUrl", u"", file);
    c.IeVersion = ReadInt(u"IE", u"Version", 10000, file);
    // Takes its number from g_AppConfig.IeVersion, so it cannot move above the line that reads it.
    SetBrowserEmulation();
    ReadText(c.ServerIp, u"NetWorkSetting", u"ServerIp", u"127.0.0.1", file);
    ReadText(c.UserName, u"NetWorkSetting", u"UserName", u"admin", file);
    ReadText(c.PassWord, u"NetWorkSetting", u"PassWord", u"", file);
    ReadText(c.PicFolder, u"JpegCaptureSetting", u"DefaultDir", Folder(root, u"pic"), file);
    ReadText(c.CaptureFolder, u"ScreenCaptureSetting", u"DefaultDir", Folder(root, u"capture"), file);
    c.CaptureMaxTimeSpan = ReadInt(u"ScreenCaptureSetting", u"DefaultMAXTimeSpan", 30, file);
    ReadText(c.DownloadFolder, u"DownloadSetting", u"DefaultDir", Folder(root, u"record"), file);
    ReadText(c.EventFolder, u"EventSetting", u"DefaultDir", Folder(root, u"event"), file);
    // Pairs each event field with its key for one loop; a missing key gives 0, which GetEventMask
    // treats as not chosen. The row order is free, since GetEventMask has its own array for the
    // bit positions.
    struct { int* value; const char16_t* key; } events[] = {
        {&c.DefaultAlarm, u"DefaultAlarm"},         {&c.DefaultVLOSS, u"DefaultVLOSS"},
        {&c.DefaultRelay, u"DefaultRelay"},         {&c.DefaultTPMS, u"DefaultTPMS"},
        {&c.DefaultGsensor, u"DefaultGsensor"},     {&c.DefaultCarSpeed, u"DefaultCarSpeed"},
        {&c.DefaultTimeAdjust, u"DefaultTimeAdjust"}, {&c.DefaultTemperature, u"DefaultTemperature"},
        {&c.DefaultStorage, u"DefaultStorage"},     {&c.DefaultDoorOpen, u"DefaultDoorOpen"},
        {&c.Default12vShort, u"Default12vShort"},
    };
    for (auto& e : events) *e.value = ReadInt(u"EventSetting", e.key, 0, file);
    c.SpeedUnit = ReadInt(u"UnitSetting", u"DefaultSpeedUnit", 0, file);
    c.TemperatureUnit = ReadInt(u"UnitSetting", u"DefaultTemperatureUnit", 0, file);
    c.PressureUnit = ReadInt(u"UnitSetting", u"DefaultPressureUnit", 0, file);
    c.MapType = ReadInt(u"UnitSetting", u"DefaultMapType", 0, file);
    ReadText(c.LogFolder, u"LogFileSetting", u"DefaultDir", Folder(root, u"log"), file);
    c.AutoReplay = ReadInt(u"AutoReplay", u"AutoReplay", 0, file);
    c.NetPlayDlgX = ReadInt(u"NetPlayDlg", u"X", 0, file);
    c.NetPlayDlgY = ReadInt(u"NetPlayDlg", u"Y", 0, file);
    ReadText(c.ProbeUrl, u"Address", u"ProbeUrl", u"", file);
    ReadText(c.MapPageUrl, u"Address", u"MapPageUrl", u"", file);
    ReadText(c.MapTileUrl, u"Address", u"MapTileUrl", u"", file);
    ReadText(c.CertificateUrl, u"Address", u"CertificateUrl", u"", file);

    // Needs EventFolder filled already. Its 259 UTF-16 units can take more than 259 bytes in
    // UTF-8, so this copy may be shorter.
    CopyUtf8Folder(c.EventFolderUtf8, sizeof c.EventFolderUtf8, c.EventFolder);

    // A folder that cannot be created is not reported here; its writers fail
    // in their own way later.
    if (!DirectoryExists(root)) CreateDirectoryPath(root);
    // Comes after the creation of root, because the default folders lie directly under it.
    for (const char16_t* folder : {c.PicFolder, c.CaptureFolder, c.DownloadFolder, c.EventFolder, c.LogFolder})
        if (!DirectoryExists(folder)) CreateDirectoryPath(folder);
}
