// E-mail templates, server records and token storage against the fixture database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbclient/ibdatabase.h"
#include "foundation/sysutils.h"
#include "net/orvserverrecords.h"
#include "tests/net/nettestdb.h"

namespace {

using nettest::MailDatabase;
using nettest::RawConnection;
using Strings = std::vector<std::string>;

Strings Lines(const TStringList& l) {
    Strings v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

std::string Raise(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) { return ExceptionMessage(e); }
    return "no exception";
}

TEST(LoadEmailPlantilla, FillsTextsFlagsRecipientsHeadersAndAttachments) {
    RawConnection c(MailDatabase());
    auto t = LoadEmailPlantilla(c.tr.get(), "FACT");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Codigo, "FACT");
    EXPECT_EQ(t->Descripcion, "Facturas");
    EXPECT_EQ(t->Remitente, "facturas@orvel.es");
    EXPECT_EQ(t->ContestarA, "atencion@orvel.es");
    EXPECT_EQ(t->Asunto, "Factura \xC3\xB1");
    EXPECT_EQ(t->CuerpoPrefijo, "<p>Pre</p>");
    EXPECT_EQ(t->Cuerpo, "Cuerpo");
    EXPECT_EQ(t->CuerpoFirma, "Firma");
    EXPECT_EQ(t->CodServidorSMTP, "SMTP1");
    EXPECT_EQ(t->CodInforme, "INF");
    EXPECT_EQ(t->PlantillaSel, "sel");
    EXPECT_TRUE(t->SalvarEnvio);
    EXPECT_FALSE(t->AcuseDeRecibo);
    EXPECT_FALSE(t->CuerpoSoloLectura);  // a lower-case s is no S
    EXPECT_TRUE(t->AsuntoSoloLectura);
    EXPECT_TRUE(t->PorDefecto);
    // Two header lines with an empty line between them give three lines.
    EXPECT_EQ(Lines(t->Cabeceras()), (Strings{"X-A: 1", "", "X-B: 2"}));
    EXPECT_EQ(Lines(t->Paras()), (Strings{"a@x.es", "z@x.es"}));
    EXPECT_EQ(Lines(t->Ccs()), (Strings{"b@x.es", "c@x.es", "d@x.es"}));
    EXPECT_EQ(Lines(t->Bccs()), (Strings{"e@x.es"}));
    // The row with a null content adds nothing.
    ASSERT_EQ(t->GetAttachmentCount(), 2);
    std::vector<std::pair<std::string, bool>> names;
    for (int i = 0; i < 2; ++i) names.emplace_back(t->GetAttachment(i)->NombreFichero, t->GetAttachment(i)->Interno);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"condiciones.pdf", false}, {"logo.png", true}}));
    for (int i = 0; i < 2; ++i) {
        const auto* a = t->GetAttachment(i);
        EXPECT_EQ(a->Data().DataString(),
                  a->NombreFichero == "logo.png" ? std::string("\x89PNG\r\n\x1a\n\0\xFF", 10) : std::string("%PDF\n"));
    }
}

TEST(LoadEmailPlantilla, NullColumnsReadEmpty) {
    RawConnection c(MailDatabase());
    auto t = LoadEmailPlantilla(c.tr.get(), "VACIA");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Codigo, "VACIA");
    EXPECT_EQ(t->Asunto + t->Cuerpo + t->Remitente, "");
    EXPECT_EQ(t->Cabeceras().Count() + t->Paras().Count() + t->GetAttachmentCount(), 0);
    EXPECT_FALSE(t->PorDefecto);
}

TEST(LoadEmailPlantilla, RefusalsAndNulls) {
    RawConnection c(MailDatabase());
    EXPECT_EQ(Raise([&] { LoadEmailPlantilla(c.tr.get(), "NOHAY"); }), "No existe la plantilla NOHAY");
    EXPECT_EQ(Raise([&] { LoadEmailPlantilla(c.tr.get(), "MIXTO"); }), "Tipo de destinatario Cc no soportado.");
    EXPECT_EQ(LoadEmailPlantilla(c.tr.get(), ""), nullptr);
    EXPECT_EQ(LoadEmailPlantilla(nullptr, "FACT"), nullptr);
    TIBTransaction noDb;
    EXPECT_EQ(LoadEmailPlantilla(&noDb, "FACT"), nullptr);
    TIBDatabase closed;
    TIBTransaction onClosed;
    onClosed.SetDefaultDatabase(&closed);
    EXPECT_EQ(LoadEmailPlantilla(&onClosed, "FACT"), nullptr);
}

TEST(LoadEmailPlantilla, TransactionsAreLeftAsFound) {
    RawConnection c(MailDatabase());
    // Inactive: started for the load and committed, also when the load fails.
    ASSERT_FALSE(c.tr->InTransaction());
    ASSERT_NE(LoadEmailPlantilla(c.tr.get(), "FACT"), nullptr);
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "NOHAY"), Exception);
    EXPECT_FALSE(c.tr->InTransaction());
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "MIXTO"), Exception);
    EXPECT_FALSE(c.tr->InTransaction());
    // Active: stays active and uncommitted, with the caller's work in it.
    c.tr->StartTransaction();
    TIBSQL q;
    q.SetDatabase(c.db.get());
    q.SetTransaction(c.tr.get());
    q.SetSQLText("insert into EMAIL_PLANTILLA (CODIGO, ASUNTO) values ('PENDIENTE', 'p')");
    q.ExecQuery();
    ASSERT_NE(LoadEmailPlantilla(c.tr.get(), "PENDIENTE"), nullptr);
    EXPECT_THROW(LoadEmailPlantilla(c.tr.get(), "NOHAY"), Exception);
    EXPECT_TRUE(c.tr->InTransaction());
    c.tr->Rollback();
    EXPECT_EQ(c.Scalar("select count(*) from EMAIL_PLANTILLA where CODIGO = 'PENDIENTE'"), "0");
}

}  // namespace
