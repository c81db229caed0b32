#pragma once

#include <cstddef>
#include <string_view>

namespace http {

/// Paths longer than this are only compared with literal templates: the expression engine
/// recurses per character and would run out of stack on very long input.
inline constexpr std::size_t kMaxPatternPathLength = 2048;

/// Whether the request path `path` (percent-decoded) matches the route template `routeTemplate`.
///
/// A template is a literal path that must equal the whole path (letter case included, no
/// tolerance for a missing or extra trailing slash, no cleaning of "." or ".." or "//"), with
/// optional variables in braces: "{name}" matches one non-empty segment (no '/'), "{name:re}"
/// matches the ECMAScript expression `re`. The template is compiled into one expression for the
/// whole path, so a variable's expression may span several segments when it admits '/'. A
/// template that cannot be used never matches: one that is not empty and does not begin with
/// '/', unbalanced braces, an empty or repeated variable name, a bad expression. The empty
/// template matches only the empty path. Paths longer than kMaxPatternPathLength never match a
/// template with variables.
bool MatchesRoute(std::string_view routeTemplate, std::string_view path);

}  // namespace http
