// The database going away while the program runs: calls fail cleanly and
// the connection comes back once the server does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_test_env.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// The link reports a connection gives while it lives: "lost: <reason>"
// and "back".
class LinkReports {
public:
    LinkReports() {
        old_ = SetDbLinkHook([this](bool up, const std::string& reason) {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(up ? "back" : "lost: " + reason);
        });
    }
    ~LinkReports() { SetDbLinkHook(old_); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    DbLinkHook old_;
};

// Runs fn on a thread of its own: its result when it returned within
// deadlineMs, nothing when not (a call that hangs is left running with
// what it owns: the test has failed).
template <class F>
auto ResultWithin(F fn, uint32_t deadlineMs) -> std::optional<decltype(fn())> {
    struct State {
        std::atomic<bool> done{false};
        decltype(fn()) value{};
    };
    auto state = std::make_shared<State>();
    std::thread t([fn, state] {
        state->value = fn();
        state->done = true;
    });
    const uint32_t start = platform::GetTickCount();
    while (!state->done && platform::TicksSince(start) < deadlineMs) platform::Sleep(20);
    if (!state->done) {
        t.detach();
        return std::nullopt;
    }
    t.join();
    return state->value;
}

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
    dbtest::PrivateServer server(fixtures::TempDir("db-outage"));
    ASSERT_TRUE(server.Init());

    // A server of its own, so the default database name is used here.
    const DatabaseSettings s = server.Settings("QuorvelDB");
    SetDatabaseSettings(s);
    ASSERT_TRUE(InitDatabase());
    StateRecord st;
    st.GId = 5;
    ASSERT_EQ(InsertState(st), 1);
    GroupRecord g;
    g.DBName = u"g";
    ASSERT_TRUE(InsertGroup(g));

    ASSERT_TRUE(server.Stop());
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

    // The keeper may find the server back before the next call does.
    dbtest::Capture cap;
    ASSERT_TRUE(server.Start());
    StateRecord back;
    // Calls fail at once until the next reconnect attempt (at most one a
    // second, by the keeper); the first attempt after the start finds the
    // server back.
    const uint32_t start = platform::GetTickCount();
    bool read = false;
    while (!(read = SelectStateById(back, 1)) && platform::TicksSince(start) < 30000) platform::Sleep(50);
    EXPECT_TRUE(read);
    EXPECT_EQ(back.GId, 5);
    EXPECT_EQ(InsertState(st), 2);
    EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server restored")) << cap.All();

    dbtest::ResetGlobal();
}

// A server that stops answering (paused, its links and port still open) is
// met like a lost one: each call returns within its time-out, the next ones
// fail at once, and once it answers again the connection is back, with one
// report of the loss and one of the return.
TEST(DbOutage, HungServerFailsCallsAndComesBack) {
    QP_REQUIRE_DB();
    dbtest::PrivateServer server(fixtures::TempDir("db-hung"));
    ASSERT_TRUE(server.Init());
    SetDatabaseSettings(server.Settings("QuorvelDB"));
    ASSERT_TRUE(InitDatabase());
    StateRecord st;
    st.GId = 3;
    ASSERT_EQ(InsertState(st), 1);

    LinkReports reports;
    dbtest::Capture cap;
    ASSERT_TRUE(server.Pause());
    // The first call waits out its time-out; the deadline is the test's.
    const auto read1 = ResultWithin(
        [] {
            StateRecord r;
            return SelectStateById(r, 1);
        },
        30000);
    ASSERT_TRUE(read1.has_value()) << "a call held by a hung server";
    EXPECT_FALSE(*read1);
    // The next ones fail at once, reconnecting in the background.
    const auto inserted = ResultWithin([st] { return InsertState(st); }, 30000);
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(*inserted, 0);
    EXPECT_TRUE(g_pDatabase != nullptr && g_pDatabase->IsOpen());

    server.Resume();
    StateRecord back;
    bool read = false;
    const uint32_t start = platform::GetTickCount();
    while (!(read = SelectStateById(back, 1)) && platform::TicksSince(start) < 60000) platform::Sleep(50);
    EXPECT_TRUE(read) << cap.All();
    EXPECT_EQ(back.GId, 3);
    EXPECT_GT(InsertState(st), 1);
    const std::vector<std::string> lines = reports.Lines();
    ASSERT_EQ(lines.size(), 2u) << cap.All();
    EXPECT_EQ(lines[0].rfind("lost: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "back");
    EXPECT_FALSE(cap.Has(server.Settings("QuorvelDB").password));
}

// A server that is paused before the connection is made: the start-up's
// connection attempts end within their time-out and the program runs on
// without database.
TEST(DbOutage, HungServerAtStartIsNoDatabase) {
    QP_REQUIRE_DB();
    dbtest::PrivateServer server(fixtures::TempDir("db-hung-start"));
    ASSERT_TRUE(server.Init());
    SetDatabaseSettings(server.Settings("QuorvelDB"));
    ASSERT_TRUE(server.Pause());
    const auto connected = ResultWithin([] { return InitDatabase(); }, 45000);
    ASSERT_TRUE(connected.has_value()) << "start-up held by a hung server";
    EXPECT_FALSE(*connected);
    EXPECT_EQ(g_pDatabase, nullptr);
}

}  // namespace
