#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flatmap {

/// A table from text to text held as one list of entries sorted by key in byte order, with one
/// entry per key. It is built whole from its entries and then read in order or looked up; it has
/// no operation that changes it entry by entry. Unlike a tree map it spends nothing per entry
/// beyond the two texts, which matters for documents of millions of small entries. A
/// default-constructed table is empty.
class TextMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  using value_type = Entry;
  using const_iterator = std::vector<Entry>::const_iterator;

  TextMap() = default;
  /// The entries in any order; of several entries with the same key the last one wins.
  explicit TextMap(std::vector<Entry> entries);
  TextMap(std::initializer_list<Entry> entries) : TextMap(std::vector<Entry>(entries)) {}

  /// The value of `key`; nullptr when there is no such key.
  const std::string* Find(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  /// The default value form: map[a:1 b:2], keys in byte order.
  std::string String() const;

  bool operator==(const TextMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace flatmap
