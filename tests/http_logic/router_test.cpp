// The router over an in-memory writer: the console and API route table, path
// values, precedence, HEAD, clean-path redirects, 404 and 405, and refused
// route tables.
#include <gtest/gtest.h>

#include <boost/url/pct_string_view.hpp>

#include "tests/http_logic/fakes.hpp"

namespace varnel::http {
namespace {

using testing::FakeWriter;
using testing::run;

// A request as the connection builds it: the escaped path, its decoded form
// and the query.
Request makeRequest(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  // Without a '?', q is npos, and substr(0, npos) takes the whole target as the path.
  std::size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  // The check matters: npos + 1 wraps to 0, which would copy the whole target into the query.
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  // Targets in these tests need well-formed percent escapes, since the result holds a value only
  // then. Both forms are kept because they differ: "/a%2Fb" decodes to "/a/b", which no longer
  // shows that the slash was part of a value.
  r.path = boost::urls::make_pct_string_view(r.raw_path)->decode();
  return r;
}

// Each handler answers with its pattern and the path values it received.
void add(Router& router, const std::string& pattern) {
  // The pattern is captured by value, as the caller's string may be gone when a request arrives.
  // The coroutine reads it from the closure and not from its own frame, so the router must outlive
  // the call; `serve` below finishes the task while the router exists.
  router.handle(pattern, [pattern](ResponseWriter& w, Request& r) -> Task<void> {
    std::string out = pattern;
    for (const auto& [name, value] : r.path_values) out += " " + name + "=" + value;
    co_await w.write(out);
  });
}

// The table overlaps on purpose. "/ui", "/ui/{$}" and "/ui/{asset...}" split the bare path, the
// exact slash and everything below it, and the "/files" routes nest four levels of precision. The
// same segment is called {name} in one route and {policy} in another, so value names must belong
// to the matched pattern.
Router consoleAndApi() {
  Router router;
  for (const char* pattern : {
           "GET /{$}",
           "POST /ui/api/session",
           "GET /ui/api/session",
           "DELETE /ui/api/session",
           "GET /ui",
           "GET /ui/{$}",
           "GET /ui/{asset...}",
           "GET /healthz",
           "POST /api/v1/admin/policies/{name}/versions",
           "GET /api/v1/admin/policies",
           "GET /api/v1/admin/policies/{name}",
           "DELETE /api/v1/admin/policies/{name}",
           "DELETE /api/v1/admin/policies/{name}/versions/{version}",
           "GET /api/v1/admin/policies/{policy}/versions/{version}/artifact",
           "GET /api/v1/artifacts/{policy}/{version}",
           "GET /files/{rest...}",
           "GET /files/{dir}/{name}",
           "GET /files/special/{name}",
           "GET /files/special/readme",
           "GET /tree/",
           "GET /thing",
           "HEAD /thing",
       }) {
    add(router, pattern);
  }
  return router;
}

// Copies what the writer recorded, so that the answer outlives the writer created in `serve`.
struct Answer {
  int status;
  std::string body;
  Headers sent;
};

// Runs one request to its end against a fresh writer, so nothing carries over between cases. The
// router is const here, which lets one table serve a whole test.
Answer serve(const Router& router, const std::string& method, std::string_view target) {
  Request r = makeRequest(method, target);
  FakeWriter w;
  run(router.serve(w, r));
  return {w.status(), w.body, w.sent()};
}

// The body names the winning pattern and its values, so one comparison checks both. A literal
// segment beats {name}, which beats a tail: "/files/special/readme" matches all four "/files"
// routes and the fully literal one wins, while "/files/a" has too few segments for {dir}/{name}
// and falls back to {rest...}.
TEST(RouterTest, SelectsTheMostSpecificRoute) {
  Router router = consoleAndApi();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/", "GET /{$}"},
      {"GET", "/ui", "GET /ui"},
      {"GET", "/ui/", "GET /ui/{$}"},
      {"GET", "/ui/app.js", "GET /ui/{asset...} asset=app.js"},
      {"GET", "/ui/x/app.js", "GET /ui/{asset...} asset=x/app.js"},
      {"GET", "/ui/app.js/", "GET /ui/{asset...} asset=app.js/"},
      {"GET", "/ui/api/session", "GET /ui/api/session"},
      {"POST", "/ui/api/session", "POST /ui/api/session"},
      {"GET", "/ui/api/other", "GET /ui/{asset...} asset=api/other"},
      {"GET", "/api/v1/admin/policies", "GET /api/v1/admin/policies"},
      {"GET", "/api/v1/admin/policies/p1", "GET /api/v1/admin/policies/{name} name=p1"},
      {"GET", "/api/v1/admin/policies/p1/versions/v2/artifact",
       "GET /api/v1/admin/policies/{policy}/versions/{version}/artifact policy=p1 version=v2"},
      {"DELETE", "/api/v1/admin/policies/p1/versions/v2",
       "DELETE /api/v1/admin/policies/{name}/versions/{version} name=p1 version=v2"},
      // Values are percent-decoded after the path is split, so %2F stays inside.
      {"GET", "/api/v1/admin/policies/a%2Fb", "GET /api/v1/admin/policies/{name} name=a/b"},
      {"GET", "/api/v1/admin/policies/bad%20name",
       "GET /api/v1/admin/policies/{name} name=bad name"},
      {"GET", "/api/v1/artifacts/p/v%2F1",
       "GET /api/v1/artifacts/{policy}/{version} policy=p version=v/1"},
      {"GET", "/files/special/readme", "GET /files/special/readme"},
      {"GET", "/files/special/other", "GET /files/special/{name} name=other"},
      {"GET", "/files/a/b", "GET /files/{dir}/{name} dir=a name=b"},
      {"GET", "/files/a/b/c", "GET /files/{rest...} rest=a/b/c"},
      {"GET", "/files/a", "GET /files/{rest...} rest=a"},
      {"GET", "/files/", "GET /files/{rest...} rest="},
      {"GET", "/files/a/", "GET /files/{rest...} rest=a/"},
      {"GET", "/tree/", "GET /tree/"},
      {"GET", "/tree/a/b", "GET /tree/"},
      // GET routes answer HEAD unless a HEAD route is more specific.
      {"HEAD", "/ui/", "GET /ui/{$}"},
      {"HEAD", "/api/v1/artifacts/p/v",
       "GET /api/v1/artifacts/{policy}/{version} policy=p version=v"},
      {"HEAD", "/thing", "HEAD /thing"},
      {"GET", "/thing", "GET /thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = serve(router, c.method, c.target);
    EXPECT_EQ(a.status, 200);
    // HEAD cases expect a body too, because the fake keeps what the handler wrote; that shows
    // which route answered.
    EXPECT_EQ(a.body, c.body);
  }
}

// A path that no pattern matches under any method gives 404, and one that matches under another
// method gives 405. Allow is sorted, and a GET route adds HEAD, listed once even where "/thing"
// registers both. "/tree" stays a 404 and is not redirected to "/tree/", and paths are
// case-sensitive.
TEST(RouterTest, AnswersUnmatchedPathsAndMethodsInPlainText) {
  Router router = consoleAndApi();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // "" when the answer has none
  } cases[] = {
      {"GET", "/nothing", 404, ""},
      {"GET", "/api/v1/admin/policies/", 404, ""},
      {"GET", "/api/v1/admin/policies/p1/other", 404, ""},
      {"GET", "/api/v1/admin/policies/p1/versions", 405, "POST"},
      {"GET", "/tree", 404, ""},
      {"GET", "/UI/app.js", 404, ""},
      {"PUT", "/ui/api/session", 405, "DELETE, GET, HEAD, POST"},
      {"POST", "/", 405, "GET, HEAD"},
      {"POST", "/api/v1/admin/policies", 405, "GET, HEAD"},
      {"PUT", "/api/v1/admin/policies/p1", 405, "DELETE, GET, HEAD"},
      {"POST", "/thing", 405, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = serve(router, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    EXPECT_EQ(a.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.sent.get("X-Content-Type-Options"), "nosniff");
    // Presence is checked apart from the value, because `get` returns an empty string for an
    // absent header and could not tell it from an empty one.
    EXPECT_EQ(a.sent.has("Allow"), *c.allow != '\0');
    EXPECT_EQ(a.sent.get("Allow"), std::string_view(c.allow));
  }
}

// Cleaning comes before route lookup, so "/nothing/./here" is redirected although no route matches
// the result. "/x%20y//z%3F?q=%20" decodes to "/x y//z?", is cleaned to "/x y/z?" and escaped
// again as "/x%20y/z%3F"; the query is appended as it came. The encoded dots in
// "/ui/%2E%2E/healthz" count as "..", since the decoded path is what gets cleaned.
TEST(RouterTest, RedirectsUncleanPathsKeepingTheQuery) {
  Router router = consoleAndApi();
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/api/v1//admin/policies?x=1&y", "/api/v1/admin/policies?x=1&y"},
      {"GET", "/ui/./app.js", "/ui/app.js"},
      {"GET", "/ui/x/../app.js", "/ui/app.js"},
      {"GET", "/ui/%2E%2E/healthz", "/healthz"},
      {"GET", "/../../healthz", "/healthz"},
      {"GET", "//", "/"},
      {"GET", "/ui//", "/ui/"},
      // The decoded path is cleaned; the Location carries it escaped again.
      {"GET", "/x%20y//z%3F?q=%20", "/x%20y/z%3F?q=%20"},
      {"DELETE", "/api/v1/admin/policies//p1", "/api/v1/admin/policies/p1"},
      {"GET", "/nothing/./here", "/nothing/here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = serve(router, c.method, c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.sent.get("Location"), c.location);
    // The link page goes with GET; the DELETE case must get the Location alone.
    if (std::string_view(c.method) == "GET") {
      EXPECT_EQ(a.sent.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("Moved Permanently"), std::string::npos) << a.body;
    } else {
      EXPECT_FALSE(a.sent.has("Content-Type"));
      EXPECT_EQ(a.body, "");
    }
  }
}

// A bad route table ends the process while routes are registered, so each case runs as a death
// test. Two patterns conflict when they share a path and neither is narrower: "/a/{x}" and
// "/{y}/b" both match "/a/b", yet each also matches paths the other does not. In the set of three,
// the first pattern is wider than both others, and those two clash on "/q/x/y".
TEST(RouterTest, RefusesAmbiguousAndInvalidPatterns) {
  // This style runs the test binary anew for each death test instead of continuing in a plain
  // fork, which avoids trouble with threads at the cost of speed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registers the patterns in order. If all are accepted it simply returns, and EXPECT_DEATH then
  // reports the case as failed.
  auto with = [](std::vector<std::string> patterns) {
    Router router;
    for (const auto& pattern : patterns) add(router, pattern);
  };
  struct Case {
    std::vector<std::string> patterns;
    const char* message;
  } cases[] = {
      {{"GET /a", "GET /a"}, "conflicts with pattern \"GET /a\""},
      {{"GET /x/{a}", "GET /x/{b}"}, "conflicts"},
      {{"GET /a/{x}", "GET /{y}/b"}, "conflicts"},
      {{"GET /ui/", "GET /ui/{rest...}"}, "conflicts"},
      {{"GET /{a}/{b...}", "GET /{c}/x/{d...}", "GET /{e}/{f}/y"}, "conflicts"},
      {{"/healthz"}, "invalid pattern \"/healthz\""},
      {{"GET healthz"}, "invalid pattern"},
      {{"G(T /a"}, "bad method"},
      {{"GET /{a}/{a}"}, "duplicate wildcard name"},
      {{"GET /{rest...}/x"}, "must be the last segment"},
      {{"GET /a/{$}/b"}, "must be the last segment"},
      {{"GET /a/{b}c"}, "whole segment"},
      {{"GET /a/x{b}"}, "whole segment"},
      {{"GET /a/{1x}"}, "bad wildcard name"},
      {{"GET /a//b"}, "empty path segment"},
      {{"GET /a/../b"}, "not clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    // The message is a regular expression searched for in the child's stderr, so a new case must
    // escape special characters such as parentheses or braces.
    EXPECT_DEATH(with(c.patterns), c.message);
  }
}

TEST(RouterTest, AcceptsPatternsOfWhichOneIsMoreSpecific) {
  // Nested and disjoint patterns in any registration order.
  Router router;
  // "/a/{$}" comes after the wider "/a/", while "/{$}" comes before "/", so the outcome cannot
  // rest on registration order.
  for (const char* pattern : {"GET /a/b", "GET /a/{x}", "POST /a/{x}", "GET /{$}", "GET /{y}",
                              "GET /", "GET /a/", "GET /a/{$}", "HEAD /a/c"}) {
    add(router, pattern);
  }
  EXPECT_EQ(serve(router, "GET", "/a/b").body, "GET /a/b");
  EXPECT_EQ(serve(router, "GET", "/a/c").body, "GET /a/{x} x=c");
  EXPECT_EQ(serve(router, "HEAD", "/a/c").body, "HEAD /a/c");
  // The HEAD route covers "/a/c" alone, so HEAD on "/a/d" falls back to the matching GET route.
  EXPECT_EQ(serve(router, "HEAD", "/a/d").body, "GET /a/{x} x=d");
  EXPECT_EQ(serve(router, "GET", "/a/").body, "GET /a/{$}");
  // "/a/{x}" takes exactly one segment, so the deeper path goes to the subtree "/a/", which in
  // turn beats "/".
  EXPECT_EQ(serve(router, "GET", "/a/c/d").body, "GET /a/");
  EXPECT_EQ(serve(router, "GET", "/z").body, "GET /{y} y=z");
  EXPECT_EQ(serve(router, "GET", "/").body, "GET /{$}");
  EXPECT_EQ(serve(router, "GET", "/z/q").body, "GET /");
}

// The result starts with a slash even for empty or relative input, and ".." at the root stays at
// the root. A trailing slash survives, but a final "." or ".." does not leave one: "/a/b//"
// becomes "/a/b/" and "/a/b/." becomes "/a/b". "..." is an ordinary name.
TEST(CleanPathTest, ResolvesElementsAndKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},         {"//", "/"},          {"a/b", "/a/b"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"}, {"/a/b/.", "/a/b"}, {"/a/b/..", "/a"},    {"/../a", "/a"},
      {"/a/..", "/"},      {"/a/../", "/"},    {"/.../a", "/.../a"}, {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Content headers set before the error describe a body that is not sent. A leftover Content-Length
// of 99 would make the client wait for more than the 17 bytes written, and the JSON type would
// mislabel plain text.
TEST(PlainErrorTest, ReplacesEarlierContentHeaders) {
  FakeWriter w;
  w.headers().set("Content-Length", "99");
  w.headers().set("Content-Type", "application/json");
  run(plainError(w, 431, "header too large"));
  EXPECT_EQ(w.status(), 431);
  EXPECT_EQ(w.body, "header too large\n");
  EXPECT_FALSE(w.sent().has("Content-Length"));
  EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
}

// A relative location is resolved against the directory of the request path: for "/ui/a/b" that is
// "/ui/a/", so "../c?x=1" gives "/ui/c?x=1" and the query stays. Locations with a scheme or a
// leading "//" pass unchanged.
TEST(RedirectTest, ResolvesRelativeLocationsAgainstTheRequestPath) {
  struct Case {
    const char* path;
    const char* url;
    const char* location;
  } cases[] = {
      {"/ui", "/ui/", "/ui/"},
      {"/ui/a/b", "../c?x=1", "/ui/c?x=1"},
      {"/ui/a/b", "c", "/ui/a/c"},
      {"/ui/a/", "./", "/ui/a/"},
      {"/x", "https://example.test/y", "https://example.test/y"},
      {"/x", "//other.test/y", "//other.test/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request r = makeRequest("GET", c.path);
    FakeWriter w;
    run(redirect(w, r, c.url, 307));
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(w.sent().get("Location"), c.location);
  }
}

TEST(RedirectTest, WritesALinkPageOnlyForGetWithoutAContentType) {
  Request get = makeRequest("GET", "/");
  FakeWriter page;
  run(redirect(page, get, "/ui/?a=<b>&c", 307));
  EXPECT_EQ(page.sent().get("Content-Type"), "text/html; charset=utf-8");
  // The URL is escaped for HTML inside the link, or the "<b>" in its query would become markup.
  // The link text is the reason phrase of the status.
  EXPECT_EQ(page.body, "<a href=\"/ui/?a=&lt;b&gt;&amp;c\">Temporary Redirect</a>.\n");

  // A Content-Type that is already set turns the page off; otherwise HTML would go out labelled as
  // JSON.
  FakeWriter typed;
  typed.headers().set("Content-Type", "application/json");
  run(redirect(typed, get, "/ui/", 307));
  EXPECT_EQ(typed.sent().get("Content-Type"), "application/json");
  EXPECT_EQ(typed.body, "");

  // For POST the answer is the status and Location, with neither a body nor a type for one.
  Request post = makeRequest("POST", "/");
  FakeWriter none;
  run(redirect(none, post, "/ui/", 303));
  EXPECT_EQ(none.status(), 303);
  EXPECT_FALSE(none.sent().has("Content-Type"));
  EXPECT_EQ(none.body, "");
}

}  // namespace
}  // namespace varnel::http
