#include "xmltojson/xmltojson.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "xmltojson/hostile_documents.h"

namespace {

using Tables = std::vector<xmltojson::JSON>;

Tables convert(const std::string& xml, errors::Error& err) {
  auto objects = xmltojson::Parse(xml);
  err = objects.Err();
  if (!objects) return {};
  return xmltojson::ToJSON(std::move(*objects));
}

// The tables ForEachObject hands over, copied while each is valid.
Tables eachObject(const std::string& xml, errors::Error& err) {
  Tables handed;
  err = xmltojson::ForEachObject(xml, [&handed](const xmltojson::Table& t) { handed.push_back(t.ToMap()); });
  return handed;
}

// want holds one table per Object in document order. An empty table inside the list means an
// Object without properties, whereas an empty list means that no Object was found.
struct ConvertCase {
  const char* name;
  std::string xml;
  Tables want;
};

TEST(XmlToJsonParse, CollectsObjectsAndProperties) {
  const ConvertCase cases[] = {
      {"two objects, the second empty",
       "<Objects><Object><Property Name=\"A\">1</Property><Property Name=\"B\">x</Property></Object>"
       "<Object/></Objects>",
       {{{"A", "1"}, {"B", "x"}}, {}}},
      {"root of any name, declaration and comments",
       "<?xml version=\"1.0\"?>\n<!-- c --><anything><Object><Property Name=\"k\">v</Property></Object></anything>",
       {{{"k", "v"}}}},
      {"root without objects", "<root><Other/>text</root>", {}},
      {"entities, character references and CDATA decoded",
       "<r><Object><Property Name=\"e\">a&lt;b&amp;&#x41;&#66;<![CDATA[<x>&amp;]]></Property></Object></r>",
       {{{"e", "a<b&AB<x>&amp;"}}}},
      {"white space kept", "<r><Object><Property Name=\"w\">  a \n\tb  </Property></Object></r>",
       {{{"w", "  a \n\tb  "}}}},
      {"text of nested elements left out, own text around them kept",
       "<r><Object><Property Name=\"n\">a<i>skip<b>deep</b></i>b</Property></Object></r>", {{{"n", "ab"}}}},
      {"missing Name gives the empty name", "<r><Object><Property>v</Property></Object></r>", {{{"", "v"}}}},
      {"later duplicate wins",
       "<r><Object><Property Name=\"d\">1</Property><Property Name=\"d\">2</Property></Object></r>",
       {{{"d", "2"}}}},
      {"later duplicate wins across other names, names come out sorted",
       "<r><Object><Property Name=\"d\">1</Property><Property Name=\"b\">x</Property>"
       "<Property Name=\"d\">2</Property><Property Name=\"a\">y</Property><Property Name=\"d\">3</Property>"
       "</Object></r>",
       {{{"a", "y"}, {"b", "x"}, {"d", "3"}}}},
      {"names are case-sensitive and must be direct children",
       "<r><object><Property Name=\"a\">1</Property></object>"
       "<Object><property Name=\"b\">2</property><Property name=\"c\">3</Property>"
       "<wrap><Property Name=\"d\">4</Property></wrap></Object>"
       "<wrap><Object><Property Name=\"e\">5</Property></Object></wrap></r>",
       {{{"", "3"}}}},
      {"a root named Object is still only the root",
       "<Object><Property Name=\"a\">1</Property><Object><Property Name=\"b\">2</Property></Object></Object>",
       {{{"b", "2"}}}},
      {"whatever follows the root is not looked at",
       "<r><Object><Property Name=\"a\">1</Property></Object></r>trailing <garbage & more", {{{"a", "1"}}}},
      {"other encodings read as UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><Object><Property "
                                        "Name=\"a\">\xe9</Property></Object></r>",
       {{{"a", "\xc3\xa9"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err;
    Tables got = convert(c.xml, err);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(eachObject(c.xml, err), c.want);
    EXPECT_FALSE(err) << err.Text();
  }
}

// The table handed over reads its names and values back from the bytes the object was kept in:
// names and values of every length (the lengths kept in one byte, two and three), empty ones,
// bytes above 0x7f (ordered as unsigned bytes), names that are prefixes of others, and objects of
// different sizes one after the other, each handed over whole while the next reuses the memory.
TEST(XmlToJsonForEachObject, TablesReadBackWhatWasKept) {
  const std::string mid(200, 'm');
  const std::string big(70000, 'b');
  const std::string utf8 = "\xc3\xa9";
  const std::string doc =
      "<r><Object><Property Name=\"" + big + "\">" + mid + "</Property><Property Name=\"ab\"></Property>"
      "<Property Name=\"a\">" + big + "</Property><Property Name=\"" + utf8 + "\">u</Property>"
      "<Property Name=\"\"/><Property Name=\"" + mid + "\">" + utf8 + "</Property><Property Name=\"ab\">2</Property>"
      "</Object><Object><Property Name=\"z\">1</Property></Object><Object/>"
      "<Object><Property/><Property/><Property Name=\"" + mid + "\"/><Property>last</Property></Object></r>";
  const Tables want = {
      {{"", ""}, {"a", big}, {"ab", "2"}, {big, mid}, {mid, utf8}, {utf8, "u"}},
      {{"z", "1"}},
      {},
      {{"", "last"}, {mid, ""}},
  };
  errors::Error err;
  EXPECT_EQ(eachObject(doc, err), want);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(convert(doc, err), want);

  // Read in place, in order, without copying: what the answer writer sees.
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::size_t> sizes;
  EXPECT_FALSE(xmltojson::ForEachObject(doc, [&](const xmltojson::Table& t) {
    sizes.push_back(t.size());
    EXPECT_EQ(t.empty(), t.size() == 0);
    for (const auto& [name, value] : t) seen.emplace_back(name, value);
  }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{6, 1, 0, 2}));
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[3], (std::pair<std::string, std::string>{big, mid}));
  EXPECT_EQ(seen[8], (std::pair<std::string, std::string>{mid, ""}));
}

// A type declaration that supplies no content changes nothing: the objects read as without it,
// the predefined entities and character references decoded, and nothing outside the text loaded.
TEST(XmlToJsonParse, DeclarationsThatSupplyNoContentConvertAsWithout) {
  const std::string objects =
      "<Objects><Object><Property Name=\"k&amp;&#x41;&#66;\">&lt;&gt;&amp;&apos;&quot;&#233;&#x1F600;</Property>"
      "<Property Name=\"b\">x</Property></Object></Objects>";
  const Tables want = {{{"b", "x"}, {"k&AB", "<>&'\"\xc3\xa9\xf0\x9f\x98\x80"}}};
  const std::pair<const char*, std::string> cases[] = {
      {"no declaration", objects},
      {"element declarations",
       "<!DOCTYPE Objects [<!ELEMENT Objects (Object*)><!ELEMENT Object (Property*)>"
       "<!ELEMENT Property (#PCDATA)><!-- c --><?pi x?>]>" + objects},
      {"attributes declared without defaults",
       "<!DOCTYPE Objects [<!ATTLIST Property Name CDATA #REQUIRED other CDATA #IMPLIED>]>" + objects},
      {"notation declaration", "<!DOCTYPE Objects [<!NOTATION n SYSTEM \"n\">]>" + objects},
      {"external subset never loaded", "<!DOCTYPE Objects SYSTEM \"file:///etc/passwd\">" + objects},
      {"public external subset and an internal one",
       "<!DOCTYPE Objects PUBLIC \"-//x//y\" \"http://127.0.0.1:9/x.dtd\" [<!ELEMENT Objects ANY>]>" + objects},
      {"undeclared parameter entity reference, never loaded", "<!DOCTYPE Objects [%p;]>" + objects},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    errors::Error err;
    EXPECT_EQ(convert(xml, err), want);
    EXPECT_FALSE(err) << err.Text();
  }
}

// A document that could make its own content through its type declaration is read as not XML:
// an error, whatever was collected before kept as it was, and nothing handed over, exactly as a
// malformed document. The reading stops at the first such declaration or reference.
TEST(XmlToJsonParse, DocumentsThatDeclareEntitiesAreNotXml) {
  const std::string body = "<r><Object><Property Name=\"a\">&e;</Property></Object></r>";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;
  };
  const Case cases[] = {
      {"internal entity", "<!DOCTYPE r [<!ENTITY e \"val\">]>" + body,
       "XML document declares an entity on line 1"},
      {"entity declared but never used", "<!DOCTYPE r [\n<!ELEMENT r ANY>\n<!ENTITY e \"val\">]><r/>",
       "XML document declares an entity on line 3"},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + body,
       "XML document declares an entity on line 1"},
      {"public external entity", "<!DOCTYPE r [<!ENTITY e PUBLIC \"-//x\" \"http://127.0.0.1:9/e\">]>" + body,
       "XML document declares an entity on line 1"},
      {"unparsed entity", "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><r/>",
       "XML document declares an entity on line 1"},
      {"internal parameter entity", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'val'>\">%p;]>" + body,
       "XML document declares a parameter entity on line 1"},
      {"external parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/passwd\">%p;]>" + body,
       "XML document declares a parameter entity on line 1"},
      {"entity of an external subset", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\">" + body,
       "XML document refers to an entity it does not declare on line 1"},
      {"entity declared after a parameter entity reference", "<!DOCTYPE r [%p;<!ENTITY e \"val\">]>" + body,
       "XML document refers to an entity it does not declare on line 1"},
      {"attribute default", "<!DOCTYPE r [<!ATTLIST Property Name CDATA \"dflt\">]><r><Object><Property/></Object></r>",
       "XML document declares an attribute default value on line 1"},
      {"fixed attribute value", "<!DOCTYPE r [<!ATTLIST Property Name CDATA #FIXED \"f\">]><r/>",
       "XML document declares an attribute default value on line 1"},
      {"chain of a hundred thousand entities", xmltojson::testdocs::EntityChain(100000),
       "XML document declares an entity on line 1"},
      {"expansion bomb", xmltojson::testdocs::ExpansionBomb(), "XML document declares an entity on line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto objects = xmltojson::Parse(c.xml);
    EXPECT_FALSE(objects);
    EXPECT_EQ(objects.Err().Text(), c.error);
    EXPECT_EQ(xmltojson::Check(c.xml).Text(), c.error);
    int handed = 0;
    EXPECT_EQ(xmltojson::ForEachObject(c.xml, [&handed](const xmltojson::Table&) { ++handed; }).Text(), c.error);
    EXPECT_EQ(handed, 0);
  }
}

TEST(XmlToJsonParse, RefusesWhatIsNotOneWellFormedRoot) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"only white space", "  \n"},
      {"no element", "<?xml version=\"1.0\"?><!-- nothing -->"},
      {"plain text", "hello world\n"},
      {"text before the root", "warning\n<r/>"},
      {"unclosed root", "<r><Object><Property Name=\"a\">1</Property></Object>"},
      {"mismatched tags", "<r><Object></r>"},
      {"undefined entity", "<r><Object><Property Name=\"a\">&nope;</Property></Object></r>"},
      {"JSON text", "{\"a\": 1}"},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    const auto objects = xmltojson::Parse(xml);
    EXPECT_FALSE(objects);
    EXPECT_FALSE(objects.Err().Text().empty());
  }
}

TEST(XmlToJsonParse, HostileDocumentsFailWithBoundedWork) {
  std::string laughs = xmltojson::testdocs::ExpansionBomb();

  std::string deep = "<r><Object><Property Name=\"a\">";
  const int levels = 200000;
  for (int i = 0; i < levels; ++i) deep += "<d>";
  for (int i = 0; i < levels; ++i) deep += "</d>";
  deep += "</Property></Object></r>";

  const std::pair<const char*, std::string*> cases[] = {{"entity expansion bomb", &laughs},
                                                        {"nesting far beyond the limit", &deep}};
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    const auto objects = xmltojson::Parse(*xml);
    EXPECT_FALSE(objects);
    EXPECT_FALSE(objects.Err().Text().empty());
  }
}

TEST(XmlToJsonParse, NestingUpToTheLimitIsAccepted) {
  // Root, Object and Property are three of the levels.
  std::string xml = "<r><Object><Property Name=\"a\">x";
  // With a limit of 10, say, this gives 7 inner elements, and the innermost one sits exactly on
  // level 10.
  const int nested = xmltojson::kMaxDepth - 3;
  for (int i = 0; i < nested; ++i) xml += "<d>";
  for (int i = 0; i < nested; ++i) xml += "</d>";
  xml += "y</Property></Object></r>";
  errors::Error err;
  // The text on both sides of the nest belongs to the Property itself, so "x" and "y" are joined.
  EXPECT_EQ(convert(xml, err), (Tables{{{"a", "xy"}}}));
  EXPECT_FALSE(err);

  std::string tooDeep = "<r><Object><Property Name=\"a\">";
  // Using <= adds one element more than above, which puts the innermost one at kMaxDepth + 1, the
  // first depth that must fail.
  for (int i = 0; i <= nested; ++i) tooDeep += "<d>";
  for (int i = 0; i <= nested; ++i) tooDeep += "</d>";
  tooDeep += "</Property></Object></r>";
  convert(tooDeep, err);
  EXPECT_TRUE(err);
}

TEST(XmlToJsonParse, ValuesSpanningReaderPiecesStayWhole) {
  // Larger than the pieces the reader is fed, so character data and the end tag straddle pieces.
  std::string big(20u << 20, 'v');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  const std::string xml = "<r><Object><Property Name=\"big\">" + big +
                          "</Property><Property Name=\"after\">z</Property>"
                          "</Object></r>";
  errors::Error err;
  Tables got = convert(xml, err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0].Find("big"), nullptr);
  EXPECT_TRUE(*got[0].Find("big") == big);
  EXPECT_EQ(got[0], (xmltojson::JSON{{"after", "z"}, {"big", big}}));
}

// Address space this process has mapped, in bytes; 0 when unreadable.
std::size_t mappedBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// An object the system gives no memory for ends the reading with an error: what was handed over
// before stays handed over, nothing of the failed object is, and nothing crashes.
TEST(XmlToJsonForEachObject, AnObjectBeyondTheMemoryLeftFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  if (kSanitized) GTEST_SKIP() << "the sanitizers map far more address space than the limit would leave";
  std::string xml = "<r><Object><Property Name=\"a\">1</Property></Object><Object>";
  while (xml.size() < (std::size_t{96} << 20)) xml += "<Property Name=\"b\">some value</Property>";
  xml += "</Object><Object><Property Name=\"c\">3</Property></Object></r>";
  ASSERT_FALSE(xmltojson::Check(xml));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for the reader and a few megabytes of the object, not for the whole object.
    const rlimit limit{mappedBytes() + (std::size_t{24} << 20), RLIM_INFINITY};
    if (limit.rlim_cur <= (std::size_t{24} << 20) || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    std::vector<std::string> names;
    const errors::Error err = xmltojson::ForEachObject(xml, [&names](const xmltojson::Table& t) {
      for (const auto& entry : t) names.emplace_back(entry.first);
    });
    const bool asWanted = err.Text() == "XML object too large for the memory left" &&
                          names == std::vector<std::string>{"a"};
    ::_exit(asWanted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The two-pass forms reach Parse's verdict on every kind of document, and the objects handed over
// one by one are the tables ToJSON makes.
TEST(XmlToJsonCheckAndForEachObject, SameVerdictAndTablesAsParse) {
  std::string laughs = xmltojson::testdocs::ExpansionBomb();
  std::string tooDeep = "<r><Object>";
  for (int i = 0; i < xmltojson::kMaxDepth; ++i) tooDeep += "<d>";
  std::string many = "<Objects>";
  for (int i = 0; i < 3000; ++i) {
    many += "<Object><Property Name=\"b\">" + std::to_string(i) + "</Property><Property Name=\"a\">x</Property>"
            "<Property Name=\"b\">last" + std::to_string(i) + "</Property></Object>";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"objects and properties",
       "<r><Object><Property Name=\"b\">2</Property><Property Name=\"a\">1 &amp; <![CDATA[<x>]]></Property>"
       "<Property>no name</Property><Property Name=\"a\">again<i>skip</i></Property></Object><Other><Object/></Other>"
       "<Object/><Object><Junk/></Object></r>"},
      {"empty root", "<r/>"},
      {"what follows the root is not read", "<r><Object/></r><<<"},
      {"many objects", many + "</Objects>"},
      {"fails after many objects", many + "<Object><Property Name=\"a\">x</Objects>"},
      {"empty", ""},
      {"plain text", "hello\n"},
      {"unclosed root", "<r><Object><Property Name=\"a\">1</Property></Object>"},
      {"entity expansion bomb", laughs},
      {"nesting beyond the limit", tooDeep},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    auto objects = xmltojson::Parse(xml);
    const errors::Error parseErr = objects.Err();
    const errors::Error checkErr = xmltojson::Check(xml);
    EXPECT_EQ(checkErr.Text(), parseErr.Text());
    errors::Error eachErr;
    const Tables handed = eachObject(xml, eachErr);
    EXPECT_EQ(eachErr.Text(), parseErr.Text());
    if (!parseErr) {
      EXPECT_EQ(handed, xmltojson::ToJSON(std::move(*objects)));
    }
  }
}

// A document that fails late has handed its earlier objects over already: that is why the answer
// converts only what Check has passed.
TEST(XmlToJsonCheckAndForEachObject, ObjectsBeforeALateFailureAreHandedOver) {
  const std::string xml = "<r><Object><Property Name=\"a\">1</Property></Object><Object></r>";
  errors::Error err;
  EXPECT_EQ(eachObject(xml, err), (Tables{xmltojson::JSON{{"a", "1"}}}));
  EXPECT_TRUE(err);
  EXPECT_TRUE(xmltojson::Check(xml));
}

}  // namespace
