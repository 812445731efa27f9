// An HTTP/2 client for the server tests, built on nghttp2's client session
// over OpenSSL, independent of the server's code. A test drives it step by
// step: it can submit many streams at once, feed a request body from a
// generator, stop reading to hold back flow control, send header blocks far
// beyond the usual limits, and watch RST_STREAM and GOAWAY. Every wait is
// bounded; failures throw std::runtime_error, which GoogleTest reports.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::http::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Response {
  int status = 0;
  std::vector<int> interim;  // 1xx statuses before the final one
  Fields headers;            // without pseudo-header fields, in order
  std::string body;
  bool closed = false;
  std::uint32_t error_code = 0;  // of the stream's closing (RST_STREAM), NO_ERROR = 0

  // The first value of name (lower case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// Fills buf with the next body bytes; 0 ends the body, nullopt pauses it
// until H2Client::resume().
using BodyGenerator = std::function<std::optional<std::size_t>(std::span<char> buf)>;

struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  Fields headers;
  std::optional<std::string> body;  // sent whole
  BodyGenerator generate;           // or produced as flow control allows
  Fields trailers;                  // sent after the body
};

struct H2ClientOptions {
  std::string ca_file;                                 // the server's certificate
  std::vector<std::string> alpn = {"h2", "http/1.1"};  // offered, in order
  std::uint32_t window = 16 << 20;                     // stream and connection receive window
};

class H2Client {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake; throws
  // unless ALPN selects h2.
  H2Client(unsigned short port, const H2ClientOptions& options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request; the stream id. Nothing is sent before the next run.
  std::int32_t submit(const H2Request& request);
  // Sends and receives until pred() holds, the connection ends, or limit
  // passes; returns pred().
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // Runs until every submitted stream has closed.
  bool runUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // One request, run to its end.
  H2Response fetch(const H2Request& request);
  // Sends what is queued without reading anything.
  void sendPending();
  // Sends bytes as they are, past the session (after what it has queued).
  void sendRaw(std::string_view bytes);
  // Continues a paused request body.
  void resume(std::int32_t id);
  // True when received bytes wait on the socket (not yet read).
  bool readable(std::chrono::milliseconds wait);

  const H2Response& response(std::int32_t id) const { return streams_.at(id).response; }
  // Body bytes of the stream's request that flow control let out so far.
  std::uint64_t bodySent(std::int32_t id) const { return streams_.at(id).sent; }
  // The last stream id of a GOAWAY received, if any.
  std::optional<std::int32_t> goaway() const { return goaway_; }
  // True once the server closed the connection.
  bool ended() const { return ended_; }

 private:
  struct Stream {
    H2Response response;
    std::string body;
    std::size_t body_pos = 0;
    BodyGenerator generate;
    Fields trailers;
    std::uint64_t sent = 0;
  };

  // One round: everything pending sent, then at most one read waiting up to
  // wait; false once the connection has ended.
  bool step(std::chrono::milliseconds wait);
  void writeAll(const std::uint8_t* data, std::size_t len);
  ssize_t readBody(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::optional<std::int32_t> goaway_;
  bool ended_ = false;
};

// 127.0.0.1 and port as authority, https as scheme.
std::string authority(unsigned short port);

}  // namespace varnel::http::test
