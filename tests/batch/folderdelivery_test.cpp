// The folder delivery of ORVEL_DELIVERY_DIR and the refusing default.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "batch/orvdelivery.h"
#include "tests/app/apptestutil.h"
#include "tests/support/testsupport.h"

namespace {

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
    email.Subject = "Factura\r\nsegunda línea";
    email.To = "a@x,b@x";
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
    EXPECT_EQ(apptest::ReadFile(g1 + "/Factura_1.pdf"), "tres");
    EXPECT_FALSE(std::filesystem::exists(dir.File("fuera.txt")));
    const std::string envio = apptest::ReadFile(g1 + "/envio.txt");
    EXPECT_NE(envio.find("Asunto: Factura\\nsegunda línea\n"), std::string::npos) << envio;
    EXPECT_NE(envio.find("To: a@x,b@x\n"), std::string::npos);
    EXPECT_NE(envio.find("Adjunto 2: ../../fuera.txt -> fuera.txt\n"), std::string::npos) << envio;
    EXPECT_NE(apptest::ReadFile(g2 + "/envio.txt").find("Tipo de documento: FACTURA\n"), std::string::npos);
    EXPECT_EQ(apptest::ReadFile(g2 + "/145=Factura_1.pdf"), "b");
}

TEST(FolderDelivery, DefaultRefusesWithoutTheFolderSetting) {
    ::unsetenv(DeliveryDirEnvVar);
    auto d = CreateDefaultDelivery();
    TOrvDeliveryContext ctx;
    std::string got;
    try {
        d->SendEmail(ctx, TOrvEmail(), "", "", "", TStringList(), TOrvDocumentList());
    } catch (const Exception& e) { got = e.Message(); }
    EXPECT_EQ(got, "El envío por correo no está disponible en esta versión.");
    try {
        d->FileDocuments(ctx, "T", TStringList(), TOrvDocumentList());
    } catch (const Exception& e) { got = e.Message(); }
    EXPECT_EQ(got, "El archivo de documentos no está disponible en esta versión.");
    ::setenv(DeliveryDirEnvVar, "/tmp/x", 1);
    EXPECT_NE(dynamic_cast<TOrvFolderDelivery*>(CreateDefaultDelivery().get()), nullptr);
    ::unsetenv(DeliveryDirEnvVar);
}

}  // namespace
