// HTTP/2 over a TLS connection (internal to package http): nghttp2's server
// session, driven on the connection's thread by one coroutine that feeds it
// what the socket delivers and one that writes what it has to send, with a
// coroutine of its own for each stream's handler (h2_stream.hpp).
//
// Time limits of the connection: the header limit until the first request
// arrives, the idle limit while no stream is open, the header limit for a
// header block once it has begun, and the write limit for each socket write.
// Each stream has the limits of a request besides (h2_stream.hpp).
//
// Shutdown: drain() sends GOAWAY; the streams begun before it run to their
// end, then the connection closes.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/http/connection.hpp"
#include "internal/http/session.hpp"
#include "internal/http/tls.hpp"

namespace varnel::http::detail {

class Http2Stream;

// Runs the body of an nghttp2 callback. No exception may cross the
// library's C frames: one is logged and fails the callback, which ends the
// session.
template <class Fn>
auto guarded(Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    Logger::Default().logf("http: HTTP/2 callback: {}", describe(std::current_exception()));
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

class Http2Session {
 public:
  // The connection and its stream outlive the session.
  Http2Session(Connection& connection, TlsStream& stream);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection until nothing is left to do on it, and returns
  // once every stream's handler has ended; never throws.
  Task<void> run();
  // Sends GOAWAY: no new streams, the running ones finish.
  void drain();

  // For the streams.
  nghttp2_session* ng() { return ng_; }
  Connection& connection() { return connection_; }
  const asio::any_io_executor& executor() const { return executor_; }
  // Something was queued for the client: frames, window updates, body data.
  void wantWrite() { writer_wake_.notify(); }
  // Runs the stream's handler on a coroutine of its own.
  void startHandler(std::shared_ptr<Http2Stream> stream);

 private:
  struct Callbacks;

  // Creates the nghttp2 session and queues the server's settings.
  Status start();
  // Feeds the session what the client sends; the error says why the
  // connection was lost, nullopt when the session came to its end.
  Task<std::optional<Error>> readLoop();
  Task<void> writeLoop();
  // The session has nothing left to read or write.
  bool over() const;
  // Fails every stream still open and ends the session.
  void lose(const Error& err);
  // Moves the connection's deadline to the earliest limit that applies now.
  void updateDeadline();
  Http2Stream* find(std::int32_t id);

  // Callbacks of the nghttp2 session.
  int onBeginHeaders(const nghttp2_frame& frame);
  int onHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame& frame);
  int onDataChunk(std::int32_t id, std::span<const std::uint8_t> data);
  int onStreamClose(std::int32_t id, std::uint32_t error_code);
  int onFrameSend(const nghttp2_frame& frame);

  Connection& connection_;
  TlsStream& stream_;
  asio::any_io_executor executor_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  Signal writer_wake_;
  Signal ended_;  // a handler or the writer has ended
  std::vector<char> in_;
  std::string out_;
  std::size_t handlers_ = 0;
  bool writer_running_ = false;
  bool reading_stopped_ = false;
  bool goaway_ = false;
  bool served_any_ = false;
  std::int32_t heading_ = 0;  // the stream whose header block is arriving
  Clock::time_point heading_since_;
  Clock::time_point idle_since_;
  std::optional<Clock::time_point> writing_since_;
};

}  // namespace varnel::http::detail
