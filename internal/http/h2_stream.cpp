/*
 * Carries one HTTP/2 request and its answer between nghttp2 and the handler. The session's
 * callbacks fill in the request and append body bytes to in_; when the head is complete, serve()
 * starts on its own coroutine and runs the handler, which takes the body through readBody().
 * Output goes from Http2Response through submitHead() and send() into out_, where nghttp2 fetches
 * it with readResponse() as flow control allows. Both directions wait on wake_ and test their
 * condition again after waking, and failure_ keeps the first reason the stream broke.
 */
#include "internal/http/h2_stream.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "internal/http/parser.hpp"
#include "internal/http/session.hpp"

namespace varnel::http::detail {

namespace {

// Response bytes a stream may hold before its handler's writes wait.
constexpr std::size_t kStreamBuffer = 64 * 1024;

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies the fields; it never writes through these pointers.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

class Http2Stream::Body final : public BodyReader {
 public:
  explicit Body(Http2Stream& stream) : stream_(stream) {}
  Task<Result<std::size_t>> read(std::span<char> buf) override { return stream_.readBody(buf); }

 private:
  Http2Stream& stream_;
};

Http2Response::Http2Response(Http2Stream& stream, bool head_request)
    : BufferedResponse(head_request, false), stream_(stream) {}

void Http2Response::beginHead(int status) {
  fields_.clear();
  fields_.reserve(16);
  // Goes in first, since HTTP/2 wants pseudo-fields ahead of the regular ones.
  fields_.emplace_back(":status", fmt::format("{:03d}", status));
}

void Http2Response::addField(std::string_view name, std::string_view value) {
  // HTTP/1.1's connection fields have no meaning here (Connection and
  // Transfer-Encoding never get this far).
  for (std::string_view own : {"Keep-Alive", "Proxy-Connection", "Upgrade"}) {
    if (asciiEqualFold(name, own)) return;
  }
  // HTTP/2 requires field names in lower case.
  appendFieldValue(fields_.emplace_back(lowerAscii(name), std::string()).second, value);
}

Task<Status> Http2Response::flush(std::string_view data, bool last) {
  if (last && shortOfDeclared() && !head_request_) {
    // Ending the stream here would contradict the declared length.
    stream_.reset(NGHTTP2_INTERNAL_ERROR,
                  Error("http: wrote less than the declared Content-Length"));
    co_return Status{};
  }
  if (!head_flushed_) {
    head_flushed_ = true;
    if (auto length = computedLength(last)) addField("content-length", std::to_string(*length));
    if (!hasDate()) addField("date", currentDate());
    // A last flush without any bytes, or an answer to HEAD, sends no body, so the HEADERS frame
    // itself ends the stream.
    body_follows_ = !head_request_ && bodyAllowed() && !(last && buffer_.empty() && data.empty());
    if (auto st = stream_.submitHead(fields_, body_follows_); !st) {
      co_return recordFailure(st.error());
    }
  }
  // What the handler wrote is dropped here when no body may go out, and the handler sees success.
  if (!body_follows_) {
    buffer_.clear();
    co_return Status{};
  }
  auto st = co_await stream_.send(buffer_, data, last);
  buffer_.clear();
  if (!st) co_return recordFailure(st.error());
  co_return st;
}

Task<Status> Http2Response::transmitFile(int fd, std::int64_t offset, std::int64_t len) {
  // Each chunk waits in send() while the queue is too full, so a large file is not read into
  // memory faster than the client takes it. Passing false leaves the stream open for a later
  // flush() to end.
  const ChunkSink queue_chunk = [this](std::string_view chunk) {
    return stream_.send(chunk, {}, false);
  };
  auto st = co_await streamFile(fd, offset, len, queue_chunk);
  if (!st) co_return recordFailure(st.error());
  co_return st;
}

// Created when the HEADERS frame begins, so start_, and with it the read limit, includes the time
// the header block takes to arrive.
Http2Stream::Http2Stream(Http2Session& session, std::int32_t id)
    : session_(session),
      id_(id),
      watchdog_(session.executor(), [this] { reset(NGHTTP2_CANCEL, Error("i/o timeout")); }),
      wake_(session.executor()),
      start_(Clock::now()),
      pace_(session.connection().options().min_body_rate),
      head_left_(session.connection().options().max_header_bytes) {}

void Http2Stream::onBeginTrailers() {
  trailers_ = true;
  // Trailers get a budget of their own, whatever the head used up.
  head_left_ = session_.connection().options().max_header_bytes;
}

void Http2Stream::onHeader(std::string_view name, std::string_view value) {
  // Counted as the field would be in HTTP/1.1: "name: value\r\n".
  const std::size_t cost = name.size() + value.size() + 4;
  if (over_limit_ || cost > head_left_) {
    over_limit_ = true;
    return;
  }
  head_left_ -= cost;
  if (trailers_) return;  // trailer fields are not kept
  if (name == ":method") {
    req_.method = value;
  } else if (name == ":path") {
    req_.target = value;
  } else if (name == ":authority") {
    authority_ = value;
  } else if (name == "cookie") {
    // Split cookie fields become one, as an HTTP/1.1 request carries them.
    if (!cookies_.empty()) cookies_ += "; ";
    cookies_ += value;
  } else if (!name.starts_with(':')) {
    // Other pseudo-fields, such as ":scheme", are dropped.
    req_.headers.add(name, value);
  }
}

void Http2Stream::onRequestHead(bool end_stream) {
  const Connection& connection = session_.connection();
  body_ended_ = end_stream;
  req_.remote = connection.remote();
  req_.tls = true;
  req_.proto = "HTTP/2.0";
  // Handlers find the host in the same field as with HTTP/1.1; a Host field the client sent itself
  // takes precedence.
  if (!authority_.empty() && !req_.headers.has("host")) req_.headers.add("host", authority_);
  if (!cookies_.empty()) req_.headers.add("cookie", cookies_);
  req_.content_length =
      end_stream ? 0 : parseContentLength(req_.headers.get("content-length")).value_or(-1);
  expect_continue_ = !end_stream && asciiEqualFold(req_.headers.get("expect"), "100-continue");
  response_.emplace(*this, req_.method == "HEAD");
  read_deadline_ = after(start_, connection.options().read_timeout);
  write_deadline_ = after(Clock::now(), connection.options().write_timeout);
  // With limits of 30 s for reading and 60 s for writing and a head that took 2 s, the deadlines
  // are 30 s and 62 s after start_, and the handler may compute until the later one. If either
  // limit is off, so is this one.
  watchdog_.setResting(std::max(read_deadline_, write_deadline_));
  // Comes last, because the handler relies on the request, response and deadlines set above.
  session_.startHandler(shared_from_this());
}

void Http2Stream::onTrailers() {
  if (over_limit_) reset(NGHTTP2_INTERNAL_ERROR, Error("http2: trailer fields too large"));
}

void Http2Stream::onData(std::span<const std::uint8_t> data) {
  if (body_abandoned_ || failure_) {
    // Bytes nobody will read still count against the windows; without this the connection's other
    // streams would run short.
    giveBack(data.size());
    return;
  }
  in_.append(reinterpret_cast<const char*>(data.data()), data.size());
  wake_.notify();
}

void Http2Stream::onBodyEnd() {
  body_ended_ = true;
  wake_.notify();
}

void Http2Stream::onResponseSent() {
  // The client may stop sending a body the handler did not read to its end.
  if (!body_ended_ && !reset_sent_) {
    reset_sent_ = true;
    // Needs no wantWrite(): this runs inside the writer's nghttp2_session_mem_send(), and the
    // writer keeps asking until nothing is queued.
    nghttp2_submit_rst_stream(session_.ng(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
  }
}

void Http2Stream::onClosed(std::uint32_t error_code) {
  open_ = false;
  watchdog_.stop();
  if (!failure_) {
    // Set even for a normal close, so that a handler still writing gets an error instead of
    // waiting for a stream that is gone.
    failure_ = error_code == NGHTTP2_NO_ERROR
                   ? Error("http2: stream closed")
                   : errorf("http2: stream reset: {}", nghttp2_http2_strerror(error_code));
  }
  // A body that arrived whole stays readable for the handler after the close.
  if (!body_ended_) abandonBody();
  wake_.notify();
}

void Http2Stream::onConnectionLost(const Error& err) {
  open_ = false;
  // From here on giveBack() leaves the nghttp2 session alone. Body bytes already received can
  // still be read.
  lost_ = true;
  watchdog_.stop();
  if (!failure_) failure_ = err;
  wake_.notify();
}

ssize_t Http2Stream::readResponse(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  const std::size_t n = std::min(length, queued());
  if (n == 0 && !out_ended_) {
    // nghttp2 does not ask for this stream again until send() resumes it.
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::copy_n(out_.data() + out_pos_, n, buf);
  out_pos_ += n;
  if (queued() == 0) {
    out_.clear();
    out_pos_ = 0;
    if (out_ended_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  // Wakes a handler waiting in send() for room.
  if (queued() <= kStreamBuffer) wake_.notify();
  return static_cast<ssize_t>(n);
}

Task<void> Http2Stream::serve() {
  watchdog_.start(weak_from_this());
  req_.body_ = std::make_unique<Body>(*this);
  bool answered = true;
  if (over_limit_) {
    co_await plainError(*response_, 431, statusText(431));
  } else if (!parseTarget(req_)) {
    co_await plainError(*response_, 400, statusText(400));
  } else {
    answered = co_await runHandler(session_.connection().options().handler, *response_, req_);
  }
  if (answered) {
    (void)co_await response_->finish();
  } else {
    reset(NGHTTP2_INTERNAL_ERROR, Error("http: handler failed"));
  }
  // Returns what the handler left unread to the windows and makes onData() discard whatever still
  // comes.
  abandonBody();
}

Status Http2Stream::submitHead(const std::vector<std::pair<std::string, std::string>>& fields,
                               bool body_follows) {
  if (failure_) return fail(*failure_);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  nghttp2_data_provider provider{};
  // nghttp2 keeps this pointer after the call; streams_ holds the stream until nghttp2 closes it.
  provider.source.ptr = this;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
    return guarded(
        [&] { return static_cast<Http2Stream*>(source->ptr)->readResponse(buf, length, flags); });
  };
  // Without a provider nghttp2 sets END_STREAM on the HEADERS frame.
  const int rv = nghttp2_submit_response(session_.ng(), id_, nva.data(), nva.size(),
                                         body_follows ? &provider : nullptr);
  if (rv != 0) return fail(errorf("http2: {}", nghttp2_strerror(rv)));
  session_.wantWrite();
  return {};
}

// Queues both pieces whole, then waits until at most kStreamBuffer is unsent: with 50 KiB queued
// and 40 KiB added, it returns after 26 KiB have gone out. Success means queued, not received by
// the client.
Task<Status> Http2Stream::send(std::string_view a, std::string_view b, bool last) {
  if (failure_) co_return fail(*failure_);
  if (out_pos_ >= out_.size() / 2) {  // drops what went out once it is half the queue
    // Erasing only at this point moves no more bytes than have been sent, so the cost stays in
    // proportion to the output.
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  out_.append(a);
  out_.append(b);
  out_ended_ = last;
  // Must follow the appends, so that the resumed stream finds data or the end mark.
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session_.ng(), id_);
  }
  session_.wantWrite();
  // write_deadline_ is a fixed time, so the response's writes share one limit instead of getting a
  // new one each.
  Watchdog::Operation deadline(watchdog_, write_deadline_);
  while (!failure_ && queued() > kStreamBuffer) co_await wake_.wait();
  if (failure_) co_return fail(*failure_);
  co_return Status{};
}

// Queues at most one RST_STREAM. A handler waiting in send() or readBody() wakes and sees
// failure_; the first reason given is the one it gets.
void Http2Stream::reset(std::uint32_t code, const Error& why) {
  if (!failure_) failure_ = why;
  if (open_ && !reset_sent_) {
    reset_sent_ = true;
    nghttp2_submit_rst_stream(session_.ng(), NGHTTP2_FLAG_NONE, id_, code);
    session_.wantWrite();
  }
  wake_.notify();
}

Task<Result<std::size_t>> Http2Stream::readBody(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  auto waited = Clock::duration::zero();
  // Waits only when nothing is buffered, so bytes that arrived before a failure are delivered
  // first.
  if (in_pos_ == in_.size() && !body_ended_ && !failure_) {
    // Sent at the first read that has to wait: a handler that answers without reading never
    // invites the body. After the final head it would come too late.
    if (expect_continue_ && !response_->headFlushed()) sendContinue();
    const auto waiting_since = Clock::now();
    Watchdog::Operation deadline(watchdog_,
                                 std::min(read_deadline_, pace_.deadline(waiting_since)));
    while (in_pos_ == in_.size() && !body_ended_ && !failure_) co_await wake_.wait();
    waited = Clock::now() - waiting_since;
  }
  const std::size_t n = std::min(buf.size(), in_.size() - in_pos_);
  pace_.record(waited, n);
  if (n == 0) {
    if (body_ended_) co_return 0;
    // The wait ended with no bytes and no end of body, so failure_ is set.
    co_return fail(*failure_);
  }
  std::copy_n(in_.data() + in_pos_, n, buf.data());
  in_pos_ += n;
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  // The client gets new window only for what the handler has taken, which holds a fast sender to
  // the handler's pace.
  giveBack(n);
  co_return n;
}

void Http2Stream::sendContinue() {
  expect_continue_ = false;
  if (!open_) return;
  const nghttp2_nv status = field(":status", "100");
  nghttp2_submit_headers(session_.ng(), NGHTTP2_FLAG_NONE, id_, nullptr, &status, 1, nullptr);
  session_.wantWrite();
}

// May be called twice: the second call finds in_ empty and returns nothing. With 10 KiB received
// and 4 KiB read, the first hands back 6 KiB.
void Http2Stream::abandonBody() {
  body_abandoned_ = true;
  giveBack(in_.size() - in_pos_);
  in_.clear();
  in_pos_ = 0;
}

void Http2Stream::giveBack(std::size_t n) {
  if (n == 0 || lost_) return;
  nghttp2_session_consume(session_.ng(), id_, n);
  // The consumed bytes may have made nghttp2 queue a WINDOW_UPDATE.
  session_.wantWrite();
}

}  // namespace varnel::http::detail
