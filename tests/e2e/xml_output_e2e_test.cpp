// Hostile XML on a script's standard output with `json` asked, in the built binary: each document
// is answered with a result message, left as text when its type declaration makes content
// (entities, attribute defaults), and converted as ever when it does not. The script prints a
// file of the sandbox, so that megabytes of document need no megabytes of script.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support.h"
#include "xmltojson/hostile_documents.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kObjects = "<Objects><Object><Property Name=\"A\">1 &amp; &#x41;&#66;</Property></Object></Objects>";

std::string repeated(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// `levels` elements nested inside a property's text.
std::string deepNesting(int levels) {
  return "<Objects><Object><Property Name=\"A\">a" + repeated("<d>", levels) + "x" + repeated("</d>", levels) +
         "b</Property></Object></Objects>";
}

struct XmlCase {
  std::string name;
  std::string document;
  // Converted objects; null: the document stays as standard output text.
  nlohmann::json result;
};

void PrintTo(const XmlCase& c, std::ostream* out) { *out << c.name; }

std::vector<XmlCase> cases() {
  const nlohmann::json text = nullptr;
  const nlohmann::json objects = nlohmann::json::parse(R"([{"A":"1 & AB"}])");
  // A default name of 16 KiB that every one of 20,000 empty properties would copy.
  const std::string defaultedNames = "<!DOCTYPE Objects [<!ATTLIST Property Name CDATA \"" + std::string(16384, 'n') +
                                     "\">]><Objects><Object>" + repeated("<Property/>", 20000) +
                                     "</Object></Objects>";
  return {
      {"plain_objects", kObjects, objects},
      {"entity_chain", xmltojson::testdocs::EntityChain(100000), text},
      {"expansion_bomb", xmltojson::testdocs::ExpansionBomb(), text},
      {"parameter_entities",
       "<!DOCTYPE Objects [<!ENTITY % p \"<!ENTITY e 'v'>\"> %p;]>"
       "<Objects><Object><Property Name=\"A\">&e;</Property></Object></Objects>",
       text},
      {"external_entity",
       "<!DOCTYPE Objects [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<Objects><Object><Property Name=\"A\">&x;</Property></Object></Objects>",
       text},
      {"external_parameter_entity", "<!DOCTYPE Objects [<!ENTITY % d SYSTEM \"file:///etc/passwd\"> %d;]>" + kObjects,
       text},
      {"external_subset_entity",
       "<!DOCTYPE Objects SYSTEM \"file:///etc/passwd\">"
       "<Objects><Object><Property Name=\"A\">&x;</Property></Object></Objects>",
       text},
      {"attribute_default", defaultedNames, text},
      {"element_declarations_only",
       "<!DOCTYPE Objects [\n<!ELEMENT Objects (Object*)>\n<!ELEMENT Object (Property*)>\n"
       "<!ELEMENT Property (#PCDATA)>\n<!ATTLIST Property Name CDATA #REQUIRED>\n]>\n" + kObjects,
       objects},
      {"deep_element_declaration",
       "<!DOCTYPE Objects [<!ELEMENT Objects " + repeated("(", 100000) + "Object" + repeated(")", 100000) + ">]>" +
           kObjects,
       objects},
      {"nesting_within_limit", deepNesting(1000), nlohmann::json::parse(R"([{"A":"ab"}])")},
      {"nesting_far_beyond_limit", deepNesting(200000), text},
  };
}

class XmlOutput : public testing::TestWithParam<XmlCase> {};

TEST_P(XmlOutput, AnsweredAndConvertedOnlyWithoutDeclaredContent) {
  const XmlCase& c = GetParam();
  Sandbox box;
  const std::string file = box.writeWorkFile("output.xml", c.document);
  Task t;
  t.body = "cat '" + file + "'";
  t.outputFormatType = "json";
  // The deadline only stops a hang; every document here is answered far sooner.
  const Outcome o = RunPlugin(box, Config{}, Stdin::Data, TaskRequest(t), 60s);
  EXPECT_FALSE(o.killedAtDeadline);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exitStatus, 0);
  Response r;
  std::string why;
  ASSERT_TRUE(ParseResponse(o.out, r, why)) << why << ": " << o.out.substr(0, 300);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
  const nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(m.is_object()) << r.body.substr(0, 300);
  EXPECT_EQ(m["status"], "Success");
  EXPECT_EQ(m["stderr"], "");
  if (c.result.is_null()) {
    EXPECT_TRUE(m["stdout"] == c.document);
    EXPECT_EQ(m["result"], "");
  } else {
    EXPECT_EQ(m["stdout"], "");
    EXPECT_EQ(m["result"], c.result);
  }
  // Nothing the document names outside itself is ever read into the answer.
  EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2eXmlOutput, XmlOutput, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<XmlCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
