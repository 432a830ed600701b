// Sonvari: talkback and file upload to one DVR.
//
// The program binds the six exports below by name. Every export returns at
// once; the outcome of the work behind it arrives through the callback the
// caller handed over, always on one of the library's own threads and never
// from inside an export. Nothing is thrown across this interface.
//
// ---------------------------------------------------------------------------
// The DVR link
// ---------------------------------------------------------------------------
// Talkback and uploads travel over Trellan links, one packet per Trellan
// packet. Each packet starts with the 12-byte link header of the system
// (u32 magic 0xABCD0429, u16 tag, u8 command, u8 sub-code, u32 body
// length, little-endian). Using the link protocol's own commands lets an
// upload pass the server's bypass relay unchanged: the relay forwards a
// viewer's stream-control packets to the DVR and the DVR's
// acknowledgements back to the viewer.
//
// PC -> DVR: command 0x50, sub-code = operation, tag = a running request
// number of the link that the DVR echoes in its answer.
//   0x01 HELLO       SonvariHello (72 bytes): "SNVR", version 1, purpose
//                    (1 talkback, 2 upload), the MAC of the DVR the PC
//                    expects (zero for talkback), the car name, and for
//                    talkback the audio format (rate, bits, channels,
//                    milliseconds per audio packet).
//   0x02 FILE_BEGIN  SonvariFileBegin (144 bytes): u64 file size, u32
//                    chunk size, u32 zero, file name (128 bytes, UTF-8,
//                    the last path component only).
//   0x03 FILE_DATA   u64 offset of the chunk, then the chunk's bytes. The
//                    chunks follow each other without gaps.
//   0x04 FILE_END    SonvariFileEnd (40 bytes): u64 size, SHA-256 of the
//                    bytes sent.
//   0x05 TALK_START  no body.
//   0x06 AUDIO       u32 sequence (0 at each TALK_START), u32 samples per
//                    channel, then the PCM samples (signed 16-bit LE,
//                    interleaved).
//   0x07 TALK_STOP   no body; sent after the last AUDIO packet.
//   0x08 KEEPALIVE   no body; every keep-alive period while idle.
//   0x09 BYE         no body; the PC closes the link after it.
//
// DVR -> PC: command 0x1F (acknowledgement), sub-code = the operation
// answered, tag = the request's, body SonvariAnswer (32 bytes): u32
// result, u64 value, the DVR's MAC and car id. Results: 1 accepted;
// 0x10000031 refused; 0x10000040 "reach me again": the DVR wants the PC to
// ask it, through the server, to connect back (upload only); 0x10000041
// size mismatch; 0x10000042 checksum mismatch; 0x10000043 the file could
// not be stored. The value is the number of bytes stored (FILE_DATA
// answers). Notices the DVR sends unasked, with tag 0: sub-code 0x0A
// talking impossible (the DVR's speaker is taken), 0x0B talking possible.
//
// A DVR that connects back opens with the link protocol's 24-byte bypass
// registration (command 0x1A); the PC then starts with HELLO as on any
// other link and keeps the link only when the answer carries the MAC it
// expects.
//
// Ports: a DVR takes talkback and uploads on TCP port SONVARI_DVR_PORT; the
// PC waits for connect-back links on SONVARI_BACK_PORT.
#pragma once

#include "linkproto/net_play_param.h"
#include "transport/trellan.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SONVARI_API __attribute__((visibility("default")))

#define SONVARI_DVR_PORT 2230
#define SONVARI_BACK_PORT 2231
// Each text buffer handed to zUploadAudioInfo must hold this many bytes.
#define SONVARI_INFO_TEXT 32


// Talkback events (the type argument; flag is always 0).
enum TalkbackEvent {
    TALKBACK_LINK_FAILED = 0,  // the link could not be made or was refused
    TALKBACK_STARTED = 1,      // the link is up
    TALKBACK_LINK_BROKEN = 2,  // an established link went away
    TALKBACK_CANNOT_TALK = 5,  // talking became impossible
    TALKBACK_CAN_TALK = 6,     // talking became possible (again)
};

// Upload events (the type argument; flag is always 1). Exactly one of 0, 2
// and 3 ends every accepted upload.
enum UploadEventType {
    UPLOAD_FAILED = 0,      // value: an errno-style reason, or 0
    UPLOAD_COMPLETED = 2,   // value: 0
    UPLOAD_SEND_ERROR = 3,  // value: the error code of the lost link
    UPLOAD_PROGRESS = 4,    // value: 0 to 100
    UPLOAD_RECONNECT = 7,   // value: the port the DVR is to connect back to
};

typedef void (*TalkbackEventProc)(int flag, int type, int value);
typedef void (*UploadEventProc)(int flag, int type, int value);

// The program's connector: makes a link to the DVR through the server's
// relay and returns its Trellan handle (or -1). Its packets go to proc.
// Sonvari passes mode 3 and a record whose address names the DVR (the
// signature of the link library's NAT connect).
typedef int (*SonvariConnectorProc)(const uint8_t* mac, const char* carName, uint8_t mode,
                                    TcpEventProc proc, int* linkKind, int* transportError,
                                    int* errorCode, NetPlayParam param);

// Fills up to three buffers (each SONVARI_INFO_TEXT bytes; null skips one)
// with the library name and version, the talkback format and the upload
// link version. Returns 0.
SONVARI_API int zUploadAudioInfo(char* version, char* talkback, char* upload);

// Starts a talkback link to target.DvrAddress (the DVR's address text).
// frameMs is the length of one audio packet, linkTimeoutMs how long the DVR
// may stay silent before the link counts as lost, keepAliveMs the
// keep-alive period. Replaces an
// earlier talkback link. -1 on bad arguments; otherwise 0 and the
// callback reports the link.
SONVARI_API int zUploadAudioInit(NetPlayParam target, TalkbackEventProc proc, int sampleRate,
                                 int bitsPerSample, int channels, int frameMs, int linkTimeoutMs,
                                 int keepAliveMs);
// Starts sending the microphone; -1 when no link is up or sending runs.
SONVARI_API int zUploadAudioStart(void);
// Stops sending; -1 when nothing is being sent. Talking is possible again
// when the callback reports TALKBACK_CAN_TALK.
SONVARI_API int zUploadAudioStop(void);
// Ends the talkback link. No callback is made after it returns (unless it
// is called from inside the talkback callback itself). Returns 0.
SONVARI_API int zUploadAudioRelease(void);

// Uploads the file at path (UTF-8) to one DVR: directly to dvrAddress, or,
// when runMode is 1 and connector is set, through the connector. -1 when
// the upload cannot start (bad arguments, unreadable file, an upload
// already running); otherwise 0 and the callback reports progress and one
// final code.
SONVARI_API int zUploadFile(const unsigned char* mac, const char* carName, const char* dvrAddress,
                            const char* path, UploadEventProc proc, int runMode, int channelCount,
                            SonvariConnectorProc connector);

#ifdef __cplusplus
}
#endif
