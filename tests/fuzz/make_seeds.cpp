// Writes the starting corpus of one fuzz target into a folder: GOPs of every
// version with real H.264, audio and every side-data group; recording pairs
// in the fuzz target's input layout; one packet of every kind the link
// decoders read, also in the transport's frames; settings, language files,
// push answers and presence probes.
//   qp_fuzz_seeds <kind> <folder>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "linkproto/protocol.h"
#include "media/gop_format.h"
#include "talkback/sonvari_wire.h"
#include "tests/fixtures/disk_images.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "tests/fuzz/targets/rawdisk_input.h"
#include "tests/fuzz/targets/pair_input.h"

using fixtures::Bytes;

namespace {

// The result is the stream's own state: a file that can't be opened fails the stream, the write
// then does nothing, and false comes back. An existing file of the same name is replaced.
bool Save(const std::string& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream f(folder + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// A file that can't be opened reads as empty Bytes rather than an error, since an iterator on a
// failed stream already equals the end iterator.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A few frames of a small real picture: seeds stay small, so the fuzzer
// spends its time on the structure around the frames.
const std::vector<Bytes>& Units() {
    // The encoder runs once, on the first call, and later calls share the result. An empty vector
    // means the encoding failed; main tests for that before it builds GOP seeds.
    static const std::vector<Bytes> units = [] {
        fixtures::EncodeOptions e;
        // gopSize equals frames, so the whole clip is one GOP, and three frames at 3 fps last one
        // second.
        e.width = 64; e.height = 48; e.frames = 3; e.gopSize = 3; e.fps = 3;
        return fixtures::EncodeH264(e);
    }();
    return units;
}

// The channels all get a copy of the same encoded units: Frames(16) repeats one picture sixteen
// times. channels must not be negative, because the cast to size_t would turn it into a huge
// count.
std::vector<std::vector<Bytes>> Frames(int channels) {
    return std::vector<std::vector<Bytes>>(size_t(channels), Units());
}

// Sets two status items so that a reader has to step from one to the next, and uses negative as
// well as positive values in the signed groups. The GOP specs from v4 down to v2 all carry this
// side data.
fixtures::SideSpec FullSide() {
    fixtures::SideSpec s;
    s.status = {{"CAR-FUZZ-01", -10, 0xA5, 0x9}, {"CAR-FUZZ-01", 21, 0x01, 0x2}};
    s.speeds = {0x1064, 0x2032};
    s.gps = {fixtures::GpsItem{}, fixtures::GpsItem{}};
    s.gsensor = {1, -2, 3, -4, 5, -6};
    s.tyre = true;
    s.tyreSamples = 2;
    // Eight sensors whose first bytes run from 0x18 to 0x1F, so no two are alike.
    for (uint8_t i = 0; i < 8; ++i) s.tyreSensors.push_back({uint8_t(0x18 + i), 0x14, 210, 45});
    s.tyreLayout[0] = 1; s.tyreLayout[1] = 2; s.tyreLayout[3] = 0x09;
    s.skip5 = s.skip1 = true;
    s.voltages = {0x100C, 0x300D};
    return s;
}

// Specs are chained by copying: v3 starts from v4, v2 from v3, v1 from v2 and v0 from v1, so a
// field that isn't set again carries over. v1, for example, still has v2's single channel, its
// 8-bit mono codes and the 400 bytes of audio set in v3. A change to an early spec therefore
// reaches the later ones.
std::vector<Bytes> GopSeeds() {
    std::vector<Bytes> out;
    Bytes mulaw(240);
    // The product is cut to a byte, so i = 37 gives 259 - 256 = 3. As 7 and 256 share no factor,
    // the 240 samples are all different, and a misplaced read shows up as wrong values.
    for (size_t i = 0; i < mulaw.size(); ++i) mulaw[i] = uint8_t(i * 7);

    fixtures::GopSpec v4;
    v4.version = 4; v4.capacityCode = 2; v4.frameRate = 3;
    v4.frames = Frames(2);
    v4.audio = fixtures::BuildAudioV4({mulaw, mulaw}, 80, 4);
    v4.side = fixtures::BuildSide(FullSide());
    out.push_back(fixtures::BuildGop(v4).bytes);

    fixtures::GopSpec v3 = v4;  // stereo 16-bit PCM, eight alarm inputs
    v3.version = 3; v3.capacityCode = 3;
    v3.sampleBitsCode = 0; v3.audioChannelCode = 2;
    // PCM goes in as raw bytes, without the block builder that the version 4 audio passes through.
    v3.audio = Bytes(400, 0x33);
    out.push_back(fixtures::BuildGop(v3).bytes);

    fixtures::GopSpec v2 = v3;  // mono 8-bit PCM
    v2.version = 2; v2.sampleBitsCode = 1; v2.audioChannelCode = 0;
    v2.frames = Frames(1);
    out.push_back(fixtures::BuildGop(v2).bytes);

    fixtures::GopSpec v1 = v2;
    v1.version = 1;
    // Also used further down for the sixteen-channel GOP, which needs many frames but little side
    // data.
    fixtures::SideSpec small;
    small.status = {{"CAR-OLD", 5, 1, 1}};
    small.gps = {fixtures::GpsItem{}};
    v1.side = fixtures::BuildSide(small);
    out.push_back(fixtures::BuildGop(v1).bytes);

    fixtures::GopSpec v0 = v1;  // no side data, word 6 ignored
    v0.version = 0;
    v0.side.clear();
    out.push_back(fixtures::BuildGop(v0).bytes);

    fixtures::GopSpec empty = v4;  // no frames: audio and side data only
    empty.frames.clear();
    out.push_back(fixtures::BuildGop(empty).bytes);

    // Copied from v4, so the audio still has two channels while the video has sixteen.
    fixtures::GopSpec wide = v4;  // sixteen channels, 1080p code
    wide.capacityCode = 5; wide.resolutionCode = 1; wide.pal = false;
    wide.frames = Frames(16);
    wide.side = fixtures::BuildSide(small);
    out.push_back(fixtures::BuildGop(wide).bytes);

    // The probe's two tyre formats, told apart by the side length.
    for (size_t pad : {size_t(0), size_t(4)}) {
        // Based on v3 with the side data replaced, so the tyre group is the one group set here.
        fixtures::GopSpec t = v3;
        fixtures::SideSpec s;
        s.tyre = true;
        s.tyreSamples = 2;
        for (uint8_t i = 0; i < 8; ++i) s.tyreSensors.push_back({uint8_t(0x18 + i), 5, 32, 45});
        s.tyreLayout[0] = 1; s.tyreLayout[1] = 2;
        t.side = fixtures::BuildSide(s);
        // The padding is added after BuildSide and before BuildGop, so the GOP is built around the
        // longer block. The first round adds nothing and the second adds four zero bytes; the two
        // GOPs differ in nothing else.
        t.side.resize(t.side.size() + pad, 0);
        out.push_back(fixtures::BuildGop(t).bytes);
    }
    return out;
}

// Writes real pairs to disk and reads both files back, so the seeds hold what the pair writer
// produces. Three pairs with three option bytes give nine seeds. If one pair can't be written the
// whole list is dropped, and main reports an empty list as a failure.
std::vector<Bytes> RecorderSeeds(const std::string& scratch) {
    std::vector<Bytes> out;
    struct Pair { uint32_t version; int gops; int entryEvery; };
    int n = 0;
    // The version, the number of GOPs and the index spacing all vary between the pairs: 120 is
    // larger than the four GOPs it goes with, while 1 is the densest spacing used.
    for (const Pair p : {Pair{4, 4, 120}, Pair{3, 5, 1}, Pair{1, 3, 2}}) {
        std::vector<Bytes> gops;
        for (int i = 0; i < p.gops; ++i) {
            fixtures::GopSpec g;
            g.version = p.version;
            g.capacityCode = 2;
            // GOP times are one second apart, in rising order.
            g.gopTime = 1700000000u + uint32_t(i);
            // Even GOPs carry one 700-byte unit filled with the index instead of H.264, and odd
            // ones carry the encoded units. In the first pair GOPs 0 and 2 are filler and GOPs 1
            // and 3 are real, so neighbouring GOPs differ in size.
            g.frames = i % 2 ? Frames(1) : std::vector<std::vector<Bytes>>{{Bytes(700, uint8_t(i))}};
            fixtures::SideSpec side;
            side.status = {{"CAR-REC", 20, 0, 0}};
            g.side = fixtures::BuildSide(side);
            gops.push_back(fixtures::BuildGop(g).bytes);
        }
        // n rises with each pair, so the base names pair0, pair1 and pair2 don't overwrite each
        // other in the shared scratch folder.
        const std::string base = scratch + "/pair" + std::to_string(n++);
        if (fixtures::WritePair(base, gops, p.entryEvery).empty()) return {};
        const Bytes inx = ReadFile(base + ".inx"), dvr = ReadFile(base + ".dvr");
        // The same two files go out three times with a different leading option byte, so one
        // recording is read in three ways.
        for (uint8_t options : {uint8_t(0x1E), uint8_t(0x1F), uint8_t(0x08)})
            out.push_back(fuzzpair::Join(options, inx, dvr));
    }
    return out;
}

// Copies the object's memory as it stands, in the host's byte order. T must be a flat record:
// given a Bytes it would copy the vector's own pointers, which is why the builders that already
// return Bytes are pushed without it.
template <class T>
Bytes AsBytes(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

// Each element is one complete packet. FrameSeeds wraps this same list and takes its first element
// for the broken stream, so a packet added, dropped or moved here changes the frame seeds too.
std::vector<Bytes> LinkSeeds() {
    using namespace linkproto;
    std::vector<Bytes> out;
    CarInfo car{};
    SetText(car.carId, "CAR-0001");
    SetText(car.model, "MDVR");
    car.channels = 4;
    CarStatusRecord rec{};
    rec.car = car;
    SetText(rec.longitude, "11403.5678E");
    SetText(rec.latitude, "2232.1234N");
    rec.speed = 60;
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_TPMS | EVT_DOOR_OPEN;
    ev.alarm = 3;
    ev.tpms = 1;
    ev.EventStatusWord = 0x200;
    // Encoded once, then used both in the status packet and behind a record in the keep-alive
    // table.
    const Bytes events = EncodeEventBlock(ev);

    out.push_back(AsBytes(MakeClientLogin(false, "admin", "secret")));
    out.push_back(MakeDvrLogin(false, car, "dvr", "pw"));
    out.push_back(MakeAppLogin(false, "phone", "pw", "token-0123456789", 1, 0x4001, 1700000000));
    out.push_back(MakeAppLogin(true, "phone", "pw", "", 2, 0, 0));
    out.push_back(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, events));
    Bytes withEvents(sizeof rec);
    std::memcpy(withEvents.data(), &rec, sizeof rec);
    // The copy is made before the events are appended, so plain stays a bare record. Taken after
    // the insert it would carry the events too, and the table would lose its mix of long and short
    // rows.
    Bytes plain = withEvents;
    withEvents.insert(withEvents.end(), events.begin(), events.end());
    out.push_back(MakeRecordTable(CMD_KEEPALIVE, Tag::kKeepAlive, {withEvents, plain}));
    // The group list gets two bare records, so its rows are all of one length.
    out.push_back(MakeRecordTable(CMD_GROUP_LIST, 0, {plain, plain}));
    out.push_back(MakeStreamList(0, {rec, rec}));
    out.push_back(AsBytes(MakeGeofenceEvent("CAR-0001", "00:11:22:33:44:55", 1, 2)));
    out.push_back(AsBytes(MakeVideoEvent(0x3)));
    out.push_back(AsBytes(MakeAck(MakeHeader(Tag::kLogin, CMD_LOGIN, 96), ACK_REQUEST_REFUSED)));
    out.push_back(MakeStreamStop(CMD_STREAM_STOP, Tag::kStreamStop, 1));
    out.push_back(AsBytes(MakeDeviceInfoRequest()));
    StreamRequestBody req{};
    SetText(req.marker, "client");
    req.kind = 1; req.channelMask = 0xF; req.options = 0x5;
    out.push_back(BuildRecordPacket(Tag::kStreamRequest, CMD_LIVE_REQ, req));
    NatReqBody nat{};
    nat.port = 2202; nat.mode = 1; nat.target = car;
    out.push_back(BuildRecordPacket(Tag::kNatRequest, CMD_NAT_PORT, nat));
    pckRqt head{};
    // gopLength counts the bytes behind the head and matches the 64 added to the size on the next
    // line.
    head.gopLength = 64;
    Bytes data(sizeof head + 64, 0x5A);
    // The filler covers the whole buffer first and the head is then laid over its front. In the
    // other order the filler would wipe out the head.
    std::memcpy(data.data(), &head, sizeof head);
    out.push_back(BuildPacket(0, CMD_STREAM_DATA, data.data(), data.size()));
    return out;
}

// Zero bytes inside s are kept, because the string knows its length. A plain literal passed here
// ends at its first zero byte, so text with an embedded zero needs a string built with an explicit
// length. Bytes above 0x7F keep their value.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// UTF-16LE with its byte order mark.
Bytes Utf16(const std::u16string& s) {
    Bytes out{0xFF, 0xFE};
    for (char16_t c : s) {
        // Low byte first: 0x4E2D becomes 2D 4E and 0x00E4 becomes E4 00. A surrogate pair is
        // written as its two units in turn.
        out.push_back(uint8_t(c & 0xFF));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

// The link packets in the transport's frames, behind the frame target's
// six choice bytes.
std::vector<Bytes> FrameSeeds() {
    std::vector<Bytes> out;
    const std::vector<Bytes> packets = LinkSeeds();
    // A frame is an eight-byte head and the packet: a fixed word, then the payload length, which
    // doesn't count the head. Both are in the host's byte order.
    auto frame = [](Bytes& s, const Bytes& p) {
        const uint32_t head[2] = {0x4E4C5254u, uint32_t(p.size())};
        const auto* h = reinterpret_cast<const uint8_t*>(head);
        s.insert(s.end(), h, h + 8);
        s.insert(s.end(), p.begin(), p.end());
    };
    for (uint8_t choice : {uint8_t(3), uint8_t(40), uint8_t(119)}) {
        // The largest staging size also shares the frame buffer pool.
        Bytes s{choice, uint8_t(choice / 2 | (choice > 100 ? 0x40 : 0)), 1, 7, 64, 199};
        for (const Bytes& p : packets) frame(s, p);
        // A frame with length zero closes the stream, so the reader also meets a head with no
        // payload behind it.
        frame(s, Bytes{});
        out.push_back(s);
    }
    // The first six bytes are the choices. One whole frame follows, so the reader is already in
    // step when it reaches the bad head.
    Bytes bad{8, 1, 3, 3, 3, 3};  // a frame, then a broken head
    frame(bad, packets.front());
    // Eight bytes, exactly the size of a head, so this is a complete head with the wrong first
    // word and not merely a cut one.
    bad.insert(bad.end(), {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'});
    out.push_back(bad);
    return out;
}

std::vector<Bytes> IniSeeds() {
    // One text gathers the forms that are easy to read wrongly: CRLF and bare LF lines, blanks
    // around the equals sign, double and single quotes, blanks inside quotes, a negative number
    // and a section with no keys.
    const std::string plain =
        "; settings\r\n[AppConfig]\r\nServerIp=127.0.0.1\r\nUserName = admin \r\n"
        "PassWord=\"  spaced  \"\r\nPort=-1200\r\n\r\n[APN]\nPushServer=gateway.example:2195\n"
        "GcmServerKey='quoted'\n[empty]\n[GISGroup]\nGroupNum=2\n";
    std::vector<Bytes> out;
    for (uint8_t b : {uint8_t(0), uint8_t(3), uint8_t(17)}) {
        // Two bytes go ahead of the file text in every settings seed. Here they are 0 and 0, 3 and
        // 21, then 17 and 119, while the text stays the same.
        Bytes s{b, uint8_t(b * 7)};
        Bytes body = Text(plain);
        s.insert(s.end(), body.begin(), body.end());
        out.push_back(s);
    }
    // The two leading bytes come first and the UTF-8 byte order mark after them, so the mark
    // stands at the very start of the file text.
    Bytes bom{5, 1, 0xEF, 0xBB, 0xBF};
    // The literal is split before the e because a hex escape takes in every hex digit that
    // follows: joined up, \x9F and e would be read as one oversized escape.
    Bytes body = Text("[Sprache]\nName=Gr\xC3\xBC\xC3\x9F" "e\n[CAR_LIST]\nCarID_0=\xE8\xBD\xA6\n");
    bom.insert(bom.end(), body.begin(), body.end());
    out.push_back(bom);
    // Only the two leading bytes are needed here, since Utf16 writes its own byte order mark.
    Bytes wide{9, 2};
    Bytes w = Utf16(u"[Main]\r\nKey=Wert \u00e4\u4e2d\r\nOther=2\r\n");
    wide.insert(wide.end(), w.begin(), w.end());
    out.push_back(wide);
    Bytes legacy{1, 4};
    // There is no mark, and 0xE9 followed by a carriage return is not valid UTF-8, so this text
    // can't be read as UTF-8.
    Bytes l = Text("[Alt]\r\nName=Caf\xE9\r\nCount=12\r\n");  // Windows-1252
    legacy.insert(legacy.end(), l.begin(), l.end());
    out.push_back(legacy);
    return out;
}

std::vector<Bytes> LangSeeds() {
    // The first text mixes line endings and has a value with %s and a trailing lone percent sign,
    // a line without an equals sign and an unfamiliar key. The second opens with a UTF-8 mark. The
    // third has a 600-character value, then a value that itself contains an equals sign and ends
    // in a lone carriage return.
    return {Text("Language=Deutsch\r\nIDC_STATIC_TIME=Zeit\r\nIDS_STRING241=Angemeldet\r\n"
                 "IDS_STRING242=Fehler %s 100%\nunknown line\nNOKEY=x\n"),
            Text("\xEF\xBB\xBFLanguage=\xE4\xB8\xAD\xE6\x96\x87\nIDC_STATIC_TIME=\xE6\x97\xB6\xE9\x97\xB4\r\n"),
            Text("IDC_STATIC_TIME=" + std::string(600, 'x') + "\r\nIDS_STRING241=a=b\r")};
}

std::vector<Bytes> PushSeeds() {
    std::vector<Bytes> out;
    Bytes feedback;
    for (uint8_t r = 0; r < 3; ++r) {
        // The last two bytes are a big-endian length, 0x0020 = 32, and must match the 32 bytes
        // pushed after the head. r makes the three heads differ.
        const uint8_t head[6] = {0x65, 0x43, 0x21, r, 0x00, 0x20};
        feedback.insert(feedback.end(), head, head + 6);
        // The bytes run on from record to record, 0 to 31, 32 to 63 and 64 to 95, so a token taken
        // from the wrong place is recognisable.
        for (int i = 0; i < 32; ++i) feedback.push_back(uint8_t(r * 32 + i));
    }
    out.push_back(feedback);
    // A record is 6 + 32 = 38 bytes, so 50 bytes hold the first one whole and 12 bytes of the
    // second: its head and six of its 32 token bytes.
    out.push_back(Bytes(feedback.begin(), feedback.begin() + 50));
    for (const char* body :
         {"{\"multicast_id\":1,\"success\":1,\"failure\":0,\"canonical_ids\":0,\"results\":[{\"message_id\":\"0:1\"}]}",
          "{\"multicast_id\":2,\"success\":0,\"failure\":1,\"canonical_ids\":0,\"results\":[{\"error\":\"NotRegistered\"}]}",
          "{\"failure\":1,\"canonical_ids\":0,\"results\":[{\"error\":\"MismatchSenderId\"},{\"error\":\"Unavailable\"}]}",
          "{\"failure\":0,\"canonical_ids\":1,\"results\":[{\"registration_id\":\"new\"}]}"}) {
        // The explicit length of 1 keeps the zero byte; without it the string would be empty and
        // the JSON would lose its leading byte.
        Bytes b = Text(std::string("\0", 1) + body);
        out.push_back(b);
    }
    // The plain-text answer has 3 as its leading byte where the JSON answers have 0.
    out.push_back(Text(std::string("\3", 1) + "Error=MissingRegistration"));
    return out;
}

std::vector<Bytes> PresenceSeeds() {
    // The probe word alone, the word inside a longer line, bytes that are not UTF-8, and a
    // 259-byte run without the word.
    return {Text("SCK_EXIST"), Text("hello SCK_EXIST\r\n"), Text("\xB0\xA1 caf\xE9"), Bytes(259, 'A')};
}

// Reads at most n bytes from off and drops the zeros at the end, which keeps a seed down to the
// written part of a mostly empty index. A window of 4096 bytes whose last non-zero byte is the
// 40th comes back as 40 bytes. Data that really ends in zeros is shortened as well. A file that
// can't be opened, or an offset past its end, gives empty Bytes.
Bytes ReadAt(const std::string& path, uint64_t off, size_t n) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(off));
    Bytes out(n);
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
    // Near the end of a file the read comes up short; gcount cuts the buffer to what was really
    // read.
    out.resize(size_t(f.gcount()));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// SD cards made by the disk fixture, cut down to the parts the target's
// input carries.
std::vector<Bytes> RawDiskSeeds(const std::string& scratch) {
    // Three SD shapes with three read lists each and two hard-disk shapes with two each make 9 + 4
    // = 13 seeds. One failed image empties the whole result, which main reports as a failure.
    std::vector<Bytes> out;
    // The same four GOPs fill every image, so the images differ by layout and shape and not by
    // content.
    std::vector<Bytes> gops;
    for (int i = 0; i < 4; ++i) {
        fixtures::GopSpec g;
        g.version = 4;
        g.capacityCode = 2;
        g.gopTime = 1700000000u + uint32_t(i);
        g.frames = Frames(1);
        fixtures::SideSpec side;
        side.status = {{"CAR-SD", 20, 0, 0}};
        g.side = fixtures::BuildSide(side);
        gops.push_back(fixtures::BuildGop(g).bytes);
    }
    struct Shape { double laps; int entryEvery; };
    // The count runs on through both loops, giving the folders sd0 to sd2 and then hdd3 and hdd4.
    int n = 0;
    for (const Shape sh : {Shape{0.5, 1}, Shape{1.6, 2}, Shape{2.3, 1}}) {
        fixtures::DiskImageOptions o;
        // A ring of 24,576 bytes keeps the data part of a seed small and lets a few small GOPs go
        // round it.
        o.ringBytes = 24 * 1024;
        o.laps = sh.laps;
        o.entryEvery = sh.entryEvery;
        o.eventEvery = 2;
        const std::string dir = scratch + "/sd" + std::to_string(n++);
        std::filesystem::create_directories(dir);
        const fixtures::DiskImage img = fixtures::MakeSdImage(dir, gops, o);
        if (img.image.empty()) return {};
        // The full size of the image goes into the seed as a number, while only four short windows
        // of its content go with it.
        const uint64_t card = std::filesystem::file_size(img.image);
        // The windows lie at fixed distances from sdBase: 0, 16, 32 and 160 MiB. They have to
        // agree with where the fixture puts these areas; at a wrong distance ReadAt would hand
        // back other bytes, or none, without an error.
        const Bytes time = ReadAt(img.image, img.sdBase, 4096);
        const Bytes event = ReadAt(img.image, img.sdBase + 16 * 1048576ull, 4096);
        const Bytes quick = ReadAt(img.image, img.sdBase + 32 * 1048576ull, 4096);
        const Bytes data = ReadAt(img.image, img.sdBase + 160 * 1048576ull, o.ringBytes);
        // The card's content is the same for all three; only the list of reads changes.
        for (const Bytes& reads : {Bytes{0x10, 0x21, 0x04, 0x0B, 0x03}, Bytes{0x06, 0x12, 0x35, 0x48, 0x09, 0x0A},
                                   Bytes{0x01, 0x87, 0xF6, 0x02, 0x02, 0x1B}})
            out.push_back(fuzzdisk::Join(card, img.sdBase, time, event, quick, data, reads));
    }
    // Hard disks: the recording partition and the index files beside it.
    for (const Shape sh : {Shape{0.5, 1}, Shape{1.6, 2}}) {
        fixtures::DiskImageOptions o;
        o.ringBytes = 24 * 1024;
        o.laps = sh.laps;
        o.entryEvery = sh.entryEvery;
        o.eventEvery = 2;
        const std::string dir = scratch + "/hdd" + std::to_string(n++);
        std::filesystem::create_directories(dir);
        const fixtures::DiskImage img = fixtures::MakeHddImage(dir, gops, o);
        if (img.image.empty()) return {};
        const uint64_t disk = std::filesystem::file_size(img.image);
        // On a hard disk the three indexes are files of their own, read from offset 0, and only
        // the recorded data comes out of the image, at img.origin.
        const Bytes time = ReadAt(img.volume + "/timeindex", 0, 4096);
        const Bytes event = ReadAt(img.volume + "/eventindex", 0, 4096);
        const Bytes quick = ReadAt(img.volume + "/quickindex", 0, 4096);
        const Bytes data = ReadAt(img.image, img.origin, size_t(o.ringBytes));
        for (const Bytes& reads : {Bytes{0x02, 0x21, 0x04, 0x0B, 0x03}, Bytes{0x03, 0x12, 0x35, 0x48, 0x09, 0x0A}})
            out.push_back(fuzzdisk::Join(disk, img.origin, time, event, quick, data, reads));
    }
    return out;
}

// A stream-data packet as the DVR and relay simulators send one: the
// 32-byte stream head, then the GOP.
Bytes StreamData(uint16_t tag, const Bytes& gop, uint32_t more) {
    using namespace linkproto;
    pckRqt head{};
    head.more = more;
    head.gopLength = uint32_t(gop.size());
    Bytes body(sizeof head + gop.size());
    std::memcpy(body.data(), &head, sizeof head);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The case does occur: the download in NetSrcSeeds ends with an empty GOP.
    if (!gop.empty()) std::memcpy(body.data() + sizeof head, gop.data(), gop.size());
    return BuildPacket(tag, CMD_STREAM_DATA, body.data(), body.size());
}

// One leading byte for the whole seed, then the packets in the order in which they are to arrive.
Bytes Records(uint8_t first, const std::vector<Bytes>& packets) {
    Bytes out{first};
    for (const Bytes& p : packets) fuzzenv::AppendRecord(out, p);
    return out;
}

// One channel, no audio and no side data. Two calls differ only in the time, so a stream can
// alternate between GOPs that are distinct but equally small.
Bytes SmallGop(uint32_t time) {
    fixtures::GopSpec g;
    g.version = 4;
    g.capacityCode = 2;
    g.gopTime = time;
    g.frames = Frames(1);
    return fixtures::BuildGop(g).bytes;
}

std::vector<Bytes> NetSrcSeeds() {
    using namespace linkproto;
    std::vector<Bytes> out;
    const Bytes g1 = SmallGop(1700000000), g2 = SmallGop(1700000001);
    // An acknowledgement is built from the header of the request it answers, so its tag and
    // command are those of the request. The three here differ in which request they answer and
    // with what result.
    const Bytes accepted = AsBytes(MakeAck(MakeHeader(Tag::kStreamRequest, CMD_LIVE_REQ, 64), ACK_OK));
    const Bytes stopped = AsBytes(MakeAck(MakeHeader(Tag::kStreamStop, CMD_STREAM_STOP, 4), ACK_OK));
    const Bytes refused = AsBytes(MakeAck(MakeHeader(Tag::kStreamRequest, CMD_LIVE_REQ, 64), ACK_REQUEST_REFUSED));
    std::vector<Bytes> live = {accepted};
    // Seven GOPs alternate between the two, beginning and ending with g1, between the acceptance
    // and the stop answer.
    for (int i = 0; i < 7; ++i) live.push_back(StreamData(Tag::kStreamRequest, i % 2 ? g2 : g1, 0));
    live.push_back(stopped);
    // The same live session goes out twice under different leading bytes, as the download does
    // below.
    out.push_back(Records(0x00, live));
    out.push_back(Records(0x02, live));
    // Stream data still follows the refusal, so the reader also meets a GOP it has no accepted
    // request for.
    out.push_back(Records(0x00, {refused, StreamData(Tag::kStreamRequest, g1, 0)}));

    // History: the index header, its entries, then a download to its end.
    Bytes header(16, 0);
    // The last word of the 16-byte prefix holds the length of what follows, here the 16 bytes of
    // the index header.
    player::WriteLe32(header.data() + 12, 16);
    Bytes inx(16);
    player::EncodeInxHeader(player::InxHeader{player::kInxMagic, 1, 3, 0}, inx.data());
    header.insert(header.end(), inx.begin(), inx.end());
    Bytes entries(16, 0);
    // 48 is three entries of 16 bytes; it has to change along with the loop below.
    player::WriteLe32(entries.data() + 12, 48);
    for (uint32_t e = 1; e <= 3; ++e) {
        uint8_t raw[16];
        // Times rise by one second and the last field by 4096: 4096, 8192, 12288.
        player::EncodeInxEntry(player::InxEntry{1700000000u + e, e, e * 4096ull}, raw);
        entries.insert(entries.end(), raw, raw + 16);
    }
    out.push_back(Records(0x01, {BuildPacket(1, CMD_HISTORY, header.data(), header.size()),
                                 BuildPacket(2, CMD_HISTORY, entries.data(), entries.size())}));
    const Bytes dataOk = AsBytes(MakeAck(MakeHeader(3, CMD_LIVE_REQ, 64), ACK_OK));
    std::vector<Bytes> download = {dataOk};
    // The third argument counts down 75, 50, 25, 0. It is unsigned, so a fifth round would wrap to
    // a huge value instead of going below zero.
    for (uint32_t i = 0; i < 4; ++i) download.push_back(StreamData(3, i % 2 ? g2 : g1, 75 - 25 * i));
    download.push_back(StreamData(3, Bytes{}, 0));
    out.push_back(Records(0x05, download));
    out.push_back(Records(0x2D, download));
    return out;
}

// One step of a link session: the link it arrives on, then the packet.
void Step(Bytes& out, uint8_t link, const Bytes& packet) {
    // The link number and the packet are joined before AppendRecord, so they travel as one record.
    Bytes rec{link};
    rec.insert(rec.end(), packet.begin(), packet.end());
    fuzzenv::AppendRecord(out, rec);
}

// Two cars differ only in their id and the last byte of their address. The geofence event in
// LinkClientSeeds writes BUS01's address out as text, ending in 01, so it has to follow if these
// bytes change.
linkproto::CarStatusRecord SeedCar(const char* id, uint8_t macLast) {
    using namespace linkproto;
    CarStatusRecord rec{};
    SetText(rec.car.carId, id);
    SetText(rec.car.model, "MDVR");
    SetText(rec.car.version, "1.0.3");
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, macLast};
    std::memcpy(rec.car.mac, mac, 6);
    const uint8_t ip[4] = {1, 0, 0, 127};  // as a DVR sends it: reversed
    std::memcpy(rec.car.ip, ip, 4);
    rec.car.channels = 4;
    SetText(rec.longitude, "11403.5678E");
    SetText(rec.latitude, "2232.1234N");
    rec.speed = 60;
    return rec;
}

// Sessions as the DVR, PC-client, phone, relay and clip simulators hold
// them with the server: link 0 the login port (a DVR), 1 a client, 2 a
// phone, 3 and 4 the relay port (the DVR's stream and a viewer), 6 the
// clip server.
std::vector<Bytes> LinkServerSeeds() {
    using namespace linkproto;
    // Each seed is one whole session, and its steps build on each other: the logins come first and
    // the packets that depend on them after. Cutting or moving an early step changes what the
    // later ones can reach.
    std::vector<Bytes> out;
    const CarStatusRecord car = SeedCar("BUS01", 1);
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_DOOR_OPEN;
    ev.alarm = 3;
    const Bytes events = EncodeEventBlock(ev);
    const Bytes gop = SmallGop(1700000000);

    Bytes dvr;
    Step(dvr, 0, MakeDvrLogin(false, car.car, "accEast", "pwEast"));
    Step(dvr, 0, MakeStatusPacket(CMD_DVR_STATUS, 0, car, {}));
    // The same status again, now with events, so the car is first reported without any and then
    // with some.
    Step(dvr, 0, MakeStatusPacket(CMD_DVR_STATUS, 0, car, events));
    Step(dvr, 0, AsBytes(MakeVideoEvent(0x3)));
    Step(dvr, 0, MakeDvrLogin(true, car.car, "accEast", "pwEast"));
    out.push_back(dvr);

    Bytes client;
    // The DVR logs in before the client, so the car that the client lists and later names as a
    // target is already there.
    Step(client, 0, MakeDvrLogin(false, car.car, "accEast", "pwEast"));
    Step(client, 1, AsBytes(MakeClientLogin(false, "accEast", "pwEast")));
    Step(client, 1, AsBytes(MakeHeader(0, CMD_GROUP_LIST, 0)));
    Step(client, 0, MakeStatusPacket(CMD_DVR_STATUS, 0, car, events));
    pckNatReq bypass{};
    // The header is made by hand, so its length must be the size of the body that follows it,
    // without the header itself.
    bypass.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
    bypass.body.target = car.car;
    Step(client, 1, AsBytes(bypass));
    nPacket dvrReg{};
    dvrReg.hdr = MakeHeader(0, CMD_BYPASS, sizeof(NatShortBody));
    // Both ends register on the relay before anything streams: the DVR on link 3 with role 0, then
    // the viewer on link 4 with role 1. The viewer's live request follows on link 4, the GOPs come
    // in on link 3, and the stop goes out on link 4 again.
    dvrReg.body.role = 0;
    Step(client, 3, AsBytes(dvrReg));
    nPacket viewerReg{};
    viewerReg.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(NatShortBody));
    viewerReg.body.port = kRelayPort;
    viewerReg.body.role = 1;
    Step(client, 4, AsBytes(viewerReg));
    StreamRequestBody live{};
    SetText(live.marker, "client");
    live.channelMask = 0xF;
    live.options = 0x5;
    Step(client, 4, BuildRecordPacket(Tag::kNatRequest, CMD_BYPASS, live));
    Step(client, 3, StreamData(Tag::kStreamRequest, gop, 0));
    Step(client, 3, StreamData(Tag::kStreamRequest, gop, 0));
    Step(client, 4, MakeStreamStop(CMD_STREAM_STOP, Tag::kStreamStop, 1));
    NatReqBody nat{};
    nat.port = 2202;
    nat.mode = 1;
    nat.target = car.car;
    Step(client, 1, BuildRecordPacket(Tag::kNatRequest, CMD_NAT_PORT, nat));
    // The buffer starts out zeroed and only the CarInfo part is filled, so the 12 bytes behind it
    // stay zero.
    Bytes info(sizeof(CarInfo) + 12, 0);
    std::memcpy(info.data(), &car.car, sizeof(CarInfo));
    Step(client, 1, BuildPacket(7, CMD_DEVICE_INFO, info.data(), info.size(), 1));
    Step(client, 1, AsBytes(MakeClientLogin(true, "accEast", "pwEast")));
    out.push_back(client);

    Bytes phone;
    // This session stands on its own: no DVR logs in before the phone.
    Step(phone, 2, MakeAppLogin(false, "accEast", "pwEast", "token-0123456789", 1, 0x4001, 1700000000));
    Step(phone, 2, AsBytes(MakeVideoEvent(0x7)));
    Step(phone, 2, MakeAppLogin(true, "accEast", "pwEast", "", 1, 0, 0));
    out.push_back(phone);

    Bytes clip;
    Step(clip, 0, MakeDvrLogin(false, car.car, "accEast", "pwEast"));
    Step(clip, 6, MakeStatusPacket(CMD_CLIP_BEGIN, 0, car, events));
    for (int i = 0; i < 3; ++i) {
        pckRqt head{};
        // more is 1 for the first two parts and 0 for the third, which marks the end of the clip.
        head.more = i < 2 ? 1 : 0;
        head.gopLength = uint32_t(gop.size());
        Bytes body(sizeof head + gop.size());
        std::memcpy(body.data(), &head, sizeof head);
        std::memcpy(body.data() + sizeof head, gop.data(), gop.size());
        Step(clip, 6, BuildPacket(0, CMD_STREAM_DATA, body.data(), body.size()));
    }
    const std::string path = "BUS01/clip.dvr";
    // The length takes in the string's terminating zero, so the path arrives as a terminated text.
    Step(clip, 6, BuildPacket(0, CMD_CLIP_FETCH, path.data(), path.size() + 1));
    out.push_back(clip);
    return out;
}

// What a server sends a logged-in PC client: the group's cars in keep-alive
// and group-list tables, status pushes with events, a geofence event, NAT
// and bypass answers and acknowledgements.
std::vector<Bytes> LinkClientSeeds() {
    using namespace linkproto;
    std::vector<Bytes> out;
    const CarStatusRecord a = SeedCar("BUS01", 1), b = SeedCar("BUS02", 2);
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_TPMS | EVT_DOOR_OPEN;
    ev.alarm = 3;
    ev.tpms = 1;
    const Bytes events = EncodeEventBlock(ev);
    // Writes the length of the tail into the record's eventCount, so a reader knows where the next
    // row begins. The field is one byte, so the tail must stay under 256 bytes; an empty tail
    // gives a bare record with a count of 0.
    auto raw = [](const CarStatusRecord& r, const Bytes& tail) {
        Bytes one = AsBytes(r);
        one[offsetof(CarStatusRecord, eventCount)] = uint8_t(tail.size());
        one.insert(one.end(), tail.begin(), tail.end());
        return one;
    };
    // The first table mixes a bare row with one that has events, so its rows differ in length. The
    // closing keep-alive lists only BUS01, after BUS02 has been listed and has sent a status.
    std::vector<Bytes> session = {
        MakeRecordTable(CMD_KEEPALIVE, Tag::kKeepAlive, {raw(a, {}), raw(b, events)}),
        MakeRecordTable(CMD_GROUP_LIST, 0, {AsBytes(a), AsBytes(b)}),
        MakeStatusPacket(CMD_STATUS_PUSH, 0, b, events),
        AsBytes(MakeGeofenceEvent("BUS01", "00-1a-2b-3c-4d-01", 1, 1700000000)),
        MakeRecordTable(CMD_KEEPALIVE, Tag::kKeepAlive, {raw(a, {})}),
    };
    Bytes s1;
    for (const Bytes& p : session) fuzzenv::AppendRecord(s1, p);
    out.push_back(s1);

    Bytes s2;
    NatShortBody port{};
    port.port = 2202;
    fuzzenv::AppendRecord(s2, BuildRecordPacket(Tag::kNatRequest, CMD_NAT_PORT, port));
    nPacket bypass{};
    bypass.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatShortBody));
    bypass.body.port = kRelayPort;
    bypass.body.role = 1;
    fuzzenv::AppendRecord(s2, AsBytes(bypass));
    fuzzenv::AppendRecord(s2, AsBytes(MakeAck(MakeHeader(Tag::kNatRequest, CMD_NAT_PORT, 68), ACK_REQUEST_REFUSED)));
    // A table without any rows: a group with no cars.
    fuzzenv::AppendRecord(s2, MakeRecordTable(CMD_GROUP_LIST, 0, {}));
    out.push_back(s2);

    Bytes s3;  // the server refuses the session after all
    fuzzenv::AppendRecord(s3, MakeStatusPacket(CMD_STATUS_PUSH, 0, a, events));
    fuzzenv::AppendRecord(s3, AsBytes(MakeAck(MakeHeader(Tag::kLogin, CMD_LOGIN, 96), ACK_LOGIN_REFUSED)));
    out.push_back(s3);
    return out;
}

// CarList.ini as a server writes it, and as people edit it.
std::vector<Bytes> CarListSeeds() {
    // Entry 0 is complete. Entry 1 has a quoted id with a blank at its end and empty coordinates.
    // Entry 2 has no group and an address that can't be parsed, yet CarNum still counts it.
    std::string two =
        "[GroupID_0]\r\nCarNum=3\r\n[CAR_LIST]\r\n"
        "GroupName_0=east\r\nCarUID_0=00-1a-2b-3c-4d-01\r\nCarID_0=BUS01\r\nCarIP_0=127.0.0.1\r\n"
        "CarLatitude_0=22.5372\r\nCarlongitude_0=114.0595\r\nModel_0=MDVR\r\n"
        "GroupName_1=west\r\nCarUID_1=00-1a-2b-3c-4d-02\r\nCarID_1=\"BUS 02 \"\r\nCarIP_1=10.0.0.7\r\n"
        "CarLatitude_1=\r\nCarlongitude_1=\r\nModel_1=X\r\n"
        "CarUID_2=not-a-mac\r\nCarID_2=LOST\r\n";
    // Keys in lower case, the address in upper-case hex, bare LF lines and a UTF-8 name without a
    // byte order mark.
    std::string wide = "[groupid_0]\ncarnum=1\n[car_list]\ncaruid_0=00-1A-2B-3C-4D-0F\ncarid_0=\xE8\xBD\xA6\n";
    return {Text(two), Text(wide), Utf16(u"[GroupID_0]\r\nCarNum=1\r\n[CAR_LIST]\r\nCarUID_0=00-1a-2b-3c-4d-05\r\nCarID_0=\u8f66\r\n")};
}

// The talkback link. Mode 0: what a PC sends the DVR's receiver (a talk,
// then an upload); modes 1 and 2: what a DVR answers the PC's library for
// an upload of 3000 bytes and for a talk, tags as the library numbers them.
std::vector<Bytes> TalkbackSeeds() {
    using namespace sonvari;
    std::vector<Bytes> out;
    // Shared by the talk and the upload, which changes only the purpose; the audio fields stay as
    // the talk set them.
    SonvariHello hello{};
    std::memcpy(hello.magic, "SNVR", 4);
    hello.version = kWireVersion;
    hello.purpose = PURPOSE_TALKBACK;
    // The explicit length matters because the address begins with a zero byte, at which a text
    // copy would stop.
    std::memcpy(hello.mac, "\x00\x1A\x2B\x3C\x4D\x5E", 6);
    CopyText(hello.carName, sizeof hello.carName, "CAR-FUZZ");
    hello.sampleRate = 8000;
    hello.bitsPerSample = 16;
    hello.channels = 1;
    hello.frameMs = 20;
    Bytes talk{0};
    fuzzenv::AppendRecord(talk, BuildRequest(OP_HELLO, 1, &hello, sizeof hello));
    // Requests are numbered from 1 in order; the audio packets carry tag 0 and use up no number,
    // so the stop that follows them is 3.
    fuzzenv::AppendRecord(talk, BuildRequest(OP_TALK_START, 2));
    for (uint32_t i = 0; i < 3; ++i) {
        SonvariAudioHead head{i, 160};
        // 160 samples are one frame of the hello above: 8000 per second times 20 ms. As 16-bit
        // samples they take 320 bytes.
        std::vector<int16_t> pcm(160);
        // The ramp runs on across the frames: the second one starts at 160 * 3 = 480, and the last
        // sample is 479 * 3 = 1437, well within 16 bits.
        for (size_t n = 0; n < pcm.size(); ++n) pcm[n] = int16_t((i * 160 + n) * 3);
        fuzzenv::AppendRecord(talk, BuildRequest2(OP_AUDIO, 0, &head, sizeof head, pcm.data(), pcm.size() * 2));
    }
    fuzzenv::AppendRecord(talk, BuildRequest(OP_TALK_STOP, 3));
    fuzzenv::AppendRecord(talk, BuildRequest(OP_BYE, 4));
    out.push_back(talk);

    Bytes upload{3};
    hello.purpose = PURPOSE_UPLOAD;
    fuzzenv::AppendRecord(upload, BuildRequest(OP_HELLO, 1, &hello, sizeof hello));
    const std::string content = "firmware image for the fuzz target\n";
    SonvariFileBegin begin{};
    begin.size = content.size();
    begin.chunk = kMaxChunk;
    CopyText(begin.name, sizeof begin.name, "update.bin");
    fuzzenv::AppendRecord(upload, BuildRequest(OP_FILE_BEGIN, 2, &begin, sizeof begin));
    // The content is 35 bytes and goes out in a single data request, so that request starts at
    // offset 0.
    const uint64_t offset = 0;
    fuzzenv::AppendRecord(upload, BuildRequest2(OP_FILE_DATA, 3, &offset, sizeof offset, content.data(), content.size()));
    SonvariFileEnd end{};
    end.size = content.size();
    // Hashed over the very bytes sent as file data. The size and the hash in the end record both
    // have to match them for the upload to be consistent.
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), end.sha256);
    fuzzenv::AppendRecord(upload, BuildRequest(OP_FILE_END, 4, &end, sizeof end));
    fuzzenv::AppendRecord(upload, BuildRequest(OP_BYE, 5));
    out.push_back(upload);

    // Every answer names the same car and address as the hello does, so a sequence differs only in
    // operation, tag, result and value.
    auto answer = [](uint8_t op, uint16_t tag, uint32_t result, uint64_t value) {
        SonvariAnswer a{};
        a.result = result;
        a.value = value;
        std::memcpy(a.mac, "\x00\x1A\x2B\x3C\x4D\x5E", 6);
        CopyText(a.carId, sizeof a.carId, "CAR-FUZZ");
        return BuildAnswer(op, tag, a);
    };
    Bytes up{1};
    fuzzenv::AppendRecord(up, answer(OP_HELLO, 1, RES_OK, 0));
    fuzzenv::AppendRecord(up, answer(OP_FILE_BEGIN, 2, RES_OK, 0));
    // The value is the full 3000 bytes, so the data answer reports the upload as complete before
    // the end answer confirms it.
    fuzzenv::AppendRecord(up, answer(OP_FILE_DATA, 3, RES_OK, 3000));
    fuzzenv::AppendRecord(up, answer(OP_FILE_END, 4, RES_OK, 3000));
    out.push_back(up);
    Bytes refused{4};
    fuzzenv::AppendRecord(refused, answer(OP_HELLO, 1, RES_OK, 0));
    fuzzenv::AppendRecord(refused, answer(OP_FILE_BEGIN, 2, RES_REFUSED, 0));
    out.push_back(refused);
    Bytes spoken{2};
    fuzzenv::AppendRecord(spoken, answer(OP_HELLO, 1, RES_OK, 0));
    fuzzenv::AppendRecord(spoken, answer(OP_TALK_START, 2, RES_OK, 0));
    // The two notes carry tag 0 because they answer no request; the keep-alive after them takes 3,
    // the number after the talk start.
    fuzzenv::AppendRecord(spoken, answer(OP_NOTE_BUSY, 0, RES_OK, 0));
    fuzzenv::AppendRecord(spoken, answer(OP_NOTE_FREE, 0, RES_OK, 0));
    fuzzenv::AppendRecord(spoken, answer(OP_KEEPALIVE, 3, RES_OK, 0));
    out.push_back(spoken);
    return out;
}

}  // namespace

// The kind picks one builder, which returns its seeds in memory, and they are written out at the
// end. Exit code 2 means a wrong call, 1 that the seeds could not be made or saved.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <kind> <folder>\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1], folder = argv[2];
    std::error_code ec;
    // The error code is not looked at here: a folder that couldn't be made shows up when the first
    // seed is saved.
    std::filesystem::create_directories(folder, ec);
    std::vector<Bytes> seeds;
    if (kind == "gop") {
        // Asking for the units first runs the encoder, so a missing one ends the run with a clear
        // message before any GOP is built.
        if (Units().empty()) {
            std::fprintf(stderr, "cannot encode H.264 (libx264 missing?)\n");
            return 1;
        }
        seeds = GopSeeds();
    } else if (kind == "recorder") {
        const std::string scratch = fixtures::TempDir("fuzz-seeds");
        seeds = RecorderSeeds(scratch);
        // The builder has read the files back into memory by now, so the folder can go. A failed
        // removal doesn't fail the run.
        std::filesystem::remove_all(scratch, ec);
    } else if (kind == "linkproto") {
        seeds = LinkSeeds();
    } else if (kind == "frame") {
        seeds = FrameSeeds();
    } else if (kind == "ini") {
        seeds = IniSeeds();
    } else if (kind == "lang") {
        seeds = LangSeeds();
    } else if (kind == "push") {
        seeds = PushSeeds();
    } else if (kind == "rawdisk") {
        const std::string scratch = fixtures::TempDir("fuzz-seeds");
        seeds = RawDiskSeeds(scratch);
        std::filesystem::remove_all(scratch, ec);
    } else if (kind == "netsrc") {
        seeds = NetSrcSeeds();
    } else if (kind == "linkserver") {
        seeds = LinkServerSeeds();
    } else if (kind == "linkclient") {
        seeds = LinkClientSeeds();
    } else if (kind == "carlist") {
        seeds = CarListSeeds();
    } else if (kind == "talkback") {
        seeds = TalkbackSeeds();
    } else if (kind == "presence") {
        seeds = PresenceSeeds();
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    // An empty list is also how the recorder and disk builders report that a fixture failed.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds written\n");
        return 1;
    }
    // Names count from 0, as in gop-seed-0, so a second run replaces its own files. The folder
    // isn't cleared first: seeds with higher numbers from a longer list stay in it.
    for (size_t i = 0; i < seeds.size(); ++i)
        if (!Save(folder, kind + "-seed-" + std::to_string(i), seeds[i])) {
            std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
            return 1;
        }
    std::printf("%zu %s seeds in %s\n", seeds.size(), kind.c_str(), folder.c_str());
    return 0;
}
