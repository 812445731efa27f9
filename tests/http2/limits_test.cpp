// The time limits of HTTP/2 connections and streams, an oversized body, and
// graceful shutdown with GOAWAY; small limits keep every wait short.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "tests/http2/support.hpp"

namespace varnel::http::test {
namespace {

using namespace std::chrono_literals;

Task<void> hello(ResponseWriter& w, Request&) { co_await w.write("hello"); }

bool endsWithin(H2Client& c, std::chrono::milliseconds limit) {
  return c.runUntil([&c] { return c.ended(); }, limit);
}

TEST(Http2Limits, FirstRequestAndIdleConnections) {
  auto server = tlsServer(hello, [](ServerOptions& o) {
    o.header_timeout = 300ms;
    o.idle_timeout = 1500ms;
  });
  H2Client silent(server.port(), trusting());
  EXPECT_TRUE(endsWithin(silent, 3s));

  H2Client c(server.port(), trusting());
  EXPECT_EQ(c.fetch({}).body, "hello");
  // Longer than the header limit, well within the idle one.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(c.fetch({}).body, "hello");
  EXPECT_TRUE(endsWithin(c, 5s));
}

TEST(Http2Limits, HeaderBlockMustCompleteInTime) {
  auto server = tlsServer(hello, [](ServerOptions& o) {
    o.header_timeout = 300ms;
    o.idle_timeout = 30s;
  });
  H2Client c(server.port(), trusting());
  EXPECT_EQ(c.fetch({}).body, "hello");
  // HEADERS for stream 3 without END_HEADERS (:method GET, :scheme https,
  // :path / from the static table), and no CONTINUATION after it.
  c.sendRaw(std::string("\x00\x00\x03\x01\x00\x00\x00\x00\x03\x82\x87\x84", 12));
  EXPECT_TRUE(endsWithin(c, 3s));
}

// What a handler saw of its body read or its writes, once it tells.
struct Report {
  Gate told;
  std::string text;
  void tell(std::string what) {
    text = std::move(what);
    told.open();
  }
  std::string heard() { return told.wait() ? text : "nothing"; }
};

// A stalled body ends its stream, by the read limit or by the minimum body
// rate.
TEST(Http2Limits, RequestBodyMustArriveInTime) {
  const std::vector<std::function<void(ServerOptions&)>> limits = {
      [](ServerOptions& o) { o.read_timeout = 500ms; },
      [](ServerOptions& o) {
        o.min_body_rate = {.bytes_per_second = 1000, .grace = 300ms, .window = 600ms};
      },
  };
  for (const auto& limit : limits) {
    Report report;
    auto server = tlsServer(
        [&report](ResponseWriter& w, Request& r) -> Task<void> {
          if (r.path == "/up") {
            auto body = co_await readAll(r);
            report.tell(body ? "read " + *body : body.error().message());
          }
          co_await w.write("done");
        },
        limit);
    H2Client c(server.port(), trusting());
    // Ten bytes, then the body pauses for good.
    bool given = false;
    const auto id =
        c.submit({.method = "POST",
                  .path = "/up",
                  .generate = [&given](std::span<char> buf) -> std::optional<std::size_t> {
                    if (given) return std::nullopt;
                    given = true;
                    std::fill_n(buf.begin(), 10, 'x');
                    return 10;
                  }});
    ASSERT_TRUE(c.runUntil([&] { return c.response(id).closed; }, 5s));
    EXPECT_EQ(report.heard(), "i/o timeout");
    EXPECT_EQ(c.response(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    // Only the stream ended.
    EXPECT_EQ(c.fetch({}).body, "done");
  }
}

TEST(Http2Limits, ResponseMustBeTakenInTime) {
  Report report;
  auto server = tlsServer(
      [&report](ResponseWriter& w, Request&) -> Task<void> {
        // 256 MiB: far more than the client's window and the stream's buffer.
        const std::string block(1 << 16, 'x');
        Status st;
        for (int i = 0; i < 4096 && st; ++i) st = co_await w.write(block);
        report.tell(st ? "all written" : st.error().message());
      },
      [](ServerOptions& o) { o.write_timeout = 500ms; });
  H2ClientOptions small = trusting();
  small.window = 65535;
  H2Client c(server.port(), small);
  const auto id = c.submit({});
  c.sendPending();  // and never read
  EXPECT_EQ(report.heard(), "i/o timeout");
  ASSERT_TRUE(c.runUntil([&] { return c.response(id).closed; }, 5s));
  EXPECT_EQ(c.response(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
}

TEST(Http2Limits, OversizedBodyIsAnsweredAndItsStreamReset) {
  auto server = tlsServer([](ResponseWriter& w, Request& r) -> Task<void> {
    r.limitBody(1000);
    auto body = co_await readAll(r);
    if (body) {
      co_await w.write("read");
      co_return;
    }
    const std::string text = body.error().message();
    co_await w.writeHeader(is(body.error(), ErrBodyTooLarge) ? 413 : 500);
    co_await w.write(text);
  });
  H2Client c(server.port(), trusting());
  constexpr std::uint64_t kSize = 8 << 20;
  const auto id = c.submit({.method = "POST", .path = "/up", .generate = patternBody(kSize)});
  ASSERT_TRUE(c.runUntil([&] { return c.response(id).closed; }, 10s));
  const auto& r = c.response(id);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "http: request body too large");
  EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_LT(c.bodySent(id), kSize);
  // The connection stays.
  EXPECT_EQ(c.fetch({.method = "POST", .path = "/small", .body = "tiny"}).body, "read");
}

// A server whose /slow requests wait inside blocking work until released.
struct SlowServer {
  Gate release;
  std::atomic<bool> entered{false};
  std::atomic<int> late{0};
  TestServer server = tlsServer([this](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/late") ++late;
    if (r.path == "/slow") {
      co_await offload([this] {
        entered = true;
        release.wait();
      });
    }
    const std::string text = "done " + r.path;
    co_await w.write(text);
  });
};

TEST(Http2Shutdown, GoawayLetsRunningStreamsFinishAndRefusesNewOnes) {
  SlowServer s;
  H2Client c(s.server.port(), trusting());
  EXPECT_EQ(c.fetch({.path = "/fast"}).body, "done /fast");
  const auto slow = c.submit({.path = "/slow"});
  ASSERT_TRUE(c.runUntil([&] { return s.entered.load(); }, 5s));
  c.runUntil([] { return false; }, 100ms);  // nothing else is on its way

  auto shutdown = std::async(std::launch::async, [&] { return s.server.shutdown(10s); });
  // GOAWAY has arrived but is not read yet: a stream opened now crosses it.
  ASSERT_TRUE(c.readable(3s));
  const auto late = c.submit({.path = "/late"});
  c.sendPending();
  ASSERT_TRUE(c.runUntil([&] { return c.goaway().has_value(); }, 3s));
  EXPECT_EQ(c.goaway(), slow);
  ASSERT_TRUE(c.runUntil([&] { return c.response(late).closed; }, 3s));
  EXPECT_EQ(c.response(late).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  s.release.open();
  ASSERT_TRUE(c.runUntil([&] { return c.response(slow).closed; }, 5s));
  EXPECT_EQ(c.response(slow).body, "done /slow");
  EXPECT_TRUE(endsWithin(c, 5s));
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(s.server.stop());
  EXPECT_EQ(s.late, 0);
}

TEST(Http2Shutdown, DropsStreamsStillRunningAtTheDeadline) {
  SlowServer s;
  H2Client c(s.server.port(), trusting());
  const auto slow = c.submit({.path = "/slow"});
  ASSERT_TRUE(c.runUntil([&] { return s.entered.load(); }, 5s));
  auto st = s.server.shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(endsWithin(c, 3s));
  EXPECT_FALSE(c.response(slow).closed);
  s.release.open();
  EXPECT_TRUE(s.server.stop());
}

}  // namespace
}  // namespace varnel::http::test
