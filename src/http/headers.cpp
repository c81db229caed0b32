#include "http/headers.h"

namespace http {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = find(key);
  if (it == end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  std::vector<std::string> values;
  values.push_back(std::move(value));
  SetKeyValues(key, std::move(values));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  auto it = find(key);
  if (it == end()) emplace(HeaderKey(key), std::move(values));
  else it->second = std::move(values);
}

}  // namespace http
