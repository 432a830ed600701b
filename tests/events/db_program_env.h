// Shared by the tests of the server program in database mode: the program
// folder pointed at a test database, and the DVRs of the group "east"
// (account accEast) those tests log in.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "database/startup.h"
#include "database/tables.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/dvr_sim.h"

namespace dbprogram {

// The program of the folder uses the database of these settings.
inline void PointAt(const spinetest::ProgramFolder& f, const DatabaseSettings& s) {
    const std::string ini = f.folder + "/config/AppConfig.ini";
    std::string text = spinetest::ReadFile(ini);
    const std::string at = "Server=127.0.0.1\r\nPort=1\r\n";
    ASSERT_NE(text.find(at), std::string::npos);
    text.replace(text.find(at), at.size(),
                 "Driver=" + s.driver + "\r\nServer=" + s.server + "\r\nPort=" + std::to_string(s.port) +
                     "\r\nUser=" + s.user + "\r\nPassWord=" + s.password + "\r\nDatabase=" + s.database +
                     "\r\n");
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
}

// Opens g_pDatabase on the database of these settings (made when missing)
// and stores the group "east" there.
inline void OpenWithEastGroup(const DatabaseSettings& s) {
    SetDatabaseSettings(s);
    ASSERT_TRUE(InitDatabase());
    GroupRecord g;
    g.DBName = u"east";
    g.DBUser = u"accEast";
    g.Password = u"pwEast";
    ASSERT_TRUE(InsertGroup(g));
}

inline qpsim::DvrConfig EastDvr(const std::string& id, uint8_t last, const std::string& password = "pwEast") {
    qpsim::DvrConfig c;
    c.carId = id;
    c.mac[5] = last;
    c.account = "accEast";
    c.password = password;
    return c;
}

} // namespace dbprogram
