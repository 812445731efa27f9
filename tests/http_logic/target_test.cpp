// Request targets and Host fields as the HTTP/1.1 connection reads them: the
// plain targets split without a parse and those that need Boost.URL give the
// same parts, and what either refuses stays refused.
#include <gtest/gtest.h>

#include "internal/http/parser.hpp"

namespace varnel::http::detail {
namespace {

// The expected parts are compared only when valid is true, so refused targets leave them empty.
struct TargetCase {
  std::string target;
  bool valid;
  std::string path, raw_path, query;
};

TEST(RequestTarget, PartsOfPlainAndEscapedTargets) {
  // The first "?" ends the path and later ones belong to the query: "/a?b?c/d" gives "/a" and
  // "b?c/d". Only the path is decoded: "/a%20b?q=%41" gives path "/a b", while raw_path and query
  // keep their escapes.
  const std::vector<TargetCase> cases = {
      {"/api/v1/profiles/bench/manifest", true, "/api/v1/profiles/bench/manifest",
       "/api/v1/profiles/bench/manifest", ""},
      {"/a/b?x=1&y=2", true, "/a/b", "/a/b", "x=1&y=2"},
      {"/a?b?c/d", true, "/a", "/a", "b?c/d"},
      {"/a?", true, "/a", "/a", ""},
      {"/", true, "/", "/", ""},
      {"/~u/a;b=c,d:e@f!$&'()*+", true, "/~u/a;b=c,d:e@f!$&'()*+", "/~u/a;b=c,d:e@f!$&'()*+", ""},
      {"/a%20b?q=%41", true, "/a b", "/a%20b", "q=%41"},
      {"/caf%C3%A9", true, "/caf\xC3\xA9", "/caf%C3%A9", ""},
      {"//x/y", true, "//x/y", "//x/y", ""},
      {"http://h:1/p?q", true, "/p", "/p", "q"},
      {"*", true, "*", "*", ""},
      {"/%zz", false, "", "", ""},
      {"/a b", false, "", "", ""},
      {"/a#f", false, "", "", ""},
      {"/a\"b", false, "", "", ""},
      {"/a?b c", false, "", "", ""},
      {"a/b", false, "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request req;
    req.target = tc.target;
    const bool ok = parseTarget(req).has_value();
    EXPECT_EQ(ok, tc.valid);
    // A wrong verdict is already recorded above, and the parts mean something only for a target
    // that was both expected and found to be valid.
    if (!ok || !tc.valid) continue;
    EXPECT_EQ(req.path, tc.path);
    EXPECT_EQ(req.raw_path, tc.raw_path);
    EXPECT_EQ(req.query, tc.query);
  }
}

TEST(RequestTarget, HostFieldsOfHttp11) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8443", true}, {"example.org", true}, {"a-b.c_d~e", true}, {"h:", true},
      {"[::1]:443", true},      {"%41b", true},        {"user@h", false},   {"h:x", false},
      {"a:1:2", false},         {"a b", false},        {"a/b", false},      {"[::1", false},
  };
  for (const auto& [host, valid] : cases) {
    SCOPED_TRACE(host);
    Request req;
    req.headers.add("Host", host);
    // Host is the only field set, so the verdict turns on its value: "h:" with an empty port
    // passes, while "h:x" and "a:1:2" are refused.
    EXPECT_EQ(checkFraming(req, 11).has_value(), valid);
  }
}

}  // namespace
}  // namespace varnel::http::detail
