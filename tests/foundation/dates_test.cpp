// The date routines: ISO text, the format-driven and the loose parser, date
// expressions of batches, and day/month/year literals in SQL conditions.
#include <gtest/gtest.h>

#include "foundation/orvutilsbase.h"
#include "foundation/sysutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

// Several expectations depend on the current day: missing fields and the century of short years
// come from it. With a running clock, "10:30" parsed with "h:n" would give another result every
// day.
class DatesTest : public ::testing::Test {
protected:
    // "Today" is 2024-03-15 10:20:30 for every case here.
    void SetUp() override { SetClockFixed(EncodeDateTime(2024, 3, 15, 10, 20, 30, 0)); }
    // Releases the fixed time after every case, so tests that run later in the same process do not
    // inherit it.
    void TearDown() override { ResetClock(); }
};

TDateTime D(int y, int m, int d) { return EncodeDate(y, m, d); }
TDateTime DT(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return EncodeDateTime(y, mo, d, h, mi, s, ms);
}

TEST_F(DatesTest, NullDateAndISO) {
    // The null date is day 2, not 0.0; the value 0.0 is what ParseDateLoose gives for an empty
    // text.
    EXPECT_EQ(NullDate(), 2.0);
    EXPECT_EQ(DateTimeToISO(NullDate()), "1900-01-01");
    struct Case {
        TDateTime v;
        const char* iso;
    } cases[] = {
        {D(2024, 3, 5), "2024-03-05"},
        {DT(2024, 3, 5, 8, 0), "2024-03-05 08:00:00"},
        {DT(2024, 3, 5, 12, 0), "2024-03-05 12:00:00"},
        {DT(2024, 3, 5, 0, 0, 0, 7), "2024-03-05 00:00:00.007"},
        {DT(2024, 12, 31, 23, 59, 59, 999), "2024-12-31 23:59:59.999"},
        {D(1, 1, 1), "0001-01-01"},
        {DT(1899, 12, 29, 6, 0), "1899-12-29 06:00:00"},  // before day 0 the time still reads right
    };
    // The text is as short as the value allows: midnight leaves out the time and a whole second
    // leaves out the milliseconds. Seven milliseconds past midnight is enough to bring back the
    // full time.
    for (const Case& c : cases) EXPECT_EQ(DateTimeToISO(c.v), c.iso);
}

TEST_F(DatesTest, StringToDateTime) {
    // Without separators the letters of the format set the field widths, as in "ddmmyyyy". Years
    // of one or two digits get the century of the fixed clock (7 gives 2007), while three digits
    // are taken literally (924). "2024.3" names no day, so the 15 comes from today.
    struct Case {
        const char *text, *format;
        TDateTime expected;
    } cases[] = {
        {"1/2/2024", "d/m/yy", D(2024, 2, 1)},  // the last field takes all four digits
        {"01022024", "ddmmyyyy", D(2024, 2, 1)},
        {"20240131", "yyyymmdd", D(2024, 1, 31)},
        {"5/4/24", "d/m/y", D(2024, 4, 5)},  // two digits: the current century
        {"5/4/7", "d/m/y", D(2007, 4, 5)},
        {"5/4/924", "d/m/y", D(924, 4, 5)},
        {"29/2/2024", "d/m/yy", D(2024, 2, 29)},
        {"10:30", "h:n", DT(2024, 3, 15, 10, 30)},  // unnamed fields: today
        {"103015", "hhnnss", DT(2024, 3, 15, 10, 30, 15)},
        {"1030", "hhnnss", DT(2024, 3, 15, 10, 30)},  // the text ends before the format
        {"2024-03-05 08:09:10.123", "yyyy-mm-dd hh:nn:ss.zzz", DT(2024, 3, 5, 8, 9, 10, 123)},
        {"2024.3", "yyyy.m", D(2024, 3, 15)},
    };
    for (const Case& c : cases) EXPECT_EQ(StringToDateTime(c.text, c.format), c.expected) << c.text << " " << c.format;

    struct Bad {
        const char *text, *format;
    } bad[] = {
        {"1/2/2024 10:00", "d/m/yy"},  // the last field has ten characters
        {"31/2/2024", "d/m/yy"},       // no such day
        {"29/2/2023", "d/m/yy"},
        {"x/2/2024", "d/m/yy"},
        {"1-2-2024", "d/m/yy"},  // the separator is missing
        {"1/2/2024/9", "d/m/y"},
        {"10", "nn"},  // neither year, month, day nor hour
        {"25:00", "h:n"},
        {"12345/1/1", "d/m/y"},  // five characters
        {"1/2/3", "d/m/"},       // the format ends first
        {"7", "d/m/y"},          // no "/" after the day
    };
    // The message is part of the contract and must quote both format and text, so the exception is
    // caught and compared instead of using EXPECT_THROW.
    for (const Bad& b : bad) {
        try {
            StringToDateTime(b.text, b.format);
            // Reached only when the parser accepts the text; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << b.text;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), std::string("StringToDateTime: el formato ") + b.format + " y la fecha " + b.text +
                                       " no coinciden.");
        }
    }
}

TEST_F(DatesTest, ParseDateLoose) {
    // With no format given, the number of digits decides: eight are a date, fourteen a date and
    // time, four a time. A time alone falls on day 0, so "1030" is 10.5 / 24 = 0.4375, whereas
    // StringToDateTime would put it on today.
    struct Case {
        const char* text;
        TDateTime expected;
    } cases[] = {
        {"20240131", D(2024, 1, 31)},
        {"31/1/24 14:05", DT(2024, 1, 31, 14, 5)},
        {"31/1/24 14:05:09", DT(2024, 1, 31, 14, 5, 9)},
        {"31.1.2024", D(2024, 1, 31)},
        {"20240131103000", DT(2024, 1, 31, 10, 30)},
        {"20240131 103000", DT(2024, 1, 31, 10, 30)},
        {"1030", DT(1899, 12, 30, 10, 30)},
        {"10:30", DT(1899, 12, 30, 10, 30)},
        {"2024013", 0.0},  // seven characters: no date part, day 0 at 00:00
        {"", 0.0},
    };
    // Allows a difference of a few units in the last binary place, since a time is a fraction of a
    // day and may be rounded differently on another path.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseDateLoose(c.text), c.expected) << c.text;
    // A text of a known shape with a month or hour out of range throws; it does not fall back to
    // 0.0 as the seven-digit text does.
    EXPECT_THROW(ParseDateLoose("31/13/24"), Exception);
    EXPECT_THROW(ParseDateLoose("20241301"), Exception);
    EXPECT_THROW(ParseDateLoose("31/1/24 25:00"), Exception);
}

TEST_F(DatesTest, ParseFechaExpressions) {
    // The parts in brackets are day/month/year. An unsigned number replaces the part, a signed one
    // is added, and an empty part or 0 keeps it. For FE(-15/+1), 15 March less 15 days is 29
    // February, and one month later is 29 March; months first would give 31 March. A month offset
    // that lands past the end of a month is cut to its last day.
    struct Case {
        TDateTime ref;
        const char* text;
        const char* iso;
    } cases[] = {
        {D(2024, 3, 15), "FE", "2024-03-15"},
        {D(2024, 3, 15), "FE(+1)", "2024-03-16"},
        {D(2024, 3, 15), "FE(1)", "2024-03-01"},
        {D(2024, 3, 15), "FE(1/-1)", "2024-02-01"},
        {D(2024, 3, 15), "FE(1/1/-1)", "2023-01-01"},
        {D(2024, 3, 15), "FE(//+1)", "2025-03-15"},
        {D(2024, 3, 15), "FE(-15/+1)", "2024-03-29"},        // the day offset first, then the months
        {D(2024, 3, 15), "fe( 1 / 1 / 24 )", "0024-01-01"},  // a year in an expression is literal
        {D(2024, 3, 15), "FE(0/0/0)", "2024-03-15"},
        {D(2024, 3, 15), "FE(-365)", "2023-03-16"},
        {D(2024, 3, 15), "FE(1/+1", "2024-04-01"},  // without ")" the last part runs to the end
        {D(2024, 1, 31), "FE(/+1)", "2024-02-29"},
        {D(2023, 3, 31), "FE(/-1)", "2023-02-28"},
        {DT(2024, 3, 15, 18, 45), "FE(+1)", "2024-03-16"},  // the time of day plays no part
        {D(2024, 3, 15), "5/4/2024", "2024-04-05"},
        {D(2024, 3, 15), "5/4/24", "2024-04-05"},  // a plain date takes the current century
        {D(2024, 3, 15), "29/2/2024", "2024-02-29"},
    };
    for (const Case& c : cases) {
        // Starts from a value no case expects, so the check of date below fails if ParseFecha
        // returns the right text but leaves the parameter unset.
        TDateTime date = -1;
        EXPECT_EQ(ParseFecha(c.text, date, "FE", c.ref), c.iso) << c.text;
        EXPECT_EQ(DateTimeToISO(date), c.iso) << c.text;
    }
}

TEST_F(DatesTest, ParseFechaNoDateAndFailures) {
    // An arbitrary marker: text that is no date comes back unchanged and must leave the variable
    // alone, which tells the caller that nothing was parsed.
    TDateTime date = 123.0;
    EXPECT_EQ(ParseFecha("abc", date, "FE", D(2024, 3, 15)), "abc");
    EXPECT_EQ(date, 123.0);
    EXPECT_EQ(ParseFecha("31/2/2024", date, "FE", D(2024, 3, 15)), "31/2/2024");
    EXPECT_EQ(date, 123.0);
    // FE(/2) on 2024-01-31 is 2024-02-31: the invalid-date error.
    EXPECT_THROW(ParseFecha("FE(/2)", date, "FE", D(2024, 1, 31)), EConvertError);
    // On a leap day the year offset forms 2025-02-29 before anything else.
    EXPECT_THROW(ParseFecha("FE(//+1)", date, "FE", D(2024, 2, 29)), EConvertError);
    // Once the text is recognised as an expression, a part that is no number, or a sign without
    // digits, throws instead of returning the text as it came.
    EXPECT_THROW(ParseFecha("FE(x)", date, "FE", D(2024, 1, 31)), EConvertError);
    EXPECT_THROW(ParseFecha("FE(1/+)", date, "FE", D(2024, 1, 31)), EConvertError);
    // Still the marker after four exceptions: the result is not assigned until the whole
    // expression has been worked out.
    EXPECT_EQ(date, 123.0);
}

TEST_F(DatesTest, ParseFechaTraces) {
    testsupport::TempDir dir("orvel-dates");
    SetTraceParams(tlTrace, dir.File("t.log"), "", -1, false, false);
    TDateTime date;
    ParseFecha("FE(+1)", date, "FE", D(2024, 3, 15));
    // Read while tracing is still on, so both lines must have reached the disk by the time
    // ParseFecha returns.
    std::string log = ReadFileToString(dir.File("t.log"));
    // The trace settings outlive this test, so they are reset to keep later tests from writing to
    // its log.
    SetTraceParams(tlNone, "", "", -1, false, false);
    EXPECT_NE(log.find("(trace  , 65001): ParseFecha(2024-03-15, FE(+1))...\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("(trace  , 65001): ...ParseFecha(workFecha=2024-03-16: 2024-03-16\r\n"), std::string::npos)
        << log;
}

TEST_F(DatesTest, ConvertDmyDate) {
    // Works on the text alone. Two-digit years split at 70, so 69 becomes 2069 and 70 becomes
    // 1970, regardless of the clock. Without ISO, day and month swap places and the digits stay as
    // written. Bad input yields a marker text, not an exception.
    struct Case {
        const char* text;
        bool iso;
        const char* expected;
    } cases[] = {
        {"1/2/69", true, "2069-02-01"},     {"1/2/70", true, "1970-02-01"},          {"31/01/2024", true, "2024-01-31"},
        {"31/02/2024", true, "2024-02-31"},  // no calendar check
        {"1/2/024", true, "0024-02-01"},    {"a/2/2024", true, "***FECHA ERROR***"}, {"1/2", true, "***FECHA ERROR***"},
        {"", true, "***FECHA ERROR***"},    {"1/2/2024", false, "2/1/2024"},         {"01/12/99", false, "12/01/99"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertDmyDate(c.text, c.iso), c.expected) << c.text;
}

TEST_F(DatesTest, SqlDateLiterals) {
    // Only a complete quoted day/month/year is rewritten, and a closing % survives so that LIKE
    // still matches by prefix. Everything else, including a division or a literal of another
    // shape, must come through unchanged.
    struct Case {
        const char* sql;
        bool iso;
        const char* expected;
    } cases[] = {
        {"FECHA >= '31/01/2024'", true, "FECHA >= '2024-01-31'"},
        {"FECHA LIKE '5/3/24%'", true, "FECHA LIKE '2024-03-05%'"},
        {"A = a/b", true, "A = a/b"},
        {"X = 'x/y'", true, "X = 'x/y'"},
        {"F = '31/01/2024'", false, "F = '01/31/2024'"},
        {"F BETWEEN '1/1/2024' AND '31/12/2024' AND G/2 > 1", true,
         "F BETWEEN '2024-01-01' AND '2024-12-31' AND G/2 > 1"},
        {"F = '123/1/2024'", true, "F = '123/1/2024'"},  // three characters before "/"
        {"F = '31/01/2024", true, "F = '31/01/2024"},    // no closing quote
        {"F = '5%/3/24'", true, "F = '5%/3/24'"},
        {"'1/1/2024''2/2/2024'", true, "'2024-01-01''2024-02-02'"},
        {"/", true, "/"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SqlDateLiterals(c.sql, c.iso), c.expected) << c.sql;

    // A long condition keeps every character, however many literals it holds.
    std::string sql, expected;
    // The remainder keeps the day between 1 and 28, valid in February: i = 27 gives 28 and i = 28
    // starts again at 1. Days go in unpadded and come out with two digits, so the text changes
    // length at every literal.
    for (int i = 0; i < 500; ++i) {
        sql += "(F" + std::to_string(i) + " = '" + std::to_string(i % 28 + 1) + "/2/2024' OR X/Y = 'a/b') AND ";
        // Room for two digits and the terminating zero, enough because the day never exceeds 28.
        char day[3];
        std::snprintf(day, sizeof day, "%02d", i % 28 + 1);
        expected += "(F" + std::to_string(i) + " = '2024-02-" + day + "' OR X/Y = 'a/b') AND ";
    }
    // Completes the last AND, and shows that text after the final literal is copied too.
    sql += "1=1";
    expected += "1=1";
    EXPECT_EQ(SqlDateLiterals(sql, true), expected);
}

}  // namespace
