#include "support/flatmap/flatmap.h"

#include <algorithm>

namespace flatmap {

namespace {

bool keyLess(const TextMap::Entry& a, const TextMap::Entry& b) { return a.first < b.first; }

}  // namespace

TextMap::TextMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Entries usually arrive sorted already (one key each, in order); they are then taken as they
  // are, without the sort's scratch buffer.
  const bool sortedAndUnique =
      std::adjacent_find(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return !(a.first < b.first); }) == entries_.end();
  if (sortedAndUnique) return;

  // A stable sort keeps entries of one key in their given order, so the last of each run is the
  // one that wins. std::string compares as unsigned bytes, which is the order the table promises.
  std::stable_sort(entries_.begin(), entries_.end(), keyLess);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (kept > 0 && entries_[kept - 1].first == entries_[i].first) {
      entries_[kept - 1].second = std::move(entries_[i].second);
    } else {
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
  }
  if (kept != entries_.size()) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    // Many repeated keys would otherwise leave most of the list's room unused for the table's life.
    entries_.shrink_to_fit();
  }
}

const std::string* TextMap::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

std::string TextMap::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace flatmap
