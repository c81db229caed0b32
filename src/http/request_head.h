#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/io/io.h"
#include "http/headers.h"

namespace http {

/// A request head as read from the wire, its body left on the stream. `Target` is the request
/// target byte for byte; `RawPath` its path part as received (for an absolute target the part
/// after the authority), `Path` that path percent-decoded, `RawQuery` what follows the first "?"
/// (`HasQuery` tells an empty query from none). `Body` is never null: it
/// continues from the bytes already read and ends where the body's framing says (empty for a
/// request without Content-Length and chunked coding).
struct ParsedRequest {
  std::string Method;
  std::string Target;
  std::string RawPath;
  std::string Path;
  std::string RawQuery;
  bool HasQuery = false;
  int Version = 11;  // 10 or 11
  protocol::Headers Headers;
  /// Headers with a value of kLargeHeaderValue bytes or more, left in the read buffer they
  /// arrived in (which this holds); a name is in one table or the other.
  protocol::HeaderViews LargeHeaders;
  std::shared_ptr<io::Reader> Body;
};

/// From this size on, a header value is not copied out of the request head (see ParsedRequest).
inline constexpr std::size_t kLargeHeaderValue = 64 * 1024;

/// The canonical form of a header name: the first letter and every letter after a '-' in upper
/// case, every other letter in lower case ("x-request-id" -> "X-Request-Id").
std::string CanonicalHeaderKey(std::string_view name);

/// Matches request paths against path templates, first registered match first.
///
/// A template is a literal path that must equal the whole path (letter case included, no
/// tolerance for a missing or extra trailing slash, no cleaning of "." or ".." or "//"), with
/// optional variables in braces: "{name}" matches one non-empty segment (no '/'), "{name:re}"
/// matches the ECMAScript expression `re`. The template is compiled into one expression for the
/// whole path, so a variable's expression may span several segments when it admits '/'. A
/// template that cannot be used never matches: one that is not empty and does not begin with
/// '/', unbalanced braces, an empty or repeated variable name, a bad expression. The empty
/// template matches only the empty path. Paths longer than kMaxPatternPathLength are only
/// compared with literal templates: the expression engine recurses per character and would run
/// out of stack on very long input.
class PathRouter {
 public:
  static constexpr std::size_t kMaxPatternPathLength = 2048;

  /// Registers a template; gives its entry number (0, 1, 2, ... in order of registration).
  std::size_t Add(std::string_view pathTemplate);

  /// The first entry whose template matches `path`, with the variables' values in `vars`
  /// (cleared first; left empty when nothing matches).
  std::optional<std::size_t> Match(std::string_view path, std::map<std::string, std::string>& vars) const;

 private:
  struct entry {
    bool usable = false;
    bool literal = true;
    std::string text;                                   // the template (literal ones)
    std::regex expression;                              // templates with variables
    std::vector<std::pair<std::string, std::size_t>> groups;  // variable name, capture index
  };
  std::vector<entry> entries_;
};

}  // namespace http
