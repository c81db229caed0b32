#include "xmltojson/xmltojson.h"

// The library is built with document type support; this only makes its entity-expansion limit
// visible to the compiler.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "support/io/buffer.h"

namespace xmltojson {

// One object's properties while it is read, and its table once it is closed. The names and
// values go one after the other into one run of bytes, each property followed by its value's
// length and its name's length (variable-length numbers written back to front, so that they read
// from the property's end backwards); a property is then one number, the offset of its end. A
// property costs its own text plus two bytes and an eight-byte offset, where a pair of strings in
// a list costs more than sixty: an object of millions of empty properties stays about the size of
// its text. Both runs live in mappings that grow in place and keep their room from object to
// object, so that ordinary small objects cost no allocation at all.
class PropertyStore {
 public:
  // Starts a property named `name`; false when there is no memory for it.
  bool Begin(std::string_view name) {
    nameBytes_ = name.size();
    valueStart_ = bytes_.size() + name.size();
    return append(bytes_, name);
  }
  // Adds text to the value of the property begun last.
  bool Text(std::string_view text) { return append(bytes_, text); }
  // Ends the property begun last.
  bool End() {
    char lengths[2 * kMaxNumber];
    std::size_t n = putBackwards(lengths, bytes_.size() - valueStart_);
    n += putBackwards(lengths + n, nameBytes_);
    if (!append(bytes_, std::string_view(lengths, n))) return false;
    const std::uint64_t end = bytes_.size();
    char record[sizeof end];
    std::memcpy(record, &end, sizeof end);
    return append(records_, std::string_view(record, sizeof end));
  }

  // Orders the properties by name, the later of one name after the earlier, and keeps the last
  // of each name; gives the table, valid until Clear.
  Table Close() {
    // Every record went in through the buffer's room, so the records lie in its own writable,
    // page-aligned mapping (or there are none); the buffer only hands them out as text.
    auto* first = reinterpret_cast<std::uint64_t*>(const_cast<char*>(records_.data()));
    const std::size_t n = records_.size() / sizeof(std::uint64_t);
    std::uint64_t* last = first + n;
    std::sort(first, last, [this](std::uint64_t a, std::uint64_t b) {
      const int byName = name(a).compare(name(b));
      return byName != 0 ? byName < 0 : a < b;
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n && name(first[k]) == name(first[k + 1])) continue;
      first[kept++] = first[k];
    }
    return Table(bytes_.data(), records_.data(), kept);
  }

  // Forgets the object, keeping the memory for the next one.
  void Clear() {
    bytes_.DropFront(bytes_.size());
    records_.DropFront(records_.size());
  }

  // The name and value of the property that ends at `end`.
  static Table::value_type Entry(const char* bytes, std::uint64_t end) {
    const char* p = bytes + end;
    const std::size_t nameBytes = getBackwards(p);
    const std::size_t valueBytes = getBackwards(p);
    const char* value = p - valueBytes;
    return {std::string_view(value - nameBytes, nameBytes), std::string_view(value, valueBytes)};
  }

 private:
  static constexpr std::size_t kMaxNumber = (64 + 6) / 7;

  // Writes `v` seven bits a byte, lowest first, every byte but the last flagged, and then turns
  // the bytes around: read from the end backwards they come lowest first again.
  static std::size_t putBackwards(char* out, std::uint64_t v) {
    std::size_t n = 0;
    do {
      const auto low = static_cast<unsigned char>(v & 0x7f);
      v >>= 7;
      out[n++] = static_cast<char>(v != 0 ? low | 0x80 : low);
    } while (v != 0);
    std::reverse(out, out + n);
    return n;
  }
  // Reads the number that ends at `p` and moves `p` to its start.
  static std::uint64_t getBackwards(const char*& p) {
    std::uint64_t v = 0;
    int shift = 0;
    unsigned char c = 0;
    do {
      c = static_cast<unsigned char>(*--p);
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      shift += 7;
    } while ((c & 0x80) != 0);
    return v;
  }

  std::string_view name(std::uint64_t end) const { return Entry(bytes_.data(), end).first; }

  // Appends through the buffer's room, so that the bytes go into its mapping from the first
  // property on (a plain append would keep them in a heap text, which grows by copying).
  static bool append(io::Buffer& to, std::string_view text) {
    if (text.empty()) return true;
    std::size_t room = 0;
    char* tail = to.Tail(text.size(), room);
    if (tail == nullptr) return false;
    std::memcpy(tail, text.data(), text.size());
    to.Commit(text.size());
    return true;
  }

  io::Buffer bytes_;
  io::Buffer records_;
  std::size_t nameBytes_ = 0;   // of the property begun last
  std::size_t valueStart_ = 0;  // where its value starts in bytes_
};

Table::value_type Table::at(std::size_t k) const {
  std::uint64_t end = 0;
  std::memcpy(&end, records_ + k * sizeof end, sizeof end);
  return PropertyStore::Entry(bytes_, end);
}

JSON Table::ToMap() const {
  std::vector<JSON::Entry> entries;
  entries.reserve(count_);
  for (const auto& [name, value] : *this) entries.emplace_back(std::string(name), std::string(value));
  return JSON(std::move(entries));
}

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
  const std::function<void(const Table&)>* onObject = nullptr;  // Keep::Current
  Objects collected;                                             // Keep::All
  PropertyStore current;                                         // Keep::Current
  bool noMemory = false;    // `current` could not grow
  int depth = 0;            // elements open right now
  bool inObject = false;    // an "Object" child of the root is open
  bool inProperty = false;  // a "Property" child of that object is open
  bool rootClosed = false;
  bool tooDeep = false;
  // Why the document is refused although it may be well formed: it makes its own content through
  // its type declaration (see refuse). Null while it is not.
  const char* refusal = nullptr;
  long long refusalLine = 0;

  // The reader may still report an event or two after it is told to stop; none of them may hand
  // an object over or touch a store that failed to grow.
  bool stopped() const { return noMemory || tooDeep || refusal != nullptr; }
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

void outOfMemory(State& s) {
  s.noMemory = true;
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto& s = *static_cast<State*>(userData);
  ++s.depth;
  if (s.depth > kMaxDepth) {
    s.tooDeep = true;
    XML_StopParser(s.parser, XML_FALSE);
    return;
  }
  if (s.depth == kObjectDepth && std::strcmp(name, "Object") == 0) {
    if (s.keep == Keep::All) s.collected.Objects.emplace_back();
    s.inObject = true;
  } else if (s.depth == kPropertyDepth && s.inObject && std::strcmp(name, "Property") == 0) {
    s.inProperty = true;
    if (s.keep == Keep::Nothing) return;
    std::string_view propertyName;
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      if (std::strcmp(a[0], "Name") == 0) propertyName = a[1];
    }
    if (s.keep == Keep::Current) {
      if (!s.noMemory && !s.current.Begin(propertyName)) outOfMemory(s);
      return;
    }
    s.collected.Objects.back().Object.push_back(Property{std::string(propertyName), {}});
  }
}

void XMLCALL onEnd(void* userData, const XML_Char* /*name*/) {
  auto& s = *static_cast<State*>(userData);
  if (s.depth == kPropertyDepth && s.inProperty) {
    s.inProperty = false;
    if (s.keep == Keep::Nothing) {
      --s.depth;
      return;
    }
    if (s.keep == Keep::Current) {
      if (!s.noMemory && !s.current.End()) outOfMemory(s);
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
    if (s.inObject && s.keep == Keep::Current && !s.stopped()) {
      (*s.onObject)(s.current.Close());
      s.current.Clear();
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
  if (!s.inProperty || s.depth != kPropertyDepth) return;
  if (s.keep == Keep::Current) {
    if (!s.noMemory && !s.current.Text(std::string_view(text, static_cast<std::size_t>(length)))) outOfMemory(s);
  } else if (s.keep == Keep::All) {
    currentProperty(s).Value.append(text, static_cast<std::size_t>(length));
  }
}

errors::Error syntaxError(XML_Parser parser) {
  return format::Errorf("XML syntax error on line %d: %s", static_cast<long long>(XML_GetCurrentLineNumber(parser)),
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
    const XML_Status status =
        XML_Parse(parser.get(), xml.data() + pos, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    pos += piece;
    if (state.tooDeep) return format::Errorf("XML nesting deeper than %d elements", kMaxDepth);
    if (state.noMemory) return errors::New("XML object too large for the memory left");
    if (state.refusal != nullptr) {
      return format::Errorf("XML document %s on line %d", std::string_view(state.refusal), state.refusalLine);
    }
    if (state.rootClosed) break;
    if (status != XML_STATUS_OK) return syntaxError(parser.get());
  } while (pos < xml.size());
  // The reader reports a missing end of the root on the last piece; this only guards that rule.
  if (!state.rootClosed) return syntaxError(parser.get());
  return {};
}

}  // namespace

errors::Result<Objects> Parse(std::string_view xml) {
  State state;
  if (auto err = read(xml, state)) return err;
  return std::move(state.collected);
}

errors::Error Check(std::string_view xml) {
  State state;
  state.keep = Keep::Nothing;
  return read(xml, state);
}

errors::Error ForEachObject(std::string_view xml, const std::function<void(const Table&)>& onObject) {
  State state;
  state.keep = Keep::Current;
  state.onObject = &onObject;
  return read(xml, state);
}

std::vector<JSON> ToJSON(Objects&& objects) {
  std::vector<JSON> tables;
  tables.reserve(objects.Objects.size());
  PropertyStore store;
  for (auto& object : objects.Objects) {
    for (Property& property : object.Object) {
      if (!store.Begin(property.Name) || !store.Text(property.Value) || !store.End()) throw std::bad_alloc();
    }
    // Emptied records go at once, so that the records and the tables of a large document are
    // never both held in full.
    std::vector<Property>().swap(object.Object);
    tables.push_back(store.Close().ToMap());
    store.Clear();
  }
  objects.Objects.clear();
  return tables;
}

}  // namespace xmltojson
