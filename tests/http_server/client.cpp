/*
 * Talks to a server over a blocking loopback socket, in plain TCP or through OpenSSL, and splits
 * what comes back into responses. Incoming bytes go through receive() into buffer_, and the
 * parsing methods take lines and counted bodies off its front. Bytes past the end of one response
 * stay there for the next read(), which is what makes pipelined answers work. Because the methods
 * share that buffer, the order in which a test calls them decides which bytes each one sees.
 */
#include "tests/http_server/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnel::http::test {

namespace {

// Bounds each single socket send or receive, not a whole response: a server that keeps trickling
// bytes can hold a read for longer than this.
constexpr auto kReceiveTimeout = std::chrono::seconds(10);

// The form of std::equal that takes both ends gives false for different lengths, so neither view
// is read past its end.
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error(what); }

// ERR_get_error takes the oldest entry off OpenSSL's queue, so a second call for the same failure
// would report something else.
std::string sslError(std::string_view op) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(op) + ": " + text;
}

}  // namespace

// A field with an empty value also gives "", so callers that must tell it from a missing one use
// has().
std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool Response::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& field) { return equalFold(field.first, name); });
}

Client::Client(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) failWith("socket failed");
  timeval tv{static_cast<time_t>(kReceiveTimeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the reason is saved first. The descriptor is closed here
    // because the destructor does not run for an object whose constructor throws.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    failWith(std::string("connect: ") + std::strerror(err));
  }
}

// Delegates to the plain constructor first. Once that has finished the object counts as
// constructed, so a throw from this body runs the destructor, which releases the socket, the
// context and the session; the failure paths below need no cleanup of their own.
Client::Client(unsigned short port, const TlsOptions& tls) : Client(port) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx_, tls.ca_file.c_str(), nullptr) != 1) {
    failWith(sslError("load CA"));
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // The cipher list governs TLS 1.2 and older only. Without the version cap the two sides could
  // agree on TLS 1.3 and pass over the suites under test.
  if (!tls.tls12_ciphers.empty() &&
      (SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
       SSL_CTX_set_cipher_list(ctx_, tls.tls12_ciphers.c_str()) != 1)) {
    failWith(sslError("cipher list"));
  }
  ssl_ = SSL_new(ctx_);
  // Peer verification alone checks the chain; this also requires the certificate to name the
  // address connected to.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  if (!tls.alpn.empty()) {
    std::string wire;
    // ALPN takes one string in which a length byte precedes each name: "h2" becomes the byte 2
    // followed by "h2".
    for (const auto& p : tls.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) failWith(sslError("TLS handshake"));
}

// SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
// separately, after the session that uses it is gone. Members never set keep their initial values
// and are skipped.
Client::~Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// One call may accept only part of the bytes, so the loop drops what was taken and sends the rest.
// On a plain socket MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE that would end the test program.
void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) failWith("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Client::receive() {
  char chunk[16384];
  long n;
  if (ssl_) {
    n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      // When the socket's receive timeout expires, OpenSSL sees a read that could be retried and
      // reports WANT_READ. That is a stalled server, not the end of the stream.
      if (SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) {
        failWith("receive timed out");
      }
      // Entries left in the queue could make a later SSL_get_error misjudge another call.
      ERR_clear_error();
      return 0;  // close_notify, or the connection ended or was reset without it
    }
  } else {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A peer that closes with unread input resets the connection, so a reset counts as its end.
    if (n < 0 && errno == ECONNRESET) return 0;
    if (n < 0) failWith(errno == EAGAIN ? "receive timed out" : "recv failed");
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// The CRLF is removed from the buffer but not returned, so an empty result means a blank line.
std::string Client::takeLine() {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (receive() == 0) failWith("connection closed inside a line");
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return line;
}

std::string Client::take(std::size_t n) {
  while (buffer_.size() < n) {
    if (receive() == 0) failWith("connection closed inside a body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

Response Client::read(bool head) {
  Response r;
  std::string status_line = takeLine();
  // Twelve characters are the least that hold a three-digit status at offset 9, as in "HTTP/1.1
  // 200".
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    failWith("bad status line: " + status_line);
  }
  r.status = std::stoi(status_line.substr(9, 3));
  for (std::string line = takeLine(); !line.empty(); line = takeLine()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) failWith("bad header line: " + line);
    std::string value = line.substr(colon + 1);
    // For a value of nothing but spaces the search gives npos, and erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These responses end at the blank line whatever their fields say. A HEAD answer may declare
  // 20000 bytes that never come, and take() would wait for them.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (equalFold(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      // Chunk sizes are hexadecimal: "1388" announces 5000 bytes. The conversion stops at the
      // first character that is not a hex digit.
      std::size_t size = std::stoul(takeLine(), nullptr, 16);
      if (size == 0) break;
      r.body += take(size);
      if (!takeLine().empty()) failWith("chunk not followed by CRLF");
    }
    // Skips trailer fields up to the blank line that ends a chunked body.
    while (!takeLine().empty()) {
    }
  } else if (r.has("Content-Length")) {
    r.body = take(std::stoul(r.header("Content-Length")));
  } else {
    // With neither framing the body runs to the end of the connection, so all that is buffered by
    // then belongs to it.
    while (receive() > 0) {
    }
    r.body = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffer_.clear();
  }
  return r;
}

// Counts whatever is buffered, including a response head that read() has not taken, and hands over
// everything there, which may be more than n.
std::string Client::readAtLeast(std::size_t n) {
  while (buffer_.size() < n) {
    if (receive() == 0) failWith("connection closed early");
  }
  return std::exchange(buffer_, {});
}

bool Client::closedWithin(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!buffer_.empty()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 1 ms is passed: a remainder rounded down to 0 would make the loop spin, and a
    // negative one would make poll wait without limit.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    // If bytes arrive instead of the end, they land in buffer_ and the next pass returns false.
    if (receive() == 0) return true;
  }
  return false;
}

std::string Client::alpn() const {
  if (!ssl_) return "";
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string Client::version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

// Each line in extra must bring its own CRLF, because the final "\r\n" is the blank line that ends
// the head.
std::string get(std::string_view path, std::string_view extra) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace varnel::http::test
