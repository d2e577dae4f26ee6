// Byte tables of the database and transaction parameter blocks, and the
// length checks that keep an over-long value from spilling into further items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbclient/ibdatabase.h"

namespace {

std::vector<int> Bytes(const std::string& s) {
    std::vector<int> v;
    // The step through unsigned char keeps bytes from 128 up positive: 200 stays 200 and does not
    // turn into -56 where char is signed.
    for (char c : s) v.push_back(static_cast<unsigned char>(c));
    return v;
}

// Lets a table row mix codes with text: {1, 28, 6} and the six letters of SYSDBA become one
// expected block of nine bytes.
std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

std::vector<int> Text(const std::string& s) { return Bytes(s); }

// Gives the message of a client error, or an empty string if nothing was thrown. Any other
// exception gets the prefix "other: ", so it cannot pass for an expected client message.
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const EIBClientError& e) { return e.Message(); } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// The lines go into the list in this order, and the bytes are the whole block, not just the items.
struct BlockCase {
    std::vector<std::string> lines;
    std::vector<int> bytes;
};

// A block starts with one fixed byte, present even for an empty list, followed by items of code,
// length and value: user_name=SYSDBA gives 28, 6 and six letters. Names match in any case, with or
// without the isc_dpb_ prefix. Four-byte numbers go low byte first: 20000 is 32 + 78 * 256, so 32,
// 78, 0, 0.
TEST(DatabaseParamBlock, ByteTable) {
    const BlockCase cases[] = {
        {{"user_name=SYSDBA", "lc_ctype=WIN1252"}, Concat({{1, 28, 6}, Text("SYSDBA"), {48, 7}, Text("WIN1252")})},
        {{"password=abc"}, Concat({{1, 29, 3}, Text("abc")})},
        {{"isc_dpb_user_name=SYSDBA"}, Concat({{1, 28, 6}, Text("SYSDBA")})},
        {{"USER_NAME=SYSDBA"}, Concat({{1, 28, 6}, Text("SYSDBA")})},
        {{"sql_dialect=3"}, {1, 63, 1, 3}},
        {{"num_buffers=300"}, {1, 5, 1, 44}},
        {{"sweep_interval=20000"}, {1, 22, 4, 32, 78, 0, 0}},
        // The connection set-up's time limit: seconds in four bytes.
        {{"connect_timeout=15"}, {1, 57, 4, 15, 0, 0, 0}},
        {{"sweep=1"}, {1, 10, 1, 2}},
        {{"activate_shadow=1"}, {1, 21, 1, 0}},
        {{"sql_role_name=RDB$ADMIN"}, Concat({{1, 60, 9}, Text("RDB$ADMIN")})},
        // Lines without "=" and blank lines are not items.
        {{"", "no equals sign", "  "}, {1}},
        // The value is not trimmed; an empty value is an empty item.
        {{"user_name= a ", "lc_messages="}, Concat({{1, 28, 3}, Text(" a "), {47, 0}})},
        {{}, {1}},
    };
    for (const BlockCase& c : cases) {
        TStringList l;
        for (const auto& s : c.lines) l.Add(s);
        std::string block = BuildDatabaseParamBlock(l);
        EXPECT_EQ(Bytes(block), c.bytes) << l.CommaText();
    }
}

// A known name appears in the message in its full isc_dpb_ form, even if the line used the short
// one; an unknown name appears just as it was written.
TEST(DatabaseParamBlock, Errors) {
    struct Case {
        std::vector<std::string> lines;
        std::string message;
    };
    const Case cases[] = {
        {{"page_size=4096"}, "DPB Constant (isc_dpb_page_size) is unsupported"},
        {{"Foo=1"}, "DPB Constant (Foo) is unknown"},
        {{"isc_dpb_Bar=1"}, "DPB Constant (isc_dpb_Bar) is unknown"},
        {{"user_name=" + std::string(256, 'u')}, "DPB Constant (isc_dpb_user_name) value is longer than 255 bytes"},
        {{"sql_role_name=" + std::string(300, 'r')},
         "DPB Constant (isc_dpb_sql_role_name) value is longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        TStringList l;
        for (const auto& s : c.lines) l.Add(s);
        EXPECT_EQ(ErrorOf([&] { BuildDatabaseParamBlock(l); }), c.message) << c.lines[0].substr(0, 30);
    }
    // 255 bytes still fit the one length byte.
    TStringList ok{"user_name=" + std::string(255, 'u')};
    // One leading byte, then code and length, then the value: 258 bytes.
    EXPECT_EQ(BuildDatabaseParamBlock(ok).size(), 1u + 2u + 255u);
    // A password that is too long never shows in the message.
    TStringList secret{"password=" + std::string(250, 's') + "SECRETVALUE"};
    // The value has 250 filler bytes and 11 marked ones, 261 in all. The marked tail makes it
    // possible to search the message for any part of it.
    std::string msg = ErrorOf([&] { BuildDatabaseParamBlock(secret); });
    EXPECT_EQ(msg, "DPB Constant (isc_dpb_password) value is longer than 255 bytes");
    EXPECT_EQ(msg.find("SECRET"), std::string::npos);
    // Many items past the 16-bit block length are refused.
    TStringList many;
    // Each line is valid by itself with 250 bytes, but 140 items of 252 bytes make 35280, above
    // the limit of 32767.
    for (int i = 0; i < 140; ++i) many.Add("lc_messages=" + std::string(250, 'm'));
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // beginning and leaves the rest of the message open.
    EXPECT_EQ(ErrorOf([&] { BuildDatabaseParamBlock(many); }).rfind("DPB is longer than 32767 bytes", 0), 0u);
    // A number that does not parse is the platform's conversion error.
    TStringList bad{"num_buffers=many"};
    EXPECT_THROW(BuildDatabaseParamBlock(bad), EConvertError);
}

// An empty list gives an empty block, without even the leading byte that the database block keeps.
// Items follow the order of the lines, and blank lines are skipped. Most names add a single code
// and drop a value, as "read=ignored" shows, while lock_read and lock_write add a length and a
// table name, with length 0 if none is given.
TEST(TransactionParamBlock, ByteTable) {
    const BlockCase cases[] = {
        {{}, {}},
        {{"read", "nowait", "concurrency"}, {3, 8, 7, 2}},
        {{"read_committed", "rec_version", "nowait", "read"}, {3, 15, 17, 7, 8}},
        {{"read_committed", "", "rec_version"}, {3, 15, 17}},
        {{"isc_tpb_write", "WAIT"}, {3, 9, 6}},
        {{"lock_read=CUSTOMERS"}, Concat({{3, 10, 9}, Text("CUSTOMERS")})},
        {{"lock_read"}, {3, 10, 0}},
        {{"lock_write=T", "read=ignored"}, Concat({{3, 11, 1}, Text("T"), {8}})},
    };
    for (const BlockCase& c : cases) {
        TStringList l;
        for (const auto& s : c.lines) l.Add(s);
        EXPECT_EQ(Bytes(BuildTransactionParamBlock(l)), c.bytes) << l.CommaText();
    }
}

// Unsupported names are found in the name table but refused; unknown ones are not in it. The
// unknown message quotes what stands before the equals sign, so "isolation=snapshot" shows
// "isolation", and "serializable", having no equals sign, shows empty parentheses.
TEST(TransactionParamBlock, Errors) {
    struct Case {
        std::string line;
        std::string message;
    };
    const Case cases[] = {
        {"autocommit", "TPB Constant (isc_tpb_autocommit) is unsupported"},
        {"no_auto_undo", "TPB Constant (isc_tpb_no_auto_undo) is unsupported"},
        {"serializable", "TPB Constant () is unknown"},
        {"isolation=snapshot", "TPB Constant (isolation) is unknown"},
        {"lock_read=" + std::string(256, 't'), "TPB Constant (isc_tpb_lock_read) value is longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        TStringList l{c.line};
        EXPECT_EQ(ErrorOf([&] { BuildTransactionParamBlock(l); }), c.message) << c.line.substr(0, 30);
    }
}

TEST(ParamBlockNames, CodesAreTheClientLibrarysConstants) {
    // Every name's position in the table is the code of the ibase.h constant
    // of the same name.
    struct Item {
        const char* name;
        int code;
    };
// The text and the constant are made from the same token, so a name in the list cannot be paired
// with the wrong code by mistake.
#define D(n) \
    { #n, isc_dpb_##n }
#define T(n) \
    { #n, isc_tpb_##n }
    const Item dpb[] = {
        D(cdd_pathname),
        D(allocation),
        D(journal),
        D(page_size),
        D(num_buffers),
        D(buffer_length),
        D(debug),
        D(garbage_collect),
        D(verify),
        D(sweep),
        D(enable_journal),
        D(disable_journal),
        D(dbkey_scope),
        D(number_of_users),
        D(trace),
        D(no_garbage_collect),
        D(damaged),
        D(license),
        D(sys_user_name),
        D(encrypt_key),
        D(activate_shadow),
        D(sweep_interval),
        D(delete_shadow),
        D(force_write),
        D(begin_log),
        D(quit_log),
        D(no_reserve),
        D(user_name),
        D(password),
        D(password_enc),
        D(sys_user_name_enc),
        D(interp),
        D(online_dump),
        D(old_file_size),
        D(old_num_files),
        D(old_file),
        D(old_start_page),
        D(old_start_seqno),
        D(old_start_file),
        D(drop_walfile),
        D(old_dump_id),
        D(wal_backup_dir),
        D(wal_chkptlen),
        D(wal_numbufs),
        D(wal_bufsize),
        D(wal_grp_cmt_wait),
        D(lc_messages),
        D(lc_ctype),
        D(cache_manager),
        D(shutdown),
        D(online),
        D(shutdown_delay),
        D(reserved),
        D(overwrite),
        D(sec_attach),
        D(disable_wal),
        D(connect_timeout),
        D(dummy_packet_interval),
        D(gbak_attach),
        D(sql_role_name),
        D(set_page_buffers),
        D(working_directory),
        D(sql_dialect),
        D(set_db_readonly),
        D(set_db_sql_dialect),
        D(gfix_attach),
        D(gstat_attach),
    };
    const Item tpb[] = {
        T(consistency),      T(concurrency),  T(shared),         T(protected),  T(exclusive),   T(wait),
        T(nowait),           T(read),         T(write),          T(lock_read),  T(lock_write),  T(verb_time),
        T(commit_time),      T(ignore_limbo), T(read_committed), T(autocommit), T(rec_version), T(no_rec_version),
        T(restart_requests), T(no_auto_undo),
    };
#undef D
#undef T
    // The sizes must match before the loops run, because these index the tables by code and would
    // read past the end of a shorter one.
    ASSERT_EQ(std::size(dpb), std::size(DPBConstantNames));
    ASSERT_EQ(std::size(tpb), std::size(TPBConstantNames));
    // Codes count from 1 and indexes from 0: user_name has code 28 and must stand at index 27. An
    // entry added or dropped in the middle of the table would shift all later names.
    for (const Item& i : dpb) EXPECT_STREQ(DPBConstantNames[i.code - 1], i.name);
    for (const Item& i : tpb) EXPECT_STREQ(TPBConstantNames[i.code - 1], i.name);
}

}  // namespace
