/*
 * Runs group adding, login lookup and deletion against a database with a unique name, dropped at
 * the end.
 */
#include "admin/group_table.h"

#include "../database/db_test_env.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace admin;

namespace {

TEST(GroupDb, AddedGroupsTakePartInLogins) {
    QP_REQUIRE_DB();
    const std::string name = dbtest::UniqueName("groups");
    SetDatabaseSettings(dbtest::Settings(name));
    ASSERT_TRUE(InitDatabase());
    EXPECT_EQ(AddGroup(true, u"", u"NORTH", u"acc", u"pw"), GROUP_ADDED);
    // Name and account must each be unused: here only the name repeats, in the next call only the
    // account.
    EXPECT_EQ(AddGroup(true, u"", u"NORTH", u"acc2", u"pw"), GROUP_NAME_USED);
    EXPECT_EQ(AddGroup(true, u"", u"SOUTH", u"acc", u"pw"), GROUP_ACCOUNT_USED);
    EXPECT_EQ(AddGroup(true, u"", u"SOUTH", u"acc2", u"pw2"), GROUP_ADDED);
    GisGroupTable t;
    t.SetDatabaseMode(true);
    t.Load();
    ASSERT_EQ(t.Count(), 2);
    char pw[32] = "pw2", acc[32] = "acc2";
    const int id = t.FindIdByLogin(pw, acc);
    EXPECT_EQ(id, t.Entries()[1].GisID);
    EXPECT_GT(id, 0);
    ASSERT_TRUE(DeleteGroupById(id));
    // Loads again so that the lookup runs on the rows left after the deletion.
    t.Load();
    EXPECT_EQ(t.FindIdByLogin(pw, acc), -1);
    dbtest::ResetGlobal();
    dbtest::DropDatabase(name);
}

}  // namespace
