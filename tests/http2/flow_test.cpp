// Flow control in both directions: request bodies reach the handler as it
// reads them and no faster, responses go out as the client's window allows,
// large bodies arrive intact, and many streams run at once on one
// connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "tests/http2/support.hpp"

namespace varnel::http::test {
namespace {

namespace asio = boost::asio;

// Reads the body in 64 KiB pieces and answers "<bytes> <sha256>".
Task<void> hashBody(ResponseWriter& w, Request& r) {
  Sha256 hash;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await r.body().read(buf);
    if (!n) {
      const std::string text = "error: " + n.error().message();
      co_await w.write(text);
      co_return;
    }
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    total += *n;
  }
  const std::string text = fmt::format("{} {}", total, hash.finishHex());
  co_await w.write(text);
}

std::string hashAnswer(std::uint64_t n) { return fmt::format("{} {}", n, patternHash(n)); }

TEST(Flow, LargeUploadArrivesIntact) {
  constexpr std::uint64_t kSize = 64 << 20;
  auto server = tlsServer(hashBody);
  H2Client c(server.port(), trusting());
  const auto r = c.fetch({.method = "PUT", .path = "/up", .generate = patternBody(kSize)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, hashAnswer(kSize));
}

TEST(Flow, UploadWaitsForTheHandlerToRead) {
  constexpr std::uint64_t kSize = 8 << 20;
  Gate release;
  auto server = tlsServer([&release](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/ping") {
      co_await w.write("pong");
      co_return;
    }
    co_await offload([&release] { release.wait(); });
    co_await hashBody(w, r);
  });
  H2Client c(server.port(), trusting());
  const auto id = c.submit({.method = "PUT", .path = "/held", .generate = patternBody(kSize)});
  // While the handler does not read, the stream's window (1 MiB) bounds what
  // the client may send, and the connection serves other streams.
  EXPECT_EQ(c.fetch({.path = "/ping"}).body, "pong");
  c.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_GT(c.bodySent(id), 0u);
  EXPECT_LE(c.bodySent(id), 1u << 20);
  release.open();
  ASSERT_TRUE(c.runUntil([&] { return c.response(id).closed; }, std::chrono::seconds(30)));
  EXPECT_EQ(c.response(id).body, hashAnswer(kSize));
}

TEST(Flow, LargeFileDownloadArrivesIntact) {
  constexpr std::size_t kSize = 64 << 20;
  char name[] = "/tmp/varnel-h2-bigXXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_GE(fd.get(), 0);
  ::unlink(name);
  const std::string content = pattern(kSize);
  ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(kSize));
  auto server = tlsServer([&fd](ResponseWriter& w, Request&) -> Task<void> {
    w.headers().set("Content-Length", std::to_string(kSize));
    co_await w.writeFile(fd.get(), 0, kSize);
  });
  H2Client c(server.port(), trusting());
  const auto r = c.fetch({.path = "/big"});
  EXPECT_EQ(r.header("content-length"), std::to_string(kSize));
  EXPECT_EQ(r.body.size(), kSize);
  EXPECT_TRUE(r.body == content);
}

TEST(Flow, ResponseWaitsForTheClientWindow) {
  constexpr std::size_t kPiece = 16 * 1024, kPieces = 256;
  std::atomic<std::size_t> accepted{0};
  auto server = tlsServer([&accepted](ResponseWriter& w, Request&) -> Task<void> {
    for (std::size_t i = 0; i < kPieces; ++i) {
      const std::string piece(kPiece, static_cast<char>('a' + i % 26));
      if (auto st = co_await w.write(piece); !st) co_return;
      accepted += kPiece;
    }
  });
  H2ClientOptions small = trusting();
  small.window = 65535;
  H2Client c(server.port(), small);
  const auto id = c.submit({.path = "/stream"});
  ASSERT_TRUE(c.runUntil([&] { return !c.response(id).body.empty(); }, std::chrono::seconds(5)));
  // The client stops reading: the server sends no more than the window, and
  // the handler's writes wait instead of queueing the whole body.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(accepted.load(), kPieces * kPiece / 4);
  ASSERT_TRUE(c.runUntil([&] { return c.response(id).closed; }, std::chrono::seconds(30)));
  const auto& body = c.response(id).body;
  ASSERT_EQ(body.size(), kPieces * kPiece);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(body[i * kPiece], 'a' + static_cast<char>(i % 26)) << i;
  }
}

TEST(Flow, ManyStreamsRunAtOnceOnOneConnection) {
  constexpr int kStreams = 100;  // the concurrent streams a connection allows
  std::atomic<int> arrived{0};
  auto server = tlsServer([&arrived](ResponseWriter& w, Request& r) -> Task<void> {
    ++arrived;
    // Each handler waits, without blocking the thread, until all have begun:
    // only handlers that run side by side see the full count.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && arrived < kStreams; ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::string text = fmt::format("{} {}", r.path, arrived.load());
    co_await w.write(text);
  });
  H2Client c(server.port(), trusting());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.submit({.path = fmt::format("/s/{}", i)}));
  ASSERT_TRUE(c.runUntilClosed());
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(c.response(ids[i]).body, fmt::format("/s/{} {}", i, kStreams));
  }
}

}  // namespace
}  // namespace varnel::http::test
