// The response writers (internal to package http): what HTTP/1.1 and HTTP/2
// share in BufferedResponse, the HTTP/1.1 framing in Http1Response.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

// What every response does the same over HTTP/1.1 and HTTP/2: the handler's
// header fields frozen with the status (fields with invalid names, Connection
// and Transfer-Encoding dropped), the 8 KiB body buffer that lets a short body
// get a Content-Length, the check against a declared Content-Length, HEAD
// bodies discarded, and the first failed write returned by every later one.
// The subclass frames the head and the body for its protocol.
class BufferedResponse : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  Task<Status> writeHeader(int status) override;
  Task<Status> write(std::string_view data) override;
  Task<Status> writeFile(int fd, std::int64_t offset, std::int64_t len) override;
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  std::int64_t bodyBytes() const override { return head_request_ ? 0 : written_; }
  void closeAfterResponse() override { close_ = true; }

  // Completes the response once the handler has returned.
  Task<Status> finish();
  // True when the connection must close after finish().
  bool mustClose() const { return close_; }
  // True once the head is on its way to the client.
  bool headFlushed() const { return head_flushed_; }

 protected:
  BufferedResponse(bool head_request, bool close) : head_request_(head_request), close_(close) {}
  ~BufferedResponse() = default;

  // Called by freeze(): the status, then each header field that is sent.
  virtual void beginHead(int status) = 0;
  virtual void addField(std::string_view name, std::string_view value) = 0;
  // Called by freeze() for prepared fields that stand unchanged; adds each
  // field unless the subclass has a quicker way.
  virtual void addPrepared(const PreparedFields& prepared);
  // Sends the head unless sent (setting head_flushed_), then the buffered body
  // bytes and data; last ends the body.
  virtual Task<Status> flush(std::string_view data, bool last) = 0;
  // Sends len bytes of fd from offset; the head and the buffer are out.
  virtual Task<Status> transmitFile(int fd, std::int64_t offset, std::int64_t len) = 0;

  bool bodyAllowed() const;
  // The Content-Length the framing adds: the whole body's length when it is
  // complete, allowed and not declared by the handler; nullopt otherwise (a
  // HEAD answer that wrote nothing says nothing about the length).
  std::optional<std::int64_t> computedLength(bool complete) const;
  // True when the response must not be cut short: the handler declared a
  // length and wrote less.
  bool shortOfDeclared() const { return declared_ >= 0 && written_ < declared_; }
  bool hasDate() const { return has_date_; }
  // Keeps a failed write for later writes; returns it.
  Status recordFailure(Error err);

  const bool head_request_;
  std::string buffer_;          // body bytes not yet sent
  std::int64_t declared_ = -1;  // Content-Length set by the handler
  bool head_flushed_ = false;
  bool close_;

 private:
  // Records the status and hands the handler's header fields to the subclass.
  void freeze(int status);
  // Checks that n more body bytes may be written and counts them.
  Status admit(std::int64_t n);
  // For HEAD: counts the discarded body and sends the head once the body
  // outgrows the buffer.
  Task<Status> discardForHead();

  Headers headers_;
  int status_ = 0;
  std::int64_t written_ = 0;  // body bytes accepted from the handler
  bool has_date_ = false;
  std::optional<Error> error_;  // the first failed write; later writes return it
};

// The connection's write side, as an HTTP/1.1 response sees it.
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

// HTTP/1.1 framing: status line and fields as text, Content-Length or
// chunked bodies, Connection: close and keep-alive.
class Http1Response final : public BufferedResponse {
 public:
  // version is 10 for HTTP/1.0, 11 for HTTP/1.1; keep_alive is what the
  // request asked for.
  Http1Response(ResponseSink& sink, bool head_request, int version, bool keep_alive);

 private:
  void beginHead(int status) override;
  void addField(std::string_view name, std::string_view value) override;
  void addPrepared(const PreparedFields& prepared) override;
  Task<Status> flush(std::string_view data, bool last) override;
  Task<Status> transmitFile(int fd, std::int64_t offset, std::int64_t len) override;
  // Appends the framing fields and the blank line; complete says the whole
  // body is in buffer_.
  void finishHead(bool complete);
  // Sends pieces; a failure is kept for later writes and closes the connection.
  Task<Status> transmit(std::span<const std::string_view> pieces);

  ResponseSink& sink_;
  const int version_;
  std::string head_;  // status line and fields, without the blank line until flushed
  bool chunked_ = false;
};

// "431 Request Header Fields Too Large": the status and its reason phrase.
std::string statusText(int status);
// The Date field's value now, formatted once per second and thread.
std::string_view currentDate();
// Appends a field value with CR, LF and NUL turned into spaces, so that a
// value can never start a field or a body of its own.
void appendFieldValue(std::string& out, std::string_view value);

// A Content-Length value: decimal digits only.
std::optional<std::int64_t> parseContentLength(std::string_view text);

// A complete plain-text answer for a request that never reaches a handler
// (400, 431), closing the connection.
std::string connectionErrorResponse(int status);

// Reads len bytes of fd from offset in chunks and hands each to sink, for
// connections that cannot hand the file to the kernel (TLS, HTTP/2). Fails
// on a read error, a file shorter than len, or the sink's first failure.
using ChunkSink = std::function<Task<Status>(std::string_view chunk)>;
Task<Status> streamFile(int fd, std::int64_t offset, std::int64_t len, const ChunkSink& sink);

}  // namespace varnel::http::detail
