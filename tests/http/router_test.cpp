#include "http/request_head.h"

#include <gtest/gtest.h>

#include "http/raw.h"

namespace {

using Vars = std::map<std::string, std::string>;

TEST(HttpRouter, TemplateTable) {
  struct Case {
    std::string tmpl, path;
    bool match;
    Vars vars;
  };
  const Case cases[] = {
      {"/scripting/command", "/scripting/command", true, {}},
      {"/scripting/command", "/scripting/command/", false, {}},
      {"/scripting/command/", "/scripting/command", false, {}},
      {"/scripting/command", "/Scripting/command", false, {}},
      {"/scripting/command", "/scripting/../scripting/command", false, {}},
      {"/a.b", "/axb", false, {}},
      {"/v1.0/{id}", "/v1x0/3", false, {}},
      {"/v1.0/{id}", "/v1.0/3", true, {{"id", "3"}}},
      {"/a/{id}", "/a/42", true, {{"id", "42"}}},
      {"/a/{id}", "/a/", false, {}},
      {"/a/{id}", "/a/4/2", false, {}},
      {"/a/{id}/b", "/a/x y/b", true, {{"id", "x y"}}},
      {"/a/{id:}", "/a/42", true, {{"id", "42"}}},
      {"/a/{id:[0-9]+}", "/a/12", true, {{"id", "12"}}},
      {"/a/{id:[0-9]+}", "/a/1x", false, {}},
      {"/a/{id:[0-9]{3}}", "/a/123", true, {{"id", "123"}}},
      {"/a/{id:[0-9]{3}}", "/a/1234", false, {}},
      {"/files/{rest:.*}", "/files/x/y", true, {{"rest", "x/y"}}},
      {"/a/{x:(ab)+}/{y}", "/a/abab/z", true, {{"x", "abab"}, {"y", "z"}}},
      {"/a/{x:a|b}", "/a/b", true, {{"x", "b"}}},
      {"/a/{x:a|b}", "/a/ab", false, {}},
      {"/{a}-{b}", "/x-y", true, {{"a", "x"}, {"b", "y"}}},
      // templates that cannot be used never match
      {"scripting/command", "scripting/command", false, {}},
      {"/a/{id", "/a/{id", false, {}},
      {"/a/}", "/a/}", false, {}},
      {"/a/{}", "/a/x", false, {}},
      {"/a/{:x}", "/a/x", false, {}},
      {"/a/{x}/{x}", "/a/1/2", false, {}},
      {"/a/{x:[}", "/a/[", false, {}},
      // the empty template matches only the empty path
      {"", "", true, {}},
      {"", "/", false, {}},
      {"/", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl + " ~ " + c.path);
    http::PathRouter router;
    EXPECT_EQ(router.Add(c.tmpl), 0u);
    Vars vars{{"stale", "x"}};
    auto got = router.Match(c.path, vars);
    EXPECT_EQ(got.has_value(), c.match);
    EXPECT_EQ(vars, c.vars);
  }
}

TEST(HttpRouter, FirstRegisteredMatchWins) {
  http::PathRouter router;
  EXPECT_EQ(router.Add("/broken/{"), 0u);
  EXPECT_EQ(router.Add("/a/{id}"), 1u);
  EXPECT_EQ(router.Add("/a/b"), 2u);
  Vars vars;
  EXPECT_EQ(router.Match("/a/b", vars), std::optional<std::size_t>(1));
  EXPECT_EQ(vars, (Vars{{"id", "b"}}));
  EXPECT_EQ(router.Match("/c", vars), std::nullopt);
  EXPECT_TRUE(vars.empty());
}

TEST(HttpRouter, VeryLongPathsAreOnlyComparedLiterally) {
  const std::string longPath = "/a/" + std::string(200000, 'x');
  http::PathRouter router;
  router.Add("/a/{id}");
  router.Add(longPath);
  Vars vars;
  EXPECT_EQ(router.Match(longPath, vars), std::optional<std::size_t>(1));
  const std::string atLimit = "/a/" + std::string(http::PathRouter::kMaxPatternPathLength - 3, 'x');
  EXPECT_EQ(router.Match(atLimit, vars), std::optional<std::size_t>(0));
}

TEST(HttpNames, CanonicalHeaderKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"quillaris-plugin-task-input", "Quillaris-Plugin-Task-Input"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y.z", "X_y.z"},
      {"1abc", "1abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in;
}

TEST(HttpNames, DecodePath) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"/a%20b", "/a b", ""},
      {"/%2Fx%2f", "//x/", ""},
      {"/a+b", "/a+b", ""},
      {"/%zz", "", "invalid URL escape \"%zz\""},
      {"/x%", "", "invalid URL escape \"%\""},
      {"/x%a", "", "invalid URL escape \"%a\""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(http::DecodePath(c.in, out).Text(), c.err) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
