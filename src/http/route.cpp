#include "http/route.h"

#include <optional>
#include <regex>
#include <set>
#include <string>

namespace http {

namespace {

void appendEscaped(std::string& out, std::string_view literal) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// The whole-path expression of a template with variables; none for a template that cannot be
// used.
std::optional<std::string> compileTemplate(std::string_view pathTemplate) {
  std::string pattern;
  std::set<std::string, std::less<>> names;
  std::size_t i = 0;
  while (i < pathTemplate.size()) {
    std::size_t open = pathTemplate.find_first_of("{}", i);
    if (open == std::string_view::npos) {
      appendEscaped(pattern, pathTemplate.substr(i));
      break;
    }
    if (pathTemplate[open] == '}') return std::nullopt;  // unbalanced
    appendEscaped(pattern, pathTemplate.substr(i, open - i));
    // Braces nest inside a variable's expression ("{id:[0-9]{3}}").
    std::size_t depth = 0, close = open;
    for (; close < pathTemplate.size(); ++close) {
      if (pathTemplate[close] == '{') ++depth;
      else if (pathTemplate[close] == '}' && --depth == 0) break;
    }
    if (close == pathTemplate.size()) return std::nullopt;  // unbalanced
    std::string_view inside = pathTemplate.substr(open + 1, close - open - 1);
    std::size_t colon = inside.find(':');
    std::string name(inside.substr(0, colon));
    std::string expr = colon == std::string_view::npos ? std::string() : std::string(inside.substr(colon + 1));
    if (expr.empty()) expr = "[^/]+";
    if (name.empty() || !names.insert(name).second) return std::nullopt;
    try {
      (void)std::regex(expr, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
    pattern += '(';
    pattern += expr;
    pattern += ')';
    i = close + 1;
  }
  return pattern;
}

}  // namespace

bool MatchesRoute(std::string_view routeTemplate, std::string_view path) {
  if (routeTemplate.empty()) return path.empty();
  if (routeTemplate.front() != '/') return false;
  if (routeTemplate.find_first_of("{}") == std::string_view::npos) return path == routeTemplate;
  const std::optional<std::string> pattern = compileTemplate(routeTemplate);
  if (!pattern || path.size() > kMaxPatternPathLength) return false;
  // The template's parts compiled one by one; the whole may still be refused.
  std::regex expression;
  try {
    expression = std::regex(*pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return false;
  }
  return std::regex_match(path.begin(), path.end(), expression);
}

}  // namespace http
