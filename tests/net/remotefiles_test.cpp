/*
 * Stores and fetches files through TServerData over FTP, FTPS, HTTPS, a local folder and a mounted
 * share. PutFile results are checked on disk, in the folder the peer serves, so a fault in the
 * fetching code cannot hide one in the storing code; GetFileFromServerInt then reads the same
 * files back. Failures come in two forms, and the tests keep them apart: a plain false, with any
 * detail in the trace, or an exception whose text is compared word for word. The servers must
 * already be listening on their fixed local ports.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/sysutils.h"
#include "foundation/trace.h"
#include "net/serverdata.h"
#include "tests/net/netpeers.h"
#include "tests/support/testsupport.h"

namespace {

using namespace netpeers;

// Repeatable pseudo-random bytes: the seed is advanced with unsigned wrap-around and bits 16 to 23
// become the next byte. Seed 7 first turns into 3429651764, which gives the byte 108. The data
// mixes text and control bytes, so a transfer that converts line ends would change it.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// The name must be the same at each call within a run: the refused-store checks call it again with
// "ro" to build the text they expect.
std::string Unique(const std::string& base) { return testsupport::RunName(base) + ".bin"; }

// Despite its name this also builds the HTTPS and SFTP descriptors; the scheme argument decides,
// while the other fixed fields stay the same.
std::unique_ptr<TServerData> Ftp(const std::string& ports, const std::string& params, const std::string& user,
                                 const std::string& pw, TServerScheme scheme = qvxFTP) {
    return std::make_unique<TServerData>("FTP1", "127.0.0.1", ports, qvpTCP, user, pw, params, "FTP", scheme, "");
}

// Returns an empty string when nothing is thrown, so comparing with a non-empty text also fails if
// the exception does not come.
std::string ExceptionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) { return e.what(); }
    return "";
}

TEST(PutFile, FtpFolderChangeExistingFileAndRefusedStore) {
    testsupport::TraceCapture cap(tlAll);
    auto sd = Ftp("2121", "TLS=N;CARPETA=in", "ftpuser", "ftp-pw");
    std::string name = Unique("doc");
    std::string data = Bytes(100000, 7);
    TMemoryStream stream(data);
    // PutFile must store the whole stream, not just the 99500 bytes after this position, as the
    // comparison with data shows.
    stream.SetPosition(500);
    // The folder part of the name is dropped at either kind of slash; only the last piece names
    // the file on the server.
    ASSERT_TRUE(sd->PutFile(&stream, "c:\\tmp/" + name, "", false));
    // A descriptor that was not connected before the call is disconnected again after it.
    EXPECT_FALSE(sd->GetConnected());
    std::string stored = Dir() + "/ftp/ftpuser/in/" + name;
    EXPECT_EQ(ReadFileToString(stored), data);
    EXPECT_NE(cap.Text().find("Cambiar a la carpeta in"), std::string::npos);
    EXPECT_EQ(cap.Text().find("ftp-pw"), std::string::npos);

    TMemoryStream other(std::string("other"));
    // With the last argument false an existing file is kept: the call returns false and the reason
    // goes to the trace.
    EXPECT_FALSE(sd->PutFile(&other, name, "", false));
    EXPECT_NE(cap.Text().find("El fichero " + name + " ya existe en el servidor ftp y no podemos sustituirlo."),
              std::string::npos);
    EXPECT_EQ(ReadFileToString(stored), data);
    EXPECT_TRUE(sd->PutFile(&other, name, "", true));
    EXPECT_EQ(ReadFileToString(stored), "other");

    EXPECT_EQ(ExceptionText([&] { sd->PutFile(&other, name, "nope", true); }),
              "No se puede cambiar a la carpeta in/nope del servidor ftp 127.0.0.1");
    // The folder argument stays in TmpFolder even after the failed change, yet the later fetch
    // with an empty folder reads from "in" again.
    EXPECT_EQ(sd->TmpFolder, "nope");

    auto reader = Ftp("2121", "TLS=N;CARPETA=in", "lector", "lector-pw");
    // This account may enter the folder but not store in it. The exception has a single line,
    // while the trace goes on after a line break.
    EXPECT_EQ(ExceptionText([&] { reader->PutFile(&other, Unique("ro"), "", true); }),
              "No se puede subir el fichero " + Unique("ro") + " al servidor ftp 127.0.0.1 en la carpeta in.");
    EXPECT_NE(cap.Text().find("No se puede subir el fichero " + Unique("ro") + " a la carpeta in:\r\n"),
              std::string::npos);

    // A line break in the name would end the FTP command and begin a second one, so the name has
    // to be rejected with an exception.
    EXPECT_NE(ExceptionText([&] { sd->PutFile(&other, "a\r\nDELE x", "", true); }).find("fichero"), std::string::npos);

    // STARTTLS is on unless switched off: with credentials a server without TLS
    // gets no login, and the folder change is the first command that fails.
    auto tlsOnly = Ftp("2121", "CARPETA=in", "ftpuser", "ftp-pw");
    EXPECT_EQ(ExceptionText([&] { tlsOnly->PutFile(&other, name, "", true); }),
              "No se puede cambiar a la carpeta in del servidor ftp 127.0.0.1");

    // Fetch and test for it on the same server; a connected descriptor stays connected.
    sd->SetConnected(true);
    std::unique_ptr<TStream> out;
    ASSERT_TRUE(sd->GetFileFromServerInt(out, name, "", false));
    EXPECT_EQ(out->ReadRemaining(), "other");
    // The last argument set to true only asks whether the file exists, and then an absent file
    // gives false where a fetch would throw.
    EXPECT_TRUE(sd->GetFileFromServerInt(out, name, "", true));
    EXPECT_FALSE(sd->GetFileFromServerInt(out, "missing.bin", "", true));
    EXPECT_TRUE(sd->GetConnected());
    EXPECT_EQ(ExceptionText([&] { sd->GetFileFromServerInt(out, "missing.bin", "", false); }),
              "No se puede bajar el fichero missing.bin del servidor ftp 127.0.0.1 de la carpeta in.");
    // After a failed fetch the pointer is null, so the stream from the earlier success cannot be
    // taken for a new result.
    EXPECT_EQ(out, nullptr);
}

// The same round trip runs once with TLS=S and once with SSL=S, each on its own port.
TEST(PutFile, FtpsExplicitAndImplicitOnVsftpd) {
    struct Case {
        const char* ports;
        const char* params;
    } cases[] = {{"2122", "TLS=S;CARPETA=in"}, {"2990", "SSL=S;CARPETA=in"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ports);
        auto sd = Ftp(c.ports, c.params, "orvelftp", "vsftp-pw", qvxFTPS);
        // The port is part of the name, so the two rounds do not meet each other's file.
        std::string name = Unique(std::string("tls") + c.ports);
        std::string data = Bytes(300000, 11);
        TMemoryStream stream(data);
        ASSERT_TRUE(sd->PutFile(&stream, name, "", true));
        EXPECT_EQ(ReadFileToString(Dir() + "/vsftp/in/" + name), data);
        std::unique_ptr<TStream> out;
        ASSERT_TRUE(sd->GetFileFromServerInt(out, name, "", false));
        EXPECT_EQ(out->ReadRemaining(), data);
    }
    // Without TLS vsftpd refuses the login; the failure shows at the first command.
    auto plain = Ftp("2122", "TLS=N;CARPETA=in", "orvelftp", "vsftp-pw");
    TMemoryStream s(std::string("x"));
    EXPECT_THROW(plain->PutFile(&s, Unique("plain"), "", true), Exception);
}

TEST(PutFile, WebAndOtherSchemes) {
    TMemoryStream s(std::string("x"));
    auto https = Ftp("443", "", "", "", qvxHTTPS);
    EXPECT_EQ(ExceptionText([&] { https->PutFile(&s, "a.pdf", "", true); }),
              "No se puede guardar un fichero en un servidor HTTP(S).");
    auto sftp = Ftp("22", "", "", "", qvxSFTP);
    // SFTP answers with false where HTTPS throws, so callers have to handle both.
    EXPECT_FALSE(sftp->PutFile(&s, "a.pdf", "", true));
    sftp->SetConnected(true);
    EXPECT_FALSE(sftp->GetConnected());
    // A null stream is turned down before the scheme is looked at; otherwise this call would throw
    // like the one above.
    EXPECT_FALSE(https->PutFile(nullptr, "a.pdf", "", true));
}

TEST(PutFile, LocalFolderAndMountedShare) {
    testsupport::TempDir dir("orvnetfiles");
    std::filesystem::create_directories(dir.Path() + "/a/b");
    testsupport::TraceCapture cap(tlTrace);
    TServerData local("LOC", "", "", qvpNone, "", "", "CARPETA=" + dir.Path(), "", qvxFILE, "");
    TMemoryStream s(std::string("uno"));
    // Backslashes in the folder argument work as separators, whereas the folders inside the file
    // name are discarded: the file lands in a/b, not in x/y.
    ASSERT_TRUE(local.PutFile(&s, "x\\y/f.txt", "a\\b", false));
    EXPECT_EQ(ReadFileToString(dir.Path() + "/a/b/f.txt"), "uno");
    TMemoryStream s2(std::string("dos"));
    EXPECT_FALSE(local.PutFile(&s2, "f.txt", "a/b", false));
    EXPECT_EQ(ReadFileToString(dir.Path() + "/a/b/f.txt"), "uno");
    EXPECT_TRUE(local.PutFile(&s2, "f.txt", "a/b", true));
    EXPECT_EQ(ReadFileToString(dir.Path() + "/a/b/f.txt"), "dos");
    // PutFile does not create folders; a folder that does not exist makes the write fail.
    EXPECT_EQ(ExceptionText([&] { local.PutFile(&s2, "f.txt", "missing", true); }),
              "No se puede escribir al documento " + dir.Path() + "/missing/f.txt");
    std::unique_ptr<TStream> out;
    ASSERT_TRUE(local.GetFileFromServerInt(out, "f.txt", "a/b", false));
    EXPECT_EQ(out->ReadRemaining(), "dos");
    EXPECT_TRUE(local.GetFileFromServerInt(out, "f.txt", "a/b", true));
    EXPECT_FALSE(local.GetFileFromServerInt(out, "g.txt", "a/b", true));
    EXPECT_EQ(ExceptionText([&] { local.GetFileFromServerInt(out, "g.txt", "a/b", false); }),
              "No se puede abrir el documento " + dir.Path() + "/a/b/g.txt");

    // The last argument is where the share is mounted. It replaces both server and share name on
    // disk, so the file lies in a/ below it without a docs folder, while messages use the network
    // name.
    TServerData share("SHR", "srv", "", qvpNone, "", "", "CARPETA=docs", "", qvxFILE, dir.Path());
    TMemoryStream s3(std::string("tres"));
    ASSERT_TRUE(share.PutFile(&s3, "g.txt", "a", true));
    EXPECT_EQ(ReadFileToString(dir.Path() + "/a/g.txt"), "tres");
    EXPECT_NE(cap.Text().find("Subir documento g.txt a la carpeta compartida \\\\srv\\docs\\a"), std::string::npos);
    ASSERT_TRUE(share.GetFileFromServerInt(out, "g.txt", "a", false));
    EXPECT_EQ(out->ReadRemaining(), "tres");

    TServerData unmounted("SHR", "srv", "", qvpNone, "", "", "CARPETA=docs", "", qvxFILE, "");
    // Without a mount point there is nowhere to write, and the error names the share.
    EXPECT_EQ(ExceptionText([&] { unmounted.PutFile(&s3, "g.txt", "a", true); }),
              "No se puede conectar con la carpeta compartida \\\\srv\\docs\\a");
    EXPECT_FALSE(unmounted.GetConnected());
}

TEST(GetFileFromServerInt, HttpsBodyByteExact) {
    // The URL already holds folder and file, which is why the fetch below passes both as empty
    // strings.
    auto sd = UrlToServerData("https://127.0.0.1:8443/files/big.bin");
    ASSERT_TRUE(sd);
    std::unique_ptr<TStream> out;
    ASSERT_TRUE(sd->GetFileFromServerInt(out, "", "", false));
    std::string body = out->ReadRemaining();
    EXPECT_EQ(body.size(), 10u * 1024 * 1024);
    EXPECT_EQ(body, ReadFileToString(Dir() + "/www/big.bin"));
    EXPECT_TRUE(sd->GetFileFromServerInt(out, "", "", true));
    TServerData web("WEB", "127.0.0.1", "8443", qvpTCP, "", "", "CARPETA=files", "HTTPS", qvxHTTPS, "");
    EXPECT_FALSE(web.GetFileFromServerInt(out, "none.bin", "", true));
    EXPECT_EQ(ExceptionText([&] { web.GetFileFromServerInt(out, "none.bin", "", false); }),
              "No se puede bajar el documento desde https://127.0.0.1:8443/files/none.bin");
    TServerData other("WEB", "127.0.0.1", "8444", qvpTCP, "", "", "CARPETA=files", "HTTPS", qvxHTTPS, "");
    // The file is the same one that was fetched from port 8444's neighbour, so only the
    // certificate stands in the way; the call passes once VERIFICAR_CERT=N is set.
    EXPECT_FALSE(other.GetFileFromServerInt(out, "big.bin", "", true));
    // SetParams is given the full parameter text, so CARPETA is repeated here.
    other.SetParams("CARPETA=files;VERIFICAR_CERT=N");
    EXPECT_TRUE(other.GetFileFromServerInt(out, "big.bin", "", true));
}

}  // namespace
