// State and helpers shared by the server and client event handlers.
#pragma once

#include "app/events/event_handlers.h"
#include "fleet/device_table.h"

#include <memory>
#include <string>

namespace qpevents::detail {

HWND MainWindow();
// The car list panel the handlers' captions and list-wide changes go to
// (null while there is none); a panel that goes away forgets itself.
CCarInfoDlg* CarListPanel();
void ForgetCarListPanel(const CCarInfoDlg* panel);
HWND HistoryDialog();
const admin::GisGroupTable* Groups();
PhoneHooks Phones();
std::function<int(int, const uint8_t*)> DeviceInfoHandler();
void QueuePush(PhonePush push);

// "a:b:c:d" of the peer ("unknown ip" when it cannot be read), and the
// peer and local ports in host order (0 when unknown).
std::string PeerText(int socket);
int PeerPort(int socket);
int LocalPort(int socket);

// One operation-log line from a language text and an 8-bit detail; the
// detail (names from peers) cannot start a new line.
void Log(const std::u16string& text, const std::string& detail);
void LogLine(const std::string& line);
// A refused login's line. Of one peer address, the first few of each minute
// are written; the rest are counted and written as one line with their
// count once the minute has passed (FlushRefusals, or the next refusal).
void LogRefusal(int socket, const std::string& line);
// Writes the count lines of the minutes that have passed; all: of every
// minute, passed or not (at a stop).
void FlushRefusals(bool all);
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends the online marker (the status is read during the call) or the
// offline marker (a heap copy the main window frees) to the main window.
// User-interface thread (the car list sends them as it applies changes).
void SendOnlineMarker(const fleet::CarStatus& status);
void SendOfflineMarker(const fleet::CarStatus& status);
// Posts the car id to the network history dialog, when it exists.
void PostHistoryOffline(const std::string& carId);

// The program's fleet (null until SetFleetModel) and its event store.
fleet::FleetModel* Fleet();
std::shared_ptr<fleet::EventStore> Store();

}  // namespace qpevents::detail
