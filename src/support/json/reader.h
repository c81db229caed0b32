#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/errors/error.h"

namespace timeutil {
class Time;
}

namespace json {

/// Whether a member key and a field key match by the reading rules below: equal but for ASCII
/// letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

/// Binds the members of one JSON object to C++ fields, by the reading rules of every message and
/// file the plugin reads:
/// - a field's key matches members without regard to ASCII letter case; a member whose key is
///   spelled exactly like the field's wins over ones that differ in case (among several of those,
///   the one whose key is last in byte order wins, since the document keeps no member order);
/// - members that match no field are skipped; a missing member or a JSON null leaves the field as
///   it was (callers start from zero values);
/// - integers must be JSON numbers without fraction or exponent that fit the field's type;
///   booleans only true/false; texts only strings; times only RFC 3339 strings;
/// - any other JSON type fails the whole decode: after the first error every further binding is
///   skipped and Error() gives a text naming the field and the expected type, such as
///   `json: cannot read number 5.0 into field "executorVersion" of type int64`.
/// A reader over JSON null binds nothing and reports no error (IsNull tells callers); a reader
/// over any other non-object value reports `json: cannot read array into value of type <type>`.
/// The reader keeps a reference to the value; the value must outlive it.
class ObjectReader {
 public:
  /// `typeName` names the record in error texts.
  ObjectReader(const nlohmann::json& value, std::string_view typeName);

  ObjectReader& Field(std::string_view key, std::string& field);
  ObjectReader& Field(std::string_view key, std::int64_t& field);
  ObjectReader& Field(std::string_view key, int& field);
  ObjectReader& Field(std::string_view key, bool& field);
  /// An RFC 3339 date-time string (fraction optional, "Z" or a numeric offset).
  ObjectReader& Field(std::string_view key, timeutil::Time& field);

  /// A nested record: `bind` gets a reader over the member (not called when the member is missing
  /// or null); errors of the nested reader become this reader's error.
  ObjectReader& Object(std::string_view key, std::string_view typeName, const std::function<void(ObjectReader&)>& bind);
  /// The same, with "object" as the record's name in error texts.
  ObjectReader& Object(std::string_view key, const std::function<void(ObjectReader&)>& bind) {
    return Object(key, "object", bind);
  }
  /// An array of records: `element` is called once per element in order, with a reader over it
  /// (an element that is null gives a reader that binds nothing). Not called for a missing or
  /// null member.
  ObjectReader& Array(std::string_view key, std::string_view elementType,
                      const std::function<void(ObjectReader&)>& element);
  /// Custom reading: `read` gets the member's value (not called when missing or null) and gives
  /// an error or none; its error becomes this reader's error as it is.
  ObjectReader& Raw(std::string_view key, const std::function<errors::Error(const nlohmann::json&)>& read);

  /// The member a field's key selects by the matching rule above, or nullptr.
  const nlohmann::json* Find(std::string_view key) const;
  /// The path of a field in error texts ("script.executorVersion", "[2].OriginID").
  std::string PathOf(std::string_view key) const;

  bool IsNull() const { return value_.is_null(); }
  /// The first error, or none.
  errors::Error Error() const { return error_; }

 private:
  ObjectReader(const nlohmann::json& value, std::string_view typeName, std::string path);
  friend errors::Error ReadArray(const nlohmann::json&, std::string_view,
                                 const std::function<void(ObjectReader&)>&);
  static errors::Error readElements(const nlohmann::json& array, std::string_view path, std::string_view elementType,
                                    const std::function<void(ObjectReader&)>& element);
  // The member to bind, or nullptr when there is nothing to do (earlier error, missing, null).
  const nlohmann::json* member(std::string_view key) const;

  const nlohmann::json& value_;
  std::string path_;  // of this record inside the top-level value; "" for the top level
  errors::Error error_;
};

/// Reads a JSON array of records: `element` is called once per element, in order, with a reader
/// over it; reading stops at the first error. JSON null is an empty array; any other non-array
/// value fails with `json: cannot read object into value of type []<elementType>`.
errors::Error ReadArray(const nlohmann::json& value, std::string_view elementType,
                        const std::function<void(ObjectReader&)>& element);

/// The text of a type mismatch, for custom readers: `json: cannot read <what the value is> into
/// field "<path>" of type <typeName>` (or `into value of type` when `path` is empty).
errors::Error TypeError(const nlohmann::json& value, std::string_view path, std::string_view typeName);

}  // namespace json
