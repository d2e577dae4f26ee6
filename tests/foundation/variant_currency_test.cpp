// Currency values print their four decimals exactly, not through a double.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "foundation/variant.h"

// Feeds counts of ten-thousandths through FromCurrencyScaled and AsString and compares the text:
// 12345000 gives "1234.5", trailing zeros dropped, and both int64 limits keep all 19 digits.
TEST(VariantCurrency, TextIsTheExactDecimal) {
    struct Case {
        int64_t Scaled;
        const char* Text;
    } cases[] = {
        {1000, "0.1"},
        {12345000, "1234.5"},
        {999999999900, "99999999.99"},
        {-72500, "-7.25"},
        {1, "0.0001"},
        {-1, "-0.0001"},
        {0, "0"},
        {50000, "5"},
        {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
        {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
    };
    // Streaming the scaled value makes a failure name its row, since all rows share this line.
    for (const auto& c : cases) EXPECT_EQ(Variant::FromCurrencyScaled(c.Scaled).AsString(), c.Text) << c.Scaled;
}
