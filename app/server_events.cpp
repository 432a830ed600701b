/*
 * Answers server events by their code alone: logins get -1, logouts 1 and other codes 0.
 */
#include "app/server_events.h"

#include "linklib/halcyra/halcyra.h"

int OnServerEvent(int code, intptr_t, intptr_t, intptr_t, intptr_t) {
    switch (code) {
        case SVR_DVR_LOGIN:
        case SVR_CLIENT_LOGIN:
            return -1;  // refused
        case SVR_DVR_LOGOUT:
        case SVR_CLIENT_LOGOUT:
            return 1;
        default:
            return 0;
    }
}
