// HTTP/2 over TLS at the level of the HTTP layer: ALPN, the request as
// handlers see it, responses identical to HTTP/1.1 ones, the header limit,
// trailers, failing handlers and 100-continue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "tests/http2/support.hpp"
#include "tests/http_server/client.hpp"

namespace varnel::http::test {
namespace {

// Answers what a handler sees of the request, one item per line.
Task<void> describeRequest(ResponseWriter& w, Request& r) {
  auto body = co_await readAll(r);
  std::string text = fmt::format(
      "{} {}\npath={} raw={} query={}\nproto={} tls={} length={}\nhost={}\ncookie={}\nmulti={}\n",
      r.method, r.target, r.path, r.raw_path, r.query, r.proto, r.tls, r.content_length,
      r.headers.get("Host"), r.headers.get("Cookie"), fmt::join(r.headers.values("X-Multi"), ","));
  text += body ? *body : "error: " + body.error().message();
  co_await w.write(text);
}

TEST(Http2, AlpnPrefersH2OverTls) {
  auto server = tlsServer(describeRequest);
  // Throws unless ALPN picks h2 among h2 and http/1.1.
  H2Client c(server.port(), trusting());
  EXPECT_EQ(c.fetch({}).status, 200);
  // curl serves as a second, independent client. Its body goes to /dev/null and -w prints just the
  // negotiated version, so the whole output is "2"; the doubled braces are fmt's escape for curl's
  // %{http_version}.
  auto out =
      run(fmt::format("curl -sS -m 10 --http2 --cacert {} -o /dev/null -w '%{{http_version}}' "
                      "https://127.0.0.1:{}/",
                      certFile(), server.port()));
  EXPECT_EQ(out, "2");
}

TEST(Http2, PlainHttpStaysHttp11) {
  TestServer server(describeRequest);
  const auto url = fmt::format("http://127.0.0.1:{}/x", server.port());
  // An offered upgrade to h2c is ignored.
  auto upgrade =
      run(fmt::format("curl -sS -m 10 --http2 -o /dev/null -w '%{{http_version}}' {}", url));
  EXPECT_EQ(upgrade, "1.1");
  // A client that starts with the HTTP/2 preface gets no HTTP/2 answer.
  auto prior = run(fmt::format(
      "curl -sS -m 10 --http2-prior-knowledge -o /dev/null -w '%{{http_version}}' {} 2>/dev/null",
      url));
  EXPECT_NE(prior, "2");
}

TEST(Http2, RequestAsHandlersSeeIt) {
  auto server = tlsServer(describeRequest);
  H2Client c(server.port(), trusting());
  // The two cookie fields are sent apart, with x-multi between them, and must reach the handler as
  // one value joined by "; ", while the repeated x-multi stays two values. The target keeps its
  // escapes; path is decoded (%20 to a space) and the query begins after the question mark.
  const auto posted = c.fetch({.method = "POST",
                               .path = "/a%20b/c?q=1&r",
                               .headers = {{"cookie", "a=1"},
                                           {"x-multi", "one"},
                                           {"cookie", "b=2"},
                                           {"x-multi", "two"},
                                           {"content-length", "5"}},
                               .body = "hello"});
  EXPECT_EQ(posted.body, fmt::format("POST /a%20b/c?q=1&r\npath=/a b/c raw=/a%20b/c query=q=1&r\n"
                                     "proto=HTTP/2.0 tls=true length=5\nhost={}\n"
                                     "cookie=a=1; b=2\nmulti=one,two\nhello",
                                     authority(server.port())));
  // A body without a declared length has none; a request without a body has
  // length 0.
  const auto streamed = c.fetch({.method = "PUT", .path = "/s", .generate = patternBody(3)});
  // The newline in the searched text keeps -1 from matching a longer number. The three pattern
  // bytes are "aho": offsets 0, 1 and 2 give 0, 7 and 14 past 'a'.
  EXPECT_NE(streamed.body.find("length=-1\n"), std::string::npos) << streamed.body;
  EXPECT_TRUE(streamed.body.ends_with("\n" + pattern(3))) << streamed.body;
  const auto got = c.fetch({.path = "/g"});
  EXPECT_NE(got.body.find("length=0\n"), std::string::npos) << got.body;
}

// One handler per response shape, and the same requests over HTTP/1.1 and
// h2: status, header fields and bytes must agree.
class SameAnswers : public ::testing::Test {
 protected:
  // mkstemp writes the chosen name into the array, so it can't be a constant. The file is unlinked
  // at once and lives on through fd_ until TearDown closes it, so nothing stays in /tmp even if a
  // test fails.
  void SetUp() override {
    char name[] = "/tmp/varnel-h2-fileXXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    // The size must equal the 200000 that the /file branch passes to serveContent, and the ranges
    // in the test are chosen against it.
    const std::string content = pattern(200000);
    ASSERT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  void TearDown() override { ::close(fd_); }

  // The descriptor is captured by value, but the coroutine reads it from the lambda object, so
  // that object must outlive every task it has started. A path without a branch writes nothing.
  Handler handler() const {
    return [fd = fd_](ResponseWriter& w, Request& r) -> Task<void> {
      Headers& h = w.headers();
      if (r.path == "/small") {
        co_await w.write("hello");
      } else if (r.path == "/large") {
        for (int i = 0; i < 3; ++i) co_await w.write(std::string(5000, 'x'));
      } else if (r.path == "/declared") {
        h.set("Content-Length", "20000");
        for (int i = 0; i < 4; ++i) co_await w.write(std::string(5000, 'y'));
      } else if (r.path == "/nocontent") {
        co_await w.writeHeader(204);
      } else if (r.path == "/notmodified") {
        // A 304 may state the length a full answer would have, but carries no body; a client must
        // not wait for these 100 bytes.
        h.set("Content-Length", "100");
        co_await w.writeHeader(304);
      } else if (r.path == "/file") {
        // The if-match, if-none-match and if-range cases are measured against this tag: "v1"
        // matches it, "v0" and "v2" don't.
        h.set("ETag", "\"v1\"");
        co_await serveContent(w, r, "data.bin", Time{1714557600, 0}, fd, 200000);
      } else if (r.path == "/plain") {
        co_await plainError(w, 404, "404 page not found");
      } else if (r.path == "/redirect") {
        co_await redirect(w, r, "elsewhere?x=1", 301);
      } else if (r.path == "/hop") {
        // These four fields belong to an HTTP/1.1 connection and are not allowed in HTTP/2, so
        // they must vanish from the h2 answer. X-Kept must stay, with its CR and LF each turned
        // into a space so that the value can't start a new header line.
        h.set("Keep-Alive", "timeout=5");
        h.set("Upgrade", "websocket");
        h.set("Proxy-Connection", "keep-alive");
        h.set("Transfer-Encoding", "gzip");
        h.set("X-Kept", "line\r\nbreak");
        co_await w.write("hop");
      }
    };
  }

  int fd_ = -1;
};

// Fields as both protocols should send them: names in lower case, without
// Date and the fields that only HTTP/1.1 connections have.
Fields comparable(const Fields& fields) {
  Fields out;
  for (auto [name, value] : fields) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "date" || name == "connection" || name == "transfer-encoding" ||
        name == "keep-alive" || name == "upgrade" || name == "proxy-connection") {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

// A multipart boundary is random per response.
std::string withoutBoundary(std::string text, const std::string& content_type) {
  // All text after "boundary=" (9 characters) is taken as the boundary, so it has to be the last
  // parameter: "multipart/byteranges; boundary=abc" gives "abc". A type without one leaves the
  // text as it is.
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return text;
  const std::string boundary = content_type.substr(at + 9);
  for (auto p = text.find(boundary); p != std::string::npos; p = text.find(boundary)) {
    text.replace(p, boundary.size(), "BOUNDARY");
  }
  return text;
}

TEST_F(SameAnswers, OverBothProtocols) {
  auto server = tlsServer(handler());
  struct Case {
    std::string method, path;
    Fields headers;
  };
  // The test compares the two protocols with each other and states no expected status here, so a
  // new case needs only a request. With 200000 bytes in the file, "bytes=300000-" starts past the
  // end.
  const std::vector<Case> cases = {
      {"GET", "/small", {}},
      {"HEAD", "/small", {}},
      {"GET", "/large", {}},
      {"HEAD", "/large", {}},
      {"GET", "/declared", {}},
      {"GET", "/nocontent", {}},
      {"GET", "/notmodified", {}},
      {"GET", "/file", {}},
      {"HEAD", "/file", {}},
      {"GET", "/file", {{"range", "bytes=0-99"}}},
      {"GET", "/file", {{"range", "bytes=10-19,100-109"}}},
      {"GET", "/file", {{"range", "bytes=300000-"}}},
      {"GET", "/file", {{"range", "bytes=0-9"}, {"if-range", "\"v0\""}}},
      {"GET", "/file", {{"if-none-match", "\"v1\""}}},
      {"HEAD", "/file", {{"if-match", "\"v2\""}}},
      {"GET", "/plain", {}},
      {"GET", "/redirect", {}},
      {"GET", "/hop", {}},
  };
  H2Client h2(server.port(), trusting());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path +
                 (tc.headers.empty() ? "" : " " + tc.headers[0].second));
    // Each case gets a fresh HTTP/1.1 connection that offers just http/1.1 in ALPN, while all h2
    // requests share one connection.
    Client h1(server.port(), {certFile(), {"http/1.1"}});
    std::string extra;
    for (const auto& [name, value] : tc.headers) extra += name + ": " + value + "\r\n";
    h1.send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    // An answer to HEAD can announce a length but has no body, so the reader has to be told.
    const Response one = h1.read(tc.method == "HEAD");
    const H2Response two = h2.fetch({.method = tc.method, .path = tc.path, .headers = tc.headers});

    EXPECT_EQ(two.error_code, 0u);
    EXPECT_EQ(two.status, one.status);
    const std::string type = two.header("content-type");
    EXPECT_EQ(withoutBoundary(two.body, type),
              withoutBoundary(one.body, one.header("Content-Type")));
    Fields h1_fields = comparable(one.headers), h2_fields = comparable(two.headers);
    for (auto& f : h1_fields) f.second = withoutBoundary(f.second, one.header("Content-Type"));
    for (auto& f : h2_fields) f.second = withoutBoundary(f.second, type);
    EXPECT_EQ(h2_fields, h1_fields);
    // comparable() dropped Date, which may differ by a second, and the connection fields, so these
    // are checked on the unfiltered answer.
    EXPECT_TRUE(two.has("date"));
    for (const char* own :
         {"connection", "keep-alive", "upgrade", "proxy-connection", "transfer-encoding"}) {
      EXPECT_FALSE(two.has(own)) << own;
    }
  }
  EXPECT_EQ(h2.fetch({.path = "/hop"}).header("x-kept"), "line  break");
}

Task<void> countFields(ResponseWriter& w, Request& r) {
  co_await w.write(std::to_string(r.headers.values("x-big").size()));
}

TEST(Http2, HeaderLimit) {
  std::atomic<int> handled{0};
  auto server = tlsServer([&handled](ResponseWriter& w, Request& r) -> Task<void> {
    ++handled;
    auto body = co_await readAll(r);
    co_await countFields(w, r);
  });
  H2Client c(server.port(), trusting());
  // A block of many large fields, counted as in HTTP/1.1 (name, value and 4).
  auto fields = [](int n) {
    // Each field counts 5 + 60000 + 4 = 60009 bytes, so 17 make 1,020,153 and 18 make 1,080,162;
    // the limit is expected between the two. Each value repeats its own letter, from a on.
    Fields f;
    for (int i = 0; i < n; ++i) f.emplace_back("x-big", std::string(60000, 'a' + i));
    return f;
  };
  const auto within = c.fetch({.path = "/", .headers = fields(17)});  // 1,020,000 bytes
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.body, "17");

  const auto over = c.fetch({.path = "/", .headers = fields(18)});
  EXPECT_EQ(over.status, 431);
  EXPECT_EQ(over.body, "431 Request Header Fields Too Large\n");
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.header("x-content-type-options"), "nosniff");
  // Still 1: the server answered the oversized request without calling the handler. The check has
  // to come before the trailers request, whose small header block may let the handler start.
  EXPECT_EQ(handled, 1);

  // Trailers come when the answer may be on its way: the stream is reset.
  const auto trailers =
      c.fetch({.method = "POST", .path = "/", .body = "x", .trailers = fields(18)});
  EXPECT_EQ(trailers.error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // The connection still serves.
  EXPECT_EQ(c.fetch({.path = "/"}).status, 200);
}

TEST(Http2, FailingHandlerResetsItsStreamOnly) {
  auto server = tlsServer([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    co_await w.write("fine");
  });
  H2Client c(server.port(), trusting());
  const auto failed = c.fetch({.path = "/throw"});
  // Status 0 means that no response header arrived: the client gets a reset, not a 500.
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.fetch({.path = "/ok"}).body, "fine");
}

TEST(Http2, ContinueIsSentWhenTheHandlerReads) {
  auto server = tlsServer([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/read") {
      auto body = co_await readAll(r);
      const std::string text = body ? *body : "error";
      co_await w.write(text);
    } else {
      co_await w.write("unread");
    }
  });
  H2Client c(server.port(), trusting());
  const Fields expect = {{"expect", "100-continue"}};
  const auto read = c.fetch({.method = "POST", .path = "/read", .headers = expect, .body = "data"});
  // Exactly one interim answer is expected, and just for the handler that reads; /unread answers
  // without touching the body, so no 100 may come.
  EXPECT_EQ(read.interim, std::vector<int>{100});
  EXPECT_EQ(read.body, "data");
  const auto unread =
      c.fetch({.method = "POST", .path = "/unread", .headers = expect, .body = "data"});
  EXPECT_TRUE(unread.interim.empty());
  EXPECT_EQ(unread.body, "unread");
}

}  // namespace
}  // namespace varnel::http::test
