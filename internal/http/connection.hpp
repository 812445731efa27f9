// Connection machinery shared by the server and its sessions (internal to
// package http).
//
// - ServerState: the options and shutdown flag every connection reads, and the
//   count of live connections that shutdown waits on. Shared by all threads.
// - Worker: one io_context with its own SO_REUSEPORT acceptor and the
//   connections it serves. Everything but the io_context itself is touched
//   only on the worker's thread.
// - Connection: one accepted socket. It registers with its worker for its
//   whole life and closes its socket when the deadline of the current phase
//   (header, body, response, idle) passes. Owned by shared_ptr; the session
//   coroutine holds it while it runs.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ServerState {
  explicit ServerState(ServerOptions opts) : options(std::move(opts)) {}

  const ServerOptions options;
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
  std::atomic<bool> draining{false};        // set once shutdown begins

  void connectionOpened();
  void connectionClosed();
  // Waits until no connection is left or until the time passes; true when none is left.
  bool waitUntilNoConnections(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  std::size_t live_ = 0;
};

class Connection;

struct Worker {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::list<Connection*> connections;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Worker& worker, ServerState& state, const tcp::endpoint& peer);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection to its end; never throws.
  virtual Task<void> run() = 0;

  // Closes the socket at once when the connection waits for a request.
  void closeIfIdle();
  // Closes the socket; every pending operation fails.
  void closeNow();

 protected:
  virtual tcp::socket& socket() = 0;

  // Arms the deadline timer; called once when run() starts.
  void startWatchdog();
  // The socket is closed when t passes before the next setDeadline().
  void setDeadline(Clock::time_point t);
  bool timedOut() const { return timed_out_; }
  bool closed() const { return closed_; }
  void setIdle(bool idle) { idle_ = idle; }

  // Gives one operation its own deadline, then returns to the resting one.
  class OperationDeadline {
   public:
    OperationDeadline(Connection& c, Clock::time_point t) : c_(c) { c_.setDeadline(t); }
    ~OperationDeadline() { c_.setDeadline(c_.resting_); }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

   private:
    Connection& c_;
  };
  // The deadline between operations (while a handler computes).
  void setRestingDeadline(Clock::time_point t) {
    resting_ = t;
    setDeadline(t);
  }

  ServerState& state_;
  const std::string remote_;  // host:port of the peer

 private:
  void onTimer();

  Worker& worker_;
  std::list<Connection*>::iterator registration_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point resting_ = Clock::time_point::max();
  bool idle_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
};

// The peer address in the host:port form (IPv6 in brackets, IPv4-mapped
// addresses as IPv4).
std::string formatEndpoint(const tcp::endpoint& ep);

}  // namespace varnel::http::detail
