#include "http/route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpRoute, TemplateTable) {
  struct Case {
    std::string tmpl, path;
    bool match;
  };
  const Case cases[] = {
      {"/scripting/command", "/scripting/command", true},
      {"/scripting/command", "/scripting/command/", false},
      {"/scripting/command/", "/scripting/command", false},
      {"/scripting/command", "/Scripting/command", false},
      {"/scripting/command", "/scripting/../scripting/command", false},
      {"/a.b", "/axb", false},
      {"/v1.0/{id}", "/v1x0/3", false},
      {"/v1.0/{id}", "/v1.0/3", true},
      {"/a/{id}", "/a/42", true},
      {"/a/{id}", "/a/", false},
      {"/a/{id}", "/a/4/2", false},
      {"/a/{id}/b", "/a/x y/b", true},
      {"/a/{id:}", "/a/42", true},
      {"/a/{id:[0-9]+}", "/a/12", true},
      {"/a/{id:[0-9]+}", "/a/1x", false},
      {"/a/{id:[0-9]{3}}", "/a/123", true},
      {"/a/{id:[0-9]{3}}", "/a/1234", false},
      {"/files/{rest:.*}", "/files/x/y", true},
      {"/a/{x:(ab)+}/{y}", "/a/abab/z", true},
      {"/a/{x:a|b}", "/a/b", true},
      {"/a/{x:a|b}", "/a/ab", false},
      {"/{a}-{b}", "/x-y", true},
      // templates that cannot be used never match
      {"scripting/command", "scripting/command", false},
      {"/a/{id", "/a/{id", false},
      {"/a/}", "/a/}", false},
      {"/a/{}", "/a/x", false},
      {"/a/{:x}", "/a/x", false},
      {"/a/{x}/{x}", "/a/1/2", false},
      {"/a/{x:[}", "/a/[", false},
      // the empty template matches only the empty path
      {"", "", true},
      {"", "/", false},
      {"/", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::MatchesRoute(c.tmpl, c.path), c.match) << c.tmpl << " ~ " << c.path;
  }
}

TEST(HttpRoute, VeryLongPathsAreOnlyComparedLiterally) {
  const std::string longPath = "/a/" + std::string(200000, 'x');
  EXPECT_FALSE(http::MatchesRoute("/a/{id}", longPath));
  EXPECT_TRUE(http::MatchesRoute(longPath, longPath));
  const std::string atLimit = "/a/" + std::string(http::kMaxPatternPathLength - 3, 'x');
  EXPECT_TRUE(http::MatchesRoute("/a/{id}", atLimit));
  EXPECT_FALSE(http::MatchesRoute("/a/{id}", atLimit + "x"));
}

}  // namespace
