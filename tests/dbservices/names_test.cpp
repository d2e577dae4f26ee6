/*
 * Checks, by tables of literal names, how a database name is taken apart into its pieces and how a
 * second name is resolved against the server and folder of a first one. A mismatch prints the
 * input of its row, so a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include "dbservices/orvdbutils.h"

namespace {

// The bool is the expected return value, true where the name carries no server. "C:\\db\\a.fdb" is
// such a name: its colon follows a drive letter, not a host.
struct SplitCase {
    const char* name;
    const char* server;
    const char* service;
    const char* folder;
    const char* file;
    const char* path;
    bool local;
};

TEST(SplitDBName, TableOfNames) {
    const SplitCase cases[] = {
        {"srv:/data/a.fdb", "srv", "gds_db", "/data", "a.fdb", "/data/a.fdb", false},
        {"srv/3051:/data/a.fdb", "srv", "3051", "/data", "a.fdb", "/data/a.fdb", false},
        {"C:\\db\\a.fdb", "localhost", "gds_db", "C:\\db", "a.fdb", "C:\\db\\a.fdb", true},
        {"a.fdb", "localhost", "gds_db", ".", "a.fdb", "a.fdb", true},
        {"srv:/x\\y/z.fdb", "srv", "gds_db", "/x\\y", "z.fdb", "/x\\y/z.fdb", false},
        {"srv:C:\\db\\a.fdb", "srv", "gds_db", "C:\\db", "a.fdb", "C:\\db\\a.fdb", false},
        {"/var/db/a.fdb", "localhost", "gds_db", "/var/db", "a.fdb", "/var/db/a.fdb", true},
        {"", "localhost", "gds_db", ".", "", "", true},
    };
    for (const auto& c : cases) {
        // Starting from "x" makes an output that is left unset fail the comparison, even where the
        // expected text is empty.
        std::string server = "x", service = "x", folder = "x", file = "x", path = "x";
        bool local = SplitDBName(c.name, server, service, folder, file, path);
        EXPECT_EQ(local, c.local) << c.name;
        EXPECT_EQ(server, c.server) << c.name;
        EXPECT_EQ(service, c.service) << c.name;
        EXPECT_EQ(folder, c.folder) << c.name;
        EXPECT_EQ(file, c.file) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
}

// The second name wins as far as it goes: with a server it stands alone, a full path keeps only
// the first name's server, and a bare file also keeps the folder.
TEST(DBNameOnSameServer, TableOfNames) {
    const char* cases[][3] = {
        {"srv:/data/a.fdb", "b.fdb", "srv:/data/b.fdb"},
        {"srv/3051:C:\\db\\a.fdb", "b.fdb", "srv/3051:C:\\db\\b.fdb"},
        {"a.fdb", "b.fdb", "localhost:./b.fdb"},
        {"srv:/data/a.fdb", "", ""},
        {"srv:/data/a.fdb", "other:/x/b.fdb", "other:/x/b.fdb"},
        {"srv:/data/a.fdb", "/other/b.fdb", "srv:/other/b.fdb"},
        {"srv/3051:/data/a.fdb", "D:\\b.fdb", "srv/3051:D:\\b.fdb"},
    };
    for (const auto& c : cases) EXPECT_EQ(DBNameOnSameServer(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

}  // namespace
