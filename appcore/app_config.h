// The program's settings, AppConfig.ini in the program folder's "config"
// folder. ReadAppConfig reads them once at start into process-wide values;
// the dialogs and commands that change a setting write that one key back
// (WriteAppConfigText / WriteAppConfigInt) and update the value themselves.
//
// The file holds the client password and the push server key: every write
// leaves it with mode 0600, and neither value is ever logged or shown.
//
// Besides the keys the program has always had, three addresses live in the
// section [Address] (all empty unless set):
//   ProbeUrl        the address whose reachability tells the program it is
//                   online (the online map page is loaded only then)
//   MapPageUrl      the online map page
//   MapTileUrl      the tile address of the local map page ({z}/{x}/{y}
//                   template; empty: the page draws a plain grid)
//   CertificateUrl  HTTPS address the server fetches the push certificate
//                   from at each start
// and in [APN] (empty: the system's trusted roots, the services' own
// addresses):
//   CaFile          trusted roots for the Apple and Android push services
//                   (an absolute path of a PEM file)
//   AndroidPushUrl  https address of the older Android interface's send call
//   AppleInterface  "current" (HTTP/2 provider interface; also when empty)
//                   or "legacy" (binary interface and feedback service)
//   AppleApiUrl     https address of the HTTP/2 provider interface
//   TokenKeyFile    the .p8 token key (empty: the certificate of PemFile)
//   KeyId, TeamId   the token key's id and the team that issued it
//   Topic           the phone application's bundle id (apns-topic)
//   AndroidInterface "current" (HTTP v1; also when empty) or "legacy"
//                   (server key)
//   ServiceAccountFile  the service account's JSON key file
//   ProjectId       the project (empty: the key file's project_id)
//   AndroidApiUrl   https address of the HTTP v1 interface
//   OAuthTokenUrl   https address of the OAuth 2.0 token endpoint (empty: the
//                   key file's token_uri)
// Key files are absolute paths, or relative to the program's "config"
// folder; they must be mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// 0 server, anything else client; fixed for the life of the process.
extern int RunMode;

// Text settings are fixed buffers: a stored value longer than its buffer is
// cut to the buffer size minus one character.
struct AppConfig {
    char16_t LangFile[64];                 // [MutiLanguage] LangFile
    int Geofence;                          // [Function] Geofence
    uint32_t CheckAPNsInactiveTokenPeriod; // [TIMER], seconds, 15..86400
    char16_t PushServer[260];              // [APN] PushServer, host:port
    char16_t FeedbackServer[260];          // [APN] FeedbackServer, host:port
    char16_t PemFile[260];                 // [APN] PemFile as stored
    char16_t PemPath[260];                 // program folder + PemFile
    char16_t GcmServerKey[1024];           // [APN] GcmServerKey: secret
    char16_t PushCaFile[260];              // [APN] CaFile: trusted roots of the push services
    char16_t AndroidPushUrl[1024];         // [APN] AndroidPushUrl: the Android send address
    char16_t AppleInterface[16];           // [APN] AppleInterface
    char16_t AppleApiUrl[1024];            // [APN] AppleApiUrl
    char16_t TokenKeyFile[260];            // [APN] TokenKeyFile: as stored
    char16_t KeyId[64];                    // [APN] KeyId
    char16_t TeamId[64];                   // [APN] TeamId
    char16_t Topic[256];                   // [APN] Topic
    char16_t AndroidInterface[16];         // [APN] AndroidInterface
    char16_t ServiceAccountFile[260];      // [APN] ServiceAccountFile: as stored
    char16_t ProjectId[128];               // [APN] ProjectId
    char16_t AndroidApiUrl[1024];          // [APN] AndroidApiUrl
    char16_t OAuthTokenUrl[1024];          // [APN] OAuthTokenUrl
    int IeVersion;                         // [IE] Version
    char16_t ServerIp[32];                 // [NetWorkSetting] ServerIp
    char16_t UserName[32];                 // [NetWorkSetting] UserName
    char16_t PassWord[32];                 // [NetWorkSetting] PassWord: secret
    char16_t PicFolder[260];               // [JpegCaptureSetting] DefaultDir
    char16_t CaptureFolder[260];           // [ScreenCaptureSetting] DefaultDir
    int CaptureMaxTimeSpan;                // [ScreenCaptureSetting] DefaultMAXTimeSpan, minutes
    char16_t DownloadFolder[260];          // [DownloadSetting] DefaultDir
    char16_t EventFolder[260];             // [EventSetting] DefaultDir
    int DefaultAlarm, DefaultVLOSS, DefaultRelay, DefaultTPMS, DefaultGsensor,
        DefaultCarSpeed, DefaultTimeAdjust, DefaultTemperature, DefaultStorage,
        DefaultDoorOpen, Default12vShort;  // [EventSetting] event choices
    int SpeedUnit;                         // [UnitSetting] DefaultSpeedUnit: 1 mile/h
    int TemperatureUnit;                   // [UnitSetting] DefaultTemperatureUnit: 1 Fahrenheit
    int PressureUnit;                      // [UnitSetting] DefaultPressureUnit
    int MapType;                           // [UnitSetting] DefaultMapType: 1 local page
    char16_t LogFolder[260];               // [LogFileSetting] DefaultDir
    int AutoReplay;                        // [AutoReplay] AutoReplay
    int NetPlayDlgX, NetPlayDlgY;          // [NetPlayDlg] X, Y
    char16_t ProbeUrl[260];                // [Address] ProbeUrl
    char16_t MapPageUrl[1024];             // [Address] MapPageUrl
    char16_t MapTileUrl[1024];             // [Address] MapTileUrl
    char16_t CertificateUrl[1024];         // [Address] CertificateUrl
    char EventFolderUtf8[260];             // UTF-8 copy of EventFolder made at start
};

extern AppConfig g_AppConfig;

// ProgramFolder() + "/config/AppConfig.ini".
std::u16string AppConfigPath();

// Reads every setting (missing file or key: the default), sets the browser
// emulation value right after the IE version, and creates the data root and
// the five folders when missing. Call once at start, before other threads.
void ReadAppConfig();

// Stores the IE version setting as this executable's browser emulation
// value in the registry stand-in; failures are reported through the
// message-box hook and the start goes on.
void SetBrowserEmulation();

// Where the settings code shows its few fixed message boxes. The window
// layer installs a real box; until then texts go to standard error.
void SetAppMessageBoxHandler(std::function<void(const std::u16string&)> handler);

// Writes one key of AppConfig.ini (numbers as "%d"); the file ends up with
// mode 0600. False when the file cannot be written or the value holds a
// line break.
bool WriteAppConfigText(const char16_t* section, const char16_t* key, std::u16string_view value);
bool WriteAppConfigInt(const char16_t* section, const char16_t* key, int value);

// Copies value into a text setting, cut to the buffer.
void CopySetting(char16_t* dst, size_t size, std::u16string_view value);
template <size_t N>
void CopySetting(char16_t (&dst)[N], std::u16string_view value) { CopySetting(dst, N, value); }

// UTF-8 copy of a folder for the writers that take byte paths: at most
// size - 1 bytes, never cutting a character in two.
void CopyUtf8Folder(char* dst, size_t size, std::u16string_view folder);
