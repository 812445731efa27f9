/*
 * Drives one nghttp2 server session over a TLS stream. readLoop() hands received bytes to nghttp2,
 * whose callbacks create the Http2Stream objects, pass them fields and body bytes and drop them on
 * close; writeLoop() collects the frames nghttp2 has queued and sleeps on writer_wake_ when there
 * are none. Whoever queues something calls wantWrite() to wake it. run() reads until the session
 * ends or the connection is lost, then waits for the writer and the handlers, because their
 * completions still use this object.
 */
#include "internal/http/h2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/http/h2_stream.hpp"

namespace varnel::http::detail {

namespace {

// Errors come back as a value next to the byte count instead of being thrown, so both loops can
// tell a failed socket from a cancelled read.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadBuffer = 32 * 1024;
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Receive windows: a stream holds at most kStreamWindow of unread body, a
// connection kConnectionWindow over all its streams.
constexpr std::uint32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 4 << 20;
// The largest frame a client may send (the SETTINGS_MAX_FRAME_SIZE the
// server leaves at its default).
constexpr std::size_t kFrameSize = 16 * 1024;

Task<void> serveStream(std::shared_ptr<Http2Stream> stream) { co_await stream->serve(); }

}  // namespace

// The session callbacks, made once and copied into every session.
struct Http2Session::Callbacks {
  Callbacks() {
    if (nghttp2_session_callbacks_new(&ptr) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        ptr, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return guarded([&] { return self(user).onBeginHeaders(*frame); });
        });
    nghttp2_session_callbacks_set_on_header_callback(
        ptr, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                void* user) {
          return guarded([&] {
            return self(user).onHeader(*frame, text(name, namelen), text(value, valuelen));
          });
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        ptr, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return guarded([&] { return self(user).onFrameRecv(*frame); });
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        ptr, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* user) {
          return guarded([&] { return self(user).onDataChunk(id, {data, len}); });
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        ptr, [](nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
          return guarded([&] { return self(user).onStreamClose(id, error_code); });
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        ptr, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          return guarded([&] { return self(user).onFrameSend(*frame); });
        });
  }
  ~Callbacks() { nghttp2_session_callbacks_del(ptr); }
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // The user pointer is the session that start() passes to nghttp2_session_server_new2().
  static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }
  static std::string_view text(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
  }

  nghttp2_session_callbacks* ptr = nullptr;
};

Http2Session::Http2Session(Connection& connection, TlsStream& stream)
    : connection_(connection),
      stream_(stream),
      executor_(stream.get_executor()),
      writer_wake_(executor_),
      ended_(executor_) {}

// ng_ is still null when start() failed early; nghttp2 accepts that.
Http2Session::~Http2Session() { nghttp2_session_del(ng_); }

// Only queues the settings and the window update; nothing reaches the client until writeLoop()
// runs. On failure run() returns without having started the writer.
Status Http2Session::start() {
  static const Callbacks callbacks;
  nghttp2_option* raw = nullptr;
  if (nghttp2_option_new(&raw) != 0) return fail(Error("http2: out of memory"));
  const std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw,
                                                                              nghttp2_option_del);
  // Body bytes are acknowledged as the handlers read them.
  nghttp2_option_set_no_auto_window_update(raw, 1);
  // A header block as large as the header limit comes as HEADERS and
  // CONTINUATION frames of kFrameSize; room for twice that, so that an
  // oversized block is still read whole and answered 431.
  nghttp2_option_set_max_continuations(raw,
                                       2 * connection_.options().max_header_bytes / kFrameSize + 8);
  // For a header limit of 1 MiB the option above allows 2 * 1048576 / 16384 + 8 = 136 CONTINUATION
  // frames.
  int rv = nghttp2_session_server_new2(&ng_, callbacks.ptr, this, raw);
  if (rv != 0) return fail(errorf("http2: {}", nghttp2_strerror(rv)));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) {
    // Stream 0 stands for the connection as a whole. Its window cannot be changed by SETTINGS, so
    // nghttp2 announces the larger one with a WINDOW_UPDATE.
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  if (rv != 0) return fail(errorf("http2: {}", nghttp2_strerror(rv)));
  return {};
}

Task<void> Http2Session::run() {
  if (auto st = start(); !st) {
    Logger::Default().logf("http: connection from {}: {}", connection_.remote(),
                           st.error().message());
    co_return;
  }
  idle_since_ = Clock::now();
  updateDeadline();
  // A drain() that came before start() had created ng_ did nothing, so the flag is looked at again
  // here.
  if (connection_.state().draining) drain();
  // Set before the spawn, so that the completion below is what clears it last.
  writer_running_ = true;
  asio::co_spawn(executor_, writeLoop(), [this](const std::exception_ptr& error) {
    if (error) Logger::Default().logf("http: HTTP/2 writer: {}", describe(error));
    writer_running_ = false;
    ended_.notify();
  });
  std::optional<Error> lost;
  try {
    lost = co_await readLoop();
  } catch (...) {
    lost = Error(describe(std::current_exception()));
  }
  if (lost) lose(*lost);
  // Needed after a clean end of reading too: a sleeping writer has to wake to send what is left,
  // see over() and finish, or the wait below would not end.
  wantWrite();
  while (writer_running_ || handlers_ > 0) co_await ended_.wait();
}

// Runs once, as goaway_ guards it. The connection is not closed here: when the open streams are
// done, nghttp2 wants neither to read nor to write, over() becomes true and writeLoop() ends.
void Http2Session::drain() {
  if (goaway_ || ng_ == nullptr) return;
  goaway_ = true;
  // Streams the client opened after the last one begun here are refused.
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wantWrite();
}

void Http2Session::startHandler(std::shared_ptr<Http2Stream> stream) {
  // Counted before the spawn, so that run() cannot miss it. The coroutine holds its own reference
  // to the stream, since the handler may still run after onStreamClose() has taken the stream out
  // of streams_.
  ++handlers_;
  asio::co_spawn(executor_, serveStream(std::move(stream)),
                 [this](const std::exception_ptr& error) {
                   if (error) Logger::Default().logf("http: HTTP/2 stream: {}", describe(error));
                   --handlers_;
                   ended_.notify();
                 });
}

Task<std::optional<Error>> Http2Session::readLoop() {
  in_.resize(kReadBuffer);
  while (nghttp2_session_want_read(ng_)) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_), kTuple);
    // Checked before ec: when the writer has finished it cancels this read, and that error must
    // not be reported as a lost connection.
    if (reading_stopped_) break;
    if (ec) co_return connection_.ioError(ec);
    // Runs the callbacks below before it returns. None of them pauses the session, so a result
    // that is not negative means that the n bytes were used up.
    const auto used =
        nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(in_.data()), n);
    if (used < 0) co_return errorf("http2: {}", nghttp2_strerror(static_cast<int>(used)));
    // Handling input may have queued answers such as SETTINGS acknowledgements, PING replies or
    // window updates.
    wantWrite();
  }
  co_return std::nullopt;
}

Task<void> Http2Session::writeLoop() {
  for (;;) {
    out_.clear();
    // The size is tested before a frame is added, so a batch may pass kWriteBatch by the last
    // piece.
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        Logger::Default().logf("http: connection from {}: http2: {}", connection_.remote(),
                               nghttp2_strerror(static_cast<int>(n)));
        connection_.closeNow();
        co_return;
      }
      if (n == 0) break;
      // Copied because nghttp2 keeps data valid only until the next nghttp2_session_mem_send().
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (over()) break;
      // No wake-up is lost: nothing else runs on this thread between the empty result above and
      // the wait. Frames queued during a socket write are found by the next round of the loop
      // without a notify().
      co_await writer_wake_.wait();
      continue;
    }
    // Set only while a write is pending, so write_timeout measures how long the client takes to
    // accept one batch, not how long the connection lasts.
    writing_since_ = Clock::now();
    updateDeadline();
    auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out_), kTuple);
    writing_since_.reset();
    updateDeadline();
    if (ec) {
      connection_.closeNow();  // the reader fails too and fails the streams
      co_return;
    }
  }
  // Nothing left to do: the reader waits for nothing.
  reading_stopped_ = true;
  boost::system::error_code ignored;
  // Makes the pending read complete with an error; reading_stopped_ tells readLoop() to take that
  // as a normal end.
  connection_.socket().cancel(ignored);
}

bool Http2Session::over() const {
  return !nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_);
}

void Http2Session::lose(const Error& err) {
  // onConnectionLost() marks the stream and wakes its handler but erases nothing from streams_, so
  // the iteration stays valid.
  for (auto& [id, stream] : streams_) stream->onConnectionLost(err);
  // GOAWAY for a client that still listens; nothing else goes out.
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
}

// Has to run after a change to heading_, writing_since_, streams_ or idle_since_. A header block
// begun at second 5 with a 10 s limit and a write begun at second 0 with a 30 s limit give min(15,
// 30) = 15. Limits that are switched off come out of after() as max() and drop out. With streams
// open and neither of the two under way, the connection has no deadline and the streams' own
// watchdogs apply.
void Http2Session::updateDeadline() {
  const auto& opts = connection_.options();
  auto t = Clock::time_point::max();
  if (heading_ != 0) t = std::min(t, after(heading_since_, opts.header_timeout));
  if (writing_since_) t = std::min(t, after(*writing_since_, opts.write_timeout));
  if (streams_.empty()) {
    const auto limit = served_any_ ? connection_.state().idleLimit() : opts.header_timeout;
    t = std::min(t, after(idle_since_, limit));
  }
  connection_.watchdog().setDeadline(t);
  // Idle, for the connection cap, while no request is open or arriving.
  connection_.setIdle(streams_.empty() && heading_ == 0 && !writing_since_);
}

// Null for stream 0 and for streams nghttp2 does not know or has closed. The pointer does not own
// the stream; streams_ does.
Http2Stream* Http2Session::find(std::int32_t id) {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(ng_, id));
}

int Http2Session::onBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  const std::int32_t id = frame.hd.stream_id;
  if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_shared<Http2Stream>(*this, id);
    nghttp2_session_set_stream_user_data(ng_, id, stream.get());
    streams_.emplace(id, std::move(stream));
    served_any_ = true;
    // One id is enough, because HTTP/2 forbids other frames between the parts of a header block.
    // Trailers do not set it and so do not fall under the header limit.
    heading_ = id;
    heading_since_ = Clock::now();
    updateDeadline();
  } else if (auto* stream = find(id)) {
    stream->onBeginTrailers();
  }
  return 0;
}

int Http2Session::onHeader(const nghttp2_frame& frame, std::string_view name,
                           std::string_view value) {
  if (auto* stream = find(frame.hd.stream_id)) stream->onHeader(name, value);
  return 0;
}

// For HEADERS, nghttp2 calls this after the whole block, CONTINUATION frames included, so the
// fields have been through onHeader() by now.
int Http2Session::onFrameRecv(const nghttp2_frame& frame) {
  auto* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    heading_ = 0;
    updateDeadline();
    // The end of a request without a body is passed on here; the return keeps onBodyEnd() from
    // reporting it again.
    stream->onRequestHead(end_stream);
    return 0;
  }
  if (frame.hd.type == NGHTTP2_HEADERS) stream->onTrailers();
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) && end_stream) {
    // Taken from the flag, not from onDataChunk(), because an empty DATA frame can end the body
    // without bringing a chunk.
    stream->onBodyEnd();
  }
  return 0;
}

int Http2Session::onDataChunk(std::int32_t id, std::span<const std::uint8_t> data) {
  if (auto* stream = find(id)) {
    stream->onData(data);
  } else {
    // With automatic window updates off, bytes nobody takes must still be handed back, or the
    // connection's window would shrink for the other streams.
    nghttp2_session_consume(ng_, id, data.size());
  }
  return 0;
}

int Http2Session::onStreamClose(std::int32_t id, std::uint32_t error_code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // Keeps the stream alive through the erase and onClosed() even when no handler holds it.
  const std::shared_ptr<Http2Stream> stream = std::move(it->second);
  streams_.erase(it);
  // A stream can close before its header block is complete; its header limit must not go on
  // running.
  if (heading_ == id) heading_ = 0;
  if (streams_.empty()) idle_since_ = Clock::now();
  updateDeadline();
  stream->onClosed(error_code);
  return 0;
}

// Called when nghttp2 has passed the frame to the writer, which may be before the socket has taken
// it. An interim 100 answer carries no END_STREAM and does not count as the response.
int Http2Session::onFrameSend(const nghttp2_frame& frame) {
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) && end_stream) {
    if (auto* stream = find(frame.hd.stream_id)) stream->onResponseSent();
  }
  return 0;
}

}  // namespace varnel::http::detail
