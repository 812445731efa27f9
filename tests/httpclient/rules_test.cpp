// The portable rules of the client: proxy choice from the environment, the
// request that follows a redirect, method words, error texts and path
// segment escaping.
#include <gtest/gtest.h>

#include "internal/httpclient/exchange.hpp"
#include "tests/httpclient/support.hpp"

namespace varnel::httpclient::test {
namespace {

TEST(ProxyFor, ReadsTheEnvironmentLikeTheClientsDo) {
  // The two proxies have different hosts, so the result tells which variable was used.
  const std::string up = "http://up.proxy:3128";
  const std::string low = "http://low.proxy:3128";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    // The proxy to use, or "" for a direct connection, which is also the answer for text that is
    // not a URL.
    std::string want;
  } cases[] = {
      {{}, "http://example.com/", ""},
      {{{"HTTP_PROXY", up}}, "http://example.com/", up},
      {{{"http_proxy", low}}, "http://example.com/", low},
      {{{"HTTP_PROXY", up}, {"http_proxy", low}}, "http://example.com/", up},
      // An empty value counts as unset.
      {{{"HTTP_PROXY", ""}, {"http_proxy", low}}, "http://example.com/", low},
      // Each scheme has its own variable.
      {{{"HTTP_PROXY", up}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", up}, {"https_proxy", low}}, "https://example.com/", up},
      {{{"https_proxy", low}}, "https://example.com/", low},
      {{{"HTTPS_PROXY", up}}, "http://example.com/", ""},
      // A bare host:port is an HTTP proxy.
      {{{"HTTP_PROXY", "up.proxy:3128"}}, "http://example.com/", up},
      // NO_PROXY: hosts with their subdomains, suffixes, ports, "*".
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}}, "http://www.example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", up},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", ".example.com"}}, "http://example.com/", up},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", ".example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "other.org, example.com:8080"}},
       "http://example.com:8080/",
       ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", up},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "EXAMPLE.com"}}, "http://Example.COM/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "[2001:db8::1]:80"}}, "http://[2001:db8::1]/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "*, example.org"}}, "http://example.com/", up},
      {{{"HTTP_PROXY", up}, {"NO_PROXY", "a.org"}, {"no_proxy", "example.com"}},
       "http://example.com/",
       up},
      {{{"HTTP_PROXY", up}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      // Loopback hosts are reached directly.
      {{{"HTTP_PROXY", up}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", up}}, "http://localhost/", ""},
      {{{"HTTP_PROXY", up}}, "http://[::1]:80/", ""},
      {{{"HTTP_PROXY", up}}, "http://127.example.com/", up},
      {{{"HTTP_PROXY", up}}, "not a url", ""},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [name, value] : c.env) env += name + "=" + value + " ";
    SCOPED_TRACE(env + c.url);
    // Built anew for each case, before proxyFor reads the environment.
    ProxyEnv scoped(c.env);
    EXPECT_EQ(proxyFor(c.url), c.want);
  }
}

TEST(NextHop, FollowsRedirectsByTheRule) {
  // The expected Hop lists method, URL, whether the body goes along and whether credentials do.
  // HEAD stays HEAD where POST and PUT become GET. For the relative case, "../z?k=v#f" against
  // /p/q starts from /p/, goes up to / and gives /z?k=v. A default port equals none, so a.test and
  // a.test:80 are one origin over http.
  struct Case {
    std::string method;
    std::string url;
    bool reader;
    int status;
    std::string location;
    // nullopt: the response is final.
    std::optional<Hop> want;
  } cases[] = {
      {"POST", "http://a.test/x", false, 301, "/y", Hop{"GET", "http://a.test/y", false, true}},
      {"POST", "http://a.test/x", false, 302, "/y", Hop{"GET", "http://a.test/y", false, true}},
      {"POST", "http://a.test/x", false, 303, "/y", Hop{"GET", "http://a.test/y", false, true}},
      {"PUT", "http://a.test/x", false, 302, "/y", Hop{"GET", "http://a.test/y", false, true}},
      {"HEAD", "http://a.test/x", false, 302, "/y", Hop{"HEAD", "http://a.test/y", false, true}},
      {"POST", "http://a.test/x", false, 307, "/y", Hop{"POST", "http://a.test/y", true, true}},
      {"PUT", "http://a.test/x", false, 308, "/y", Hop{"PUT", "http://a.test/y", true, true}},
      // A reader body cannot go out twice: the 307 is the answer.
      {"POST", "http://a.test/x", true, 307, "/y", std::nullopt},
      {"POST", "http://a.test/x", true, 303, "/y", Hop{"GET", "http://a.test/y", false, true}},
      {"GET", "http://a.test/x", false, 200, "/y", std::nullopt},
      {"GET", "http://a.test/x", false, 304, "/y", std::nullopt},
      {"GET", "http://a.test/x", false, 302, "", std::nullopt},
      // Resolution against the answering URL; the fragment stays behind.
      {"GET", "http://a.test/p/q", false, 302, "../z?k=v#f",
       Hop{"GET", "http://a.test/z?k=v", false, true}},
      // Credentials only to the request's own origin: scheme, host, port.
      {"GET", "http://a.test/x", false, 302, "http://a.test:80/y",
       Hop{"GET", "http://a.test:80/y", false, true}},
      {"GET", "http://A.Test/x", false, 302, "HTTP://a.test/y",
       Hop{"GET", "HTTP://a.test/y", false, true}},
      {"GET", "http://a.test/x", false, 302, "http://a.test:8080/y",
       Hop{"GET", "http://a.test:8080/y", false, false}},
      {"GET", "http://a.test:443/x", false, 302, "https://a.test:443/y",
       Hop{"GET", "https://a.test:443/y", false, false}},
      {"GET", "http://a.test/x", false, 302, "//b.test/y",
       Hop{"GET", "http://b.test/y", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} -> {}", c.method, c.url, c.status, c.location));
    Request request{.method = c.method, .url = c.url};
    // Only the presence of a reader matters to these cases, not what it yields.
    if (c.reader) request.reader = [](std::span<char>) -> Result<std::size_t> { return 0; };
    // The result has two layers: an error means that the location could not be parsed, while a
    // value without a hop means that the response is final.
    auto next = nextHop(request, firstHop(request), c.status, c.location);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->has_value(), c.want.has_value());
    // A final response has no hop, so the comparisons below would dereference an empty optional.
    if (!c.want) continue;
    EXPECT_EQ((*next)->method, c.want->method);
    EXPECT_EQ((*next)->url, c.want->url);
    EXPECT_EQ((*next)->with_body, c.want->with_body);
    EXPECT_EQ((*next)->with_credentials, c.want->with_credentials);
  }
}

TEST(NextHop, ComparesWithTheFirstRequestsOrigin) {
  Request request{.url = "http://a.test/x"};
  // This hop has already lost the credentials by leaving a.test. The redirect back restores them,
  // because the comparison is with the request's own URL and not with the hop before.
  Hop away{"GET", "http://b.test/y", false, false};
  auto back = nextHop(request, away, 302, "http://a.test/z");
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->with_credentials);

  // The bracket opens an IPv6 address that never closes, so the location cannot be parsed. That is
  // an error and not a final response.
  auto bad = nextHop(request, firstHop(request), 302, "http://[oops/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("failed to parse Location header \"http://[oops/\""))
      << bad.error().message();
}

TEST(EscapeSegment, KeepsTheListedBytesAndEscapesEveryOther) {
  // The first pair fixes the element type for the braced ones after it. A slash becomes %2F, so
  // text with a slash stays one path segment, and a percent sign becomes %25, so text that is
  // already escaped would be escaped again. Escaping goes byte by byte: the two UTF-8 bytes of "ü"
  // give %C3%BC.
  for (auto [text, want] : {std::pair{"Office", "Office"},
                            {"Dept 7/Desktops", "Dept%207%2FDesktops"},
                            {"a-_.~:@&=+$z", "a-_.~:@&=+$z"},
                            {"!'()*,;", "%21%27%28%29%2A%2C%3B"},
                            {"50%?#", "50%25%3F%23"},
                            {"B\xc3\xbcro", "B%C3%BCro"},
                            {"", ""}}) {
    EXPECT_EQ(escapeSegment(text), want) << text;
  }
}

TEST(ErrorForm, MethodWordAndQuotedUrl) {
  // An empty method counts as GET; the others keep their first letter and turn the rest to lower
  // case.
  for (auto [method, word] : {std::pair{"GET", "Get"},
                              {"POST", "Post"},
                              {"DELETE", "Delete"},
                              {"PATCH", "Patch"},
                              {"", "Get"}}) {
    EXPECT_EQ(methodWord(method), word);
  }
  Error canceled = exchangeError("POST", "https://h:8443/api/v1/x", ErrCanceled);
  EXPECT_EQ(canceled.message(), "Post \"https://h:8443/api/v1/x\": context canceled");
  // The added text does not hide the cause: a caller can still tell a cancellation from other
  // failures without reading the message.
  EXPECT_TRUE(is(canceled, ErrCanceled));
  // A password in the URL never reaches an error text.
  EXPECT_EQ(exchangeError("GET", "http://user:secret@h/x", Error("boom")).message(),
            "Get \"http://user:***@h/x\": boom");
  // Whatever its wording, the reason has to remain recognisable as a timeout.
  EXPECT_TRUE(is(timeoutReason(true), ErrTimeout));
}

TEST(ErrorForm, FieldsThatWouldBreakTheHeadAreRefusedBeforeConnecting) {
  auto client = Client::New({});
  ASSERT_TRUE(client);
  // A client that tried to connect here would report a connection failure, so the exact texts
  // below show that the fields are checked first.
  const std::string url = "http://127.0.0.1:1/";
  // A line break in a value would end the field and start another, here "Injected: 1". A field
  // name has to be a non-empty token, which rules out the space and the empty name.
  struct Case {
    Header field;
    std::string reason;
  } cases[] = {
      {{"X-Note", "a\r\nInjected: 1"}, "invalid header field value for \"X-Note\""},
      {{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {{"", "v"}, "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    BufferHandler handler(0);
    auto res = (*client)->Do({.url = url, .headers = {c.field}}, handler);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "Get \"" + url + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace varnel::httpclient::test
