#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/flatmap/flatmap.h"
#include "support/format/format.h"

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

class PropertyStore;

/// One converted object as ForEachObject hands it over: the table JSON would hold (names in byte
/// order, the last property of each name), read in place from where the reader keeps the
/// object's bytes. It is valid only during the call that receives it (and so cannot be copied);
/// ToMap copies its contents.
class Table {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return table_->at(k_); }
    const_iterator& operator++() {
      ++k_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++k_;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Table;
    const_iterator(const Table* table, std::size_t k) : table_(table), k_(k) {}
    const Table* table_ = nullptr;
    std::size_t k_ = 0;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }
  /// The `k`th name and value in order (k < size()).
  value_type at(std::size_t k) const;
  /// The same table as a JSON that owns its texts.
  JSON ToMap() const;

 private:
  friend class PropertyStore;
  Table(const char* bytes, const char* records, std::size_t count) : bytes_(bytes), records_(records), count_(count) {}
  const char* bytes_;
  const char* records_;
  std::size_t count_;
};

/// Deepest element nesting that Parse accepts; deeper documents fail rather than make the reader
/// keep an unbounded stack of open elements.
inline constexpr int kMaxDepth = 1024;

/// Reads `xml` as an XML document and gives its objects. The first
/// element is the root, whatever its name; the reader stops at the root's end tag, so whatever
/// follows it is not looked at. Elements, attributes and text other than those above are ignored.
/// Errors: empty input, no element, malformed XML, nesting deeper than kMaxDepth, and a document
/// that makes content through its type declaration: one that declares an entity (general or
/// parameter, internal or external) or an attribute default value, or refers to an entity it does
/// not declare. Such a document is read only up to that declaration
/// or reference, and nothing outside the text (external subset, external entity) is ever loaded.
/// The five predefined entities and character references are decoded as ever.
errors::Result<Objects> Parse(std::string_view xml);

/// Reads `xml` exactly as Parse does and gives Parse's verdict, keeping nothing of the document:
/// the first of two passes that convert a large document without holding its objects.
errors::Error Check(std::string_view xml);

/// Reads `xml` as Parse does and hands each object's table (as ToJSON makes it) to `onObject` as
/// soon as the object's end tag is read, so that no more than one object is held at a time, and
/// that one compactly: its names and values in one run of bytes with a few bytes of bookkeeping
/// each, so that even an object of millions of empty properties costs about its own text.
/// Errors as Parse's, and one more that Check cannot foresee: an object for which the system
/// gives no more memory. Objects handed over before an error stay handed over, so a caller that
/// must not act on part of a document runs Check first.
errors::Error ForEachObject(std::string_view xml, const std::function<void(const Table&)>& onObject);

/// One table per object, in order, each as ForEachObject hands it over (the same code sorts both).
/// Names and values are copied, not moved; each object of `objects` is emptied as soon as it is
/// copied, so that the records and the tables of a large document are never both held in full.
std::vector<JSON> ToJSON(Objects&& objects);

}  // namespace xmltojson
