// Live network play of one car from the car list: the choice of the link
// mode, and the private messages the preparation and the talkback library
// post to the main window.
#pragma once

#include <cstdint>

#include "platform/win/wintypes.h"

enum : UINT {
    WM_QP_TALKBACK_EVENT = WM_APP + 0x240,  // wparam the talkback event type
    WM_QP_PREPARE_FAILED,                   // the play before did not close in time
};

namespace qpnetplay {

// Results of the link-mode choice besides a link mode (0, 1, 4, 5).
constexpr int kLinkRefused = -1;   // "Reach the maximum of connection!"
constexpr int kLinkNothing = -2;   // nothing is started, no message

// The link mode for a car's live play from its link kind, the program's
// run mode (0 server, 1 client) and the car's channel byte.
int LinkModeChoice(int linkKind, int runMode, uint8_t channelByte);

// The talkback library's callback: carried to the main window.
void OnTalkbackEvent(int flag, int type, int value);

}  // namespace qpnetplay
