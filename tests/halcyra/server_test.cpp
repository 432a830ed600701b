// End-to-end tests of the link server: the library's listeners on ports
// 1200-1204, DVR / PC-client / phone simulators on loopback, and a test
// server-event handler that decides the logins.
#include "linklib/halcyra/link_object.h"
#include "linkproto/device_block.h"
#include "tests/halcyra/server_fixture.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace linkproto;
using namespace std::chrono_literals;
using halcyratest::Recorded;
using halcyratest::State;
using qpsim::DvrConfig;
using qpsim::DvrSim;
using qpsim::PcClientSim;
using qpsim::PhoneSim;

namespace {

// How long an answer that must come is waited for: generous, since the
// waits end as soon as it arrives and a loaded machine can be slow.
constexpr auto kWait = 15s;
constexpr auto kQuiet = 300ms;  // how long "nothing arrives" is watched

DvrConfig Dvr(const std::string& carId, const std::string& account, std::array<uint8_t, 4> ip = {127, 0, 0, 1},
              uint16_t port = kLoginPort) {
    DvrConfig c;
    c.carId = carId;
    c.account = account;
    c.password = "pw";
    c.port = port;
    std::memcpy(c.ip, ip.data(), 4);
    c.mac[5] = uint8_t(carId.empty() ? 0 : carId.back());
    return c;
}

EventBlock Alarm() {
    EventBlock e;
    e.EventFlags = EVT_ALARM;
    e.alarm = 0x5;
    return e;
}

PacketHeader Hdr(const std::vector<uint8_t>& p) {
    PacketHeader h{};
    if (p.size() >= sizeof h) std::memcpy(&h, p.data(), sizeof h);
    return h;
}

CarStatusRecord RecordOf(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    CarStatusRecord r{};
    if (bytes.size() >= offset + sizeof r) std::memcpy(&r, bytes.data() + offset, sizeof r);
    return r;
}

uint32_t AckResultOf(const std::vector<uint8_t>& p) {
    uint32_t r = 0;
    if (p.size() >= 16) std::memcpy(&r, p.data() + 12, 4);
    return r;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Status pushes a client has received so far, raw (the simulator keeps
// them out of its inbox).
std::vector<std::vector<uint8_t>> PushesOf(const PcClientSim& c) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : c.Received())
        if (Hdr(p).Command == CMD_STATUS_PUSH) out.push_back(p);
    return out;
}

std::vector<std::vector<uint8_t>> WaitPushes(const PcClientSim& c, size_t n,
                                             std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto got = PushesOf(c);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        got = PushesOf(c);
    }
    return got;
}

// A PC client that asks for a keep-alive and returns the raw answer.
std::vector<uint8_t> KeepAliveRaw(PcClientSim& c, std::chrono::milliseconds timeout = kWait) {
    PacketHeader h = MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0);
    if (!c.SendRecord(h)) return {};
    return c.WaitCommand(CMD_KEEPALIVE, timeout);
}

class HalcyraServer : public ::testing::Test {
protected:
    void SetUp() override {
        State().Reset();
        State().ForgetEarlierLinks();
        ASSERT_TRUE(zInitServer(&halcyratest::TestServerProc));
    }
    void TearDown() override {
        // Every link a test opened is closed by now; wait until the server
        // has seen them go so the next test starts with empty tables.
        EXPECT_TRUE(State().WaitAllClosed()) << State().OpenLinks();
        zUninitServer();
    }

    // A logged-in DVR that has reported once (so it is known by car id).
    std::unique_ptr<DvrSim> OnlineDvr(const std::string& carId, const std::string& account, int group,
                                      uint16_t port = kLoginPort) {
        {
            std::lock_guard<std::mutex> g(State().mu);
            State().dvrGroups[account] = group;
        }
        auto d = std::make_unique<DvrSim>(Dvr(carId, account, {127, 0, 0, 1}, port));
        EXPECT_EQ(d->Login(), ACK_OK);
        size_t before = State().Events(SVR_DVR_STATUS).size();
        EXPECT_TRUE(d->SendStatus());
        EXPECT_TRUE(State().WaitCount(SVR_DVR_STATUS, before + 1));
        return d;
    }
    std::unique_ptr<PcClientSim> Client(const std::string& user, int group, uint16_t port = kLoginPort) {
        {
            std::lock_guard<std::mutex> g(State().mu);
            if (group != -1) State().clientGroups[user] = group;
        }
        auto c = std::make_unique<PcClientSim>("127.0.0.1", port);
        EXPECT_EQ(c->Login(user, "pw"), group == -1 ? uint32_t(ACK_LOGIN_REFUSED) : uint32_t(ACK_OK));
        return c;
    }
};

// ---- exports ------------------------------------------------------------------------

TEST(HalcyraExports, AllNamesBindAndUnbuiltServicesFailCleanly) {
    std::string path = std::string(QP_BIN_DIR) + "/libHalcyra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {
        "zInitServer", "zUninitServer", "zSetVideoEvent", "zSetGroupList", "zSendGeoFenceEventToPcClient",
        "zGetDeviceInfo", "zSetDeviceCtrl", "zSetVideoProc", "zLogin", "zLogout", "zNatConnect", "zNatReady",
        "zByPass", "zByPassReq", "zRconnectReq", "zInitAPNs", "zInitAPNsFeedback", "zConnectAPNs",
        "zDisconnectAPNs", "zConnectAPNsFeedback", "zDisconnectAPNsFeedback", "zAPNPush",
        "zGetInactiveTokenList", "zGCMPush", "HalcyraInfo", "zUpDataCarListBuf"};
    static_assert(sizeof names / sizeof names[0] == 26);
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;

    char v[19] = {}, t[19] = {}, d[19] = {};
    auto info = reinterpret_cast<int (*)(char*, char*, char*)>(dlsym(lib, "HalcyraInfo"));
    ASSERT_NE(info, nullptr);
    info(v, t, d);
    EXPECT_STREQ(v, "5.9");
    EXPECT_STREQ(t, "09:55:18");
    EXPECT_STREQ(d, "Sep  5 2018");
    dlclose(lib);

    EXPECT_FALSE(zInitServer(nullptr));
    EXPECT_FALSE(zLogin("127.0.0.1", 1200, "u", "p", nullptr));
    EXPECT_FALSE(zLogout());
    int kind = 7, terr = 7, ecode = 7;
    NetPlayParam param{};
    uint8_t mac[6] = {};
    EXPECT_EQ(zNatConnect(mac, "CAR", 0, nullptr, &kind, &terr, &ecode, param), -1);
    EXPECT_FALSE(zByPassReq(mac, "CAR"));
    EXPECT_FALSE(zRconnectReq(0, mac, "CAR", 2201, 3));
    EXPECT_FALSE(zSetVideoProc(nullptr));
    EXPECT_FALSE(zInitAPNs("127.0.0.1:2195", "/nonexistent.pem"));
    EXPECT_FALSE(zAPNPush("00", "{}"));
    char buf[38];
    EXPECT_LE(zGetInactiveTokenList(buf, sizeof buf), 0);
    EXPECT_NE(zGCMPush(nullptr, "{}"), 0);  // 0 would claim the message was sent
    EXPECT_TRUE(zUpDataCarListBuf(0));

    // Argument errors of the server exports.
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(zSetGroupList(0, 0, data));
    EXPECT_FALSE(zSetGroupList(0, 4, nullptr));
    uint8_t shortReq[60] = {};
    EXPECT_EQ(zSetDeviceCtrl(shortReq, sizeof shortReq), -1);
    EXPECT_EQ(zSetDeviceCtrl(nullptr, 100), -1);
    EXPECT_FALSE(zGetDeviceInfo(nullptr));
    EXPECT_TRUE(zSendGeoFenceEventToPcClient(nullptr, nullptr, 0, 0));
    EXPECT_STREQ(AckErrorStepText(26), "I/O Control set device");
    EXPECT_STREQ(AckErrorStepText(27), "unknown error");
}

TEST(HalcyraExports, InitTwiceFailsAndPortInUseClosesWhatItOpened) {
    ASSERT_TRUE(zInitServer(&halcyratest::TestServerProc));
    EXPECT_FALSE(zInitServer(&halcyratest::TestServerProc));  // listeners already open
    zUninitServer();

    // Port 1202 taken by someone else: the call fails and 1200/1201 are free again.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1202);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_FALSE(zInitServer(&halcyratest::TestServerProc));
    close(fd);
    EXPECT_TRUE(zInitServer(&halcyratest::TestServerProc));
    zUninitServer();
}

// ---- logins ---------------------------------------------------------------------------

// A link that does not log in within the bound is closed, whether it says
// nothing, talks without logging in, or was refused; logged-in links stay.
// No port takes a frame above the control cap from a logged-in client:
// only a relay's DVR stream link carries GOPs (the relay tests stream them).
TEST_F(HalcyraServer, LinksThatDoNotLogInAreClosedAndControlPortsCapTheirFrames) {
    zUninitServer();
    ::setenv("QP_LOGIN_TIMEOUT_MS", "700", 1);
    const bool restarted = zInitServer(&halcyratest::TestServerProc);
    ::unsetenv("QP_LOGIN_TIMEOUT_MS");  // the listeners keep what they were given
    ASSERT_TRUE(restarted);
    auto closedIn = [](const std::vector<Recorded>& ev, int reason) {
        size_t n = 0;
        for (auto& e : ev) n += e.code == DISCONNECT && e.d == reason;
        return n;
    };
    auto countClosed = [&](int reason) { return closedIn(State().Events(DISCONNECT), reason); };

    auto member = Client("member", 3);
    auto refused = Client("stranger", -1);
    qpsim::SimLink talker;                  // talks, never logs in
    ASSERT_TRUE(talker.Connect("127.0.0.1", 1201));
    ASSERT_TRUE(talker.SendRecord(MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0)));
    qpsim::SimLink silent;                  // connected, says nothing
    ASSERT_TRUE(silent.Connect("127.0.0.1", 1202));

    EXPECT_TRUE(refused->WaitClosed(kWait));
    EXPECT_TRUE(talker.WaitClosed(kWait));
    EXPECT_TRUE(silent.WaitClosed(kWait));
    EXPECT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) { return closedIn(ev, ETIMEDOUT) >= 3; }));
    EXPECT_EQ(countClosed(ETIMEDOUT), 3u);
    // Well past the bound, the member is still served.
    EXPECT_TRUE(member->Connected());
    EXPECT_EQ(KeepAliveRaw(*member).size(), 12u);

    // A control port closes a link that sends a frame over its cap, and so
    // does the relay port for a link that logged in there.
    std::vector<uint8_t> big(halcyra::LinkObject::kControlFrameCap + 1, 0x11);
    std::memcpy(big.data(), "client", 7);
    const PacketHeader h = MakeHeader(0, CMD_KEEPALIVE, uint32_t(big.size()));
    std::vector<uint8_t> packet = Bytes(&h, sizeof h);
    packet.insert(packet.end(), big.begin(), big.end());
    auto onRelay = Client("member", 3, kRelayPort);
    ASSERT_TRUE(onRelay->Send(packet));
    ASSERT_TRUE(member->Send(packet));
    EXPECT_TRUE(member->WaitClosed(kWait));
    EXPECT_TRUE(onRelay->WaitClosed(kWait));
    EXPECT_TRUE(
        State().WaitFor([&](const std::vector<Recorded>& ev) { return closedIn(ev, EMSGSIZE) == 2; }));
}

TEST_F(HalcyraServer, DvrLoginsAcceptedByGroupAndRefusedByMinusOne) {
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().dvrGroups = {{"zero", 0}, {"five", 5}, {"neg", -1}};
    }
    struct Case {
        std::string account;
        uint16_t port;
        uint32_t ack;
    } cases[] = {
        {"zero", 1200, ACK_OK},             // group 0 is a group, not a refusal
        {"five", 1204, ACK_OK},             // every listener takes logins
        {"neg", 1201, ACK_LOGIN_REFUSED},
        {"unknown", 1203, ACK_LOGIN_REFUSED},
    };
    std::vector<std::unique_ptr<DvrSim>> dvrs;
    for (const Case& c : cases) {
        dvrs.push_back(std::make_unique<DvrSim>(Dvr("CAR-" + c.account, c.account, {127, 0, 0, 1}, c.port)));
        EXPECT_EQ(dvrs.back()->Login(), c.ack) << c.account;
    }
    auto logins = State().Events(SVR_DVR_LOGIN);
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[0].bytes.size(), 132u);  // the whole login packet
    EXPECT_EQ(Hdr(logins[0].bytes).BodyLength, 120u);

    // A refused DVR's reports are not taken; an accepted one's are.
    dvrs[2]->SendStatus();
    dvrs[0]->SendStatus();
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 1));
    std::this_thread::sleep_for(kQuiet);
    auto st = State().Events(SVR_DVR_STATUS);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(RecordOf(st[0].bytes).car.carId, std::string("CAR-zero"));

    // Logouts: decided by the program, the link stays open either way.
    EXPECT_EQ(dvrs[0]->Logout(), ACK_OK);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().logoutResult = 0;
    }
    EXPECT_EQ(dvrs[1]->Logout(), ACK_LOGOUT_REFUSED);
    EXPECT_TRUE(dvrs[0]->Connected());
    EXPECT_EQ(State().Events(SVR_DVR_LOGOUT).size(), 2u);
}

TEST_F(HalcyraServer, ClientLoginsGroupListAndRefusedClientsGetNothing) {
    uint8_t list[40 + 108] = {};
    list[2] = 1;
    ASSERT_TRUE(zSetGroupList(0, sizeof list, list));

    auto ok = Client("alice", 3);
    auto groupList = ok->WaitCommand(CMD_GROUP_LIST, kWait);
    ASSERT_EQ(groupList.size(), 12 + sizeof list);  // sent right after the accepted login
    EXPECT_EQ(Hdr(groupList).BodyLength, sizeof list);

    auto refused = Client("mallory", -1);
    // The refused client takes no entry: it gets no keep-alive answer, no
    // group list on request and no stream list.
    PacketHeader ka = MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0);
    PacketHeader gl = MakeHeader(0, CMD_GROUP_LIST, 0);
    PacketHeader sl = MakeHeader(0, CMD_STREAM_LIST, 0);
    refused->SendRecord(ka);
    refused->SendRecord(gl);
    refused->SendRecord(sl);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(refused->WaitCommand(CMD_KEEPALIVE, 10ms).empty());
    EXPECT_TRUE(refused->WaitCommand(CMD_GROUP_LIST, 10ms).empty());
    EXPECT_TRUE(refused->WaitCommand(CMD_STREAM_LIST, 10ms).empty());
    // A good login after the refusal on the same link is entered with its
    // group.
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().clientGroups["mallory"] = 3;
    }
    EXPECT_EQ(refused->Login("mallory", "pw"), ACK_OK);
    EXPECT_EQ(refused->WaitCommand(CMD_GROUP_LIST, kWait).size(), 12 + sizeof list);
    refused->SendRecord(ka);
    EXPECT_EQ(refused->WaitCommand(CMD_KEEPALIVE, kWait).size(), 12u);
    refused->SendRecord(sl);
    EXPECT_FALSE(refused->WaitCommand(CMD_STREAM_LIST, kWait).empty());

    // The accepted clients get answers; a later group list reaches every
    // client entry.
    EXPECT_EQ(KeepAliveRaw(*ok).size(), 12u);  // no DVR node at all: bare header
    ASSERT_TRUE(ok->SendRecord(gl));
    EXPECT_FALSE(ok->WaitCommand(CMD_GROUP_LIST, kWait).empty());
    uint8_t list2[40] = {};
    ASSERT_TRUE(zSetGroupList(0, sizeof list2, list2));
    EXPECT_EQ(ok->WaitCommand(CMD_GROUP_LIST, kWait).size(), 52u);
    EXPECT_EQ(refused->WaitCommand(CMD_GROUP_LIST, kWait).size(), 52u);

    // Acknowledgements echo the request's tag and sub-code.
    pckLogIn odd = MakeClientLogin(false, "alice", "pw");
    odd.hdr.Tag = 5;
    odd.hdr.SubCode = 9;
    ASSERT_TRUE(ok->SendRecord(odd));
    auto ack = ok->WaitCommand(CMD_ACK, kWait, 5);
    ASSERT_EQ(ack.size(), 16u);
    EXPECT_EQ(Hdr(ack).SubCode, 9);
    EXPECT_EQ(Hdr(ack).BodyLength, 4u);

    // Logouts decided by the program.
    EXPECT_EQ(ok->Logout(), ACK_OK);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().logoutResult = 0;
    }
    EXPECT_EQ(ok->Logout(), ACK_LOGOUT_REFUSED);
}

TEST_F(HalcyraServer, PhoneLoginsAndLogouts) {
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().appGroups = {{"phone-ok", 2}};
    }
    PhoneSim good("127.0.0.1", 1202), bad("127.0.0.1", 1200);
    PhoneSim::Registration reg;
    reg.token = "0123456789abcdef";
    EXPECT_EQ(good.Login("phone-ok", "pw", reg), ACK_OK);
    EXPECT_EQ(bad.Login("phone-bad", "pw", {}), ACK_LOGIN_REFUSED);
    auto logins = State().Events(SVR_APP_LOGIN);
    ASSERT_EQ(logins.size(), 2u);
    // The whole packet reaches the program: registration data and credentials.
    EXPECT_EQ(halcyratest::FieldText(logins[0].bytes.data() + logins[0].bytes.size() - 64, 32), "phone-ok");
    EXPECT_TRUE(good.WaitCommand(CMD_GROUP_LIST, kQuiet).empty());  // phones get no group list

    EXPECT_EQ(good.Logout(), ACK_OK);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().logoutResult = 0;
    }
    EXPECT_EQ(good.Logout(), ACK_LOGOUT_REFUSED);
}

// ---- status ---------------------------------------------------------------------------

TEST_F(HalcyraServer, StatusIsCorrectedStoredAndFollowedOnceByTheVideoEvent) {
    ASSERT_TRUE(zSetVideoEvent(0, 0x4013));
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().dvrGroups = {{"acct", 1}};
    }
    // One DVR claims an address that is not its peer's, one tells the truth.
    DvrSim liar(Dvr("LIAR", "acct", {10, 0, 0, 7}));
    DvrSim honest(Dvr("HONEST", "acct", {127, 0, 0, 1}, 1201));
    ASSERT_EQ(liar.Login(), ACK_OK);
    ASSERT_EQ(honest.Login(), ACK_OK);

    // A report with the clip flag set: the server clears it.
    CarStatusRecord rec = liar.Record();
    rec.clipFlag = 1;
    rec.linkFlags = 0x20;
    ASSERT_TRUE(liar.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, {})));
    CarStatusRecord hrec = honest.Record();
    hrec.linkFlags = 0x20;
    ASSERT_TRUE(honest.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, hrec, {})));
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 2));

    for (const Recorded& e : State().Events(SVR_DVR_STATUS)) {
        CarStatusRecord r = RecordOf(e.bytes);
        EXPECT_EQ(e.c, 108);
        const uint8_t loop[4] = {127, 0, 0, 1};
        EXPECT_EQ(std::memcmp(r.car.ip, loop, 4), 0) << r.car.carId;
        EXPECT_EQ(r.clipFlag, 0);
        if (std::string(r.car.carId) == "LIAR")
            EXPECT_EQ(r.linkFlags, 1);
        else
            EXPECT_EQ(r.linkFlags, 0x20);  // kept as sent
    }

    // The video-event packet follows the first report of each DVR only.
    auto ve = liar.WaitCommand(CMD_VIDEO_EVENT, kWait);
    ASSERT_EQ(ve.size(), 16u);
    uint32_t mask;
    std::memcpy(&mask, ve.data() + 12, 4);
    EXPECT_EQ(mask, 0x4013u);
    ASSERT_TRUE(liar.SendStatus());
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 3));
    EXPECT_TRUE(liar.WaitCommand(CMD_VIDEO_EVENT, kQuiet).empty());

    // A new setting goes to every logged-in DVR at once.
    ASSERT_TRUE(zSetVideoEvent(0, 0x7));
    EXPECT_FALSE(liar.WaitCommand(CMD_VIDEO_EVENT, kWait).empty());
    EXPECT_FALSE(honest.WaitCommand(CMD_VIDEO_EVENT, kWait).empty());
}

TEST_F(HalcyraServer, EventReportsArePushedOnlyToTheReportingDvrsGroup) {
    auto dvrA = OnlineDvr("CAR-A", "acctA", 1);
    auto dvrB = OnlineDvr("CAR-B", "acctB", 2, 1203);
    auto c1 = Client("one", 1);
    auto c1b = Client("one-b", 1, 1204);
    auto c2 = Client("two", 2);
    auto refused = Client("nobody", -1);

    // Without events: stored and reported, not pushed.
    ASSERT_TRUE(dvrA->SendStatus());
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 3));

    // With events: pushed whole, with command 0x46 and the DVR's tag.
    CarStatusRecord rec = dvrA->Record();
    std::vector<uint8_t> block = EncodeEventBlock(Alarm());
    auto report = MakeStatusPacket(CMD_DVR_STATUS, 0x77, rec, block);
    ASSERT_TRUE(dvrA->Send(report));
    for (PcClientSim* c : {c1.get(), c1b.get()}) {
        auto pushes = WaitPushes(*c, 1);
        ASSERT_EQ(pushes.size(), 1u);
        const auto& push = pushes[0];
        ASSERT_EQ(push.size(), report.size());
        EXPECT_EQ(Hdr(push).Tag, 0x77);
        CarStatusRecord r = RecordOf(push, 12);
        EXPECT_STREQ(r.car.carId, "CAR-A");
        EXPECT_EQ(r.eventCount, block.size());
        EXPECT_EQ(std::vector<uint8_t>(push.begin() + 12 + 108, push.end()), block);
    }

    // A DVR of group 2 naming group 1's car is routed by its own link:
    // its report goes to group 2, never to group 1.
    CarStatusRecord spoof = dvrB->Record();
    SetText(spoof.car.carId, "CAR-A");
    ASSERT_TRUE(dvrB->Send(MakeStatusPacket(CMD_DVR_STATUS, 0, spoof, block)));
    EXPECT_EQ(WaitPushes(*c2, 1).size(), 1u);

    // A link that never logged in as a DVR cannot report.
    DvrSim stranger(Dvr("CAR-A", "none"));
    ASSERT_TRUE(stranger.Connect("127.0.0.1", kLoginPort));
    ASSERT_TRUE(stranger.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, block)));

    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(PushesOf(*c1).size(), 1u);
    EXPECT_EQ(PushesOf(*c1b).size(), 1u);
    EXPECT_EQ(PushesOf(*c2).size(), 1u);
    EXPECT_TRUE(PushesOf(*refused).empty());
    // Reports: 2 initial + A's two + B's spoof; the stranger's is not one.
    EXPECT_EQ(State().Events(SVR_DVR_STATUS).size(), 5u);
}

// Many reports in a burst, from two DVRs of one group at once: every client
// of the group gets every one, each DVR's in the order it sent them, and
// the record the server corrected (the peer's address) reaches them all.
TEST_F(HalcyraServer, BurstOfReportsReachesEveryClientOfTheGroupInOrder) {
    auto dvrA = OnlineDvr("CAR-A", "acctA", 1);
    auto dvrB = OnlineDvr("CAR-B", "acctB", 1, 1203);
    auto c1 = Client("one", 1);
    auto c1b = Client("one-b", 1, 1204);
    auto c2 = Client("two", 2);
    constexpr uint32_t kEach = 300;
    const std::vector<uint8_t> block = EncodeEventBlock(Alarm());
    auto burst = [&](DvrSim& d) {
        CarStatusRecord rec = d.Record();
        for (uint32_t n = 0; n < kEach; ++n) {
            std::memcpy(rec.spare, &n, sizeof n);
            if (!d.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, block))) return false;
        }
        return true;
    };
    bool sentA = false, sentB = false;
    std::thread a([&] { sentA = burst(*dvrA); });
    std::thread b([&] { sentB = burst(*dvrB); });
    a.join();
    b.join();
    ASSERT_TRUE(sentA && sentB);
    for (PcClientSim* c : {c1.get(), c1b.get()}) {
        auto pushes = WaitPushes(*c, 2 * kEach, 30s);
        ASSERT_EQ(pushes.size(), 2 * kEach);
        std::map<std::string, uint32_t> next;
        for (const auto& push : pushes) {
            CarStatusRecord r = RecordOf(push, 12);
            uint32_t n = 0;
            std::memcpy(&n, r.spare, sizeof n);
            EXPECT_EQ(n, next[r.car.carId]++) << r.car.carId;
            EXPECT_EQ(std::vector<uint8_t>(r.car.ip, r.car.ip + 4), (std::vector<uint8_t>{127, 0, 0, 1}));
        }
        EXPECT_EQ(next["CAR-A"], kEach);
        EXPECT_EQ(next["CAR-B"], kEach);
    }
    EXPECT_TRUE(PushesOf(*c2).empty());
}

TEST_F(HalcyraServer, KeepAliveAndStreamListCarryTheGroupsRecords) {
    auto c1 = Client("one", 1);
    auto c9 = Client("nine", 9);
    EXPECT_EQ(KeepAliveRaw(*c1).size(), 12u);  // no DVR node at all

    auto dvrA = OnlineDvr("CAR-A", "acctA", 1);
    auto dvrB = OnlineDvr("CAR-LONG-ID-0016", "acctB", 1);  // fills its 16 bytes
    auto dvrC = OnlineDvr("CAR-C", "acctC", 2);
    // B's latest report carries a long event block (more than 24 bytes);
    // it is kept whole so the next record in the answer stays aligned.
    std::vector<uint8_t> longBlock(100);
    for (size_t i = 0; i < longBlock.size(); ++i) longBlock[i] = uint8_t(i);
    ASSERT_TRUE(dvrB->Send(MakeStatusPacket(CMD_DVR_STATUS, 0, dvrB->Record(), longBlock)));
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 4));

    std::vector<StatusEntry> recs;
    ASSERT_TRUE(c1->KeepAlive(recs));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(GetText(recs[0].rec.car.carId), "CAR-A");
    EXPECT_TRUE(recs[0].events.empty());
    EXPECT_EQ(std::string(recs[1].rec.car.carId, 16), "CAR-LONG-ID-0016");
    EXPECT_EQ(recs[1].events, longBlock);

    // A group without DVR records: a 52-byte answer with count 0.
    auto empty = KeepAliveRaw(*c9);
    ASSERT_EQ(empty.size(), 52u);
    uint16_t count;
    std::memcpy(&count, empty.data() + 12 + 2, 2);
    EXPECT_EQ(count, 0);

    // Stream list: 53 bytes per entry counted, 48-byte entries.
    auto sl = c1->SendRecord(MakeHeader(6, CMD_STREAM_LIST, 0)) ? c1->WaitCommand(CMD_STREAM_LIST, kWait)
                                                                 : std::vector<uint8_t>{};
    ASSERT_EQ(Hdr(sl).BodyLength, 106u);
    EXPECT_EQ(Hdr(sl).Tag, 6);
    ASSERT_GE(sl.size(), 12u + 96u);
    StreamListEntry e;
    std::memcpy(&e, sl.data() + 12, sizeof e);
    EXPECT_EQ(GetText(e.carId), "CAR-A");
    EXPECT_EQ(std::string(e.macHex, 12), "001A2B3C4D41");  // last MAC byte is the id's last char
    EXPECT_EQ(std::string(e.idHex, 16), "4341522D41000000");
    EXPECT_EQ(e.channels, 4);
}

TEST_F(HalcyraServer, DvrNodeTableHoldsAtMost256Dvrs) {
    {
        std::lock_guard<std::mutex> g(State().mu);
        for (int i = 0; i < 258; ++i) State().dvrGroups["acct" + std::to_string(i)] = i % 4;
    }
    std::vector<std::unique_ptr<DvrSim>> dvrs(257);
    std::vector<std::thread> loggers;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 8; ++t)
        loggers.emplace_back([&, t] {
            for (int i = t; i < 256; i += 8) {
                dvrs[i] = std::make_unique<DvrSim>(
                    Dvr("CAR" + std::to_string(i), "acct" + std::to_string(i), {127, 0, 0, 1},
                        kServerPorts[i % 5]));
                if (dvrs[i]->Login() == ACK_OK) ++accepted;
            }
        });
    for (auto& t : loggers) t.join();
    EXPECT_EQ(accepted.load(), 256);

    // The program takes the 257th in, the full table still refuses it.
    dvrs[256] = std::make_unique<DvrSim>(Dvr("CAR256", "acct256"));
    EXPECT_EQ(dvrs[256]->Login(), ACK_LOGIN_REFUSED);
    EXPECT_EQ(State().Events(SVR_DVR_LOGIN).size(), 257u);

    // A DVR that leaves frees its node for the next one.
    // The close is reported before the node is freed, so the next login
    // may still find the table full for a moment.
    dvrs[0].reset();
    ASSERT_TRUE(State().WaitCount(DISCONNECT, 1));
    uint32_t result = 0;
    for (auto until = std::chrono::steady_clock::now() + kWait;
         result != ACK_OK && std::chrono::steady_clock::now() < until;) {
        DvrSim late(Dvr("CAR257", "acct257"));
        result = late.Login();
        if (result != ACK_OK) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(result, ACK_OK);
}

TEST_F(HalcyraServer, DvrThatDisconnectsLeavesTheTables) {
    auto c1 = Client("one", 1);
    auto dvr = OnlineDvr("CAR-A", "acctA", 1);
    std::vector<StatusEntry> recs;
    ASSERT_TRUE(c1->KeepAlive(recs));
    ASSERT_EQ(recs.size(), 1u);
    intptr_t dvrSocket = State().Events(SVR_DVR_LOGIN).at(0).a;

    dvr.reset();
    ASSERT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) {
        for (auto& e : ev)
            if (e.code == DISCONNECT && e.a == dvrSocket) return true;
        return false;
    }));
    // The program hears of the close before the server drops the node, so
    // the node may still be there for a moment: ask until it is gone.
    std::vector<uint8_t> answer = KeepAliveRaw(*c1);
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         answer.size() != 12u && !answer.empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        answer = KeepAliveRaw(*c1);
    }
    EXPECT_EQ(answer.size(), 12u);  // no node left
    // Its car id no longer names a DVR.
    CarInfo car{};
    SetText(car.carId, "CAR-A");
    EXPECT_FALSE(zGetDeviceInfo(&car));
    EXPECT_TRUE(zSendGeoFenceEventToPcClient("CAR-A", "00:00:00:00:00:00", 1, 2));
    EXPECT_TRUE(c1->WaitCommand(CMD_GEOFENCE_EVENT, kQuiet).empty());
}

TEST_F(HalcyraServer, MalformedAndShortPacketsAreDroppedAndTheLinkGoesOn) {
    auto c1 = Client("one", 1);
    auto dvr = OnlineDvr("CAR-A", "acctA", 1);
    size_t reports = State().Events(SVR_DVR_STATUS).size();
    size_t logins = State().Events(SVR_DVR_LOGIN).size();

    CarStatusRecord rec = dvr->Record();
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back({0x29, 0x04, 0xCD});                                    // shorter than a header
    bad.push_back(BuildPacket(0, CMD_DVR_STATUS, &rec, 50));               // record cut short
    {
        auto p = MakeStatusPacket(CMD_DVR_STATUS, 0, rec, std::vector<uint8_t>(40, 1));
        p.resize(p.size() - 30);                                           // event block cut short
        bad.push_back(p);
    }
    {
        auto p = MakeDvrLogin(false, dvr->Car(), "acctA", "pw");
        p.resize(60);                                                      // login says 120, has 48
        bad.push_back(p);
    }
    {
        std::vector<uint8_t> body(77);
        bad.push_back(BuildPacket(0, CMD_LOGIN, body.data(), body.size()));  // neither 96 nor 120
    }
    bad.push_back(BuildPacket(0, 0x99, &rec, sizeof rec));                 // unknown command
    bad.push_back(BuildPacket(0, CMD_ACK, &rec, 4));                       // ack outside the relay port
    for (auto& p : bad) ASSERT_TRUE(dvr->Send(p));
    // Client side: a device-info request and a device control without their CarInfo.
    PacketHeader shortInfo = MakeHeader(0, CMD_DEVICE_INFO, 68);
    ASSERT_TRUE(c1->SendRecord(shortInfo));
    PacketHeader shortCtrl = MakeHeader(0, CMD_DEVICE_CTRL, 96);
    ASSERT_TRUE(c1->SendRecord(shortCtrl));

    // The links still work: a good report arrives and is the only new one.
    ASSERT_TRUE(dvr->SendStatus(Alarm()));
    EXPECT_EQ(WaitPushes(*c1, 1).size(), 1u);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(State().Events(SVR_DVR_STATUS).size(), reports + 1);
    EXPECT_EQ(State().Events(SVR_DVR_LOGIN).size(), logins);
    EXPECT_TRUE(dvr->WaitCommand(CMD_ACK, 10ms).empty());
    EXPECT_TRUE(dvr->DeviceControls().empty());
    EXPECT_TRUE(State().Events(SVR_DEVICE_CTRL).empty());
    EXPECT_TRUE(dvr->Connected());
    std::vector<StatusEntry> recs;
    EXPECT_TRUE(c1->KeepAlive(recs));
}

// ---- stop ------------------------------------------------------------------------------------

// A server callback that takes its time over the first status report once
// armed, and notes any event raised after the stop returned.
std::atomic<bool> g_slowArmed{false}, g_slowInside{false}, g_slowDone{false}, g_stopped{false}, g_lateEvent{false};
int SlowStatusProc(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
    if (g_stopped.load()) g_lateEvent = true;
    if (code == SVR_DVR_STATUS && g_slowArmed.load() && !g_slowInside.exchange(true)) {
        // Long enough that the stop surely starts meanwhile.
        std::this_thread::sleep_for(300ms);
        g_slowDone = true;
    }
    return halcyratest::TestServerProc(code, a, b, c, d);
}

// Stopping the server closes every link it accepted, waits for an event
// still being handled, and raises none afterwards: whatever the callback
// uses may be freed once the stop returns.
TEST_F(HalcyraServer, StopClosesEveryLinkAndNoEventFollowsIt) {
    zUninitServer();
    ASSERT_TRUE(zInitServer(&SlowStatusProc));
    auto client = Client("op", 1);
    auto dvr = OnlineDvr("CAR-S", "acctS", 1);
    g_slowArmed = true;
    ASSERT_TRUE(dvr->SendStatus());
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !g_slowInside.load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(g_slowInside.load());

    zUninitServer();
    g_stopped = true;
    EXPECT_TRUE(g_slowDone.load()) << "the stop returned while an event was still being handled";
    State().ServerStopped();
    // Both peers see their links closed by the server; the DVR's reports
    // and the client's requests reach nobody.
    EXPECT_TRUE(dvr->WaitClosed(kWait));
    EXPECT_TRUE(client->WaitClosed(kWait));
    EXPECT_FALSE(dvr->SendStatus());
    EXPECT_FALSE(g_lateEvent.load());
    // The ports are free again.
    EXPECT_TRUE(zInitServer(&halcyratest::TestServerProc));
}

// ---- device information and control ---------------------------------------------------------

TEST_F(HalcyraServer, DeviceControlAndInformationAreRelayedOnlyBetweenTheRightPeers) {
    auto dvrA = OnlineDvr("CAR-A", "acctA", 1);
    auto dvrB = OnlineDvr("CAR-B", "acctB", 1);
    auto c1 = Client("one", 1);
    auto c2 = Client("two", 2);

    // Device control from a client of the DVR's group: header unchanged,
    // the payload alone; the DVR's answer goes back to that client, tag 13.
    std::vector<uint8_t> payload = {9, 8, 7, 6, 5, 4, 3, 2};
    CarInfo carA = dvrA->Car();
    std::vector<uint8_t> body = Bytes(&carA, sizeof carA);
    body.insert(body.end(), payload.begin(), payload.end());
    auto ctrl = BuildPacket(0x21, CMD_DEVICE_CTRL, body.data(), body.size());
    ASSERT_TRUE(c1->Send(ctrl));
    auto relayed = c1->WaitCommand(CMD_DEVICE_INFO, kWait);
    ASSERT_FALSE(relayed.empty());
    EXPECT_EQ(Hdr(relayed).Tag, Tag::kDeviceInfoRelay);
    EXPECT_STREQ(reinterpret_cast<const char*>(relayed.data() + 12), "CAR-A");
    ASSERT_EQ(dvrA->DeviceControls().size(), 1u);
    EXPECT_EQ(dvrA->DeviceControls()[0], payload);
    ASSERT_TRUE(State().WaitCount(SVR_DEVICE_CTRL, 1));
    EXPECT_EQ(State().Events(SVR_DEVICE_CTRL)[0].bytes, ctrl);

    // A client of another group naming the DVR is ignored, and so is a
    // device-information request from it.
    ASSERT_TRUE(c2->Send(ctrl));
    std::vector<uint8_t> infoBody = Bytes(&carA, sizeof carA);
    infoBody.resize(68);
    auto infoReq = BuildPacket(0, CMD_DEVICE_INFO, infoBody.data(), infoBody.size());
    ASSERT_TRUE(c2->Send(infoReq));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(dvrA->DeviceControls().size(), 1u);
    EXPECT_TRUE(c2->WaitCommand(CMD_DEVICE_INFO, 10ms).empty());

    // After the relay, the next unsolicited answer (here from B) goes to
    // the program, not to a client.
    CarInfo carB = dvrB->Car();
    std::vector<uint8_t> fake = Bytes(&carB, sizeof carB);
    fake.resize(200, 0xEE);
    ASSERT_TRUE(dvrB->Send(BuildPacket(7, CMD_DEVICE_INFO, fake.data(), fake.size())));
    ASSERT_TRUE(State().WaitCount(SVR_DEVICE_INFO, 1));
    EXPECT_STREQ(reinterpret_cast<const char*>(State().Events(SVR_DEVICE_INFO)[0].bytes.data() + 12), "CAR-B");
    EXPECT_TRUE(c1->WaitCommand(CMD_DEVICE_INFO, 10ms).empty());

    // c1 asks a DVR that takes its time to answer. Meanwhile B, which was
    // not asked, sends an answer: it is not relayed. The asked DVR's is.
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().dvrGroups["slow"] = 1;
    }
    qpsim::SimLink slow;
    DvrConfig slowCfg = Dvr("CAR-SLOW", "slow");
    DvrSim slowShape(slowCfg);  // only builds the records; never connects
    ASSERT_TRUE(slow.Connect("127.0.0.1", kLoginPort));
    ASSERT_TRUE(slow.Send(MakeDvrLogin(false, slowShape.Car(), "slow", "pw")));
    ASSERT_EQ(AckResultOf(slow.WaitCommand(CMD_ACK, kWait)), ACK_OK);
    ASSERT_TRUE(slow.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, slowShape.Record(), {})));
    ASSERT_TRUE(State().WaitFor([](const std::vector<Recorded>& ev) {
        for (auto& e : ev)
            if (e.code == SVR_DVR_STATUS && std::string(RecordOf(e.bytes).car.carId) == "CAR-SLOW") return true;
        return false;
    }));
    CarInfo slowCar = slowShape.Car();
    std::vector<uint8_t> slowReqBody = Bytes(&slowCar, sizeof slowCar);
    slowReqBody.resize(68);
    ASSERT_TRUE(c1->Send(BuildPacket(0, CMD_DEVICE_INFO, slowReqBody.data(), slowReqBody.size())));
    auto asked = slow.WaitCommand(CMD_DEVICE_INFO, kWait);
    ASSERT_EQ(asked.size(), 12u);
    ASSERT_TRUE(dvrB->Send(BuildPacket(7, CMD_DEVICE_INFO, fake.data(), fake.size())));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(c1->WaitCommand(CMD_DEVICE_INFO, 10ms).empty());
    EXPECT_EQ(State().Events(SVR_DEVICE_INFO).size(), 1u);  // nor taken for the program
    std::vector<uint8_t> slowAnswer = Bytes(&slowCar, sizeof slowCar);
    slowAnswer.resize(300, 0x5A);
    ASSERT_TRUE(slow.Send(BuildPacket(7, CMD_DEVICE_INFO, slowAnswer.data(), slowAnswer.size())));
    auto answer = c1->WaitCommand(CMD_DEVICE_INFO, kWait);
    ASSERT_EQ(answer.size(), 312u);
    EXPECT_EQ(Hdr(answer).Tag, Tag::kDeviceInfoRelay);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.data() + 12), "CAR-SLOW");
    slow.Close();

    // The program asks: the DVR gets the bare 12-byte request, its answer
    // comes back as server event 27.
    size_t before = State().Events(SVR_DEVICE_INFO).size();
    ASSERT_TRUE(zGetDeviceInfo(&carA));
    ASSERT_TRUE(State().WaitCount(SVR_DEVICE_INFO, before + 1));
    auto last = State().Events(SVR_DEVICE_INFO).back();
    EXPECT_STREQ(reinterpret_cast<const char*>(last.bytes.data() + 12), "CAR-A");
    auto req = dvrA->Received();
    bool sawBareRequest = false;
    for (auto& p : req)
        if (p.size() == 12 && Hdr(p).Command == CMD_DEVICE_INFO && Hdr(p).BodyLength == 12 && Hdr(p).Tag == 7 &&
            Hdr(p).SubCode == 1)
            sawBareRequest = true;
    EXPECT_TRUE(sawBareRequest);

    // The program's device control: 1 when sent, 1 for an unknown car.
    std::vector<uint8_t> progCtrl(12 + 96, 0);
    PacketHeader h = MakeHeader(0, CMD_DEVICE_CTRL, 96);
    std::memcpy(progCtrl.data(), &h, 12);
    std::memcpy(progCtrl.data() + 12, &carA, sizeof carA);
    progCtrl[68] = 0x42;
    EXPECT_EQ(zSetDeviceCtrl(progCtrl.data(), int(progCtrl.size())), 1);
    ASSERT_TRUE(State().WaitCount(SVR_DEVICE_INFO, before + 2));
    ASSERT_EQ(dvrA->DeviceControls().size(), 2u);
    EXPECT_EQ(dvrA->DeviceControls()[1].size(), 40u);  // length - 68 bytes of payload
    EXPECT_EQ(dvrA->DeviceControls()[1][0], 0x42);
    SetText(reinterpret_cast<char*>(progCtrl.data() + 12), 16, "NO-SUCH-CAR");
    EXPECT_EQ(zSetDeviceCtrl(progCtrl.data(), int(progCtrl.size())), 1);
}

// A device-control packet reaches the DVR as the request's own 12-byte
// header, byte for byte (its BodyLength still counts the CarInfo the
// server took out), followed by the block behind that CarInfo. The DVR here
// is a bare link that logs in and reports by hand and keeps the bytes it
// gets; it sizes the block as a DVR does: BodyLength less the 56 bytes of
// CarInfo.
TEST_F(HalcyraServer, DeviceControlReachesTheDvrWithTheRequestsHeaderAndBlock) {
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().dvrGroups["acctRaw"] = 6;
    }
    CarInfo car{};
    SetText(car.carId, "CAR-RAW");
    SetText(car.model, "M");
    SetText(car.version, "1");
    car.mac[5] = 0x77;
    car.ip[0] = 1, car.ip[3] = 127; // 127.0.0.1, reversed as a DVR sends it
    car.channels = 4;
    qpsim::SimLink dvr;
    ASSERT_TRUE(dvr.Connect("127.0.0.1", kLoginPort));
    ASSERT_TRUE(dvr.Send(MakeDvrLogin(false, car, "acctRaw", "pw")));
    ASSERT_EQ(AckResultOf(dvr.WaitCommand(CMD_ACK, kWait)), ACK_OK);
    CarStatusRecord rec{};
    rec.car = car;
    ASSERT_TRUE(dvr.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, {})));
    ASSERT_TRUE(State().WaitFor([](const std::vector<Recorded>& ev) {
        for (auto& e : ev)
            if (e.code == SVR_DVR_STATUS && std::string(RecordOf(e.bytes).car.carId) == "CAR-RAW")
                return true;
        return false;
    }));
    auto client = Client("raw", 6);

    // A device block of two items, the first switched on.
    DeviceHeader head{};
    SetText(head.name, "CAR-RAW IO");
    SetBlockLength(head, sizeof head + 2 * sizeof(IoItem));
    head.canControl = 1;
    IoItem items[2]{};
    SetText(items[0].name, "OUT1");
    SetText(items[1].name, "OUT2");
    items[0].state = 1;
    std::vector<uint8_t> twoItems = Bytes(&head, sizeof head);
    for (const IoItem& item : items) {
        const std::vector<uint8_t> b = Bytes(&item, sizeof item);
        twoItems.insert(twoItems.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> odd(39);
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t(0xA0 + i);
    struct Case {
        const char* what;
        bool fromClient; // else the program's zSetDeviceCtrl
        uint16_t tag;
        uint8_t subCode;
        std::vector<uint8_t> block; // what follows the CarInfo
        size_t trailing;            // bytes past BodyLength in the same frame
    };
    const Case cases[] = {
        {"client, 39-byte block", true, 0x21, 0, odd, 0},
        {"client, device block of two items", true, 3, 9, twoItems, 0},
        {"client, bytes past BodyLength stay behind", true, 5, 0, odd, 7},
        {"program, device block of two items", false, 0, 0, twoItems, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> body = Bytes(&car, sizeof car);
        body.insert(body.end(), c.block.begin(), c.block.end());
        const PacketHeader h = MakeHeader(c.tag, CMD_DEVICE_CTRL, uint32_t(body.size()), c.subCode);
        std::vector<uint8_t> request = BuildPacketWithLength(h, body.data(), body.size());
        request.insert(request.end(), c.trailing, 0xEE);
        if (c.fromClient)
            ASSERT_TRUE(client->Send(request));
        else
            ASSERT_EQ(zSetDeviceCtrl(request.data(), int(request.size() - c.trailing)), 1);

        std::vector<uint8_t> got = dvr.WaitCommand(CMD_DEVICE_CTRL, kWait);
        ASSERT_GE(got.size(), 12u);
        std::vector<uint8_t> expected(request.begin(), request.begin() + 12);
        expected.insert(expected.end(), c.block.begin(), c.block.end());
        EXPECT_EQ(got, expected);
        // The DVR's reading of the header finds the whole block.
        EXPECT_EQ(size_t(Hdr(got).BodyLength), sizeof(CarInfo) + got.size() - 12);
    }
    client->Close();
    dvr.Close();
}

TEST_F(HalcyraServer, GeofenceEventGoesToTheCarsGroup) {
    auto dvr = OnlineDvr("CAR-A", "acctA", 4);
    auto c4 = Client("four", 4);
    auto c5 = Client("five", 5);
    EXPECT_TRUE(zSendGeoFenceEventToPcClient("CAR-A", "00:1A:2B:3C:4D:41", 3, -7));
    auto p = c4->WaitCommand(CMD_GEOFENCE_EVENT, kWait);
    ASSERT_EQ(p.size(), 54u);
    geofence_event_packet g;
    std::memcpy(&g, p.data(), sizeof g);
    EXPECT_EQ(g.hdr.Tag, 0);
    EXPECT_EQ(g.hdr.BodyLength, 42u);
    EXPECT_EQ(GetText(g.carId), "CAR-A");
    EXPECT_EQ(GetText(g.mac), "00:1A:2B:3C:4D:41");
    // Copies: the packet's members lie unaligned, so no reference may bind to them.
    const int32_t value1 = g.value1, value2 = g.value2;
    EXPECT_EQ(value1, 3);
    EXPECT_EQ(value2, -7);
    EXPECT_TRUE(c5->WaitCommand(CMD_GEOFENCE_EVENT, kQuiet).empty());
    EXPECT_TRUE(zSendGeoFenceEventToPcClient("NOBODY", "", 0, 0));
    EXPECT_TRUE(c4->WaitCommand(CMD_GEOFENCE_EVENT, kQuiet).empty());
}

TEST_F(HalcyraServer, VideoEventSettingFromAPeerIsAcknowledgedWhenTheProgramTakesIt) {
    auto c1 = Client("one", 1);
    VideoEventPacket ve = MakeVideoEvent(0x12);
    ASSERT_TRUE(c1->SendRecord(ve));
    auto ack = c1->WaitCommand(CMD_ACK, kWait);
    EXPECT_EQ(AckResultOf(ack), ACK_OK);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().videoEventResult = 0;
    }
    ASSERT_TRUE(c1->SendRecord(ve));
    ASSERT_TRUE(State().WaitCount(SVR_VIDEO_EVENT_SET, 2));
    EXPECT_TRUE(c1->WaitCommand(CMD_ACK, kQuiet).empty());
}

// ---- a client that stops reading --------------------------------------------------------------

// Speaks the transport's framing on a plain socket, logs in as a PC client
// and then never reads again.
int StalledClient(const std::string& user) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLoginPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    pckLogIn login = MakeClientLogin(false, user, "pw");
    uint32_t head[2] = {TRELLAN_FRAME_MAGIC, uint32_t(sizeof login)};
    std::vector<uint8_t> frame = Bytes(head, sizeof head);
    auto body = Bytes(&login, sizeof login);
    frame.insert(frame.end(), body.begin(), body.end());
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(HalcyraServer, AStalledClientDoesNotHoldUpTheOthers) {
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().clientGroups["stalled"] = 1;
    }
    struct Fd {
        int fd;
        ~Fd() { if (fd >= 0) close(fd); }
    } stalled{StalledClient("stalled")};
    ASSERT_GE(stalled.fd, 0);
    ASSERT_TRUE(State().WaitCount(SVR_CLIENT_LOGIN, 1));
    auto dvr = OnlineDvr("CAR-A", "acctA", 1);
    auto good = Client("good", 1);

    // Far more pushes than the stalled client's queue and socket buffers
    // hold (about 15 MB): every report is still handled and reaches the
    // client that reads.
    const size_t kBatches = 40, kBatch = 1000;
    std::vector<uint8_t> block(255, 0x11);
    auto report = MakeStatusPacket(CMD_DVR_STATUS, 0, dvr->Record(), block);
    size_t before = State().Events(SVR_DVR_STATUS).size();
    for (size_t b = 1; b <= kBatches; ++b) {
        for (size_t i = 0; i < kBatch; ++i)
            while (!dvr->Send(report)) std::this_thread::sleep_for(1ms);  // the DVR's own queue is full
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (good->PushCount() < b * kBatch && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(good->PushCount(), b * kBatch) << "batch " << b;
    }
    EXPECT_TRUE(State().WaitCount(SVR_DVR_STATUS, before + kBatches * kBatch));
}

}  // namespace
