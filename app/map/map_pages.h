// Addresses and texts of the map pages, shared by the main window, the
// pop-out pane and the recorded-path dialog.
#pragma once

#include "fleet/car_status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The page of a map type: 1 the local page (program folder's
// utilities/dep/yandex.html), any other value the online page setting.
std::u16string MapPageAddress(int mapType);
// The local page's address with the tile setting added (other addresses
// unchanged).
std::u16string LocalMapAddress(const std::u16string& address);

// The texts of a car's marker, which the page takes as texts: status, MAC
// ("%02x-..."), name (car id), latitude, longitude, model. False when the
// car has no position fix or no car id.
bool MarkerTexts(const fleet::CarStatus& car, const char16_t* status, std::vector<std::u16string>& out);
// The state word of a car list row state (0 offline, 1 online, 2 connect,
// 3 warning).
const char16_t* MarkerStateWord(int state);
// The player's engine state (0 opened, 5 stopping; -1 when unbound).
int PlayerEngineState();

// Seek positions for the page's "app:nomal&" (a time in seconds) and
// "app:search&" (a quick-index entry number) in the open recording; false
// when there is nothing to seek to.
bool SeekRecordingToTime(int32_t seconds, int64_t* position);
bool SeekRecordingToQuickMark(int32_t entry, int64_t* position);
// The same from an index given by its readers (for the checks).
struct IndexReaders {
    std::function<bool(uint32_t* first, uint32_t* last)> timeHeader;
    std::function<bool(uint32_t n, uint32_t* time, uint64_t* position)> timeEntry;
    std::function<bool(uint32_t* first, uint32_t* last)> quickHeader;
    std::function<bool(uint32_t n, uint32_t* timeEntry)> quickEntry;
};
bool SeekRecordingToTime(const IndexReaders& index, int32_t seconds, int64_t* position);
bool SeekRecordingToQuickMark(const IndexReaders& index, int32_t entry, int64_t* position);

