// The HTTP/1.1 response writer (internal to package http): header framing,
// the 8 KiB body buffer, Content-Length or chunked bodies, HEAD.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

// The connection's write side, as a response sees it.
class ResponseSink {
 public:
  // Writes the pieces in order, as one gathered write.
  virtual Task<Status> send(std::span<const std::string_view> pieces) = 0;
  // Writes len bytes of fd from offset.
  virtual Task<Status> sendFile(int fd, std::int64_t offset, std::int64_t len) = 0;
  // True once the server shuts down: every response then closes its connection.
  virtual bool serverClosing() const = 0;

 protected:
  ~ResponseSink() = default;
};

class Http1Response final : public ResponseWriter {
 public:
  // version is 10 for HTTP/1.0, 11 for HTTP/1.1; keep_alive is what the
  // request asked for.
  Http1Response(ResponseSink& sink, bool head_request, int version, bool keep_alive);

  Headers& headers() override { return headers_; }
  Task<Status> writeHeader(int status) override;
  Task<Status> write(std::string_view data) override;
  Task<Status> writeFile(int fd, std::int64_t offset, std::int64_t len) override;
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  void closeAfterResponse() override { close_ = true; }

  // Completes the response once the handler has returned.
  Task<Status> finish();
  // True when the connection must close after finish().
  bool mustClose() const { return close_; }
  // True once the status line is on its way to the client.
  bool headFlushed() const { return head_flushed_; }

 private:
  // Records the status and serializes the handler's header fields.
  void freeze(int status);
  // Checks that n more body bytes may be written and counts them.
  Status admit(std::int64_t n);
  // Appends the framing fields and the blank line; complete says the whole
  // body is in buffer_.
  void finishHead(bool complete);
  // Sends whatever is pending (head, buffered bytes) followed by data; last
  // also ends a chunked body.
  Task<Status> flush(std::string_view data, bool last);
  // For HEAD: counts the discarded body and sends the head once the body
  // outgrows the buffer.
  Task<Status> discardForHead();
  // Sends pieces; a failure is kept for later writes and closes the connection.
  Task<Status> transmit(std::span<const std::string_view> pieces);
  Status recordFailure(Error err);
  bool bodyAllowed() const;

  ResponseSink& sink_;
  const bool head_request_;
  const int version_;
  Headers headers_;
  int status_ = 0;
  std::string head_;            // status line and fields, without the blank line until flushed
  std::string buffer_;          // body bytes not yet sent
  std::int64_t declared_ = -1;  // Content-Length set by the handler
  std::int64_t written_ = 0;    // body bytes accepted from the handler
  bool has_date_ = false;
  bool chunked_ = false;
  bool head_flushed_ = false;
  bool close_;
  std::optional<Error> error_;  // the first failed write; later writes return it
};

// A complete plain-text answer for a request that never reaches a handler
// (400, 431), closing the connection.
std::string connectionErrorResponse(int status);

}  // namespace varnel::http::detail
