#pragma once

// Documents that make their own content through their type declaration, as a hostile script
// prints them: shared by the reader's tests and the end-to-end tests of the built binary. Each is
// one line with the root "Objects" and a property "A" that refers to the last entity declared.

#include <string>

namespace xmltojson::testdocs {

/// `<!ENTITY e1 "&e0;">` ... up to e<links>, each naming the one before: one level of expansion
/// per link.
inline std::string EntityChain(int links) {
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE Objects [<!ENTITY e0 \"x\">";
  for (int i = 1; i <= links; ++i) {
    xml += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
  }
  return xml + "]><Objects><Object><Property Name=\"A\">&e" + std::to_string(links) +
         ";</Property></Object></Objects>";
}

/// Ten levels of ten references each: 10^10 copies of "lol" if expanded.
inline std::string ExpansionBomb() {
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE Objects [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    xml += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) xml += "&l" + std::to_string(i - 1) + ";";
    xml += "\">";
  }
  return xml + "]><Objects><Object><Property Name=\"A\">&l10;</Property></Object></Objects>";
}

}  // namespace xmltojson::testdocs
