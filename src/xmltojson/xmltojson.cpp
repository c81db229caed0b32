#include "xmltojson/xmltojson.h"

// The library is built with document type support; this only makes its entity-expansion limit
// visible to the compiler.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace xmltojson {

namespace {

// The reader copies each piece it is given into its own buffer; feeding the text in pieces keeps
// that copy small, while pieces this large keep the cost of re-scanning a token that straddles a
// boundary low.
constexpr std::size_t kPieceBytes = std::size_t{8} << 20;

// Entity expansion beyond this factor of the input (once the expanded text passes the reader's
// activation threshold of a few megabytes) is refused. Character and predefined entity
// references do not count; only entities declared in a document type declaration do, which
// ordinary script output does not use heavily.
constexpr float kMaxAmplification = 4.0f;

// Depths of the elements that matter: the root, its "Object" children, their "Property" children.
constexpr int kObjectDepth = 2;
constexpr int kPropertyDepth = 3;

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

struct State {
  XML_Parser parser = nullptr;
  Objects collected;
  int depth = 0;            // elements open right now
  bool inObject = false;    // an "Object" child of the root is open
  bool inProperty = false;  // a "Property" child of that object is open
  bool rootClosed = false;
  bool tooDeep = false;
};

Property& currentProperty(State& s) { return s.collected.Objects.back().Object.back(); }

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto& s = *static_cast<State*>(userData);
  ++s.depth;
  if (s.depth > kMaxDepth) {
    s.tooDeep = true;
    XML_StopParser(s.parser, XML_FALSE);
    return;
  }
  if (s.depth == kObjectDepth && std::strcmp(name, "Object") == 0) {
    s.collected.Objects.emplace_back();
    s.inObject = true;
  } else if (s.depth == kPropertyDepth && s.inObject && std::strcmp(name, "Property") == 0) {
    Property property;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      if (std::strcmp(a[0], "Name") == 0) property.Name = a[1];
    }
    s.collected.Objects.back().Object.push_back(std::move(property));
    s.inProperty = true;
  }
}

void XMLCALL onEnd(void* userData, const XML_Char* /*name*/) {
  auto& s = *static_cast<State*>(userData);
  if (s.depth == kPropertyDepth && s.inProperty) {
    s.inProperty = false;
    // Values grow piece by piece; give back a large value's spare room so that a big output does
    // not hold up to twice its size until the answer is sent.
    std::string& value = currentProperty(s).Value;
    if (value.size() > (std::size_t{1} << 20) && value.capacity() - value.size() > value.size() / 4) {
      value.shrink_to_fit();
    }
  } else if (s.depth == kObjectDepth) {
    s.inObject = false;
  }
  --s.depth;
  if (s.depth == 0) {
    s.rootClosed = true;
    XML_StopParser(s.parser, XML_FALSE);
  }
}

void XMLCALL onText(void* userData, const XML_Char* text, int length) {
  auto& s = *static_cast<State*>(userData);
  // Only the property's own text: at deeper levels a nested element is open.
  if (s.inProperty && s.depth == kPropertyDepth) currentProperty(s).Value.append(text, static_cast<std::size_t>(length));
}

errors::Error syntaxError(XML_Parser parser) {
  return fmt::Errorf("XML syntax error on line %d: %s", static_cast<long long>(XML_GetCurrentLineNumber(parser)),
                     std::string_view(XML_ErrorString(XML_GetErrorCode(parser))));
}

}  // namespace

errors::Error Parse(std::string_view xml, Objects& out) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return errors::New("XML reader could not be created");
  State state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kMaxAmplification);

  std::size_t pos = 0;
  do {
    const std::size_t piece = std::min(kPieceBytes, xml.size() - pos);
    const bool last = pos + piece == xml.size();
    const XML_Status status = XML_Parse(parser.get(), xml.data() + pos, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    pos += piece;
    if (state.tooDeep) return fmt::Errorf("XML nesting deeper than %d elements", kMaxDepth);
    if (state.rootClosed) break;
    if (status != XML_STATUS_OK) return syntaxError(parser.get());
  } while (pos < xml.size());
  // The reader reports a missing end of the root on the last piece; this only guards that rule.
  if (!state.rootClosed) return syntaxError(parser.get());

  if (out.Objects.empty()) {
    out.Objects = std::move(state.collected.Objects);
  } else {
    std::move(state.collected.Objects.begin(), state.collected.Objects.end(), std::back_inserter(out.Objects));
  }
  return {};
}

std::vector<JSON> ToJSON(Objects&& objects) {
  std::vector<JSON> tables;
  tables.reserve(objects.Objects.size());
  for (auto& object : objects.Objects) {
    JSON& table = tables.emplace_back();
    for (auto& property : object.Object) table.insert_or_assign(std::move(property.Name), std::move(property.Value));
    // Emptied records go at once, so that the records and the tables of a large document are
    // never both held in full.
    std::vector<Property>().swap(object.Object);
  }
  objects.Objects.clear();
  return tables;
}

}  // namespace xmltojson
