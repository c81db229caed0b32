#include "support/json/reader.h"

#include <limits>
#include <optional>
#include <utility>

#include "support/format/format.h"
#include "support/json/escape.h"
#include "support/json/parse.h"
#include "support/timeutil/time.h"

namespace json {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

namespace {

// What a value is, for error texts. Numbers show their value (they are plain ASCII); strings do
// not, since their bytes are the sender's.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + v.dump();
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::binary: {
      if (!IsBigInteger(v)) return "binary";
      std::string digits = BigIntegerText(v);
      if (digits.size() > 40) digits = digits.substr(0, 32) + "...";
      return "number " + digits;
    }
    default:
      return "value";
  }
}

// The number `v` as an `Int`; nothing when it is no integer or does not fit.
template <class Int>
std::optional<Int> integerOf(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<nlohmann::json::number_unsigned_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<nlohmann::json::number_integer_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return std::nullopt;
    }
    return static_cast<Int>(i);
  }
  return std::nullopt;
}

std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

}  // namespace

errors::Error TypeError(const nlohmann::json& value, std::string_view path, std::string_view typeName) {
  std::string what = describe(value);
  if (path.empty()) return format::Errorf("json: cannot read %s into value of type %s", what, typeName);
  if (path.back() == ']')
    return format::Errorf("json: cannot read %s into element %s of type %s", what, path, typeName);
  return format::Errorf("json: cannot read %s into field \"%s\" of type %s", what, path, typeName);
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view typeName)
    : ObjectReader(value, typeName, std::string()) {}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view typeName, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_null() && !value_.is_object()) error_ = TypeError(value_, path_, typeName);
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const auto& members = value_.get_ref<const nlohmann::json::object_t&>();
  if (auto exact = members.find(key); exact != members.end()) return &exact->second;
  // No exact spelling: the members are in byte order, so the last folded match is the greatest.
  const nlohmann::json* folded = nullptr;
  for (const auto& [name, member] : members) {
    if (EqualFoldASCII(name, key)) folded = &member;
  }
  return folded;
}

std::string ObjectReader::PathOf(std::string_view key) const { return join(path_, key); }

const nlohmann::json* ObjectReader::member(std::string_view key) const {
  if (error_) return nullptr;
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

ObjectReader& ObjectReader::Field(std::string_view key, std::string& field) {
  if (const nlohmann::json* v = member(key)) {
    if (v->is_string()) field = v->get_ref<const std::string&>();
    else error_ = TypeError(*v, PathOf(key), "string");
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, std::int64_t& field) {
  if (const nlohmann::json* v = member(key)) {
    if (const auto n = integerOf<std::int64_t>(*v)) {
      field = *n;
    } else {
      error_ = TypeError(*v, PathOf(key), "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, int& field) {
  if (const nlohmann::json* v = member(key)) {
    if (const auto n = integerOf<int>(*v)) {
      field = *n;
    } else {
      error_ = TypeError(*v, PathOf(key), "int");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, bool& field) {
  if (const nlohmann::json* v = member(key)) {
    if (v->is_boolean()) field = v->get<bool>();
    else error_ = TypeError(*v, PathOf(key), "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view key, timeutil::Time& field) {
  if (const nlohmann::json* v = member(key)) {
    if (!v->is_string()) {
      error_ = TypeError(*v, PathOf(key), "time");
      return *this;
    }
    const std::string& text = v->get_ref<const std::string&>();
    // The time library's message quotes the text it failed on; that text came from the sender, so
    // it is bounded and masked before it goes into an error.
    auto t = timeutil::ParseRFC3339(text);
    if (!t) {
      std::string why = text.size() <= 64 ? PrintableText(t.Err().Text())
                                          : format::Sprintf("not an RFC 3339 time (%d bytes)", text.size());
      error_ = format::Errorf("json: cannot read string into field \"%s\" of type time: %s", PathOf(key), why);
      return *this;
    }
    field = *t;
  }
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view key, std::string_view typeName,
                                   const std::function<void(ObjectReader&)>& bind) {
  if (const nlohmann::json* v = member(key)) {
    ObjectReader nested(*v, typeName, PathOf(key));
    if (!nested.error_) bind(nested);
    error_ = nested.error_;
  }
  return *this;
}

errors::Error ObjectReader::readElements(const nlohmann::json& array, std::string_view path,
                                         std::string_view elementType,
                                         const std::function<void(ObjectReader&)>& element) {
  for (std::size_t i = 0; i < array.size(); ++i) {
    ObjectReader reader(array[i], elementType, format::Sprintf("%s[%d]", path, i));
    if (!reader.error_) element(reader);
    if (reader.error_) return reader.error_;
  }
  return {};
}

ObjectReader& ObjectReader::Array(std::string_view key, std::string_view elementType,
                                  const std::function<void(ObjectReader&)>& element) {
  if (const nlohmann::json* v = member(key)) {
    std::string path = PathOf(key);
    if (!v->is_array()) {
      error_ = TypeError(*v, path, "[]" + std::string(elementType));
      return *this;
    }
    error_ = readElements(*v, path, elementType, element);
  }
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view key, const std::function<errors::Error(const nlohmann::json&)>& read) {
  if (const nlohmann::json* v = member(key)) error_ = read(*v);
  return *this;
}

errors::Error ReadArray(const nlohmann::json& value, std::string_view elementType,
                        const std::function<void(ObjectReader&)>& element) {
  if (value.is_null()) return {};
  if (!value.is_array()) return TypeError(value, "", "[]" + std::string(elementType));
  return ObjectReader::readElements(value, "", elementType, element);
}

}  // namespace json
