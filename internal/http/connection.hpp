// Connection machinery shared by the server and its sessions (internal to
// package http).
//
// - ServerState: the options and shutdown flag every connection reads, and the
//   count of live connections that shutdown waits on. Shared by all threads.
// - Worker: one io_context with its own SO_REUSEPORT acceptor and the
//   connections it serves, at most its share of the connection cap.
//   Everything but the io_context itself is touched only on the worker's
//   thread.
// - Watchdog: a deadline that fires once, for a connection or an HTTP/2 stream.
// - Connection: one accepted socket. It registers with its worker for its
//   whole life and closes its socket when the deadline of the current phase
//   (header, body, response, idle) passes. Owned by shared_ptr; the session
//   coroutine holds it while it runs.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// t + d, or no deadline for a zero or negative limit.
inline Clock::time_point after(Clock::time_point t, std::chrono::milliseconds d) {
  return d.count() > 0 ? t + d : Clock::time_point::max();
}

struct ServerState {
  explicit ServerState(ServerOptions opts) : options(std::move(opts)) {}

  const ServerOptions options;
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
  std::atomic<bool> draining{false};        // set once shutdown begins

  // How long a connection may wait for its next request: the idle limit, or
  // the read limit when no idle limit is set.
  std::chrono::milliseconds idleLimit() const {
    return options.idle_timeout.count() > 0 ? options.idle_timeout : options.read_timeout;
  }

  void connectionOpened();
  void connectionClosed();
  std::size_t liveConnections();
  // Waits until no connection is left or until the time passes; true when none is left.
  bool waitUntilNoConnections(Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  std::size_t live_ = 0;
};

// Calls expire() once, when its deadline passes. The deadline moves freely:
// an earlier one re-arms the timer, a later one is picked up when the timer
// fires. Used on its io_context's thread only.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, std::function<void()> expire);

  // Starts watching. The owner holds the watchdog; the timer's completion
  // holds the owner weakly, so that it does nothing once the owner is gone.
  void start(std::weak_ptr<void> owner);
  // Stops for good: expire() is not called any more.
  void stop();
  // expire() runs when t passes before the next setDeadline().
  void setDeadline(Clock::time_point t);
  // The deadline between operations (while a handler computes).
  void setResting(Clock::time_point t) {
    resting_ = t;
    setDeadline(t);
  }

  // Gives one operation its own deadline, then returns to the resting one.
  class Operation {
   public:
    Operation(Watchdog& w, Clock::time_point t) : w_(w) { w_.setDeadline(t); }
    ~Operation() { w_.setDeadline(w_.resting_); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    Watchdog& w_;
  };

 private:
  void onTimer();

  asio::steady_timer timer_;
  std::function<void()> expire_;
  std::weak_ptr<void> owner_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point resting_ = Clock::time_point::max();
  bool stopped_ = false;
};

// Wakes a coroutine waiting on the same thread: wait() returns after the
// next notify(); a notify() while nobody waits does nothing.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor);
  Task<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class Connection;

struct Worker {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::list<Connection*> connections;
  std::size_t max_connections = 1;  // this worker's share of the cap
  // Notified when a connection ends or becomes idle.
  Signal room{ioc.get_executor()};
  // Idle connections closed to make room; written on the worker's thread,
  // read by any.
  std::atomic<std::uint64_t> closed_at_cap{0};
};

// The connections a process may serve at once under a limit of open files:
// each may hold a file besides its socket (an upload's temporary file, a file
// being sent), and the server keeps some for itself (listeners and event
// queues per thread, the store, the log). At least one per thread.
std::size_t connectionsForFileLimit(std::uint64_t file_limit, unsigned threads);

// Closes the worker's connection that has been idle longest, unless an idle
// one is closed already and about to end; false when none is idle.
bool closeIdlest(Worker& worker);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Worker& worker, ServerState& state, const tcp::endpoint& peer);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection to its end; never throws.
  virtual Task<void> run() = 0;

  // Called once the server shuts down: closes the socket at once when the
  // connection waits for a request (a closing one keeps its short linger, so
  // that its last answer is not cut off).
  virtual void drain();
  // Closes the socket; every pending operation fails.
  void closeNow();

  // For the protocol that serves the connection.
  const ServerOptions& options() const { return state_.options; }
  const ServerState& state() const { return state_; }
  const std::string& remote() const { return remote_; }
  Watchdog& watchdog() { return watchdog_; }
  bool timedOut() const { return timed_out_; }
  bool closed() const { return closed_; }
  virtual tcp::socket& socket() = 0;
  // Idle: waiting for a request to begin; the connection cap closes idle
  // connections first, shutdown closes them at once.
  void setIdle(bool idle);
  // Closing: the last answer is out and the connection only waits for the
  // client to close its side. It counts as idle since ever, so that the cap
  // closes it before any connection that may still carry a request.
  void setClosing();
  bool closing() const { return closing_; }
  bool idle() const { return idle_; }
  Clock::time_point idleSince() const { return idle_since_; }
  // The text of a failed read or write: "i/o timeout" once the deadline
  // closed the connection, "EOF" when the client closed it.
  Error ioError(const boost::system::error_code& ec) const;

 protected:
  // Arms the deadline timer; called once when run() starts.
  void startWatchdog();

  ServerState& state_;
  const std::string remote_;  // host:port of the peer

 private:
  Worker& worker_;
  std::list<Connection*>::iterator registration_;
  Watchdog watchdog_;
  bool idle_ = false;
  bool closing_ = false;
  Clock::time_point idle_since_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// What a socket holds for reading, looked at without taking it.
enum class Arrival {
  kNothingYet,  // nothing has arrived, and the peer is still there
  kBytes,       // bytes wait to be read (or the look was interrupted)
  kGone,        // the peer closed or reset the connection
};
Arrival peekArrival(tcp::socket& socket);

// The peer address in the host:port form (IPv6 in brackets, IPv4-mapped
// addresses as IPv4).
std::string formatEndpoint(const tcp::endpoint& ep);

}  // namespace varnel::http::detail
