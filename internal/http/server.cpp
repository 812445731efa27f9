#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>
#include <thread>

#include "internal/http/connection.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/session.hpp"
#include "internal/http/tls.hpp"

namespace varnel::http {

using detail::Clock;
using detail::ServerState;
using detail::tcp;
using detail::Worker;
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ServerOptions withDefaults(ServerOptions options) {
  if (options.max_header_bytes == 0) options.max_header_bytes = 1 << 20;
  if (options.threads == 0) options.threads = usableCPUs();
  return options;
}

// The cap for max_connections 0: derived from the soft limit of open files.
std::size_t connectionCap(const ServerOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return detail::connectionsForFileLimit(std::numeric_limits<std::uint32_t>::max(),
                                           options.threads);
  }
  return detail::connectionsForFileLimit(limit.rlim_cur, options.threads);
}

// Waits until the worker is below its share of the cap, closing the
// connection idle longest for the client just accepted; with none idle, until
// a connection ends or becomes idle. The condition is tested before every
// wait, so a connection that ended meanwhile is never waited for. False once
// the server stops accepting.
Task<bool> makeRoom(Worker& worker, const ServerState& state) {
  while (!state.draining && worker.connections.size() >= worker.max_connections) {
    detail::closeIdlest(worker);
    co_await worker.room.wait();
  }
  co_return !state.draining;
}

// Accepts connections until the acceptor closes. Failures such as running
// out of file descriptors pass, so they are retried after a growing pause.
// At the cap, a client is accepted before room is made for it: a queued
// client that has already gone costs no connection its place.
Task<void> acceptLoop(Worker& worker, ServerState& state) {
  constexpr std::chrono::milliseconds kFirstPause(5), kLongestPause(1000);
  auto pause = kFirstPause;
  asio::steady_timer timer(worker.ioc);
  for (;;) {
    auto [ec, socket] = co_await worker.acceptor.async_accept(kTuple);
    if (state.draining || !worker.acceptor.is_open()) break;
    if (ec) {
      Logger::Default().logf("http: accept error: {}; retrying in {}", ec.message(),
                             formatDuration(std::chrono::nanoseconds(pause).count()));
      timer.expires_after(pause);
      (void)co_await timer.async_wait(kTuple);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    // A client that went away while it waited in the listen queue takes no
    // place; one that sent its request before closing its side is served.
    if (detail::peekArrival(socket) == detail::Arrival::kGone) continue;
    const bool room = co_await makeRoom(worker, state);
    if (!room) break;
    detail::startConnection(worker, state, std::move(socket));
  }
  // Close here: once this loop ends the worker may run out of work before the
  // close that shutdown posted runs, leaving the listener open.
  boost::system::error_code ignored;
  worker.acceptor.close(ignored);
}

// Runs the worker's io_context until it runs out of work: once the acceptor
// is closed and the last connection has ended.
void runWorker(Worker& worker) {
  // The lines that one turn of the loop logs (one per request) go out in one
  // write: the flush waits behind the completions that are ready.
  const Logger::HoldLines hold([&worker](void (*flush)()) { asio::post(worker.ioc, flush); });
  for (;;) {
    try {
      worker.ioc.run();
      return;
    } catch (...) {
      Logger::Default().logf("http: I/O thread: {}", detail::describe(std::current_exception()));
    }
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions options) : state(withDefaults(std::move(options))) {}

  // Runs fn(worker) on each worker's own thread.
  template <class Fn>
  void onEachWorker(Fn fn) {
    for (auto& worker : workers) asio::post(worker->ioc, [w = worker.get(), fn] { fn(*w); });
  }

  ServerState state;
  std::vector<std::unique_ptr<Worker>> workers;
  unsigned short port = 0;
  std::mutex mu;
  std::condition_variable served;
  bool listening = false;
  bool serving = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->serving) return;
  lock.unlock();
  (void)shutdown(std::chrono::milliseconds(0));
  lock.lock();
  impl_->served.wait(lock, [this] { return !impl_->serving; });
}

Status Server::listen() {
  std::lock_guard lock(impl_->mu);
  auto& state = impl_->state;
  const auto& opts = state.options;
  if (impl_->listening) return fail(Error("http: server is already listening"));
  if (!opts.handler) return fail(Error("http: no handler"));
  const bool tls = !opts.tls_cert.empty() || !opts.tls_key.empty();
  if (tls) {
    if (opts.tls_cert.empty() || opts.tls_key.empty()) {
      return fail(Error("http: both a TLS certificate and a key are required"));
    }
    auto ctx = detail::makeServerTlsContext(opts.tls_cert, opts.tls_key);
    if (!ctx) return fail(ctx.error());
    state.tls = std::move(*ctx);
  }
  auto endpoint = detail::resolveListenAddress(opts.listen, tls ? "443" : "80");
  if (!endpoint) return fail(endpoint.error());
  const std::size_t share = std::max<std::size_t>(connectionCap(opts) / opts.threads, 1);
  for (unsigned i = 0; i < opts.threads; ++i) {
    impl_->workers.push_back(std::make_unique<Worker>());
    impl_->workers.back()->max_connections = share;
  }
  auto port = detail::openAcceptors(impl_->workers, *endpoint, opts.listen);
  if (!port) {
    impl_->workers.clear();
    return fail(port.error());
  }
  // sendfile() to a connection the client closed raises SIGPIPE; the error
  // return is what the server acts on.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->port = *port;
  impl_->listening = true;
  return {};
}

unsigned short Server::port() const { return impl_->port; }

std::size_t Server::maxConnections() const {
  std::size_t cap = 0;
  for (const auto& worker : impl_->workers) cap += worker->max_connections;
  return cap;
}

Server::ConnectionFigures Server::connectionFigures() const {
  ConnectionFigures figures{.open = impl_->state.liveConnections()};
  for (const auto& worker : impl_->workers) {
    figures.closed_at_cap += worker->closed_at_cap.load(std::memory_order_relaxed);
  }
  return figures;
}

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listening) return fail(Error("http: serve called before listen"));
    if (impl_->serving) return fail(Error("http: server is already serving"));
    if (impl_->state.draining) return {};
    impl_->serving = true;
  }
  for (auto& worker : impl_->workers) {
    asio::co_spawn(worker->ioc, acceptLoop(*worker, impl_->state),
                   [](const std::exception_ptr& error) {
                     if (error) {
                       Logger::Default().logf("http: accept loop: {}", detail::describe(error));
                     }
                   });
  }
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < impl_->workers.size(); ++i) {
      threads.emplace_back([worker = impl_->workers[i].get()] { runWorker(*worker); });
    }
    runWorker(*impl_->workers.front());
  }
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->served.notify_all();
  return {};
}

Status Server::shutdown(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  {
    std::lock_guard lock(impl_->mu);
    impl_->state.draining = true;
    if (!impl_->serving) {
      // No thread runs the workers: close the acceptors here.
      for (auto& worker : impl_->workers) {
        boost::system::error_code ignored;
        worker->acceptor.close(ignored);
      }
      return {};
    }
  }
  impl_->onEachWorker([](Worker& worker) {
    boost::system::error_code ignored;
    worker.acceptor.close(ignored);
    worker.room.notify();
    for (auto* connection : worker.connections) connection->drain();
  });
  if (impl_->state.waitUntilNoConnections(until)) return {};
  impl_->onEachWorker([](Worker& worker) {
    for (auto* connection : worker.connections) connection->closeNow();
  });
  return fail(Error("context deadline exceeded"));
}

}  // namespace varnel::http
