/*
 * Keeps track of a server's connections and closes them on timeout, on drain or to make room at
 * the cap. Each Connection enters its worker's list and the shared live count when constructed and
 * leaves both when destroyed. The live count is guarded by a mutex, whereas the list and the
 * connection's own flags are used without a lock. The watchdog holds its owner weakly and must be
 * started once a shared pointer owns the connection.
 */
#include "internal/http/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "internal/http/tls.hpp"

namespace varnel::http::detail {

Signal::Signal(const asio::any_io_executor& executor)
    : timer_(executor, Clock::time_point::max()) {}

// as_tuple turns a cancelled wait into an ordinary result, dropped here, instead of an exception.
Task<void> Signal::wait() { (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

std::size_t connectionsForFileLimit(std::uint64_t file_limit, unsigned threads) {
  // With a limit of 1024 and 4 threads, 80 descriptors are reserved and (1024 - 80) / 2 = 472
  // connections fit. A limit at or below the reserve gives 0, raised to one connection per thread.
  const std::uint64_t reserved = 64 + 4 * std::uint64_t{threads};
  const std::uint64_t fitting = file_limit > reserved ? (file_limit - reserved) / 2 : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(fitting, threads));
}

bool closeIdlest(Worker& worker) {
  Connection* idlest = nullptr;
  for (Connection* c : worker.connections) {
    if (!c->idle()) continue;
    // Closed while idle: nothing of it runs but the wait that the close
    // ends, so its place frees at once.
    if (c->closed()) return true;
    if (!idlest || c->idleSince() < idlest->idleSince()) idlest = c;
  }
  if (!idlest) return false;
  idlest->closeNow();
  // A separate load and store would lose counts with two writers, so only one thread may update
  // this counter.
  worker.closed_at_cap.store(worker.closed_at_cap.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
  return true;
}

void ServerState::connectionOpened() {
  std::lock_guard lock(mu_);
  ++live_;
}

void ServerState::connectionClosed() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) none_left_.notify_all();
}

std::size_t ServerState::liveConnections() {
  std::lock_guard lock(mu_);
  return live_;
}

bool ServerState::waitUntilNoConnections(Clock::time_point until) {
  std::unique_lock lock(mu_);
  return none_left_.wait_until(lock, until, [this] { return live_ == 0; });
}

Watchdog::Watchdog(const asio::any_io_executor& executor, std::function<void()> expire)
    : timer_(executor), expire_(std::move(expire)) {}

void Watchdog::start(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  onTimer();
}

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Watchdog::setDeadline(Clock::time_point t) {
  deadline_ = t;
  // A later deadline is picked up when the timer fires; an earlier one
  // cancels the wait, and onTimer() re-arms at the new time.
  if (t < timer_.expiry()) timer_.expires_at(t);
}

void Watchdog::onTimer() {
  if (stopped_) return;
  if (Clock::now() >= deadline_) {
    // Set before expire_ runs, so that the callback can fire only once.
    stopped_ = true;
    expire_();
    return;
  }
  timer_.expires_at(deadline_);
  // The handler also runs when the wait is cancelled; the error code is ignored because onTimer()
  // looks at stopped_ and the clock itself. Locking the owner keeps this object alive during the
  // call.
  timer_.async_wait([this, weak = owner_](const boost::system::error_code&) {
    if (auto owner = weak.lock()) onTimer();
  });
}

Connection::Connection(Worker& worker, ServerState& state, const tcp::endpoint& peer)
    : state_(state),
      remote_(formatEndpoint(peer)),
      worker_(worker),
      watchdog_(worker.ioc.get_executor(), [this] {
        timed_out_ = true;
        closeNow();
      }) {
  registration_ = worker_.connections.insert(worker_.connections.end(), this);
  state_.connectionOpened();
}

Connection::~Connection() {
  worker_.connections.erase(registration_);
  worker_.room.notify();
  state_.connectionClosed();
}

void Connection::setIdle(bool idle) {
  // Repeating setIdle(true) keeps the first idle time.
  if (idle && !idle_) {
    idle_since_ = Clock::now();
    worker_.room.notify();  // an accept waiting at the cap may close this one
  }
  idle_ = idle;
}

void Connection::setClosing() {
  setIdle(true);
  closing_ = true;
  // The earliest possible time makes closeIdlest() prefer this connection. It is set after
  // setIdle(), which may write the current time.
  idle_since_ = Clock::time_point::min();
}

void Connection::drain() {
  if (idle_ && !closing_) closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  watchdog_.stop();
  boost::system::error_code ignored;
  socket().close(ignored);
}

void Connection::startWatchdog() { watchdog_.start(weak_from_this()); }

Error Connection::ioError(const boost::system::error_code& ec) const {
  // Tested first, because the watchdog's close makes pending operations fail with an error that
  // would hide the timeout.
  if (timed_out_) return Error("i/o timeout");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrEOF;
  if (ec.category() == boost::system::system_category()) return Error(errnoText(ec.value()));
  return Error(tlsErrorText(ec));
}

Arrival peekArrival(tcp::socket& socket) {
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket for the next real read.
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Arrival::kBytes;
  if (n == 0) return Arrival::kGone;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Arrival::kNothingYet;
  return errno == EINTR ? Arrival::kBytes : Arrival::kGone;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace varnel::http::detail
