/*
 * Checks how a server's kind, version and folders are found out and what is derived from them.
 * TServerVersionInfo is the common carrier: the version tests fill it from answer texts or from a
 * live server, and the location tests set it by hand to derive the paths of the security and users
 * databases. The ReadServerInfo tests need a running Firebird 3.0 server on this machine, while
 * the table tests work on fixed values alone.
 */
#include <gtest/gtest.h>

#include "tests/dbservices/dbtestutil.h"
#include "fbclient/ibapi.h"
#include "dbservices/orvdbutils.h"
#include "tests/support/testsupport.h"

namespace {

// The first two fields are the texts a server answers with; the others are what must be read out
// of them.
struct VersionCase {
    const char* version;
    const char* implementation;
    TDBTYPE type;
    const char* shortVersion;
    const char* os;
    int major;
    int minor;
};

// The kind comes from the implementation text, in any letter case: a plain LI-V4.0 with Firebird
// beside it is enough. The short version ends at the first blank. The prefix gives the system, WI
// for Windows and LI for Linux, and another prefix such as SO is returned as it is. Numbers are
// read up to the first part that isn't one: 3.x.1 gives 3 and 0, while x.1.2 gives 0 and 0, so the
// 1 isn't used without a major number.
TEST(InterpretServerVersion, TableOfAnswers) {
    const VersionCase cases[] = {
        {"WI-V2.5.9.27139 Firebird 2.5", "Firebird/x86/Windows NT", DBTYPE_FB, "WI-V2.5.9.27139", "Windows", 2, 5},
        {"LI-V3.0.7.33374 Firebird 3.0", "Firebird/Linux/AMD/Intel/x64", DBTYPE_FB, "LI-V3.0.7.33374", "Linux", 3, 0},
        {"SO-V1.5.6.5026", "Firebird/Solaris", DBTYPE_FB, "SO-V1.5.6.5026", "SO", 1, 5},
        {"WI-V7.5.1.80 InterBase", "InterBase/x86/Windows NT", DBTYPE_IB, "WI-V7.5.1.80", "Windows", 7, 5},
        {"LI-V3", "Other/Linux", DBTYPE_UNKNOWN, "LI-V3", "Linux", 0, 0},
        {"LI-V3.x.1 Firebird", "Firebird", DBTYPE_FB, "LI-V3.x.1", "Linux", 3, 0},
        {"LI-Vx.1.2", "firebird", DBTYPE_FB, "LI-Vx.1.2", "Linux", 0, 0},
        {"LI-V4.0", "Firebird", DBTYPE_FB, "LI-V4.0", "Linux", 4, 0},
    };
    for (const auto& c : cases) {
        TServerVersionInfo info;
        InterpretServerVersion(c.version, c.implementation, info);
        EXPECT_EQ(info.DBType, c.type) << c.version;
        EXPECT_EQ(info.Version, c.shortVersion) << c.version;
        EXPECT_EQ(info.OS, c.os) << c.version;
        EXPECT_EQ(info.Major, c.major) << c.version;
        EXPECT_EQ(info.Minor, c.minor) << c.version;
    }
}

// The limit lies between Firebird 2.1 and 2.5. The kind is checked as well as the number, so
// InterBase 7.5 and an unknown server at 3.0 are refused although their numbers are higher.
TEST(ServerTakesCharsetWin1252, ByKindAndVersion) {
    EXPECT_TRUE(ServerTakesCharsetWin1252(DBTYPE_FB, 2, 5));
    EXPECT_TRUE(ServerTakesCharsetWin1252(DBTYPE_FB, 3, 0));
    EXPECT_FALSE(ServerTakesCharsetWin1252(DBTYPE_FB, 2, 1));
    EXPECT_FALSE(ServerTakesCharsetWin1252(DBTYPE_IB, 7, 5));
    EXPECT_FALSE(ServerTakesCharsetWin1252(DBTYPE_UNKNOWN, 3, 0));
}

TEST(ReadServerInfo, AsksTheServiceManager) {
    dbtest::TraceCapture trace(tlTrace);
    TServerVersionInfo info;
    // The service manager answers for the whole server and not for one database, so the test
    // creates no database at this path. The name serves to tell which host to ask.
    ASSERT_TRUE(ReadServerInfo("localhost:/tmp/x.fdb", "SYSDBA", testsupport::FbPassword(), info));
    EXPECT_EQ(info.DBType, DBTYPE_FB);
    EXPECT_EQ(info.OS, "Linux");
    EXPECT_EQ(info.Major, 3);
    EXPECT_EQ(info.Minor, 0);
    // A search that may match only at position 0 is a test for the prefix, which leaves the
    // release and build numbers free to change.
    EXPECT_EQ(info.Version.rfind("LI-V3.0.", 0), 0u) << info.Version;
    // The server's own folder and the users database it names.
    EXPECT_TRUE(DirectoryExists(info.BaseLocation)) << info.BaseLocation;
    EXPECT_TRUE(EndsStr("security3.fdb", info.SecurityDatabase)) << info.SecurityDatabase;
    EXPECT_TRUE(trace.Contains("Firebird server"));
    EXPECT_TRUE(trace.Contains("  Version: " + info.Version + " (3.0)"));
    EXPECT_TRUE(trace.Contains("  System: Linux"));
    EXPECT_TRUE(trace.Contains("  Base location: " + info.BaseLocation));

    // A local name goes through the local server the same way.
    TServerVersionInfo local;
    ASSERT_TRUE(ReadServerInfo("/tmp/x.fdb", "SYSDBA", testsupport::FbPassword(), local));
    EXPECT_EQ(local.Version, info.Version);
}

TEST(ReadServerInfo, OnlySysdbaGetsTheBaseLocation) {
    TServerVersionInfo info;
    // The login works in lower case, but the base location stays empty. A caller who needs the
    // folder has to pass the name as SYSDBA, as the test above does.
    ASSERT_TRUE(ReadServerInfo("localhost:/tmp/x.fdb", "sysdba", testsupport::FbPassword(), info));
    EXPECT_EQ(info.Major, 3);
    EXPECT_EQ(info.BaseLocation, "");
}

TEST(ReadServerInfo, RefusedLoginIsTracedNotRaised) {
    dbtest::TraceCapture trace(tlTrace);
    // The outputs start with values that a failed call must not leave behind, so the checks below
    // prove that they are reset and not merely untouched.
    TDBTYPE type = DBTYPE_IB;
    std::string version = "x", os = "x", base = "x";
    int32_t major = 9, minor = 9;
    EXPECT_FALSE(
        ReadServerInfo("localhost:/tmp/x.fdb", "SYSDBA", "wrong-password", type, version, os, major, minor, base));
    EXPECT_EQ(type, DBTYPE_UNKNOWN);
    EXPECT_EQ(version, "");
    EXPECT_EQ(major, 0);
    EXPECT_EQ(base, "");
    EXPECT_TRUE(trace.Contains("Could not read server information: "));
    // The .invalid domain is reserved and never resolves, so this covers a server that can't be
    // reached. It too is reported by the result and not by an exception.
    EXPECT_FALSE(ReadServerInfo("nohost.invalid:/tmp/x.fdb", "SYSDBA", "x", type, version, os, major, minor, base));
}

TEST(IsEmbeddedClient, BySizeOfTheLoadedLibrary) {
    // The real library has to be checked first, because the setter below replaces the size that
    // IsEmbeddedClient goes by.
    EXPECT_FALSE(IsEmbeddedClient());  // the standard client of this machine
    EXPECT_GT(IBClientLibrarySize(), 0);
    EXPECT_NE(IBClientLibraryName().find("libfbclient"), std::string::npos);
    SetIBClientLibrarySizeForTest(2000000);
    EXPECT_FALSE(IsEmbeddedClient());
    // The limit itself still counts as the standard client; one byte more makes it embedded. A
    // negative size, tried next, counts as not embedded.
    SetIBClientLibrarySizeForTest(2000001);
    EXPECT_TRUE(IsEmbeddedClient());
    SetIBClientLibrarySizeForTest(-1);
    EXPECT_FALSE(IsEmbeddedClient());
}

// The fields up to reported are inputs, and the last two are the expected paths.
struct LocationCase {
    const char* db;
    bool localEmbedded;
    TDBTYPE type;
    int major;
    const char* os;
    const char* base;
    const char* reported;
    const char* security;
    const char* users;
};

TEST(SecurityDBLocations, ByServerKindAndVersion) {
    const LocationCase cases[] = {
        {"srv:C:\\db\\a.fdb", false, DBTYPE_FB, 2, "Windows", "C:\\Program Files\\Firebird\\", "",
         "srv/gds_db:C:\\Program Files\\Firebird\\security2.fdb",
         "srv/gds_db:C:\\Program Files\\Firebird\\orvelsec.fdb"},
        {"srv/3051:/db/a.fdb", false, DBTYPE_FB, 1, "Linux", "/opt/firebird/", "",
         "srv/3051:/opt/firebird/security.fdb", "srv/3051:/opt/firebird/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_IB, 6, "Linux", "/opt/interbase", "", "srv/gds_db:/opt/interbase/isc4.gdb",
         "srv/gds_db:/opt/interbase/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_IB, 7, "Linux", "/opt/interbase", "", "srv/gds_db:/opt/interbase/admin.ib",
         "srv/gds_db:/opt/interbase/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_UNKNOWN, 3, "Linux", "/opt/x/", "", "", "srv/gds_db:/opt/x/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_FB, 3, "Linux", "/usr/lib/firebird/3.0/",
         "/var/lib/firebird/3.0/system/security3.fdb", "srv/gds_db:/var/lib/firebird/3.0/system/security3.fdb",
         "srv/gds_db:/usr/lib/firebird/3.0/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_FB, 3, "Linux", "/opt/fb/", "", "srv/gds_db:/opt/fb/security3.fdb",
         "srv/gds_db:/opt/fb/orvelsec.fdb"},
        {"/db/a.fdb", true, DBTYPE_FB, 2, "Linux", "/opt/fb", "", "/opt/fb/security2.fdb", "/opt/fb/orvelsec.fdb"},
        {"srv:/db/a.fdb", false, DBTYPE_FB, 2, "Linux", "", "", "", ""},
    };
    for (const auto& c : cases) {
        TServerVersionInfo info;
        info.DBType = c.type;
        info.Major = c.major;
        info.OS = c.os;
        info.BaseLocation = c.base;
        info.SecurityDatabase = c.reported;
        // Preset so that an empty result must have been written by the call. This matters for the
        // last case, where no base location is known and both paths must come back empty.
        std::string security = "x", users = "x";
        SecurityDBLocations(c.db, c.localEmbedded, info, security, users);
        EXPECT_EQ(security, c.security) << c.db << " " << c.base;
        EXPECT_EQ(users, c.users) << c.db << " " << c.base;
    }
}

}  // namespace
