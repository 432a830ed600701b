// The database going away while the program runs: calls fail cleanly and
// the connection comes back once the server does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "db_test_env.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// A free loopback port for the private server, below the range the system
// hands out for ports of its own choice: the server binds it only after the
// data folder is made (seconds on a busy machine) and again after its
// restart, and a port of that range could meanwhile be taken by another
// test's listener on port 0 or by an outgoing link.
int FreeLoopbackPort() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    const int first = 20000, count = std::max(1, std::min(low, 65536) - first);
    for (int i = 0; i < count; ++i) {
        const int port = first + (static_cast<int>(getpid()) + i) % count;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

int Script(const std::string& args) {
    const std::string cmd = std::string("bash ") + QP_SOURCE_DIR + "/tests/database/private_mariadb.sh " + args;
    return std::system(cmd.c_str());
}

// The throw-away server of one test: the program's connection to it is
// dropped, the server stopped and its folder removed when the test ends,
// whether it passed or not.
struct PrivateServer {
    explicit PrivateServer(std::string folder) : dir(std::move(folder)) {}
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    ~PrivateServer() {
        dbtest::ResetGlobal();
        Script("stop " + dir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    const std::string dir;
};

TEST(DbOutage, KilledConnectionIsReopened) {
    QP_REQUIRE_DB();
    const std::string name = dbtest::UniqueName("kill");
    SetDatabaseSettings(dbtest::Settings(name));
    ASSERT_TRUE(InitDatabase());
    dbtest::Admin admin;
    auto killLive = [&] {
        CADORecordset rs;
        ASSERT_TRUE(rs.OpenQuery(u"select cast(connection_id() as char) as v", rs.ActiveConnection(), OpenText));
        std::u16string id;
        ASSERT_TRUE(rs.ReadText("v", id));
        ASSERT_TRUE(admin.Exec("kill " + platform::U16ToUtf8(id)));
    };

    // A row started before the link broke is not stored, and says so.
    {
        CADORecordset rs;
        ASSERT_TRUE(rs.OpenQuery(u"StateTable", rs.ActiveConnection(), OpenTable));
        ASSERT_TRUE(rs.AppendRow());
        rs.WriteInt("_g_id", 1);
        killLive();
        dbtest::Capture cap;
        EXPECT_FALSE(rs.SaveRow());
        EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server lost")) << cap.All();
    }
    // The next operation reconnects.
    dbtest::Capture cap;
    StateRecord s;
    s.GId = 1;
    EXPECT_EQ(InsertState(s), 1);
    EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server restored")) << cap.All();
    // A read after a kill is repeated on the new link.
    killLive();
    StateRecord back;
    EXPECT_TRUE(SelectStateById(back, 1));
    EXPECT_EQ(back.GId, 1);

    dbtest::ResetGlobal();
    dbtest::DropDatabase(name);
}

TEST(DbOutage, ServerStoppedMidRun) {
    QP_REQUIRE_DB();
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const PrivateServer server(fixtures::TempDir("db-outage"));
    const std::string& dir = server.dir;
    ASSERT_EQ(Script("init " + dir + " " + std::to_string(port)), 0);

    // A server of its own, so the default database name is used here.
    DatabaseSettings s = dbtest::Settings("QuorvelDB");
    s.port = port;
    SetDatabaseSettings(s);
    ASSERT_TRUE(InitDatabase());
    StateRecord st;
    st.GId = 5;
    ASSERT_EQ(InsertState(st), 1);
    GroupRecord g;
    g.DBName = u"g";
    ASSERT_TRUE(InsertGroup(g));

    ASSERT_EQ(Script("stop " + dir), 0);
    {
        dbtest::Capture cap;
        StateRecord back;
        std::vector<NDVRRecord> all;
        std::vector<GroupRecord> groups;
        EXPECT_EQ(InsertState(st), 0);
        EXPECT_FALSE(SelectStateById(back, 1));
        EXPECT_FALSE(UpdateStateById(1, st));
        EXPECT_EQ(SelectAllNDVR(all), 0);
        EXPECT_EQ(SelectAllGroups(groups), 0);
        EXPECT_FALSE(InsertGroup(g));
        EXPECT_FALSE(DeleteCarRows("00-00-00-00-00-00", "car"));
        EXPECT_TRUE(g_pDatabase != nullptr && g_pDatabase->IsOpen());
        EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server lost")) << cap.All();
        EXPECT_FALSE(cap.Has(s.password));
    }

    ASSERT_EQ(Script("start " + dir + " " + std::to_string(port)), 0);
    dbtest::Capture cap;
    StateRecord back;
    // Calls fail at once until the next reconnect attempt (at most one a
    // second); the first attempt after the start finds the server back.
    const uint32_t start = platform::GetTickCount();
    bool read = false;
    while (!(read = SelectStateById(back, 1)) && platform::TicksSince(start) < 30000) platform::Sleep(50);
    EXPECT_TRUE(read);
    EXPECT_EQ(back.GId, 5);
    EXPECT_EQ(InsertState(st), 2);
    EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server restored")) << cap.All();

    dbtest::ResetGlobal();
}

}  // namespace
