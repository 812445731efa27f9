// The client against a scripted server in the test process: connection
// reuse, fresh connections, TLS verification, the time limit, cancellation,
// the body cap, request bodies, redirects and a proxy from the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/httpclient/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpclient::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Throws instead of returning the error, because gtest's ASSERT macros need a function that
// returns void. An exception still fails just the test that called it.
std::unique_ptr<Client> newClient(Options options = {}) {
  auto client = Client::New(options);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// A handler that counts the heads it sees and keeps the body.
class Recorder : public BufferHandler {
 public:
  explicit Recorder(std::int64_t limit = 64 << 20) : BufferHandler(limit) {}
  // The base class's result is passed on unchanged: it is the number of body bytes the handler
  // will take, so counting does not alter the exchange.
  Result<std::int64_t> head(const Response& response) override {
    ++heads;
    return BufferHandler::head(response);
  }
  int heads = 0;
};

// Bytes that differ from one position to the next, so that a shifted or
// repeated piece shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The letters repeat every 23 bytes, which shares no factor with a power of two. A piece
  // misplaced by a buffer's size therefore shows: 16384 % 23 is 8, so the letters would be off by
  // eight.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

TEST(Exchange, KeepsOneConnectionForSuccessiveExchanges) {
  TestServer server([](const Received& r) {
    return Reply{.headers = {{"X-Echo", r.target}}, .body = "hi " + r.target, .interim = true};
  });
  auto client = newClient();
  for (std::string path : {"/one", "/two"}) {
    SCOPED_TRACE(path);
    Recorder handler;
    auto res = client->Do({.url = server.url(path)}, handler);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->url, server.url(path));
    // Looked up in lower case although the server sends "X-Echo": header names match regardless of
    // case.
    EXPECT_EQ(res->header("x-echo"), path);
    // The interim 103 head never reaches the handler.
    EXPECT_EQ(handler.heads, 1);
    EXPECT_EQ(res->header("Link"), "");
    EXPECT_EQ(handler.text(), "hi " + path);
  }
  EXPECT_EQ(server.connections(), 1);
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  // The second request names the same connection as the first; connections are numbered from one.
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[1].method, "GET");
}

TEST(Exchange, HandlerErrorsComeBackUnchanged) {
  TestServer server([](const Received&) { return Reply{.body = "body"}; });
  auto client = newClient();
  // Refuses at one of two points. With in_head false, head() admits 100 bytes, more than the four
  // that come, so the exchange gets as far as body().
  struct Refusing : ResponseHandler {
    bool in_head;
    explicit Refusing(bool in_head) : in_head(in_head) {}
    Result<std::int64_t> head(const Response&) override {
      if (in_head) return fail(Error("not wanted"));
      return 100;
    }
    Status body(std::string_view) override { return fail(Error("disk full")); }
  };
  for (bool in_head : {true, false}) {
    Refusing handler(in_head);
    auto res = client->Do({.url = server.url("/")}, handler);
    ASSERT_FALSE(res);
    // The whole text is compared: a handler's own error gets no "Get \"url\": " in front, unlike
    // the errors of the exchange itself.
    EXPECT_EQ(res.error().message(), in_head ? "not wanted" : "disk full");
  }
}

// The server drops the first report it reads, as a server does that closes a
// kept-alive connection just as the request arrives. libcurl sends a request
// again after that on a reused connection; a fresh connection is never
// retried, so the report arrives once and the exchange fails.
TEST(Exchange, FreshConnectionSendsTheRequestOnce) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh" : "reused");
    // Declared before the server whose handler refers to it, so it outlives that handler. It is
    // atomic because the handler may run on another thread than the test.
    std::atomic<int> reports = 0;
    TestServer server([&](const Received& r) {
      if (r.target == "/report" && reports++ == 0) return Reply{.drop = true};
      return Reply{.status = 204};
    });
    auto client = newClient();
    BufferHandler warm(0);
    // Leaves an open connection behind. Without it the report would go out on a new connection in
    // both rounds, and the reused case would not be tested.
    ASSERT_TRUE(client->Do({.url = server.url("/warm")}, warm));
    BufferHandler handler(0);
    auto res = client->Do(
        {.method = "POST", .url = server.url("/report"), .body = "{}", .fresh_connection = fresh},
        handler);
    // Reused: the first report is dropped, the repeat gets the 204, which makes two. Fresh: the
    // one report is dropped and the exchange ends with an error.
    EXPECT_EQ(reports.load(), fresh ? 1 : 2);
    EXPECT_EQ(res.has_value(), !fresh);
  }
}

TEST(Exchange, VerifiesTheCertificateUnlessToldNotTo) {
  varnel::testing::TempDir dir;
  TlsFiles tls = makeCertificate(dir.path());
  TestServer server([](const Received&) { return Reply{.body = "secure"}; }, &tls);
  const std::string url = server.url("/x");

  BufferHandler refused(100);
  auto res = newClient()->Do({.url = url}, refused);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("Get \"" + url + "\": "));
  EXPECT_NE(res.error().message().find("certificate"), std::string::npos) << res.error().message();
  // Verification fails during the TLS handshake, before any request is sent, so the server has no
  // request to show.
  EXPECT_TRUE(server.received().empty());

  BufferHandler accepted(100);
  auto ok = newClient({.insecure_skip_verify = true})->Do({.url = url}, accepted);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(accepted.text(), "secure");
}

TEST(Exchange, TimeLimitCoversTheWholeBody) {
  // Each pause of 200 ms is shorter than the client's limit of 300 ms, but the ten pieces together
  // take about 1.8 s. A limit that started again with each piece would never run out here.
  TestServer server(
      [](const Received&) { return Reply{.body = "0123456789", .pieces = 10, .pause = 200ms}; });
  const std::string url = server.url("/slow");
  auto client = newClient({.timeout_ns = 300'000'000});
  BufferHandler handler(100);
  auto start = Clock::now();
  auto res = client->Do({.url = url}, handler);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout));
  EXPECT_EQ(res.error().message(), "Get \"" + url + "\": timeout exceeded while reading body");
  // Well above the 300 ms limit to allow for a slow machine, yet below the time the full body
  // needs, so waiting for the end of the body would fail this.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_LT(handler.text().size(), 10u);
}

TEST(Exchange, StopRequestAbortsAtOnce) {
  TestServer server(
      [](const Received&) { return Reply{.body = "0123456789", .pieces = 10, .pause = 1000ms}; });
  const std::string url = server.url("/slow");
  auto client = newClient();

  // The stop comes from another thread while the client waits for the second
  // piece, well before it is due.
  struct FirstPiece : BufferHandler {
    FirstPiece() : BufferHandler(100) {}
    Status body(std::string_view piece) override {
      // Checked before the base class appends the piece, so it holds for the first piece only.
      // Setting a promise a second time would throw.
      if (text().empty()) arrived.set_value();
      return BufferHandler::body(piece);
    }
    std::promise<void> arrived;
  } handler;
  std::stop_source source;
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    // The wait is bounded so that join() below returns even if the exchange fails before any piece
    // arrives.
    if (handler.arrived.get_future().wait_for(5s) != std::future_status::ready) return;
    // Gives the client time to take in the first piece and go back to waiting, so that the stop
    // meets a blocked exchange.
    std::this_thread::sleep_for(100ms);
    stopped_at = Clock::now();
    source.request_stop();
  });
  auto res = client->Do({.url = url}, handler, source.get_token());
  // Taken before the join, so that the time the other thread needs to end is not counted.
  auto returned = Clock::now();
  // Has to come before the first ASSERT, which may return from the test: destroying a thread that
  // is still joinable ends the process. It also makes reading stopped_at free of a race.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled));
  EXPECT_EQ(res.error().message(), "Get \"" + url + "\": context canceled");
  EXPECT_EQ(handler.text(), "0");
  // The next piece is due about 900 ms after the stop, so returning within 500 ms means that the
  // client did not wait for it.
  EXPECT_LT(returned - stopped_at, 500ms);

  // Stopped before it starts: nothing is sent, and the client stays usable.
  BufferHandler unused(0);
  // The token comes from the source that was already stopped, and the server's count of one
  // request below is still the one for /slow.
  auto early = client->Do({.url = server.url("/never")}, unused, source.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(is(early.error(), ErrCanceled));
  EXPECT_EQ(server.received().size(), 1u);
  TestServer other([](const Received&) { return Reply{.body = "fine"}; });
  BufferHandler after(100);
  ASSERT_TRUE(client->Do({.url = other.url("/")}, after));
  EXPECT_EQ(after.text(), "fine");
}

// The handler's limit: exactly that many bytes arrive and the exchange
// succeeds; a cut body closes its connection, a body within the limit keeps
// it for the next exchange.
TEST(Exchange, BodyStopsAtTheHandlersLimit) {
  const std::string big = pattern(1 << 20);
  struct Case {
    std::int64_t limit;
    std::size_t delivered;
    // Connections after both exchanges. With a limit of 1000 the rest of the big body is never
    // read, so its connection cannot carry the next response and a second one is opened. A limit
    // equal to the size cuts nothing and leaves one.
    int connections;
  } cases[] = {
      {0, 0, 2},
      {1000, 1000, 2},
      {static_cast<std::int64_t>(big.size()), big.size(), 1},
      {static_cast<std::int64_t>(big.size()) + 1, big.size(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TestServer server(
        [&](const Received& r) { return Reply{.body = r.target == "/big" ? big : "small"}; });
    auto client = newClient();
    BufferHandler capped(c.limit);
    auto res = client->Do({.url = server.url("/big")}, capped);
    // Reaching the limit is not an error, even at 0, where no body byte is delivered.
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(capped.text(), big.substr(0, c.delivered));

    BufferHandler next(100);
    auto again = client->Do({.url = server.url("/small")}, next);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(next.text(), "small");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// A reader that hands out text in pieces of at most `step` bytes.
BodyReader readerOf(std::string text, std::size_t step) {
  // Held through a shared pointer, so copies of the reader share one position: a copied request
  // goes on where the other stopped and does not start over. It also lets the lambda advance
  // without being mutable.
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), step, at](std::span<char> buf) -> Result<std::size_t> {
    // The smallest of the three bounds wins, and 0 at the end of the text marks the end of the
    // body. With room for 7000 bytes a call, 300 * 1024 = 307200 bytes leave as 43 full pieces and
    // one of 6200.
    std::size_t n = std::min({step, buf.size(), text.size() - *at});
    std::copy_n(text.data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

TEST(Exchange, RequestBodiesGoOutAsSent) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    bool reader;
    // An empty PUT still announces a length of 0, while a GET without a body announces none. A
    // reader's length is not known in advance, so even an empty one goes out chunked.
    std::string content_length;  // "" when none goes out
  } cases[] = {
      {"reader", "POST", pattern(300 * 1024), true, ""},
      {"empty-reader", "PUT", "", true, ""},
      {"large-text", "POST", pattern(2 << 20), false, std::to_string(2 << 20)},
      {"empty-put", "PUT", "", false, "0"},
      {"get", "GET", "", false, ""},
  };
  TestServer server([](const Received&) { return Reply{.status = 201, .body = "stored"}; });
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{.method = c.method, .url = server.url("/" + c.name)};
    if (c.reader) {
      request.reader = readerOf(c.body, 7000);
    } else {
      request.body = c.body;
    }
    BufferHandler handler(100);
    auto res = client->Do(request, handler);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    // One server takes the requests of all the cases in turn, so the last one recorded belongs to
    // this case.
    auto got = server.received().back();
    EXPECT_EQ(got.method, c.method);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not megabytes of body.
    EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes arrived";
    EXPECT_EQ(got.header("Content-Length"), c.content_length);
    EXPECT_EQ(got.header("Transfer-Encoding"), c.reader ? "chunked" : "");
    // Neither a wait for 100 Continue nor a form type that nobody asked for.
    EXPECT_FALSE(got.has("Expect"));
    EXPECT_FALSE(got.has("Content-Type"));
  }
}

TEST(Exchange, ReaderErrorFailsTheExchangeWithItsText) {
  TestServer server([](const Received&) { return Reply{}; });
  const std::string url = server.url("/upload");
  int calls = 0;
  Request request{.method = "POST", .url = url};
  request.reader = [&calls](std::span<char> buf) -> Result<std::size_t> {
    // The first call delivers a byte and the second fails, so the error strikes with the body
    // already begun and not at its start.
    if (calls++ > 0) return fail(Error("read backup.zip: input/output error"));
    buf[0] = 'x';
    return 1;
  };
  Recorder handler;
  auto res = newClient()->Do(request, handler);
  ASSERT_FALSE(res);
  // Unlike a handler's error, the reader's is put behind the method and the URL.
  EXPECT_EQ(res.error().message(), "Post \"" + url + "\": read backup.zip: input/output error");
  EXPECT_EQ(handler.heads, 0);
}

// Redirects: /to?URL answers 302 to URL, /chain/N redirects N times, /loop
// never ends, /status/S answers S towards /landing; anything else tells what
// it received.
Reply redirector(const Received& r) {
  auto redirect = [](int status, std::string location) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}, .body = "moved"};
  };
  if (r.target.starts_with("/to?")) return redirect(302, r.target.substr(4));
  if (r.target.starts_with("/chain/")) {
    // Counts down to 0, which no longer redirects but falls through to the plain answer at the
    // end: /chain/2 leads to /chain/1, then /chain/0.
    int left = std::stoi(r.target.substr(7));
    if (left > 0) return redirect(302, "/chain/" + std::to_string(left - 1));
  }
  if (r.target.starts_with("/loop/")) {
    return redirect(302, "/loop/" + std::to_string(std::stoi(r.target.substr(6)) + 1));
  }
  if (r.target.starts_with("/status/")) return redirect(std::stoi(r.target.substr(8)), "/landing");
  // Reports the request as it arrived, so a test can read from the body what survived the
  // redirect. A missing header shows as nothing after its "=".
  return Reply{.body = fmt::format("{} auth={} length={} body={}", r.method,
                                   r.header("Authorization"), r.header("Content-Length"), r.body)};
}

TEST(Redirects, AuthorizationStaysWithItsOrigin) {
  varnel::testing::TempDir dir;
  TlsFiles tls = makeCertificate(dir.path());
  TestServer origin(redirector);
  TestServer other_port(redirector);
  TestServer secure(redirector, &tls);
  // The first target has the origin's scheme, host and port and keeps the header. The "localhost"
  // one reaches the same server under another host name, which is enough to lose it.
  struct Case {
    std::string target;
    std::string auth;
  } cases[] = {
      {origin.url("/same"), "Bearer secret"},
      {other_port.url("/port"), ""},
      {origin.url("/host", "localhost"), ""},
      {secure.url("/scheme"), ""},
  };
  // Needed for the https target, whose certificate was made for this test and would fail
  // verification.
  auto client = newClient({.insecure_skip_verify = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder handler;
    auto res = client->Do(
        {.url = origin.url("/to?" + c.target), .headers = {{"Authorization", "Bearer secret"}}},
        handler);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->url, c.target);
    // The 302 is handled inside the client; the handler sees only the head of the final response.
    EXPECT_EQ(handler.heads, 1);
    EXPECT_EQ(handler.text(), "GET auth=" + c.auth + " length= body=");
  }
}

TEST(Redirects, TenAreFollowedAndTheEleventhFails) {
  TestServer server(redirector);
  auto client = newClient();
  Recorder handler;
  auto res = client->Do({.url = server.url("/chain/10")}, handler);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->url, server.url("/chain/0"));
  EXPECT_EQ(handler.heads, 1);
  // The first request and ten redirects, from /chain/10 down to /chain/0, make eleven.
  EXPECT_EQ(server.received().size(), 11u);
  // The redirects' bodies were small enough to keep the connection.
  EXPECT_EQ(server.connections(), 1);

  Recorder looping;
  auto loop = client->Do({.url = server.url("/loop/0")}, looping);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "Get \"" + server.url("/loop/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(looping.heads, 0);
  // Eleven more: /loop/0 to /loop/10 are requested, and the redirect that /loop/10 answers is the
  // eleventh, which is not followed. The error therefore names /loop/10 and not /loop/11.
  EXPECT_EQ(server.received().size(), 22u);
}

TEST(Redirects, PostTurnsIntoGetExceptOn307And308) {
  TestServer server(redirector);
  auto client = newClient();
  // When the method turns into GET the body goes with it, and so does its Content-Length. 307 and
  // 308 send the four bytes of "data" again.
  struct Case {
    int status;
    std::string landed;
  } cases[] = {
      {301, "GET auth= length= body="},       {302, "GET auth= length= body="},
      {303, "GET auth= length= body="},       {307, "POST auth= length=4 body=data"},
      {308, "POST auth= length=4 body=data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    BufferHandler handler(1000);
    auto res = client->Do(
        {.method = "POST", .url = server.url(fmt::format("/status/{}", c.status)), .body = "data"},
        handler);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->url, server.url("/landing"));
    EXPECT_EQ(handler.text(), c.landed);
  }

  // A streamed body cannot be sent twice: the 307 is the answer.
  Request streamed{.method = "POST", .url = server.url("/status/307")};
  streamed.reader = readerOf("data", 4);
  BufferHandler handler(1000);
  auto res = client->Do(streamed, handler);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 307);
  // Since the redirect is the final answer here, its own body reaches the handler.
  EXPECT_EQ(handler.text(), "moved");
}

TEST(Proxy, HttpProxyFromTheEnvironmentCarriesTheRequest) {
  // A request through an HTTP proxy carries the absolute URL as its target, where a direct one has
  // only the path. The proxy echoes both target and Host to show this.
  TestServer proxy([](const Received& r) {
    return Reply{.body = fmt::format("{} {} host={}", r.method, r.target, r.header("Host"))};
  });
  // Upper case wins: the lower-case proxy would refuse the connection.
  ProxyEnv env({{"HTTP_PROXY", proxy.url("")}, {"http_proxy", "http://127.0.0.1:1"}});
  BufferHandler handler(1000);
  // Names under .test are reserved and do not resolve in public DNS, so an answer has to come from
  // the proxy.
  auto res = newClient()->Do({.url = "http://varnel-proxied.test/path?q=1"}, handler);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(handler.text(), "GET http://varnel-proxied.test/path?q=1 host=varnel-proxied.test");
}

}  // namespace
}  // namespace varnel::httpclient::test
