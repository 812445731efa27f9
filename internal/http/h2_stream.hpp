// One request stream of an HTTP/2 connection (internal to package http): the
// Request its handler sees, the body as DATA frames deliver it, and the
// response, whose body goes out through nghttp2's deferred data source.
//
// Flow control: received body bytes are given back to the client's window
// only as the handler reads them, so a stream holds at most its window of
// unread body. A handler's write waits while more than kStreamBuffer bytes of
// its response are still queued.
//
// Time limits, as for an HTTP/1.1 request: a body read has the read limit and
// the minimum body rate, a write the write limit, and the stream the later of the two while its
// handler computes or its last bytes go out. When one passes, the stream is
// reset and its reads and writes fail with "i/o timeout".
//
// A handler that leaves the body unfinished has the stream reset with
// NO_ERROR once its response is out, so that the client stops sending.
//
// Owned by shared_ptr: by the session while nghttp2 knows the stream, and by
// the handler's coroutine while it runs. Used on the connection's thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/body_pace.hpp"
#include "internal/http/h2_session.hpp"
#include "internal/http/response.hpp"

namespace varnel::http::detail {

// HTTP/2 framing of a response: the fields as a header block (names in lower
// case, connection-specific fields left out), the body as DATA frames.
class Http2Response final : public BufferedResponse {
 public:
  Http2Response(Http2Stream& stream, bool head_request);

 private:
  void beginHead(int status) override;
  void addField(std::string_view name, std::string_view value) override;
  Task<Status> flush(std::string_view data, bool last) override;
  Task<Status> transmitFile(int fd, std::int64_t offset, std::int64_t len) override;

  Http2Stream& stream_;
  bool body_follows_ = false;                                // DATA frames follow the head
  std::vector<std::pair<std::string, std::string>> fields_;  // ":status" first
};

class Http2Stream : public std::enable_shared_from_this<Http2Stream> {
 public:
  Http2Stream(Http2Session& session, std::int32_t id);

  // From the session's nghttp2 callbacks, in the order they come.
  void onBeginTrailers();
  void onHeader(std::string_view name, std::string_view value);
  // The request's header block is complete; the handler starts.
  void onRequestHead(bool end_stream);
  // The trailers are complete; an oversized block resets the stream.
  void onTrailers();
  void onData(std::span<const std::uint8_t> data);
  void onBodyEnd();
  // The last frame of the response has gone out.
  void onResponseSent();
  void onClosed(std::uint32_t error_code);
  // The connection is gone: reads and writes fail with err.
  void onConnectionLost(const Error& err);
  // nghttp2's data source for the response body.
  ssize_t readResponse(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  // Runs the handler (or the layer's own answer to a request it refuses) and
  // completes the response.
  Task<void> serve();

  // For Http2Response: submits the head; body_follows says whether DATA
  // frames follow it.
  Status submitHead(const std::vector<std::pair<std::string, std::string>>& fields,
                    bool body_follows);
  // Queues body bytes (a, then b); last ends the body. Waits while more than
  // kStreamBuffer bytes are queued.
  Task<Status> send(std::string_view a, std::string_view b, bool last);
  // Resets the stream with code; later reads and writes fail with why.
  void reset(std::uint32_t code, const Error& why);

 private:
  class Body;

  Task<Result<std::size_t>> readBody(std::span<char> buf);
  // Answers "Expect: 100-continue" with an interim 100 response.
  void sendContinue();
  // After the handler: what is left of the body is dropped and given back to
  // the connection's window.
  void abandonBody();
  // Returns n body bytes to the client's windows.
  void giveBack(std::size_t n);
  std::size_t queued() const { return out_.size() - out_pos_; }

  Http2Session& session_;
  const std::int32_t id_;
  Request req_;
  std::optional<Http2Response> response_;
  Watchdog watchdog_;
  Signal wake_;  // the handler waits on it for body bytes, room or the end
  const Clock::time_point start_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  BodyPace pace_;

  std::size_t head_left_;  // header block bytes still allowed
  bool over_limit_ = false;
  bool trailers_ = false;
  std::string authority_;
  std::string cookies_;

  std::string in_;  // body bytes received, not yet read
  std::size_t in_pos_ = 0;
  bool body_ended_ = false;
  bool body_abandoned_ = false;
  bool expect_continue_ = false;

  std::string out_;  // response bytes queued, not yet framed
  std::size_t out_pos_ = 0;
  bool out_ended_ = false;
  bool deferred_ = false;  // nghttp2 waits for resume_data
  bool open_ = true;       // nghttp2 knows the stream
  bool lost_ = false;      // the connection is gone
  bool reset_sent_ = false;
  std::optional<Error> failure_;
};

}  // namespace varnel::http::detail
