#include "tests/httpclient/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace varnel::httpclient::test {

std::string Received::header(std::string_view name) const {
  return Response{.headers = headers}.header(name);
}

bool Received::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [name](const Header& h) {
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

ProxyEnv::ProxyEnv(std::vector<std::pair<std::string, std::string>> values) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

ProxyEnv::~ProxyEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TlsFiles makeCertificate(const std::string& dir) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
      "-keyout {} -out {} 2>/dev/null",
      files.key, files.cert);
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(files.cert)) {
    throw std::runtime_error("openssl could not make a certificate");
  }
  return files;
}

// One accepted connection with its own read buffer; every read ends when the
// peer closes or the server shuts the socket down.
struct TestServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;
  std::thread thread;
  std::string in;

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  bool fill() {
    char buf[16384];
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                           : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      int n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                             : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The text before delim, which is consumed too.
  std::optional<std::string> until(std::string_view delim) {
    for (std::size_t at; (at = in.find(delim)) == std::string::npos;) {
      if (!fill()) return std::nullopt;
    }
    std::size_t at = in.find(delim);
    std::string out = in.substr(0, at);
    in.erase(0, at + delim.size());
    return out;
  }

  std::optional<std::string> take(std::size_t n) {
    while (in.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = in.substr(0, n);
    in.erase(0, n);
    return out;
  }

  // A chunked body, decoded; trailer fields are read and dropped.
  std::optional<std::string> chunked() {
    std::string body;
    for (;;) {
      auto size_line = until("\r\n");
      if (!size_line) return std::nullopt;
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) break;
      auto chunk = take(size);
      if (!chunk || !until("\r\n")) return std::nullopt;
      body += *chunk;
    }
    for (;;) {
      auto trailer = until("\r\n");
      if (!trailer) return std::nullopt;
      if (trailer->empty()) return body;
    }
  }
};

namespace {

Received parseHead(const std::string& head) {
  Received r;
  std::string_view rest = head;
  auto line_end = rest.find("\r\n");
  std::string_view line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? "" : rest.substr(line_end + 2);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? "" : rest.substr(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trimSpace(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

TestServer::TestServer(Script script, const TlsFiles* tls) : script_(std::move(script)) {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test server: bad certificate");
    }
    tls_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& c : connections_) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->thread.join();
  }
  connections_.clear();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", tls_ != nullptr ? "https" : "http", host, port_, path);
}

std::vector<Received> TestServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int TestServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(connections_.size());
}

void TestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->number = static_cast<int>(connections_.size()) + 1;
    if (tls_ != nullptr) {
      c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(c->ssl, fd);
    }
    c->thread = std::thread([this, raw = c.get()] { serve(*raw); });
    connections_.push_back(std::move(c));
  }
}

bool TestServer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestServer::serve(Connection& c) {
  if (c.ssl != nullptr && SSL_accept(c.ssl) != 1) return;
  for (;;) {
    auto head = c.until("\r\n\r\n");
    if (!head) return;
    Received request = parseHead(*head);
    request.connection = c.number;
    std::optional<std::string> body = "";
    if (request.header("Transfer-Encoding") == "chunked") {
      body = c.chunked();
    } else if (auto length = request.header("Content-Length"); !length.empty()) {
      body = c.take(std::stoul(length));
    }
    if (!body) return;
    request.body = std::move(*body);
    {
      std::lock_guard lock(mu_);
      received_.push_back(request);
    }

    Reply reply = script_(request);
    if (reply.drop) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    if (reply.interim && !c.send("HTTP/1.1 103 Early Hints\r\nLink: </early>\r\n\r\n")) return;
    std::string out = fmt::format("HTTP/1.1 {} Scripted\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    const bool bodiless = reply.status == 204 || reply.status == 304;
    if (!bodiless) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    out += "\r\n";
    if (request.method == "HEAD" || bodiless) reply.body.clear();
    const std::size_t pieces = static_cast<std::size_t>(std::max(reply.pieces, 1));
    const std::size_t part = std::max<std::size_t>(1, (reply.body.size() + pieces - 1) / pieces);
    for (std::size_t at = 0; at == 0 || at < reply.body.size(); at += part) {
      if (at > 0 && !sleepFor(reply.pause)) return;
      out += reply.body.substr(at, part);
      if (!c.send(out)) return;
      out.clear();
    }
  }
}

}  // namespace varnel::httpclient::test
