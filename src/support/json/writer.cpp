/*
 * Builds JSON text by appending to one string, while a stack of levels counts what has been
 * written in each open container. Each value and key goes through beforeValue first, which decides
 * from that stack and from afterKey_ whether a comma, a line break or nothing is due. Value walks
 * a parsed document recursively and drives the same public calls, so both ways of writing share
 * one layout. Take hands over the string and resets the state for another document.
 */
#include "support/json/writer.h"

#include <utility>

#include "support/json/escape.h"
#include "support/json/parse.h"
#include "support/timeutil/time.h"

namespace json {

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  // Key has already counted this member and written its separator, so the value that follows adds
  // neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count > 0) out_.push_back(',');
  ++level.count;
  if (layout_ == Layout::Indented) newline(levels_.size());
}

void Writer::begin(char open) {
  beforeValue();
  out_.push_back(open);
  levels_.push_back(Level{0});
}

void Writer::end(char close) {
  if (levels_.empty()) return;
  // Read before the pop: an empty container closes on the spot as [] or {}. The line break then
  // uses the depth after the pop, which lines the bracket up with the line that opened it.
  bool any = levels_.back().count > 0;
  levels_.pop_back();
  // Drops a key left without a value; otherwise the parent's next entry would be taken for that
  // value and lose its comma.
  afterKey_ = false;
  if (any && layout_ == Layout::Indented) newline(levels_.size());
  out_.push_back(close);
}

Writer& Writer::BeginObject() {
  begin('{');
  return *this;
}

Writer& Writer::EndObject() {
  end('}');
  return *this;
}

Writer& Writer::BeginArray() {
  begin('[');
  return *this;
}

Writer& Writer::EndArray() {
  end(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  if (layout_ == Layout::Indented) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  AppendInteger(out_, value);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  beforeValue();
  AppendInteger(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Time(const timeutil::Time& t) { return String(timeutil::FormatRFC3339Nano(t)); }

Writer& Writer::Value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Null();
    case nlohmann::json::value_t::boolean:
      return Bool(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Int(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Uint(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      // The library's shortest round-trip form; a non-finite value comes out as null.
      return Raw(value.dump());
    case nlohmann::json::value_t::string:
      return String(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      // The digits go out through Raw, without quotes, so that they read as a JSON number.
      if (IsBigInteger(value)) return Raw(BigIntegerText(value));
      return Null();
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case nlohmann::json::value_t::object:
      BeginObject();
      // object_t is a std::map, and its iteration gives the key order.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        Key(key);
        Value(member);
      }
      return EndObject();
  }
  return Null();
}

std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has an unspecified content, so it is emptied explicitly before the writer
  // is used again.
  out_.clear();
  levels_.clear();
  afterKey_ = false;
  return out;
}

}  // namespace json
