// The per-connection time limits and graceful shutdown, with small limits so
// that every wait stays short and bounded.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>

#include "tests/http_server/client.hpp"
#include "tests/http_server/fixture.hpp"

namespace varnel::http::test {
namespace {

Task<void> hello(ResponseWriter& w, Request&) { co_await w.write("hello"); }

TEST(Limits, HeaderMustArriveInTime) {
  TestServer server(hello, [](ServerOptions& o) { o.header_timeout = 300ms; });
  Client silent(server.port());
  Client partial(server.port());
  partial.send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(partial.closedWithin(3s));
  EXPECT_TRUE(silent.closedWithin(3s));
}

TEST(Limits, IdleLimitIsSeparateFromTheHeaderLimit) {
  TestServer server(hello, [](ServerOptions& o) {
    o.header_timeout = 200ms;
    o.idle_timeout = 1500ms;
  });
  Client c(server.port());
  c.send(get("/"));
  EXPECT_EQ(c.read().body, "hello");
  // Longer than the header limit, well within the idle one.
  std::this_thread::sleep_for(600ms);
  c.send(get("/"));
  EXPECT_EQ(c.read().body, "hello");
  EXPECT_TRUE(c.closedWithin(5s));
}

// Runs a handler that reports the outcome of its body read or its writes.
struct Outcome {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  std::optional<std::string> wait() {
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

TEST(Limits, RequestBodyMustArriveInTime) {
  Outcome outcome;
  TestServer server(
      [&outcome](ResponseWriter&, Request& r) -> Task<void> {
        auto body = co_await readAll(r);
        outcome.promise.set_value(body ? "read " + *body : body.error().message());
      },
      [](ServerOptions& o) { o.read_timeout = 500ms; });
  Client c(server.port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten..");
  EXPECT_EQ(outcome.wait(), "i/o timeout");
  EXPECT_TRUE(c.closedWithin(3s));
}

TEST(Limits, ResponseMustBeTakenInTime) {
  Outcome outcome;
  TestServer server(
      [&outcome](ResponseWriter& w, Request&) -> Task<void> {
        const std::string block(1 << 16, 'x');
        // Far more than the socket buffers hold: the client never reads.
        for (int i = 0; i < 4096; ++i) {
          if (auto st = co_await w.write(block); !st) {
            outcome.promise.set_value(st.error().message());
            co_return;
          }
        }
        outcome.promise.set_value("all written");
      },
      [](ServerOptions& o) { o.write_timeout = 500ms; });
  Client c(server.port());
  c.send(get("/"));
  EXPECT_EQ(outcome.wait(), "i/o timeout");
}

// A body must average the minimum rate over its last window of waiting once
// the grace has passed; a trickle is cut, a steady body is not.
TEST(Limits, RequestBodyMustKeepAMinimumRate) {
  struct Case {
    std::size_t piece;  // bytes sent every 50 ms
    std::string outcome;
  };
  for (const Case& tc : {Case{10, "i/o timeout"}, Case{200, "read 6000"}}) {
    SCOPED_TRACE(tc.piece);
    Outcome outcome;
    TestServer server(
        [&outcome](ResponseWriter&, Request& r) -> Task<void> {
          auto body = co_await readAll(r);
          outcome.promise.set_value(body ? fmt::format("read {}", body->size())
                                         : body.error().message());
        },
        [](ServerOptions& o) {
          o.min_body_rate = {.bytes_per_second = 1000, .grace = 300ms, .window = 600ms};
        });
    Client c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n");
    for (std::size_t sent = 0; sent < 6000 && !c.closedWithin(50ms); sent += tc.piece) {
      try {
        c.send(std::string(tc.piece, 'b'));
      } catch (const std::runtime_error&) {
        break;  // closed meanwhile
      }
    }
    EXPECT_EQ(outcome.wait(), tc.outcome);
  }
}

// Time the handler spends between reads is the server's, not the client's.
TEST(Limits, HandlerTimeDoesNotCountAgainstTheBodyRate) {
  Outcome outcome;
  TestServer server(
      [&outcome](ResponseWriter&, Request& r) -> Task<void> {
        std::array<char, 1024> first;
        auto n = co_await r.body().read(first);
        co_await offload([] { std::this_thread::sleep_for(1s); });
        auto rest = co_await readAll(r);
        outcome.promise.set_value(n && rest ? fmt::format("read {}", *n + rest->size()) : "failed");
      },
      [](ServerOptions& o) {
        o.min_body_rate = {.bytes_per_second = 1000, .grace = 300ms, .window = 600ms};
      });
  Client c(server.port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8000\r\n\r\n" + std::string(8000, 'b'));
  EXPECT_EQ(outcome.wait(), "read 8000");
}

// A server of two connections whose /slow requests wait for release.
struct CappedServer {
  std::atomic<int> started{0};
  Gate release;
  TestServer server{[this](ResponseWriter& w, Request& r) -> Task<void> {
                      ++started;
                      if (r.path == "/slow") co_await offload([this] { release.wait(); });
                      co_await w.write("done " + r.path);
                    },
                    [](ServerOptions& o) {
                      o.threads = 1;
                      o.max_connections = 2;
                    }};
};

TEST(Limits, AtTheConnectionCapTheConnectionIdleLongestCloses) {
  CappedServer s;
  ASSERT_EQ(s.server.maxConnections(), 2u);
  Client first(s.server.port());
  Client second(s.server.port());
  first.send(get("/a"));
  EXPECT_EQ(first.read().body, "done /a");
  second.send(get("/b"));
  EXPECT_EQ(second.read().body, "done /b");
  Client third(s.server.port());
  third.send(get("/c"));
  EXPECT_EQ(third.read().body, "done /c");
  EXPECT_TRUE(first.closedWithin(2s));
  second.send(get("/b"));
  EXPECT_EQ(second.read().body, "done /b");
}

TEST(Limits, AtTheConnectionCapNewClientsWaitForABusyOne) {
  CappedServer s;
  Client a(s.server.port());
  Client b(s.server.port());
  a.send(get("/slow"));
  b.send(get("/slow"));
  for (int i = 0; i < 200 && s.started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.started, 2);
  Client c(s.server.port());  // waits in the listen queue
  c.send(get("/c"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.started, 2);
  s.release.open();
  EXPECT_EQ(a.read().body, "done /slow");
  EXPECT_EQ(b.read().body, "done /slow");
  EXPECT_EQ(c.read().body, "done /c");
}

// A server whose /slow requests wait inside blocking work until released.
struct SlowServer {
  Gate entered;
  Gate release;
  TestServer server{[this](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/slow") {
      co_await offload([this] {
        entered.open();
        release.wait();
      });
    }
    co_await w.write("done " + r.path);
  }};
};

// True once connecting to port is refused, within a bounded number of tries.
bool refusesConnections(unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    try {
      Client probe(port);
    } catch (const std::runtime_error&) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Shutdown, WaitsForRunningRequestsAndClosesIdleOnes) {
  SlowServer s;
  Client idle(s.server.port());
  idle.send(get("/fast"));
  EXPECT_EQ(idle.read().body, "done /fast");
  Client busy(s.server.port());
  busy.send(get("/slow"));
  ASSERT_TRUE(s.entered.wait());

  auto shutdown = std::async(std::launch::async, [&] { return s.server.shutdown(10s); });
  EXPECT_TRUE(idle.closedWithin(3s));
  EXPECT_TRUE(refusesConnections(s.server.port()));
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  s.release.open();
  auto r = busy.read();
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(s.server.stop());
}

TEST(Shutdown, DropsRequestsStillRunningAtTheDeadline) {
  SlowServer s;
  Client busy(s.server.port());
  busy.send(get("/slow"));
  ASSERT_TRUE(s.entered.wait());

  auto st = s.server.shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(busy.closedWithin(3s));  // dropped without an answer
  // serve() returns once the released work has ended on its closed connection.
  s.release.open();
  EXPECT_TRUE(s.server.stop());
}

}  // namespace
}  // namespace varnel::http::test
