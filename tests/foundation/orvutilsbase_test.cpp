// Operating-system and diagnostic helpers, the tax identifier check, the text
// conversions and the database alias, and the local-host test.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

#include "foundation/orvnetbase.h"
#include "foundation/orvutilsbase.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

using testsupport::TraceCapture;

// ---------------------------------------------------------------------------
// Diagnostic texts

TEST(VariantToText, Scalars) {
    // Ten characters over the limit of 120: the text is cut there and the number of characters
    // left out is added. A text of exactly 120 stays whole.
    std::string s130(130, 'x');
    struct Case {
        Variant v;
        // Plain leaves out the type label in front of a string. It doesn't change other values,
        // nor the labels of strings inside an array.
        bool plain;
        // Control characters are written as 0x and two hex digits, so CR and LF become 0x0D0x0A
        // and the text stays on one line. Dates are written with the day first.
        std::string expected;
    } cases[] = {
        {Variant(), false, "<unassigned>"},
        {Variant::Null(), false, "<null>"},
        {Variant(s130), false, "(String) " + std::string(120, 'x') + "...(10 more)"},
        {Variant(s130), true, std::string(120, 'x') + "...(10 more)"},
        {Variant(std::string(120, 'y')), true, std::string(120, 'y')},
        {Variant("a\r\nb"), false, "(String) a0x0D0x0Ab"},
        {Variant("a\tb"), true, "a0x09b"},
        {Variant::FromOleStr("w"), false, "(OleStr) w"},
        {Variant(42), false, "42"},
        {Variant(int64_t{-5000000000}), false, "-5000000000"},
        {Variant(1.5), false, "1.5"},
        {Variant(true), false, "True"},
        {Variant(false), true, "False"},
        {Variant::FromDate(EncodeDate(2024, 3, 5)), false, "05/03/2024"},
    };
    for (const Case& c : cases) EXPECT_EQ(VariantToText(c.v, c.plain), c.expected);
}

// The first line gives the bounds of the dimensions, and the elements follow with their index,
// separated by tabs.
TEST(VariantToText, Arrays) {
    EXPECT_EQ(VariantToText(Variant::ArrayOf({1, 2}), false), "Array: [0, 1]\r\n[0]: 1\t[1]: 2");
    EXPECT_EQ(VariantToText(Variant::ArrayOf({"a", Variant::Null()}), true),
              "Array: [0, 1]\r\n[0]: (String) a\t[1]: <null>");
    // The two dimensions have different lower bounds, 1 and 0, so a mix-up of indexes would show.
    // The first index runs along a line and the second one changes from line to line.
    Variant m = Variant::CreateArray({{1, 2}, {0, 1}});
    m.Element({1, 0}) = 10;
    m.Element({2, 0}) = 20;
    m.Element({1, 1}) = 11;
    m.Element({2, 1}) = 21;
    EXPECT_EQ(VariantToText(m, false), "Array: [1, 2][0, 1]\r\n[1,0]: 10\t[2,0]: 20\r\n[1,1]: 11\t[2,1]: 21");
    // With three dimensions only the bounds are written.
    EXPECT_EQ(VariantToText(Variant::CreateArray({{0, 1}, {0, 1}, {0, 1}}), false), "Array: [0, 1][0, 1][0, 1]");
}

TEST(ExceptionToText, WithAndWithoutException) {
    EConvertError e("bad value");
    std::string t = ExceptionToText(&e);
    // A search with rfind from position 0 can match only at the beginning, so this is a test for a
    // prefix; the addresses after "$" differ between runs.
    EXPECT_EQ(t.rfind("ERROR: bad value\r\nClase: EConvertError\r\nStacktrace:\r\n  $", 0), 0u) << t;
    std::string bare = ExceptionToText(nullptr);
    EXPECT_EQ(bare.rfind("Stacktrace:\r\n", 0), 0u);
    // Every frame line carries an address.
    size_t frames = 0;
    // Counts the lines that begin with an address; the search moves on by one character after a
    // hit, so it doesn't find the same one again.
    for (size_t p = bare.find("\r\n  $"); p != std::string::npos; p = bare.find("\r\n  $", p + 1)) ++frames;
    EXPECT_GE(frames, 1u);
    // Exceptions of the standard library go through the overload that takes a reference, and the
    // class name appears in readable form.
    std::runtime_error std_error("plain");
    EXPECT_NE(ExceptionToText(std_error).find("ERROR: plain\r\nClase: std::runtime_error\r\n"), std::string::npos);
}

TEST(RaiseLastOSErrorMsg, MessageCodeAndSystemText) {
    // The code is read from errno, so it's set directly before the call; another call in between
    // could overwrite it.
    errno = ENOENT;
    try {
        RaiseLastOSErrorMsg("Error al abrir");
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Error al abrir (2): " + SysErrorMessage(ENOENT));
        EXPECT_STREQ(e.ClassName(), "Exception");
    }
    // Code 0 doesn't suppress the exception: the caller has already decided that something failed.
    // With an explicit 0 the message has the number but no system text.
    errno = 0;
    EXPECT_THROW(RaiseLastOSErrorMsg("x"), Exception);
    try {
        RaiseOSErrorMsg("y", 0);
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), "y (0)"); }
}

// ---------------------------------------------------------------------------
// Files, folders, modules and streams

TEST(JoinFolders, Cases) {
    // At most one delimiter is taken from the end of the first part and from the beginning of the
    // second, then one is put between them: "a//" and "//b" become "a/", "/" and "/b". If a part
    // is empty, the other comes back without an added delimiter. With a slash or backslash as
    // delimiter, the opposite one is converted throughout.
    struct Case {
        const char *a, *b;
        char delim;
        const char* expected;
    } cases[] = {
        {"C:\\data\\", "\\sub", 0, "C:\\data\\sub"},
        {"/srv/x", "y", '/', "/srv/x/y"},
        {"", "\\sub", 0, "\\sub"},
        {"a", "", 0, "a"},
        {"", "", 0, ""},
        {"a/b/", "/c/d", '\\', "a\\b\\c\\d"},  // the other slash is converted
        {"C:\\x\\", "y\\z", '/', "C:/x/y/z"},
        {"a//", "//b", '/', "a///b"},        // one delimiter at most on each side
        {"path/", "q=1", '?', "path/?q=1"},  // other delimiters convert nothing
        {"path?", "?q", '?', "path?q"},
    };
    TraceCapture trace;
    for (const Case& c : cases) {
        // The overload with an output argument must overwrite what the variable held, also when
        // the result is empty.
        std::string r = "unchanged";
        JoinFolders(c.a, c.b, c.delim, r);
        EXPECT_EQ(r, c.expected) << c.a << " + " << c.b;
        EXPECT_EQ(JoinFolders(c.a, c.b, c.delim), c.expected);
    }
    // Two lines, one from each overload. The parts are traced after their delimiters were taken
    // off, as "C:\data" and "sub" show.
    EXPECT_EQ(trace.Count("JoinFolders(/srv/x,y): /srv/x/y\r\n"), 2u);
    EXPECT_EQ(trace.Count("JoinFolders(C:\\data,sub): C:\\data\\sub\r\n"), 2u);
}

// The number is the part of the file name before its first "_", and an underscore in a folder name
// doesn't count. Leading zeros don't make it octal: 0035 is 35. The result -1 stands for no
// number, and negative prefixes are accepted, as -3 shows.
TEST(FileNamePrefixNumber, Cases) {
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"C:\\dir\\0035_update.sql", 35},
                 {"/srv/12_alta.sql", 12},
                 {"update.sql", -1},
                 {"x_1.sql", -1},
                 {"_1.sql", -1},
                 {"7__x", 7},
                 {"dir_9/abc.sql", -1},
                 {"-3_neg.sql", -3}};
    for (const Case& c : cases) EXPECT_EQ(FileNamePrefixNumber(c.name), c.expected) << c.name;
}

// The range is that of a signed 32-bit integer, so 2147483648 fails by one. A sign is accepted but
// needs digits, and blanks on either side are refused.
TEST(IsInteger, Cases) {
    for (const char* yes : {"0", "-12", "+7", "2147483647", "-2147483648"}) EXPECT_TRUE(IsInteger(yes)) << yes;
    for (const char* no : {"", " 1", "1 ", "2147483648", "1.5", "abc", "-"}) EXPECT_FALSE(IsInteger(no)) << no;
}

// The flag selects writing. An empty name gives no stream at all, so callers must check the
// result. The names of the standard streams are compared without regard to case and come before
// any file of that name.
TEST(OpenFileStream, StandardStreamsAndFiles) {
    EXPECT_EQ(OpenFileStream("", true), nullptr);
    struct Case {
        const char* name;
        int fd;
    } std_cases[] = {{"STD_Output", 1}, {"std_error", 2}, {"Std_Input", 0}};
    for (const Case& c : std_cases) {
        auto s = OpenFileStream(c.name, false);
        auto* h = dynamic_cast<THandleStream*>(s.get());
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(h->Handle(), c.fd);
        // A standard stream is a plain handle stream and not a file stream.
        EXPECT_EQ(dynamic_cast<TFileStream*>(s.get()), nullptr);
    }
    // The standard streams stay open after their stream object goes.
    EXPECT_NE(::fcntl(1, F_GETFD), -1);

    testsupport::TempDir dir("orvel-ofs");
    std::string f = dir.File("out.txt");
    // The old content is longer than the new one, so anything left over from it would show in the
    // checks below.
    WriteStringToFile(f, "old content that is longer");
    {
        auto w = OpenFileStream(f, true);
        w->WriteString("new");
        // Other readers may open the file meanwhile.
        auto r = OpenFileStream(f, false);
        // The writer is still open here, so its text must have reached the file without waiting
        // for the stream to close.
        EXPECT_EQ(r->ReadRemaining(), "new");
    }
    EXPECT_EQ(ReadFileToString(f), "new");  // writing empties the file first
    // A missing folder when writing and a missing file when reading raise different exception
    // types.
    EXPECT_THROW(OpenFileStream(dir.File("missing/x"), true), EFCreateError);
    EXPECT_THROW(OpenFileStream(dir.File("missing.txt"), false), EFOpenError);
}

TEST(ModuleFileName, LoadedModules) {
    EXPECT_EQ(ModuleFileName(nullptr), "");
    // RTLD_NOLOAD gives a handle only if the library is loaded already; otherwise the next line
    // loads it. Either way the handle must be given back with dlclose, after the name has been
    // read from it.
    void* z = ::dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!z) z = ::dlopen("libz.so.1", RTLD_NOW);
    ASSERT_NE(z, nullptr);
    std::string name = ModuleFileName(z);
    EXPECT_NE(name.find("libz.so"), std::string::npos) << name;
    EXPECT_TRUE(FileExists(name)) << name;
    ::dlclose(z);
    // A null path gives a handle for the main program, which is not the same as the null handle
    // above: this one has a file name.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    EXPECT_EQ(ModuleFileName(self), ExecutablePath());
    ::dlclose(self);
}

// The version is taken from the real file behind the library link, and failure is reported as a
// warning with an empty result, not as an exception.
TEST(GetFileVers, SharedLibraryVersionOrWarning) {
    void* z = ::dlopen("libz.so.1", RTLD_NOW);
    ASSERT_NE(z, nullptr);
    std::string lib = ModuleFileName(z);
    ::dlclose(z);
    // The loaded name is usually a link such as libz.so.1; realpath follows it to the file whose
    // name carries the full version.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(lib.c_str(), real), nullptr);
    std::string realName = ExtractFileName(real);  // libz.so.1.2.13 or the like
    // The 4 is the length of ".so.": in "libz.so.1.2.13" it is found at index 4, so the version
    // begins at index 8.
    std::string expected = realName.substr(realName.find(".so.") + 4);
    {
        TraceCapture trace;
        EXPECT_EQ(GetFileVers(lib), expected);
        EXPECT_EQ(trace.Text(), "");
    }
    testsupport::TempDir dir("orvel-ver");
    std::string plain = dir.File("data.txt");
    WriteStringToFile(plain, "x");
    // The second name looks like a versioned library but doesn't exist, so the form of the name
    // alone isn't enough for a version.
    for (const std::string& f : {plain, dir.File("missing.so.1.2")}) {
        TraceCapture trace;
        EXPECT_EQ(GetFileVers(f), "");
        EXPECT_EQ(
            trace.Count("(warning, 65001): GetFileVers: El fichero \"" + f + "\" no lleva información de versión.\r\n"),
            1u);
    }
}

// Takes two bytes, then no more (a full disk).
class ShortWriteStream : public TMemoryStream {
public:
    int64_t Write(const void* buffer, int64_t count) override {
        // With two bytes stored the room is 0 and nothing more is taken. A first write of six
        // bytes returns 2, and a caller must compare that count with what it asked for.
        int64_t n = std::min<int64_t>(count, 2 - Size());
        return n > 0 ? TMemoryStream::Write(buffer, n) : 0;
    }
};

// The text is converted to the code page given by number and written at the current position, so
// the ">" already in the stream stays in front.
TEST(WriteStringToStream, ConvertsAndFailsOnShortWrite) {
    TMemoryStream m;
    m.WriteString(">");
    WriteStringToStream(m, "Peña €", 1252);
    EXPECT_EQ(m.DataString(),
              ">Pe\xF1"
              "a \x80");
    TMemoryStream u;
    // 65001 is UTF-8, the encoding the text already has, so the bytes pass unchanged.
    WriteStringToStream(u, "Peña", 65001);
    EXPECT_EQ(u.DataString(), "Peña");
    TMemoryStream q;
    WriteStringToStream(q, "a\xE2\x82\xAC", 28591);  // the euro sign is not in ISO 8859-1
    EXPECT_EQ(q.DataString(), "a?");
    // Six bytes meet room for two, and the short count must turn into an exception instead of a
    // truncated text.
    ShortWriteStream s;
    EXPECT_THROW(WriteStringToStream(s, "abcdef", 1252), EWriteError);
}

TEST(StartDummyThread, RunsAndEnds) {
    // Starts many in a row without waiting for them. The object below is waited for, with a time
    // limit, and must end without an exception.
    for (int i = 0; i < 20; ++i) StartDummyThread();
    TDummyThread t;
    EXPECT_TRUE(t.WaitFor(5000));
    EXPECT_FALSE(t.FatalException());
}

// ---------------------------------------------------------------------------
// Tax identifier

TEST(CheckNifCif, Cases) {
    // For a personal number the control letter follows from the remainder by 23: 12345678 leaves
    // 14, which is Z. A leading X, Y or Z counts as 0, 1 or 2, so Y1234567 is computed as
    // 11234567, remainder 10, letter X. Short numbers are filled with zeros in the correction:
    // 1234 leaves 15 and gives 0001234S.
    struct Case {
        const char* id;
        bool ok;
        // The identifier is rewritten in place even when the check fails: letters go to upper
        // case, and dots and hyphens are dropped.
        const char* idAfter;
        const char* corrected;  // "=" stands for "left unchanged"
    } cases[] = {
        {"12345678Z", true, "12345678Z", "12345678Z"},
        {"12345678a", false, "12345678A", "12345678Z"},
        {"12.345.678-Z", true, "12345678Z", "12345678Z"},
        {"X1234567L", true, "X1234567L", "X1234567L"},
        {"Y1234567X", true, "Y1234567X", "Y1234567X"},
        {"Z1234567R", true, "Z1234567R", "Z1234567R"},
        {"x-1234567-l", true, "X1234567L", "X1234567L"},
        {"1234Z", false, "1234Z", "0001234S"},
        {"00000023T", true, "00000023T", "00000023T"},  // remainder 0 counts as 23: T
        {"B12345674", true, "B12345674", "B12345674"},
        {"B1234567-5", false, "B12345675", "B12345674"},
        {"P1234567D", true, "P1234567D", "P1234567D"},
        {"b1234567d", true, "B1234567D", "B1234567D"},  // a letter suffix asks for a letter control
        {"A58818501", true, "A58818501", "A58818501"},
        {"Q2826000H", true, "Q2826000H", "Q2826000H"},
        {"B00000000", true, "B00000000", "B00000000"},  // control 0: the digit 0 ...
        {"B0000000J", true, "B0000000J", "B0000000J"},  // ... or the letter J
        {"P0000000A", false, "P0000000A", "P0000000J"},
        {"ESB12345674", true, "ESB12345674", "ESB12345674"},
        {"es12", true, "ES12", "ES12"},
        {"B123", false, "B123", "="},
        {"", false, "", "="},
        {"T12345678", false, "T12345678", "="},    // a prefix of neither kind
        {"123456789Z", false, "123456789Z", "="},  // nine digits
        {"X", false, "X", "="},
    };
    // For a company number such as B1234567 the digits at even places add up to 12. Those at odd
    // places are doubled and their digits added, 2 + 6 + 1 + 5 = 14. The sum 26 needs 4 to reach
    // the next ten, so the control is the digit 4 or the letter D. P takes the letter form:
    // P0000000A is corrected to J, not to 0. A text that begins with ES is accepted as it stands,
    // even "es12".
    for (const Case& c : cases) {
        // The marker shows whether a correction was written. It survives when the form is wrong,
        // as with "B123", because there is nothing to compute from.
        std::string id = c.id, corrected = "=";
        EXPECT_EQ(CheckNifCif(id, corrected), c.ok) << c.id;
        EXPECT_EQ(id, c.idAfter) << c.id;
        EXPECT_EQ(corrected, c.corrected) << c.id;
    }
}

// ---------------------------------------------------------------------------
// Text conversions and database alias

TEST(DatabaseAlias, Cases) {
    // The alias is the file name after the last slash, backslash or colon, without its last
    // extension and without the prefix qvx in either case, in lower case. The keep flag matters
    // for names without the prefix: "otro.fdb" gives "otro" with it and nothing without it.
    struct Case {
        const char* name;
        bool keep;
        const char* expected;
    } cases[] = {
        {"server:C:\\data\\qvxEmpresa.fdb", true, "empresa"},
        {"/srv/db/qvxempresa.FDB", true, "empresa"},
        {"localhost:/srv/db/qvxempresa.fdb", false, "empresa"},
        {"otro.fdb", true, "otro"},
        {"otro.fdb", false, ""},
        {"qvx.fdb", true, ""},
        {"qvxDEMO", true, "demo"},
        {"demo", false, ""},
        {"srv:/db/.hidden", true, ".hidden"},  // a leading dot is no extension
        {"srv:/db/qvxa.b.fdb", true, "a.b"},
        {"srv:qvxz", true, "z"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DatabaseAlias(c.name, c.keep), c.expected) << c.name;
}

TEST(TextConversions, ChangeCaseStripSuffixSylk) {
    // Only ASCII letters change case, so "ñ" keeps its form in both directions. The value 2 means
    // lower case, and other numbers leave the text as it is.
    EXPECT_EQ(ChangeCase("Año", ccUpper), "AñO");
    EXPECT_EQ(ChangeCase("AñO", 2), "año");
    EXPECT_EQ(ChangeCase("Año", 0), "Año");
    EXPECT_EQ(ChangeCase("Año", 7), "Año");

    struct Case {
        // Removes the part from the last "_" on if it is an integer, and does so once: "A_1_2"
        // becomes "A_1". A sign is allowed, so "X_-3" loses its suffix; an empty suffix is no
        // number.
        const char *in, *out;
    } strip[] = {{"CAMPO_12", "CAMPO"}, {"CAMPO_X", "CAMPO_X"}, {"CAMPO_", "CAMPO_"},
                 {"A_1_2", "A_1"},      {"CAMPO", "CAMPO"},     {"_5", ""},
                 {"X_-3", "X"}};
    for (const Case& c : strip) EXPECT_EQ(StripNumericSuffix(c.in), c.out) << c.in;

    // A semicolon separates fields in this format, so one inside a value is doubled. A pair of
    // line-break characters becomes one blank, in either order.
    EXPECT_EQ(SylkEscape("a;b\r\nc"), "a;;b c");
    EXPECT_EQ(SylkEscape(";;\n\r"), ";;;; ");
}

TEST(StringToASCII, Cases) {
    // The literal is split because a hex escape takes all hex digits that follow: "\xF1a" would be
    // read as one character.
    const std::string pena1252 =
        "Pe\xF1"
        "a";
    struct Case {
        // An empty replacement means that the code is written in hex: "ñ" in the code page gives
        // F1. For a UTF-8 character it is the first byte alone, C3 for "ñ" and E2 for the euro
        // sign.
        std::string in, repl;
        // Fold turns accented vowels and "ñ" into their base letters; "ç" isn't among them and is
        // replaced. The second flag reads the input as UTF-8, so a character is replaced once and
        // not byte by byte. The third also replaces control characters, 0x7F included; without it
        // they pass through.
        bool fold, utf8, control;
        std::string expected;
    } cases[] = {
        {pena1252, "?", true, false, false, "Pena"},
        {"Peña", "?", true, false, false, "Pe??a"},  // UTF-8 bytes read as code page characters
        {pena1252, "", false, false, false, "PeF1a"},
        {"\xE1\xC1\xE9\xC9\xED\xCD\xF3\xD3\xFA\xDA\xFC\xDC\xF1\xD1", "?", true, false, false, "aAeEiIoOuUuUnN"},
        {"áÁéÉíÍóÓúÚüÜñÑ", "?", true, true, false, "aAeEiIoOuUuUnN"},
        {"Peña €", "?", true, true, false, "Pena ?"},
        {"Peña €", "", false, true, false, "PeC3a E2"},
        {"a\tb\x7F", "?", true, false, false, "a\tb\x7F"},
        {"a\tb\x7F", "?", true, false, true, "a?b?"},
        {"a\tb", "", true, true, true, "a09b"},
        {"x\xE7y", "#", true, false, false, "x#y"},
    };
    for (const Case& c : cases) EXPECT_EQ(StringToASCII(c.in, c.repl, c.fold, c.utf8, c.control), c.expected) << c.in;
}

TEST(StringToASCII, InvalidUtf8IsReportedAndReplacedOnce) {
    TraceCapture trace;
    // The stray byte follows 16 characters, so it is reported at position 17. The traced extract
    // begins 11 characters before it, at the "5", and runs to the end of the text.
    std::string text = "0123456789abcdef\xE9xyz";
    EXPECT_EQ(StringToASCII(text, "?", false, true, false), "0123456789abcdef?xyz");
    EXPECT_EQ(trace.Count("(warning, 65001): StringToASCII non UTF-8 found at 17 56789abcdef\xE9xyz\r\n"), 1u);
    // With accent folding the stray byte folds as a code page letter.
    EXPECT_EQ(StringToASCII("\xE9t\xC3", "?", true, true, false), "et?");
    // Both stray bytes are reported with their own position, the folded one included.
    EXPECT_EQ(trace.Count("StringToASCII non UTF-8 found at 1 \xE9t\xC3"), 1u);
    EXPECT_EQ(trace.Count("StringToASCII non UTF-8 found at 3 \xE9t\xC3"), 1u);
    // Overlong and surrogate forms are not UTF-8.
    EXPECT_EQ(StringToASCII("\xC0\xAF", "?", false, true, false), "??");
    // The three bytes of the surrogate form are rejected one by one, which gives three
    // replacements.
    EXPECT_EQ(StringToASCII("\xED\xA0\x80", "?", false, true, false), "???");
}

// The second argument is the line width in hex digits, so half of it, rounded down, is the number
// of bytes on a line. A line break follows each full line, also the last one; an incomplete last
// line has none.
TEST(TextConversions, BytesToHex) {
    EXPECT_EQ(BytesToHex(std::string("\x01\x02\xFF", 3), 4), "0102\r\nFF");
    EXPECT_EQ(BytesToHex(std::string("\x01\x02\x03\x04", 4), 4), "0102\r\n0304\r\n");
    // The length is passed explicitly because the data begins with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(BytesToHex(std::string("\x00\xAB", 2), 80), "00AB");
    EXPECT_EQ(BytesToHex(std::string("ab", 2), 2), "61\r\n62\r\n");
    EXPECT_EQ(BytesToHex(std::string("abc", 3), 5), "6162\r\n63");  // 5 / 2 = 2 bytes a line
    EXPECT_EQ(BytesToHex("", 4), "");
}

TEST(TextConversions, VarArrayToDynArray) {
    // The lower bound is 1, and the resulting vector still begins at 0: a[1] becomes v[0]. Null
    // elements are kept as null.
    Variant a = Variant::CreateArray(1, 3);
    a[1] = "first";
    a[2] = 2;
    a[3] = Variant::Null();
    std::vector<Variant> v = VarArrayToDynArray(a);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].AsString(), "first");
    EXPECT_EQ(v[1].AsInteger(), 2);
    EXPECT_TRUE(v[2].IsNull());
    // Anything but a one-dimensional array gives an empty vector without an exception: an
    // unassigned value, a plain number, and an array of two dimensions.
    EXPECT_TRUE(VarArrayToDynArray(Variant()).empty());
    EXPECT_TRUE(VarArrayToDynArray(Variant(5)).empty());
    EXPECT_TRUE(VarArrayToDynArray(Variant::CreateArray({{0, 1}, {0, 1}})).empty());
}

// ---------------------------------------------------------------------------
// Local host

TEST(IsLocalIP, Cases) {
    // The buffer is zeroed and the call gets one byte less than its size, so the name is
    // terminated even if it had to be cut.
    char name[256] = {0};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    TraceCapture trace;
    for (const std::string& host : {std::string("localhost"), std::string("LOCALHOST"), std::string("127.0.0.1"),
                                    std::string("::1"), std::string(name)})
        EXPECT_TRUE(IsLocalIP(host)) << host;
    // Every address of this machine's interfaces counts as local.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    int checked = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address, so the pointer is tested before the family is read.
        // The cast and the buffer below fit IPv4 alone.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        EXPECT_TRUE(IsLocalIP(buf)) << buf;
        ++checked;
    }
    ::freeifaddrs(list);
    // Makes sure that the loop compared at least one address; otherwise it would pass without
    // having tested anything.
    EXPECT_GE(checked, 1);
    // Documentation addresses and names that do not resolve are not this
    // machine; a name no resolver accepts fails without asking one.
    for (const char* host : {"192.0.2.1", "2001:db8::1", "no such host.invalid", ""})
        EXPECT_FALSE(IsLocalIP(host)) << host;
    // The trace shows the host as it was passed, in upper case, although the comparison ignores
    // case.
    EXPECT_EQ(trace.Count("IsLocalIP (LOCALHOST)...\r\n"), 1u);
    EXPECT_EQ(trace.Count("...IsLocalIP: Server-IP: 192.0.2.1 / LocalName: " + std::string(name) + " = "), 1u);
}

}  // namespace
