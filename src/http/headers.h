#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// A header name.
using HeaderKey = std::string;

/// Whether `c` may stand in an HTTP token (a field name, a transfer coding).
constexpr bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Names of the headers this program sets or reads.
inline constexpr std::string_view HeaderContentType = "Content-Type";
inline constexpr std::string_view HeaderPluginErrorCode = "Quillaris-Plugin-Error-Code";
inline constexpr std::string_view HeaderPluginBrokerPath = "Quillaris-Plugin-Broker-Path";
inline constexpr std::string_view HeaderPluginPersistData = "Quillaris-Plugin-Persist-Data";
inline constexpr std::string_view HeaderPluginTaskInput = "Quillaris-Plugin-Task-Input";
inline constexpr std::string_view HeaderPluginExecutionTimeout = "Plugin-Execution-Timeout";
inline constexpr std::string_view HeaderRequestID = "X-Request-Id";

/// A header table: names with their values in order. Names are compared exactly, letter case
/// included (the HTTP reader stores them in canonical form). A name may hold an empty list.
class Headers : public std::map<HeaderKey, std::vector<std::string>, std::less<>> {
 public:
  using std::map<HeaderKey, std::vector<std::string>, std::less<>>::map;

  /// The first value under `key`; "" when the key is missing or its list is empty.
  std::string GetKeyValue(std::string_view key) const;
  /// The list under `key`; empty when the key is missing.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  /// Makes the list under `key` the one value, replacing what was there.
  void SetKeyValue(std::string_view key, std::string value);
  /// Makes the list under `key` the given list, replacing what was there.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
};

/// Header values that stay in the buffer they arrived in instead of being copied into a `Headers`
/// table: the HTTP reader leaves a header here when one of its values is large (the Base64 task
/// can be tens of megabytes), so that it is read once, where it is. Names are canonical and
/// values in order, as in `Headers`. The views are valid while `storage` is held; Release drops
/// both.
struct HeaderViews {
  std::map<HeaderKey, std::vector<std::string_view>, std::less<>> values;
  std::shared_ptr<const void> storage;
  /// Small values of those headers that could not be viewed where they arrived (the HTTP reader
  /// gets folded values from a buffer of its own); the views point here. Nodes never move.
  std::list<std::string> small;

  void Release() {
    values.clear();
    storage.reset();
    small.clear();
  }
};

}  // namespace http
