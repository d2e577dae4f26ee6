// Program variables, parameter substitution and the masking of secrets in
// traced texts and argument vectors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/orvutils.h"
#include "tests/support/testsupport.h"
#include "foundation/trace.h"

namespace {

// The clock stands at 2024-03-15 10:00 while it lives.
class FixedClock {
public:
    // The time of day is deliberately not midnight: a date that kept the 10:00 would not equal the
    // EncodeDate values the tests expect.
    FixedClock() { SetClockFixed(EncodeDateTime(2024, 3, 15, 10, 0, 0, 0)); }
    ~FixedClock() { ResetClock(); }
};

using testsupport::TraceCapture;

// Turns the outcome into text, so a call that fails to throw shows up as "<no failure>" in the
// comparison. Exceptions not derived from Exception pass through.
std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) { return e.Message(); }
    return "<no failure>";
}

}  // namespace

TEST(OrvVariables, LookupGoesThroughTheHookAndTheRegistry) {
    EXPECT_EQ(GetVariable("EMPRESA"), "");
    std::vector<std::string> asked;
    // The hook runs before the registry is searched and may add the missing entry. It is called on
    // each lookup, even for a name already registered, so it checks IndexOf first to avoid adding
    // EMPRESA twice.
    OnGetVariable = [&](const std::string& name) {
        asked.push_back(name);
        if (name == "EMPRESA" && Variables().IndexOf("EMPRESA=Acme") < 0) Variables().Add("EMPRESA=Acme");
    };
    EXPECT_EQ(GetVariable("empresa"), "Acme");
    EXPECT_EQ(GetVariable("Empresa"), "Acme");
    EXPECT_EQ(GetVariable("OTRA"), "");
    // The hook receives the name in upper case, however the caller wrote it, and the repeated
    // EMPRESA shows that the first answer is not remembered.
    EXPECT_EQ(asked, (std::vector<std::string>{"EMPRESA", "EMPRESA", "OTRA"}));
    EXPECT_EQ(ExpandVariables("=@empresa;"), "=Acme");
    // The hook captures the local vector by reference, so it must be removed before the test ends.
    // The registry is global as well and is cleared for the tests that follow.
    OnGetVariable = nullptr;
    ClearVariables();
    EXPECT_EQ(Variables().Count(), 0);
    EXPECT_EQ(GetVariable("EMPRESA"), "");
}

TEST(OrvVariables, ExpandVariablesCases) {
    FixedClock clock;
    struct Case {
        std::string text, result;
    };
    // The character that ends a name is consumed with it: "x @A, y" loses its comma and keeps both
    // blanks. That also explains "1/1)": in lower case the date form is not recognized, so
    // fecha_actual is an ordinary unknown variable that ends at the parenthesis. In the date form
    // -1 is a day back, 1/1 is the first of January and //+1 is a year ahead.
    const std::vector<Case> cases = {
        {"FECHA >= '@FECHA_ACTUAL(-1)'", "FECHA >= '2024-03-14'"},
        {"x @A, y", "x  y"},
        {"@FECHA_ACTUAL()", "2024-03-15"},
        {"@FECHA_ACTUAL(1/1)", "2024-01-01"},
        {"@FECHA_ACTUAL(//+1) y", "2025-03-15 y"},
        {"@fecha_actual(1/1)", "1/1)"},
        {"no variables here", "no variables here"},
        {"=@EMPRESA", "="},
        {"a @FECHA_ACTUAL(-1", "a "},
        {"tail @X", "tail "},
        {"mail@", "mail"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandVariables(c.text), c.result) << c.text;
    // A second @ inside a name is a syntax error that quotes the text, while a lone @ at the end,
    // as in "mail@", just disappears.
    EXPECT_EQ(Message([] { ExpandVariables("@@"); }), "Error de sintaxis en el variable @@");
    EXPECT_EQ(Message([] { ExpandVariables("@A@B"); }), "Error de sintaxis en el variable @A@B");
    EXPECT_THROW(ExpandVariables("@FECHA_ACTUAL(x)"), Exception) << "date-expression errors pass through";
}

TEST(OrvVariables, ParamRefValueCases) {
    FixedClock clock;
    const Variant abc = VarArrayOf({"a", "b", "c"});
    // Indexes count from 0, so _2 is the third element; blanks around the reference are ignored.
    EXPECT_EQ(ParamRefValue(" :_2 ", abc, ":").AsString(), "c");
    EXPECT_EQ(ParamRefValue(":_0", abc, ":").AsString(), "a");
    // The FE form gives a date value rather than text. From 15 March, +1 leads to the 16th,
    // without the time of the clock.
    const Variant fe = ParamRefValue(":_FE(+1)", abc, ":");
    EXPECT_TRUE(fe.IsDate());
    EXPECT_EQ(fe.AsDateTime(), EncodeDate(2024, 3, 16));
    EXPECT_EQ(ParamRefValue(":_FE", Variant(), ":").AsDateTime(), EncodeDate(2024, 3, 15));
    EXPECT_EQ(ParamRefValue(":_FE  (1/1)", Variant(), ":").AsDateTime(), EncodeDate(2024, 1, 1));
    // Text that is no reference and an index past the end both give an unassigned value instead of
    // an error.
    EXPECT_TRUE(ParamRefValue("xyz", abc, ":").IsEmpty());
    EXPECT_TRUE(ParamRefValue(":_3", abc, ":").IsEmpty());
    EXPECT_EQ(Message([&] { ParamRefValue(":_FE (+1", abc, ":"); }),
              "Falta el ')' para una variable de tipo FE: ':_FE (+1'");
    std::vector<Variant> thirteen;
    // Thirteen values make both _1 and _12 valid. If _1 were tried first, it would match the start
    // of ":_12" and the result would be "v1".
    for (int i = 0; i <= 12; ++i) thirteen.push_back(Variant("v" + std::to_string(i)));
    EXPECT_EQ(ParamRefValue(":_12", Variant::ArrayOf(thirteen), ":").AsString(), "v12")
        << "the highest index is tried first";
    EXPECT_EQ(ParamRefValue("$_1", abc, "$").AsString(), "b");
}

TEST(OrvVariables, SubstituteParamsCases) {
    FixedClock clock;
    const TDateTime ref = EncodeDate(2024, 3, 15);
    const Variant fiveSeven = VarArrayOf({5, 7});
    struct Case {
        std::string text;
        Variant params;
        std::string result;
    };
    std::vector<Variant> eleven;
    for (int i = 0; i <= 10; ++i) eleven.push_back(Variant("v" + std::to_string(i)));
    // Replacement is plain text: a reference needs no delimiter after it, so "%_1A" becomes "7A",
    // and blanks at both ends of the text are trimmed. Null and unassigned values become empty
    // text. An index without a value, such as %_5 with two parameters, leaves the reference in
    // place.
    const std::vector<Case> cases = {
        {"select * from t where a = %_1 and d = '%_FE(-1)'", fiveSeven,
         "select * from t where a = 7 and d = '2024-03-14'"},
        {"  %_0 %_1A  ", fiveSeven, "5 7A"},
        {"%_10 %_1", Variant::ArrayOf(eleven), "v10 v1"},
        {"name = '%_0'", VarArrayOf({"O'Brien"}), "name = 'O'Brien'"},  // quoting is the caller's concern
        {"[%_0][%_1]", VarArrayOf({Variant::Null(), Variant()}), "[][]"},
        {"%_0", VarArrayOf({true}), "True"},
        {"d=%_FE", Variant(), "d=2024-03-15"},
        {"d=%_FE (+1) e=%_FE (+1)", Variant(), "d=2024-03-16 e=2024-03-16"},
        {"a %_FE(1/1) b %_FE", Variant(), "a 2024-01-01 b 2024-03-15"},
        {"%_5", fiveSeven, "%_5"},
    };
    for (const auto& c : cases) EXPECT_EQ(SubstituteParams(c.text, c.params, nullptr, ref), c.result) << c.text;
    EXPECT_EQ(SubstituteParams("%_FE(+1)", Variant(), nullptr, 0), "2024-03-16") << "RefDate 0 means now";
    EXPECT_EQ(Message([] { SubstituteParams("x %_FE(+1", Variant(), nullptr, 0); }),
              "Falta el ')' para una variable de tipo FE: 'x %_FE(+1'");

    TStringList named;
    named.Add("CLIENTE=42");
    named.Add("RUTA=a=b");
    // An entry is split at its first equals sign, so RUTA yields "a=b". Names are matched with
    // their case, which leaves %_cliente untouched.
    EXPECT_EQ(SubstituteParams("%_CLIENTE %_cliente %_RUTA", Variant(), &named, ref), "42 %_cliente a=b");
    // Positional forms come first, then dates, then names.
    named.Add("FE=never");
    // Each pass works on the result of the one before. %_0 is first replaced by the text
    // "%_CLIENTE", which the pass over the names then turns into 42. The dates come before the
    // names, so the entry FE=never has no effect.
    EXPECT_EQ(SubstituteParams("%_0 %_FE %_CLIENTE", VarArrayOf({"%_CLIENTE"}), &named, ref), "42 2024-03-15 42");
    // An entry without a name never replaces the bare "%_" of other forms.
    TStringList nameless;
    nameless.Add("plain");
    nameless.Add("=oops");
    EXPECT_EQ(SubstituteParams("%_X %_plain", Variant(), &nameless, ref), "%_X %_plain");
}

TEST(OrvVariables, SubstitutionTraceMasksSecretNames) {
    FixedClock clock;
    TraceCapture trace(tlTrace);
    TStringList named;
    named.Add("PASSWORD=hunter2");
    named.Add("USUARIO=pepe");
    // Masking concerns the trace alone; the text returned must contain the real password.
    EXPECT_EQ(SubstituteParams("connect %_USUARIO %_PASSWORD %_0", VarArrayOf({7}), &named, 0),
              "connect pepe hunter2 7");
    // Here the secret is not a parameter but part of the text. The trace hides it because "token"
    // is a secret name followed by a value.
    EXPECT_EQ(SubstituteParams("x=%_FE(-1);token=abc", Variant(), nullptr, 0), "x=2024-03-14;token=abc");
    const std::string log = trace.Text();
    // Each trace line shows the text as it stood before that replacement. Once the password has
    // been put in, later lines would print it, so the masking has to cover the whole text and not
    // just the value being replaced.
    EXPECT_NE(log.find("Sustituir %_0 por '7' en 'connect %_USUARIO %_PASSWORD %_0'"), std::string::npos) << log;
    // The list order: the password first, and its value stays hidden in the
    // lines that follow.
    EXPECT_NE(log.find("Sustituir %_PASSWORD por '*****' en 'connect %_USUARIO %_PASSWORD 7'"), std::string::npos);
    EXPECT_NE(log.find("Sustituir %_USUARIO por 'pepe' en 'connect %_USUARIO ***** 7'"), std::string::npos);
    EXPECT_NE(log.find("Sustituir %_FE(-1) por '2024-03-14' en 'x=%_FE(-1);token=*****'"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("abc"), std::string::npos);
}

TEST(OrvSecrets, SecretNames) {
    // Case does not matter, and a secret word counts when it is a separate part of the name, as in
    // "smtp_pass" or "private-key".
    for (const char* name :
         {"PASSWORD",   "password",     "Db_Password", "PWD",           "pwd",        "client_secret",
          "SECRET",     "access_token", "TOKEN",       "refresh_token", "pass",       "smtp_pass",
          "PW",         "api_key",      "ApiKey",      "Clave",         "CONTRASEÑA", "Authorization",
          "--password", "PASSWD",       "credentials", "private-key"})
        EXPECT_TRUE(IsSecretName(name)) << name;
    // The letters "pass" inside a longer word are not enough: "passive", "compass" and "bypass"
    // stay visible. "KEY" alone is not secret either, although "api_key" is.
    for (const char* name : {"user", "server", "passive", "PASSIVE", "port", "host", "", "-", "KEY", "compass",
                             "bypass", "client_id", "scope"})
        EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(OrvSecrets, MaskSecretValuesCases) {
    struct Case {
        std::string text, masked;
        char sep;
    };
    // A quoted value is masked as a whole, including separators and doubled quotes inside it, and
    // the quotes themselves stay. An unterminated quote hides everything to the end. An empty
    // value stays empty, so the masked text still shows that nothing was given.
    const std::vector<Case> cases = {
        {"server=x;user=y;password=z", "server=x;user=y;password=*****", '='},
        {"PWD = 'a;b' ,x=1", "PWD = '*****' ,x=1", '='},
        {"client_secret=\"q\"\"r\"&scope=s", "client_secret=\"*****\"&scope=s", '='},
        {"token=", "token=", '='},
        {"token=;a=1", "token=;a=1", '='},
        {"Password=abc\r\nUser=u", "Password=*****\r\nUser=u", '='},
        {"url=https://h/?access_token=xyz&a=b", "url=https://h/?access_token=*****&a=b", '='},
        {"password:abc;user:u", "password:*****;user:u", ':'},
        {"pwd='unterminated", "pwd='*****", '='},
        {"--password=s3", "--password=*****", '='},
        {"a=1", "a=1", '='},
        {"", "", '='},
        {"passive=S;pass=x", "passive=S;pass=*****", '='},
        {"no pairs at all", "no pairs at all", '='},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecretValues(c.text, c.sep), c.masked) << c.text;
    // With the delimiters of a blank-separated parse, a blank ends the value.
    EXPECT_EQ(MaskSecretValues("pwd=a b", TOrvCharSet{' '}, TOrvCharSet{'"'}, '='), "pwd=***** b");
}

TEST(OrvSecrets, FtpTextPasswordPart) {
    struct Case {
        std::string text, masked;
    };
    // The password starts at the third field and may itself contain semicolons. With four or more
    // fields the last one is kept, so "ftp;u;p;w;S" hides "p;w" as one password and leaves S; with
    // exactly three, the third field is the password. An empty password is not masked.
    const std::vector<Case> cases = {
        {"ftp.x;user;pw;S", "ftp.x;user;*****;S"},
        {"ftp;u;p;w;S", "ftp;u;*****;S"},
        {"ftp;u;pw", "ftp;u;*****"},
        {"ftp;u", "ftp;u"},
        {"ftp;u;;S", "ftp;u;;S"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskFtpPassword(c.text), c.masked) << c.text;
}

TEST(OrvSecrets, ArgumentVectors) {
    using V = std::vector<std::string>;
    struct Case {
        V args, masked;
    };
    // A value after -p is hidden even when it looks like an option, so in "-p -d db" the "-d" is
    // masked. The reverse must not happen: in "-e p x" the "p" is the value of -e and starts no
    // password. For -n and --defaultftp only the password field of the value is hidden. A long
    // option with an unfamiliar name, such as --pasword, has its value masked, while --database
    // and --user stay readable.
    const std::vector<Case> cases = {
        {{"-d", "db", "-p", "secret", "-u", "SYSDBA"}, {"-d", "db", "-p", "*****", "-u", "SYSDBA"}},
        {{"-psecret"}, {"-p*****"}},
        {{"--password=secret"}, {"--password=*****"}},
        {{"--password", "secret"}, {"--password", "*****"}},
        {{"-password", "secret"}, {"-password", "*****"}},
        {{"-vp", "secret"}, {"-vp", "*****"}},
        {{"-vpsecret"}, {"-vp*****"}},
        {{"-n", "srv;usr;pw;S"}, {"-n", "srv;usr;*****;S"}},
        {{"-nsrv;usr;pw;S"}, {"-nsrv;usr;*****;S"}},
        {{"--defaultftp=srv;usr;pw;N"}, {"--defaultftp=srv;usr;*****;N"}},
        {{"--defaultftp", "srv;usr;pw;N"}, {"--defaultftp", "srv;usr;*****;N"}},
        {{"-e", "LOT1|20240301", "-u", ""}, {"-e", "LOT1|20240301", "-u", ""}},
        {{"-e", "p", "x"}, {"-e", "p", "x"}},
        {{"-p"}, {"-p"}},
        {{"-p", "-d", "db"}, {"-p", "*****", "db"}},
        {{"-p", "-psecond"}, {"-p", "*****"}},
        {{"PASSWORD=abc", "--client_secret=x"}, {"PASSWORD=*****", "--client_secret=*****"}},
        {{"-x", "xvfb-run -a"}, {"-x", "xvfb-run -a"}},
        // Bundled or malformed: the secret is masked all the same.
        {{"-dp", "SECRET"}, {"-dp", "*****"}},
        {{"-ivdp", "SECRET", "-u", "U"}, {"-ivdp", "*****", "-u", "U"}},
        {{"-dpSECRET"}, {"-dp*****"}},
        {{"-dn", "srv;usr;pw;S"}, {"-dn", "srv;usr;*****;S"}},
        {{"-P", "SECRET"}, {"-P", "*****"}},
        {{"-PSECRET"}, {"-P*****"}},
        {{"-q", "-d", "db"}, {"-q", "-d", "db"}},
        {{"--pasword=SECRET"}, {"--pasword=*****"}},
        {{"--pasword", "SECRET"}, {"--pasword", "*****"}},
        {{"--database=db", "--user=U"}, {"--database=db", "--user=U"}},
        {{"-d", "/data/p.fdb", "-1"}, {"-d", "/data/p.fdb", "-1"}},
        {{}, {}},
    };
    // The arguments are printed on failure because the cases have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(MaskSecretsInArgs(c.args), c.masked) << ::testing::PrintToString(c.args);

    // The Variant form applies the same rules to an array. Elements that need no masking are
    // passed on as they are, so the 5 stays an integer instead of becoming text.
    const Variant masked = MaskSecretsInArgs(VarArrayOf({"-p", "secret", 5}));
    ASSERT_TRUE(masked.IsArray());
    EXPECT_EQ(masked[1].AsString(), "*****");
    EXPECT_EQ(masked[2].VarType(), varInteger) << "unchanged elements keep their type";
    // A single string is not split into arguments, so even "-p x" comes back as it was.
    EXPECT_EQ(MaskSecretsInArgs(Variant("-p x")).AsString(), "-p x") << "no array: unchanged";
}
