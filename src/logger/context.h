#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace contextutil {

/// A key of a context value: an integral or enumeration type together with a value of it. Keys
/// of different types never match, so a package can keep a key type of its own and no other code
/// can reach its values by accident.
class Key {
 public:
  template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  static Key Of(T value) {
    return Key(std::type_index(typeid(T)), static_cast<std::int64_t>(value));
  }

  bool operator==(const Key& other) const { return type_ == other.type_ && value_ == other.value_; }

 private:
  Key(std::type_index type, std::int64_t value) : type_(type), value_(value) {}

  std::type_index type_;
  std::int64_t value_;
};

/// A request context: values under keys, passed along one request. Contexts are immutable and
/// cheap to copy; `WithValue` gives a new context that adds (or shadows) one value. The default
/// context holds nothing.
class Context {
 public:
  Context() = default;

  /// A context holding everything this one holds plus `value` under `key`.
  Context WithValue(Key key, std::any value) const;
  /// The value stored last under `key`, or nullptr when there is none.
  const std::any* Value(const Key& key) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    Key key;
    std::any value;
  };
  std::shared_ptr<const Node> head_;
};

}  // namespace contextutil
