// Values through parameters into every column type and back through the
// result columns, against the server: each setter, each getter, NULL, the
// 1252 conversion in both directions (checked on the server side too), blobs,
// Boolean, the computed column and the NOT NULL column with its default.
#include <limits>
#include <map>

#include "fbclient/ibblob.h"
#include "tests/fbclient/ibtestutil.h"

using namespace ibtest;
using testing::HasSubstr;

namespace {

// Gives each test a connection of its own, while the database and the ID counter are shared. Rows
// that one test commits are still there for the next, so tests find their rows by ID and not by
// counting.
class RoundTrip : public testing::Test {
protected:
    static void SetUpTestSuite() { TypesDb(); }
    void SetUp() override { c_ = std::make_unique<Conn>(TypesDb()); }
    void TearDown() override {
        // A failed ASSERT or an exception can leave a test with its transaction open. It is rolled
        // back while the connection still exists, so half-finished rows do not stay behind.
        if (c_->Tr->Active()) c_->Tr->Rollback();
        c_.reset();
    }
    std::unique_ptr<Conn> c_;
    // Static because the framework builds a new fixture object for each test. An ordinary member
    // would start at 1000 again and repeat the IDs of rows already committed.
    static int nextId_;
};
int RoundTrip::nextId_ = 1000;

// One value for one column: set fills the parameter, text is what GetAsString must return, and
// check, which may be null, tries further getters. The server expression catches errors that
// cancel out when the client reads back its own conversion: "€" must be byte 128 in the column,
// and "Año € á" must take 7 bytes with "ñ" as 241.
struct Case {
    const char* what;
    const char* column;
    std::function<void(TIBXSQLVAR&)> set;
    std::string text;
    std::function<void(const TIBXSQLVAR&)> check;
    // An expression on the stored row and the text the server gives for it.
    std::string serverExpr = {};
    std::string serverText = {};
};

// Gives 256 + 70000 = 70256 bytes. The first 256 hold each byte value once, zero included, and the
// length is more than the 65535 bytes one blob segment can hold.
std::string AllBytes() {
    std::string s;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s + std::string(70000, '\x7f');
}

std::string LongText() {
    // Each line carries the length reached so far, so no two lines are equal and a lost, repeated
    // or swapped piece shows in the comparison. The loop stops with the first line that reaches
    // 50000 bytes.
    std::string s;
    while (s.size() < 50000) s += "Línea con ñ, á y € número " + std::to_string(s.size()) + "\r\n";
    return s;
}

// Each case inserts a row with the ID and a single column, reads that column back and compares.
// The setters are matched to columns of other types on purpose, so conversions by the client and
// by the server are both exercised.
TEST_F(RoundTrip, EveryTypeThroughEverySetterAndGetter) {
    const std::string longText = LongText();
    const std::string bytes = AllBytes();
    // The last millisecond of a day: the text must read 23:59:59 and not round up to the next day.
    // The check allows 1e-9 days, about 0.09 ms, so losing one millisecond would fail.
    const TDateTime ts = EncodeDateTime(2023, 12, 31, 23, 59, 59, 999);
    // Two rows depend on rounding when the value is stored with two decimals. Currency -123456
    // means -12.3456 and becomes -12.35; Currency -50 means -0.005 and becomes -0.01, so a half
    // goes away from zero.
    const Case cases[] = {
        {"char", "C_CHAR", [](TIBXSQLVAR& v) { v.SetAsString("ab"); }, "ab",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetSQLType(), SQL_TEXT);
             // The size is the column's full width, and the server counts 10 bytes too, but
             // GetAsString returns "ab" without the padding. The VARCHAR row shows the opposite:
             // its two trailing blanks belong to the value and stay.
             EXPECT_EQ(v.Size(), 10);
             EXPECT_EQ(v.GetAsVariant(), Variant("ab"));
         },
         "octet_length(C_CHAR)", "10"},
        {"char in 1252", "C_CHAR", [](TIBXSQLVAR& v) { v.SetAsString("ñá€"); }, "ñá€", nullptr,
         "ascii_val(substring(C_CHAR from 3 for 1))", "128"},
        {"varchar keeps blanks", "C_VARCHAR", [](TIBXSQLVAR& v) { v.SetAsString("ab  "); }, "ab  ", nullptr,
         "char_length(C_VARCHAR)", "4"},
        {"varchar in 1252", "C_VARCHAR", [](TIBXSQLVAR& v) { v.SetAsString("Año € á"); }, "Año € á", nullptr,
         "octet_length(C_VARCHAR) || ',' || ascii_val(substring(C_VARCHAR from 2 for 1))", "7,241"},
        {"varchar empty is not null", "C_VARCHAR", [](TIBXSQLVAR& v) { v.SetAsString(""); }, "",
         [](const TIBXSQLVAR& v) { EXPECT_FALSE(v.GetIsNull()); }, "C_VARCHAR is null", "False"},
        {"smallint", "C_SMALLINT", [](TIBXSQLVAR& v) { v.SetAsShort(-32768); }, "-32768",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetAsLong(), -32768);
             EXPECT_EQ(v.GetAsVariant(), Variant(-32768));
             // A smallint comes out as varInteger, the same variant type as a 32-bit value, not as
             // a narrower one.
             EXPECT_EQ(v.GetAsVariant().VarType(), varInteger);
         }},
        {"integer", "C_INTEGER", [](TIBXSQLVAR& v) { v.SetAsLong(std::numeric_limits<int32_t>::max()); }, "2147483647",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetAsInt64(), 2147483647);
             EXPECT_EQ(v.GetAsDouble(), 2147483647.0);
             // Currency is a 64-bit integer counting ten-thousandths: 2147483647 * 10000 =
             // 21474836470000. The product does not fit in 32 bits, so it has to be computed in
             // 64.
             EXPECT_EQ(v.GetAsCurrency(), 21474836470000);
         }},
        {"integer from text", "C_INTEGER",
         [](TIBXSQLVAR& v) {
             v.SetAsString("12");
             // Setting text turns the parameter into SQL_TEXT with the length of the text, even
             // for an integer column. The digits travel as they are and the server converts them.
             EXPECT_EQ(v.GetSQLType(), SQL_TEXT);
             EXPECT_EQ(v.Size(), 2);
         },
         "12", nullptr},
        {"integer from Boolean variant", "C_INTEGER", [](TIBXSQLVAR& v) { v.SetAsVariant(Variant(true)); }, "1",
         nullptr},
        {"integer from Word variant", "C_INTEGER", [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::FromWord(65535)); },
         "65535", nullptr},
        {"bigint", "C_BIGINT", [](TIBXSQLVAR& v) { v.SetAsInt64(5000000000LL); }, "5000000000",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetAsInt64(), 5000000000LL);
             EXPECT_EQ(v.GetAsVariant(), Variant(int64_t{5000000000LL}));
             EXPECT_EQ(v.GetAsVariant().VarType(), varInt64);
             // 5000000000 is above 2147483647, so the 32-bit getter must raise, while GetAsInt64
             // and the variant carry the value whole.
             EXPECT_THAT(ErrorOf([&] { v.GetAsLong(); }), HasSubstr("outside the range"));
         }},
        {"bigint from LongWord variant", "C_BIGINT", [](TIBXSQLVAR& v) { v.SetAsVariant(Variant(4000000000u)); },
         "4000000000", nullptr},
        {"bigint from QWord variant", "C_BIGINT",
         [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::FromQWord(9000000000000000000ULL)); }, "9000000000000000000",
         nullptr},
        {"numeric(4,1) in a smallint", "C_NUM41", [](TIBXSQLVAR& v) { v.SetAsDouble(-12.5); }, "-12.5",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetSQLType(), SQL_SHORT);
             EXPECT_EQ(v.GetAsCurrency(), -125000);
             // The fraction is cut toward zero: -12.5 gives -12, not -13.
             EXPECT_EQ(v.GetAsLong(), -12);
         }},
        {"numeric(9,2)", "C_NUM92", [](TIBXSQLVAR& v) { v.SetAsString("12.34"); }, "12.34",
         [](const TIBXSQLVAR& v) {
             // With scale -2 the column holds 12.34 as the integer 1234. GetAsLong divides by 100
             // and drops the rest, giving 12; Currency has four decimals, so 1234 * 100 = 123400.
             EXPECT_EQ(v.SQLScale(), -2);
             EXPECT_DOUBLE_EQ(v.GetAsDouble(), 12.34);
             EXPECT_EQ(v.GetAsLong(), 12);
             EXPECT_EQ(v.GetAsInt64(), 12);
             EXPECT_EQ(v.GetAsCurrency(), 123400);
             EXPECT_EQ(v.GetAsVariant(), Variant::FromCurrencyScaled(123400));
             EXPECT_EQ(v.GetAsVariant().VarType(), varCurrency);
         }},
        {"numeric(9,2) from currency, rounded by the server", "C_NUM92",
         [](TIBXSQLVAR& v) { v.SetAsCurrency(-123456); }, "-12.35", nullptr},
        {"numeric(9,2) whole number", "C_NUM92", [](TIBXSQLVAR& v) { v.SetAsLong(7); }, "7", nullptr},
        {"numeric(9,2) from Currency variant", "C_NUM92",
         [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::FromCurrencyScaled(-50)); }, "-0.01", nullptr},
        {"numeric(15,4)", "C_NUM154", [](TIBXSQLVAR& v) { v.SetAsDouble(1234.5678); }, "1234.5678",
         [](const TIBXSQLVAR& v) { EXPECT_EQ(v.GetAsCurrency(), 12345678); }},
        {"numeric(18,3) beyond double precision", "C_NUM183",
         [](TIBXSQLVAR& v) { v.SetAsString("123456789012345.678"); }, "123456789012345.678",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetAsInt64(), 123456789012345LL);
             // The stored integer 123456789012345678 has 18 digits, more than a double keeps
             // exactly. Currency needs one more decimal, so the value is multiplied by 10 and must
             // stay in integers all the way; a detour through double would change the last digits.
             EXPECT_EQ(v.GetAsCurrency(), 1234567890123456780LL);
         }},
        {"decimal(18,6) reads through double", "C_DEC186", [](TIBXSQLVAR& v) { v.SetAsString("-1.123456"); },
         "-1.123456",
         [](const TIBXSQLVAR& v) {
             EXPECT_DOUBLE_EQ(v.GetAsDouble(), -1.123456);
             // Six decimals do not fit the four of Currency, so the variant is a double, unlike
             // NUMERIC(9,2), which gives varCurrency.
             EXPECT_EQ(v.GetAsVariant().VarType(), varDouble);
             // -1.123456 is -11234.56 ten-thousandths and is rounded to -11235. GetAsLong, by
             // contrast, cuts the fraction off.
             EXPECT_EQ(v.GetAsCurrency(), -11235);
         }},
        {"double", "C_DOUBLE", [](TIBXSQLVAR& v) { v.SetAsDouble(3.14159265358979); }, "3.14159265358979",
         [](const TIBXSQLVAR& v) { EXPECT_EQ(v.GetAsLong(), 3); }},
        {"double from Single variant", "C_DOUBLE", [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::FromSingle(0.5f)); },
         "0.5", nullptr},
        {"float", "C_FLOAT", [](TIBXSQLVAR& v) { v.SetAsDouble(1.5); }, "1.5",
         [](const TIBXSQLVAR& v) { EXPECT_EQ(v.GetSQLType(), SQL_FLOAT); }},
        {"date", "C_DATE", [](TIBXSQLVAR& v) { v.SetAsDate(EncodeDateTime(2024, 2, 29, 10, 0, 0, 0)); }, "29/02/2024",
         [](const TIBXSQLVAR& v) {
             // The value was set with 10:00 as its time; a DATE keeps the day alone, so a whole
             // date comes back.
             EXPECT_EQ(v.GetAsDateTime(), EncodeDate(2024, 2, 29));
             EXPECT_EQ(v.GetAsVariant(), Variant::FromDate(EncodeDate(2024, 2, 29)));
         }},
        {"date from text", "C_DATE", [](TIBXSQLVAR& v) { v.SetAsString("01/03/2023"); }, "01/03/2023", nullptr},
        {"time", "C_TIME", [](TIBXSQLVAR& v) { v.SetAsTime(EncodeTime(13, 45, 30, 250)); }, "13:45:30",
         [](const TIBXSQLVAR& v) { EXPECT_DOUBLE_EQ(v.GetAsDateTime(), EncodeTime(13, 45, 30, 250)); }},
        {"timestamp", "C_TIMESTAMP", [&](TIBXSQLVAR& v) { v.SetAsDateTime(ts); }, "31/12/2023 23:59:59",
         [&](const TIBXSQLVAR& v) { EXPECT_NEAR(v.GetAsDateTime(), ts, 1e-9); }},
        {"timestamp at midnight", "C_TIMESTAMP", [](TIBXSQLVAR& v) { v.SetAsDateTime(EncodeDate(2024, 1, 1)); },
         "01/01/2024", nullptr},
        {"timestamp from text", "C_TIMESTAMP", [](TIBXSQLVAR& v) { v.SetAsString("15/06/2020 08:30:00"); },
         "15/06/2020 08:30:00", nullptr},
        {"timestamp before 1899-12-30", "C_TIMESTAMP",
         [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::FromDate(EncodeDateTime(1850, 5, 6, 18, 0, 0, 0))); },
         "06/05/1850 18:00:00",
         [](const TIBXSQLVAR& v) { EXPECT_NEAR(v.GetAsDateTime(), EncodeDateTime(1850, 5, 6, 18, 0, 0, 0), 1e-9); }},
        {"text blob in 1252", "C_MEMO", [&](TIBXSQLVAR& v) { v.SetAsString(longText); }, longText,
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetSQLType(), SQL_BLOB);
             // The variant of a blob is a fixed text, not its content; callers that need the
             // content use GetAsString or SaveToStream.
             EXPECT_EQ(v.GetAsVariant(), Variant("(Blob)"));
         },
         "octet_length(C_MEMO) = char_length(C_MEMO)", "True"},
        {"binary blob", "C_BINARY", [&](TIBXSQLVAR& v) { v.SetAsString(bytes); }, bytes, nullptr,
         "octet_length(C_BINARY)", std::to_string(bytes.size())},
        {"binary blob from a stream", "C_BINARY",
         [&](TIBXSQLVAR& v) {
             // The stream is gone when this lambda returns, and ExecQuery runs later, so
             // LoadFromStream must have taken the bytes by then.
             TMemoryStream ms(bytes);
             ms.SetPosition(100);  // the whole stream is written, whatever its position
             v.LoadFromStream(ms);
         },
         bytes,
         [&](const TIBXSQLVAR& v) {
             TMemoryStream out;
             v.SaveToStream(out);
             EXPECT_EQ(out.DataString(), bytes);
         }},
        {"boolean", "C_BOOL", [](TIBXSQLVAR& v) { v.SetAsBoolean(true); }, "True",
         [](const TIBXSQLVAR& v) {
             EXPECT_EQ(v.GetAsVariant(), Variant(true));
             EXPECT_EQ(v.GetAsLong(), 1);
             EXPECT_TRUE(v.GetAsBoolean());
         }},
        {"boolean from Boolean variant", "C_BOOL", [](TIBXSQLVAR& v) { v.SetAsVariant(Variant(false)); }, "False",
         nullptr},
        {"boolean from text", "C_BOOL", [](TIBXSQLVAR& v) { v.SetAsString("true"); }, "True", nullptr},
    };
    for (const Case& c : cases) {
        // Names the case in any failure below, including those raised inside the check functions,
        // which do not know which row they belong to.
        SCOPED_TRACE(c.what);
        int id = nextId_++;
        // The commit comes after the loop, so from the second case on Start is called with the
        // transaction of the earlier cases not yet committed.
        c_->Start();
        auto ins = c_->Sql(std::string("insert into T_TYPES (ID, ") + c.column + ") values (:ID, :V)");
        ins->ParamByName("ID").SetAsLong(id);
        c.set(ins->ParamByName("V"));
        ins->ExecQuery();
        EXPECT_EQ(ins->RowsAffected(), 1);
        auto sel = c_->Sql(std::string("select ") + c.column + " from T_TYPES where ID = :ID");
        sel->ParamByName("ID").SetAsLong(id);
        sel->ExecQuery();
        // Has to be an ASSERT, since the field checks below mean nothing without a row. It leaves
        // the test at once, and TearDown then rolls the transaction back.
        ASSERT_FALSE(sel->Eof());
        // A reference into the current row of sel, so the text and the checks come before Next
        // moves on.
        const TIBXSQLVAR& v = sel->Fields(0);
        // Applies to the empty VARCHAR too: an empty text must be stored as a value and not as
        // NULL.
        EXPECT_FALSE(v.GetIsNull());
        EXPECT_EQ(v.GetAsString(), c.text);
        if (c.check) c.check(v);
        if (!c.serverExpr.empty()) {
            EXPECT_EQ(c_->Scalar("select " + c.serverExpr + " from T_TYPES where ID = " + std::to_string(id)),
                      c.serverText);
        }
        // The ID picks a single row, so the next fetch returns a null pointer and sets Eof.
        EXPECT_EQ(sel->Next(), nullptr);
        EXPECT_TRUE(sel->Eof());
    }
    c_->Tr->Commit();
}

// Writes 18 columns in three ways, 54 rows in all, and reads each through all the getters below.
// The last part covers the empty text, whose meaning depends on the parameter's type.
TEST_F(RoundTrip, NullInEveryColumn) {
    const char* columns[] = {"C_CHAR",  "C_VARCHAR", "C_SMALLINT",  "C_INTEGER", "C_BIGINT", "C_NUM41",
                             "C_NUM92", "C_NUM154",  "C_NUM183",    "C_DEC186",  "C_DOUBLE", "C_FLOAT",
                             "C_DATE",  "C_TIME",    "C_TIMESTAMP", "C_MEMO",    "C_BINARY", "C_BOOL"};
    // Three ways to write NULL; the previous value of the parameter must not survive.
    const std::function<void(TIBXSQLVAR&)> nulls[] = {
        [](TIBXSQLVAR& v) { v.Clear(); },
        [](TIBXSQLVAR& v) { v.SetAsVariant(Variant::Null()); },
        [](TIBXSQLVAR& v) { v.SetAsVariant(Variant()); },
    };
    c_->Start();
    for (const char* col : columns) {
        for (const auto& setNull : nulls) {
            SCOPED_TRACE(col);
            int id = nextId_++;
            auto ins = c_->Sql(std::string("insert into T_TYPES (ID, ") + col + ") values (:ID, :V)");
            ins->ParamByName("ID").SetAsLong(id);
            // Gives the parameter a value first, so a setter that failed to overwrite it would be
            // noticed. The text has to be one SetAsString takes for all 18 columns, dates
            // included; ConversionErrors shows a text that raises for a DATE.
            ins->ParamByName("V").SetAsString("1");
            setNull(ins->ParamByName("V"));
            // Checked before ExecQuery, which tells a wrong setter apart from a fault in sending
            // or reading.
            EXPECT_TRUE(ins->ParamByName("V").GetIsNull());
            ins->ExecQuery();
            auto sel = c_->Sql(std::string("select ") + col + " from T_TYPES where ID = " + std::to_string(id));
            sel->ExecQuery();
            const TIBXSQLVAR& v = sel->Fields(0);
            EXPECT_TRUE(v.GetIsNull());
            EXPECT_TRUE(v.GetIsNullable());
            // A NULL reads as an empty text or zero whatever the column type. That holds even
            // where a value would raise: GetAsDateTime on an integer holding 5 is a conversion
            // error in ConversionErrors, but on a NULL integer it gives 0. Getters must therefore
            // look at NULL before the type.
            EXPECT_EQ(v.GetAsString(), "");
            EXPECT_EQ(v.GetAsLong(), 0);
            EXPECT_EQ(v.GetAsInt64(), 0);
            EXPECT_EQ(v.GetAsDouble(), 0.0);
            EXPECT_EQ(v.GetAsCurrency(), 0);
            EXPECT_EQ(v.GetAsDateTime(), 0.0);
            EXPECT_TRUE(v.GetAsVariant().IsNull());
            EXPECT_EQ(v.GetAsPointer(), nullptr);
        }
    }
    // An empty text is NULL for a non-text parameter only.
    auto ins = c_->Sql("insert into T_TYPES (ID, C_INTEGER, C_VARCHAR) values (:ID, :I, :S)");
    // The counter is not advanced here because the select below needs the same ID; it moves on
    // there.
    ins->ParamByName("ID").SetAsLong(nextId_);
    ins->ParamByName("I").SetAsString("");
    ins->ParamByName("S").SetAsString("");
    ins->ExecQuery();
    // "N" stands for NULL and "S" for a value, so "NS" means that the integer became NULL and the
    // VARCHAR stayed an empty text.
    EXPECT_EQ(c_->Scalar("select iif(C_INTEGER is null, 'N', 'S') || iif(C_VARCHAR is null, 'N', 'S')"
                         " from T_TYPES where ID = " +
                         std::to_string(nextId_++)),
              "NS");
    c_->Tr->Commit();
}

// The first half reads one row through getters that do not suit its columns; the second half gives
// unsuitable values to setters and then proves that the earlier value is what gets stored.
// Messages are compared in full, so a change of wording breaks this test.
TEST_F(RoundTrip, ConversionErrors) {
    c_->Start();
    // The field numbers below follow this column list: 0 C_INTEGER, 1 C_VARCHAR, 2 C_BIGINT, 3
    // C_DOUBLE, 4 C_DATE, 5 C_MEMO.
    auto q = c_->Sql("select C_INTEGER, C_VARCHAR, C_BIGINT, C_DOUBLE, C_DATE, C_MEMO from T_TYPES where ID = :ID");
    // The values are literals in the statement, so apart from the ID no setter takes part in
    // preparing the row.
    auto ins = c_->Sql(
        "insert into T_TYPES (ID, C_INTEGER, C_VARCHAR, C_BIGINT, C_DOUBLE, C_DATE, C_MEMO) "
        "values (:ID, 5, 'abc', -5000000000, 1e10, '2020-01-02', 'memo')");
    int id = nextId_++;
    ins->ParamByName("ID").SetAsLong(id);
    ins->ExecQuery();
    q->ParamByName("ID").SetAsLong(id);
    q->ExecQuery();
    const std::string conv = "Invalid data conversion";
    EXPECT_EQ(ErrorOf([&] { q->Fields(0).GetAsDateTime(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(0).GetAsQuad(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(1).GetAsLong(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(1).GetAsDouble(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(1).GetAsCurrency(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(1).GetAsDateTime(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(4).GetAsDouble(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(4).GetAsLong(); }), conv);
    EXPECT_EQ(ErrorOf([&] { q->Fields(5).GetAsLong(); }), conv);
    // Values outside 32 bits are refused instead of wrapping.
    EXPECT_EQ(ErrorOf([&] { q->Fields(2).GetAsLong(); }),
              "Value -5000000000 of \"C_BIGINT\" is outside the range of the requested type");
    // The same field still answers after the refused read: the error concerns the requested type,
    // not the stored value.
    EXPECT_EQ(q->Fields(2).GetAsInt64(), -5000000000LL);
    EXPECT_EQ(ErrorOf([&] { q->Fields(3).GetAsLong(); }),
              "Value 10000000000 of \"C_DOUBLE\" is outside the range of the requested type");
    EXPECT_EQ(q->Fields(3).GetAsInt64(), 10000000000LL);
    EXPECT_EQ(q->Fields(5).GetAsString(), "memo");
    q->Close();
    // Writers that cannot apply a value raise and keep the parameter's earlier value.
    auto p = c_->Sql("insert into T_TYPES (ID, C_VARCHAR, C_DATE) values (:ID, :S, :D)");
    // As above, the ID is used without advancing the counter until the final select.
    p->ParamByName("ID").SetAsLong(nextId_);
    p->ParamByName("S").SetAsString("kept");
    // 40000 bytes is over the limit of 32767. This and the next two refused writes all aim at S
    // and stand between "kept" and ExecQuery, so the final select shows whether one of them
    // damaged the value.
    EXPECT_EQ(ErrorOf([&] { p->ParamByName("S").SetAsString(std::string(40000, 'x')); }),
              "Text of 40000 bytes for \"S\" is longer than the 32767 bytes a text parameter can carry");
    EXPECT_EQ(ErrorOf([&] { p->ParamByName("S").SetAsQuad(ISC_QUAD{0, 1}); }), conv);
    EXPECT_EQ(ErrorOf([&] { p->ParamByName("S").SetAsVariant(VarArrayOf({1, 2})); }), "Unsupported feature");
    // For a DATE parameter the client parses the text itself and the setter raises before anything
    // is sent. This differs from the integer column, where text is passed on to the server.
    EXPECT_THROW(p->ParamByName("D").SetAsString("not a date"), EConvertError);
    // Gives D a valid value so that the insert can run and show what S holds.
    p->ParamByName("D").SetAsDate(EncodeDate(2020, 1, 2));
    p->ExecQuery();
    EXPECT_EQ(c_->Scalar("select C_VARCHAR from T_TYPES where ID = " + std::to_string(nextId_++)), "kept");
    c_->Tr->Commit();
}

// Covers columns the client does not fill itself: 21 in C_INTEGER must give 42 in the computed
// column, and the omitted C_DEFAULT must take its default.
TEST_F(RoundTrip, ComputedAndDefaultColumns) {
    c_->Start();
    int id = nextId_++;
    auto ins = c_->Sql("insert into T_TYPES (ID, C_INTEGER) values (:ID, 21)");
    ins->ParamByName("ID").SetAsLong(id);
    ins->ExecQuery();
    EXPECT_EQ(c_->Scalar("select C_COMPUTED || '|' || C_DEFAULT from T_TYPES where ID = " + std::to_string(id)),
              "42|SIN DATO");
    EXPECT_THROW(c_->Exec("update T_TYPES set C_COMPUTED = 1 where ID = " + std::to_string(id)), EIBInterBaseError);
    // Also drops the row inserted above, so nothing from this part remains.
    c_->Tr->Rollback();
    // NULL into the NOT NULL column is refused by the server.
    c_->Start();
    try {
        auto q = c_->Sql("insert into T_TYPES (ID, C_DEFAULT) values (:ID, :D)");
        q->ParamByName("ID").SetAsLong(nextId_++);
        // Clear sends an explicit NULL. A default applies when a column is left out of the insert,
        // not when NULL is given, so the server has to refuse the row.
        q->ParamByName("D").Clear();
        q->ExecQuery();
        ADD_FAILURE() << "NULL accepted";
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.SQLCode(), -625);
        EXPECT_THAT(e.Message(), HasSubstr("C_DEFAULT"));
    }
    c_->Tr->Rollback();
    // A default with non-ASCII characters set through the connection.
    c_->Start();
    c_->Exec("alter table T_TYPES alter C_DEFAULT set default 'Sí, ñandú'");
    // The new default is committed first so that the insert in the next transaction uses it.
    c_->Tr->Commit();
    c_->Start();
    id = nextId_++;
    c_->Exec("insert into T_TYPES (ID) values (" + std::to_string(id) + ")");
    EXPECT_EQ(c_->Scalar("select C_DEFAULT from T_TYPES where ID = " + std::to_string(id)), "Sí, ñandú");
    // The text has 9 characters and one byte each in 1252; in UTF-8 "í", "ñ" and "ú" would take
    // two bytes each and the result would be 12.
    EXPECT_EQ(c_->Scalar("select octet_length(C_DEFAULT) from T_TYPES where ID = " + std::to_string(id)), "9");
    // The change to the table is committed and outlives this test, so the default it expects at
    // the start is put back.
    c_->Exec("alter table T_TYPES alter C_DEFAULT set default 'SIN DATO'");
    c_->Tr->Commit();
}

// Blob values that fit travel in the statement's message when the statement
// lets them; the rows hold the same bytes as blobs written by the client, and
// values too long for the message still go as blobs of their own.
TEST_F(RoundTrip, BlobParametersInTheMessage) {
    const std::string longText = LongText();
    const std::string bytes = AllBytes();
    // The first 256 bytes, one of each value. The zero byte at the front would cut the value to
    // nothing if its length were taken from a terminator.
    const std::string small = bytes.substr(0, 256);
    // Declared before the cases because one of them captures it by reference. The real ID is
    // filled in before the loop runs, and the case reads it when it is called.
    ISC_QUAD written{0, 0};
    // The order of the rows matters, since rows of one column share a statement. The NULL follows
    // a row that left a value in the parameter, and the last short text follows one sent as a
    // blob, so the parameter must be able to return to the message.
    const struct {
        const char* what;
        const char* column;
        std::function<void(TIBXSQLVAR&)> set;
        std::string expected;  // as read back; "<null>" for NULL
        bool inMessage = true;
    } cases[] = {
        {"text in 1252", "C_MEMO", [](TIBXSQLVAR& v) { v.SetAsString("Año, ñandú y € \r\nfin"); },
         "Año, ñandú y € \r\nfin"},
        {"empty text", "C_MEMO", [](TIBXSQLVAR& v) { v.SetAsString(""); }, ""},
        {"all 256 bytes", "C_BINARY", [&](TIBXSQLVAR& v) { v.SetAsString(small); }, small},
        {"bytes from a stream", "C_BINARY",
         [&](TIBXSQLVAR& v) {
             TMemoryStream ms(small);
             ms.SetPosition(10);
             v.LoadFromStream(ms);
         },
         small},
        {"null after a value", "C_BINARY", [](TIBXSQLVAR& v) { v.Clear(); }, "<null>", false},
        {"a blob written before", "C_BINARY", [&](TIBXSQLVAR& v) { v.SetAsQuad(written); }, "blob of the stream",
         false},
        {"text longer than the message takes", "C_MEMO", [&](TIBXSQLVAR& v) { v.SetAsString(longText); }, longText,
         false},
        {"bytes longer than the message takes", "C_BINARY", [&](TIBXSQLVAR& v) { v.SetAsString(bytes); }, bytes, false},
        {"a short text again", "C_MEMO", [](TIBXSQLVAR& v) { v.SetAsString("ñ"); }, "ñ"},
    };
    c_->Start();
    TIBBlobStream w;
    w.SetDatabase(c_->Db.get());
    w.SetTransaction(c_->Tr.get());
    w.SetMode(bmWrite);
    w.WriteString("blob of the stream");
    w.Finalize();
    // The ID is taken after Finalize has completed the blob. The insert that uses it runs in the
    // transaction the blob was written in.
    written = w.BlobID();
    // One prepared statement per column, bound again for each case, as the
    // mail store binds its statements.
    std::map<std::string, std::unique_ptr<TIBSQL>> ins;
    for (const char* col : {"C_MEMO", "C_BINARY"}) {
        ins[col] = c_->Sql(std::string("insert into T_TYPES (ID, ") + col + ") values (:ID, :V)");
        // Set before any value is bound, because the form of a blob parameter is already settled
        // when its setter returns.
        ins[col]->InlineBlobParams = true;
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        int id = nextId_++;
        TIBSQL& q = *ins[k.column];
        q.ParamByName("ID").SetAsLong(id);
        k.set(q.ParamByName("V"));
        // Looks at the type before ExecQuery: a value that travels in the message no longer has
        // the type SQL_BLOB, while a NULL, a given blob ID and an oversized value keep it.
        EXPECT_EQ(q.ParamByName("V").GetSQLType() != SQL_BLOB, k.inMessage);
        q.ExecQuery();
        auto sel = c_->Sql(std::string("select ") + k.column + " from T_TYPES where ID = " + std::to_string(id));
        sel->ExecQuery();
        ASSERT_FALSE(sel->Eof());
        if (k.expected == "<null>") {
            EXPECT_TRUE(sel->Fields(0).GetIsNull());
            // There is no text to compare for a NULL, so the remaining checks are skipped.
            continue;
        }
        EXPECT_FALSE(sel->Fields(0).GetIsNull());
        EXPECT_EQ(sel->Fields(0).GetAsString(), k.expected);
        if (std::string(k.column) == "C_MEMO") {
            // Stored in 1252: one byte per letter.
            EXPECT_EQ(c_->Scalar("select octet_length(C_MEMO) - char_length(C_MEMO) from T_TYPES where ID = " +
                                 std::to_string(id)),
                      "0");
        }
    }
    // Two values that together pass the message's room: the second goes as a
    // blob of its own, both arrive whole.
    auto both = c_->Sql("insert into T_TYPES (ID, C_MEMO, C_BINARY) values (:ID, :M, :B)");
    both->InlineBlobParams = true;
    // Equal lengths but different bytes: the length check alone would not notice the two values
    // being swapped, the comparison of the contents further down does.
    const std::string m(30000, 'm'), b(30000, '\x01');
    int id = nextId_++;
    both->ParamByName("ID").SetAsLong(id);
    both->ParamByName("M").SetAsString(m);
    both->ParamByName("B").SetAsString(b);
    both->ExecQuery();
    EXPECT_EQ(c_->Scalar("select octet_length(C_MEMO) || ' ' || octet_length(C_BINARY) from T_TYPES where ID = " +
                         std::to_string(id)),
              "30000 30000");
    auto sel = c_->Sql("select C_MEMO, C_BINARY from T_TYPES where ID = " + std::to_string(id));
    sel->ExecQuery();
    EXPECT_EQ(sel->Fields(0).GetAsString(), m);
    EXPECT_EQ(sel->Fields(1).GetAsString(), b);
    c_->Tr->Commit();
}

// Writes a blob with a change in the middle, stores it by its ID and reads it back through a
// second stream, in part and whole.
TEST_F(RoundTrip, BlobStream) {
    c_->Start();
    TIBBlobStream w;
    w.SetDatabase(c_->Db.get());
    w.SetTransaction(c_->Tr.get());
    w.SetMode(bmWrite);
    // More than the 65535 bytes of one segment, so the content must be split when written and
    // joined again when read.
    std::string data(100000, '\0');
    // The low byte of i * 7 repeats after 256 bytes and no sooner, so pieces lost or moved by
    // other distances show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    w.WriteString(data);
    // Going back overwrites three bytes and does not insert or cut: the size below is still
    // 100000. This has to happen before Finalize, as a finished blob cannot be changed.
    w.Seek(10, soBeginning);
    w.WriteString("XYZ");
    EXPECT_EQ(w.Size(), 100000);
    w.Finalize();
    // Makes the same change in the expected data.
    data.replace(10, 3, "XYZ");
    int id = nextId_++;
    auto ins = c_->Sql("insert into T_TYPES (ID, C_BINARY) values (:ID, :B)");
    ins->ParamByName("ID").SetAsLong(id);
    // Hands over the ID of the finished blob instead of its bytes.
    ins->ParamByName("B").SetAsQuad(w.BlobID());
    ins->ExecQuery();
    auto sel = c_->Sql("select C_BINARY from T_TYPES where ID = " + std::to_string(id));
    sel->ExecQuery();
    TIBBlobStream r;
    r.SetDatabase(c_->Db.get());
    r.SetTransaction(c_->Tr.get());
    r.SetBlobID(sel->Fields(0).GetAsQuad());
    EXPECT_EQ(r.Size(), 100000);
    char buf[5];
    // Reads bytes 9 to 13: the three overwritten ones and one neighbour on each side, so a change
    // placed one byte off would show.
    r.Seek(9, soBeginning);
    EXPECT_EQ(r.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), data.substr(9, 5));
    // The read above left the position at 14, yet Contents must return the blob from its first
    // byte.
    EXPECT_EQ(r.Contents(), data);
    // No mode was set on this stream, so it also shows that a stream refuses writing unless
    // bmWrite is chosen.
    EXPECT_THROW(r.WriteString("x"), EIBClientError);
    c_->Tr->Commit();
}

}  // namespace
