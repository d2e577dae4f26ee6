// The pieces of the client-library unit that work without a server: the
// date decoding of the text path against the library's own, the reading of
// info-reply integers and the status-vector walk.
#include <gtest/gtest.h>

#include <ctime>

#include "fbclient/ibapi.h"

namespace {

TEST(IBApi, DateDecodingMatchesTheLibrary) {
    const TFbClientApi& api = FbApi();
    // Every 3rd day from before year 1 to past 9999, and every day around the
    // Gregorian leap rules (1900, 2000, 2100).
    auto check = [&](ISC_DATE d) {
        tm t{};
        api.isc_decode_sql_date(&d, &t);
        int y, m, day;
        DecodeIscDate(d, y, m, day);
        ASSERT_EQ(y, t.tm_year + 1900) << d;
        ASSERT_EQ(m, t.tm_mon + 1) << d;
        ASSERT_EQ(day, t.tm_mday) << d;
    };
    for (ISC_DATE d = -678575; d <= 2973483; d += 3) check(d);
    for (int year : {1900, 2000, 2100}) {
        tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = 1;
        t.tm_mday = 20;
        ISC_DATE base;
        api.isc_encode_sql_date(&t, &base);
        for (ISC_DATE d = base; d < base + 20; ++d) check(d);
    }
}

TEST(IBApi, InfoIntegersAndStatusVectors) {
    const char reply[] = {'\x15', '\x04', '\x00', '\x01', '\x02', '\x03', '\x84'};
    EXPECT_EQ(VaxInteger(reply + 1, 2), 4);
    EXPECT_EQ(VaxInteger(reply + 3, 4), static_cast<int32_t>(0x84030201u));
    EXPECT_EQ(VaxInteger(reply + 6, 1), -124);  // a shorter value is sign-extended
    EXPECT_EQ(VaxInteger(reply, 0), 0);
    const char* text = "detail";
    ISC_STATUS sv[] = {isc_arg_gds,
                       isc_dsql_error,
                       isc_arg_string,
                       reinterpret_cast<ISC_STATUS>(text),
                       isc_arg_cstring,
                       3,
                       reinterpret_cast<ISC_STATUS>(text),
                       isc_arg_number,
                       7,
                       isc_arg_gds,
                       isc_dsql_cursor_err,
                       isc_arg_end};
    EXPECT_TRUE(IBStatusIsError(sv));
    EXPECT_TRUE(IBStatusHasCode(sv, isc_dsql_cursor_err));
    EXPECT_FALSE(IBStatusHasCode(sv, isc_bad_stmt_handle));
    EXPECT_FALSE(IBStatusHasCode(sv, 7));  // a number argument is no error code
    ISC_STATUS ok[] = {isc_arg_gds, 0, isc_arg_end};
    EXPECT_FALSE(IBStatusIsError(ok));
}

}  // namespace
