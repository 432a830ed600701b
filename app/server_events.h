// The server-event entry handed to the network library when the server
// starts. Logins are checked by the server-event handling of the car list;
// without it no DVR, PC client or phone application is let in.
#pragma once

#include <cstdint>

int OnServerEvent(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
