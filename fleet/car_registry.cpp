/*
 * Keeps what is known of each car under its MAC text: its group, its recent events, a row mark and
 * a geofence state. CarRegistry and EventStore each guard their maps with one mutex and hand out
 * copies, so callers never hold a reference into a map. DispatchDvrEvents takes a decoded status
 * report, expands its flag bits into a list of event and channel pairs, enters the last in the
 * store and then notifies for each of them. Its notifications run without the store's lock, so
 * they may call the store.
 */
#include "fleet/car_registry.h"

#include "fleet/car_status.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fleet {

const char* EventTypeName(uint32_t bit) {
    switch (bit) {
    case EVT_ALARM: return "ALARM";
    case EVT_VLOSS: return "VLOSS";
    case EVT_RELAY: return "RELAY";
    case EVT_TPMS: return "TPMS";
    case EVT_GSENSOR: return "G-SENSOR";
    case EVT_CAR_SPEED: return "CAR SPEED";
    case EVT_TIME_ADJUST: return "TIME ADJUST";
    case EVT_TEMPERATURE: return "TEMPERATURE";
    case EVT_STORAGE: return "STORAGE";
    case EVT_DOOR_OPEN: return "DOOR OPEN";
    case EVT_12V_SHORT: return "12V SHORT";
    case EVT_GEOFENCE: return "GEOFENCE";
    default: return "NO";
    }
}

// The high half of each byte comes first, so 0x0A gives "0a". A null MAC gives the empty key,
// which all such calls then share.
std::string MacToKey(const uint8_t* mac6) {
    if (!mac6) return {};
    // Twelve lower-case hexadecimal digits; asked for several times per
    // report, so without a formatted print.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(12, '0');
    for (int i = 0; i < 6; ++i) {
        s[size_t(2 * i)] = kHex[mac6[i] >> 4];
        s[size_t(2 * i + 1)] = kHex[mac6[i] & 0xF];
    }
    return s;
}

std::string CarIdText(const uint8_t* field16) {
    return linkproto::GetText(reinterpret_cast<const char*>(field16), sizeof linkproto::CarInfo::carId);
}

// --- CarRegistry -----------------------------------------------------------

void CarRegistry::SetGroupOfMac(const uint8_t* mac6, const std::string& group) {
    std::lock_guard<std::mutex> lk(m_);
    GroupOfCar[MacToKey(mac6)] = group;
}

std::string CarRegistry::GetGroupOfMac(const uint8_t* mac6) {
    std::lock_guard<std::mutex> lk(m_);
    // An unknown car gets an empty group entered by this lookup, so the result is empty rather
    // than an error.
    return GroupOfCar[MacToKey(mac6)];
}

std::string CarRegistry::GetGroupOfKey(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return GroupOfCar[key];
}

void CarRegistry::AddCarToGroup(const std::string& group, const CarRecord& record) {
    std::lock_guard<std::mutex> lk(m_);
    CarsOfGroup[group].insert(record);  // keeps a record already there
}

CarRecord CarRegistry::Probe(const std::string& carId) {
    CarRecord probe;
    // Zero-filled, so an id shorter than 16 bytes ends at a zero byte; a longer one is cut to 16.
    // Both then match an id read from a car's own field.
    uint8_t field[16] = {};
    std::memcpy(field, carId.data(), std::min<size_t>(carId.size(), sizeof field));
    probe.SetCarId(field);
    return probe;
}

bool CarRegistry::HasCarInGroup(const std::string& group, const std::string& carId) {
    const CarRecord probe = Probe(carId);
    std::lock_guard<std::mutex> lk(m_);
    auto it = CarsOfGroup.find(group);
    return it != CarsOfGroup.end() && it->second.count(probe) != 0;
}

std::set<CarRecord> CarRegistry::GetCarsOfGroup(const std::string& group) {
    std::lock_guard<std::mutex> lk(m_);
    // An unknown group is entered here with an empty set.
    return CarsOfGroup[group];
}

// --- EventStore -------------------------------------------------------------

namespace {

// "yyyy/mm/dd hh:mm:ss" as a formatted print gives it; a year outside four
// digits (not from a 32-bit report time) goes through the print itself.
std::string EventTimeText(const std::tm& t) {
    const int year = t.tm_year + 1900;
    const int fields[6] = {year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    bool twoDigits = year >= 0 && year <= 9999;
    for (int i = 1; i < 6; ++i) twoDigits = twoDigits && fields[i] >= 0 && fields[i] <= 99;
    if (!twoDigits) {
        char text[48];
        std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", fields[0], fields[1], fields[2],
                      fields[3], fields[4], fields[5]);
        return text;
    }
    // Exactly 19 characters with no terminating zero, hence the explicit length in the return.
    char text[19];
    text[0] = char('0' + year / 1000);
    text[1] = char('0' + year / 100 % 10);
    text[2] = char('0' + year / 10 % 10);
    text[3] = char('0' + year % 10);
    static constexpr char kSeparators[5] = {'/', '/', ' ', ':', ':'};
    for (int i = 1; i < 6; ++i) {
        // Field i starts at 2 + 3 * i, with its separator just before: the month (i = 1) at 5
        // after the slash at 4, the seconds (i = 5) at 17.
        char* at = text + 2 + 3 * i;
        at[-1] = kSeparators[i - 1];
        at[0] = char('0' + fields[i] / 10);
        at[1] = char('0' + fields[i] % 10);
    }
    return std::string(text, sizeof text);
}

}  // namespace

void EventStore::AddEvent(const std::tm& t, const std::string& key, uint32_t bit, int channel) {
    std::string timeText = EventTimeText(t);
    std::string text = EventTypeName(bit);
    // The channel is padded to two places: channel 3 of an alarm gives "ALARM 3" and channel 12
    // gives "ALARM12". Channel 0 means the event has none.
    if (channel != 0) {
        char ch[16];
        if (channel > 0 && channel < 100) {
            ch[0] = channel < 10 ? ' ' : char('0' + channel / 10);
            ch[1] = char('0' + channel % 10);
            text.append(ch, 2);
        } else {
            std::snprintf(ch, sizeof ch, "%2d", channel);
            text += ch;
        }
    }
    std::lock_guard<std::mutex> lk(m_);
    EventMap& car = events_[key];
    // The time text is the key, so a second event of the same car and second replaces the first.
    car.insert_or_assign(std::move(timeText), std::move(text));
    while (car.size() > kMaxEventsPerCar) car.erase(car.begin());  // the oldest
    std::string& mark = RowMarks[key];
    if (mark != "event") mark = "event";
}

std::string EventStore::FormatCarEvents(const std::string& key) {
    // Works on a copy, so the store is not locked while the text is put together.
    EventMap copy = CopyCarEvents(key);
    std::string out;
    for (const auto& [time, text] : copy) out += text + " " + time + " event\n";
    return out;
}

void EventStore::ShowCarEvents(const std::string& key,
                               const std::function<bool(const std::string&)>& ask) {
    const std::string text = FormatCarEvents(key);
    if (text.empty() || !ask) return;
    if (ask(text)) ClearCarEvents(key);
}

void EventStore::ClearCarEvents(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    // The mark outlives the events: it stays "remove" until it is set again, erased or replaced by
    // the next event.
    RowMarks[key] = "remove";
    events_.erase(key);
}

bool EventStore::HasCarEvents(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = events_.find(key);
    // An entry alone proves nothing, since CopyCarEvents enters an empty map for an unknown car.
    return it != events_.end() && !it->second.empty();
}

EventStore::EventMap EventStore::CopyCarEvents(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return events_[key];
}

void EventStore::SetRowMark(const std::string& key, const std::string& mark) {
    std::lock_guard<std::mutex> lk(m_);
    RowMarks[key] = mark;
}

std::string EventStore::GetRowMark(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return RowMarks[key];
}

void EventStore::EraseRowMark(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    RowMarks.erase(key);
}

void EventStore::SetGeofenceState(const std::string& key, const std::string& state) {
    std::lock_guard<std::mutex> lk(m_);
    geofenceStates_[key] = state;
}

std::string EventStore::GetGeofenceState(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return geofenceStates_[key];
}

void EventStore::ResetAllGeofenceStates() {
    std::lock_guard<std::mutex> lk(m_);
    // Touches only cars that already have an entry; one without still reads as empty.
    for (auto& [key, state] : geofenceStates_) state = "inside";
}

// --- DispatchDvrEvents -------------------------------------------------------

void DispatchDvrEvents(const StatusReport& report, EventStore& store,
                       const std::function<void(const DvrEventNotice&)>& notify) {
    // A shorter event block enters nothing and notifies nobody.
    if (report.eventBytes < 5) return;
    const linkproto::CarStatusRecord& record = report.status.record;
    const std::string key = MacToKey(record.car.mac);
    DvrEventNotice base;
    base.clipPath = report.clipText;
    const std::time_t tt = static_cast<std::time_t>(int64_t(record.reportTime));
    gmtime_r(&tt, &base.time);
    base.carId = linkproto::GetText(record.car.carId);
    base.clipFlag = record.clipFlag;
    base.channelCount = record.car.channels;

    const linkproto::EventBlock& words = report.events;
    const uint32_t flags = words.EventFlags;
    // At most 4 words of 32 channels and 8 + 3 + 3 + 3 status events.
    std::array<std::pair<uint32_t, int>, 4 * 32 + 32> events;
    size_t count = 0;
    // The cases below give at most 4 * 32 = 128 channel events and 19 others, so the limit of 160
    // drops none.
    auto add = [&](uint32_t bit, int channel) {
        if (count < events.size()) events[count++] = {bit, channel};
    };
    // Tests n neighbouring bits of the status word and numbers them from 1: with firstBit 4 and n
    // 2, bit 5 set gives channel 2.
    auto statusBits = [&](uint32_t bit, int firstBit, int n) {
        for (int i = 0; i < n; ++i)
            if (words.EventStatusWord & (1u << (firstBit + i))) add(bit, i + 1);
    };
    // Bits are taken from the lowest up, so the order of the list, and with it the one event the
    // store keeps, follows the bit values.
    for (int b = 0; b < 32; ++b) {
        const uint32_t bit = 1u << b;
        if (!(flags & bit)) continue;
        switch (bit) {
        case EVT_ALARM: case EVT_VLOSS: case EVT_RELAY: case EVT_TPMS: {
            // Bit n of the type's own word stands for channel n + 1. A set flag with an empty word
            // adds no event.
            const uint32_t w = words.EventWord(bit);
            for (int n = 0; n < 32; ++n)
                if (w & (1u << n)) add(bit, n + 1);
            break;
        }
        case EVT_GSENSOR: statusBits(bit, 0, 3); break;
        case EVT_TIME_ADJUST: statusBits(bit, 4, 2); break;
        case EVT_STORAGE: statusBits(bit, 7, 3); break;
        case EVT_12V_SHORT: {
            const size_t before = count;
            statusBits(bit, 12, 8);
            // Unlike the other status events, this one is reported even when none of its bits is
            // set, then with channel 0.
            if (count == before) add(bit, 0);
            break;
        }
        case EVT_CAR_SPEED: case EVT_TEMPERATURE: case EVT_DOOR_OPEN:
            add(bit, 0);
            break;
        default: break;
        }
    }
    if (count == 0) return;
    // The store keeps one event per car and second of report time, the
    // last one entered: every event of a report has the report's time, so
    // entering the last is entering them all.
    store.AddEvent(base.time, key, events[count - 1].first, events[count - 1].second);
    if (!notify) return;
    // One notice is reused and only its bit and channel change, so a receiver that wants to keep
    // it must copy it.
    for (size_t i = 0; i < count; ++i) {
        base.bit = events[i].first;
        base.channel = events[i].second;
        notify(base);
    }
}

}  // namespace fleet
