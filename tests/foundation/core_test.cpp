/*
 * Checks the calendar functions against fixed days: day 0 is 1899-12-30, so 1900-01-01 is 2, a
 * leap day survives encoding and decoding, and in formats mm is the month and nn the minutes.
 */
#include <gtest/gtest.h>

#include "foundation/classes.h"
#include "foundation/codepage.h"
#include "foundation/orvbase.h"
#include "foundation/orvclassesbase.h"
#include "foundation/sysutils.h"
#include "foundation/variant.h"

TEST(Core, DateRoundTrip) {
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    int y, m, d;
    DecodeDate(EncodeDate(2024, 2, 29), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn:ss.zzz", EncodeDateTime(2024, 3, 1, 9, 15, 2, 117)),
              "2024/03/01 09:15:02.117");
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 3)), 1);  // a Sunday
}
