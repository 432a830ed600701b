// Halcyra, the network link library: the functions it exports by name, the
// two callbacks through which it reports to the program, and the codes those
// callbacks carry. The program loads the library with dlopen and binds the
// exports by these names; this header gives it the types to bind them with.
//
// Nothing is thrown across these functions. Texts passed in are 8-bit texts
// that the library copies before the call returns; records handed to a
// callback belong to the library and are valid only during the call.
#pragma once

#include "linkproto/net_play_param.h"
#include "transport/trellan.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALCYRA_API __attribute__((visibility("default")))

// ---- callbacks -----------------------------------------------------------------

// Server events: (code, a, b, c, d). a is the link's socket unless the code
// says otherwise; pointers travel in the pointer-sized arguments. The result
// is read for the login, logout and video-event codes only.
typedef int (*ServerEventProc)(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
// Client events: (code, a, b, c, socket); the result is ignored.
typedef int (*ClientEventProc)(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t socket);

// Codes of ServerEventProc.
enum ServerEvent {
    SVR_DVR_LOGIN = 0,           // a socket, b packet; result: group id (>= 0) or -1
    SVR_DVR_LOGOUT = 1,          // a socket, b packet; result non-zero accepts
    SVR_CLIENT_LOGIN = 2,        // a socket, b packet; result: group id or -1
    SVR_CLIENT_LOGOUT = 3,       // a socket, b packet; result non-zero accepts
    SVR_DVR_STATUS = 4,          // a socket, b corrected record + event block, c its length
    DISCONNECT = 5,              // a socket, d close reason
    SVR_ACK_ERROR = 7,           // a socket the send went to, c AckErrorStep, d transport error
    SVR_TCP_EVENT2 = 8,          // a socket
    SVR_TCP_EVENT3 = 9,          // a socket
    SVR_BYPASS_ASSIGNED = 11,    // a requesting socket, c 2
    NAT_READY = 12,              // a destination socket, b the 24-byte packet as forwarded
    SVR_BYPASS_REGISTERED = 15,  // a socket, c 1 viewer / 0 DVR
    SVR_LIVE_RELAY_ENDED = 16,   // a the relay's DVR stream socket, d relay index
    SVR_VIDEOCLIP_PATH = 17,
    SVR_VIDEOCLIP_DVR = 18,
    SVR_VIDEOCLIP_INX = 19,
    SVR_VIDEOCLIP_DONE = 20,
    SVR_APP_LOGIN = 21,          // a socket, b packet; result: group id or -1
    SVR_APP_LOGOUT = 22,         // a socket, b packet; result non-zero accepts
    SVR_VIDEO_EVENT_SET = 23,    // a socket, b packet; result non-zero: ACK_OK is sent
    SVR_DEVICE_INFO = 27,        // a socket, b packet (a DVR's device information)
    SVR_DEVICE_CTRL = 28,        // a socket, b packet (a client's device control, forwarded)
    SVR_TCP_EVENT_OTHER = 30,    // all arguments 0
    SVR_LINKS_REFUSED = 31,      // c links closed before their login for want of room since the
                                 //   last report (at most once a minute); a 0
};

// The c argument of SVR_ACK_ERROR: which send failed.
enum AckErrorStep {
    STEP_CLIENT_LOGIN = 0,
    STEP_DVR_LOGIN = 1,
    STEP_DVR_STATUS_REQ = 2,       // not raised
    STEP_CLIENT_LOGOUT = 3,
    STEP_DVR_LOGOUT = 4,
    STEP_CAR_LIST = 5,             // not raised
    STEP_NAT_DVR_PORT = 6,
    STEP_NAT_PC_PORT = 7,
    STEP_NAT_NO_TARGET = 8,
    STEP_NAT_READY = 9,
    STEP_NAT_PC_WAIT = 10,         // 10-14 not raised
    STEP_NAT_DVR_HP = 11,
    STEP_NAT_PC_HP = 12,
    STEP_NAT_DVR_WAIT = 13,
    STEP_NAT_DVR_BYPASS = 14,
    STEP_NAT_PC_BYPASS = 15,
    STEP_R_BYPASS = 16,            // not raised
    STEP_BYPASS_DATA = 17,
    STEP_BYPASS_STOP = 18,
    STEP_SET_VIDEO_EVENT = 19,     // also the device-information request to a DVR
    STEP_GROUP_LIST_CHANGE = 20,
    STEP_GROUP_LIST_LOGIN = 21,
    STEP_GROUP_LIST_REQUEST = 22,
    STEP_APP_LOGIN = 23,
    STEP_APP_LOGOUT = 24,
    STEP_VIDEO_EVENT_ACK = 25,
    STEP_DEVICE_CTRL = 26,
};

// The log text of an AckErrorStep; "unknown error" outside the table.
static inline const char* AckErrorStepText(int step) {
    static const char* const kTexts[] = {
        "client login", "dvr login", "dvr status req", "client logout", "dvr logout", "car list",
        "n-type dvr port", "n-type pc port", "n-type no target", "n-type ready", "n-type pc wait",
        "n-type dvr HP", "n-type pc HP", "n-type dvr wait", "n-type dvr bypass", "n-type pc bypass",
        "r-type bypass", "bypass data", "bypass stop", "set video event",
        "send car list of group(list change)", "send dvr list of group(login)",
        "send dvr list of group(server send 0x43)", "PavApp login", "PavApp logout",
        "set video event(server send 0x60)", "I/O Control set device",
    };
    if (step < 0 || step >= (int)(sizeof kTexts / sizeof kTexts[0])) return "unknown error";
    return kTexts[step];
}

// Codes of ClientEventProc (the last argument is the login link unless said).
enum ClientEvent {
    CLT_LOGGED_IN = 0,
    CLT_LOGIN_FAILED = 1,        // a transport error or 0; c 0 connect failed, 1 not sent, 2 refused
    CLT_LOGGED_OUT = 2,
    CLT_LOGOUT_REFUSED = 3,
    CLT_LINK_CLOSED = 4,         // a close reason
    CLT_CAR_STATUS = 5,          // a 1, b record + event block, c its length
    CLT_SEND_FAILED = 7,         // last: the link, or 0 for a port-1203 connection
    CLT_ACK = 8,                 // c AckResult of a tag-2 request
    CLT_NAT_READY = 9,           // c port
    CLT_BYPASS_OPEN_FAILED = 13,
    CLT_GROUP_RECORD = 15,       // b 108-byte record, c 108 (b and c 0: none)
    CLT_STATUS_PUSH = 16,        // a 1, b record + event block, c its length
    CLT_GEOFENCE_EVENT = 17,     // a 1, b the whole packet, c its length
};

// ---- server ----------------------------------------------------------------------

// Opens the listeners on TCP ports 1200 to 1204; false for a null callback
// or when a port cannot be opened (the listeners of this call are closed).
HALCYRA_API bool zInitServer(ServerEventProc proc);
// Closes the listeners and frees every DVR node; client links stay open.
HALCYRA_API void zUninitServer(void);
// Keeps the video-event packet with mask and sends it to every DVR; true.
HALCYRA_API bool zSetVideoEvent(int unused, int mask);
// Replaces the group list and sends it to every client; false without data.
HALCYRA_API bool zSetGroupList(int unused, int length, const void* data);
// Sends a geofence event to the clients of the car's group; true.
HALCYRA_API bool zSendGeoFenceEventToPcClient(const char* carId, const char* macText, int value1,
                                              int value2);
// Asks the DVR named by the 56-byte CarInfo for its device information; the
// answer arrives as SVR_DEVICE_INFO. True when the request was sent.
HALCYRA_API bool zGetDeviceInfo(const void* carInfo);
// Forwards a device-control request (header, CarInfo, payload) to its DVR:
// -1 when the send failed (or the request is malformed), else 1.
HALCYRA_API int zSetDeviceCtrl(const void* request, int length);

// ---- clip server, client, push ----------------------------------------------------------

HALCYRA_API bool zSetVideoProc(const char* root);
// An upload to the clip server that sends nothing for this many
// milliseconds loses its connection and its clip is finished as if the DVR
// had gone; 0 restores the default of 60 s.
HALCYRA_API void zSetClipIdleTimeout(unsigned int ms);
HALCYRA_API bool zLogin(const char* host, int port, const char* user, const char* password,
                        ClientEventProc proc);
HALCYRA_API bool zLogout(void);
HALCYRA_API int zNatConnect(const uint8_t* mac, const char* carId, uint8_t mode, TcpEventProc proc,
                            int* linkKind, int* transportError, int* errorCode, NetPlayParam param);
HALCYRA_API bool zNatReady(void);
HALCYRA_API bool zByPass(int* connection, TcpEventProc proc);
HALCYRA_API bool zByPassReq(const uint8_t* mac, const char* carId);
HALCYRA_API bool zRconnectReq(int viaServer, const uint8_t* mac, const char* carId, uint16_t port,
                              uint8_t kind);
HALCYRA_API bool zInitAPNs(const char* gateway, const char* pemPath);
HALCYRA_API bool zInitAPNsFeedback(const char* feedback);
HALCYRA_API bool zConnectAPNs(void);
HALCYRA_API void zDisconnectAPNs(void);
HALCYRA_API bool zConnectAPNsFeedback(void);
HALCYRA_API void zDisconnectAPNsFeedback(void);
HALCYRA_API bool zAPNPush(const char* tokenHex, const char* payload);
HALCYRA_API int zGetInactiveTokenList(char* buffer, int length);
HALCYRA_API int zGCMPush(const char* serverKey, const char* json);
// Trusted roots for both push services (a PEM file; null or empty: the
// system's store) and the Android send endpoint (an https URL; null or
// empty: the service's own). Applies to the next initialisation or push.
// False for an endpoint that is not https.
HALCYRA_API bool zSetPushOptions(const char* caFile, const char* androidEndpoint);
// Which interface each push service is spoken with, and the credentials of
// the current ones. Texts are UTF-8; a null or empty text takes the default.
typedef struct PushSettings {
    unsigned int size;               // sizeof(PushSettings)
    const char* appleInterface;      // "current" (HTTP/2 provider interface, the default) or
                                     // "legacy" (binary interface and feedback service)
    const char* appleTokenKeyFile;   // .p8 token key; empty: the certificate and key of the
                                     // PEM file given to zInitAPNs
    const char* appleKeyId;          // the token key's id
    const char* appleTeamId;         // the team id that issued the key
    const char* appleTopic;          // the application's bundle id (apns-topic)
    const char* androidInterface;    // "current" (HTTP v1, the default) or "legacy" (server key)
    const char* serviceAccountFile;  // the service account's JSON key file
    const char* projectId;           // empty: the key file's project_id
    const char* androidUrl;          // https base of the v1 interface; empty: the service's own
    const char* tokenUrl;            // https OAuth token endpoint; empty: the key file's token_uri
} PushSettings;
// Applies to the next zInitAPNs and push (call zSetPushOptions before it:
// its trusted roots are used). With the current Android interface the
// service-account file is read and checked here (it must be mode 0600).
// False, with the reason in zPushLastError, for an unknown interface name,
// an address that is not https, or a key file that is refused.
HALCYRA_API bool zSetPushSettings(const PushSettings* settings);
// The last failure of a push call as a zero-terminated text (never a key);
// returns its length (0: none), cut to fit length - 1.
HALCYRA_API int zPushLastError(char* buffer, int length);

// ---- information ------------------------------------------------------------------

// Writes the version, build time and build date into three buffers of at
// least 19 bytes.
HALCYRA_API int HalcyraInfo(char* version, char* buildTime, char* buildDate);
// Does nothing; true.
HALCYRA_API bool zUpDataCarListBuf(int unused);

#ifdef __cplusplus
}
#endif
