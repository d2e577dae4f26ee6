// E-mail templates: recipient lists, header lines and owned attachments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "net/orvemailplantilla.h"

namespace {

// Gives the lists as vectors, so the checks below cover order and repeats as well as content.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

// Builds a template in which just the recipients, headers and attachments vary; the other
// arguments are fixed values that the tests compare against. A null att means no attachments.
TEmailPlantilla Make(const std::string& to, const std::string& cc, const std::string& bcc,
                     const std::string& headers = "", const TEmailPlantilla::TAttachmentList* att = nullptr) {
    // The five flags alternate between true and false, so swapping two neighbours in the
    // constructor would show up in the flag checks.
    return TEmailPlantilla("C1", "Desc", "from@x.es", "reply@x.es", "Asunto", "pre", "cuerpo", "firma", to, cc, bcc,
                           headers, "SMTP1", "INF1", true, false, true, false, true, att);
}

using Strings = std::vector<std::string>;

// Comparison ignores case and the first spelling wins: "Alpha" sorts ahead of the earlier "beta",
// and the later "alpha" is dropped without an exception.
TEST(EmailPlantilla, RecipientListsSortAndIgnoreRepeatedAddresses) {
    TEmailPlantilla t;
    t.Paras().Add("beta");
    t.Paras().Add("Alpha");
    t.Paras().Add("alpha");
    EXPECT_EQ(Lines(t.Paras()), (Strings{"Alpha", "beta"}));
}

// The expected vectors are in sorted order, not in the order of the input text.
struct SplitCase {
    const char* name;
    std::string to, cc, bcc;
    Strings paras, ccs, bccs;
};

class RecipientSplit : public ::testing::TestWithParam<SplitCase> {};

// An address is kept once across all three lists, not once per list, so the three results have to
// be read together.
TEST_P(RecipientSplit, CutsSortsAndKeepsEachAddressOnce) {
    const SplitCase& c = GetParam();
    TEmailPlantilla t = Make(c.to, c.cc, c.bcc);
    EXPECT_EQ(Lines(t.Paras()), c.paras);
    EXPECT_EQ(Lines(t.Ccs()), c.ccs);
    EXPECT_EQ(Lines(t.Bccs()), c.bccs);
}

// To takes precedence over Cc, and Cc over Bcc: with "one", "one,three" and "three,four", the
// second "one" and the second "three" disappear, leaving one address in each list. An empty piece
// between two commas is kept as an entry, yet an empty text gives no entries. CR LF cuts as a
// pair, while a lone LF stays inside the address.
INSTANTIATE_TEST_SUITE_P(
    Plantilla, RecipientSplit,
    ::testing::Values(
        SplitCase{"ThreeDelimiters", "one,two;three\r\nfour", "", "", {"four", "one", "three", "two"}, {}, {}},
        SplitCase{"ToBeforeCcBeforeBcc", "one", "one,three", "three,four", {"one"}, {"three"}, {"four"}},
        SplitCase{"CaseOfRepeatsIgnored", "A@x", "a@X;b@x", "B@X", {"A@x"}, {"b@x"}, {}},
        SplitCase{"PiecesAsCut", "a,,b", "", "", {"", "a", "b"}, {}, {}},
        SplitCase{"LoneLineFeedDoesNotCut", "a\nb", "", "", {"a\nb"}, {}, {}},
        SplitCase{"EmptyTexts", "", "", "", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmailPlantilla, CreateDataStoresTextsAndFlags) {
    TEmailPlantilla t = Make("to@x", "", "");
    EXPECT_EQ(t.Codigo, "C1");
    EXPECT_EQ(t.Descripcion, "Desc");
    EXPECT_EQ(t.Remitente, "from@x.es");
    EXPECT_EQ(t.ContestarA, "reply@x.es");
    EXPECT_EQ(t.Asunto, "Asunto");
    EXPECT_EQ(t.CuerpoPrefijo, "pre");
    EXPECT_EQ(t.Cuerpo, "cuerpo");
    EXPECT_EQ(t.CuerpoFirma, "firma");
    EXPECT_EQ(t.CodServidorSMTP, "SMTP1");
    EXPECT_EQ(t.CodInforme, "INF1");
    EXPECT_TRUE(t.SalvarEnvio);
    EXPECT_FALSE(t.AcuseDeRecibo);
    EXPECT_TRUE(t.CuerpoSoloLectura);
    EXPECT_FALSE(t.AsuntoSoloLectura);
    EXPECT_TRUE(t.PorDefecto);
    // The constructor call passes no value for this field, so it keeps its empty default.
    EXPECT_EQ(t.PlantillaSel, "");
}

TEST(EmailPlantilla, HeaderLinesKeepQuotedDelimitersAndInsertionOrder) {
    TEmailPlantilla t = Make("", "", "", "\"X-Tag: a,b\";X-B: 1\r\nX-A: 2;X-A: 2");
    // The quotes are removed and the comma between them does not cut. Unlike recipients, header
    // lines are neither sorted nor stripped of repeats, so "X-A: 2" appears twice.
    EXPECT_EQ(Lines(t.Cabeceras()), (Strings{"X-Tag: a,b", "X-B: 1", "X-A: 2", "X-A: 2"}));
}

TEST(EmailPlantilla, UnterminatedQuoteInHeadersFails) {
    // The exception comes from the constructor inside Make. Searching with rfind from position 0
    // can match just at the start, so the check covers the beginning of the message and leaves the
    // rest free.
    try {
        Make("", "", "", "\"X-Tag: a,b");
        FAIL() << "no exception";
    } catch (const Exception& e) { EXPECT_EQ(std::string(e.Message()).rfind("GetTokenS2(", 0), 0u) << e.Message(); }
}

TEST(EmailPlantilla, AttachmentRangeAndForeignItems) {
    TEmailPlantilla t;
    t.Attachments().push_back(std::make_unique<TEmailAttachment>());
    // The list holds TObject pointers, so an item of another type fits in. It is included in the
    // count, and asking for it raises an error.
    t.Attachments().push_back(std::make_unique<TObject>());
    EXPECT_NE(t.GetAttachment(0), nullptr);
    EXPECT_EQ(t.GetAttachmentCount(), 2);
    // Returns the exception text for an index, or a fixed text when nothing is thrown, so each
    // failure can be checked on one line.
    auto message = [&](int i) {
        try {
            t.GetAttachment(i);
        } catch (const Exception& e) { return e.Message(); }
        return std::string("no exception");
    };
    EXPECT_EQ(message(2), "Indice de lista fuera de rango (2)");
    EXPECT_EQ(message(-1), "Indice de lista fuera de rango (-1)");
    EXPECT_EQ(message(1), "Error interno: attachment en posición 1 no es de tipo TEmailAttachment.");
}

TEST(EmailAttachment, CopiesWholeSourceWherePositioned) {
    // The length is given because construction from a plain literal would stop at the embedded
    // zero byte, leaving 3 bytes instead of 7.
    TMemoryStream src(std::string("abc\0def", 7));
    // With the position at the end, a copy that began at the current position would be empty.
    src.Seek(0, soEnd);
    TEmailAttachment a("f.pdf", &src, true);
    EXPECT_EQ(a.Data().DataString(), std::string("abc\0def", 7));
    EXPECT_EQ(a.NombreFichero, "f.pdf");
    EXPECT_TRUE(a.Interno);
    // A null source is accepted and gives an attachment with no data.
    TEmailAttachment none("g.pdf", nullptr, false);
    EXPECT_EQ(none.Data().Size(), 0);
    EXPECT_FALSE(none.Interno);
}

TEST(EmailPlantilla, CreateDataCopiesOnlyAttachmentsAndLeavesTheCallersList) {
    TEmailPlantilla::TAttachmentList given;
    TMemoryStream content(std::string("PDF"));
    given.push_back(std::make_unique<TEmailAttachment>("a.pdf", &content, false));
    // This item is not an attachment and is skipped, so logo.png moves from index 2 in the given
    // list to index 1 in the template.
    given.push_back(std::make_unique<TObject>());
    given.push_back(std::make_unique<TEmailAttachment>("logo.png", &content, true));
    TEmailPlantilla t = Make("x", "", "", "", &given);
    ASSERT_EQ(t.GetAttachmentCount(), 2);
    EXPECT_EQ(t.GetAttachment(0)->NombreFichero, "a.pdf");
    EXPECT_EQ(t.GetAttachment(1)->NombreFichero, "logo.png");
    EXPECT_TRUE(t.GetAttachment(1)->Interno);
    // Both attachments were built from the same stream, and the second still received the full
    // content.
    EXPECT_EQ(t.GetAttachment(1)->Data().DataString(), "PDF");
    // Copies, not the caller's objects.
    EXPECT_NE(t.GetAttachment(0), given[0].get());
    EXPECT_EQ(given.size(), 3u);
}

TEST(EmailPlantilla, ClearEmptiesEverything) {
    TEmailPlantilla::TAttachmentList given;
    given.push_back(std::make_unique<TEmailAttachment>("a.pdf", nullptr, false));
    TEmailPlantilla t = Make("a", "b", "c", "X-A: 1", &given);
    // Make leaves this field empty, so it is set here to give Clear something to reset.
    t.PlantillaSel = "sel";
    t.Clear();
    // The joined string is empty just when all its parts are, so one comparison covers all the
    // text fields. The sum of counts below works the same way.
    EXPECT_EQ(t.Codigo + t.Descripcion + t.Remitente + t.ContestarA + t.Asunto + t.CuerpoPrefijo + t.Cuerpo +
                  t.CuerpoFirma + t.CodServidorSMTP + t.CodInforme + t.PlantillaSel,
              "");
    EXPECT_FALSE(t.SalvarEnvio || t.AcuseDeRecibo || t.CuerpoSoloLectura || t.AsuntoSoloLectura || t.PorDefecto);
    EXPECT_EQ(t.Paras().Count() + t.Ccs().Count() + t.Bccs().Count() + t.Cabeceras().Count(), 0);
    EXPECT_EQ(t.GetAttachmentCount(), 0);
    // The lists keep their kind after Clear: refilled, they sort and drop repeats.
    t.Paras().Add("b");
    t.Paras().Add("B");
    t.Paras().Add("a");
    // "B" was ignored because "b" was already there, and "a" moved to the front although it was
    // added last.
    EXPECT_EQ(Lines(t.Paras()), (Strings{"a", "b"}));
}

}  // namespace
