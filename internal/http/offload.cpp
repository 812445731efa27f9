#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "internal/http/http.hpp"

namespace varnel::http {

namespace asio = boost::asio;

namespace {

// The blocking-work threads. They live as long as the process: a pool torn
// down by static destruction could still be running work at exit.
asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace

Task<void> offload(std::function<void()> fn) {
  auto caller = co_await asio::this_coro::executor;
  // The handler resumes the coroutine through the caller's executor; the work
  // guard keeps the caller's io_context running until then. An exception of
  // fn is rethrown in the coroutine.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&fn, caller](auto handler) {
        asio::post(blockingPool(), [fn = std::move(fn), handler = std::move(handler),
                                    work = asio::make_work_guard(caller)]() mutable {
          std::exception_ptr error;
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(work.get_executor(), [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace varnel::http
