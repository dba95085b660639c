/*
 * Pins the text of XMP sidecars byte by byte, without a database: the layout of a new one, its
 * parts (attributes, keywords, escaping, bags), and the merge into an existing one. The functions
 * near the top build sample facts that many tests share, and the merge tests feed them to
 * merge_sidecar with texts in the styles of other tools. Most expected texts are literal, so
 * spaces and line breaks count. Later tests write results to a temporary folder and have exiftool,
 * and in one case xmllint, read them. A recurring check is that a second merge with the same facts
 * changes nothing.
 */
#include "xmp/sidecar_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "xmp/exiftool.h"
#include "xmp/xml_outline.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

using tarnwick::testing::read_text;

namespace fs = std::filesystem;
using testing::TempDir;

// The six namespaces in the order a new sidecar declares them. The text starts with a line break
// and ends without one, so it fits directly behind rdf:about and the next literal brings its own
// break.
const std::string kDeclarations = R"(
   xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
   xmlns:vorn="https://plumeris.com/ns/cull/1.0/")";

// A keeper with a moment and two people but no reason or checks. The score 1.234 is written as
// 1.23.
SidecarFacts harbour_keeper() {
  SidecarFacts facts;
  facts.state = CullDecision::Keeper;
  facts.stack_id = 4;
  facts.score = 1.234f;
  facts.orientation = 1;
  facts.people = 2;
  facts.moment = "First dance";
  facts.shoot = "Harbour Wedding";
  return facts;
}

// Leaves stack, score and orientation at their defaults, to show what is written when they are not
// known. The shoot name contains each of the five characters that XML escapes.
SidecarFacts similar_with_odd_shoot() {
  SidecarFacts facts;
  facts.state = CullDecision::Similar;
  facts.reason = "Similar frame";
  facts.shoot = R"(Tom & Ann's <"Day">)";
  return facts;
}

// Fills in nearly everything, so it yields the longest keyword lists. The score -0.004 rounds to
// "-0.00", sign kept, and zero people give no people keyword.
SidecarFacts checked_reject() {
  SidecarFacts facts;
  facts.state = CullDecision::Reject;
  facts.stack_id = 17;
  facts.score = -0.004f;
  facts.reason = "Eyes closed";
  facts.orientation = 6;
  facts.people = 0;
  facts.moment = "Other";
  facts.checks = {"Eyes closed", "Soft focus"};
  facts.duplicate = true;
  facts.shoot = "Smith";
  return facts;
}

// Expects text with bare line feeds; one that already had carriage returns would get them twice.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The stream is a temporary, so the file is flushed and closed before the function returns and
// another program can read it at once. Returning the path lets a call stand inside exiftool_read.
fs::path write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// ---- New sidecar ---------------------------------------------------------------------------

TEST(NewSidecarText, IsExactlyTheFixedLayout) {
  // An empty reason is still written as an attribute, while the orientation appears because it is
  // set. Both bags take one line each, flat keywords first.
  const std::string keeper = R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Tarnwick">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="")xmp" + kDeclarations + R"xmp(
   xmp:Rating="3"
   xmp:Label="Green"
   xmpDM:pick="1"
   xmpDM:good="True"
   vorn:State="keeper"
   vorn:StackId="4"
   vorn:Score="1.23"
   vorn:Reason=""
   tiff:Orientation="1">
   <dc:subject><rdf:Bag><rdf:li>Vorn</rdf:li><rdf:li>Keeper</rdf:li><rdf:li>First dance</rdf:li><rdf:li>Couple</rdf:li><rdf:li>Harbour Wedding</rdf:li></rdf:Bag></dc:subject>
   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Vorn|Cull|Keeper</rdf:li><rdf:li>Vorn|Moment|First dance</rdf:li><rdf:li>Vorn|People|Couple</rdf:li><rdf:li>Vorn|Shoot|Harbour Wedding</rdf:li></rdf:Bag></lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp";
  EXPECT_EQ(new_sidecar_text(harbour_keeper()), keeper);

  // A similar frame has no label and no xmpDM:good. The unknown score is an empty attribute and
  // the unknown orientation is left out, so the tag closes after Reason. The shoot name is escaped
  // in both bags.
  const std::string similar = R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Tarnwick">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="")xmp" + kDeclarations + R"xmp(
   xmp:Rating="1"
   xmpDM:pick="0"
   vorn:State="similar"
   vorn:StackId="0"
   vorn:Score=""
   vorn:Reason="Similar frame">
   <dc:subject><rdf:Bag><rdf:li>Vorn</rdf:li><rdf:li>Similar</rdf:li><rdf:li>Tom &amp; Ann&apos;s &lt;&quot;Day&quot;&gt;</rdf:li></rdf:Bag></dc:subject>
   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Vorn|Cull|Similar</rdf:li><rdf:li>Vorn|Shoot|Tom &amp; Ann&apos;s &lt;&quot;Day&quot;&gt;</rdf:li></rdf:Bag></lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp";
  EXPECT_EQ(new_sidecar_text(similar_with_odd_shoot()), similar);
}

TEST(SidecarAttributes, EachStateWritesItsOwnProperties) {
  struct Case {
    CullDecision state;
    const char* expected;
  };
  // Ratings fall from 3 to 0 in the order keeper, look, similar, reject. Pick is 1 for a keeper,
  // -1 for a reject and 0 for the two between, which also carry no xmpDM:good. Similar is the one
  // state without a label.
  const Case cases[] = {
      {CullDecision::Keeper,
       "<rdf:Description rdf:about=\"a\"\n   xmp:Rating=\"3\"\n   xmp:Label=\"Green\"\n   xmpDM:pick=\"1\"\n"
       "   xmpDM:good=\"True\"\n   vorn:State=\"keeper\"\n   vorn:StackId=\"9\"\n   vorn:Score=\"0.83\"\n"
       "   vorn:Reason=\"A &amp; B\">"},
      {CullDecision::Look,
       "<rdf:Description rdf:about=\"a\"\n   xmp:Rating=\"2\"\n   xmp:Label=\"Yellow\"\n   xmpDM:pick=\"0\"\n"
       "   vorn:State=\"look\"\n   vorn:StackId=\"9\"\n   vorn:Score=\"0.83\"\n   vorn:Reason=\"A &amp; B\">"},
      {CullDecision::Similar,
       "<rdf:Description rdf:about=\"a\"\n   xmp:Rating=\"1\"\n   xmpDM:pick=\"0\"\n   vorn:State=\"similar\"\n"
       "   vorn:StackId=\"9\"\n   vorn:Score=\"0.83\"\n   vorn:Reason=\"A &amp; B\">"},
      {CullDecision::Reject,
       "<rdf:Description rdf:about=\"a\"\n   xmp:Rating=\"0\"\n   xmp:Label=\"Red\"\n   xmpDM:pick=\"-1\"\n"
       "   xmpDM:good=\"False\"\n   vorn:State=\"reject\"\n   vorn:StackId=\"9\"\n   vorn:Score=\"0.83\"\n"
       "   vorn:Reason=\"A &amp; B\">"},
  };
  for (const Case& c : cases) {
    SidecarFacts facts;
    facts.state = c.state;
    facts.stack_id = 9;
    // Rounds up to 0.83, where cutting would give 0.82.
    facts.score = 0.8267f;
    facts.reason = "A & B";
    EXPECT_EQ(sidecar_attributes("a", {}, {}, facts, "\n"), c.expected);
  }
}

TEST(SidecarAttributes, KeptValuesStayAsWrittenAndTheLineBreakIsTheGivenOne) {
  SidecarFacts facts;
  facts.state = CullDecision::Similar;
  // The largest 32-bit value, which must be printed unsigned.
  facts.stack_id = 4294967295u;
  facts.score = -1.5f;
  facts.orientation = 8;
  // Kept values are XML text as it stood in the file, so &amp;amp; and &amp;lt; are not escaped a
  // second time, and an apostrophe may stay between double quotes. The order is about, namespaces,
  // kept attributes, then the program's own.
  EXPECT_EQ(sidecar_attributes("x&amp;y", {{"xmlns:a", "urn:a"}}, {{"a:b", "1 &lt; 2"}, {"a:c", "it's"}}, facts,
                               "\r\n"),
            "<rdf:Description rdf:about=\"x&amp;y\"\r\n   xmlns:a=\"urn:a\"\r\n   a:b=\"1 &lt; 2\"\r\n"
            "   a:c=\"it's\"\r\n   xmp:Rating=\"1\"\r\n   xmpDM:pick=\"0\"\r\n   vorn:State=\"similar\"\r\n"
            "   vorn:StackId=\"4294967295\"\r\n   vorn:Score=\"-1.50\"\r\n   vorn:Reason=\"\"\r\n"
            "   tiff:Orientation=\"8\">");
}

TEST(SidecarAttributes, ADoubleQuoteInAKeptValueBecomesAReference) {
  SidecarFacts facts;
  facts.state = CullDecision::Look;
  // Values are always put between double quotes here, so a bare one inside would end the attribute
  // early. The existing &amp;amp; is left as it is.
  const std::string tag = sidecar_attributes(R"(say "hi")", {}, {{"a:b", R"(x "y" &amp; z)"}}, facts, "\n");
  EXPECT_TRUE(tag.starts_with(R"(<rdf:Description rdf:about="say &quot;hi&quot;")"
                              "\n"
                              R"(   a:b="x &quot;y&quot; &amp; z")"))
      << tag;
}

// ---- Keywords and escaping -------------------------------------------------------------------

TEST(Keywords, HierarchicalThenFlatInTheirOrder) {
  struct Case {
    const char* what;
    SidecarFacts facts;
    std::vector<std::string> hierarchical;
    std::vector<std::string> flat;
  };
  // The empty moment and the empty check must both vanish, not turn into keywords with nothing
  // after the last bar.
  SidecarFacts solo;
  solo.state = CullDecision::Look;
  solo.people = 1;
  solo.moment = "";
  solo.checks = {"", "Soft focus"};
  // Copied from the one above so that the number of people is the single difference: 1 is Solo, 3
  // is Group.
  SidecarFacts group = solo;
  group.people = 3;
  SidecarFacts echo;  // words that repeat earlier ones appear once in the flat list
  // The moment repeats the state, the duplicate flag repeats a check, and the shoot repeats the
  // root word. As hierarchical keywords they differ by their paths and all stay; the flat list
  // shrinks to three words.
  echo.state = CullDecision::Reject;
  echo.moment = "Reject";
  echo.checks = {"Duplicate"};
  echo.duplicate = true;
  echo.shoot = "Vorn";
  // Hierarchical order is state, moment, people, checks, duplicate, shoot. The flat list is Vorn
  // followed by the last part of each, so Vorn|Moment|First dance adds First dance.
  const Case cases[] = {
      {"the harbour keeper", harbour_keeper(),
       {"Vorn|Cull|Keeper", "Vorn|Moment|First dance", "Vorn|People|Couple", "Vorn|Shoot|Harbour Wedding"},
       {"Vorn", "Keeper", "First dance", "Couple", "Harbour Wedding"}},
      {"every kind of keyword", checked_reject(),
       {"Vorn|Cull|Reject", "Vorn|Moment|Other", "Vorn|Check|Eyes closed", "Vorn|Check|Soft focus",
        "Vorn|Cull|Duplicate", "Vorn|Shoot|Smith"},
       {"Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate", "Smith"}},
      {"one person, empty moment and check", solo,
       {"Vorn|Cull|Needs a look", "Vorn|People|Solo", "Vorn|Check|Soft focus"},
       {"Vorn", "Needs a look", "Solo", "Soft focus"}},
      {"three people", group,
       {"Vorn|Cull|Needs a look", "Vorn|People|Group", "Vorn|Check|Soft focus"},
       {"Vorn", "Needs a look", "Group", "Soft focus"}},
      {"repeated words", echo,
       {"Vorn|Cull|Reject", "Vorn|Moment|Reject", "Vorn|Check|Duplicate", "Vorn|Cull|Duplicate", "Vorn|Shoot|Vorn"},
       {"Vorn", "Reject", "Duplicate"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cull_keywords(c.facts), c.hierarchical) << c.what;
    EXPECT_EQ(sidecar_keywords(c.facts), c.flat) << c.what;
  }
}

TEST(XmlEscape, FiveCharactersAmpersandFirst) {
  // The ampersand has to go first: replaced last, it would also hit the references just made and
  // turn &amp;lt; into &amp;amp;lt;. Text that already looks like a reference is escaped as plain
  // text.
  EXPECT_EQ(xml_escape(R"(Tom & Ann's <"Day"> &amp;)"), "Tom &amp; Ann&apos;s &lt;&quot;Day&quot;&gt; &amp;amp;");
  // Letters outside ASCII and the bar that parts keywords pass unchanged.
  EXPECT_EQ(xml_escape("Zoë | 2024"), "Zoë | 2024");
}

TEST(WriteRdfBag, OneLineWithEscapedItems) {
  // An empty list still gives a bag, and an empty item is written rather than dropped.
  EXPECT_EQ(write_rdf_bag("dc:subject", {}), "<dc:subject><rdf:Bag></rdf:Bag></dc:subject>");
  EXPECT_EQ(write_rdf_bag("lr:hierarchicalSubject", {"a<b", ""}),
            "<lr:hierarchicalSubject><rdf:Bag><rdf:li>a&lt;b</rdf:li><rdf:li></rdf:li></rdf:Bag>"
            "</lr:hierarchicalSubject>");
}

// ---- Merge -------------------------------------------------------------------------------------

// Written as Lightroom and cameras do: packet wrapper, comment, a namespace declared on
// rdf:RDF, foreign properties as attributes and elements, an old rating and orientation, and
// keywords from an earlier pass (which culled the photo as a reject).
const std::string kForeign = std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n") +
                             R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 7.0-c000">
 <!-- keep this comment -->
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
    xmlns:dc="http://purl.org/dc/elements/1.1/">
  <rdf:Description rdf:about="IMG_0001.CR3"
    xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
    xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    photoshop:City="Bath &amp; Wells"
    tiff:Orientation="6"
    xmp:CreatorTool='Camera'>
   <xmp:Rating>5</xmp:Rating>
   <dc:title>
    <rdf:Alt>
     <rdf:li xml:lang="x-default">Ceremony</rdf:li>
    </rdf:Alt>
   </dc:title>
   <dc:subject>
    <rdf:Bag>
     <rdf:li>Wedding</rdf:li>
     <rdf:li>Vorn</rdf:li>
     <rdf:li>Keeper</rdf:li>
     <rdf:li>Reject</rdf:li>
    </rdf:Bag>
   </dc:subject>
   <photoshop:Headline>First kiss</photoshop:Headline>
   <lr:hierarchicalSubject>
    <rdf:Bag>
     <rdf:li>Places|Chapel</rdf:li>
     <rdf:li>Vorn|Cull|Reject</rdf:li>
    </rdf:Bag>
   </lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)xmp";

// Differs from the sidecar above in rating and orientation, 8 against 6. It has no moment or
// people, which keeps the new keyword lists short.
SidecarFacts foreign_keeper() {
  SidecarFacts facts;
  facts.state = CullDecision::Keeper;
  facts.stack_id = 4;
  facts.score = 0.5f;
  facts.orientation = 8;
  facts.shoot = "Harbour Wedding";
  return facts;
}

// The old rating element and orientation attribute are gone, and the new values stand among the
// attributes. The namespace dc is not declared again, as rdf:RDF already declares it; the two that
// are missing follow the existing ones. The removed rating leaves its indentation behind, a line
// of three spaces, given as an ordinary literal so that it stays visible. Reject leaves the flat
// list because the old hierarchical keyword named it, and Wedding and Places|Chapel stay in front.
const std::string kForeignMerged =
    std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n") +
    R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 7.0-c000">
 <!-- keep this comment -->
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
    xmlns:dc="http://purl.org/dc/elements/1.1/">
  <rdf:Description rdf:about="IMG_0001.CR3"
   xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:vorn="https://plumeris.com/ns/cull/1.0/"
   photoshop:City="Bath &amp; Wells"
   xmp:CreatorTool="Camera"
   xmp:Rating="3"
   xmp:Label="Green"
   xmpDM:pick="1"
   xmpDM:good="True"
   vorn:State="keeper"
   vorn:StackId="4"
   vorn:Score="0.50"
   vorn:Reason=""
   tiff:Orientation="8">
)xmp" + "   \n" +
    R"xmp(   <dc:title>
    <rdf:Alt>
     <rdf:li xml:lang="x-default">Ceremony</rdf:li>
    </rdf:Alt>
   </dc:title>
   <dc:subject><rdf:Bag><rdf:li>Wedding</rdf:li><rdf:li>Vorn</rdf:li><rdf:li>Keeper</rdf:li><rdf:li>Harbour Wedding</rdf:li></rdf:Bag></dc:subject>
   <photoshop:Headline>First kiss</photoshop:Headline>
   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Places|Chapel</rdf:li><rdf:li>Vorn|Cull|Keeper</rdf:li><rdf:li>Vorn|Shoot|Harbour Wedding</rdf:li></rdf:Bag></lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)xmp";

// Compares the whole text, so the packet wrapper, the comment, the title and the headline are
// shown to survive untouched.
TEST(MergeSidecar, ReplacesOnlyTheProgramsPropertiesAndKeywords) {
  auto merged = merge_sidecar(kForeign, foreign_keeper());
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, kForeignMerged);
}

TEST(MergeSidecar, KeepsTheFilesLineBreaks) {
  // The breaks the merge adds must be CR LF as well, or the result would mix both kinds.
  auto merged = merge_sidecar(crlf(kForeign), foreign_keeper());
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, crlf(kForeignMerged));
}

// A merge must reproduce what new_sidecar_text writes, down to the byte. This is what lets an
// unchanged photo's sidecar be left alone. The last facts are the defaults, with the fewest
// attributes set.
TEST(MergeSidecar, OfAFreshSidecarWithTheSameFactsChangesNothing) {
  for (const SidecarFacts& facts : {harbour_keeper(), similar_with_odd_shoot(), checked_reject(), SidecarFacts{}}) {
    const std::string fresh = new_sidecar_text(facts);
    auto merged = merge_sidecar(fresh, facts);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, fresh);
  }
}

TEST(MergeSidecar, AnEmptyDescriptionGetsContentAndAnEndTag) {
  // The description is a single self-closing tag, so there is no content to put the bags in. Its
  // rating and label are attributes in two quoting styles, both to be replaced.
  const std::string existing = R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="5" xmp:Label='Blue'/>
 </rdf:RDF>
</x:xmpmeta>
)xmp";
  SidecarFacts facts;
  facts.state = CullDecision::Look;
  facts.stack_id = 2;
  facts.score = -1.5f;
  facts.people = 7;
  auto merged = merge_sidecar(existing, facts);
  ASSERT_TRUE(merged) << merged.error().text();
  // The tag is opened up, the bags go inside and an end tag is added. The existing xmp declaration
  // stays first and the other five follow in their usual order; tiff is declared although no
  // orientation is written.
  EXPECT_EQ(*merged, R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
   xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
   xmlns:vorn="https://plumeris.com/ns/cull/1.0/"
   xmp:Rating="2"
   xmp:Label="Yellow"
   xmpDM:pick="0"
   vorn:State="look"
   vorn:StackId="2"
   vorn:Score="-1.50"
   vorn:Reason="">
   <dc:subject><rdf:Bag><rdf:li>Vorn</rdf:li><rdf:li>Needs a look</rdf:li><rdf:li>Group</rdf:li></rdf:Bag></dc:subject>
   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Vorn|Cull|Needs a look</rdf:li><rdf:li>Vorn|People|Group</rdf:li></rdf:Bag></lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp");
}

TEST(MergeSidecar, ReadsBagItemsAsXmlReadersDo) {
  // References, CDATA, white space around items, an empty item, another list type, an item
  // equal to a new keyword and the program's own elements in any place.
  const std::string existing = R"xmp(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
 xmlns:vorn="https://plumeris.com/ns/cull/1.0/" xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
 xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"><vorn:Note><vorn:Deep>x</vorn:Deep></vorn:Note><dc:subject><rdf:Seq>
  <rdf:li>  Fish &amp; Chips&#33; </rdf:li><rdf:li><![CDATA[a<b]]></rdf:li><rdf:li/><rdf:li>Reject</rdf:li><rdf:li>Vorn|Old</rdf:li>
 </rdf:Seq></dc:subject><tiff:Orientation>3</tiff:Orientation><lr:hierarchicalSubject><rdf:Bag><rdf:li>Vorn|Cull|Reject</rdf:li><rdf:li>Vorn</rdf:li><rdf:li>Vornish|A</rdf:li></rdf:Bag></lr:hierarchicalSubject></rdf:Description></rdf:RDF>)xmp";
  // No orientation is set, so the old tiff:Orientation has to go without a successor.
  SidecarFacts facts;
  facts.state = CullDecision::Reject;
  facts.score = 0.25f;
  auto merged = merge_sidecar(existing, facts);
  ASSERT_TRUE(merged) << merged.error().text();
  // Items are trimmed, decoded and escaped again: &amp;#33; comes back as a plain exclamation mark
  // and the CDATA as a&amp;lt;b. The empty item is kept, and the Seq becomes a Bag. Vorn|Old is
  // dropped as one of the program's, but Vornish|A stays, since the root must match up to the bar.
  // The nested vorn:Note goes whole, and with no line breaks around the elements none are added.
  EXPECT_EQ(*merged, R"xmp(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""
   xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:vorn="https://plumeris.com/ns/cull/1.0/"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
   xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmp:Rating="0"
   xmp:Label="Red"
   xmpDM:pick="-1"
   xmpDM:good="False"
   vorn:State="reject"
   vorn:StackId="0"
   vorn:Score="0.25"
   vorn:Reason=""><dc:subject><rdf:Bag><rdf:li>Fish &amp; Chips!</rdf:li><rdf:li>a&lt;b</rdf:li><rdf:li></rdf:li><rdf:li>Vorn</rdf:li><rdf:li>Reject</rdf:li></rdf:Bag></dc:subject><lr:hierarchicalSubject><rdf:Bag><rdf:li>Vornish|A</rdf:li><rdf:li>Vorn|Cull|Reject</rdf:li></rdf:Bag></lr:hierarchicalSubject></rdf:Description></rdf:RDF>)xmp");
}

// Some writers, exiftool among them, give each namespace a description of its own. The
// program's old values there would contradict the new ones, so they go too, and keyword bags
// are merged where they stand.
TEST(MergeSidecar, FurtherDescriptionsLoseTheProgramsPropertiesAndKeepTheirKeywordBags) {
  // One description per namespace, quoted with apostrophes. Together they hold both bags, old
  // xmpDM values as attributes and an old label and rating as elements.
  const std::string existing = R"xmp(<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>
<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>

 <rdf:Description rdf:about=''
  xmlns:dc='http://purl.org/dc/elements/1.1/'>
  <dc:subject>
   <rdf:Bag>
    <rdf:li>Wedding</rdf:li>
   </rdf:Bag>
  </dc:subject>
 </rdf:Description>

 <rdf:Description rdf:about=''
  xmlns:lr='http://ns.adobe.com/lightroom/1.0/'>
  <lr:hierarchicalSubject>
   <rdf:Bag>
    <rdf:li>Places|Chapel</rdf:li>
   </rdf:Bag>
  </lr:hierarchicalSubject>
 </rdf:Description>

 <rdf:Description rdf:about='' xmlns:xmpDM='http://ns.adobe.com/xmp/1.0/DynamicMedia/' xmpDM:pick='1'
  xmpDM:good='True' xmpDM:scene='Vows'/>

 <rdf:Description rdf:about=''
  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>
  <xmp:Label>Blue</xmp:Label>
  <xmp:Rating>5</xmp:Rating>
 </rdf:Description>
</rdf:RDF>
</x:xmpmeta>
)xmp";
  SidecarFacts facts;
  facts.state = CullDecision::Reject;
  facts.stack_id = 3;
  facts.score = 0.126f;
  facts.reason = "Soft focus";
  facts.orientation = 1;
  facts.checks = {"Soft focus"};
  auto merged = merge_sidecar(existing, facts);
  ASSERT_TRUE(merged) << merged.error().text();
  // The first description takes all new attributes, and 0.126 becomes 0.13. The hierarchical bag
  // is merged in the second, where it stood, rather than added to the first. The third loses pick
  // and good but keeps scene and its quoting, and the fourth is left with two lines of indentation
  // where its elements were.
  EXPECT_EQ(*merged, R"xmp(<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>
<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>

 <rdf:Description rdf:about=""
   xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:xmp="http://ns.adobe.com/xap/1.0/"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
   xmlns:vorn="https://plumeris.com/ns/cull/1.0/"
   xmp:Rating="0"
   xmp:Label="Red"
   xmpDM:pick="-1"
   xmpDM:good="False"
   vorn:State="reject"
   vorn:StackId="3"
   vorn:Score="0.13"
   vorn:Reason="Soft focus"
   tiff:Orientation="1">
  <dc:subject><rdf:Bag><rdf:li>Wedding</rdf:li><rdf:li>Vorn</rdf:li><rdf:li>Reject</rdf:li><rdf:li>Soft focus</rdf:li></rdf:Bag></dc:subject>
 </rdf:Description>

 <rdf:Description rdf:about=''
  xmlns:lr='http://ns.adobe.com/lightroom/1.0/'>
  <lr:hierarchicalSubject><rdf:Bag><rdf:li>Places|Chapel</rdf:li><rdf:li>Vorn|Cull|Reject</rdf:li><rdf:li>Vorn|Check|Soft focus</rdf:li></rdf:Bag></lr:hierarchicalSubject>
 </rdf:Description>

 <rdf:Description rdf:about='' xmlns:xmpDM='http://ns.adobe.com/xmp/1.0/DynamicMedia/' xmpDM:scene='Vows'/>

 <rdf:Description rdf:about=''
  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>
)xmp" + std::string("  \n  \n") + R"xmp( </rdf:Description>
</rdf:RDF>
</x:xmpmeta>
)xmp");
  // Merges the result once more: the values now in the first description must be found and
  // replaced in place, not added again.
  auto again = merge_sidecar(*merged, facts);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *merged);
}

// The items of the first bag named `name` in a sidecar's text.
std::vector<std::string> bag_items(const std::string& text, const std::string& name) {
  // Looks for the opening tag without attributes, which is how the merge writes its bags. A bag
  // that is missing gives an empty list.
  const auto begin = text.find("<" + name + ">");
  const auto end = text.find("</" + name + ">");
  if (begin == std::string::npos || end == std::string::npos) return {};
  // The 3 covers the characters of the end tag around the name, so the cut includes the whole
  // element: for dc:subject that is 13 characters from the start of the end tag.
  return xmp::xml_list_items(text.substr(begin, end + name.size() + 3 - begin)).value_or(std::vector<std::string>{});
}

// The flat keywords of an earlier cull say its state, moment, people, checks and shoot; once
// the photo's cull changes they must not keep saying so beside the new ones.
TEST(MergeSidecar, TheFlatKeywordsFollowTheState) {
  const std::string wedding = "<rdf:li>Wedding</rdf:li>";
  std::string rejected = new_sidecar_text(checked_reject());
  // The first plain Vorn item belongs to dc:subject, so the foreign keyword lands at the front of
  // the flat bag.
  rejected.insert(rejected.find("<rdf:li>Vorn</rdf:li>"), wedding);  // the photographer's own
  // Another tool dropped the hierarchical bag: the recorded state still tells.
  std::string without_hierarchy = rejected;
  const auto bag = without_hierarchy.find("<lr:hierarchicalSubject>");
  // The end tag is 25 characters long, and the erased range has to include it for the rest to stay
  // well-formed.
  without_hierarchy.erase(bag, without_hierarchy.find("</lr:hierarchicalSubject>") + 25 - bag);
  struct Case {
    const char* name;
    std::string existing;
    SidecarFacts facts;
    std::vector<std::string> subject;
  };
  // With the hierarchy present, each word of the old cull can be recognised and removed. Without
  // it, the recorded state accounts for Reject alone, so Other, Eyes closed and the rest are kept
  // as if the user had written them. Merging the same facts again leaves one copy of each word.
  const Case cases[] = {
      {"reject to keeper", rejected, harbour_keeper(),
       {"Wedding", "Vorn", "Keeper", "First dance", "Couple", "Harbour Wedding"}},
      {"reject to similar, the hierarchy gone", without_hierarchy, similar_with_odd_shoot(),
       {"Wedding", "Other", "Eyes closed", "Soft focus", "Duplicate", "Smith", "Vorn", "Similar",
        R"(Tom & Ann's <"Day">)"}},
      {"reject again", rejected, checked_reject(),
       {"Wedding", "Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate", "Smith"}},
  };
  for (const Case& c : cases) {
    auto merged = merge_sidecar(c.existing, c.facts);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().text();
    EXPECT_EQ(bag_items(*merged, "dc:subject"), c.subject) << c.name;
  }
  // And back: the keeper's keywords go again.
  auto keeper = merge_sidecar(rejected, harbour_keeper());
  ASSERT_TRUE(keeper);
  auto reject = merge_sidecar(*keeper, checked_reject());
  ASSERT_TRUE(reject);
  EXPECT_EQ(bag_items(*reject, "dc:subject"),
            (std::vector<std::string>{"Wedding", "Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate",
                                      "Smith"}));
}

// Whether xmllint reads the file as well-formed XML with namespaces (where two attributes of
// one element must not have the same namespace and local name); its complaint otherwise.
std::string xmllint_complaint(const fs::path& file) {
  // Error output is joined to standard output, so the complaint itself ends up in the test's
  // message.
  const std::string command = "xmllint --noout " + testing::shell_quoted(file.string()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "xmllint could not be started";
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  // Text printed despite a zero status is returned as well, so the empty string means that xmllint
  // had nothing to say.
  return status == 0 ? text : "xmllint failed: " + text;
}

// Adobe's older tools bind the XMP basic namespace to the prefix "xap". Its rating and label are
// the ones the merge replaces; writing ours under "xmp" beside them would give one element two
// ratings, which no XML reader accepts, and exiv2 would drop the whole sidecar.
TEST(MergeSidecar, NamespacesAreToldByTheirUriNotTheirPrefix) {
  // Three known namespaces are bound to unusual prefixes, while the prefix vorn is bound to a
  // foreign one. The orientation is an element and there is no hierarchical bag.
  const std::string adobe = R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 4.1-c036 46.276720">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:xap="http://ns.adobe.com/xap/1.0/"
    xmlns:tif="http://ns.adobe.com/tiff/1.0/"
    xmlns:dublin="http://purl.org/dc/elements/1.1/"
    xmlns:vorn="urn:example:not-ours"
   xap:CreatorTool="Adobe Bridge CS3"
   xap:Rating="5"
   xap:Label="Blue"
   vorn:State="theirs">
   <tif:Orientation>6</tif:Orientation>
   <dublin:subject>
    <rdf:Bag>
     <rdf:li>Wedding</rdf:li>
    </rdf:Bag>
   </dublin:subject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp";
  auto merged = merge_sidecar(adobe, checked_reject());
  ASSERT_TRUE(merged) << merged.error().text();
  // New values take the prefixes the file already uses, so xap:Rating is replaced under that name.
  // The prefix vorn is taken, so the program's namespace is declared as vorn1 and the foreign
  // vorn:State stays. The hierarchical bag had no place of its own and goes in just before the end
  // tag, behind the indentation that was there.
  EXPECT_EQ(*merged, R"xmp(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 4.1-c036 46.276720">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
   xmlns:xap="http://ns.adobe.com/xap/1.0/"
   xmlns:tif="http://ns.adobe.com/tiff/1.0/"
   xmlns:dublin="http://purl.org/dc/elements/1.1/"
   xmlns:vorn="urn:example:not-ours"
   xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/"
   xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
   xmlns:vorn1="https://plumeris.com/ns/cull/1.0/"
   xap:CreatorTool="Adobe Bridge CS3"
   vorn:State="theirs"
   xap:Rating="0"
   xap:Label="Red"
   xmpDM:pick="-1"
   xmpDM:good="False"
   vorn1:State="reject"
   vorn1:StackId="17"
   vorn1:Score="-0.00"
   vorn1:Reason="Eyes closed"
   tif:Orientation="6">
)xmp" + std::string("   \n") + R"xmp(   <dublin:subject><rdf:Bag><rdf:li>Wedding</rdf:li><rdf:li>Vorn</rdf:li><rdf:li>Reject</rdf:li><rdf:li>Other</rdf:li><rdf:li>Eyes closed</rdf:li><rdf:li>Soft focus</rdf:li><rdf:li>Duplicate</rdf:li><rdf:li>Smith</rdf:li></rdf:Bag></dublin:subject>
)xmp" + std::string("  \n") + R"xmp(   <lr:hierarchicalSubject><rdf:Bag><rdf:li>Vorn|Cull|Reject</rdf:li><rdf:li>Vorn|Moment|Other</rdf:li><rdf:li>Vorn|Check|Eyes closed</rdf:li><rdf:li>Vorn|Check|Soft focus</rdf:li><rdf:li>Vorn|Cull|Duplicate</rdf:li><rdf:li>Vorn|Shoot|Smith</rdf:li></rdf:Bag></lr:hierarchicalSubject></rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)xmp");
  // On the second pass vorn1 must be recognised as the program's own, or a further prefix would be
  // added. A failed merge gives the empty string here and so fails the comparison.
  EXPECT_EQ(merge_sidecar(*merged, checked_reject()).value_or(""), *merged);

  TempDir dir;
  const fs::path file = write_text(dir / "adobe.xmp", *merged);
  // Rejects an element with two attributes of the same namespace and name, even under different
  // prefixes.
  EXPECT_EQ(xmllint_complaint(file), "");
  const Json tags = testing::exiftool_read(file);
  // Exiftool groups tags by the namespace's URI, so values written under xap are read as XMP-xmp.
  EXPECT_EQ(tags.value("XMP-xmp:Rating", -1), 0) << tags.dump();
  EXPECT_EQ(tags.value("XMP-xmp:Label", ""), "Red") << tags.dump();
  EXPECT_EQ(tags.value("XMP-xmp:CreatorTool", ""), "Adobe Bridge CS3") << tags.dump();
  EXPECT_EQ(tags.value("XMP-tiff:Orientation", 0), 6) << tags.dump();
  // exiftool names a namespace it does not know by the prefix the file gives it.
  EXPECT_EQ(tags.value("XMP-vorn1:State", ""), "reject") << tags.dump();
  EXPECT_EQ(tags.value("XMP-vorn:State", ""), "theirs") << tags.dump();
  EXPECT_EQ(testing::tag_list(tags, "XMP-dc:Subject"),
            (std::vector<std::string>{"Wedding", "Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate",
                                      "Smith"}));
}

TEST(MergeSidecar, ValuesQuotedWithApostrophesStayWellFormed) {
  // Between apostrophes a double quote may stand bare. The merge writes double quotes around
  // values, so these have to become references.
  const std::string existing =
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about='say \"cheese\"' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/x \"raw\" &amp; more'/></rdf:RDF>";
  SidecarFacts facts;
  facts.state = CullDecision::Keeper;
  auto merged = merge_sidecar(existing, facts);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_TRUE(merged->starts_with(
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"say &quot;cheese&quot;\"\n   xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"))
      << *merged;
  // The breaks on both sides show that the attribute stands on a line of its own and that its
  // &amp;amp; was not escaped twice.
  EXPECT_NE(merged->find("\n   dc:format=\"image/x &quot;raw&quot; &amp; more\"\n"), std::string::npos) << *merged;
  EXPECT_FALSE(xmp::read_xml_outline(*merged).error) << *merged;

  TempDir dir;
  const Json tags = testing::exiftool_read(write_text(dir / "quoted.xmp", *merged));
  // Once decoded, the values are what the original file said.
  EXPECT_EQ(tags.value("XMP-rdf:About", ""), R"(say "cheese")") << tags.dump();
  EXPECT_EQ(tags.value("XMP-dc:Format", ""), R"(image/x "raw" & more)") << tags.dump();
  EXPECT_EQ(tags.value("XMP-xmp:Rating", -1), 3) << tags.dump();
}

TEST(MergeSidecar, RefusesWhatIsNotAWholeDescription) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Opens rdf:RDF without closing it, so a case can end wherever it needs to.
  const std::string rdf = R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)";
  // A missing description is reported before other faults, even where the text breaks off early;
  // names are compared by case. A description left open has its own message, and other errors
  // carry the parser's position, counted from 1: in the mismatched tag the opening tag takes 17
  // characters and the next two are the slash and bracket, so the name starts at column 20. A
  // document is refused even when its description is whole but something after it is not.
  const Case cases[] = {
      {"", "This sidecar isn't XMP: it has no rdf:Description"},
      {"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + rdf + "</rdf:RDF></x:xmpmeta>",
       "This sidecar isn't XMP: it has no rdf:Description"},
      {rdf + "<rdf:description/></rdf:RDF>", "This sidecar isn't XMP: it has no rdf:Description"},
      {"<x:xmpmeta>\n <rdf:RDF>", "This sidecar isn't XMP: it has no rdf:Description"},
      {rdf + "<rdf:Description rdf:about=\"\">", "This sidecar isn't valid XMP: rdf:Description is not closed"},
      {rdf + "<rdf:Description>\n<dc:subject><rdf:Bag>", "This sidecar isn't valid XMP: rdf:Description is not closed"},
      {rdf + "<rdf:Description><dc:sub", "This sidecar isn't valid XMP: rdf:Description is not closed"},
      {"<rdf:RDF>\n<rdf:Description></rdf:Descriptio>\n</rdf:RDF>",
       "This sidecar isn't valid XMP: mismatched tag at line 2, column 20"},
      {"<rdf:RDF><rdf:Description/>", "This sidecar isn't valid XMP: no element found at line 1, column 28"},
      {"<rdf:Description>&nbsp;</rdf:Description>",
       "This sidecar isn't valid XMP: undefined entity at line 1, column 18"},
      {"<rdf:Description/><rdf:Description/>",
       "This sidecar isn't valid XMP: junk after document element at line 1, column 19"},
      {"<rdf:RDF><rdf:Description a=\"1\" a=\"2\"/></rdf:RDF>",
       "This sidecar isn't valid XMP: duplicate attribute at line 1, column 33"},
  };
  for (const Case& c : cases) {
    auto merged = merge_sidecar(c.text, SidecarFacts{});
    ASSERT_FALSE(merged) << c.text;
    EXPECT_EQ(merged.error().text(), c.error) << c.text;
  }
}

// The sidecar comes from outside: declared entities must not be able to blow up the reader or
// smuggle elements past the byte ranges the merge copies.
TEST(MergeSidecar, DeclaredEntitiesAreNeitherExpandedIntoElementsNorMultiplied) {
  // Each entity repeats the one before ten times: a is 10 characters, b 100, and h reaches 100
  // million from less than a kilobyte of text. The last one holds a whole description element.
  const std::string laughs =
      R"(<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">)"
      R"(<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">)"
      R"(<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">)"
      R"(<!ENTITY desc "<rdf:Description/>">]>)";
  // References in an attribute have to be expanded to get its value, so this is where the parser's
  // own limit stops the input.
  auto in_attribute = merge_sidecar(laughs + "<r><rdf:Description x=\"&h;\"/></r>", SidecarFacts{});
  ASSERT_FALSE(in_attribute);
  EXPECT_TRUE(in_attribute.error().text().starts_with("This sidecar isn't valid XMP: limit on input amplification"))
      << in_attribute.error().text();

  // In content the references are left unexpanded: the description inside the entity does not
  // count as one, and h triggers no limit, so the error is the plain one for a missing
  // description.
  auto smuggled = merge_sidecar(laughs + "<r>&desc;&h;</r>", SidecarFacts{});
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().text(), "This sidecar isn't XMP: it has no rdf:Description");
}

// ---- Against exiftool ---------------------------------------------------------------------------

TEST(SidecarsReadByExiftool, NewAndMergedSidecarsSayWhatTheFactsSay) {
  TempDir dir;
  const fs::path fresh = write_text(dir / "fresh.xmp", new_sidecar_text(checked_reject()));
  // Uses the expected text that the merge test above compares against, so exiftool's reading
  // applies to the merge's output as well.
  const fs::path merged = write_text(dir / "merged.xmp", kForeignMerged);
  const Json tags = testing::exiftool_read(std::vector{fresh, merged});
  ASSERT_EQ(tags.size(), 2u);

  // For tags whose expected value is 0, the default is -1, so an absent tag cannot pass.
  EXPECT_EQ(tags[0].value("XMP-xmp:Rating", -1), 0);
  EXPECT_EQ(tags[0].value("XMP-xmp:Label", ""), "Red");
  EXPECT_EQ(tags[0].value("XMP-xmpDM:Pick", 0), -1);
  EXPECT_EQ(tags[0].value("XMP-tiff:Orientation", 0), 6);
  EXPECT_EQ(tags[0].value("XMP-vorn:State", ""), "reject");
  EXPECT_EQ(tags[0].value("XMP-vorn:StackId", 0), 17);
  EXPECT_EQ(tags[0].value("XMP-vorn:Reason", ""), "Eyes closed");
  EXPECT_EQ(testing::tag_list(tags[0], "XMP-dc:Subject"),
            (std::vector<std::string>{"Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate", "Smith"}));
  // The keywords come back as the function made them, so writing and escaping lost nothing.
  EXPECT_EQ(testing::tag_list(tags[0], "XMP-lr:HierarchicalSubject"), cull_keywords(checked_reject()));

  EXPECT_EQ(tags[1].value("XMP-xmp:Rating", -1), 3);
  EXPECT_EQ(tags[1].value("XMP-xmp:Label", ""), "Green");
  EXPECT_EQ(tags[1].value("XMP-xmpDM:Pick", 0), 1);
  EXPECT_EQ(tags[1].value("XMP-tiff:Orientation", 0), 8);
  // The reference in the kept attribute was carried over as it stood and still decodes to one
  // ampersand.
  EXPECT_EQ(tags[1].value("XMP-photoshop:City", ""), "Bath & Wells");
  EXPECT_EQ(tags[1].value("XMP-dc:Title", ""), "Ceremony");
  EXPECT_EQ(testing::tag_list(tags[1], "XMP-dc:Subject"),
            (std::vector<std::string>{"Wedding", "Vorn", "Keeper", "Harbour Wedding"}));
  EXPECT_EQ(testing::tag_list(tags[1], "XMP-lr:HierarchicalSubject"),
            (std::vector<std::string>{"Places|Chapel", "Vorn|Cull|Keeper", "Vorn|Shoot|Harbour Wedding"}));
}

TEST(SidecarsReadByExiftool, ASidecarExiftoolWroteTakesTheMergeWhole) {
  TempDir dir;
  const fs::path foreign = dir / "foreign.xmp";
  // Giving Subject twice makes a list of two items, one of them the program's root word. The #
  // sets the orientation by its number rather than by its description.
  ASSERT_EQ(testing::run_exiftool({"-o", foreign.string(), "-XMP:Subject=Wedding", "-XMP:Subject=Vorn",
                                   "-XMP:HierarchicalSubject=Places|Chapel", "-XMP:Rating=5", "-XMP:Label=Blue",
                                   "-XMP-tiff:Orientation#=3", "-XMP-photoshop:City=Bath"}),
            0);
  auto merged = merge_sidecar(read_text(foreign), checked_reject());
  ASSERT_TRUE(merged) << merged.error().text();
  // Overwrites exiftool's own file with the merged text before reading it back.
  const Json tags = testing::exiftool_read(write_text(foreign, *merged));

  EXPECT_EQ(tags.value("XMP-xmp:Rating", -1), 0) << tags.dump();
  EXPECT_EQ(tags.value("XMP-xmp:Label", ""), "Red");
  EXPECT_EQ(tags.value("XMP-xmpDM:Pick", 0), -1);
  EXPECT_EQ(tags.value("XMP-tiff:Orientation", 0), 6);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Bath");
  // The Vorn that exiftool wrote is taken as the program's and not doubled; it now follows Wedding
  // with the other new words.
  EXPECT_EQ(testing::tag_list(tags, "XMP-dc:Subject"),
            (std::vector<std::string>{"Wedding", "Vorn", "Reject", "Other", "Eyes closed", "Soft focus", "Duplicate",
                                      "Smith"}));
  // The foreign hierarchical keyword keeps its place at the front, and the program's own come
  // after it in their usual order.
  std::vector<std::string> hierarchical{"Places|Chapel"};
  for (const std::string& keyword : cull_keywords(checked_reject())) hierarchical.push_back(keyword);
  EXPECT_EQ(testing::tag_list(tags, "XMP-lr:HierarchicalSubject"), hierarchical);
  EXPECT_EQ(merge_sidecar(*merged, checked_reject()).value_or(""), *merged);
}

}  // namespace
}  // namespace tarnwick
