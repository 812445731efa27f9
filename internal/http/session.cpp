#include "internal/http/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <vector>

#include "internal/http/body_pace.hpp"
#include "internal/http/h2_session.hpp"
#include "internal/http/parser.hpp"
#include "internal/http/response.hpp"
#include "internal/http/tls.hpp"

namespace varnel::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 16 * 1024;
// Unread request body the server reads and drops to keep a connection open;
// a longer rest closes the connection instead.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// Small gathered writes over TLS are copied into one record.
constexpr std::size_t kCoalesce = 16 * 1024;
// The most one sendfile call is asked for: the socket's free room bounds what
// a call moves anyway, so a large ask only saves calls (a 5 MiB file takes
// about three instead of six on loopback).
constexpr std::int64_t kMaxSendfile = 16 << 20;
// How long a closing connection waits for the client to close its side.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class Http1Session final : public Connection, private ResponseSink {
 public:
  Http1Session(Worker& worker, ServerState& state, tcp::socket socket, const tcp::endpoint& peer)
      : Connection(worker, state, peer),
        stream_(makeStream(std::move(socket), state)),
        // Room for the largest header plus one read: the parser reports the
        // header limit before the buffer overflows.
        buffer_(state.options.max_header_bytes + kReadChunk) {}

  Task<void> run() override {
    startWatchdog();
    try {
      // g++ 12 miscompiles co_await inside an if condition: await first.
      const bool shaken = co_await handshake();
      if (shaken) {
        if (negotiatedHttp2()) {
          co_await serveHttp2();
        } else {
          for (bool first = true;; first = false) {
            const bool keep_alive = co_await serveRequest(first);
            if (!keep_alive) break;
          }
        }
        co_await closeGracefully();
      }
    } catch (...) {
      Logger::Default().logf("http: connection from {}: {}", remote_,
                             describe(std::current_exception()));
    }
    closeNow();
  }

 private:
  // The request being served, for its body reader and the sink.
  struct Exchange {
    RequestParser& parser;
    Http1Response& response;
    Clock::time_point read_deadline;
    BodyPace pace;
    bool expect_continue;
    bool continue_sent = false;
    std::optional<Error> body_error;  // the failure of a body read, returned again
  };

  class Body final : public BodyReader {
   public:
    explicit Body(Http1Session& session) : session_(session) {}
    Task<Result<std::size_t>> read(std::span<char> buf) override { return session_.readBody(buf); }

   private:
    Http1Session& session_;
  };

  static Stream makeStream(tcp::socket socket, ServerState& state) {
    if constexpr (kTls<Stream>) {
      return Stream(std::move(socket), *state.tls);
    } else {
      return socket;
    }
  }

  tcp::socket& socket() override {
    if constexpr (kTls<Stream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // A connection serving HTTP/2 says goodbye with GOAWAY.
  void drain() override {
    if (h2_) {
      h2_->drain();
    } else {
      Connection::drain();
    }
  }

  Task<bool> handshake() {
    if constexpr (kTls<Stream>) {
      watchdog().setDeadline(after(Clock::now(), options().header_timeout));
      // Until its first bytes arrive, a client costs nothing to close: the
      // cap may take its place like that of a connection between requests.
      // The look comes first because the reactor queues a wait without
      // looking: bytes whose arrival it has already seen would not wake it.
      if (peekArrival(socket()) == Arrival::kNothingYet) {
        setIdle(true);
        auto [wait_ec] = co_await socket().async_wait(tcp::socket::wait_read, kTuple);
        setIdle(false);
        if (wait_ec) co_return false;
      }
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) {
        Logger::Default().logf("http: TLS handshake error from {}: {}", remote_,
                               ioError(ec).message());
        co_return false;
      }
    }
    co_return true;
  }

  bool negotiatedHttp2() {
    if constexpr (kTls<Stream>) {
      return selectedProtocol(stream_) == "h2";
    } else {
      return false;
    }
  }

  Task<void> serveHttp2() {
    if constexpr (kTls<Stream>) {
      Http2Session session(*this, stream_);
      h2_ = &session;
      co_await session.run();
      h2_ = nullptr;
    }
  }

  // Serves one request; true when the connection stays open for the next.
  Task<bool> serveRequest(bool first) {
    if (state_.draining) co_return false;
    const auto& opts = options();
    auto t0 = Clock::now();
    if (buffer_.size() == 0) {
      // A new connection has the header limit for its first request; between
      // requests the idle limit applies until the next one starts.
      auto limit = first ? opts.header_timeout : state_.idleLimit();
      const bool arrived = co_await awaitRequest(after(t0, limit));
      if (!arrived) co_return false;
      if (!first) t0 = Clock::now();
    }
    Request req;
    RequestParser parser(req, opts.max_header_bytes);
    const bool head_read = co_await readHead(req, parser, t0);
    if (!head_read) co_return false;
    co_return co_await respond(req, parser, after(t0, opts.read_timeout));
  }

  // Reads the request line and header fields and sets the deadlines of the
  // exchange; a request that cannot be served is answered here.
  Task<bool> readHead(Request& req, RequestParser& parser, Clock::time_point t0) {
    const auto& opts = options();
    watchdog().setDeadline(std::min(after(t0, opts.header_timeout), after(t0, opts.read_timeout)));
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    write_deadline_ = after(Clock::now(), opts.write_timeout);
    watchdog().setResting(std::max(after(t0, opts.read_timeout), write_deadline_));
    if (ec) {
      co_await answerUnreadable(ec);
      co_return false;
    }
    if (!parseTarget(req) || !checkFraming(req, parser.version())) {
      co_await sendFixed(400);
      co_return false;
    }
    req.remote = remote_;
    req.tls = kTls<Stream>;
    req.content_length =
        parser.chunked() ? -1 : static_cast<std::int64_t>(parser.content_length().value_or(0));
    co_return true;
  }

  // Runs the handler and completes its response.
  Task<bool> respond(Request& req, RequestParser& parser, Clock::time_point read_deadline) {
    Http1Response response(*this, req.method == "HEAD", parser.version(), parser.keep_alive());
    Exchange exchange{parser, response, read_deadline, BodyPace(options().min_body_rate),
                      parser.version() >= 11 && !parser.is_done() &&
                          asciiEqualFold(req.headers.get("Expect"), "100-continue")};
    exchange_ = &exchange;
    req.body_ = std::make_unique<Body>(*this);
    req.on_body_too_large = [&response] { response.closeAfterResponse(); };
    bool completed = co_await runHandler(options().handler, response, req);
    if (completed && !response.mustClose()) {
      bool clean = co_await discardBody(exchange);
      if (!clean) response.closeAfterResponse();
    }
    bool sent = false;
    if (completed) {
      auto st = co_await response.finish();
      sent = st.has_value();
    }
    exchange_ = nullptr;
    co_return sent && !response.mustClose();
  }

  // Waits for the first bytes of a request; the connection counts as idle
  // meanwhile, so that shutdown may close it.
  Task<bool> awaitRequest(Clock::time_point until) {
    setIdle(true);
    watchdog().setDeadline(until);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    setIdle(false);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Answers a header that could not be read; a client that went away or
  // timed out gets nothing.
  Task<void> answerUnreadable(const error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await sendFixed(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await sendFixed(400);
    }
  }

  Task<void> sendFixed(int status) {
    const std::string text = connectionErrorResponse(status);
    const std::array<std::string_view, 1> pieces{text};
    (void)co_await send(pieces);
  }

  Task<Result<std::size_t>> readBody(std::span<char> buf) {
    Exchange& ex = *exchange_;
    if (ex.body_error) co_return fail(*ex.body_error);
    if (ex.parser.is_done() || buf.empty()) co_return 0;
    if (ex.expect_continue && !ex.continue_sent && !ex.response.headFlushed()) {
      ex.continue_sent = true;
      const std::array<std::string_view, 1> pieces{kContinue};
      if (auto st = co_await send(pieces); !st) co_return bodyFailure(ex, st.error());
    }
    const auto waiting_since = Clock::now();
    Watchdog::Operation deadline(watchdog(),
                                 std::min(ex.read_deadline, ex.pace.deadline(waiting_since)));
    ex.parser.setBodyBuffer(buf);
    while (ex.parser.bodyBytes() == 0 && !ex.parser.is_done()) {
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, ex.parser, kTuple);
      if (ec == bhttp::error::need_buffer) break;
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
        co_return bodyFailure(ex, ErrUnexpectedEOF);
      }
      if (ec) co_return bodyFailure(ex, ioError(ec));
    }
    ex.pace.record(Clock::now() - waiting_since, ex.parser.bodyBytes());
    co_return ex.parser.bodyBytes();
  }

  std::unexpected<Error> bodyFailure(Exchange& ex, Error err) {
    ex.body_error = err;
    ex.response.closeAfterResponse();
    return fail(std::move(err));
  }

  // Reads and drops what the handler left of the body, so that the next
  // request can follow on this connection; false when the connection must
  // close instead (too much left, a client still waiting for 100 Continue,
  // a broken body).
  Task<bool> discardBody(Exchange& ex) {
    if (ex.parser.is_done()) co_return true;
    if (ex.body_error || (ex.expect_continue && !ex.continue_sent)) co_return false;
    auto left = ex.parser.content_length_remaining();
    if (left && *left > kMaxDiscard) co_return false;
    std::vector<char> scratch(kReadChunk);
    for (std::size_t total = 0; total <= kMaxDiscard;) {
      auto n = co_await readBody(scratch);
      if (!n) co_return false;
      if (*n == 0) co_return true;
      total += *n;
    }
    co_return false;
  }

  Task<Status> send(std::span<const std::string_view> pieces) override {
    Watchdog::Operation deadline(watchdog(), write_deadline_);
    std::array<asio::const_buffer, 8> buffers;
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      buffers.at(count++) = asio::buffer(piece.data(), piece.size());
      total += piece.size();
    }
    if (kTls<Stream> && count > 1 && total <= kCoalesce) {
      // One TLS record instead of one per piece.
      coalesced_.clear();
      for (auto piece : pieces) coalesced_ += piece;
      buffers[0] = asio::buffer(coalesced_);
      count = 1;
    }
    auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), count), kTuple);
    if (ec) co_return fail(ioError(ec));
    co_return Status{};
  }

  Task<Status> sendFile(int fd, std::int64_t offset, std::int64_t len) override {
    Watchdog::Operation deadline(watchdog(), write_deadline_);
    if constexpr (kTls<Stream>) {
      co_return co_await copyFile(fd, offset, len);
    } else {
      co_return co_await spliceFile(fd, offset, len);
    }
  }

  // Holds back partial segments while a file goes out in several calls, so
  // that the socket sends full ones; the rest leaves when the cork comes off.
  class Cork {
   public:
    explicit Cork(tcp::socket& sock) : sock_(sock) { set(1); }
    ~Cork() {
      if (sock_.is_open()) set(0);  // a closed socket's number may be another's by now
    }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

   private:
    void set(int on) {
      (void)::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    tcp::socket& sock_;
  };

  // Plain TCP: the kernel copies the file to the socket.
  Task<Status> spliceFile(int fd, off_t offset, std::int64_t len) {
    auto& sock = socket();
    error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return fail(ioError(ec));
    const Cork cork(sock);
    while (len > 0) {
      auto n = ::sendfile(sock.native_handle(), fd, &offset,
                          static_cast<std::size_t>(std::min(len, kMaxSendfile)));
      if (n > 0) {
        len -= n;
      } else if (n == 0) {
        co_return fail(ErrUnexpectedEOF);  // the file is shorter than len
      } else if (errno == EAGAIN) {
        auto [wait_ec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
        if (wait_ec) co_return fail(ioError(wait_ec));
      } else if (errno != EINTR) {
        co_return fail(errorf("sendfile: {}", errnoText(errno)));
      }
    }
    co_return Status{};
  }

  // TLS: the bytes go through the encryption, so read and write in turns.
  Task<Status> copyFile(int fd, std::int64_t offset, std::int64_t len) {
    const ChunkSink write_chunk = [this](std::string_view chunk) -> Task<Status> {
      auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(chunk), kTuple);
      if (ec) co_return fail(ioError(ec));
      co_return Status{};
    };
    co_return co_await streamFile(fd, offset, len, write_chunk);
  }

  bool serverClosing() const override { return state_.draining; }

  // Ends the connection so that the client still reads the last answer:
  // close_notify over TLS, then our side of TCP closed, then what the client
  // still sends read and dropped until it closes (closing with unread input
  // would reset the connection and could destroy the answer in flight).
  Task<void> closeGracefully() {
    if (closed()) co_return;
    setClosing();
    watchdog().setDeadline(Clock::now() + kLinger);
    if constexpr (kTls<Stream>) {
      (void)co_await stream_.async_shutdown(kTuple);
    }
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    while (!ec) {
      auto [read_ec, n] = co_await socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
      ec = read_ec;
    }
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::string coalesced_;
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Exchange* exchange_ = nullptr;
  Http2Session* h2_ = nullptr;  // while the connection serves HTTP/2
};

Task<void> serveConnection(std::shared_ptr<Connection> connection) { co_await connection->run(); }

}  // namespace

void startConnection(Worker& worker, ServerState& state, tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client is gone already
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Connection> connection;
  if (state.tls) {
    connection = std::make_shared<Http1Session<TlsStream>>(worker, state, std::move(socket), peer);
  } else {
    connection =
        std::make_shared<Http1Session<tcp::socket>>(worker, state, std::move(socket), peer);
  }
  asio::co_spawn(worker.ioc, serveConnection(std::move(connection)),
                 [](const std::exception_ptr& error) {
                   if (error) Logger::Default().logf("http: connection: {}", describe(error));
                 });
}

Task<bool> runHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  try {
    co_await handler(w, r);
    co_return true;
  } catch (...) {
    Logger::Default().logf("http: exception serving {}: {}", r.remote,
                           describe(std::current_exception()));
  }
  co_return false;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace varnel::http::detail
