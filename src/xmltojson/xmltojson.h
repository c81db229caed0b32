#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/flatmap/flatmap.h"
#include "common/fmt/format.h"

namespace xmltojson {

/// One property of an XML object: the "Name" attribute of a "Property" element (empty when the
/// attribute is missing) and the element's own character data, entities decoded, character data
/// sections included, white space kept, text of nested elements left out.
struct Property {
  std::string Name;
  std::string Value;

  template <class V>
  void visitFields(V&& v) const {
    v("Name", Name);
    v("Value", Value);
  }
};

/// One "Object" child element of the root: its "Property" child elements in document order.
struct Object {
  std::vector<Property> Object;

  template <class V>
  void visitFields(V&& v) const {
    v("Object", Object);
  }
};

/// The objects of an XML document: the root's "Object" children in document order. An empty list
/// means the root holds no "Object" element (which is not a failure).
struct Objects {
  std::vector<xmltojson::Object> Objects;

  template <class V>
  void visitFields(V&& v) const {
    v("Objects", Objects);
  }
};

/// One converted object: property name to value, sorted by name; of two properties with the same
/// name the later one wins.
using JSON = flatmap::TextMap;

/// Deepest element nesting that Parse accepts; deeper documents fail rather than make the reader
/// keep an unbounded stack of open elements.
inline constexpr int kMaxDepth = 1024;

/// Reads `xml` as an XML document and collects its objects into `out` (appended). The first
/// element is the root, whatever its name; the reader stops at the root's end tag, so whatever
/// follows it is not looked at. Elements, attributes and text other than those above are ignored.
/// Errors: empty input, no element, malformed XML, nesting deeper than kMaxDepth, and a document
/// that makes content through its type declaration: one that declares an entity (general or
/// parameter, internal or external) or an attribute default value, or refers to an entity it does
/// not declare; `out` is then left as it was. Such a document is read only up to that declaration
/// or reference, and nothing outside the text (external subset, external entity) is ever loaded.
/// The five predefined entities and character references are decoded as ever.
errors::Error Parse(std::string_view xml, Objects& out);

/// Reads `xml` exactly as Parse does and gives Parse's verdict, keeping nothing of the document:
/// the first of two passes that convert a large document without holding its objects.
errors::Error Check(std::string_view xml);

/// Reads `xml` as Parse does and hands each object's table (as ToJSON makes it) to `onObject` as
/// soon as the object's end tag is read, so that no more than one object is held at a time.
/// Errors as Parse's; objects handed over before an error stay handed over, so a caller that must
/// not act on part of a document runs Check first.
errors::Error ForEachObject(std::string_view xml, const std::function<void(JSON&&)>& onObject);

/// One table per object, in order. Names and values are moved out of `objects`.
std::vector<JSON> ToJSON(Objects&& objects);

}  // namespace xmltojson
