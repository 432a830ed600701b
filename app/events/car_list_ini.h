// Car list persistence of a server: CarList.ini (without database) and the
// database rows, loaded into the car list, the car registry, the event
// store, the map and the device table at start, and written when a new DVR
// logs in, when a car is deleted and when the program closes.
//
// The file is kept in memory: the writers change that image under a short
// lock (no file work, whatever the number of cars), and a writer thread
// puts the whole image into the file a moment later, replacing the file
// atomically (count and list together), so a burst of changes costs one
// write and a failed or killed write leaves the last complete file. The
// close writes whatever is pending before it returns.
#pragma once

#include "admin/group_table.h"
#include "linkproto/protocol.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qpevents {

// One entry of the file, as stored (values at most 31 characters).
struct CarListEntry {
    std::u16string groupName, carUid, carId, carIp, latitude, longitude, model;
};

// <program folder>/config/CarList.ini unless set otherwise.
void SetCarListIniPath(std::u16string path);
std::u16string CarListIniPath();

// Reads CarNum and its entries (index i holds nothing when all of its keys
// are missing). A missing file reads as no entries.
std::vector<std::optional<CarListEntry>> ReadCarListIni();

// What the loaders put on the map: an offline marker for a car with a
// position, and a repaint of the map pages after the last car.
struct CarListMapSink {
    std::function<void(const std::u16string& macText, const std::u16string& carId,
                       const std::u16string& latitude, const std::u16string& longitude,
                       const std::u16string& model)>
        offlineMarker;
    std::function<void()> repaint;
};
void SetCarListMapSink(CarListMapSink sink);

// The loaders (server mode, start): rows for the handlers' car list panel
// (SetCarListPanel). True when they ran to the end; the start-up sets its
// CarListLoaded flag from it.
bool LoadCarListFromIni();
bool LoadCarListFromDb();

// A new DVR's entry, under its device-table slot (the program's fleet's
// table); CarNum = the table's high-water mark. False when the car is not
// in the device table.
bool SaveCarToIni(const linkproto::CarInfo& car, const admin::GisGroupEntry& group);
// A server with database at its close: the cars whose rows could not be
// stored (they came while the database was away and it has not taken them
// since) get them now, or else an entry behind those of the file, as a
// server without database keeps its cars. The number of entries added.
int KeepUnstoredCars();
// Removes the first entry with this car id and MAC and closes the gap.
bool DeleteCarFromIni(const uint8_t* mac6, const std::string& carIdUtf8);
// Deletes the seven keys of one index.
bool EraseCarKeys(int index);
// Rewrites every entry from the rows of the handlers' car list panel, in
// display order, and writes the file before it returns (the close).
bool SaveCarListToIni();
// Writes what is pending and waits for it; false when the write failed.
bool FlushCarListIni();
// Flushes and ends the writer thread (the close; a later change starts it
// again).
void StopCarListWriter();

// A value made safe for one line of the file: control characters become
// '?', and a value that the reader would trim or unquote is quoted so that
// it reads back as written.
std::u16string IniSafeValue(std::u16string_view value);

}  // namespace qpevents
