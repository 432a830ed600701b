// The queue between the threads that change the car list and the
// user-interface thread that owns it. Network and worker threads only add
// to it (a short lock, no window call); the panel applies what is pending
// on the user-interface thread in batches at most kCarListApplyMs apart,
// in the order the changes were made. A change of a car that follows a
// pending change of the same kind for the same car (nothing else of that
// car in between) replaces it, so a car that reports many times between
// two batches costs one row update.
#pragma once

#include "app/events/car_list.h"
#include "fleet/car_status.h"

#include <functional>
#include <string>

namespace qpevents {

inline constexpr unsigned kCarListApplyMs = 200;

struct CarListChange {
    enum Kind { Status, Offline, Add, Caption, OnlineCount, ResetRows, Redraw, Fence } kind = Status;
    std::string car;          // name and MAC of the row's car; empty for list-wide changes
    CarRowValues values;      // Status, Offline, Add
    int value = 0;            // Status: state of a new row and the play value
    int online = 0;           // Status: 1 online (the report also goes to the fence check), 0 offline
    int events = 0;           // Status: the record's event count
    CarMarker marker = CarMarker::None;  // Status: online marker; Offline: Always sends the offline marker
    fleet::CarStatus status;             // the car's status the markers and the fence check carry
    std::u16string caption;   // Caption
    bool server = true;       // OnlineCount: count the logged-in cars (server) or the online rows
    std::string macKey;       // Redraw
};

// The geofence check of an online car's report (user-interface thread; the
// main window installs it). Every online report reaches it, whichever car
// is selected and whether or not the report moved a marker: a Status change
// with online set, or a Fence change for a report that changed nothing on
// the list. The status holds the report's own time.
void SetFenceCheck(std::function<void(const fleet::CarStatus& status)> check);

// Adds a change for panel (any thread). On the user-interface thread
// everything pending and then this change are applied at once.
void PostCarListChange(CCarInfoDlg& panel, CarListChange change);

// Applies what is pending (user-interface thread; the panel calls it).
void ApplyCarListChanges(CCarInfoDlg& panel);
// Called by the panel on its apply message and timer: applies now, or sets
// the panel's timer when the last batch is less than kCarListApplyMs old.
void OnCarListApplyDue(CCarInfoDlg& panel);
// Drops what is pending (the panel goes away).
void DropCarListChanges();

// Rows that are not offline (offline rows sort to the end).
int CountOnlineRows(const CListBoxEx& list);

}  // namespace qpevents
