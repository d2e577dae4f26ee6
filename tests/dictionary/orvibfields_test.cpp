// The field classes on a Firebird dataset of the dictionary fixture: the
// class table, texts written into code, yes/no and tax-identifier fields,
// password masking by the setting, hours-and-minutes entry and date
// completion with the clock fixed; settings by published-property name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "dictionary/orvibfields.h"
#include "dictionary/orvpublished.h"
#include "foundation/orvutils.h"
#include "foundation/sysutils.h"
#include "tests/dictionary/dicdbtestutil.h"

namespace {

// Asks the system's class table first and falls back to the library's own class for the types the
// table does not cover, so such columns still get a field.
class FieldsDataSet : public TIBDataSet {
public:
    TFieldClass GetFieldClass(TFieldType type) const override {
        TFieldClass c = OrvFieldClass(type);
        return c != nullptr ? c : TIBDataSet::GetFieldClass(type);
    }
};

class FieldsTest : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = std::make_unique<dicdb::Connection>();
        // Gives the dataset a current record to read; the password test needs the known text in
        // CLAVE.
        c_->Exec("insert into ARTICULOS (COD_ARTICULO, CLAVE, MINUTOS, NOTAS) values ('A1', 'secreto', 5, 'nota')");
        ds_.SetDatabase(c_->Db.get());
        ds_.SetTransaction(c_->Tr.get());
        ds_.SetSelectSQLText(
            "select COD_ARTICULO, DESCRIPCION, ACTIVO, CIF, CLAVE, PRECIO, FECHA, MINUTOS, NOTAS from ARTICULOS");
        // Needed so that the dataset accepts new records. The tests here always cancel them and
        // never post.
        ds_.SetInsertSQLText("insert into ARTICULOS (COD_ARTICULO) values (:COD_ARTICULO)");
        ds_.Open();
    }
    void TearDown() override {
        if (ds_.Active()) ds_.Close();
        // The environment belongs to the whole process, so a value left behind by a failed
        // password test would change later ones.
        unsetenv("ORVEL_UNMASKED_USER");
    }
    // Returns the field as the class the test expects and raises if it is another one, so a wrong
    // class gives a readable failure and no null reference.
    template <class T>
    T& F(const char* name) {
        auto* f = dynamic_cast<T*>(ds_.FieldByName(name));
        if (f == nullptr) throw std::runtime_error(std::string("wrong class for ") + name);
        return *f;
    }

    std::unique_ptr<dicdb::Connection> c_;
    FieldsDataSet ds_;
};

TEST_F(FieldsTest, ColumnsGetTheSystemsFieldClasses) {
    EXPECT_STREQ(ds_.FieldByName("COD_ARTICULO")->ClassName(), "TOrvIBStringField");
    EXPECT_STREQ(ds_.FieldByName("MINUTOS")->ClassName(), "TOrvIntegerField");
    EXPECT_STREQ(ds_.FieldByName("FECHA")->ClassName(), "TOrvDateField");
    EXPECT_STREQ(ds_.FieldByName("NOTAS")->ClassName(), "TOrvIBMemoField");
    // The table returns a function that creates the field, so it can be called without any
    // dataset. Comparing with a std::string makes this a comparison of texts and not of pointers.
    EXPECT_EQ(OrvFieldClass(ftSmallint)()->ClassName(), std::string("TOrvSmallIntField"));
    EXPECT_EQ(OrvFieldClass(ftLargeint)()->ClassName(), std::string("TOrvLargeintField"));
    EXPECT_EQ(OrvFieldClass(ftFloat)()->ClassName(), std::string("TOrvFloatField"));
    EXPECT_EQ(OrvFieldClass(ftDateTime)()->ClassName(), std::string("TOrvDateTimeField"));
    // The null result is what FieldsDataSet relies on to fall back to the library's class.
    EXPECT_EQ(OrvFieldClass(ftArray), nullptr);
    auto small = OrvFieldClass(ftSmallint)();
    EXPECT_EQ(small->DataType(), ftSmallint);
    EXPECT_EQ(small->DataSize(), 2);
}

TEST_F(FieldsTest, WrittenTexts) {
    struct Case {
        const char* Field;
        const char* Flags;  // C codigo, S sino, F cif, R corregir, N not empty-is-null
        const char* Input;
        std::optional<std::string> Stored;  // nullopt: NULL
        const char* Error;
    };
    // A code is upper-cased and loses its trailing blanks but keeps the leading ones; a text of
    // blanks stays, and a memo is only upper-cased. Yes/no fields store S for si or 1 and N for
    // other text. For the tax identifier the letter follows from the number: 12345678 divided by
    // 23 leaves 14, which stands for Z, so A is rejected, or replaced when correction is on.
    const Case cases[] = {
        {"COD_ARTICULO", "C", "  ab1  ", "  AB1", ""},
        {"COD_ARTICULO", "C", "   ", "   ", ""},
        {"NOTAS", "C", "  ab1  ", "  AB1  ", ""},
        {"ACTIVO", "S", "si", "S", ""},
        {"ACTIVO", "S", "1", "S", ""},
        {"ACTIVO", "S", "S\xC3\xAD", "N", ""},  // the accented letter is not upper-cased
        {"ACTIVO", "S", "x", "N", ""},
        {"ACTIVO", "S", "", std::nullopt, ""},
        {"ACTIVO", "SN", "", "N", ""},
        {"CIF", "F", "12345678z", "12345678Z", ""},
        {"CIF", "F", "12345678A", "", "El CIF/NIF introducido no es correcto."},
        {"CIF", "FR", "12345678A", "12345678Z", ""},
        {"CIF", "F", "", std::nullopt, ""},
        {"DESCRIPCION", "", "", std::nullopt, ""},
        {"DESCRIPCION", "N", "", "", ""},
    };
    for (const Case& k : cases) {
        // Each case works on a new record, cancelled at the end, so no stored value carries over
        // to the next.
        ds_.Insert();
        TField* f = ds_.FieldByName(k.Field);
        const std::string flags = k.Flags;
        auto* s = dynamic_cast<TOrvIBStringField*>(f);
        auto* m = dynamic_cast<TOrvIBMemoField*>(f);
        if (s != nullptr) {
            // The settings are switched off first so that the word old is stored unchanged. Those
            // of an earlier case would turn it into OLD or N, or reject it as a tax identifier.
            s->Codigo = s->Settings.SiNo = s->Settings.EsCif = s->Settings.CorregirCif = false;
            s->EmptyStrIsNull = true;
        }
        if (m != nullptr) m->Codigo = false;
        f->SetAsString("old");
        if (s != nullptr) {
            s->Codigo = flags.find('C') != std::string::npos;
            s->Settings.SiNo = flags.find('S') != std::string::npos;
            s->Settings.EsCif = flags.find('F') != std::string::npos;
            s->Settings.CorregirCif = flags.find('R') != std::string::npos;
            // This flag works the other way round: its presence turns the setting off, so that an
            // empty text is stored as such, or as N in a yes/no field.
            s->EmptyStrIsNull = flags.find('N') == std::string::npos;
        } else if (m != nullptr) {
            m->Codigo = flags.find('C') != std::string::npos;
        }
        if (*k.Error != '\0') {
            try {
                f->SetAsString(k.Input);
                ADD_FAILURE() << k.Input << " was accepted";
            } catch (const std::exception& e) { EXPECT_EQ(std::string(e.what()), k.Error); }
            // A rejected text must leave the previous value in place. The word old, written before
            // the settings, makes that visible.
            EXPECT_EQ(f->AsString(), "old");
        } else {
            f->SetAsString(k.Input);
            if (k.Stored)
                EXPECT_EQ(f->AsString(), *k.Stored) << k.Field << " " << k.Flags << " '" << k.Input << "'";
            else
                EXPECT_TRUE(f->IsNull()) << k.Field << " " << k.Flags << " '" << k.Input << "'";
        }
        ds_.Cancel();
    }
}

TEST_F(FieldsTest, PasswordsAreMaskedUnlessTheUserIsTheUnmaskedOne) {
    auto& clave = F<TOrvIBStringField>("CLAVE");
    clave.EsContrasena = true;
    struct Case {
        const char* Setting;  // nullptr: unset
        bool Masked;
    };
    // The setting is compared exactly, so sysdba in lower case does not unmask for SYSDBA. Unset
    // and empty both fall back to the built-in name, which is not the connected user, and so the
    // text stays masked.
    const Case cases[] = {{nullptr, true}, {"SYSDBA", false}, {"sysdba", true}, {"", true}, {"MRIVCC", true}};
    for (const Case& k : cases) {
        if (k.Setting == nullptr)
            unsetenv("ORVEL_UNMASKED_USER");
        else
            setenv("ORVEL_UNMASKED_USER", k.Setting, 1);
        // The environment is changed between reads of the same open field, so this also shows that
        // the setting is looked up at each read and not remembered.
        EXPECT_EQ(clave.AsString(), k.Masked ? "*******" : "secreto") << (k.Setting ? k.Setting : "(unset)");
        EXPECT_EQ(clave.DisplayText(), clave.AsString());
    }
    unsetenv("ORVEL_UNMASKED_USER");
    EXPECT_EQ(UnmaskedUser(), "MRIVCC");
    clave.EsContrasena = false;
    // Masking affects reading only: with the flag off the real value is back without reloading the
    // record.
    EXPECT_EQ(clave.AsString(), "secreto");
}

TEST_F(FieldsTest, HoursAndMinutes) {
    struct Case {
        const char* Text;
        int32_t Stored;
    };
    // An h in either case or a colon separates hours from minutes: 2h30 is 2 * 60 + 30 = 150.
    // Missing minutes count as zero, so 1: gives 60, and a number without a separator is taken as
    // minutes.
    const Case cases[] = {{"2h30", 150}, {"2H30", 150}, {"2:30", 150}, {"1:", 60}, {"0h5", 5}, {"45", 45}};
    ds_.Insert();
    TField* f = ds_.FieldByName("MINUTOS");
    for (const Case& k : cases) {
        f->SetText(k.Text);
        EXPECT_EQ(f->AsInteger(), k.Stored) << k.Text;
    }
    EXPECT_THROW(f->SetText("a:b"), std::exception);
    // Text that cannot be converted raises and leaves the value of the last good case, 45.
    EXPECT_EQ(f->AsInteger(), 45);
    f->SetAsString("90");  // not typed text: no conversion
    EXPECT_EQ(f->AsInteger(), 90);
    // The character check has to admit the hour separator, which an ordinary integer field would
    // refuse.
    EXPECT_TRUE(TOrvIntegerField::IsValidChar('h'));
    EXPECT_FALSE(TOrvIntegerField::IsValidChar('x'));
    ds_.Cancel();
}

TEST_F(FieldsTest, DateCompletionFromTheWorkingDate) {
    // The completed dates depend on the current day, so the clock is fixed; without that the
    // expected texts would hold on one day only.
    SetClockFixed(EncodeDateTime(2025, 3, 15, 10, 20, 30, 0));
    struct Case {
        const char* Typed;
        const char* Text;
    };
    // Digits are split by length: up to two are a day, three or four add the month, five or six a
    // two-digit year, eight a full year. What is missing comes from the working date. Two-digit
    // years turn at 80: 79 gives 2079 and 80 gives 1980. An odd count means a one-digit day, so
    // 103 is 1 March. M and A give the last day of the month and of the year. Seven digits and
    // texts with slashes pass unchanged.
    const Case cases[] = {
        {"12", "12/03/2025"},         {"1503", "15/03/2025"},
        {"150379", "15/03/2079"},     {"150380", "15/03/1980"},
        {"M", "31/03/2025"},          {"m", "31/03/2025"},
        {"7", "7/03/2025"},           {"x", ""},
        {"T", "15/03/2025"},          {"A", "31/12/2025"},
        {"a1", "1/03/2025"},          {"ab", "15/03/2025"},
        {"103", "1/03/2025"},         {"10325", "1/03/2025"},
        {"15032024", "15/03/2024"},   {"1234567", "1234567"},
        {"1/2/2024", "1/2/2024"},     {"", ""},
        {"N", "15/03/2025 10:20:30"},
    };
    for (const Case& k : cases) EXPECT_EQ(CompletaFecha(k.Typed), k.Text) << k.Typed;
    // The program variable takes the place of the clock as the working date. February 2024 has 29
    // days, so the end of the month is computed from the calendar.
    Variables().Add("FECHA_TRABAJO=01/02/2024");
    EXPECT_EQ(CompletaFecha("M"), "29/02/2024");
    // Cleared before the field is tried, or 1503 would be completed with the year 2024.
    Variables().Clear();

    ds_.Insert();
    TField* fecha = ds_.FieldByName("FECHA");
    // Typed text goes through the same completion before it is converted, so the field holds a
    // full date.
    fecha->SetText("1503");
    EXPECT_EQ(fecha->AsDateTime(), EncodeDate(2025, 3, 15));
    fecha->SetText("M");
    EXPECT_EQ(fecha->Text(), "31/03/2025");
    ds_.Cancel();
    ResetClock();
}

TEST_F(FieldsTest, SettingsByPublishedName) {
    TField* cod = ds_.FieldByName("COD_ARTICULO");
    EXPECT_TRUE(SetPublishedProp(cod, "Sino", Variant(true)));  // names compare without case
    EXPECT_TRUE(F<TOrvIBStringField>("COD_ARTICULO").Settings.SiNo);
    // A text with a line break is split when the property is a list, giving the two lines counted
    // below.
    EXPECT_TRUE(SetPublishedProp(cod, "OjearSql", Variant("select 1\r\nfrom x")));
    EXPECT_EQ(F<TOrvIBStringField>("COD_ARTICULO").Lookup.OjearSQL.Count(), 2);
    EXPECT_TRUE(SetPublishedProp(cod, "ValorPorDefecto", Variant("N")));
    EXPECT_EQ(F<TOrvIBStringField>("COD_ARTICULO").ValorPorDefecto(), "N");
    // A class without the property skips the setting.
    EXPECT_FALSE(SetPublishedProp(ds_.FieldByName("FECHA"), "Codigo", Variant(true)));
    EXPECT_FALSE(SetPublishedProp(ds_.FieldByName("MINUTOS"), "EsContrasena", Variant(true)));
    EXPECT_TRUE(SetPublishedProp(ds_.FieldByName("MINUTOS"), "ValorPorDefecto", Variant("3")));
    EXPECT_TRUE(HasPublishedProp(ds_.FieldByName("FECHA"), "DelayPost"));
    // The function takes datasets as well as fields; this one does not publish the name.
    EXPECT_FALSE(HasPublishedProp(&ds_, "Titulo"));
}

TEST_F(FieldsTest, DescriptionStatementIsDerivedAgainAfterALookupChange) {
    auto& s = F<TOrvIBStringField>("CLAVE");
    s.Lookup.SetOjearTabla("FAMILIAS");
    s.Lookup.SetOjearDescCampo("NOMBRE");
    TStringList own;
    // A statement given explicitly takes precedence over one derived from the lookup table and
    // description field set above, hence the single line.
    own.Add("select 1 from rdb$database");
    s.Lookup.SetOjearDescSql(own);
    EXPECT_EQ(s.Lookup.OjearDescSql(&s, "ARTICULOS").Count(), 1);
    // An empty list withdraws the explicit statement and hands the choice back to derivation.
    s.Lookup.SetOjearDescSql(TStringList());
    // Derived (or empty when nothing can be built); never raises.
    EXPECT_NO_THROW(s.Lookup.OjearDescSql(&s, "ARTICULOS"));
}

}  // namespace
