#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace timeutil {
class Time;
}

namespace json {

/// A streaming JSON writer into a string it owns. Compact layout writes no white space at all;
/// indented layout puts each array element and each object member on a line of its own, indents
/// nesting by two spaces per level, writes one blank after each colon, writes empty containers as
/// [] and {}, and ends without a line break. Texts are escaped by AppendString.
///
/// It is not a validator: the caller pairs Begin/End calls and writes a Key before each member
/// value. Misuse never crashes (an End without a Begin is ignored) but gives malformed JSON.
class Writer {
 public:
  enum class Layout { Compact, Indented };

  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  /// Pre-formed JSON, written as it is (not re-indented).
  Writer& Raw(std::string_view json);
  /// An RFC 3339 string with up to nine fraction digits, trailing zeros dropped ("Z" for UTC).
  Writer& Time(const timeutil::Time& t);
  /// A document value: objects with their members in key order (byte order), texts escaped as
  /// above, big-integer markers as their digits.
  Writer& Value(const nlohmann::json& value);

  /// Reserves room for `bytes` more bytes of output.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  const std::string& Text() const { return out_; }
  /// Gives the output away; the writer is then empty.
  std::string Take();

 private:
  struct Level {
    std::size_t count;  // values (array) or members (object) written so far
  };

  // Separator, line break and indent before a value or key at the current position.
  void beforeValue();
  void begin(char open);
  void end(char close);
  void newline(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace json
