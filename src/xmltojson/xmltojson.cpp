#include "xmltojson/xmltojson.h"

// The library is built with document type support; this only makes its entity-expansion limit
// visible to the compiler.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace xmltojson {

namespace {

// The reader copies each piece it is given into its own buffer; feeding the text in pieces of a
// megabyte keeps that copy small beside an output of hundreds of megabytes. A token that straddles
// pieces is not re-scanned piece after piece: with re-parse deferral on, the reader waits until
// the text held back has grown enough, so even a token of many megabytes costs linear time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Entity expansion beyond this factor of the input (once the expanded text passes the reader's
// activation threshold of a few megabytes) is refused. Character and predefined entity
// references do not count; only declared entities do, and a declaration stops the reading before
// any reference to it is read, so this limit is only a second guard behind that refusal.
constexpr float kMaxAmplification = 4.0f;

// Depths of the elements that matter: the root, its "Object" children, their "Property" children.
constexpr int kObjectDepth = 2;
constexpr int kPropertyDepth = 3;

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// What the reading keeps: every object (Parse), nothing (Check), or the object being read, handed
// on as its end tag closes (ForEachObject).
enum class Keep { All, Nothing, Current };

struct State {
  XML_Parser parser = nullptr;
  Keep keep = Keep::All;
  const std::function<void(JSON&&)>* onObject = nullptr;  // Keep::Current
  Objects collected;
  int depth = 0;            // elements open right now
  bool inObject = false;    // an "Object" child of the root is open
  bool inProperty = false;  // a "Property" child of that object is open
  bool rootClosed = false;
  bool tooDeep = false;
  // Why the document is refused although it may be well formed: it makes its own content through
  // its type declaration (see refuse). Null while it is not.
  const char* refusal = nullptr;
  long long refusalLine = 0;
};

// Script output is untrusted, and the objects it is read for never need a document type
// declaration to supply their text. A document whose declaration could (an entity, general or
// parameter, internal or external; an attribute's default value), or that refers to an entity it
// does not declare in the text read, is not read any further: that stops entity chains and
// expansion bombs before any expansion, whatever the reader's own limits, and an attribute
// default copied into every property cannot multiply the memory a small document costs.
// Predefined entities and character references are decoded by the reader without declarations.
void refuse(State& s, const char* why) {
  if (s.refusal != nullptr) return;
  s.refusal = why;
  s.refusalLine = static_cast<long long>(XML_GetCurrentLineNumber(s.parser));
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL onEntityDecl(void* userData, const XML_Char* /*name*/, int isParameterEntity, const XML_Char* /*value*/,
                          int /*valueLength*/, const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                          const XML_Char* /*publicId*/, const XML_Char* /*notationName*/) {
  refuse(*static_cast<State*>(userData),
         isParameterEntity != 0 ? "declares a parameter entity" : "declares an entity");
}

// Called for a reference to an entity whose declaration was not read (one in an external subset,
// or after a parameter entity reference, neither of which is ever loaded).
void XMLCALL onSkippedEntity(void* userData, const XML_Char* /*name*/, int /*isParameterEntity*/) {
  refuse(*static_cast<State*>(userData), "refers to an entity it does not declare");
}

void XMLCALL onAttlistDecl(void* userData, const XML_Char* /*element*/, const XML_Char* /*attribute*/,
                           const XML_Char* /*type*/, const XML_Char* defaultValue, int /*isRequired*/) {
  if (defaultValue != nullptr) refuse(*static_cast<State*>(userData), "declares an attribute default value");
}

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
    if (s.keep != Keep::Nothing) s.collected.Objects.emplace_back();
    s.inObject = true;
  } else if (s.depth == kPropertyDepth && s.inObject && std::strcmp(name, "Property") == 0) {
    s.inProperty = true;
    if (s.keep == Keep::Nothing) return;
    Property property;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      if (std::strcmp(a[0], "Name") == 0) property.Name = a[1];
    }
    s.collected.Objects.back().Object.push_back(std::move(property));
  }
}

JSON toTable(std::vector<Property>& properties);

void XMLCALL onEnd(void* userData, const XML_Char* /*name*/) {
  auto& s = *static_cast<State*>(userData);
  if (s.depth == kPropertyDepth && s.inProperty) {
    s.inProperty = false;
    if (s.keep == Keep::Nothing) {
      --s.depth;
      return;
    }
    // Values grow piece by piece; give back a large value's spare room so that a big output does
    // not hold up to twice its size until the answer is sent.
    std::string& value = currentProperty(s).Value;
    if (value.size() > (std::size_t{1} << 20) && value.capacity() - value.size() > value.size() / 4) {
      value.shrink_to_fit();
    }
  } else if (s.depth == kObjectDepth) {
    if (s.inObject && s.keep == Keep::Current) {
      JSON table = toTable(s.collected.Objects.back().Object);
      s.collected.Objects.clear();
      (*s.onObject)(std::move(table));
    }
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
  if (s.inProperty && s.depth == kPropertyDepth && s.keep != Keep::Nothing) {
    currentProperty(s).Value.append(text, static_cast<std::size_t>(length));
  }
}

errors::Error syntaxError(XML_Parser parser) {
  return fmt::Errorf("XML syntax error on line %d: %s", static_cast<long long>(XML_GetCurrentLineNumber(parser)),
                     std::string_view(XML_ErrorString(XML_GetErrorCode(parser))));
}

// Reads the document into `state`; every way of reading (keeping all, nothing or the current
// object) sees the same events and so reaches the same verdict.
errors::Error read(std::string_view xml, State& state) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return errors::New("XML reader could not be created");
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
  XML_SetAttlistDeclHandler(parser.get(), onAttlistDecl);
  // Nothing outside the text is ever read: no external subset, no parameter entity (and no
  // handler that could load an external entity is set).
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kMaxAmplification);
#if PLUGIN_HAVE_XML_REPARSE_DEFERRAL
  // Deferral is already the library's default wherever the call exists; it is asked for only so
  // that no setting elsewhere can turn it off. Older versions without it do not defer at all.
  XML_SetReparseDeferralEnabled(parser.get(), XML_TRUE);
#endif

  std::size_t pos = 0;
  do {
    const std::size_t piece = std::min(kPieceBytes, xml.size() - pos);
    const bool last = pos + piece == xml.size();
    const XML_Status status = XML_Parse(parser.get(), xml.data() + pos, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    pos += piece;
    if (state.tooDeep) return fmt::Errorf("XML nesting deeper than %d elements", kMaxDepth);
    if (state.refusal != nullptr) {
      return fmt::Errorf("XML document %s on line %d", std::string_view(state.refusal), state.refusalLine);
    }
    if (state.rootClosed) break;
    if (status != XML_STATUS_OK) return syntaxError(parser.get());
  } while (pos < xml.size());
  // The reader reports a missing end of the root on the last piece; this only guards that rule.
  if (!state.rootClosed) return syntaxError(parser.get());
  return {};
}

}  // namespace

errors::Error Parse(std::string_view xml, Objects& out) {
  State state;
  if (auto err = read(xml, state)) return err;
  if (out.Objects.empty()) {
    out.Objects = std::move(state.collected.Objects);
  } else {
    std::move(state.collected.Objects.begin(), state.collected.Objects.end(), std::back_inserter(out.Objects));
  }
  return {};
}

errors::Error Check(std::string_view xml) {
  State state;
  state.keep = Keep::Nothing;
  return read(xml, state);
}

errors::Error ForEachObject(std::string_view xml, const std::function<void(JSON&&)>& onObject) {
  State state;
  state.keep = Keep::Current;
  state.onObject = &onObject;
  return read(xml, state);
}

namespace {

// The object's table: properties ordered by name, the last of each name kept. The order is worked
// out on positions, so that only the properties that end up in the table are moved into it: an
// object of a million properties with a handful of names never holds a second million-entry list.
JSON toTable(std::vector<Property>& properties) {
  std::vector<std::size_t> order(properties.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&properties](std::size_t a, std::size_t b) {
    const int byName = properties[a].Name.compare(properties[b].Name);
    return byName != 0 ? byName < 0 : a < b;
  });
  std::size_t names = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 == order.size() || properties[order[k]].Name != properties[order[k + 1]].Name) ++names;
  }
  std::vector<JSON::Entry> entries;
  entries.reserve(names);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && properties[order[k]].Name == properties[order[k + 1]].Name) continue;
    Property& last = properties[order[k]];
    entries.emplace_back(std::move(last.Name), std::move(last.Value));
  }
  return JSON(std::move(entries));
}

}  // namespace

std::vector<JSON> ToJSON(Objects&& objects) {
  std::vector<JSON> tables;
  tables.reserve(objects.Objects.size());
  for (auto& object : objects.Objects) {
    tables.push_back(toTable(object.Object));
    // Emptied records go at once, so that the records and the tables of a large document are
    // never both held in full.
    std::vector<Property>().swap(object.Object);
  }
  objects.Objects.clear();
  return tables;
}

}  // namespace xmltojson
