// Fuzz target of the link protocol decoders: every input is one received
// packet (header and body as the transport hands it over) and goes through
// every decoder, whatever its command says, as a hostile peer could send
// it. Besides the sanitizers it checks that nothing decoded points outside
// the received bytes and that records and event blocks that decode are
// encoded back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "linkproto/protocol.h"
#include "tests/fuzz/targets/check.h"

using namespace linkproto;

namespace {

// Decodes a block and encodes it again. Input that does not decode is accepted silently, since
// only a successful decode promises a round trip.
void CheckEventBlock(const uint8_t* data, size_t size) {
    EventBlock e;
    if (!DecodeEventBlock(data, size, e)) return;
    const std::vector<uint8_t> again = EncodeEventBlock(e);
    // The encoding may be shorter than the input, so bytes trailing the block are tolerated. The
    // size test comes first and keeps memcmp inside data.
    FUZZ_CHECK(again.size() <= size && std::memcmp(again.data(), data, again.size()) == 0);
}

void CheckStatus(const PacketView& v) {
    CarStatusRecord rec{};
    std::vector<uint8_t> events;
    size_t used = 0;
    if (DecodeStatusAt(v, 0, rec, &events, &used) != DecodeError::None) return;
    // The count of consumed bytes must cover the record plus its events and stay within the body,
    // which also makes the memcmp against v.body below stay in bounds.
    FUZZ_CHECK(used == sizeof rec + rec.eventCount && used <= v.received);
    FUZZ_CHECK(events.size() == rec.eventCount);
    FUZZ_CHECK(std::memcmp(&rec, v.body, sizeof rec) == 0);
    CheckEventBlock(events.data(), events.size());

    // The record and its block travel again exactly as received.
    const std::vector<uint8_t> p = MakeStatusPacket(v.hdr.Command, v.hdr.Tag, rec, events);
    // The view points into p rather than owning a copy, so p has to outlive every decode of w.
    PacketView w;
    FUZZ_CHECK(ParsePacket(p.data(), p.size(), w) == DecodeError::None);
    CarStatusRecord back{};
    std::vector<uint8_t> backEvents;
    FUZZ_CHECK(DecodeStatusAt(w, 0, back, &backEvents) == DecodeError::None);
    FUZZ_CHECK(std::memcmp(&back, &rec, sizeof rec) == 0 && backEvents == events);
}

// Decodes the body as a table of rows, with or without an event block behind each record, then
// rebuilds the packet from the rows and expects the same rows back.
void CheckTable(const PacketView& v, bool withEvents) {
    std::vector<StatusEntry> rows;
    if (DecodeRecordTable(v, withEvents, rows) != DecodeError::None) return;
    size_t bytes = rows.empty() ? 0 : sizeof(TablePacket);
    std::vector<std::vector<uint8_t>> raw;
    for (const StatusEntry& r : rows) {
        FUZZ_CHECK(withEvents ? r.events.size() == r.rec.eventCount : r.events.empty());
        // Sums what the decoded rows must have occupied: three rows without events need
        // sizeof(TablePacket) plus three records, and a larger sum than v.received means rows were
        // made up.
        bytes += sizeof r.rec + r.events.size();
        std::vector<uint8_t> one(sizeof r.rec);
        std::memcpy(one.data(), &r.rec, sizeof r.rec);
        one.insert(one.end(), r.events.begin(), r.events.end());
        raw.push_back(std::move(one));
    }
    FUZZ_CHECK(bytes <= v.received);
    if (rows.empty()) return;

    const std::vector<uint8_t> p = MakeRecordTable(v.hdr.Command, v.hdr.Tag, raw);
    PacketView w;
    FUZZ_CHECK(ParsePacket(p.data(), p.size(), w) == DecodeError::None);
    std::vector<StatusEntry> back;
    FUZZ_CHECK(DecodeRecordTable(w, withEvents, back) == DecodeError::None);
    // Must hold before the loop, which indexes back by the positions of rows.
    FUZZ_CHECK(back.size() == rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(std::memcmp(&back[i].rec, &rows[i].rec, sizeof rows[i].rec) == 0);
        FUZZ_CHECK(back[i].events == rows[i].events);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketView v;
    if (ParsePacket(data, size, v) != DecodeError::None) {
        // A packet may be refused only for being shorter than a header; any longer one has to
        // parse, whatever its fields say.
        FUZZ_CHECK(size < kHeaderSize);
        return 0;
    }
    FUZZ_CHECK(v.received == size - kHeaderSize && v.body == data + kHeaderSize);
    FUZZ_CHECK(v.Announced() <= v.received);
    (void)CommandName(v.hdr.Command);
    (void)IsKnownCommand(v.hdr.Command);

    uint32_t word = 0;
    (void)DecodeAck(v, word);
    (void)DecodeVideoEvent(v, word);

    LoginRequest login;
    if (DecodeLogin(v, login) == DecodeError::None)
        FUZZ_CHECK(v.received >= (login.kind == LoginKind::Client ? sizeof(LoginBody) : sizeof(DvrLoginBody)));

    AppLogin app;
    if (DecodeAppLogin(v, app) == DecodeError::None) {
        FUZZ_CHECK(app.account.size() <= 32 && app.password.size() <= 32);
        // The bound on the token applies only when a registration is present: a 20-byte token then
        // needs at least 136 announced bytes.
        FUZZ_CHECK(app.token.size() + 116 <= v.Announced() || !app.hasRegistration);
    }

    CheckStatus(v);
    CheckTable(v, true);
    CheckTable(v, false);

    std::vector<StreamListEntry> list;
    if (DecodeStreamList(v, list) == DecodeError::None)
        FUZZ_CHECK(list.size() * sizeof(StreamListEntry) <= v.received);

    NatShortBody nat{};
    (void)DecodeNatShort(v, nat);
    NatReqBody natReq{};
    (void)DecodeNatRequest(v, natReq);
    geofence_event_packet geo{};
    // Compared with data, not v.body, because this struct spans the header too.
    if (DecodeGeofenceEvent(v, geo) == DecodeError::None)
        FUZZ_CHECK(std::memcmp(&geo, data, sizeof geo) == 0);
    StreamRequestBody req{};
    (void)DecodeStreamRequest(v, req);
    StreamStopBody stop{};
    (void)DecodeStreamStop(v, stop);

    pckRqt head{};
    const uint8_t* gop = nullptr;
    size_t gopLength = 0;
    if (DecodeStreamData(v, head, gop, gopLength) == DecodeError::None) {
        // The GOP is not copied: the pointer must land in the input directly behind the head.
        FUZZ_CHECK(gop == v.body + sizeof head);
        FUZZ_CHECK(sizeof head + gopLength <= v.received);
    } else {
        // A failed decode must leave no pointer or length that a caller could use by mistake.
        FUZZ_CHECK(gop == nullptr && gopLength == 0);
    }

    CheckEventBlock(v.body, v.received);
    (void)GetText(reinterpret_cast<const char*>(v.body), v.received < 64 ? v.received : 64);
    return 0;
}
