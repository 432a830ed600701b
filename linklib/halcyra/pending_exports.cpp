// Exports whose services (clip server, push clients) are not in this
// build yet. Each one fails at once with its
// failure value and touches nothing, so a caller sees a plain refusal.
#include "linklib/halcyra/halcyra.h"

extern "C" {

bool zSetVideoProc(const char*) { return false; }

bool zInitAPNs(const char*, const char*) { return false; }
bool zInitAPNsFeedback(const char*) { return false; }
bool zConnectAPNs(void) { return false; }
void zDisconnectAPNs(void) {}
bool zConnectAPNsFeedback(void) { return false; }
void zDisconnectAPNsFeedback(void) {}
bool zAPNPush(const char*, const char*) { return false; }
int zGetInactiveTokenList(char*, int) { return -1; }

// 1: the request could not be made.
int zGCMPush(const char*, const char*) { return 1; }

}  // extern "C"
