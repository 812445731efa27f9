#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "internal/http/http.hpp"

namespace varnel::http {

namespace asio = boost::asio;

namespace {

// The blocking-work threads, one per usable CPU and at least two, so a long
// inspection leaves room for other work. They live as long as the process: a
// pool torn down by static destruction could still be running work at exit.
asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(std::max(2u, usableCPUs()));
  return *pool;
}

// Suspends the calling coroutine until the completion that start receives is
// called (from any thread), then resumes it through its own executor and
// rethrows the exception the completion was given, if any. The work guard
// keeps the caller's io_context running until then.
Task<void> suspendUntil(
    std::function<void(std::function<void(std::exception_ptr)> complete)> start) {
  auto caller = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&start, caller](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared, work = asio::make_work_guard(caller)](std::exception_ptr error) {
          asio::post(work.get_executor(), [shared, error]() { std::move (*shared)(error); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Task<void> offload(std::function<void()> fn) {
  co_await suspendUntil([&fn](auto complete) {
    asio::post(blockingPool(), [fn = std::move(fn), complete = std::move(complete)] {
      std::exception_ptr error;
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      complete(error);
    });
  });
}

Task<void> waitFor(std::function<void(std::function<void()> resume)> start) {
  co_await suspendUntil(
      [&start](auto complete) { start([complete = std::move(complete)] { complete(nullptr); }); });
}

}  // namespace varnel::http
