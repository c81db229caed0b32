#include "support/json/parse.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "support/format/format.h"

namespace json {
namespace {

// Subtype of the binary value that stands for an integer too large for 64 bits. JSON text never
// yields binary values, so the marker cannot be confused with anything the input says.
constexpr std::uint64_t kBigIntegerSubtype = 0x4e;

bool looksIntegral(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// Builds the document from the parser's events. It differs from the library's own builder in two
// ways: integers beyond 64 bits become the big-integer marker instead of a rounded float, and
// nesting is bounded so that the recursive walks of later stages (copying, writing, binding)
// cannot overflow the stack.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, nlohmann::json& root) : text_(text), root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& token) {
    if (looksIntegral(token)) {
      return put(nlohmann::json::binary(std::vector<std::uint8_t>(token.begin(), token.end()), kBigIntegerSubtype));
    }
    return put(v);
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    error_ = describe(position, lastToken, ex);
    return false;
  }

  errors::Error Error() const { return error_; }

 private:
  // Stores a finished value where it belongs and gives its address (stable: map nodes do not
  // move, and an array only grows while it is the innermost open container).
  nlohmann::json* place(nlohmann::json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    nlohmann::json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  template <class V>
  bool put(V&& v) {
    place(nlohmann::json(std::forward<V>(v)));
    return true;
  }

  bool open(nlohmann::json&& container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = format::Errorf("json: exceeded max nesting depth of %d", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  errors::Error describe(std::size_t position, const std::string& lastToken,
                         const nlohmann::detail::exception& ex) const {
    // The parser counts the end of input as one byte read; the last byte it looked at is the one
    // before `position`. Reaching the end means the text stopped inside a value.
    std::size_t offset = position == 0 ? 0 : position - 1;
    if (offset >= text_.size()) return errors::New("unexpected end of JSON input");
    if (ex.id == 406) {
      std::size_t start = position >= lastToken.size() ? position - lastToken.size() : 0;
      return format::Errorf("json: number out of range at byte offset %d", start);
    }
    // The library's message names what it expected, but also quotes the bytes it last read, raw:
    // that part goes, so that no input byte (invalid UTF-8, control bytes) reaches the text.
    std::string what = ex.what();
    std::string lastRead = "; last read: '" + lastToken + "'";
    if (auto at = what.find(lastRead); at != std::string::npos) what.erase(at, lastRead.size());
    std::string detail;
    if (auto at = what.find("syntax error "); at != std::string::npos) {
      detail = what.substr(at + 13);
      if (auto dash = detail.find("- "); dash != std::string::npos) {
        std::size_t cut = dash > 0 && detail[dash - 1] == ' ' ? dash - 1 : dash;
        detail = detail.substr(0, cut) + ": " + detail.substr(dash + 2);
        if (detail.starts_with(": ")) detail.erase(0, 2);
      }
    } else {
      detail = "invalid input";
    }
    for (char& c : detail) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) c = '?';
    }
    if (detail.starts_with("while ")) return format::Errorf("json: syntax error at byte offset %d %s", offset, detail);
    return format::Errorf("json: syntax error at byte offset %d: %s", offset, detail);
  }

  std::string_view text_;
  nlohmann::json& root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  errors::Error error_;
};

}  // namespace

errors::Result<nlohmann::json> Parse(std::string_view text) {
  nlohmann::json document;
  Builder builder(text, document);
  // strict = false: the parser stops after the first complete value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, false);
  if (ok) return document;
  errors::Error err = builder.Error();
  if (!err) err = errors::New("json: invalid input");
  return err;
}

bool IsBigInteger(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string BigIntegerText(const nlohmann::json& value) {
  if (!IsBigInteger(value)) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::string ScalarText(const nlohmann::json& value) {
  if (value.is_structured()) return {};
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json
