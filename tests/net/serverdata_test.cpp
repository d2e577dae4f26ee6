/*
 * Checks the server descriptor without a network or a database: how it keeps its parameter text,
 * reads protocol and scheme names, reports changes, converts to and from URLs, and lends trace
 * handlers to a socket. The conversions run from tables whose rows hold an input and the expected
 * fields or text. Tests that look at handlers or logged lines create a TraceCapture first, because
 * its level decides whether a socket gets handlers at all. The tests share no descriptor, so their
 * order does not matter.
 */
#include "net/serverdata.h"

#include <gtest/gtest.h>

#include "foundation/trace.h"
#include "net/orveloauth2.h"
#include "tests/support/testsupport.h"

namespace {

// Copies the list into a vector so that one EXPECT_EQ compares all the lines and prints both sides
// when they differ.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> r;
    for (int i = 0; i < l.Count(); ++i) r.push_back(l[i]);
    return r;
}

// The split list and the raw text are checked apart. "A=1;" gives one line, since a final
// separator opens no empty item, yet Params() must still return the semicolon. An inner gap does
// count: "A=1;;B=2" gives three lines. Spaces around names and values stay.
TEST(ServerData, ParamsKeepEveryItemAsWritten) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"A=1;;B=2", {"A=1", "", "B=2"}},
        {"A=1;", {"A=1"}},
        {"", {}},
        {" tls = S ;SSL=N", {" tls = S ", "SSL=N"}},
    };
    for (const auto& c : cases) {
        TServerData sd;
        sd.SetParams(c.text);
        EXPECT_EQ(Lines(sd.ParamArr()), c.lines) << c.text;
        EXPECT_EQ(sd.Params(), c.text);
    }
    TServerData sd;
    sd.SetParams("TLS=S;carpeta=in");
    // Lookup ignores the case of the name in both directions: stored "carpeta" answers to
    // "CARPETA", stored "TLS" to "tls".
    EXPECT_EQ(sd.Param("CARPETA"), "in");
    EXPECT_EQ(sd.Param("tls"), "S");
}

TEST(ServerData, ProtocolAndSchemeTexts) {
    TServerData sd;
    // Input is accepted in either case, then protocols read back in upper case and schemes in
    // lower case. The error texts follow the same rule, so "icmp" is quoted as 'ICMP' and "SMB" as
    // 'smb'.
    sd.SetProtStr("tcp");
    EXPECT_EQ(sd.Protocolo, qvpTCP);
    EXPECT_EQ(sd.GetProtoStr(), "TCP");
    sd.SetEsquemaStr("HTTPS");
    EXPECT_EQ(sd.Esquema, qvxHTTPS);
    EXPECT_EQ(sd.GetEsquemaStr(), "https");
    try {
        sd.SetEsquemaStr("SMB");
        // FAIL() returns from the test, so a setter that accepts the text cannot go unnoticed.
        FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "El esquema 'smb' no está implementado."); }
    // A refused scheme must leave the earlier value in place.
    EXPECT_EQ(sd.Esquema, qvxHTTPS);
    try {
        sd.SetProtStr("icmp");
        FAIL();
    } catch (const Exception& e) { EXPECT_STREQ(e.what(), "El protocolo 'ICMP' no está implementado."); }
    // The position in this table is the expected enum value, from 0 for the empty text to 6 for
    // "file". Reordering TServerScheme or inserting a value in the middle breaks this check.
    const char* schemes[] = {"", "http", "https", "ftp", "ftps", "sftp", "file"};
    for (int i = 0; i < 7; ++i) {
        sd.SetEsquemaStr(schemes[i]);
        EXPECT_EQ(static_cast<int>(sd.Esquema), i);
    }
}

TEST(ServerData, CreateDataClearAndChangedFlag) {
    TServerData sd("SRV", "a;b", "25", qvpTCP, "u", "p", "TLS=S", "SMTP", qvxNone, "/mnt/x");
    EXPECT_EQ(sd.ParamArr().Count(), 1);
    EXPECT_EQ(sd.CarpetaMntLinux, "/mnt/x");
    // Values given to the constructor do not count as a change.
    EXPECT_FALSE(sd.GetCambiado());
    auto oauth = std::make_unique<TVOAuth2>();
    // The raw pointer is taken before the move, because the descriptor then owns the client. It
    // must not be used after Clear().
    TVOAuth2* o = oauth.get();
    sd.SetOAuth2(std::move(oauth));
    o->SetOAuth2Type(votGoogle);
    o->SetTokenJsonStr(R"({"access_token":"x"})");
    EXPECT_TRUE(sd.GetCambiado());
    bool called = false;
    sd.OnSocketStatus = [&](TObject*, THookSocketReason, const std::string&) { called = true; };
    sd.Clear();
    EXPECT_EQ(sd.OAuth2(), nullptr);
    EXPECT_TRUE(sd.Codigo.empty());
    EXPECT_TRUE(sd.ServerNames.empty());
    EXPECT_EQ(sd.ParamArr().Count(), 0);
    EXPECT_FALSE(sd.GetCambiado());
    // Clear() empties the data but keeps the status callback, so a descriptor can be filled again
    // without attaching it anew.
    EXPECT_TRUE(static_cast<bool>(sd.OnSocketStatus));
    (void)called;
}

TEST(ServerData, SocketHooksFollowTheTraceLevel) {
    TBlockSocket sock;
    {
        // At tlTrace the socket must stay without handlers; they are installed at tlAll, as the
        // second half shows.
        testsupport::TraceCapture cap(tlTrace);
        TServerData sd;
        sd.SetSocketHooks(&sock);
        EXPECT_FALSE(static_cast<bool>(sock.OnStatus));
        EXPECT_FALSE(static_cast<bool>(sock.OnMonitor));
    }
    testsupport::TraceCapture cap(tlAll);
    TServerData sd;
    sd.SetSocketHooks(&sock);
    ASSERT_TRUE(static_cast<bool>(sock.OnStatus));
    sock.DoStatus(HR_Connect, "127.0.0.1");
    // The message is 209 bytes long: 6 of text, 3 special ones and 200 x. The trace shows the
    // first 128, which are "EHLO han", the control byte and 119 x, followed by "...". The bytes E1
    // and F1 come out as plain a and n.
    std::string data = "EHLO h\xe1\xf1\x01" + std::string(200, 'x');
    sock.DoMonitor(true, data.data(), static_cast<int>(data.size()));
    sock.DoMonitor(false, "250 OK", 6);
    // During the login phase the trace gives the byte count instead of the content, here 19, so
    // credentials stay out of the log.
    sock.LoginPhase = true;
    sock.DoMonitor(true, "AUTH PLAIN c2VjcmV0", 19);
    std::string t = cap.Text();
    EXPECT_NE(t.find("##### Connect: 127.0.0.1 #####"), std::string::npos);
    EXPECT_NE(t.find(">> EHLO han\x01" + std::string(119, 'x') + "..."), std::string::npos);
    EXPECT_NE(t.find("<< 250 OK"), std::string::npos);
    EXPECT_NE(t.find(">> 19 bytes"), std::string::npos);
    EXPECT_EQ(t.find("c2VjcmV0"), std::string::npos);
    // Releasing: the socket loses the handlers, a second socket takes them.
    TBlockSocket other;
    // A descriptor serves one socket at a time: taking a new one detaches the previous one, and
    // null detaches without a successor.
    sd.SetSocketHooks(&other);
    EXPECT_FALSE(static_cast<bool>(sock.OnStatus));
    EXPECT_TRUE(static_cast<bool>(other.OnStatus));
    sd.SetSocketHooks(nullptr);
    EXPECT_FALSE(static_cast<bool>(other.OnStatus));
}

// One row of the URL table. With ok false the result must be null and the remaining fields are not
// compared.
struct UrlCase {
    std::string url;
    bool ok;
    std::string servicio;
    TServerScheme esquema;
    std::string user, passwd, names, ports, params;
};

TEST(ServerData, UrlToServerDataTable) {
    const UrlCase cases[] = {
        {"https://host", true, "HTTPS", qvxHTTPS, "", "", "host", "443", ""},
        {"ftp://user:pw@fileserver:2121/in/box/doc.pdf?x=1", true, "FTP", qvxFTP, "user", "pw", "fileserver", "2121",
         "BUSQUEDA=x=1;FICHERO=doc.pdf;CARPETA=in/box"},
        {"ftp://user@fileserver/in", true, "FTP", qvxFTP, "user", "", "fileserver", "21", "CARPETA=in"},
        {"http://h/y.pdf", true, "HTTP", qvxHTTP, "", "", "h", "80", "FICHERO=y.pdf"},
        {"http://h/", true, "HTTP", qvxHTTP, "", "", "h", "80", ""},
        {"ftps://h", true, "FTPS", qvxFTPS, "", "", "h", "990", ""},
        {"sftp://h:22/a", true, "SFTP", qvxSFTP, "", "", "h", "22", "CARPETA=a"},
        {"ftp://@host/x", false, "", qvxNone, "", "", "", "", ""},
        {"smb://host", false, "", qvxNone, "", "", "", "", ""},
        {"relative/path.txt", false, "", qvxNone, "", "", "", "", ""},
        {"\\\\srv\\share\\dir\\f.pdf", true, "", qvxFILE, "", "", "srv", "", "FICHERO=f.pdf;CARPETA=share\\dir"},
        {"\\\\srv", true, "", qvxFILE, "", "", "srv", "", ""},
        {"C:\\dir\\file.txt", true, "", qvxFILE, "", "", "", "", "FICHERO=file.txt;CARPETA=C:\\dir"},
        {"/srv/data/readme", true, "", qvxFILE, "", "", "", "", "CARPETA=/srv/data/readme"},
        {"/srv/data/", true, "", qvxFILE, "", "", "", "", "CARPETA=/srv/data/"},
    };
    // A last path segment with a dot becomes FICHERO; without one it belongs to CARPETA, so "/in"
    // gives a folder and "/y.pdf" a file. A missing port is filled in from the scheme, as 21 for
    // ftp. In a "\\srv" path the first part is the host. An empty user before "@", an unsupported
    // scheme or a relative path gives null.
    for (const auto& c : cases) {
        auto sd = UrlToServerData(c.url);
        ASSERT_EQ(sd != nullptr, c.ok) << c.url;
        if (!sd) continue;
        EXPECT_EQ(sd->Servicio, c.servicio) << c.url;
        EXPECT_EQ(sd->Esquema, c.esquema) << c.url;
        EXPECT_EQ(sd->UserName, c.user) << c.url;
        EXPECT_EQ(sd->Passwd, c.passwd) << c.url;
        EXPECT_EQ(sd->ServerNames, c.names) << c.url;
        EXPECT_EQ(sd->ServerPorts, c.ports) << c.url;
        EXPECT_EQ(sd->Params(), c.params) << c.url;
        EXPECT_TRUE(sd->Codigo.empty());
        EXPECT_EQ(sd->Protocolo, qvpNone);
    }
}

TEST(ServerData, ServerDataToUrlTable) {
    struct Case {
        TServerScheme scheme;
        std::string host, port, user, pw, params, file, url;
    } cases[] = {
        {qvxHTTPS, "h", "443", "", "", "CARPETA=/a/b/", "c.pdf", "https://h/a/b/c.pdf"},
        {qvxHTTPS, "h", "8443", "", "", "CARPETA=/a/b/", "c.pdf", "https://h:8443/a/b/c.pdf"},
        {qvxFTP, "h;g", "21;2121", "u", "p", "", "x/y.txt", "ftp://u:p@h/x/y.txt"},
        {qvxFTP, "h", "2121", "u", "", "BUSQUEDA=q=1", "", "ftp://u@h:2121?q=1"},
        {qvxHTTP, "h", "80", "", "", "FICHERO=f.pdf;BUSQUEDA=?a", "", "http://h/f.pdf?a"},
        {qvxNone, "srv", "", "", "", "CARPETA=share/dir", "f.pdf", "\\\\srv\\share\\dir\\f.pdf"},
        {qvxFILE, "", "", "", "", "CARPETA=/data/out/", "f.pdf", "file:\\data\\out\\f.pdf"},
    };
    for (const auto& c : cases) {
        TServerData sd("", c.host, c.port, qvpNone, c.user, c.pw, c.params, "", c.scheme, "");
        EXPECT_EQ(ServerDataToUrl(sd, c.file), c.url) << c.url;
    }
}

TEST(ServerData, TracedUrlsMaskThePassword) {
    testsupport::TraceCapture cap(tlAll);
    auto sd = UrlToServerData("ftp://user:S3cretPw@h/in/a.pdf");
    ASSERT_TRUE(sd);
    // The returned URL carries the real password, since callers connect with it; the masking
    // applies to the traced text.
    EXPECT_EQ(ServerDataToUrl(*sd, ""), "ftp://user:S3cretPw@h/in/a.pdf");
    // Without a scheme the result is a share path, which has no place for a user, so the trace
    // must say that the name was dropped.
    TServerData local("", "srv", "", qvpNone, "user", "", "CARPETA=x", "", qvxNone, "");
    ServerDataToUrl(local, "f.pdf");
    std::string t = cap.Text();
    EXPECT_EQ(t.find("S3cretPw"), std::string::npos);
    EXPECT_NE(t.find("ftp://user:***@h/in/a.pdf"), std::string::npos);
    EXPECT_NE(t.find("ServerDataToUrl  - se suprime el nombre de usuario y/o el puerto y/o la búsqueda."),
              std::string::npos);
}

TEST(ServerData, FileNamesAndProtocolValues) {
    EXPECT_EQ(BareFileName("a/b\\c.pdf"), "c.pdf");
    EXPECT_EQ(BareFileName("c.pdf"), "c.pdf");
    EXPECT_NO_THROW(CheckProtocolValue("usuario", "ana"));
    // A line break would end the protocol line and turn the rest, such as "DELE 1", into a command
    // of its own. The NUL case needs the explicit length 3, or the string would stop after "a".
    for (std::string bad : {std::string("a\r\nDELE 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        try {
            CheckProtocolValue("usuario", bad);
            FAIL() << bad;
        } catch (const Exception& e) { EXPECT_NE(std::string(e.what()).find("usuario"), std::string::npos); }
    }
}

}  // namespace

namespace {

TEST(ServerData, EitherTheClientOrTheDescriptorMayGoFirst) {
    testsupport::TraceCapture cap(tlAll);
    // The capture at tlAll matters here: at a lower level no handlers might be installed and
    // neither order of destruction would be exercised.
    auto sd = std::make_unique<TServerData>();
    {
        TBlockSocket client;
        sd->SetSocketHooks(&client);
        EXPECT_TRUE(static_cast<bool>(client.OnStatus));
    }
    // The first socket is already destroyed, so this release must not touch it.
    sd->SetSocketHooks(nullptr);
    TBlockSocket client;
    sd->SetSocketHooks(&client);
    sd.reset();
    EXPECT_FALSE(static_cast<bool>(client.OnStatus));
    EXPECT_FALSE(static_cast<bool>(client.OnRelease));
    // With the descriptor gone, a status event must find no handler left that points to it.
    client.DoStatus(HR_Connect, "x");
}

}  // namespace
