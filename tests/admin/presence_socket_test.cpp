/*
 * Tests the socket that answers presence probes, over real loopback connections. The fixture
 * listens on a port chosen by the system and counts the owner's messages about a lost peer; Peer
 * plays the remote side with blocking sends and time-limited receives. Since the socket works on a
 * receive thread, the tests wait for results up to a deadline.
 */
#include "admin/presence_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace admin;

namespace {

// The explicit length keeps the final zero as part of the answer: 6 letters, CR, LF and the zero
// make 9 bytes.
const std::string kAnswer("NVR_OK\r\n\0", 9);

// Owns one client connection. fd is -1 after a failed connect or a Reset, and the destructor then
// has nothing to close.
struct Peer {
    int fd = -1;
    explicit Peer(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    void Send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
    // Everything that arrives within ms; "<closed>" appended when the other
    // side closed.
    std::string Receive(int ms) {
        std::string got;
        // One deadline for the whole call, so data arriving in pieces does not extend the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return got;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return got;
            char buf[512];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A reset connection counts as closed too, because recv then returns -1.
            if (n <= 0) return got + "<closed>";
            got.append(buf, size_t(n));
            // Long waits end as soon as a full answer is in. Waits of a second or less run to the
            // end, so that surplus bytes are caught.
            if (got.size() >= kAnswer.size() && ms > 1000) return got;
        }
    }
    void Reset() {
        // Linger with zero seconds makes close send a reset instead of an orderly end, so the
        // other side sees a broken connection.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        fd = -1;
    }
};

class PresenceTest : public ::testing::Test {
protected:
    CMySocket sock;
    std::atomic<int> lost{0};
    uint16_t port = 0;
    void SetUp() override {
        ASSERT_TRUE(sock.StartupWinsock());
        sock.SetOwner([this](uint32_t msg, uintptr_t w, intptr_t l) {
            if (msg == kPresenceEventMessage && w == 2 && l == 0) ++lost;
        });
        sock.SetHost(u"127.0.0.1");
        ASSERT_TRUE(sock.ListenOn(u"0"));
        port = sock.BoundPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(sock.LinkState(), 2);
    }
    // Stops the thread while lost still exists: members are destroyed in reverse order, so lost
    // goes before sock, whose callback writes to it.
    void TearDown() override { sock.StopReceiveThread(); }
};

TEST_F(PresenceTest, ProbeBlocksGetExactlyOneAnswer) {
    Peer p(port);
    ASSERT_GE(p.fd, 0);
    struct Case {
        const char* what;
        std::string block;
        std::string answer;
    };
    // All cases share one connection, so an answer too many would also show up in the next case.
    // The last block has 9 + 251 = 260 bytes and gets no answer although it contains the probe.
    const Case cases[] = {
        {"plain probe", "SCK_EXIST\r\n", kAnswer},
        {"probe inside other text", "xx SCK_EXIST yy", kAnswer},
        {"twice in one block", "SCK_EXISTSCK_EXIST", kAnswer},
        {"no probe", "HELLO", ""},
        {"full 260-byte block", "SCK_EXIST" + std::string(251, 'z'), ""},
    };
    for (const auto& c : cases) {
        p.Send(c.block);
        if (c.answer.empty()) {
            EXPECT_EQ(p.Receive(300), "") << c.what;
        } else {
            // The answer, however late it comes, and no second one after it.
            EXPECT_EQ(p.Receive(15000), c.answer) << c.what;
            EXPECT_EQ(p.Receive(300), "") << c.what;
        }
    }
    p.Send("SCK_");
    // The pause lets the halves arrive as separate blocks; sent back to back, TCP could join them.
    // Each block is searched on its own, and ReceivedText shows just the latest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.Send("EXIST");
    EXPECT_EQ(p.Receive(300), "") << "split probe";
    EXPECT_EQ(sock.ReceivedText(), u"EXIST");
}

TEST_F(PresenceTest, IdleOrDepartedPeerDoesNotSilencePresence) {
    Peer idle(port);
    ASSERT_GE(idle.fd, 0);
    {
        Peer second(port);  // reaches the program while the first says nothing
        second.Send("SCK_EXIST");
        EXPECT_EQ(second.Receive(15000), kAnswer);
    }
    idle.Send("SCK_EXIST");
    EXPECT_EQ(idle.Receive(15000), kAnswer);
    idle.Reset();
    // The reset is noticed on another thread, so the counter is polled, for 15 seconds at most.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         lost == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lost.load(), 1);
    Peer after(port);
    after.Send("SCK_EXIST");
    EXPECT_EQ(after.Receive(15000), kAnswer);
    EXPECT_EQ(sock.LinkState(), 2);
}

TEST_F(PresenceTest, SilentPeerIsLetGoAfterIdleTime) {
    sock.StopReceiveThread();
    EXPECT_EQ(sock.LinkState(), 0);
    // Set while the socket is stopped, before the new ListenOn. A second ListenOn on a listening
    // socket fails.
    sock.SetIdleTimeout(200);
    ASSERT_TRUE(sock.ListenOn(u"0"));
    EXPECT_FALSE(sock.ListenOn(u"0"));
    Peer p(sock.BoundPort());
    EXPECT_EQ(p.Receive(15000), "<closed>");
}

TEST(PresenceSocket, RefusesWithoutStartupAndParsesPorts) {
    CMySocket s;
    EXPECT_FALSE(s.ListenOn(u"0"));
    EXPECT_EQ(s.SendLine(u"NVR_OK", -1), 0);
    EXPECT_EQ(PortFromText(u"2000"), 2000);
    EXPECT_EQ(PortFromText(u"no-such-service-name"), 0);
    // 70000 does not fit into 16 bits and must give 0, not the wrapped value 4464.
    EXPECT_EQ(PortFromText(u"70000"), 0);
    EXPECT_EQ(HostAddressFromText(u"127.0.0.1"), htonl(INADDR_LOOPBACK));
    sockaddr_in a{};
    // Port 0 is refused here, although ListenOn accepts it in the tests above.
    EXPECT_FALSE(MakeSockAddr(u"0.0.0.0", u"0", a));
    EXPECT_TRUE(MakeSockAddr(u"0.0.0.0", u"2000", a));
}

}  // namespace
