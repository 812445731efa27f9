#include "internal/http/connection.hpp"

#include <fmt/format.h>

namespace varnel::http::detail {

void ServerState::connectionOpened() {
  std::lock_guard lock(mu_);
  ++live_;
}

void ServerState::connectionClosed() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) none_left_.notify_all();
}

bool ServerState::waitUntilNoConnections(Clock::time_point until) {
  std::unique_lock lock(mu_);
  return none_left_.wait_until(lock, until, [this] { return live_ == 0; });
}

Connection::Connection(Worker& worker, ServerState& state, const tcp::endpoint& peer)
    : state_(state), remote_(formatEndpoint(peer)), worker_(worker), timer_(worker.ioc) {
  registration_ = worker_.connections.insert(worker_.connections.end(), this);
  state_.connectionOpened();
}

Connection::~Connection() {
  worker_.connections.erase(registration_);
  state_.connectionClosed();
}

void Connection::closeIfIdle() {
  if (idle_) closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  boost::system::error_code ignored;
  socket().close(ignored);
}

void Connection::startWatchdog() { onTimer(); }

void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  // A later deadline is picked up when the timer fires; an earlier one
  // cancels the wait, and onTimer() re-arms at the new time.
  if (t < timer_.expiry()) timer_.expires_at(t);
}

void Connection::onTimer() {
  if (closed_) return;
  if (Clock::now() >= deadline_) {
    timed_out_ = true;
    closeNow();
    return;
  }
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->onTimer();
  });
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
