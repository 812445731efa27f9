// A raw HTTP/1.1 client for the server tests: it sends exactly the bytes a
// test gives it (pipelined requests, partial headers, stalled bodies) and
// parses the responses independently of the server's code. Over TLS it uses
// OpenSSL directly. Every read is bounded by a receive timeout; failures
// throw std::runtime_error, which GoogleTest reports.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::http::test {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct TlsOptions {
  std::string ca_file;            // the server's certificate, trusted as its own CA
  std::vector<std::string> alpn;  // protocols offered, in order
  std::string tls12_ciphers;      // when set: TLS 1.2 at most, offering only these suites
};

class Client {
 public:
  // Connects to 127.0.0.1:port; throws when the connection is refused.
  explicit Client(unsigned short port);
  // Connects and completes a TLS handshake; throws when it fails.
  Client(unsigned short port, const TlsOptions& tls);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Reads one response (an interim 1xx one included); for a HEAD request
  // head says that no body follows.
  Response read(bool head = false);
  // Reads body bytes of a response being streamed until at least n have
  // arrived (chunked framing is not removed).
  std::string readAtLeast(std::size_t n);
  // True when the server ends the connection within wait, with nothing more
  // sent on it.
  bool closedWithin(std::chrono::milliseconds wait);
  // The protocol ALPN selected ("" for none or plain TCP).
  std::string alpn() const;
  // The TLS version negotiated ("TLSv1.3").
  std::string version() const;

 private:
  // Appends what arrives to buffer_; 0 at the end of the stream. Throws on a
  // timeout.
  std::size_t receive();
  std::string takeLine();
  std::string take(std::size_t n);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// A GET request with Host and optional extra header lines ("Name: value\r\n").
std::string get(std::string_view path, std::string_view extra = "");

}  // namespace varnel::http::test
