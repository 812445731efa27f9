// Test support: a Server on 127.0.0.1 with a free port, served on a thread
// of its own, and a gate that lets a test hold a handler inside blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/http/http.hpp"

namespace varnel::http::test {

using namespace std::chrono_literals;

class TestServer {
 public:
  explicit TestServer(Handler handler, const std::function<void(ServerOptions&)>& adjust = {}) {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.handler = std::move(handler);
    options.threads = 2;
    if (adjust) adjust(options);
    server_ = std::make_unique<Server>(std::move(options));
    if (auto st = server_->listen(); !st) throw std::runtime_error(st.error().message());
    thread_ = std::thread([this] { served_ = server_->serve(); });
  }
  ~TestServer() { (void)stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return server_->port(); }
  std::size_t maxConnections() const { return server_->maxConnections(); }
  Status shutdown(std::chrono::milliseconds deadline) { return server_->shutdown(deadline); }
  // Shuts down (unless done already) and waits for serve() to return.
  Status stop(std::chrono::milliseconds deadline = 5s) {
    if (!thread_.joinable()) return {};
    auto st = server_->shutdown(deadline);
    thread_.join();
    if (!served_) return served_;
    return st;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status served_;
};

// A one-way gate: wait() blocks until open() or, so that a broken test
// cannot hang, until a generous timeout; it returns whether the gate opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The whole request body, or the error of the read that failed.
Task<Result<std::string>> readAll(Request& r);

}  // namespace varnel::http::test
