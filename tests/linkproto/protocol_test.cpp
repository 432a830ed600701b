// Link protocol codec: packet sizes and layouts, round trips, and packets
// that are too short for what they claim.
#include "linkproto/protocol.h"

#include <gtest/gtest.h>

namespace {

using namespace linkproto;

// Copies the object as it lies in memory, so T must be trivially copyable. Padding would be copied
// too and would show up as a wrong size in the tests below.
template <class T>
std::vector<uint8_t> Bytes(const T& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// Goes through memcpy because fields at odd offsets may be misaligned for a direct read. The value
// comes out in the byte order of the host, and the caller must keep off + 4 within the packet.
uint32_t U32At(const std::vector<uint8_t>& p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p.data() + off, 4);
    return v;
}

// Sets eventCount but adds no event bytes. A caller that passes a count other than 0 and wants a
// valid record must append that many bytes itself. The zero start matters too, because unused
// bytes of the text fields show up in the encoded lists.
CarStatusRecord SampleRecord(const char* id, uint8_t events = 0) {
    CarStatusRecord r{};
    SetText(r.car.carId, id);
    SetText(r.car.model, "QV-8CH");
    SetText(r.car.version, "2.1.0");
    // Gives the bytes 10 to 15 in hex, which the offset test expects as the text "101112131415".
    for (int i = 0; i < 6; ++i) r.car.mac[i] = uint8_t(0x10 + i);
    r.car.channels = 8;
    SetText(r.longitude, "12130.1234E");
    SetText(r.latitude, "2503.5678N");
    r.reportTime = 1714566605;
    r.speed = 87;
    r.eventCount = events;
    return r;
}

// The size is that of the whole packet, while bodyLength is what the header claims. They differ by
// the 12 header bytes, as in 108 = 12 + 96. The device info request is the exception: it is a bare
// header of 12 bytes that still announces 12.
struct SizeCase {
    const char* name;
    std::vector<uint8_t> packet;
    size_t size;
    uint8_t command;
    uint16_t tag;
    uint32_t bodyLength;
};

TEST(LinkCodec, PacketsHaveTheirFixedSizesAndHeaders) {
    // The arguments are tag, command, body length and sub-code. Tag 5 and sub-code 9 differ from
    // the defaults, so the test can see that the acknowledgement took them from the request.
    PacketHeader req = MakeHeader(5, CMD_VIDEO_EVENT, 4, 9);
    const std::vector<SizeCase> cases = {
        {"ack keeps tag and sub-code", Bytes(MakeAck(req, ACK_OK)), 16, CMD_ACK, 5, 4},
        {"client login", Bytes(MakeClientLogin(false, "op", "pw")), 108, CMD_LOGIN, 0, 96},
        {"client logout", Bytes(MakeClientLogin(true, "op", "pw")), 108, CMD_LOGOUT, 1, 96},
        {"dvr login", MakeDvrLogin(false, SampleRecord("BUS07").car, "acc", "pw"), 132, CMD_LOGIN, 0, 120},
        {"video event", Bytes(MakeVideoEvent(0x7FF)), 16, CMD_VIDEO_EVENT, 0, 4},
        {"device info request", Bytes(MakeDeviceInfoRequest()), 12, CMD_DEVICE_INFO, 7, 12},
        {"stream stop", MakeStreamStop(CMD_STREAM_STOP, 2, 1), 44, CMD_STREAM_STOP, 2, 32},
        {"queue low", MakeStreamStop(CMD_QUEUE_LOW, 3, 1), 44, CMD_QUEUE_LOW, 3, 32},
        {"geofence event", Bytes(MakeGeofenceEvent("BUS07", "00-1a-2b-3c-4d-5e", 1, 2)), 54,
         CMD_GEOFENCE_EVENT, 0, 42},
        {"stream list of two", MakeStreamList(2, {SampleRecord("A"), SampleRecord("B")}), 12 + 106,
         CMD_STREAM_LIST, 2, 106},
        {"empty keep-alive table", MakeRecordTable(CMD_KEEPALIVE, 2, {}), 52, CMD_KEEPALIVE, 2, 40},
        {"phone login without token", MakeAppLogin(false, "ph", "pw", "", 2, 0x7FF, 0), 12 + 116,
         CMD_APP_LOGIN, 0, 116},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An assertion and not an expectation, because the header checks after it make sense only
        // for a packet of the right size.
        ASSERT_EQ(c.packet.size(), c.size);
        PacketView v;
        ASSERT_EQ(ParsePacket(c.packet.data(), c.packet.size(), v), DecodeError::None);
        EXPECT_TRUE(v.HasMagic());
        EXPECT_EQ(v.hdr.Command, c.command);
        EXPECT_EQ(v.hdr.Tag, c.tag);
        EXPECT_EQ(v.hdr.BodyLength, c.bodyLength);
    }
    // The acknowledgement copies the request's sub-code.
    EXPECT_EQ(MakeAck(req, ACK_OK).hdr.SubCode, 9);
    EXPECT_EQ(MakeDeviceInfoRequest().SubCode, 1);
}

// Offsets are written as 12 for the header plus the position in the body. A round trip alone would
// not notice a field moved in both encoder and decoder; these fixed positions do.
TEST(LinkCodec, FieldsSitAtTheirWireOffsets) {
    auto login = MakeClientLogin(false, "operator", "secret");
    auto b = Bytes(login);
    EXPECT_EQ(b[12 + 30], 2);  // client kind
    // The user name starts at body byte 32 and the password at 64. Building a string from the
    // pointer relies on the zero after each text, which holds here as both are shorter than their
    // fields.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[12 + 32])), "operator");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[12 + 64])), "secret");

    auto stop = MakeStreamStop(CMD_STREAM_STOP, 2, 7);
    EXPECT_EQ(stop[42], 7);  // body byte 30

    StreamListEntry e = MakeStreamListEntry(SampleRecord("BUS07"));
    EXPECT_EQ(std::string(e.macHex, 12), "101112131415");
    // Holds the first 8 bytes of the id as hex digits: "BUS07" is 42 55 53 30 37, followed by
    // three zero bytes. The explicit length reads all 16 digits without needing a terminator.
    EXPECT_EQ(std::string(e.idHex, 16), "4255533037000000");
    EXPECT_EQ(e.channels, 8);

    auto app = MakeAppLogin(false, "phone1", "pw", "TOKEN123", 1, 0x4001, 77);
    // The token adds its own 8 bytes to the 116 of a login without one, so the body has 124.
    ASSERT_EQ(app.size(), 12u + 116 + 8);
    size_t body = 12, n = app.size() - 12;
    EXPECT_EQ(app[body + 18], 1);
    EXPECT_EQ(U32At(app, body + 36), 0x4001u);
    EXPECT_EQ(U32At(app, body + 40), 77u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&app[body + 52]), 8), "TOKEN123");
    // Account and password follow a token of variable length, so the account is found from the end
    // of the body. Here it starts at 124 - 64 = 60, right after the token at 52 to 59.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&app[body + n - 64])), "phone1");
}

// A text of 16 or more characters uses up the whole field, and GetText must then stop at the
// field's end and not look for a zero.
TEST(LinkCodec, TextsThatFillTheirFieldHaveNoTerminator) {
    CarInfo c{};
    SetText(c.carId, "0123456789ABCDEFXYZ");  // cut to 16
    EXPECT_EQ(std::string(c.carId, 16), "0123456789ABCDEF");
    EXPECT_EQ(GetText(c.carId), "0123456789ABCDEF");
    SetText(c.carId, "ab");
    EXPECT_EQ(GetText(c.carId), "ab");
    // The last byte held "F" from the longer text, so SetText must clear the rest of the field and
    // not just add one zero after "ab".
    EXPECT_EQ(c.carId[15], 0);
}

// Both logins use the same command, so the decoder tells them apart by body length: 120 bytes for
// a DVR, 96 for a client. The same request object is decoded into twice, and its kind must follow
// the latest packet.
TEST(LinkCodec, LoginRoundTripsByBodyLength) {
    CarInfo car = SampleRecord("BUS07").car;
    auto dvr = MakeDvrLogin(false, car, "fleet", "pw1");
    auto pc = Bytes(MakeClientLogin(false, "op", "pw2"));
    PacketView v;
    LoginRequest r;
    ASSERT_EQ(ParsePacket(dvr.data(), dvr.size(), v), DecodeError::None);
    ASSERT_EQ(DecodeLogin(v, r), DecodeError::None);
    EXPECT_EQ(r.kind, LoginKind::Dvr);
    EXPECT_EQ(GetText(r.dvr.car.carId), "BUS07");
    EXPECT_EQ(GetText(r.dvr.account), "fleet");
    EXPECT_EQ(GetText(r.dvr.password), "pw1");
    ASSERT_EQ(ParsePacket(pc.data(), pc.size(), v), DecodeError::None);
    ASSERT_EQ(DecodeLogin(v, r), DecodeError::None);
    EXPECT_EQ(r.kind, LoginKind::Client);
    EXPECT_EQ(GetText(r.client.user), "op");
}

TEST(LinkCodec, StatusWithEventBlockRoundTrips) {
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_RELAY | EVT_STORAGE;
    // Sets the highest and the lowest bit, so a value cut short or treated as signed on the way
    // would come back different.
    ev.alarm = 0x80000001;
    ev.relay = 0x4;
    ev.EventStatusWord = 0x100;
    auto block = EncodeEventBlock(ev);
    EXPECT_EQ(block.size(), 16u);  // flags, alarm, relay, status word
    auto p = MakeStatusPacket(CMD_DVR_STATUS, 0, SampleRecord("BUS07"), block);
    // Header, fixed record and event block: 12 + 108 + 16 = 136.
    ASSERT_EQ(p.size(), 12u + 108 + 16);
    PacketView v;
    ASSERT_EQ(ParsePacket(p.data(), p.size(), v), DecodeError::None);
    CarStatusRecord rec;
    std::vector<uint8_t> events;
    size_t used = 0;
    ASSERT_EQ(DecodeStatusAt(v, 0, rec, &events, &used), DecodeError::None);
    // Counts body bytes taken by this record, 108 + 16, without the header. The offset argument of
    // DecodeStatusAt is also relative to the body, so the sum of the two is where another record
    // would begin.
    EXPECT_EQ(used, 124u);
    // The count is in bytes, not events. SampleRecord left it at 0, so MakeStatusPacket must have
    // set it from the block.
    EXPECT_EQ(rec.eventCount, 16);
    EXPECT_EQ(rec.speed, 87);
    EXPECT_EQ(rec.reportTime, 1714566605);
    EventBlock back;
    ASSERT_TRUE(DecodeEventBlock(events.data(), events.size(), back));
    EXPECT_EQ(back.EventFlags, ev.EventFlags);
    EXPECT_EQ(back.alarm, ev.alarm);
    // The vloss flag was not set, so the block has no such field and the value decodes to 0.
    EXPECT_EQ(back.vloss, 0u);
    EXPECT_EQ(back.relay, ev.relay);
    EXPECT_EQ(back.EventStatusWord, ev.EventStatusWord);
}

// Records have no fixed stride: each one takes 108 bytes plus its own eventCount. The decoder has
// to read that count to find the next record, and the uneven counts 0, 8 and 3 expose a wrong
// step.
TEST(LinkCodec, RecordTablesWithRecordsOfDifferentLengths) {
    std::vector<std::vector<uint8_t>> recs;
    for (uint8_t n : {0, 8, 3}) {
        std::vector<uint8_t> r = Bytes(SampleRecord("CAR", n));
        for (uint8_t i = 0; i < n; ++i) r.push_back(uint8_t(0xA0 + i));
        recs.push_back(r);
    }
    auto p = MakeRecordTable(CMD_KEEPALIVE, 2, recs);
    PacketView v;
    ASSERT_EQ(ParsePacket(p.data(), p.size(), v), DecodeError::None);
    // After the 40-byte table prefix, the records start at body bytes 40, 148 and 264, and the
    // last one ends at 375.
    EXPECT_EQ(v.hdr.BodyLength, 40u + 108 * 3 + 11);
    std::vector<StatusEntry> out;
    ASSERT_EQ(DecodeRecordTable(v, true, out), DecodeError::None);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].events.size(), 8u);
    // The third byte of the third record is 0xA0 + 2. Had the decoder stepped wrongly over the 8
    // bytes before it, another value would appear here.
    EXPECT_EQ(out[2].events[2], 0xA2);
    // A bare header (no DVR known at all) is an empty table.
    PacketHeader bare = MakeHeader(2, CMD_KEEPALIVE, 0);
    ASSERT_EQ(ParsePacket(&bare, sizeof bare, v), DecodeError::None);
    // The vector still holds three entries from the table above, so the decoder must empty it and
    // not just add nothing.
    ASSERT_EQ(DecodeRecordTable(v, true, out), DecodeError::None);
    EXPECT_TRUE(out.empty());
}

TEST(LinkCodec, StreamListAndStreamDataRoundTrip) {
    auto p = MakeStreamList(2, {SampleRecord("A"), SampleRecord("B")});
    PacketView v;
    ASSERT_EQ(ParsePacket(p.data(), p.size(), v), DecodeError::None);
    std::vector<StreamListEntry> entries;
    ASSERT_EQ(DecodeStreamList(v, entries), DecodeError::None);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(GetText(entries[1].carId), "B");

    pckRqt head{};
    head.gopLength = 100;
    // The stream data body is the 32-byte pckRqt followed by gopLength bytes of data. The head is
    // copied over the first 32 bytes of the filler, which leaves 100 bytes.
    std::vector<uint8_t> body(sizeof head + 100, 0x5A);
    std::memcpy(body.data(), &head, sizeof head);
    auto sd = BuildPacket(4, CMD_STREAM_DATA, body.data(), body.size());
    ASSERT_EQ(ParsePacket(sd.data(), sd.size(), v), DecodeError::None);
    const uint8_t* gop = nullptr;
    size_t len = 0;
    ASSERT_EQ(DecodeStreamData(v, head, gop, len), DecodeError::None);
    EXPECT_EQ(len, 100u);
    // The result points into the received packet and is no copy, so it stays valid only as long as
    // the packet buffer does.
    EXPECT_EQ(gop, v.body + 32);
}

// The account must be found in both forms of the login, with and without a token in front of it.
TEST(LinkCodec, AppLoginCarriesAccountAndRegistration) {
    auto p = MakeAppLogin(false, "phone1", "pw", "tok-xyz", 2, 0x4001, 5);
    PacketView v;
    ASSERT_EQ(ParsePacket(p.data(), p.size(), v), DecodeError::None);
    AppLogin a;
    ASSERT_EQ(DecodeAppLogin(v, a), DecodeError::None);
    EXPECT_TRUE(a.hasRegistration);
    EXPECT_EQ(a.account, "phone1");
    EXPECT_EQ(a.password, "pw");
    EXPECT_EQ(a.token, "tok-xyz");
    EXPECT_EQ(a.osType, 2);
    EXPECT_EQ(a.eventMask, 0x4001u);
    auto plain = MakeAppLogin(false, "phone1", "pw", "", 2, 0, 0);
    ASSERT_EQ(ParsePacket(plain.data(), plain.size(), v), DecodeError::None);
    ASSERT_EQ(DecodeAppLogin(v, a), DecodeError::None);
    // The same AppLogin still has hasRegistration set from the first packet, so the decoder must
    // clear it when a login has an empty token, no event mask and a last argument of 0.
    EXPECT_FALSE(a.hasRegistration);
    EXPECT_EQ(a.account, "phone1");
}

// Malformed packets: each must be refused with the right error and without
// reading past the received bytes (the buffers are cut to exact size, so
// AddressSanitizer or valgrind would also catch an overread).
TEST(LinkCodec, MalformedPacketsAreRefused) {
    // Takes the packet by value, so one source packet can be cut at several points. The header
    // keeps its original body length, which then claims more than is there.
    auto cut = [](std::vector<uint8_t> p, size_t n) {
        p.resize(n);
        return p;
    };
    // Changes only the claim in header bytes 8 to 11 and leaves the actual bytes alone. A DVR
    // login that says 100 matches neither 120 nor 96, hence BadLength.
    auto withLength = [](std::vector<uint8_t> p, uint32_t bl) {
        std::memcpy(p.data() + 8, &bl, 4);
        return p;
    };
    CarStatusRecord many = SampleRecord("X", 20);
    // With 20 event bytes announced, the cut to 12 + 108 + 5 leaves a whole record but only 5 of
    // them; the cut to 60 does not even leave the record.
    auto status = MakeStatusPacket(CMD_DVR_STATUS, 0, SampleRecord("X"), std::vector<uint8_t>(20, 1));
    std::vector<std::vector<uint8_t>> two = {Bytes(SampleRecord("A")), Bytes(SampleRecord("B"))};
    // The table says two records, but its cut keeps one and 50 bytes of the next. That is reported
    // as BadValue, because the count contradicts the content.
    auto table = MakeRecordTable(CMD_KEEPALIVE, 2, two);
    pckRqt head{};
    // Announces 1000 bytes while only 10 follow the head. The body itself is complete, so this too
    // is BadValue and not BodyTruncated.
    head.gopLength = 1000;
    std::vector<uint8_t> sdBody(sizeof head + 10);
    std::memcpy(sdBody.data(), &head, sizeof head);
    auto streamData = BuildPacket(4, CMD_STREAM_DATA, sdBody.data(), sdBody.size());

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // Each lambda supplies its own output variables, so decoders with different signatures can
        // run from one table.
        std::function<DecodeError(const PacketView&)> decode;
        DecodeError want;
    };
    const std::vector<Case> cases = {
        {"login with another body length", withLength(MakeDvrLogin(false, many.car, "a", "b"), 100),
         [](const PacketView& v) { LoginRequest r; return DecodeLogin(v, r); }, DecodeError::BadLength},
        {"dvr login cut short", cut(MakeDvrLogin(false, many.car, "a", "b"), 60),
         [](const PacketView& v) { LoginRequest r; return DecodeLogin(v, r); }, DecodeError::BodyTruncated},
        {"ack without result", cut(Bytes(MakeAck(MakeHeader(1, CMD_LIVE_REQ, 64), ACK_OK)), 14),
         [](const PacketView& v) { uint32_t r; return DecodeAck(v, r); }, DecodeError::BodyTruncated},
        {"status shorter than its event count", cut(status, 12 + 108 + 5),
         [](const PacketView& v) { CarStatusRecord r; std::vector<uint8_t> e; return DecodeStatusAt(v, 0, r, &e); },
         DecodeError::BodyTruncated},
        {"status shorter than a record", cut(status, 60),
         [](const PacketView& v) { CarStatusRecord r; return DecodeStatusAt(v, 0, r, nullptr); },
         DecodeError::BodyTruncated},
        {"table counting more records than it holds", cut(table, 12 + 40 + 108 + 50),
         [](const PacketView& v) { std::vector<StatusEntry> o; return DecodeRecordTable(v, true, o); },
         DecodeError::BadValue},
        {"stream list cut short", cut(MakeStreamList(2, {SampleRecord("A"), SampleRecord("B")}), 12 + 60),
         [](const PacketView& v) { std::vector<StreamListEntry> o; return DecodeStreamList(v, o); },
         DecodeError::BodyTruncated},
        {"stream data whose GOP runs past the body", streamData,
         [](const PacketView& v) { pckRqt h; const uint8_t* g; size_t n; return DecodeStreamData(v, h, g, n); },
         DecodeError::BadValue},
        {"nat request cut short", cut(Bytes(pckNatReq{MakeHeader(2, CMD_NAT_PORT, 68), {}}), 40),
         [](const PacketView& v) { NatReqBody b; return DecodeNatRequest(v, b); }, DecodeError::BodyTruncated},
        {"phone login without account and password", cut(MakeAppLogin(false, "a", "b", "", 2, 0, 0), 12 + 40),
         [](const PacketView& v) { AppLogin a; return DecodeAppLogin(v, a); }, DecodeError::BodyTruncated},
        {"geofence event cut short", cut(Bytes(MakeGeofenceEvent("A", "m", 1, 2)), 50),
         [](const PacketView& v) { geofence_event_packet g; return DecodeGeofenceEvent(v, g); },
         DecodeError::BodyTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shrinking a vector keeps its old capacity, and a read past the end could stay inside
        // that allocation unnoticed. A fresh copy is allocated for the size it has now.
        std::vector<uint8_t> exact(c.packet);  // exactly sized heap copy
        PacketView v;
        // ParsePacket must accept all of these, since each has a complete header. Whether the body
        // fits is left to the decoder of the command.
        ASSERT_EQ(ParsePacket(exact.data(), exact.size(), v), DecodeError::None);
        EXPECT_EQ(c.decode(v), c.want) << DecodeErrorText(c.want);
    }
    PacketView v;
    // One byte less than the 12 of a header.
    uint8_t shortPacket[11] = {};
    EXPECT_EQ(ParsePacket(shortPacket, sizeof shortPacket, v), DecodeError::TooShort);
    // A null pointer must be refused before anything is read, whatever length comes with it.
    EXPECT_EQ(ParsePacket(nullptr, 100, v), DecodeError::TooShort);
}

// The flags at the start decide which fields follow. Here the layout is flags at 0, alarm at 4,
// vloss at 8 and status word at 12.
TEST(LinkCodec, EventBlockShorterThanItsFlagsAnnounce) {
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_VLOSS | EVT_GSENSOR;
    ev.alarm = 1;
    ev.vloss = 2;
    ev.EventStatusWord = 3;
    auto b = EncodeEventBlock(ev);
    ASSERT_EQ(b.size(), 16u);
    EventBlock out;
    // Ten bytes hold the flags, the alarm and half of vloss. The half field is not used, so vloss
    // stays 0 while the call reports failure.
    EXPECT_FALSE(DecodeEventBlock(b.data(), 10, out));
    EXPECT_EQ(out.alarm, 1u);  // what fitted is kept
    EXPECT_EQ(out.vloss, 0u);
    // Three bytes are not even enough for the flags, so there is nothing to decide by.
    EXPECT_FALSE(DecodeEventBlock(b.data(), 3, out));
    EXPECT_TRUE(DecodeEventBlock(b.data(), b.size(), out));
    EXPECT_EQ(out.EventStatusWord, 3u);
}

// A value that is no command still gets a printable name, so callers can log it without a null
// check.
TEST(LinkCodec, CommandNames) {
    EXPECT_TRUE(IsKnownCommand(CMD_DEVICE_CTRL));
    EXPECT_FALSE(IsKnownCommand(0x99));
    EXPECT_STREQ(CommandName(CMD_KEEPALIVE), "CMD_KEEPALIVE");
    EXPECT_STREQ(CommandName(0x99), "unknown");
}

}  // namespace
