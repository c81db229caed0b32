#include "http/request_head.h"

#include <set>

namespace http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

void appendEscaped(std::string& out, std::string_view literal) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

}  // namespace

std::size_t PathRouter::Add(std::string_view pathTemplate) {
  entry e;
  e.text = std::string(pathTemplate);
  entries_.push_back(std::move(e));
  entry& added = entries_.back();
  const std::size_t id = entries_.size() - 1;

  if (pathTemplate.empty()) {
    added.usable = true;
    return id;
  }
  if (pathTemplate.front() != '/') return id;

  std::string pattern;
  std::size_t nextGroup = 1;
  std::set<std::string, std::less<>> names;
  std::size_t i = 0;
  while (i < pathTemplate.size()) {
    std::size_t open = pathTemplate.find_first_of("{}", i);
    if (open == std::string_view::npos) {
      appendEscaped(pattern, pathTemplate.substr(i));
      break;
    }
    if (pathTemplate[open] == '}') return id;  // unbalanced
    appendEscaped(pattern, pathTemplate.substr(i, open - i));
    // Braces nest inside a variable's expression ("{id:[0-9]{3}}").
    std::size_t depth = 0, close = open;
    for (; close < pathTemplate.size(); ++close) {
      if (pathTemplate[close] == '{') ++depth;
      else if (pathTemplate[close] == '}' && --depth == 0) break;
    }
    if (close == pathTemplate.size()) return id;  // unbalanced
    std::string_view inside = pathTemplate.substr(open + 1, close - open - 1);
    std::size_t colon = inside.find(':');
    std::string name(inside.substr(0, colon));
    std::string expr = colon == std::string_view::npos ? std::string() : std::string(inside.substr(colon + 1));
    if (expr.empty()) expr = "[^/]+";
    if (name.empty() || !names.insert(name).second) return id;
    std::size_t inner = 0;
    try {
      inner = std::regex(expr, std::regex::ECMAScript).mark_count();
    } catch (const std::regex_error&) {
      return id;
    }
    pattern += '(';
    pattern += expr;
    pattern += ')';
    added.groups.emplace_back(std::move(name), nextGroup);
    nextGroup += 1 + inner;  // groups inside the variable's own expression shift the later ones
    i = close + 1;
  }

  added.literal = added.groups.empty();
  if (!added.literal) {
    try {
      added.expression = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return id;
    }
  }
  added.usable = true;
  return id;
}

std::optional<std::size_t> PathRouter::Match(std::string_view path, std::map<std::string, std::string>& vars) const {
  vars.clear();
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    const entry& e = entries_[id];
    if (!e.usable) continue;
    if (e.literal) {
      if (path == e.text) return id;
      continue;
    }
    if (path.size() > kMaxPatternPathLength) continue;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(path.begin(), path.end(), m, e.expression)) continue;
    for (const auto& [name, group] : e.groups) vars[name] = m[static_cast<int>(group)].str();
    return id;
  }
  return std::nullopt;
}

}  // namespace http
