// The plain and HTML forms of an e-mail body and the naming of inline pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/classes.h"
#include "net/orvemailhtml.h"

namespace {

// Copying into a vector lets one EXPECT_EQ compare count, order and text together, and a mismatch
// prints the elements. An empty list gives an empty vector, which matches the {} in the tables
// below.
std::vector<std::string> Lines(const TStringList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

// The two UTF-8 bytes of U+00A0. It is a separate constant because a hex escape takes in all hex
// digits that follow: a "b" written straight after \xA0 would become part of the escape.
const std::string kNbsp = "\xC2\xA0";
// The parentheses matter: with braces the string would be built from the two characters 54 and '-'
// instead of 54 dashes.
const std::string kDashes(54, '-');

// An empty expected text does not by itself mean failure. LocalPicture expects "" and still lists
// its path, whereas a failing input expects "" and two empty lists.
struct HtmlCase {
    const char* name;
    std::string html;
    std::string text;
    // Sources are expected in document order exactly as written in the attribute, with repeats
    // kept. TwoPicturesInOrder lists b.png twice, so a list that sorts or drops repeats would not
    // pass.
    std::vector<std::string> links;
    std::vector<std::string> pictures;
};

class HtmlToTextCases : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToTextCases, RendersTextAndCollectsSources) {
    const HtmlCase& c = GetParam();
    TStringList links, pictures;
    // Lists are filled from empty; a failure must also empty what was there.
    links.Add("stale");
    pictures.Add("stale");
    links.Clear();
    pictures.Clear();
    // This call has to come before the two list checks, since it is what fills the lists they
    // read.
    EXPECT_EQ(HtmlToText(c.html, &links, &pictures), c.text);
    EXPECT_EQ(Lines(links), c.links);
    EXPECT_EQ(Lines(pictures), c.pictures);
    // Without lists the text is the same.
    EXPECT_EQ(HtmlToText(c.html, nullptr, nullptr), c.text);
}

// Expected texts show how breaks add up. In "x<br><p>y" the <br> gives one CRLF and the <p> adds
// just one more, so there is a single blank line between x and y. In the table case the table
// opens on a new line, each cell is preceded by a tab, and the row end and the table end give one
// CRLF each. Entities are decoded once: "&amp;lt;" becomes "&lt;", not "<". The lambda turns the
// name field into the test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Html, HtmlToTextCases,
    ::testing::Values(HtmlCase{"PlainTextIsNotHtml", "Hello", "", {}, {}},
                      HtmlCase{"EntityAloneMakesHtml", "a &amp; b", "a & b", {}, {}},
                      HtmlCase{"Paragraphs", "<p>One</p><p>Two</p>", "One\r\n\r\nTwo\r\n\r\n", {}, {}},
                      HtmlCase{"ParagraphAfterLineBreak", "x<br><p>y", "x\r\n\r\ny", {}, {}},
                      HtmlCase{"Bold", "<b>x</b>", "*x*", {}, {}},
                      HtmlCase{"BoldKeepsPendingBlank", "a <b>x</b>", "a *x*", {}, {}},
                      HtmlCase{"ListItem", "<ul><li>x</li></ul>", " * x\r\n", {}, {}},
                      HtmlCase{"RuleOnEmptyOutput", "<hr>", "\r\n" + kDashes + "\r\n", {}, {}},
                      HtmlCase{"RuleAfterText", "x<hr>", "x\r\n" + kDashes + "\r\n", {}, {}},
                      HtmlCase{"TableCellsAndRows", "<table><tr><td>a<td>b</tr></table>", "\r\n\ta\tb\r\n\r\n", {}, {}},
                      HtmlCase{"Headings", "<h1>T</h1>x", "\r\nT\r\nx", {}, {}},
                      HtmlCase{"Link", "<a href=\"u\">link</a>", "link <u>", {"u"}, {}},
                      HtmlCase{"SelfClosingLink", "<a href=\"u\"/>", " <u>", {"u"}, {}},
                      HtmlCase{"LinkWithoutTarget", "<a name=\"n\">x</a>", "x", {}, {}},
                      HtmlCase{"LocalPicture", "<img src=\"c:\\p\\x.png\">", "", {}, {"c:\\p\\x.png"}},
                      HtmlCase{"PictureAttributeCase", "<IMG SRC=\"Logo.PNG\">", "", {}, {"Logo.PNG"}},
                      HtmlCase{"HttpsPicture", "<img src=\"https://h/x.png\">", "", {}, {}},
                      HtmlCase{"HttpPicture", "<img src=\"HTTP://h/x.png\">", "", {}, {}},
                      HtmlCase{"DataPicture", "<img src=\"data:image/png;base64,AAA\">", "", {}, {}},
                      HtmlCase{"SingleQuotedAttributeFails", "<a href='u'>x</a>", "", {}, {}},
                      HtmlCase{"FailureEmptiesLists", "<a href=\"u\">x</a><img src=\"p.png\"><a href='v'>", "", {}, {}},
                      HtmlCase{"LessThanInTextFails", "1 < 2 <br>", "", {}, {}},
                      HtmlCase{"SlashInsideNameFails", "<p/x>", "", {}, {}},
                      HtmlCase{"Comment", "<!-- note --><p>x</p>", "x\r\n\r\n", {}, {}},
                      HtmlCase{"GreaterThanInsideComment", "<!-- a > b --><p>x</p>", "", {}, {}},
                      HtmlCase{"QuotedValueHoldsTagEnd", "<img alt=\"a>b\" src=\"p.png\">x", "x", {}, {"p.png"}},
                      HtmlCase{"LineFeedJoinsWords", "<p>a\nb</p>", "ab\r\n\r\n", {}, {}},
                      HtmlCase{"LineFeedInPre", "<pre>a\nb</pre>", "a\r\nb", {}, {}},
                      HtmlCase{"BlanksCollapse", "<p>a   b</p>", "a b\r\n\r\n", {}, {}},
                      HtmlCase{"BlanksSurviveInPre", "<pre>a   b</pre>", "a   b", {}, {}},
                      HtmlCase{"SelfClosingPreOpensNothing", "<pre/>a  b", "a b", {}, {}},
                      HtmlCase{"TabIsText", "<p>a\tb</p>", "a\tb\r\n\r\n", {}, {}},
                      HtmlCase{"Entities", "<p>&lt;&gt;&quot;&apos;&amp;lt;&nbsp;x</p>", "<>\"'&lt; x\r\n\r\n", {}, {}},
                      HtmlCase{"NoBreakSpaceCharacter", "<p>a" + kNbsp + "b</p>", "a b\r\n\r\n", {}, {}},
                      HtmlCase{"NumericReferenceStays", "<p>&#233;</p>", "&#233;\r\n\r\n", {}, {}},
                      HtmlCase{"TwoPicturesInOrder",
                               "<img src=\"b.png\"><img src=\"a.png\"><img src=\"b.png\">",
                               "",
                               {},
                               {"b.png", "a.png", "b.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both strings are UTF-8 and are compared byte for byte, so a no-break space counts as two bytes.
struct EncodeCase {
    const char* name;
    std::string text;
    std::string html;
};

class HtmlEncodeCases : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(HtmlEncodeCases, Encodes) { EXPECT_EQ(HtmlEncode(GetParam().text), GetParam().html); }

// In a run of blanks the last one stays an ordinary space and those before it become no-break
// spaces: three blanks give two no-break spaces and a space. <br> goes in front of the line break,
// whose own bytes are kept, and CR LF counts as one break, not two. Accented letters pass through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Html, HtmlEncodeCases,
    ::testing::Values(EncodeCase{"LessThan", "a<b", "a&lt;b"}, EncodeCase{"Specials", "&\"'>", "&amp;&quot;&apos;&gt;"},
                      EncodeCase{"TwoBlanks", "  ", kNbsp + " "},
                      EncodeCase{"ThreeBlanks", "a   b", "a" + kNbsp + kNbsp + " b"},
                      EncodeCase{"CrLf", "x\r\ny", "x<br>\r\ny"}, EncodeCase{"LoneLf", "x\ny", "x<br>\ny"},
                      EncodeCase{"LeadingLf", "\nx", "<br>\nx"}, EncodeCase{"LoneCr", "x\ry", "x<br>\ry"},
                      EncodeCase{"Accents", "caf\xC3\xA9", "caf\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileUriToPath, DecodesAndDropsScheme) {
    // The scheme is matched whatever its case, and the third slash goes with it, so the path
    // starts at the drive letter.
    EXPECT_EQ(FileUriToPath("FILE:///C:/a%20b.png"), "C:/a b.png");
    EXPECT_EQ(FileUriToPath("file:///C:/docs/logo%20a.png"), "C:/docs/logo a.png");
    // Escapes are decoded without a scheme too, and here the leading slash stays. %C3 and %A9 are
    // decoded byte by byte and together form one UTF-8 letter.
    EXPECT_EQ(FileUriToPath("/srv/x%C3%A9.png"), "/srv/x\xC3\xA9.png");
    // A broken escape stays as written.
    EXPECT_EQ(FileUriToPath("a%zzb%4"), "a%zzb%4");
    EXPECT_EQ(FileUriToPath("logo.png"), "logo.png");
}

// The id is the file name after the last path delimiter, with unsuitable characters turned into
// "." and "@" plus the index appended. "logo a.png" and "logo_a.png" would both become
// "logo.a.png", so the index is what keeps such ids apart.
TEST(MakeContentId, FileNameIndexAndCharacters) {
    EXPECT_EQ(MakeContentId("C:/img/my_logo.png", 0), "my.logo.png@0");
    // Index -1 leaves out the "@" part altogether.
    EXPECT_EQ(MakeContentId("C:/img/my_logo.png", -1), "my.logo.png");
    EXPECT_EQ(MakeContentId("C:/docs/logo a.png", 0), "logo.a.png@0");
    EXPECT_EQ(MakeContentId("c:\\p\\x.png", 12), "x.png@12");
    // The colon after a drive letter ends the directory part just as a slash does.
    EXPECT_EQ(MakeContentId("C:logo.png", 1), "logo.png@1");
    // A path ending in a delimiter keeps the whole path.
    EXPECT_EQ(MakeContentId("a/b/", 0), "a.b.@0");
    // One "." for an accented letter, whatever its byte length.
    EXPECT_EQ(MakeContentId("caf\xC3\xA9.png", 0), "caf..png@0");
}

}  // namespace
