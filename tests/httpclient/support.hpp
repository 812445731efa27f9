// Test support: a small scripted HTTP/1.1 server on 127.0.0.1 (plain or TLS),
// one thread per connection, that records every request it reads and can
// answer slowly, drop a connection unanswered or send an interim head first;
// and the proxy variables of the environment set for one test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpclient/httpclient.hpp"

namespace varnel::httpclient::test {

// A request as the server read it.
struct Received {
  int connection = 0;  // 1 for the server's first connection, and so on
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;  // chunked bodies decoded

  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;                    // sent with Content-Length
  int pieces = 1;                      // the body goes out in this many parts...
  std::chrono::milliseconds pause{0};  // ...with this pause before each after the first
  bool interim = false;                // a 103 head goes out before the answer
  bool drop = false;                   // the connection is closed instead of answered
};

// Certificate and key (PEM files) for a TLS server, made by the openssl
// command for 127.0.0.1 and localhost in dir.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles makeCertificate(const std::string& dir);

class TestServer {
 public:
  // script runs on the connection's thread; it must be safe to call from
  // several at once.
  using Script = std::function<Reply(const Received&)>;

  explicit TestServer(Script script, const TlsFiles* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // http(s)://host:port + path.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::vector<Received> received() const;
  int connections() const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection& connection);
  // Waits up to d, less when the server stops; false when it stopped.
  bool sleepFor(std::chrono::milliseconds d);

  Script script_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Received> received_;
};

// Sets the six proxy variables (HTTP_PROXY, http_proxy, HTTPS_PROXY,
// https_proxy, NO_PROXY, no_proxy) for one test: those named get their value,
// the others are unset; the earlier values come back at the end.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::vector<std::pair<std::string, std::string>> values = {});
  ~ProxyEnv();
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varnel::httpclient::test
