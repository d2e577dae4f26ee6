// The folder delivery of ORVEL_DELIVERY_DIR and the refusing default.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "batch/orvdelivery.h"
#include "tests/app/apptestutil.h"
#include "tests/support/testsupport.h"

namespace {
// The folder numbering is counted where it costs: every mkdir of this program
// passes through the definition below, and the ones inside the watched
// folder are counted.
std::string g_watchedFolder;
// Written by the mkdir definition below and read through TMkdirCount, which sets it to zero at the
// start of each count.
int g_mkdirCalls = 0;
}  // namespace

// A definition in the program takes the place of the C library's, so it must do the real work too.
// It uses the system call, because calling mkdir here would call itself. syscall returns -1 and
// sets errno as callers of mkdir expect. The count rises before the attempt, so attempts on
// existing folders count as well.
extern "C" int mkdir(const char* path, mode_t mode) {
    // An empty watched folder means no counting; without that test each path would match, since
    // any string starts with the empty one.
    if (!g_watchedFolder.empty() && std::string_view(path).starts_with(g_watchedFolder)) ++g_mkdirCalls;
    return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

namespace {

// Counts the mkdir calls inside a folder for the life of the object.
class TMkdirCount {
public:
    // The added slash leaves the creation of the folder itself out of the count, and neighbours
    // whose names merely start the same. The state is global, so one object may exist at a time.
    explicit TMkdirCount(const std::string& folder) {
        g_watchedFolder = folder + "/";
        g_mkdirCalls = 0;
    }
    ~TMkdirCount() { g_watchedFolder.clear(); }
    int Calls() const { return g_mkdirCalls; }
};

// Directory order is unspecified, so the names are sorted before tests compare them.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Pads to at least four digits: 7 gives "0007" and 12345 stays whole. The size test keeps the
// unsigned subtraction from wrapping.
std::string Numbered(int n) {
    std::string s = std::to_string(n);
    return std::string(s.size() < 4 ? 4 - s.size() : 0, '0') + s;
}

TOrvDocumentList Docs(const std::vector<std::string>& contents) {
    TOrvDocumentList docs;
    for (const auto& c : contents) docs.push_back(std::make_unique<TMemoryStream>(c));
    return docs;
}

TEST(FolderDelivery, EachGroupInANumberedFolderOfItsOwn) {
    testsupport::TempDir dir("orvdeliv");
    const std::string root = dir.File("envios");  // made on the first delivery
    TOrvFolderDelivery d(root);
    TOrvDeliveryContext ctx;
    ctx.CodLote = "L1";
    ctx.NroLinTarea = 2;
    TOrvEmail email;
    // The line break in the subject is expected in the note as a written \n, so a subject cannot
    // start a line of its own there.
    email.Subject = "Factura\r\nsegunda línea";
    email.To = "a@x,b@x";
    // The four names cover a plain one, one that climbs out of the folder, one equal to the first
    // after losing its folder, and one equal to the delivery's own note.
    TStringList names{"Factura.pdf", "../../fuera.txt", "sub/Factura.pdf", "envio.txt"};
    d.SendEmail(ctx, email, "de@x", "resp@x", "SMTP1", names, Docs({"uno", "dos", "tres", "cuatro"}));
    d.FileDocuments(ctx, "FACTURA", TStringList{"145=Factura.pdf", "145=Factura.pdf"}, Docs({"a", "b"}));

    const std::string g1 = root + "/0001", g2 = root + "/0002";
    struct stat st {};
    ASSERT_EQ(::stat(g1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Names lose their folder part; a name taken gets a number.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(g1)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"Factura.pdf", "Factura_1.pdf", "envio.txt", "envio_1.txt", "fuera.txt"}));
    // "tres" under the numbered name shows that the later attachment did not overwrite the first.
    EXPECT_EQ(apptest::ReadFile(g1 + "/Factura_1.pdf"), "tres");
    EXPECT_FALSE(std::filesystem::exists(dir.File("fuera.txt")));
    const std::string envio = apptest::ReadFile(g1 + "/envio.txt");
    EXPECT_NE(envio.find("Asunto: Factura\\nsegunda línea\n"), std::string::npos) << envio;
    EXPECT_NE(envio.find("To: a@x,b@x\n"), std::string::npos);
    // The note keeps the name as given beside the name used, so a renamed attachment can be traced
    // back.
    EXPECT_NE(envio.find("Adjunto 2: ../../fuera.txt -> fuera.txt\n"), std::string::npos) << envio;
    EXPECT_NE(apptest::ReadFile(g2 + "/envio.txt").find("Tipo de documento: FACTURA\n"), std::string::npos);
    EXPECT_EQ(apptest::ReadFile(g2 + "/145=Factura_1.pdf"), "b");
}

TEST(FolderDelivery, NumberingCostsOneMkdirPerGroup) {
    testsupport::TempDir dir("orvdeliv");
    const std::string root = dir.File("envios");
    TOrvFolderDelivery d(root);
    TOrvDeliveryContext ctx;
    ctx.CodLote = "L1";
    TMkdirCount count(root);
    // No documents are passed, yet each call must still make a folder with its note.
    for (int i = 1; i <= 200; ++i) {
        ctx.NroLinTarea = i;
        d.FileDocuments(ctx, "T", TStringList(), TOrvDocumentList());
    }
    // Trying from 0001 on each delivery would take 1 + 2 + ... + 200 = 20100 calls; 200 means each
    // delivery hit a free number at once.
    EXPECT_EQ(count.Calls(), 200);
    std::vector<std::string> expected;
    for (int i = 1; i <= 200; ++i) expected.push_back(Numbered(i));
    ASSERT_EQ(Entries(root), expected);
    // In the order of delivery.
    EXPECT_NE(apptest::ReadFile(root + "/0137/envio.txt").find("Tarea: 137\n"), std::string::npos);
}

TEST(FolderDelivery, NumbersTakenByAnotherProcessAreSkipped) {
    testsupport::TempDir dir("orvdeliv");
    const std::string root = dir.File("envios");
    // An earlier run's folders, and a file that is not a group.
    ASSERT_TRUE(std::filesystem::create_directories(root + "/0002"));
    ASSERT_TRUE(std::filesystem::create_directory(root + "/0005"));
    std::ofstream(root + "/notas") << "x";
    // Both objects work on one root but each continues from its own last number, as two processes
    // would.
    TOrvFolderDelivery first(root), second(root);
    TOrvDeliveryContext ctx;
    // The mkdir calls of one delivery.
    auto deliver = [&](TOrvFolderDelivery& d, const std::string& lote) {
        // The counter lives for one delivery, so each result covers that call alone.
        TMkdirCount count(root);
        ctx.CodLote = lote;
        d.FileDocuments(ctx, "T", TStringList(), TOrvDocumentList());
        return count.Calls();
    };
    // Numbering goes on after the highest folder found, 0005. The gaps at 0001, 0003 and 0004 stay
    // empty.
    EXPECT_EQ(deliver(first, "A1"), 1);   // after the highest number there: 0006
    EXPECT_EQ(deliver(second, "B1"), 1);  // 0007
    ASSERT_TRUE(std::filesystem::create_directory(root + "/0008"));  // another process meanwhile
    // The object last made 0006, so it tries 0007, 0008 and 0009: two taken, the third free.
    EXPECT_EQ(deliver(first, "A2"), 3);   // 0007 and 0008 are taken: 0009
    EXPECT_EQ(deliver(second, "B2"), 3);  // 0008 and 0009 are taken: 0010
    EXPECT_EQ(deliver(first, "A3"), 2);   // 0010 is taken: 0011
    EXPECT_EQ(Entries(root), (std::vector<std::string>{"0002", "0005", "0006", "0007", "0008", "0009", "0010", "0011",
                                                       "notas"}));
    const std::vector<std::pair<std::string, std::string>> groups = {
        {"0006", "A1"}, {"0007", "B1"}, {"0009", "A2"}, {"0010", "B2"}, {"0011", "A3"}};
    for (const auto& [folder, lote] : groups)
        EXPECT_NE(apptest::ReadFile(root + "/" + folder + "/envio.txt").find("Lote: " + lote + "\n"),
                  std::string::npos)
            << folder;
    // The folder made from outside got no note, so a taken number is passed over and not filled.
    EXPECT_TRUE(Entries(root + "/0008").empty());
}

TEST(FolderDelivery, DefaultRefusesWithoutTheFolderSetting) {
    ::unsetenv(DeliveryDirEnvVar);
    auto d = CreateDefaultDelivery();
    TOrvDeliveryContext ctx;
    std::string got;
    try {
        d->SendEmail(ctx, TOrvEmail(), "", "", "", TStringList(), TOrvDocumentList());
    } catch (const Exception& e) { got = e.Message(); }
    // got still holds this text during the second try. Were nothing thrown there, the comparison
    // with the other message would fail.
    EXPECT_EQ(got, "El envío por correo no está disponible en esta versión.");
    try {
        d->FileDocuments(ctx, "T", TStringList(), TOrvDocumentList());
    } catch (const Exception& e) { got = e.Message(); }
    EXPECT_EQ(got, "El archivo de documentos no está disponible en esta versión.");
    ::setenv(DeliveryDirEnvVar, "/tmp/x", 1);
    // The variable is read when the delivery is created, so setting it just before is enough.
    EXPECT_NE(dynamic_cast<TOrvFolderDelivery*>(CreateDefaultDelivery().get()), nullptr);
    ::unsetenv(DeliveryDirEnvVar);
}

}  // namespace
