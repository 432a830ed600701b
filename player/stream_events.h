// Stream events: the second argument of the player's stream-event callback
// (the first is the side: 0 live, 1 history). Shared by the player library's
// interface and its network sources.
#pragma once

enum StreamEvent : int {
    SE_LINK_MADE = 0,
    SE_LINK_NOT_MADE = 1,
    SE_LINK_CLOSED = 2,
    SE_BUFFERING = 3,
    SE_PACKET_REJECTED = 4,
    SE_REQUEST_ACCEPTED = 5,
    SE_REQUEST_FAILED = 6,
    SE_STOP_ACCEPTED = 7,
    SE_STOP_FAILED = 8,
    SE_REQUEST_REFUSED = 10,
    SE_LISTENING = 13,
    SE_INDEX_ENTRY = 20,
    SE_INDEX_COMPLETE = 21,
    SE_INDEX_REQUEST_FAILED = 22,
    SE_DOWNLOAD_PROGRESS = 23,
    SE_DOWNLOAD_FINISHED = 24,
    SE_DATA_REFUSED = 25,
    SE_DATA_NOT_SENT = 26,
};
