// The live-play parameter record of one car, 56 bytes, passed by value
// between the program, the player and the link library.
#pragma once

#include <stdint.h>

#ifndef QP_NET_PLAY_PARAM_DEFINED
#define QP_NET_PLAY_PARAM_DEFINED
#pragma pack(push, 1)
typedef struct NetPlayParam {
    char DvrAddress[32];     // the DVR's address for a direct link, zero-terminated
    int32_t ChannelCount;    // 4, 8, 12 or 16
    uint32_t ChannelMask;    // bit i = channel i+1
    int32_t VideoMode;       // 0 no video, 1, 2
    int32_t AudioMode;       // 0 no audio, 1 audio on (up to 3 accepted)
    uint8_t LogFlag;
    uint8_t SecondFlag;
    uint8_t Buffering;
    uint8_t ClientKind;      // 1 or 2
    uint8_t Stream;          // 0 QCIF, 1 CIF, 4 MAIN
    uint8_t FrameRate;
    uint8_t zero[2];
} NetPlayParam;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(NetPlayParam) == 56, "NetPlayParam is 56 bytes");
#endif
#endif
